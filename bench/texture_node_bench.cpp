// The "Skinloom" node rendering 20 slots (1920 x 1080 duck frames from
// tests/texture/duck_scene.h, a 2048 x 2048 texture) through the headless
// test host and the product plug-in, against the bake alone
// (texture_reproject::buildTexture) on the same frames, geometry and
// camera matrices held in memory.
//
//   BM_Node: one render of the node's output (host.imageAt): validation,
//     the bake with the plates read through the host, the geometry list
//     parsed and the cameras' matrices.
//   BM_Bake: the bake alone.
//   BM_Alternating: the two alternated in pairs after a warm-up of each;
//     goal node <= 1.1 x the bake (best of each side), and the two textures
//     must agree (PSNR >= 45 dB over the texels either covers: the node's
//     geometry goes through the host's geometry list and its camera through
//     the host's matrices, which round differently in float).
//   BM_ReadPlates: the 20 plates read alone through the test host
//     (host.imageAt on the plate node), no goal: where the node's time
//     goes. Each read fills fresh buffers (the host's image plane, the
//     matrix), and fresh memory is faulted in page by page, which this
//     virtual machine makes slow: on the figures of the report, about
//     0.5 to 0.7 s a 1920 x 1080 plate, most of the node's overhead.
// One thread on both sides: neither uses threads here.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/matrix.hpp>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/testing/TestHost.h"
#include "tests/texture/duck_scene.h"
#include "texture/texture_reproject.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFrames = 20;
constexpr int kTexture = 2048;
using Image = cv::Mat_<cv::Vec4f>;
using ndk::testing::NodeRef;

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

struct Setup {
  texturetest::DuckScene scene;
  ndk::testing::TestHost host;
  NodeRef node = nullptr;
  std::vector<glm::mat4> projections;  // as the node computes them
  DD::Image::CameraOp::Lens lens;

  Setup() : scene(texturetest::makeDuckScene(kW, kH, kFrames)) {
    if (!scene.ok) return;
    lens.focalMm = 1.1 * lens.hapertureMm;
    lens.nearPlane = 1.0;
    lens.farPlane = 100000.0;
    DD::Image::Matrix4 toFormat;
    const DD::Image::Format format(kW, kH);
    DD::Image::CameraOp::to_format(toFormat, &format);
    const glm::mat4 projection = (toFormat * DD::Image::CameraOp::projectionOf(lens)).toGlm();
    projections.assign(kFrames, projection);

    host.loadPlugin(CORVANTA_PLUGIN);
    const NodeRef bg = host.imageSource(
        [this](double frame) {
          const int i = std::clamp(static_cast<int>(frame) - 1, 0, kFrames - 1);
          return cv::Mat(scene.frames[static_cast<std::size_t>(i)]);
        },
        format, {1, kFrames});
    ndk::testing::TestGeometry g;
    g.points.assign(scene.geo.pBegin(), scene.geo.pEnd());
    for (std::size_t m = 0; m < scene.geo.meshesCount(); ++m) {
      const rg::Mesh& mesh = scene.geo.mesh(m);
      const auto base = static_cast<unsigned>(scene.geo.cumulativePointsCount(m));
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        std::vector<unsigned> face;
        for (std::size_t k = 0; k < mesh.faceVertices(f).size(); ++k) {
          face.push_back(base + mesh.facePoint(f, k));
          g.uvs.push_back(mesh.uv(f, k));
        }
        g.faces.push_back(face);
      }
    }
    const NodeRef geo = host.geometrySource([g](double) { return g; });
    const NodeRef cam = host.cameraSource([this](double frame) {
      const int i = std::clamp(static_cast<int>(frame) - 1, 0, kFrames - 1);
      ndk::testing::TestCamera c;
      c.world = glm::inverse(scene.views[static_cast<std::size_t>(i)]);
      c.focalMm = lens.focalMm;
      c.hapertureMm = lens.hapertureMm;
      c.nearPlane = lens.nearPlane;
      c.farPlane = lens.farPlane;
      return c;
    });
    node = host.createNode("Skinloom");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.knob(node, "texture_format")->from_script("0 0 2048 2048 1 tex");
    host.setText(node, "input_frames", "1-20");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

Image renderNode() {
  const cv::Mat out = setup().host.imageAt(setup().node, 1.0);
  return Image(out);
}

Image bakeAlone() {
  const Setup& s = setup();
  const texture_reproject::FrameLoader loader = [&](std::uint64_t i, Image& image, cn::scene::Mvp& mvp,
                                                    rg::Geo& geo) {
    image = s.scene.frames[i];
    mvp.view = s.scene.views[i];
    mvp.inverseView = glm::inverse(s.scene.views[i]);
    mvp.projection = s.projections[i];
    geo = s.scene.geo;
    return true;
  };
  Image result;
  NoProgress progress;
  texture_reproject::buildTexture(kFrames, kTexture, kTexture, 10.0f, 0.0f, true, false, false, loader,
                                  result, progress);
  return result;
}

double agreement(const Image& a, const Image& b) {
  if (a.size() != b.size()) return 0.0;
  double sum = 0;
  long n = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x) {
      if (a(y, x)[3] <= 0 && b(y, x)[3] <= 0) continue;
      for (int k = 0; k < 4; ++k) sum += (a(y, x)[k] - b(y, x)[k]) * (a(y, x)[k] - b(y, x)[k]);
      ++n;
    }
  if (n == 0) return 0.0;
  return sum == 0 ? 200.0 : 10 * std::log10(1.0 / (sum / (4.0 * n)));
}

