// The "Mienmold" node's 2D viewer drawing: 100 redraws of the textured face
// (the generator's default head, 3072 points, with the face model's default
// texture, nothing on "tex") over a 960 x 720 plate, through the headless
// test host's Mesa viewer and the product plug-in, the node active with its
// panel open. BM_Redraw100 times the 100 redraws (each a full viewer pass:
// the node's handles, the textured wireframe, the pins' knob) and a read of
// the pixels that waits for GL to finish.
//
// Checks (exit status 1 and FAILED on a miss): the face in the default
// texture's UV layout is built once, not per redraw (the key of its cache,
// the drawing's geometry hash, and the rig transform's scene stay the same
// over the 100 redraws); the drawing covers the face (at least 20 000 lit
// pixels) in the texture's colours (red above green on average: the
// texture's skin, not the one green pixel of a missing texture).
//
// No peer: the figure is printed alone. One thread (GL drawing is
// on the host's thread).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "facetool/node/mienmold_node.h"
#include "facetool/node/mienmold_node_adapters.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/mienmold_scene.h"

namespace {

constexpr int kW = 960;
constexpr int kH = 720;
constexpr int kRedraws = 100;

struct Scene {
  Scene() {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
    cam = host.cameraSource([](double) { return facetest::cameraFacingTheHead(90.0f); });
    bg = host.imageSource([](double) { return cv::Mat(kH, kW, CV_32FC3, cv::Scalar::all(0.2)); },
                          DD::Image::Format(kW, kH), {1, 10});
    node = host.createNode("Mienmold");
    host.connect(node, 1, bg);
    host.connect(node, 2, cam);
    host.setFrame(1.0);
    host.openPanel(node, true);
    host.select(node, true);
    host.geometryAt(node, 1.0);
    viewer = &facetest::imageViewer(host, node, kW, kH);
  }
  mn::sr::MienmoldNode& op() { return facetest::mienmold(node); }

  ndk::testing::TestHost host;
  ndk::testing::NodeRef cam = nullptr;
  ndk::testing::NodeRef bg = nullptr;
  ndk::testing::NodeRef node = nullptr;
  ndk::testing::Viewer* viewer = nullptr;
};

Scene& scene() {
  static Scene s;
  return s;
}

bool g_checksPassed = true;

void BM_Redraw100(benchmark::State& state) {
  Scene& s = scene();
  mn::sr::WithTextureRender2dAdapter<mn::sr::MienmoldNode> probe(s.op());
  s.viewer->redraw();  // warm: display lists, the texture upload, the UV layout
  const DD::Image::Hash key = probe.singleGeometryHashAt(1.0);
  const auto scenes = s.op().transformRiggedGeo().rebuildCount();
  cv::Mat pixels;
  for (auto _ : state) {
    for (int i = 0; i < kRedraws; ++i) s.viewer->redraw();
    pixels = s.viewer->pixels();
    benchmark::DoNotOptimize(pixels.data);
  }
  const bool once = probe.singleGeometryHashAt(1.0) == key &&
                    s.op().transformRiggedGeo().rebuildCount() == scenes;
  cv::Mat lit;
  cv::Mat channels[4];
  cv::split(pixels, channels);
  cv::Mat any = (channels[0] > 0) | (channels[1] > 0) | (channels[2] > 0);
  const int covered = cv::countNonZero(any);
  const cv::Scalar mean = cv::mean(pixels, any);
  const bool textured = covered >= 20000 && mean[0] > mean[1];
  for (const auto& e : s.viewer->errors()) {
    std::printf("viewer error: %s\n", e.c_str());
    g_checksPassed = false;
  }
  state.counters["covered_px"] = covered;
  state.counters["mean_r"] = mean[0];
  state.counters["mean_g"] = mean[1];
  std::printf("UV layout built once: %s; covered %d px, mean RGB %.1f %.1f %.1f: %s\n",
              once ? "yes" : "NO", covered, mean[0], mean[1], mean[2],
              textured ? "textured" : "FAILED (not the texture's colours)");
  g_checksPassed = g_checksPassed && once && textured;
}
BENCHMARK(BM_Redraw100)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) {
    std::printf("FAILED: no GL context: %s\n", why.c_str());
    return 1;
  }
  const auto times = bench::runAndTakeFastest(argc, argv);
  auto it = times.begin();
  while (it != times.end() && it->first.rfind("BM_Redraw100", 0) != 0) ++it;
  if (it == times.end()) {
    std::printf("FAILED: BM_Redraw100 did not run\n");
    return bench::exitStatus(false);
  }
  std::printf("Mienmold textured face, %d redraws: %.1f ms, %.2f ms a redraw (fastest run; the "
              "machine is shared, figures are noisy)\n",
              kRedraws, it->second / 1e6, it->second / 1e6 / kRedraws);
  if (!g_checksPassed) std::printf("FAILED: a check of the drawing failed\n");
  return bench::exitStatus(g_checksPassed);
}
