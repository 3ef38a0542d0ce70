// The clip analysis of a 1080p clip against the bare OpenCV calls it makes,
// on the same frames and settings, in one process.
//
// Input: opencv-doc's vtest.avi (768 x 576, 795 frames), converted to gray
// and scaled up to 1920 x 1080 as each frame is requested (the same
// INTER_LINEAR resize on both sides). Both sides analyse the same frames
// forward and then backward, every frame conditioned (difference of
// Gaussians, clamp, 8 bits, CLAHE).
//   ours: ot::precalc::calculate, the production path: look-ahead loading on
//         the caller's thread, flow and detection on the worker pool, the
//         merge of carried and new features, the file written (deflate 1).
//   peer: the bare calls one after another on the caller's thread, each
//         using OpenCV's own threads: conditioning, cornerMinEigenVal,
//         goodFeaturesToTrack in the 16 x 16 cells of every pyramid level
//         (cells spread over cv::parallel_for_), pyrDown, each frame's flow
//         pyramid built once with cv::buildOpticalFlowPyramid and reused for
//         both flows it takes part in (as OpenCV's documentation recommends
//         for repeated calls), and calcOpticalFlowPyrLK forward and backward
//         (window 31, level 4) of the previous frame's corners, thinned
//         evenly to as many points as ours carries per frame (printed), so
//         that both sides flow the same number of points. No merge, no file.
// Time is per analysed frame, the fastest of three rounds in which the two
// sides alternate. Two pairs are timed: on all threads (our pool and
// OpenCV's threads as they come), and on one core (every thread of the
// process pinned to one CPU, OpenCV's threads set to 1; ours still overlaps
// the caller's loading with its one worker, on that same core). Goals:
// ours / peer <= 0.8 on all threads, <= 1.0 on one core.
// Accuracy: the share of carried features tracked forward and backward and
// their median forward-backward distance; ours must not be worse than the
// peer's. A missed goal or accuracy check prints FAILED and sets the exit
// status.
//
// Memory: BM_OursMemory analyses a long clip (vtest played back and forth;
// frame count from CORVANTA_PRECALC_MEMORY_FRAMES, default 1000) and prints
// the resident set after 10%, 50% and all of its frames, and the peak; it
// must not grow with the clip's length (FAILED when the largest resident set
// of the second half exceeds that of the first by more than 64 MiB). The
// figures include the decoded clip that the benchmark keeps in memory (about
// 350 MiB).
//
// BM_OursRealClip analyses whole clips at their own size and reports the
// corners per frame, the share tracked forward and backward and the median
// forward-backward distance: 1 = opencv-doc's Megamind.avi (720 x 528, 270
// frames), 2 = visp-images-data's cube sequence (640 x 480).
//
// The flow kernel alone (BM_FlowOurs against BM_FlowOpenCv): the analysis's
// Lucas-Kanade (tracking/precalc/lk_tracker.h: our kernel where the
// processor has AVX2, four points at once where it has AVX-512) against
// cv::calcOpticalFlowPyrLK, forward and back
// (window 31, level 4, 100 iterations, eps 0.001, eigenvalue threshold
// 1e-4) between consecutive conditioned 1080p frames of vtest.avi, every
// corner the peer's detection finds (about 30,000 a frame), on pyramids
// built once with derivatives (outside the timing), on all threads and on
// one core, the two sides alternating. Both must give the same bits for
// every point (position, status, error): FAILED otherwise. On an AVX-512
// processor BM_FlowOursTwoPoint runs our two-point (AVX2) kernel in the same
// rounds, its bits checked alike, its time printed against the four-point
// kernel's without a goal. Goals: ours /
// OpenCV <= 0.8 on all threads, <= 1.0 on one core (the analysis's goals;
// the kernel is most of the analysis's time). BM_OursOpenCvKernel is the
// analysis (BM_Ours) with OpenCV's Lucas-Kanade in place of ours: the
// analysis before and after the kernel, a self-comparison printed without a
// goal.
//
// Frames per 1080p run: the first 30 of vtest.avi (10 on one core), the
// count in CORVANTA_PRECALC_BENCH_FRAMES (for both), or the whole clip when
// it says "all". The
// clips come from the Debian packages opencv-doc and visp-images-data;
// without them the benchmarks report an error.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "bench/support/one_core.h"
#include "core/threading/thread_pool.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/image_conditioning.h"
#include "tracking/precalc/lk_tracker.h"
#include "tracking/precalc/precalc.h"

