// Face-id render of a view, ours (cn::render::IdsRenderer, one thread)
// against Mesa's OpenGL on the CPU (llvmpipe with LP_NUM_THREADS=1,
// offscreen through EGL on the surfaceless platform): the same triangles,
// flat-coloured by id into a 32-bit integer colour buffer with a float depth
// buffer, then read back. Scenes: a 20k-triangle closed mesh at 1920 x 1080
// and a 1M-triangle torus at 2048 x 2048, back faces culled. Counters: the
// pixels whose ids differ between the two renders away from triangle edges
// (more than 0.75 px from every projected edge of a front-facing triangle;
// the rasteriser snaps corners to pixel centres, which moves an edge by at
// most sqrt(0.5) px) and the number of such pixels compared.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

#include "bench/support/ratios.h"
#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"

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

// Pixels within 0.75 px of an edge of a front-facing projected triangle.
std::vector<std::uint8_t> edgeMask(const Scene& s) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(s.width) * s.height, 0);
  const glm::mat4 m = s.projection * s.modelView;
  std::vector<glm::vec3> projected(s.points.size());
  std::vector<bool> inFront(s.points.size());
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const glm::vec4 v = m * glm::vec4(s.points[i], 1.0f);
    projected[i] = glm::vec3(v) / v.w;
    inFront[i] = v.w > 0.0f;
  }
  const float margin = 0.75f;
  const auto markEdge = [&](glm::vec2 a, glm::vec2 b) {
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - margin)));
    const int x1 = std::min(s.width - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + margin)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - margin)));
    const int y1 = std::min(s.height - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + margin)));
    const glm::vec2 d = b - a;
    const float len2 = glm::dot(d, d);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const glm::vec2 p(static_cast<float>(x), static_cast<float>(y));
        const float t = len2 > 0.0f ? glm::clamp(glm::dot(p - a, d) / len2, 0.0f, 1.0f) : 0.0f;
        if (glm::length(p - (a + t * d)) <= margin)
          mask[static_cast<std::size_t>(y) * s.width + x] = 1;
      }
    }
  };
  for (std::size_t t = 0; t + 2 < s.indices.size(); t += 3) {
    const std::uint32_t i[3] = {s.indices[t], s.indices[t + 1], s.indices[t + 2]};
    if (!inFront[i[0]] || !inFront[i[1]] || !inFront[i[2]]) continue;
    const glm::vec3 &a = projected[i[0]], &b = projected[i[1]], &c = projected[i[2]];
    if ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) <= 0.0f) continue;
    markEdge(a, b);
    markEdge(b, c);
    markEdge(c, a);
  }
  return mask;
}

// ---------------------------------------------------------------------------
// The peer: Mesa llvmpipe through EGL, surfaceless platform.