bool ready(benchmark::State& state) {
  if (setup().scene.ok) return true;
  state.SkipWithError(setup().scene.why.c_str());
  return false;
}

void BM_Node(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(renderNode());
}

void BM_Bake(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(bakeAlone());
}

void BM_Alternating(benchmark::State& state) {
  if (!ready(state)) return;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Image node = renderNode();
  Image bake = bakeAlone();
  double bestNode = 1e30, bestBake = 1e30;
  for (auto _ : state) {
    for (int pair = 0; pair < 3; ++pair) {
      const bool nodeFirst = pair % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool isNode = (side == 0) == nodeFirst;
        const auto t0 = Clock::now();
        if (isNode)
          node = renderNode();
        else
          bake = bakeAlone();
        const double t = ms(Clock::now() - t0);
        (isNode ? bestNode : bestBake) = std::min(isNode ? bestNode : bestBake, t);
      }
    }
  }
  const double ratio = bestNode / bestBake;
  const double db = agreement(node, bake);
  state.counters["nodeMs"] = bestNode;
  state.counters["bakeMs"] = bestBake;
  state.counters["ratio"] = ratio;
  state.counters["agreementDb"] = db;
  char what[160];
  std::snprintf(what, sizeof what, "node %.0f ms vs bake %.0f ms, ratio %.3f (goal <= 1.1); agreement %.1f dB (>= 45)",
                bestNode, bestBake, ratio, db);
  const bool ok = ratio <= 1.1 && db >= 45.0;
  bench::recordCheck("BM_Alternating", "", ok, what);
  std::printf("%s%s\n", ok ? "" : "FAILED: ", what);
}

void BM_ReadPlates(benchmark::State& state) {
  if (!ready(state)) return;
  const NodeRef bg = setup().host.nodes().front();
  for (int f = 1; f <= kFrames; ++f) benchmark::DoNotOptimize(setup().host.imageAt(bg, f));  // warm
  for (auto _ : state)
    for (int f = 1; f <= kFrames; ++f) benchmark::DoNotOptimize(setup().host.imageAt(bg, f));
}

BENCHMARK(BM_ReadPlates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Node)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runAndPrintRatios(argc, argv, "BM_Node", "BM_Bake"); }