namespace {

const char* const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const cv::Size kSize(1920, 1080);

// The clip's frames, gray at their own size, read once.
const std::vector<cv::Mat>& clipFrames() {
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    cv::VideoCapture capture(kClip);
    cv::Mat frame;
    while (capture.read(frame)) {
      cv::Mat gray;
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      out.push_back(gray);
    }
    return out;
  }();
  return frames;
}

// Frame i of the 1080p clip as the host hands it over: float, [0, 1]. The
// clip is played back and forth when more frames are asked for than it has.
cv::Mat_<float> hostFrame(int index) {
  const auto& frames = clipFrames();
  const int n = static_cast<int>(frames.size());
  const int period = 2 * n - 2;
  int i = index % period;
  if (i >= n) i = period - i;
  cv::Mat big;
  cv::resize(frames[static_cast<std::size_t>(i)], big, kSize, 0, 0, cv::INTER_LINEAR);
  cv::Mat_<float> value;
  big.convertTo(value, CV_32F, 1.0 / 255.0);
  return value;
}

std::string tempPath() {
  return "/tmp/corvanta_precalc_bench_" + std::to_string(::getpid()) + ".zrpc";
}

long residentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

struct Accuracy {
  double cornersPerFrame = 0;
  double trackedShare = 0;
  double medianDistance = 0;
};
std::map<std::string, Accuracy> gAccuracy;

class Summary {
 public:
  void add(bool tracked, float distance) {
    ++carried_;
    if (!tracked) return;
    ++tracked_;
    distances_.push_back(distance);
  }
  void addCorners(std::size_t count) {
    corners_ += count;
    ++frames_;
  }
  Accuracy result() {
    Accuracy a;
    a.cornersPerFrame = frames_ ? static_cast<double>(corners_) / frames_ : 0.0;
    a.trackedShare = carried_ ? static_cast<double>(tracked_) / carried_ : 0.0;
    if (!distances_.empty()) {
      std::nth_element(distances_.begin(), distances_.begin() + distances_.size() / 2,
                       distances_.end());
      a.medianDistance = distances_[distances_.size() / 2];
    }
    return a;
  }

 private:
  std::size_t carried_ = 0, tracked_ = 0, corners_ = 0, frames_ = 0;
  std::vector<float> distances_;
};

// ------------------------------------------------------------------ ours

class BenchClient : public ot::precalc::CalculationClient {
 public:
  explicit BenchClient(int firstClipFrame) : offset_(firstClipFrame) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    math::preprocessForBetterPrecalc(hostFrame(offset_ + frame), image);
    ++loads;
    if (sampleResident) resident.push_back(residentKiB("VmRSS"));
    return true;
  }
  long loads = 0;
  bool sampleResident = false;
  std::vector<long> resident;  // KiB, after every load

 private:
  int offset_;
};

Accuracy accuracyOfFile(const std::string& path, int frames) {
  const ot::precalc::Loader loader(path);
  Summary summary;
  for (bool forward : {true, false}) {
    std::map<std::uint32_t, bool> previous;
    for (int i = 0; i < frames; ++i) {
      const auto features = loader.load(forward ? i : frames - 1 - i, forward);
      summary.addCorners(features.size());
      std::map<std::uint32_t, bool> ids;
      for (const auto& f : features) {
        ids[f.id] = true;
        if (previous.count(f.id))
          summary.add(f.flowQuality.tracked, f.flowQuality.forwardBackwardDistance);
      }
      previous.swap(ids);
    }
  }
  return summary.result();
}

// Frames of a 1080p run.
int benchFrames(bool oneCore) {
  const char* env = std::getenv("CORVANTA_PRECALC_BENCH_FRAMES");
  const int whole = static_cast<int>(clipFrames().size());
  if (env && std::string(env) == "all") return whole;
  return std::max(2, std::min(whole, env ? std::atoi(env) : (oneCore ? 10 : 30)));
}

using bench::OneCore;

std::string label(bool oneCore) { return oneCore ? "one core" : "all threads"; }
double gOursFlowedPerFrame = 0.0;  // features ours carried into a frame, mean

