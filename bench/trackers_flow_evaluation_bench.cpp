// The flow-evaluation node's flow data of one frame: 2,000 analysed
// features of a 640 x 480 plate carried to the next frame, window 7
// (14 x 14 patches), in the test host.
//
// - BM_NodeFlow: the node computing the frame's list as its cache-less
//   path does (calcFlowDataList): both forward entries read from the
//   analysis file, both "bg" copies fetched through the host and greyed,
//   features paired by id, the flow quality of each pair, normalisation.
// - BM_ReaderMatchTemplate: the bare analysis reader (the same open file)
//   and a plain loop: the same pairing, for each pair inside the plate
//   cv::matchTemplate(TM_CCOEFF_NORMED) of the same two patches (0 at the
//   border), the same normalisation. Its grey plates are made once, before
//   timing: the peer pays nothing for images, the node pays for its fetch.
//   Goal: node <= 1.1 x peer. Checked: the same pairs and positions, and
//   normalised flow qualities within 1e-3 of the peer's.
// - BM_NodeCachedRead: the node's getFlowDataList() with the host's disk
//   cache holding the frame's file. Goal: <= 0.05 x BM_NodeFlow. Checked:
//   the list read equals the list computed, byte for byte.
//
// Both sides single-threaded (OpenCV set to one thread). Pairs run in turn
// (bench::registerInTurn), warmed up alike; the fastest run of each family
// counts. The machine is shared: figures swing between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/fastest_times.h"
#include "ndk/Image_Cache.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "trackers/flow_evaluation_tool.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace fs = std::filesystem;
using FlowData = trackers::FlowEvaluationTool::FlowData;
using ot::precalc::FeatureInfo;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kFeatures = 2000;
constexpr int kWindow = 7;
constexpr int kFrame = 5;

DD::Image::Op* create(DD::Image::Node* node) { return new trackers::FlowEvaluationTool(node); }
const DD::Image::Op::Description kDescription("FlowEvaluationTool", create);

// Two frames of a textured plate, the second moved by (1.3, -0.7) with
// fresh sensor noise; host rows (y upward), RGB of one grey.
struct Scene {
  cv::Mat rgb[2];
  cv::Mat_<float> grey[2];
  std::string dir, analysis;
  std::unique_ptr<ndk::testing::TestHost> host;
  ndk::testing::NodeRef node = nullptr;

