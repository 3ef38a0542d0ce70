// The flow-evaluation node's flow data of one frame: 2,000 analysed
// features of a 640 x 480 plate carried to the next frame, window 7
// (14 x 14 patches), in the test host.
//
// - BM_NodeFlow: the node computing the frame's list as its cache-less
//   path does (calcFlowDataList): both forward entries read from the
//   analysis file, both "bg" copies fetched through the host and greyed,
//   features paired by id, the flow quality of each pair, normalisation.
// - BM_ReaderLoop: the bare analysis reader (the same open file) and a
//   plain reference loop: the same pairing, for each pair inside the plate
//   the normalised cross-correlation coefficient of the same two patches
//   (the value of OpenCV's TM_CCOEFF_NORMED, with its rules for flat
//   patches; 0 at the border) summed in double over the patches where they
//   lie in the plates, the same normalisation. Its grey plates are made
//   once, before timing: the peer pays nothing for images, the node pays
//   for its fetch through the host. Goal: node <= 1.1 x peer.
// - BM_ReaderLoopWithGrey: the same with the peer's grey plates made from
//   the RGB frames inside the timing (the mean of red, green and blue, as
//   the node greys): the node's fetch against the peer's conversion.
//   Printed, no goal.
// - The node's list is checked against the peer's: the same pairs and
//   positions, normalised flow qualities within 1e-6 of the reference
//   loop's, and within 1e-4 of cv::matchTemplate's on the same patches
//   (untimed).
// - BM_NodeCachedRead: the node's getFlowDataList() with the host's disk
//   cache holding the frame's file. Goal: <= 0.05 x BM_NodeFlow. Checked:
//   the list read equals the list computed, byte for byte.
//
// Both sides on one thread: the node works on the host thread, the peer on
// the calling thread, OpenCV set to one thread. The node sums a patch pair
// four pixels at a time (AVX2, where the processor has it; its choice is
// printed); the peer's loop is plain C++ as the project compiles it
// (baseline x86-64). Pairs run in turn (bench::registerInTurn), warmed up
// alike; the fastest run of each family counts. The machine is shared:
// figures swing between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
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
#include "bench/support/measured.h"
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

// The peer's plates: the mean of red, green and blue in the node's float
// steps, ((0 + r / 3) + g / 3) + b / 3, in one pass over the RGB pixels.
void greyPlates(const cv::Mat (&rgb)[2], cv::Mat_<float> (&grey)[2]) {
  const float third = 1.0f / 3.0f;
  for (int k = 0; k < 2; ++k) {
    grey[k].create(rgb[k].rows, rgb[k].cols);
    for (int y = 0; y < rgb[k].rows; ++y) {
      const cv::Vec3f* p = rgb[k].ptr<cv::Vec3f>(y);
      float* g = grey[k][y];
      for (int x = 0; x < rgb[k].cols; ++x)
        g[x] = ((0.0f + third * p[x][0]) + third * p[x][1]) + third * p[x][2];
    }
  }
}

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
    greyPlates(rgb, grey);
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

// The reference flow quality of one pair: the normalised cross-correlation
// coefficient of patch `b` of `next` against patch `a` of `now` (the value
// of matchTemplate(now(a), next(b), TM_CCOEFF_NORMED) for patches of one
// size), one pass over both where they lie, sums in double, then OpenCV's
// rules for flat data: a flat template gives 1, a flat image window 0, and
// a ratio that rounding pushed just past +-1 is clamped.
float referenceQuality(const cv::Mat_<float>& now, const cv::Rect& a, const cv::Mat_<float>& next,
                       const cv::Rect& b) {
  double sumI = 0.0, sumI2 = 0.0, sumT = 0.0, sumT2 = 0.0, sumIT = 0.0;
  for (int k = 0; k < a.height; ++k) {
    const float* image = now[a.y + k] + a.x;
    const float* templ = next[b.y + k] + b.x;
    for (int c = 0; c < a.width; ++c) {
      const double i = image[c], t = templ[c];
      sumI += i;
      sumI2 += i * i;
      sumT += t;
      sumT2 += t * t;
      sumIT += i * t;
    }
  }
  const double invArea = 1.0 / a.area();
  const double templMean = sumT * invArea;
  const double templVariance = std::max(sumT2 * invArea - templMean * templMean, 0.0);
  if (templVariance < DBL_EPSILON) return 1.0f;
  const double templNorm = std::sqrt(templVariance) / std::sqrt(invArea);
  double num = sumIT - sumI * templMean;
  const double windowVariance = std::max(sumI2 - sumI * sumI * invArea, 0.0);
  const double t = windowVariance <= std::min(0.5, 10.0 * FLT_EPSILON * sumI2)
                       ? 0.0
                       : std::sqrt(windowVariance) * templNorm;
  if (std::fabs(num) < t)
    num /= t;
  else if (std::fabs(num) < t * 1.125)
    num = num > 0 ? 1.0 : -1.0;
  else
    num = 0.0;
  return static_cast<float>(num);
}