// Features carried into the next frame by the file's lists, per flowed frame.
double flowedPerFrame(const std::string& path, int frames) {
  const ot::precalc::Loader loader(path);
  double total = 0.0;
  for (bool forward : {true, false})
    for (int i = 0; i + 1 < frames; ++i) total += loader.load(forward ? i : frames - 1 - i, forward).size();
  return total / (2.0 * (frames - 1));
}

// state.range(0): 1 = on one core.
void runOurs(benchmark::State& state) {
  if (clipFrames().empty()) {
    state.SkipWithError("vtest.avi (opencv-doc) is not installed");
    return;
  }
  const bool oneCore = state.range(0) == 1;
  const int frames = benchFrames(oneCore);
  const std::string path = tempPath();
  std::unique_ptr<OneCore> pin;
  std::unique_ptr<cn::threading::ThreadPool> onePool;
  if (oneCore) {
    pin = std::make_unique<OneCore>();
    onePool = std::make_unique<cn::threading::ThreadPool>(1);
  }
  cn::threading::ThreadPool& pool = onePool ? *onePool : cn::threading::defaultThreadPool();
  const ot::precalc::AnalysisSettings settings;
  {
    BenchClient warmup(0);  // pool threads, OpenCV's threads, allocator
    ot::precalc::details::calculate(path, kSize.width, kSize.height, 0, 1, warmup, pool, settings);
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    BenchClient client(0);
    ot::precalc::details::calculate(path, kSize.width, kSize.height, 0, frames - 1, client, pool,
                                    settings);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetIterationTime(seconds / state.iterations() / (2.0 * frames));
  pin.reset();
  const Accuracy accuracy = accuracyOfFile(path, frames);
  if (!oneCore) gOursFlowedPerFrame = flowedPerFrame(path, frames);
  std::remove(path.c_str());
  if (ot::precalc::details::lucasKanadeKernel() ==
      ot::precalc::details::LucasKanadeKernel::Automatic)
    gAccuracy["ours " + label(oneCore)] = accuracy;
  state.counters["ms/frame"] = 1e3 * seconds / (2.0 * frames * state.iterations());
  state.counters["frames"] = frames;
  state.counters["corners"] = accuracy.cornersPerFrame;
  state.counters["tracked%"] = 100.0 * accuracy.trackedShare;
  state.counters["fbMedianPx"] = accuracy.medianDistance;
  state.counters["poolThreads"] = pool.size();
  state.counters["cvThreads"] = oneCore ? 1 : cv::getNumThreads();
}

void BM_Ours(benchmark::State& state) { runOurs(state); }

void BM_OursOpenCvKernel(benchmark::State& state) {
  ot::precalc::details::setLucasKanadeKernel(ot::precalc::details::LucasKanadeKernel::OpenCv);
  runOurs(state);
  ot::precalc::details::setLucasKanadeKernel(ot::precalc::details::LucasKanadeKernel::Automatic);
}

// ------------------------------------------------------------------ peer

cv::Mat_<unsigned char> bareConditioning(const cv::Mat_<float>& source) {
  cv::Mat base, fine, coarse;
  cv::GaussianBlur(source, base, cv::Size(3, 3), 0.0);
  cv::GaussianBlur(source, fine, cv::Size(5, 5), 0.0);
  cv::GaussianBlur(fine, coarse, cv::Size(11, 11), 0.0);
  cv::Mat enhanced = base + 10.0 * (fine - coarse);
  cv::threshold(enhanced, enhanced, 1.0, 1.0, cv::THRESH_TRUNC);
  cv::max(enhanced, 0.0, enhanced);
  cv::Mat bytes;
  enhanced.convertTo(bytes, CV_8U, 255.0);
  static thread_local cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(1.0, cv::Size(16, 16));
  cv::Mat_<unsigned char> out;
  clahe->apply(bytes, out);
  return out;
}

std::vector<cv::Point2f> bareCorners(const cv::Mat& image, cv::Mat& eigen) {
  const int minDistance = static_cast<int>(std::floor(std::sqrt(image.total() / 50000.0)));
  const int maxLevel = minDistance / 5 + 2;
  cv::cornerMinEigenVal(image, eigen, 6, 3);
  std::vector<cv::Point2f> all;
  cv::Mat level = image;
  for (int l = 0; l <= maxLevel; ++l) {
    std::vector<std::vector<cv::Point2f>> cells(256);
    cv::parallel_for_(cv::Range(0, 256), [&](const cv::Range& range) {
      for (int index = range.start; index < range.end; ++index) {
        const int r = index / 16, c = index % 16;
        const cv::Range rows(r * level.rows / 16, (r + 1) * level.rows / 16);
        const cv::Range cols(c * level.cols / 16, (c + 1) * level.cols / 16);
        if (rows.empty() || cols.empty()) continue;
        cv::goodFeaturesToTrack(level(rows, cols), cells[static_cast<std::size_t>(index)],
                                50000 / 256, 1e-4, minDistance, cv::noArray(), 6, false, 0.04);
        for (auto& p : cells[static_cast<std::size_t>(index)])
          p = cv::Point2f((p.x + cols.start) * (1 << l), (p.y + rows.start) * (1 << l));
      }
    });
    for (const auto& cell : cells) all.insert(all.end(), cell.begin(), cell.end());
    if (l < maxLevel) {
      cv::Mat reduced;
      cv::pyrDown(level, reduced);
      level = reduced;
    }
  }
  return all;
}

// The previous frame's corners, every k-th of them, to `count` points.
std::vector<cv::Point2f> thinEvenly(const std::vector<cv::Point2f>& points, double count) {
  if (count <= 0.0 || count >= static_cast<double>(points.size())) return points;
  std::vector<cv::Point2f> kept;
  const double step = static_cast<double>(points.size()) / count;
  for (double at = 0.0; at < static_cast<double>(points.size()); at += step)
    kept.push_back(points[static_cast<std::size_t>(at)]);
  return kept;
}

void BM_Peer(benchmark::State& state) {
  if (clipFrames().empty()) {
    state.SkipWithError("vtest.avi (opencv-doc) is not installed");
    return;
  }
  const bool oneCore = state.range(0) == 1;
  const int frames = benchFrames(oneCore);
  std::unique_ptr<OneCore> pin;
  if (oneCore) pin = std::make_unique<OneCore>();
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001f);
  const cv::Size window(31, 31);
  Summary summary;
  double flowed = 0.0;
  auto run = [&](int count, bool measure) {
    for (bool forward : {true, false}) {
      std::vector<cv::Mat> previousPyramid;
      std::vector<cv::Point2f> previousCorners;
      for (int i = 0; i < count; ++i) {
        const int frame = forward ? i : count - 1 - i;
        const cv::Mat_<unsigned char> image = bareConditioning(hostFrame(frame));
        cv::Mat eigen;
        std::vector<cv::Point2f> corners = bareCorners(image, eigen);
        std::vector<cv::Mat> pyramid;
        cv::buildOpticalFlowPyramid(image, pyramid, window, 4, /*withDerivatives=*/true);
        if (!previousPyramid.empty() && !previousCorners.empty()) {
          const std::vector<cv::Point2f> start = thinEvenly(previousCorners, gOursFlowedPerFrame);
          std::vector<cv::Point2f> moved, back;
          std::vector<unsigned char> found, foundBack;
          std::vector<float> error, errorBack;
          cv::calcOpticalFlowPyrLK(previousPyramid, pyramid, start, moved, found, error, window,
                                   4, criteria, 0, 1e-4);
          cv::calcOpticalFlowPyrLK(pyramid, previousPyramid, moved, back, foundBack, errorBack,
                                   window, 4, criteria, 0, 1e-4);
          if (measure) {
            flowed += static_cast<double>(start.size());
            for (std::size_t k = 0; k < moved.size(); ++k)
              summary.add(found[k] && foundBack[k],
                          static_cast<float>(cv::norm(back[k] - start[k])));
          }
        }
        if (measure) summary.addCorners(corners.size());
        previousPyramid = std::move(pyramid);
        previousCorners = std::move(corners);
      }
    }
  };
  run(2, false);  // warm-up
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run(frames, true);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetIterationTime(seconds / state.iterations() / (2.0 * frames));
  const Accuracy accuracy = summary.result();
  gAccuracy["peer " + label(oneCore)] = accuracy;
  state.counters["ms/frame"] = 1e3 * seconds / (2.0 * frames * state.iterations());
  state.counters["frames"] = frames;
  state.counters["corners"] = accuracy.cornersPerFrame;
  state.counters["flowed"] = flowed / (2.0 * (frames - 1) * state.iterations());
  state.counters["tracked%"] = 100.0 * accuracy.trackedShare;
  state.counters["fbMedianPx"] = accuracy.medianDistance;
  state.counters["cvThreads"] = oneCore ? 1 : cv::getNumThreads();
}

