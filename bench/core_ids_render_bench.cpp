// Face-id render of a view, ours (cn::render::IdsRenderer, one thread)
// against Mesa's OpenGL on the CPU (llvmpipe with LP_NUM_THREADS=1,
// offscreen through EGL on the surfaceless platform): the same triangles,
// flat-coloured by id into a 32-bit integer colour buffer with a float depth
// buffer, then read back. Scenes: a 20k-triangle closed mesh at 1920 x 1080
// and a 1M-triangle torus at 2048 x 2048, back faces culled. Both sides
// render once untimed before the timed loop (llvmpipe compiles its shaders
// on the first draw; our scratch buffers grow on the first render).
// BM_OursFirstUse times a renderer made and used once (its buffers'
// first touch), apart from the render.
//
// Accuracy, checked: our rasteriser snaps corners to pixel centres, so the
// peer also draws the snapped triangles (the same corners, culling and
// depths, one flat id per triangle) in an untimed render, and every face
// pixel (a face on either side) is compared, except the pixels whose centre
// lies exactly on a snapped edge (there the two fill rules may pick
// different neighbours) and the pixels of the few triangles that snapping
// degenerates or that cross the image border (drawn differently by design).
// Counters: face pixels, the share compared, and the differing ones; any
// differing pixel fails the check.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <memory>
#include <string>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/mesa_ids.h"
#include "bench/support/ratios.h"
#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"
#include "core/render/projectors.h"

namespace {

struct Scene {
  int width;
  int height;
  rg::Geo geo;
  std::vector<glm::vec3> points;       // flat, object space
  std::vector<std::uint32_t> indices;  // three per triangle
  glm::mat4 modelView;
  glm::mat4 projection;  // camera to pixels, normalised depth
};

// Camera to pixels: x = fx X / -Z + cx, y = fy Y / -Z + cy, depth as in GL.
glm::mat4 pixelProjection(float f, float cx, float cy, float n, float fa) {
  glm::mat4 p(0.0f);
  p[0][0] = f;
  p[1][1] = f;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -(fa + n) / (fa - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * fa * n / (fa - n);
  return p;
}

void finish(Scene& s, rg::MeshBuilder& builder) {
  rg::Mesh mesh = builder.mesh();
  s.points.assign(mesh.pBegin(), mesh.pEnd());
  for (const auto face : mesh.faces())
    for (const std::uint32_t i : face) s.indices.push_back(i);
  s.geo.addMesh(std::move(mesh));
}

// Icosphere subdivided five times (20480 triangles) with a smooth bump.
Scene makeSphere() {
  Scene s;
  s.width = 1920;
  s.height = 1080;
  const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  std::vector<glm::vec3> pts = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<glm::uvec3> tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                  {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                  {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                  {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (auto& p : pts) p = glm::normalize(p);
  for (int level = 0; level < 5; ++level) {
    std::map<std::pair<unsigned, unsigned>, unsigned> mid;
    const auto midpoint = [&](unsigned a, unsigned b) {
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      const auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      pts.push_back(glm::normalize(pts[a] + pts[b]));
      return mid[key] = static_cast<unsigned>(pts.size() - 1);
    };
    std::vector<glm::uvec3> next;
    for (const auto& tr : tris) {
      const unsigned ab = midpoint(tr.x, tr.y), bc = midpoint(tr.y, tr.z),
                     ca = midpoint(tr.z, tr.x);
      next.push_back({tr.x, ab, ca});
      next.push_back({tr.y, bc, ab});
      next.push_back({tr.z, ca, bc});
      next.push_back({ab, bc, ca});
    }
    tris.swap(next);
  }
  rg::MeshBuilder builder;
  for (const auto& p : pts) {
    const float bump = 1.0f + 0.08f * std::sin(5.0f * p.x) * std::cos(4.0f * p.y + p.z);
    builder.addPoint(p * bump);
  }
  for (const auto& tr : tris) builder.addFace({tr.x, tr.y, tr.z});
  finish(s, builder);
  s.modelView = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, -0.05f, -3.2f)) *
                glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0.3f, 1.0f, 0.1f));
  s.projection = pixelProjection(1500.0f, 960.0f, 540.0f, 0.1f, 100.0f);
  return s;
}

// Torus of 1000 x 500 quads, each cut into two triangles: 1M triangles.
Scene makeTorus() {
  Scene s;
  s.width = 2048;
  s.height = 2048;
  const int nu = 1000, nv = 500;
  const float big = 1.0f, small = 0.4f;
  rg::MeshBuilder builder;
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      const float u = 2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / nu;
      const float v = 2.0f * static_cast<float>(M_PI) * static_cast<float>(j) / nv;
      const float r = big + small * std::cos(v);
      builder.addPoint({r * std::cos(u), r * std::sin(u), small * std::sin(v)});
    }
  }
  const auto id = [&](int i, int j) {
    return static_cast<std::uint32_t>(((i + nu) % nu) * nv + (j + nv) % nv);
  };
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      builder.addFace({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      builder.addFace({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  }
  finish(s, builder);
  s.modelView = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -3.0f)) *
                glm::rotate(glm::mat4(1.0f), 0.9f, glm::vec3(1.0f, 0.2f, 0.0f));
  s.projection = pixelProjection(1400.0f, 1024.0f, 1024.0f, 0.1f, 100.0f);
  return s;
}