// The quality of one pair by cv::matchTemplate, for the accuracy check.
float matchTemplateQuality(const cv::Mat_<float>& now, const cv::Rect& a,
                           const cv::Mat_<float>& next, const cv::Rect& b) {
  cv::Mat result;
  cv::matchTemplate(now(a), next(b), result, cv::TM_CCOEFF_NORMED);
  return result.at<float>(0, 0);
}

// The peer: the bare reader, the pairing, `quality` of each pair's patches
// inside the plate, the normalisation.
template <typename Quality>
std::vector<FlowData> peerFlow(const ot::precalc::Loader& loader, const cv::Mat_<float> (&grey)[2],
                               Quality quality) {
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
    if ((a & plate) == a && (b & plate) == b) d.flowQuality = quality(grey[0], a, grey[1], b);
    list.push_back(d);
  }
  trackers::FlowEvaluationTool::normalizeQuality(list);
  return list;
}

void BM_ReaderLoop(benchmark::State& state) {
  Scene& s = scene();
  const ot::precalc::Loader loader(s.analysis);
  std::vector<FlowData> list = peerFlow(loader, s.grey, referenceQuality);  // warm-up
  for (auto _ : state) {
    list = peerFlow(loader, s.grey, referenceQuality);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["pairs"] = double(list.size());
}

void BM_ReaderLoopWithGrey(benchmark::State& state) {
  Scene& s = scene();
  const ot::precalc::Loader loader(s.analysis);
  cv::Mat_<float> grey[2];
  greyPlates(s.rgb, grey);
  std::vector<FlowData> list = peerFlow(loader, grey, referenceQuality);  // warm-up
  for (auto _ : state) {
    greyPlates(s.rgb, grey);
    list = peerFlow(loader, grey, referenceQuality);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["pairs"] = double(list.size());
}

// The largest difference of the flow qualities of two lists of the same
// pairs; -1 when the pairs or their positions differ.
double worstDifference(const std::vector<FlowData>& a, const std::vector<FlowData>& b) {
  if (a.size() != b.size() || a.empty()) return -1.0;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].nextX != b[i].nextX ||
        a[i].nextY != b[i].nextY || a[i].index != b[i].index || a[i].nextIndex != b[i].nextIndex ||
        a[i].cornerQuality != b[i].cornerQuality)
      return -1.0;
    worst = std::max(worst, double(std::fabs(a[i].flowQuality - b[i].flowQuality)));
  }
  return worst;
}

void BM_NodeFlow(benchmark::State& state) {
  Scene& s = scene();
  std::vector<FlowData> list = s.tool().calcFlowDataList();  // warm-up
  for (auto _ : state) {
    list = s.tool().calcFlowDataList();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["pairs"] = double(list.size());
  // Accuracy against the reference loop and against OpenCV.
  const ot::precalc::Loader loader(s.analysis);
  const double toLoop = worstDifference(list, peerFlow(loader, s.grey, referenceQuality));
  const double toOpenCv = worstDifference(list, peerFlow(loader, s.grey, matchTemplateQuality));
  const bool same = toLoop >= 0.0 && toOpenCv >= 0.0;
  char what[300];
  std::snprintf(
      what, sizeof what,
      "%zu pairs of %d features, same pairs %s, worst flow-quality difference to the reference "
      "loop %.2e (bound 1e-6), to cv::matchTemplate %.2e (bound 1e-4)",
      list.size(), kFeatures, same ? "yes" : "NO", toLoop, toOpenCv);
  bench::recordFamilyCheck(
      "flow data, node against peer",
      same && toLoop <= 1e-6 && toOpenCv <= 1e-4 && list.size() > kFeatures * 9 / 10, what);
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
  std::printf("threads: node 1 (the host thread), peer 1, OpenCV %d; the node's patch sums: %s\n",
              cv::getNumThreads(),
              __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                  ? "AVX2"
                  : "one pixel at a time");
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
  };
  bench::registerInTurn("BM_ReaderLoop", BM_ReaderLoop, "BM_NodeFlow", BM_NodeFlow, 4, configure);
  bench::registerInTurn("BM_ReaderLoopWithGrey", BM_ReaderLoopWithGrey, "BM_NodeFlow", BM_NodeFlow,
                        2, configure);
  bench::registerInTurn("BM_NodeFlow", BM_NodeFlow, "BM_NodeCachedRead", BM_NodeCachedRead, 2, configure);
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  sceneHolder().reset();
  if (runs.empty()) return bench::exitStatus(false);
  const std::map<std::string, double> times = bench::fastestPerFamily(runs);
  std::printf("\n");
  bool ok = bench::checkRatio("flow data of one frame, node / reader + reference loop", times,
                              "BM_NodeFlow", "BM_ReaderLoop", 1.1);
  const auto node = times.find("BM_NodeFlow"), withGrey = times.find("BM_ReaderLoopWithGrey");
  if (node != times.end() && withGrey != times.end())
    std::printf(
        "  the peer with its grey conversion timed too (no goal): %.3f us, node / it %.3f\n",
        withGrey->second / 1e3, node->second / withGrey->second);
  ok = bench::checkRatio("cached read / computing", times, "BM_NodeCachedRead", "BM_NodeFlow", 0.05) && ok;
  ok = bench::reportFamilyChecks(2) && ok;
  return bench::exitStatus(ok);
}