class MesaRenderer {
 public:
  MesaRenderer() {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
      fail("no eglGetPlatformDisplayEXT");
      return;
    }
    display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
      fail("eglInitialize failed");
      return;
    }
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(display_, configAttribs, &config, 1, &count) || count == 0) {
      fail("no pbuffer config");
      return;
    }
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, pbufferAttribs);
    if (surface_ == EGL_NO_SURFACE) {
      fail("no pbuffer");
      return;
    }
    eglBindAPI(EGL_OPENGL_API);
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     3,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttribs);
    if (context_ == EGL_NO_CONTEXT) {
      fail("no GL 3.3 core context");
      return;
    }
    if (!eglMakeCurrent(display_, surface_, surface_, context_)) {
      fail("eglMakeCurrent");
      return;
    }
    std::printf("peer: %s / %s\n", glGetString(GL_RENDERER), glGetString(GL_VERSION));

    const char* vs =
        "#version 330 core\n"
        "layout(location = 0) in vec3 position;\n"
        "uniform mat4 toClip;\n"
        "void main() { gl_Position = toClip * vec4(position, 1.0); }\n";
    const char* fs =
        "#version 330 core\n"
        "out uint id;\n"
        "void main() { id = uint(gl_PrimitiveID); }\n";
    program_ = glCreateProgram();
    for (const auto& [type, src] :
         {std::make_pair(GL_VERTEX_SHADER, vs), std::make_pair(GL_FRAGMENT_SHADER, fs)}) {
      const GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &src, nullptr);
      glCompileShader(shader);
      GLint ok = 0;
      glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
      if (!ok) {
        fail("shader compile");
        return;
      }
      glAttachShader(program_, shader);
    }
    glLinkProgram(program_);
    GLint linked = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (!linked) {
      fail("program link");
      return;
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }

  void setScene(const Scene& s) {
    if (vao_) {
      glDeleteVertexArrays(1, &vao_);
      glDeleteBuffers(2, buffers_);
      glDeleteFramebuffers(1, &fbo_);
      glDeleteRenderbuffers(2, renderbuffers_);
    }
    width_ = s.width;
    height_ = s.height;
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenBuffers(2, buffers_);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(s.points.size() * sizeof(glm::vec3)),
                 s.points.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(glm::vec3), nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(s.indices.size() * sizeof(std::uint32_t)),
                 s.indices.data(), GL_STATIC_DRAW);
    indexCount_ = static_cast<GLsizei>(s.indices.size());

    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glGenRenderbuffers(2, renderbuffers_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_R32UI, width_, height_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              renderbuffers_[0]);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, width_, height_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                              renderbuffers_[1]);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok_ = false;
    glViewport(0, 0, width_, height_);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glUseProgram(program_);
    // Pixel (i, j) is centred on (i, j) in our images and on (i + 0.5,
    // j + 0.5) in GL window coordinates; rows run upwards in both.
    glm::mat4 toNdc(1.0f);
    toNdc[0][0] = 2.0f / static_cast<float>(width_);
    toNdc[1][1] = 2.0f / static_cast<float>(height_);
    toNdc[3][0] = 1.0f / static_cast<float>(width_) - 1.0f;
    toNdc[3][1] = 1.0f / static_cast<float>(height_) - 1.0f;
    const glm::mat4 toClip = toNdc * s.projection * s.modelView;
    glUniformMatrix4fv(glGetUniformLocation(program_, "toClip"), 1, GL_FALSE, &toClip[0][0]);
    ids_.resize(static_cast<std::size_t>(width_) * height_);
  }

  const std::vector<std::uint32_t>& render() {
    const GLuint noFace[4] = {0xffffffffu, 0, 0, 0};
    const GLfloat farDepth = 1.0f;
    glClearBufferuiv(GL_COLOR, 0, noFace);
    glClearBufferfv(GL_DEPTH, 0, &farDepth);
    glDrawElements(GL_TRIANGLES, indexCount_, GL_UNSIGNED_INT, nullptr);
    glReadPixels(0, 0, width_, height_, GL_RED_INTEGER, GL_UNSIGNED_INT, ids_.data());
    return ids_;
  }

  const std::string& error() const { return error_; }

 private:
  void fail(const char* what) {
    error_ = what;
    ok_ = false;
  }

  bool ok_ = false;
  std::string error_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
  GLuint program_ = 0;
  GLuint vao_ = 0;
  GLuint buffers_[2] = {0, 0};
  GLuint fbo_ = 0;
  GLuint renderbuffers_[2] = {0, 0};
  GLsizei indexCount_ = 0;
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
  for (auto _ : state) {
    renderer.render(s.geo, s.modelView, s.projection, true);
    benchmark::DoNotOptimize(renderer.ids.data.data());
  }
  state.counters["triangles"] = static_cast<double>(s.indices.size() / 3);
  state.counters["drawnPx"] = static_cast<double>(
      std::count_if(renderer.ids.data.begin(), renderer.ids.data.end(),
                    [](std::size_t id) { return id != cn::render::IdsRenderer::kNoFace; }));
}

void BM_Peer(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  MesaRenderer& peer = mesa();
  if (!peer.ok()) {
    state.SkipWithError(("Mesa EGL unavailable: " + peer.error()).c_str());
    return;
  }
  peer.setScene(s);
  for (auto _ : state) benchmark::DoNotOptimize(peer.render().data());

  // Agreement with our render, away from triangle edges.
  cn::render::IdsRenderer ours(s.width, s.height);
  ours.render(s.geo, s.modelView, s.projection, true);
  const std::vector<std::uint32_t>& theirs = peer.render();
  const std::vector<std::uint8_t> mask = edgeMask(s);
  std::size_t compared = 0, differing = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    if (mask[i]) continue;
    ++compared;
    const std::size_t peerId =
        theirs[i] == 0xffffffffu ? cn::render::IdsRenderer::kNoFace : theirs[i];
    if (peerId != ours.ids.data[i]) ++differing;
  }
  state.counters["nonEdgePx"] = static_cast<double>(compared);
  state.counters["differingNonEdgePx"] = static_cast<double>(differing);
}

BENCHMARK(BM_Ours)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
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