Scene& scene(int which) {
  static std::unique_ptr<Scene> scenes[2];
  if (!scenes[which])
    scenes[which] = std::make_unique<Scene>(which == 0 ? makeSphere() : makeTorus());
  return *scenes[which];
}

// The scene's triangles as our rasteriser draws them: corners projected
// with the renderer's own float operations and snapped to pixel centres
// (halves away from zero), back faces culled on the unsnapped corners. The
// triangles drawn exactly so go to `corners` (three per triangle) and
// `ids`; `excluded` marks the pixels not to compare: centres exactly on a
// snapped edge, and the bounding boxes of triangles that snapping
// degenerates or flips or that leave the image or the depth range (those
// are drawn by other paths of ours and not compared).
struct SnappedScene {
  std::vector<glm::vec3> corners;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> excluded;
};

int roundHalfAway(float v) {
  const double d = static_cast<double>(v);
  return d >= 0.0 ? static_cast<int>(d + 0.5) : -static_cast<int>(-d + 0.5);
}

SnappedScene snapScene(const Scene& s) {
  SnappedScene out;
  out.excluded.assign(static_cast<std::size_t>(s.width) * s.height, 0);
  const cn::render::MatProjector projector{0.0f, 0.0f, s.projection};
  std::vector<glm::vec3> projected(s.points.size());
  for (std::size_t i = 0; i < s.points.size(); ++i)
    projected[i] = projector(glm::vec3(s.modelView * glm::vec4(s.points[i], 1.0f)));
  const auto markBox = [&](int x0, int y0, int x1, int y1) {
    for (int y = std::max(y0, 0); y <= std::min(y1, s.height - 1); ++y)
      for (int x = std::max(x0, 0); x <= std::min(x1, s.width - 1); ++x)
        out.excluded[static_cast<std::size_t>(y) * s.width + x] = 1;
  };
  // The lattice points on the segment between two integer corners.
  const auto markEdge = [&](int ax, int ay, int bx, int by) {
    const int dx = bx - ax, dy = by - ay;
    int g = std::gcd(std::abs(dx), std::abs(dy));
    if (g == 0) g = 1;
    for (int k = 0; k <= g; ++k) markBox(ax + dx / g * k, ay + dy / g * k, ax + dx / g * k, ay + dy / g * k);
  };
  for (std::size_t t = 0; t + 2 < s.indices.size(); t += 3) {
    const glm::vec3 p[3] = {projected[s.indices[t]], projected[s.indices[t + 1]],
                            projected[s.indices[t + 2]]};
    if (!((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x) > 0.0f))
      continue;  // culled by both
    int x[3], y[3];
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      inside = inside && p[k].x >= 0.0f && p[k].y >= 0.0f && p[k].x <= s.width - 1.0f &&
               p[k].y <= s.height - 1.0f && p[k].z >= -1.0f && p[k].z <= 1.0f;
      x[k] = roundHalfAway(p[k].x);
      y[k] = roundHalfAway(p[k].y);
    }
    const long long area = static_cast<long long>(x[1] - x[0]) * (y[2] - y[0]) -
                           static_cast<long long>(y[1] - y[0]) * (x[2] - x[0]);
    if (!inside || area <= 0) {
      markBox(std::min({x[0], x[1], x[2]}), std::min({y[0], y[1], y[2]}),
              std::max({x[0], x[1], x[2]}), std::max({y[0], y[1], y[2]}));
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      out.corners.emplace_back(static_cast<float>(x[k]), static_cast<float>(y[k]), p[k].z);
      markEdge(x[k], y[k], x[(k + 1) % 3], y[(k + 1) % 3]);
    }
    out.ids.push_back(static_cast<std::uint32_t>(t / 3));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The peer: Mesa llvmpipe through EGL, surfaceless platform.

class MesaRenderer {
 public:
  MesaRenderer() {
    std::string why, renderer;
    if (!bench::makeMesaCoreContext(why, &renderer)) {
      fail(why.c_str());
      return;
    }
    std::printf("peer: %s / %s\n", renderer.c_str(), glGetString(GL_VERSION));
    program_ = bench::makeIdProgram(why);
    if (!program_) {
      fail(why.c_str());
      return;
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }

  void setScene(const Scene& s) {
    width_ = s.width;
    height_ = s.height;
    mesh_.upload(s.points, s.indices);
    std::string why;
    if (!framebuffer_.create(width_, height_, why)) fail(why.c_str());
    glUseProgram(program_);
    toNdc_ = bench::pixelCentresToNdc(width_, height_);
    const glm::mat4 toClip = toNdc_ * s.projection * s.modelView;
    glUniformMatrix4fv(glGetUniformLocation(program_, "toClip"), 1, GL_FALSE, &toClip[0][0]);
  }

  const std::vector<std::uint32_t>& render() {
    framebuffer_.clear();
    mesh_.draw();
    framebuffer_.read(ids_);
    return ids_;
  }

  // Draws triangles already in pixels: corners (x, y, depth) three per
  // triangle with one id each, no culling, into the current buffers, and
  // reads the ids back.
  const std::vector<std::uint32_t>& renderSnapped(const std::vector<glm::vec3>& corners,
                                                  const std::vector<std::uint32_t>& ids) {
    if (!snappedProgram_) {
      const char* vs =
          "#version 330 core\n"
          "layout(location = 0) in vec3 pixel;\n"
          "layout(location = 1) in uint faceId;\n"
          "uniform mat4 toNdc;\n"
          "flat out uint id;\n"
          "void main() { id = faceId; gl_Position = toNdc * vec4(pixel.xy, 0.0, 1.0);\n"
          "              gl_Position.z = pixel.z; }\n";
      const char* fs =
          "#version 330 core\n"
          "flat in uint id;\n"
          "out uint outId;\n"
          "void main() { outId = id; }\n";
      snappedProgram_ = link(vs, fs);
    }
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> perVertexId;
    positions.reserve(corners.size());
    perVertexId.reserve(corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
      positions.push_back(corners[i]);
      perVertexId.push_back(ids[i / 3]);
    }
    GLuint vao = 0, buffers[2] = {0, 0};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(positions.size() * sizeof(glm::vec3)),
                 positions.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(glm::vec3), nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(perVertexId.size() * sizeof(std::uint32_t)),
                 perVertexId.data(), GL_STATIC_DRAW);
    glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, sizeof(std::uint32_t), nullptr);
    glEnableVertexAttribArray(1);
    glUseProgram(snappedProgram_);
    glUniformMatrix4fv(glGetUniformLocation(snappedProgram_, "toNdc"), 1, GL_FALSE, &toNdc_[0][0]);
    glDisable(GL_CULL_FACE);
    framebuffer_.clear();
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(positions.size()));
    framebuffer_.read(ids_);
    // Back to the timed render's state.
    glEnable(GL_CULL_FACE);
    glUseProgram(program_);
    glDeleteBuffers(2, buffers);
    glDeleteVertexArrays(1, &vao);
    return ids_;
  }

  const std::string& error() const { return error_; }

 private:
  void fail(const char* what) {
    error_ = what;
    ok_ = false;
  }

  GLuint link(const char* vs, const char* fs) {
    const GLuint program = glCreateProgram();
    for (const auto& [type, src] :
         {std::make_pair(GL_VERTEX_SHADER, vs), std::make_pair(GL_FRAGMENT_SHADER, fs)}) {
      const GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &src, nullptr);
      glCompileShader(shader);
      GLint compiled = 0;
      glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
      if (!compiled) fail("shader compile");
      glAttachShader(program, shader);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) fail("program link");
    return program;
  }

  bool ok_ = false;
  std::string error_;
  GLuint snappedProgram_ = 0;
  glm::mat4 toNdc_{1.0f};
  GLuint program_ = 0;
  bench::IdMesh mesh_;
  bench::IdFramebuffer framebuffer_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> ids_;
};