  Scene() {
    cv::RNG rng(17);
    cv::Mat base(kHeight + 40, kWidth + 40, CV_32F);
    rng.fill(base, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(base, base, cv::Size(0, 0), 2.0);
    cv::normalize(base, base, 0.05, 0.95, cv::NORM_MINMAX);
    for (int k = 0; k < 2; ++k) {
      cv::Mat moved;
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -20 + 1.3 * k, 0, 1, -20 - 0.7 * k);
      cv::warpAffine(base, moved, shift, cv::Size(kWidth, kHeight), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
      cv::Mat noise(kHeight, kWidth, CV_32F);
      rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
      moved += noise;
      cv::Mat channels[] = {moved, moved, moved};
      cv::merge(channels, 3, rgb[k]);
    }
    dir = (fs::temp_directory_path() / ("corvanta_flow_eval_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    analysis = dir + "/clip.precalc";
    // 2,000 features over the whole plate (a few near the border), 95 % of
    // them carried to the next frame; ids ascending as the analysis gives.
    std::vector<FeatureInfo> f, next;
    for (int i = 0; i < kFeatures; ++i) {
      FeatureInfo a;
      a.id = std::uint32_t(3 * i + 1);
      a.x = rng.uniform(2.0f, kWidth - 2.0f);
      a.y = rng.uniform(2.0f, kHeight - 2.0f);
      a.quality = rng.uniform(0.001f, 0.1f);
      f.push_back(a);
      if (i % 20 == 7) continue;
      FeatureInfo b = a;
      b.x += 1.3f + rng.uniform(-0.3f, 0.3f);
      b.y += -0.7f + rng.uniform(-0.3f, 0.3f);
      next.push_back(b);
    }
    ot::precalc::details::Saver saver(analysis);
    if (!saver.save(kFrame, f, true) || !saver.save(kFrame + 1, next, true) ||
        !saver.saveInfo(ot::precalc::Info(kWidth, kHeight, kFrame, kFrame + 1)) || !saver.finalize())
      std::fprintf(stderr, "cannot write %s\n", analysis.c_str());

    host = std::make_unique<ndk::testing::TestHost>();
    const cv::Mat frames[2] = {rgb[0], rgb[1]};
    const ndk::testing::NodeRef bg = host->imageSource(
        [frames](double t) { return t > kFrame ? frames[1] : frames[0]; },
        DD::Image::Format(kWidth, kHeight), {1, 100});
    node = host->createNode("FlowEvaluationTool");
    host->connect(node, 0, bg);
    host->setText(node, "precalcFileName", analysis);
    host->setValue(node, "windowSize", kWindow);
    host->setFrame(kFrame);
    // The peer's plates: the mean of red, green and blue, as the node greys.
    for (int k = 0; k < 2; ++k) {
      cv::Mat c[3];
      cv::split(rgb[k], c);
      grey[k] = (c[0] * (1.0f / 3) + c[1] * (1.0f / 3) + c[2] * (1.0f / 3));
    }
  }
  ~Scene() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  trackers::FlowEvaluationTool& tool() { return dynamic_cast<trackers::FlowEvaluationTool&>(*node->uiOp()); }
};

std::unique_ptr<Scene>& sceneHolder() {
  static std::unique_ptr<Scene> s;
  return s;
}
Scene& scene() {
  if (!sceneHolder()) sceneHolder() = std::make_unique<Scene>();
  return *sceneHolder();
}

// The peer: the bare reader and matchTemplate over the same patches.
std::vector<FlowData> peerFlow(const ot::precalc::Loader& loader, const cv::Mat_<float> (&grey)[2],
                               cv::Mat& result) {
  const std::vector<FeatureInfo> f = loader.load(kFrame, true);
  const std::vector<FeatureInfo> next = loader.load(kFrame + 1, true);
  std::vector<FlowData> list;
  list.reserve(f.size());
  const cv::Rect plate(0, 0, kWidth, kHeight);
  std::size_t j = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    while (j < next.size() && next[j].id < f[i].id) ++j;
    if (j == next.size()) break;
    if (next[j].id != f[i].id) continue;
    FlowData d;
    d.x = f[i].x;
    d.y = f[i].y;
    d.nextX = next[j].x;
    d.nextY = next[j].y;
    d.index = i;
    d.nextIndex = j;
    d.cornerQuality = f[i].quality;
    const cv::Rect a(int(std::floor(d.x)) - kWindow, int(std::floor(d.y)) - kWindow, 2 * kWindow, 2 * kWindow);
    const cv::Rect b(int(std::floor(d.nextX)) - kWindow, int(std::floor(d.nextY)) - kWindow, 2 * kWindow,
                     2 * kWindow);
    if ((a & plate) == a && (b & plate) == b) {
      cv::matchTemplate(grey[0](a), grey[1](b), result, cv::TM_CCOEFF_NORMED);
      d.flowQuality = result.at<float>(0, 0);
    }
    list.push_back(d);
  }
  trackers::FlowEvaluationTool::normalizeQuality(list);
  return list;
}

void BM_ReaderMatchTemplate(benchmark::State& state) {
  Scene& s = scene();
  const ot::precalc::Loader loader(s.analysis);
  cv::Mat result;
  std::vector<FlowData> list = peerFlow(loader, s.grey, result);  // warm-up
  for (auto _ : state) {
    list = peerFlow(loader, s.grey, result);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["pairs"] = double(list.size());
}

void BM_NodeFlow(benchmark::State& state) {
  Scene& s = scene();
  std::vector<FlowData> list = s.tool().calcFlowDataList();  // warm-up
  for (auto _ : state) {
    list = s.tool().calcFlowDataList();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["pairs"] = double(list.size());
  // Accuracy against the peer.
  const ot::precalc::Loader loader(s.analysis);
  cv::Mat result;
  const std::vector<FlowData> peer = peerFlow(loader, s.grey, result);
  bool same = list.size() == peer.size() && !list.empty();
  double worst = 0.0;
  for (std::size_t i = 0; same && i < list.size(); ++i) {
    same = list[i].x == peer[i].x && list[i].nextY == peer[i].nextY && list[i].index == peer[i].index &&
           list[i].nextIndex == peer[i].nextIndex && list[i].cornerQuality == peer[i].cornerQuality;
    worst = std::max(worst, double(std::fabs(list[i].flowQuality - peer[i].flowQuality)));
  }
  char what[200];
  std::snprintf(what, sizeof what,
                "%zu pairs of %d features, same pairs %s, worst flow-quality difference %.2e (bound 1e-3)",
                list.size(), kFeatures, same ? "yes" : "NO", worst);
  bench::recordFamilyCheck("flow data, node against peer",
                           same && worst <= 1e-3 && list.size() > kFeatures * 9 / 10, what);
}

void BM_NodeCachedRead(benchmark::State& state) {
  Scene& s = scene();
  std::vector<FlowData> list = s.tool().getFlowDataList();  // writes the file
  for (auto _ : state) {
    list = s.tool().getFlowDataList();
    benchmark::DoNotOptimize(list.data());
  }
  const std::vector<FlowData> computed = s.tool().calcFlowDataList();
  const bool equal = list.size() == computed.size() && !list.empty() &&
                     std::memcmp(list.data(), computed.data(), list.size() * sizeof(FlowData)) == 0;
  const bool cached = DD::Image::Image_Cache::mainCache().has_file(s.tool().flowDataCacheKey());
  bench::recordFamilyCheck("cached read", equal && cached && s.host->warnings().empty(),
                           std::string("read from the cache file ") + (cached ? "yes" : "NO") +
                               ", equal to the computed list " + (equal ? "yes" : "NO"));
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  scene();
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
  };
  bench::registerInTurn("BM_ReaderMatchTemplate", BM_ReaderMatchTemplate, "BM_NodeFlow", BM_NodeFlow, 4,
                        configure);
  bench::registerInTurn("BM_NodeFlow", BM_NodeFlow, "BM_NodeCachedRead", BM_NodeCachedRead, 2, configure);
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  sceneHolder().reset();
  if (runs.empty()) return 1;
  const std::map<std::string, double> times = bench::fastestPerFamily(runs);
  std::printf("\n");
  bool ok = bench::checkRatio("flow data of one frame, node / reader + matchTemplate", times, "BM_NodeFlow",
                              "BM_ReaderMatchTemplate", 1.1);
  ok = bench::checkRatio("cached read / computing", times, "BM_NodeCachedRead", "BM_NodeFlow", 0.05) && ok;
  ok = bench::reportFamilyChecks(2) && ok;
  return ok ? 0 : 1;
}