// ------------------------------------------------------------ flow kernel

struct FlowInput {
  std::vector<std::vector<cv::Mat>> pyramids;    // per frame, with derivatives
  std::vector<std::vector<cv::Point2f>> corners;  // per frame
};

constexpr int kFlowFrames = 5;

const FlowInput& flowInput() {
  static const FlowInput input = [] {
    FlowInput in;
    for (int i = 0; i < kFlowFrames; ++i) {
      const cv::Mat_<unsigned char> image = bareConditioning(hostFrame(i));
      cv::Mat eigen;
      in.corners.push_back(bareCorners(image, eigen));
      in.pyramids.emplace_back();
      cv::buildOpticalFlowPyramid(image, in.pyramids.back(), cv::Size(31, 31), 4, true);
    }
    return in;
  }();
  return input;
}

struct FlowResult {
  std::vector<cv::Point2f> moved, back;
  std::vector<unsigned char> found, foundBack;
  std::vector<float> error, errorBack;
};
// The sides of the flow comparison.
enum FlowSide { kOpenCv = 0, kOurs = 1, kOursTwoPoint = 2 };
std::map<int, std::vector<FlowResult>> gFlowResults[3];  // [side][oneCore]
double gFlowPoints = 0.0;

// Forward and back between every consecutive pair; the results are kept for
// the comparison.
void runFlow(benchmark::State& state, FlowSide side) {
  if (clipFrames().empty()) {
    state.SkipWithError("vtest.avi (opencv-doc) is not installed");
    return;
  }
  const FlowInput& in = flowInput();
  const bool oneCore = state.range(0) == 1;
  std::unique_ptr<OneCore> pin;
  if (oneCore) pin = std::make_unique<OneCore>();
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001f);
  const cv::Size window(31, 31);
  std::vector<FlowResult> results(kFlowFrames - 1);
  const bool ours = side != kOpenCv;
  using ot::precalc::details::LucasKanadeKernel;
  ot::precalc::details::setLucasKanadeKernel(side == kOursTwoPoint ? LucasKanadeKernel::Avx2
                                                                   : LucasKanadeKernel::Automatic);
  double seconds = 0.0;
  for (auto _ : state) {
    for (int i = 0; i + 1 < kFlowFrames; ++i) {
      const auto& a = in.pyramids[static_cast<std::size_t>(i)];
      const auto& b = in.pyramids[static_cast<std::size_t>(i) + 1];
      const auto& start = in.corners[static_cast<std::size_t>(i)];
      FlowResult& r = results[static_cast<std::size_t>(i)];
      const auto t0 = std::chrono::steady_clock::now();
      if (ours) {
        ot::precalc::details::calcPyramidalLucasKanade(a, b, start, r.moved, r.found, r.error,
                                                       window, 4, criteria, 1e-4);
        ot::precalc::details::calcPyramidalLucasKanade(b, a, r.moved, r.back, r.foundBack,
                                                       r.errorBack, window, 4, criteria, 1e-4);
      } else {
        cv::calcOpticalFlowPyrLK(a, b, start, r.moved, r.found, r.error, window, 4, criteria, 0,
                                 1e-4);
        cv::calcOpticalFlowPyrLK(b, a, r.moved, r.back, r.foundBack, r.errorBack, window, 4,
                                 criteria, 0, 1e-4);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (i == 0) gFlowPoints = static_cast<double>(start.size());
    }
  }
  ot::precalc::details::setLucasKanadeKernel(LucasKanadeKernel::Automatic);
  state.SetIterationTime(seconds / state.iterations() / (kFlowFrames - 1));
  gFlowResults[side][oneCore ? 1 : 0] = std::move(results);
  state.counters["ms/frame"] = 1e3 * seconds / ((kFlowFrames - 1) * state.iterations());
  state.counters["points"] = gFlowPoints;
  state.counters["cvThreads"] = oneCore ? 1 : cv::getNumThreads();
  // Points at once in our kernel; 0 for OpenCV's.
  state.counters["ownKernel"] =
      !ours || !ot::precalc::details::ownLucasKanadeKernelAvailable()
          ? 0
          : (side == kOurs && ot::precalc::details::wideLucasKanadeKernelAvailable() ? 4 : 2);
}