MesaRenderer& mesa() {
  static MesaRenderer renderer;
  return renderer;
}

void BM_Ours(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  cn::render::IdsRenderer renderer(s.width, s.height);
  renderer.render(s.geo, s.modelView, s.projection, true);  // warm-up
  for (auto _ : state) {
    renderer.render(s.geo, s.modelView, s.projection, true);
    benchmark::DoNotOptimize(renderer.ids.pixels().data());
  }
  state.counters["triangles"] = static_cast<double>(s.indices.size() / 3);
  state.counters["drawnPx"] = static_cast<double>(
      std::count_if(renderer.ids.pixels().begin(), renderer.ids.pixels().end(),
                    [](cn::render::IdsRenderer::IdsMat::Pixel id) {
                      return id != cn::render::IdsRenderer::IdsMat::kNoFacePixel;
                    }));
}

// A renderer made and used once: what a caller pays on first use.
void BM_OursFirstUse(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cn::render::IdsRenderer renderer(s.width, s.height);
    renderer.render(s.geo, s.modelView, s.projection, true);
    benchmark::DoNotOptimize(renderer.ids.pixels().data());
  }
}

void BM_Peer(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  MesaRenderer& peer = mesa();
  if (!peer.ok()) {
    state.SkipWithError(("Mesa EGL unavailable: " + peer.error()).c_str());
    return;
  }
  peer.setScene(s);
  peer.render();  // warm-up: llvmpipe compiles its shaders on the first draw
  for (auto _ : state) benchmark::DoNotOptimize(peer.render().data());

  // Agreement with our render on the snapped triangles.
  cn::render::IdsRenderer ours(s.width, s.height);
  ours.render(s.geo, s.modelView, s.projection, true);
  const SnappedScene snapped = snapScene(s);
  const std::vector<std::uint32_t>& theirs = peer.renderSnapped(snapped.corners, snapped.ids);
  std::vector<std::size_t> ourIds(ours.ids.pixels().size());
  std::transform(ours.ids.pixels().begin(), ours.ids.pixels().end(), ourIds.begin(),
                 &cn::render::IdsRenderer::IdsMat::toId);
  std::size_t facePx = 0, compared = 0, differing = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const std::size_t peerId =
        theirs[i] == 0xffffffffu ? cn::render::IdsRenderer::kNoFace : theirs[i];
    if (peerId == cn::render::IdsRenderer::kNoFace &&
        ourIds[i] == cn::render::IdsRenderer::kNoFace)
      continue;
    ++facePx;
    if (snapped.excluded[i]) continue;
    ++compared;
    if (peerId != ourIds[i]) ++differing;
  }
  state.counters["facePx"] = static_cast<double>(facePx);
  state.counters["comparedShare"] = facePx ? static_cast<double>(compared) / facePx : 0.0;
  state.counters["differingPx"] = static_cast<double>(differing);
  char what[160];
  std::snprintf(what, sizeof what, "%zu of %zu face pixels compared (%.1f %%), %zu differ (bound 0)",
                compared, facePx, facePx ? 100.0 * compared / facePx : 0.0, differing);
  bench::recordCheck("BM_Peer", "/scene:" + std::to_string(state.range(0)), differing == 0 && compared > 0, what);
}

BENCHMARK(BM_Ours)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFirstUse)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One llvmpipe rasteriser thread, like our single-threaded render; set
  // before the driver loads.
  setenv("LP_NUM_THREADS", "1", 1);
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  std::printf(
      "scene 0: 20480-triangle closed mesh at 1920 x 1080; scene 1: 1M-triangle torus at "
      "2048 x 2048; back faces culled; single thread\n");
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
}
