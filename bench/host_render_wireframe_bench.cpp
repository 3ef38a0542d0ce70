// Wireframe drawing of a 100k-triangle mesh with motion blur (8 samples,
// lit, culled, hidden lines removed) into the offscreen Mesa context at
// 1920 x 1080: ours (cn::render::render over a display-listed
// RenderableGeoHandle, inside its state guard) against a minimal GL program
// drawing the same triangles the same way (same passes, the same states,
// flat normals). The peer's triangles are on the same footing as ours: a
// display list compiled once from its vertex buffer, called per pass
// (BM_Peer); for reference, the same program drawing from the vertex buffer
// with client arrays (BM_PeerVertexBuffer), printed apart. All end with
// glFinish and run in turn with ours (three rounds against the display
// list, two against the vertex buffer), the fastest of each counting.
// Counter "diff_px": pixels whose colour differs by more than 8 levels
// between our frame and the peer's; over 0.5 % of the covered pixels
// prints FAILED and sets the exit status.
//
// BM_Density: the wireframe-density estimate of the same mesh at 1080p on
// the worker pool; "draw_ms_p50" and "draw_ms_max" are the median and the
// longest time a draw spent in update + density() while the estimate of a
// new view ran. A draw must not wait for it: a median over 1 ms prints
// FAILED and sets the exit status (the maximum includes the drawing
// thread's preemption by the pool's busy workers on a loaded machine).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/gtx/matrix_interpolation.hpp>
#include <opencv2/core.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/mesh_builder.h"
#include "host/render/render2d_i.h"
#include "host/render/renderable_geo.h"
#include "host/render/wireframe_density_handle.h"
#include "host/render/wireframe_render.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"

namespace {

constexpr int kW = 1920, kH = 1080;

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

// A torus of 224 x 224 quads split into 100352 triangles.
rg::Geo makeTorus() {
  rg::MeshBuilder b;
  const int nu = 224, nv = 224;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      const float u = 6.2831853f * i / nu, v = 6.2831853f * j / nv;
      b.addPoint({(1.0f + 0.4f * std::cos(v)) * std::cos(u),
                  (1.0f + 0.4f * std::cos(v)) * std::sin(u), 0.4f * std::sin(v)});
    }
  const auto id = [&](int i, int j) {
    return static_cast<std::uint32_t>((i % nu) * nv + (j % nv));
  };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      b.addFace({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      b.addFace({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  rg::Geo g;
  g.addMesh(b.mesh());
  return g;
}

struct Setup {
  rg::Geo geo = makeTorus();
  glm::mat4 view{1.0f};
  glm::mat4 projection = pixelProjection(900.0f, kW / 2.0f, kH / 2.0f, 0.1f, 100.0f);
  glm::mat4 model =
      glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -4)), 0.7f, glm::vec3(1, 0, 0));
  glm::mat4 prev = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(-0.3f, 0, -4)), 0.6f,
                               glm::vec3(1, 0, 0));
  glm::mat4 next = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0, -4)), 0.8f,
                               glm::vec3(1, 0, 0));
};

Setup& setup() {
  static Setup s;
  return s;
}

bool makeCurrent() {
  auto* gl = ndk::testing::GlContext::instance();
  return gl && gl->makeCurrent(kW, kH);
}

