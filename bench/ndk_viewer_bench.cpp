// Viewer redraw of a 100k-triangle wireframe through our offscreen GL
// context (Mesa llvmpipe): frames per second of a whole redraw (two passes,
// handle building, the draw callback, state checks, glFinish), against the
// same lines drawn straight into the context with no viewer around them.
// A frame without the wire colour on a known edge prints FAILED and sets the
// exit status.
#include <GL/gl.h>

#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "ndk/Iop.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"

namespace {

using namespace DD::Image;

// A 224 x 224 grid of quads, two triangles each (100,352), over 448 x 448
// window pixels from (96, 16); edges as line index pairs.
struct Wire {
  std::vector<float> xy;
  std::vector<unsigned> lines;
  Wire() {
    const int n = 224;
    for (int y = 0; y <= n; ++y)
      for (int x = 0; x <= n; ++x) {
        xy.push_back(96.0f + 2.0f * x);
        xy.push_back(16.0f + 2.0f * y);
      }
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const unsigned a = unsigned(y * (n + 1) + x), b = a + 1, c = a + unsigned(n + 1), d = c + 1;
        for (unsigned e : {a, b, b, d, d, a, a, d, d, c, c, a}) lines.push_back(e);
      }
  }
  void draw() const {
    glPushAttrib(GL_CURRENT_BIT);
    glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
    glColor3f(0.0f, 1.0f, 0.0f);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, xy.data());
    glDrawElements(GL_LINES, GLsizei(lines.size()), GL_UNSIGNED_INT, lines.data());
    glPopClientAttrib();
    glPopAttrib();
  }
};

const Wire& wire() {
  static const Wire w;
  return w;
}

void drawWire(void*, Node*, ViewerContext* ctx) {
  if (ctx->event() == DRAW_LINES) wire().draw();
}

class BenchWire : public NoIop {
 public:
  using NoIop::NoIop;
  const char* Class() const override { return "BenchWire"; }
  int doAnyHandles(ViewerContext*) override { return 1; }
  void build_handles(ViewerContext* ctx) override {
    ctx->add_draw_handle(drawWire, nullptr, node());
  }
};

const Op::Description wireDescription("BenchWire", "bench",
                                      [](Node* n) -> Op* { return new BenchWire(n); });

// The pixel of the grid's left edge at x = 96, y = 100 (GL), from the top.
bool edgeLit(const cv::Mat& topDown) { return topDown.at<cv::Vec4b>(479 - 100, 96)[1] == 255; }

void BM_OursViewerRedraw100k(benchmark::State& state) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) {
    state.SkipWithError(("no offscreen GL: " + why).c_str());
    return;
  }
  ndk::testing::TestHost host;
  auto node = host.createNode("BenchWire");
  auto& v = host.viewer(node);
  v.redraw();
  for (auto _ : state) v.redraw();
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  const bool lit = edgeLit(v.pixels());
  if (!lit) state.SetLabel("FAILED: wire missing");
  bench::recordCheck("BM_OursViewerRedraw100k", "", lit, lit ? "wire drawn" : "wire missing");
}

void BM_PeerDirectDraw100k(benchmark::State& state) {
  auto* gl = ndk::testing::GlContext::instance();
  if (!gl || !gl->makeCurrent(640, 480)) {
    state.SkipWithError("no offscreen GL");
    return;
  }
  auto frame = [] {
    glViewport(0, 0, 640, 480);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 640, 0, 480, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    wire().draw();
    glFinish();
  };
  frame();
  for (auto _ : state) frame();
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// In turn, three rounds; the fastest run of each counts.
BENCHMARK(BM_OursViewerRedraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerDirectDraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerDirectDraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursViewerRedraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursViewerRedraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerDirectDraw100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_OursViewerRedraw100k", "BM_PeerDirectDraw100k");
}