void BM_FlowOurs(benchmark::State& state) { runFlow(state, kOurs); }
void BM_FlowOursTwoPoint(benchmark::State& state) { runFlow(state, kOursTwoPoint); }
void BM_FlowOpenCv(benchmark::State& state) { runFlow(state, kOpenCv); }

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Points of our side's results whose bits differ from OpenCV's; -1 when a
// side is missing.
long flowDifferences(int oneCore, FlowSide side) {
  const auto ours = gFlowResults[side].find(oneCore);
  const auto peer = gFlowResults[kOpenCv].find(oneCore);
  if (ours == gFlowResults[side].end() || peer == gFlowResults[kOpenCv].end()) return -1;
  long differing = 0;
  for (std::size_t i = 0; i < ours->second.size(); ++i) {
    const FlowResult& o = ours->second[i];
    const FlowResult& p = peer->second[i];
    if (o.moved.size() != p.moved.size()) return static_cast<long>(p.moved.size());
    for (std::size_t k = 0; k < o.moved.size(); ++k) {
      const bool same = std::memcmp(&o.moved[k], &p.moved[k], sizeof(cv::Point2f)) == 0 &&
                        std::memcmp(&o.back[k], &p.back[k], sizeof(cv::Point2f)) == 0 &&
                        o.found[k] == p.found[k] && o.foundBack[k] == p.foundBack[k] &&
                        std::memcmp(&o.error[k], &p.error[k], sizeof(float)) == 0 &&
                        std::memcmp(&o.errorBack[k], &p.errorBack[k], sizeof(float)) == 0;
      differing += same ? 0 : 1;
    }
  }
  return differing;
}