void hostMatrices() {
  glViewport(0, 0, kW, kH);
  glMatrixMode(GL_PROJECTION);
  const glm::mat4 p(2.0f / kW, 0, 0, 0, 0, 2.0f / kH, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1);
  glLoadMatrixf(glm::value_ptr(p));
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void clearAll() {
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

cv::Mat readBack() {
  cv::Mat out(kH, kW, CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
  return out;
}

class GeoClient : public cn::render::RenderableGeoHandleI {
 public:
  DD::Image::Hash singleGeometryHash() override { return DD::Image::Hash(1); }
  const rg::Geo& transformedGeo() override { return setup().geo; }
  boost::optional<std::vector<glm::vec4>> genPointColors() override { return boost::none; }
  DD::Image::Hash pointColorsHash() override { return DD::Image::Hash(2); }
};

cn::render::WireframeRenderingParams params() {
  cn::render::WireframeRenderingParams p(false);
  p.adaptiveOpacity = false;  // the density is measured on its own below
  return p;
}

cn::render::MotionBlurParams blur() {
  cn::render::MotionBlurParams b;
  b.enabled = true;
  return b;
}

void drawOurs(cn::render::RenderableGeoHandle& handle, const cn::render::WireframeDensityHandle& d,
              const DD::Image::ViewerContext& ctx) {
  const Setup& s = setup();
  cn::render::render(ctx, handle, d, s.view, s.projection, s.prev, s.model, s.next, params(), 0,
                     blur());
}

// Set by any accuracy check that fails.
bool gWrong = false;

// The peer: the same triangles from one vertex buffer (position and flat
// normal per corner), or from a display list compiled from it, the same
// passes and states, set and reset by hand.
class Peer {
 public:
  explicit Peer(bool displayList) {
    const rg::Mesh& m = setup().geo.mesh(0);
    std::vector<float> data;
    for (std::size_t f = 0; f < m.facesCount(); ++f) {
      const glm::vec3 a = m.point(m.facePoint(f, 0)), b = m.point(m.facePoint(f, 1)),
                      c = m.point(m.facePoint(f, 2));
      const glm::vec3 n = glm::normalize(glm::cross(b - a, c - a));
      for (const glm::vec3& p : {a, b, c}) data.insert(data.end(), {p.x, p.y, p.z, n.x, n.y, n.z});
    }
    count_ = static_cast<GLsizei>(data.size() / 6);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (displayList) {
      // Array state is not compiled into a list; the draw is, with the
      // array data it reads.
      bindArrays();
      list_ = glGenLists(1);
      glNewList(list_, GL_COMPILE);
      glDrawArrays(GL_TRIANGLES, 0, count_);
      glEndList();
      unbindArrays();
    }
  }
  ~Peer() {
    if (list_) glDeleteLists(list_, 1);
    glDeleteBuffers(1, &vbo_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void draw() const {
    const Setup& s = setup();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glm::mat4 flip(1.0f);
    flip[2][2] = -1.0f;
    glMultMatrixf(glm::value_ptr(flip));
    glMultMatrixf(glm::value_ptr(s.projection));
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadMatrixf(glm::value_ptr(s.view));
    glEnable(GL_BLEND);
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glFrontFace(GL_CCW);
    glCullFace(GL_BACK);
    glEnable(GL_CULL_FACE);
    glEnable(GL_LIGHTING);
    glEnable(GL_NORMALIZE);
    glEnable(GL_COLOR_MATERIAL);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    const GLfloat black[4] = {0, 0, 0, 1}, white[4] = {1, 1, 1, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
    const float c = glm::length(glm::vec3(s.model[3]) - glm::vec3(s.view[3]));
    const glm::vec3 eye[3] = {{0, 0, 0}, {-2 * c, 0, -c}, {2 * c, 0, -c}};
    for (int i = 0; i < 3; ++i) {
      const glm::vec4 pos = glm::inverse(s.view) * glm::vec4(eye[i], 1.0f);
      glLightfv(GL_LIGHT0 + i, GL_POSITION, glm::value_ptr(pos));
      glLightfv(GL_LIGHT0 + i, GL_DIFFUSE, white);
      glLightfv(GL_LIGHT0 + i, GL_SPECULAR, white);
      glLightfv(GL_LIGHT0 + i, GL_AMBIENT, black);
      glEnable(GL_LIGHT0 + i);
    }
    if (!list_) bindArrays();

    const glm::vec4 color(0, 1, 0, 0.5f);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(s.model));
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1, 1);
    glColorMask(0, 0, 0, 0);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    triangles();
    glColorMask(1, 1, 1, 1);
    glDisable(GL_POLYGON_OFFSET_FILL);
    glDepthMask(GL_FALSE);
    glColor4fv(glm::value_ptr(color));
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    triangles();
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    glPopMatrix();

    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_ALWAYS, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glStencilMask(0xFF);
    glClear(GL_STENCIL_BUFFER_BIT);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(s.model));
    glColorMask(0, 0, 0, 0);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    triangles();
    glColorMask(1, 1, 1, 1);
    glPopMatrix();
    glStencilFunc(GL_NOTEQUAL, 1, 0xFF);
    glStencilMask(0);
    glm::vec4 sample = color;
    sample.a *= 1.5f / 5.0f;
    glColor4fv(glm::value_ptr(sample));
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    for (const glm::mat4* other : {&s.prev, &s.next})
      for (int i = 0; i < 4; ++i) {
        const float sv = i * 0.25f / 4 + 0.75f;
        glPushMatrix();
        glMultMatrixf(glm::value_ptr(glm::interpolate(*other, s.model, sv)));
        triangles();
        glPopMatrix();
      }
    glStencilMask(0xFF);
    glDisable(GL_STENCIL_TEST);

    if (!list_) unbindArrays();
    for (int i = 0; i < 3; ++i) glDisable(GL_LIGHT0 + i);
    glDisable(GL_LIGHTING);
    glDisable(GL_NORMALIZE);
    glDisable(GL_COLOR_MATERIAL);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glDisable(GL_LINE_SMOOTH);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
  }

 private:
  void bindArrays() const {
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glVertexPointer(3, GL_FLOAT, 6 * sizeof(float), nullptr);
    glNormalPointer(GL_FLOAT, 6 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
  }
  static void unbindArrays() {
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  void triangles() const {
    if (list_)
      glCallList(list_);
    else
      glDrawArrays(GL_TRIANGLES, 0, count_);
  }

  GLuint vbo_ = 0;
  GLuint list_ = 0;
  GLsizei count_ = 0;
};

cv::Mat& peerFrame() {
  static cv::Mat m;
  return m;
}

void runPeer(benchmark::State& state, bool displayList) {
  if (!makeCurrent()) return state.SkipWithError("no offscreen OpenGL");
  hostMatrices();
  Peer peer(displayList);
  clearAll();
  peer.draw();
  glFinish();
  if (displayList) peerFrame() = readBack();
  for (auto _ : state) {
    clearAll();
    peer.draw();
    glFinish();
  }
}

void BM_Peer(benchmark::State& state) { runPeer(state, true); }
void BM_PeerVertexBuffer(benchmark::State& state) { runPeer(state, false); }

void BM_Ours(benchmark::State& state) {
  if (!makeCurrent()) return state.SkipWithError("no offscreen OpenGL");
  hostMatrices();
  GeoClient client;
  cn::render::RenderableGeoHandle handle;
  handle.update(client);
  cn::render::WireframeDensityHandle density(false);
  DD::Image::ViewerContext ctx;
  clearAll();
  drawOurs(handle, density, ctx);
  glFinish();
  const cv::Mat ours = readBack();
  for (auto _ : state) {
    clearAll();
    drawOurs(handle, density, ctx);
    glFinish();
  }
  if (peerFrame().empty()) return;
  cv::Mat diff;
  cv::absdiff(ours, peerFrame(), diff);
  int differing = 0;
  for (int y = 0; y < diff.rows; ++y)
    for (int x = 0; x < diff.cols; ++x) {
      const cv::Vec4b d = diff.at<cv::Vec4b>(y, x);
      if (std::max(std::max(d[0], d[1]), std::max(d[2], d[3])) > 8) ++differing;
    }
  cv::Mat ch[4];
  cv::split(ours, ch);
  const int lit = std::max(1, cv::countNonZero(ch[1]));
  state.counters["diff_px"] = differing;
  state.counters["covered_px"] = lit;
  if (differing > lit / 200) {
    state.SetLabel("FAILED: frames differ");
    gWrong = true;
  }
}

class DensityNode : public Render2dI {
 public:
  DD::Image::Node* node() const override { return nullptr; }
  const DD::Image::OutputContext& uiContext() const override { return ctx; }
  bool panel_visible() const override { return true; }
  glm::mat4 globalTransformationMatAt(double) const override { return model; }
  DD::Image::Hash singleGeometryHashAt(double) override { return DD::Image::Hash(1); }
  const rg::Geo& transformedGeoAt(double) override { return setup().geo; }
  const rg::RiggedGeo* riggedGeo() override { return nullptr; }
  bool isNodeActive() const override { return true; }
  DD::Image::Format imageFormat() const override { return DD::Image::Format(kW, kH); }
  glm::mat4 cameraViewMatAt(double) const override { return setup().view; }
  glm::mat4 cameraProjMatAt(double) const override { return setup().projection; }
  glm::mat4 cameraViewProjMatAt(double) const override { return setup().projection * setup().view; }
  cn::WarningsManager& warningsManager() override { throw std::logic_error("none"); }
  bool textureAvailable() const override { return false; }
  unsigned int textureIdx() const override { return 0; }
  void loadOrUpdateTexture() override {}
  void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>&) override {}
  // The benchmark's geometry never fails to build.
  void drawingFailed(const char*) override {}
  DD::Image::OutputContext ctx;
  glm::mat4 model = setup().model;
};

void BM_Density(benchmark::State& state) {
  DensityNode node;
  double worstWaitMs = 0.0, value = 0.0;
  std::vector<double> waits;
  int step = 0;
  for (auto _ : state) {
    // A fresh handle: the first density waits for the whole estimate.
    node.model = setup().model;
    cn::render::WireframeDensityHandle handle(false);
    handle.update(node);
    value = handle.density();
    // Camera moves while the next estimate runs: the draws must not wait.
    state.PauseTiming();
    for (int k = 0; k < 5; ++k) {
      node.model =
          glm::rotate(setup().model, 0.01f * static_cast<float>(++step), glm::vec3(0, 1, 0));
      const auto t0 = std::chrono::steady_clock::now();
      handle.update(node);
      benchmark::DoNotOptimize(handle.density());
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worstWaitMs = std::max(worstWaitMs, ms);
      waits.push_back(ms);
    }
    state.ResumeTiming();
  }
  state.counters["density"] = value;
  std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waits.size() / 2),
                   waits.end());
  const double medianMs = waits.empty() ? 0.0 : waits[waits.size() / 2];
  state.counters["draw_ms_p50"] = medianMs;
  state.counters["draw_ms_max"] = worstWaitMs;
  if (!(value > 0.0) || medianMs > 1.0) {
    state.SetLabel("FAILED");
    gWrong = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The peer's first run gives the frame ours is compared with.
  const auto milli = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  bench::registerInTurn("BM_Peer", BM_Peer, "BM_Ours", BM_Ours, 3, milli);
  bench::registerInTurn("BM_PeerVertexBuffer", BM_PeerVertexBuffer, "BM_Ours", BM_Ours, 2, milli);
  benchmark::RegisterBenchmark("BM_Density", BM_Density)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  // No time goal: the ratio is printed. Both sides must have run.
  const auto o = times.find("BM_Ours/real_time");
  const auto p = times.find("BM_Peer/real_time");
  const auto v = times.find("BM_PeerVertexBuffer/real_time");
  bool ok = !gWrong && o != times.end() && p != times.end();
  if (o != times.end() && p != times.end())
    std::printf(
        "wireframe with motion blur: ours %.2f ms, peer (display list) %.2f ms, ratio %.3f\n",
        o->second / 1e6, p->second / 1e6, o->second / p->second);
  if (o != times.end() && v != times.end())
    std::printf("  for reference, the peer from its vertex buffer: %.2f ms (ours / it %.3f)\n",
                v->second / 1e6, o->second / v->second);
  if (!ok) std::printf("FAILED: a frame or density check above, or a side did not run\n");
  return bench::exitStatus(ok);
}