// ------------------------------------------------------------ real clips

std::vector<cv::Mat_<float>> realClip(int which) {
  std::vector<cv::Mat_<float>> frames;
  auto add = [&frames](const cv::Mat& gray) {
    cv::Mat_<float> value;
    gray.convertTo(value, CV_32F, 1.0 / 255.0);
    frames.push_back(value);
  };
  if (which == 1) {
    cv::VideoCapture capture("/usr/share/doc/opencv-doc/examples/data/Megamind.avi");
    cv::Mat frame, gray;
    while (capture.read(frame)) {
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      add(gray);
    }
  } else {
    for (int i = 0;; ++i) {
      char name[128];
      std::snprintf(name, sizeof(name),
                    "/usr/share/visp-images-data/ViSP-images/mbt/cube/image%04d.pgm", i);
      const cv::Mat gray = cv::imread(name, cv::IMREAD_GRAYSCALE);
      if (gray.empty()) break;
      add(gray);
    }
  }
  return frames;
}

class RealClipClient : public ot::precalc::CalculationClient {
 public:
  explicit RealClipClient(const std::vector<cv::Mat_<float>>& frames) : frames_(frames) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    math::preprocessForBetterPrecalc(frames_[static_cast<std::size_t>(frame)], image);
    return true;
  }

 private:
  const std::vector<cv::Mat_<float>>& frames_;
};

void BM_OursRealClip(benchmark::State& state) {
  const auto frames = realClip(static_cast<int>(state.range(0)));
  if (frames.size() < 2) {
    state.SkipWithError("the clip's Debian package is not installed");
    return;
  }
  const int count = static_cast<int>(frames.size());
  const std::string path = tempPath();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RealClipClient client(frames);
    ot::precalc::calculate(path, static_cast<unsigned long>(frames[0].cols),
                           static_cast<unsigned long>(frames[0].rows), 0, count - 1, client);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const Accuracy accuracy = accuracyOfFile(path, count);
  std::remove(path.c_str());
  state.counters["frames"] = count;
  state.counters["ms/frame"] = 1e3 * seconds / (2.0 * count * state.iterations());
  state.counters["corners"] = accuracy.cornersPerFrame;
  state.counters["tracked%"] = 100.0 * accuracy.trackedShare;
  state.counters["fbMedianPx"] = accuracy.medianDistance;
}

// ---------------------------------------------------------------- memory

// After 10%, 50% and 100% of the loads, then the largest of the first and
// of the second half.
std::vector<long> gResidentKiB;
long gPeakKiB = -1, gMemoryFrames = 0;

void BM_OursMemory(benchmark::State& state) {
  if (clipFrames().empty()) {
    state.SkipWithError("vtest.avi (opencv-doc) is not installed");
    return;
  }
  const char* env = std::getenv("CORVANTA_PRECALC_MEMORY_FRAMES");
  const int frames = std::max(10, env ? std::atoi(env) : 1000);
  const std::string path = tempPath();
  for (auto _ : state) {
    BenchClient client(0);
    client.sampleResident = true;
    ot::precalc::calculate(path, kSize.width, kSize.height, 0, frames - 1, client);
    const auto& r = client.resident;
    const auto half = r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2);
    gResidentKiB = {r[r.size() / 10], r[r.size() / 2], r.back(), *std::max_element(r.begin(), half),
                    *std::max_element(half, r.end())};
  }
  gPeakKiB = residentKiB("VmHWM");
  gMemoryFrames = frames;
  std::remove(path.c_str());
  state.counters["frames"] = frames;
  state.counters["rss10%MiB"] = gResidentKiB[0] / 1024.0;
  state.counters["rss50%MiB"] = gResidentKiB[1] / 1024.0;
  state.counters["rssEndMiB"] = gResidentKiB[2] / 1024.0;
  state.counters["peakRssMiB"] = gPeakKiB / 1024.0;
}

// Three rounds, ours and the peer alternating, on all threads and on one core.
void registerRounds() {
  for (int round = 0; round < 3; ++round) {
    for (int oneCore : {0, 1}) {
      const bool oursFirst = round % 2 == 0;
      for (int side = 0; side < 3; ++side) {
        if (side == 1) {
          if (ot::precalc::details::wideLucasKanadeKernelAvailable())
            benchmark::RegisterBenchmark("BM_FlowOursTwoPoint", BM_FlowOursTwoPoint)
                ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
        } else if ((side == 0) == oursFirst) {
          benchmark::RegisterBenchmark("BM_FlowOurs", BM_FlowOurs)
              ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
        } else {
          benchmark::RegisterBenchmark("BM_FlowOpenCv", BM_FlowOpenCv)
              ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
        }
      }
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (int oneCore : {0, 1}) {
      benchmark::RegisterBenchmark("BM_Ours", BM_Ours)
          ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
      benchmark::RegisterBenchmark("BM_Peer", BM_Peer)
          ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
      benchmark::RegisterBenchmark("BM_OursOpenCvKernel", BM_OursOpenCvKernel)
          ->Arg(oneCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
    }
  }
  benchmark::RegisterBenchmark("BM_OursRealClip", BM_OursRealClip)
      ->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_OursMemory", BM_OursMemory)
      ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  registerRounds();
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  bool ok = true;
  std::printf("\nflow kernel per frame pair (forward and back), fastest of the alternated "
              "rounds (own kernel %s):\n",
              !ot::precalc::details::ownLucasKanadeKernelAvailable()
                  ? "not available: OpenCV's"
                  : ot::precalc::details::wideLucasKanadeKernelAvailable()
                        ? "in use: AVX-512, four points at once"
                        : "in use: AVX2, two points at once");
  for (const int oneCore : {0, 1}) {
    const std::string suffix = "/" + std::to_string(oneCore) + "/iterations:1/manual_time";
    if (!times.count("BM_FlowOurs" + suffix) && !times.count("BM_FlowOpenCv" + suffix)) continue;
    ok &= bench::checkRatio("Lucas-Kanade, " + label(oneCore == 1), times,
                            "BM_FlowOurs" + suffix, "BM_FlowOpenCv" + suffix,
                            oneCore == 1 ? 1.0 : 0.8);
    for (const FlowSide side : {kOurs, kOursTwoPoint}) {
      if (side == kOursTwoPoint && !times.count("BM_FlowOursTwoPoint" + suffix)) continue;
      const long differing = flowDifferences(oneCore, side);
      const bool good = differing == 0;
      ok &= good;
      std::printf("Lucas-Kanade results%s, %s: %ld of %.0f points a pair differ in any bit from "
                  "OpenCV's  %s\n",
                  side == kOursTwoPoint ? " (two-point kernel)" : "", label(oneCore == 1).c_str(),
                  differing, gFlowPoints, good ? "ok" : "FAILED");
    }
    if (times.count("BM_FlowOursTwoPoint" + suffix) && times.count("BM_FlowOurs" + suffix))
      std::printf("Lucas-Kanade, %s, self-comparison: four-point kernel %.3f ms, two-point "
                  "kernel %.3f ms, ratio %.3f (no goal)\n",
                  label(oneCore == 1).c_str(), times.at("BM_FlowOurs" + suffix) / 1e6,
                  times.at("BM_FlowOursTwoPoint" + suffix) / 1e6,
                  times.at("BM_FlowOurs" + suffix) / times.at("BM_FlowOursTwoPoint" + suffix));
  }
  std::printf("\nper analysed frame, fastest of the alternated rounds:\n");
  for (const int oneCore : {0, 1}) {
    const std::string suffix = "/" + std::to_string(oneCore) + "/iterations:1/manual_time";
    if (!times.count("BM_Ours" + suffix) && !times.count("BM_Peer" + suffix)) continue;
    ok &= bench::checkRatio("analysis 1080p, " + label(oneCore == 1), times, "BM_Ours" + suffix,
                            "BM_Peer" + suffix, oneCore == 1 ? 1.0 : 0.8);
    if (times.count("BM_OursOpenCvKernel" + suffix) && times.count("BM_Ours" + suffix))
      std::printf("analysis 1080p, %s, self-comparison: with our Lucas-Kanade %.3f ms, with "
                  "OpenCV's %.3f ms, ratio %.3f (no goal)\n",
                  label(oneCore == 1).c_str(), times.at("BM_Ours" + suffix) / 1e6,
                  times.at("BM_OursOpenCvKernel" + suffix) / 1e6,
                  times.at("BM_Ours" + suffix) / times.at("BM_OursOpenCvKernel" + suffix));
  }
  for (const bool oneCore : {false, true}) {
    const auto ours = gAccuracy.find("ours " + label(oneCore));
    const auto peer = gAccuracy.find("peer " + label(oneCore));
    if (ours == gAccuracy.end() || peer == gAccuracy.end()) continue;
    const Accuracy& o = ours->second;
    const Accuracy& p = peer->second;
    const bool good = o.trackedShare >= p.trackedShare - 0.02 &&
                      o.medianDistance <= p.medianDistance * 1.5 + 0.01;
    ok &= good;
    std::printf("accuracy, %s: ours %.1f%% tracked, median fb %.4f px, %.0f features/frame; "
                "peer %.1f%% tracked, median fb %.4f px, %.0f corners/frame  %s\n",
                label(oneCore).c_str(), 100 * o.trackedShare, o.medianDistance,
                o.cornersPerFrame, 100 * p.trackedShare, p.medianDistance, p.cornersPerFrame,
                good ? "ok" : "FAILED");
  }
  if (gPeakKiB > 0) {
    // The second half of the run must not need more than the first: a
    // per-frame leak or a growing list would raise its largest resident set.
    // The allocator's per-thread arenas make single samples swing by tens of
    // MiB, hence the halves' maxima and a 64 MiB margin.
    const bool good = gResidentKiB[4] - gResidentKiB[3] <= 64 * 1024;
    ok &= good;
    std::printf("memory over %ld frames of 1080p (the decoded clip included): resident "
                "%.1f MiB after 10%% of the frames, %.1f MiB after 50%%, %.1f MiB at the end; "
                "largest %.1f MiB in the first half, %.1f MiB in the second; peak %.1f MiB  %s\n",
                gMemoryFrames, gResidentKiB[0] / 1024.0, gResidentKiB[1] / 1024.0,
                gResidentKiB[2] / 1024.0, gResidentKiB[3] / 1024.0, gResidentKiB[4] / 1024.0,
                gPeakKiB / 1024.0, good ? "ok" : "FAILED");
  }
  return bench::exitStatus(ok);
}
