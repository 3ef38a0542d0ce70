#include "tools/track/track_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <functional>
#include <map>
#include <memory>
#include <ostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/precalc.h"

namespace ot::track {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string frameName(const std::string& pattern, int n) {
  std::vector<char> buf(pattern.size() + 64);
  std::snprintf(buf.data(), buf.size(), pattern.c_str(), n);
  return buf.data();
}

// A pattern has exactly one integer conversion and no other.
bool isPattern(const std::string& s) {
  std::size_t conversions = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && (std::isdigit((unsigned char)s[j]) || s[j] == '0')) ++j;
    if (j >= s.size() || s[j] != 'd') throw InputError("The frame pattern " + s + " may hold only one %d field.");
    ++conversions;
    i = j;
  }
  if (conversions > 1) throw InputError("The frame pattern " + s + " may hold only one %d field.");
  return conversions == 1;
}

struct Clip {
  std::vector<cv::Mat> frames;  // 8-bit grey, rows top to bottom
  std::vector<int> numbers;     // frame number of each
};

Clip readClip(const TrackOptions& o) {
  Clip clip;
  auto add = [&](const cv::Mat& image, int number, const std::string& what) {
    if (image.empty()) throw InputError("Cannot read frame " + what + ".");
    cv::Mat grey;
    if (image.channels() == 1) grey = image;
    else cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U, grey.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
    if (!clip.frames.empty() && grey.size() != clip.frames[0].size())
      throw InputError("Frame " + what + " differs in size from the first frame.");
    clip.frames.push_back(grey);
    clip.numbers.push_back(number);
  };
  if (isPattern(o.frames)) {
    if (o.first < 0 || (o.last >= 0 && o.last < o.first))
      throw InputError("The frame range is empty or negative.");
    for (int n = o.first; o.last < 0 || n <= o.last; ++n) {
      const std::string name = frameName(o.frames, n);
      if (!std::filesystem::exists(name)) {
        if (o.last < 0 && n > o.first) break;
        throw InputError("Missing frame " + name + ".");
      }
      add(cv::imread(name, cv::IMREAD_UNCHANGED), n, name);
    }
  } else {
    if (!std::filesystem::exists(o.frames)) throw InputError("Missing video " + o.frames + ".");
    // FFmpeg only: probing every backend on a file that is not a video opens
    // camera libraries (and leaks in them).
    cv::VideoCapture cap(o.frames, cv::CAP_FFMPEG);
    if (!cap.isOpened()) throw InputError("Cannot read the video " + o.frames + ".");
    cv::Mat image;
    for (int n = 0; cap.read(image); ++n) {
      if (n < o.first) continue;
      if (o.last >= 0 && n > o.last) break;
      add(image, n, o.frames + " #" + std::to_string(n));
    }
    if (clip.frames.empty()) throw InputError("The video " + o.frames + " has no frames in range.");
  }
  if (clip.frames.size() < 2) throw InputError("The clip needs at least two frames.");
  if (clip.frames[0].cols < 16 || clip.frames[0].rows < 16)
    throw InputError("The frames are too small to track.");
  return clip;
}

class AnalysisClient : public ot::precalc::CalculationClient {
 public:
  AnalysisClient(const Clip& clip, std::ostream& log, const std::atomic<bool>* stop)
      : clip_(clip), log_(log), stop_(stop) {}
  bool onProgress(double fraction, const std::string&) override {
    log_ << "\ranalysis " << std::setw(3) << int(100.0 * fraction) << "%" << std::flush;
    return !(stop_ && stop_->load());
  }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    cv::Mat flipped;
    cv::flip(clip_.frames[std::size_t(frame)], flipped, 0);  // the engine's rows run bottom up
    image = flipped;
    return true;
  }

 private:
  const Clip& clip_;
  std::ostream& log_;
  const std::atomic<bool>* stop_;
};

// The frames for the edge refinement: grey levels in [0, 1] as R = G = B,
// rows bottom up like the analysis images.
class EdgeProvider : public ::tracking::ExperimentalDataProvider {
 public:
  EdgeProvider(const Clip& clip, std::shared_ptr<edges::details::Mesh> mesh)
      : clip_(clip), mesh_(std::move(mesh)) {}
  bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    cv::Mat flipped, grey, rgb;
    cv::flip(clip_.frames[std::size_t(frame)], flipped, 0);
    flipped.convertTo(grey, CV_32F, 1.0 / 255.0);
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    image = rgb;
    return true;
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return mesh_; }
  std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int) override {
    return std::nullopt;
  }

 private:
  const Clip& clip_;
  std::shared_ptr<edges::details::Mesh> mesh_;
};

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class TrackClient : public ot::tracking::ExecutorClient {
 public:
  using WriteFn = std::function<void(int, const ot::tracking::ExecutorResult&, float)>;
  TrackClient(const rg::Geo& geo, const glm::mat4& projection, const glm::mat4& startModel,
              float startFocal, const std::atomic<bool>* stop, WriteFn write)
      : geo_(geo), projection_(projection), startModel_(startModel), startFocal_(startFocal),
        stop_(stop), write_(std::move(write)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return geo_; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int) override {
    ot::tracking::ExecutorArguments a;
    a.transforms.push_back(math::toEulerAnglesAndTranslation(startModel_));
    a.projectionScale = startFocal_;
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return !(stop_ && stop_->load()); }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    pending_[frame] = r;
  }
  void onTrackedMetricAt(int frame, float metric) override {
    const auto it = pending_.find(frame);
    if (it == pending_.end()) return;  // the start keyframe
    write_(frame, it->second, metric);
    pending_.erase(it);
  }

 private:
  const rg::Geo& geo_;
  glm::mat4 projection_;
  glm::mat4 startModel_;
  float startFocal_;
  const std::atomic<bool>* stop_;
  WriteFn write_;
  rg::SceneHolder holder_;
  std::map<int, ot::tracking::ExecutorResult> pending_;
};

}  // namespace

TrackSummary runTrack(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  // All input is checked before any work.
  const PolyMesh mesh = loadPolyMesh(o.mesh);
  const Clip clip = readClip(o);
  const int width = clip.frames[0].cols, height = clip.frames[0].rows;
  Intrinsics k = o.intrinsics;
  if (o.centreWhenNegative && k.cx < 0.0 && k.cy < 0.0) {
    k.cx = 0.5 * double(width - 1);
    k.cy = 0.5 * double(height - 1);
  }
  checkIntrinsics(k, width, height);
  checkInFront(mesh, o.start);
  std::error_code ec;
  std::filesystem::create_directories(o.outDir, ec);
  if (!std::filesystem::is_directory(o.outDir))
    throw InputError("Cannot create the output folder " + o.outDir + ".");
  const std::string dir = o.outDir + "/";
  CsvWriter csv(dir + "track.csv");

  TrackSummary summary;
  summary.framesRead = int(clip.frames.size());
  const int n = summary.framesRead;
  const auto wantOverlay = [&](int i) {
    return i == 0 || i == n - 1 || (o.overlayEvery > 0 && i % o.overlayEvery == 0);
  };
  const auto overlayName = [&](int number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "overlay_%05d.png", number);
    return dir + buf;
  };
  const auto writeChartNow = [&]() {
    std::vector<int> frames;
    std::vector<double> median, edge;
    for (const FrameRow& r : summary.rows) {
      frames.push_back(r.frame);
      median.push_back(r.medianError);
      edge.push_back(r.edgeScore);
    }
    writeChart(dir + "chart.png", "per frame: median reprojection error (blue), edge score (red), px",
               frames, median, edge);
  };

  // The first frame: its given pose.
  FrameRow first;
  first.frame = clip.numbers[0];
  first.pose = o.start;
  first.focal = k.fx;
  first.medianError = 0.0;
  first.edgeScore = edgeScore(clip.frames[0], mesh, k, o.start);
  csv.write(first);
  summary.rows.push_back(first);
  if (wantOverlay(0)) writeOverlay(overlayName(first.frame), clip.frames[0], mesh, k, o.start);

  // Analysis.
  const std::string analysisPath = dir + "analysis.zip";
  const auto t0 = Clock::now();
  AnalysisClient analysisClient(clip, log, stop);
  ot::precalc::calculate(analysisPath, static_cast<unsigned long>(width),
                         static_cast<unsigned long>(height), 0, n - 1, analysisClient);
  summary.analysisSeconds = seconds(t0, Clock::now());
  log << (stop && stop->load() ? "\ranalysis stopped: " : "\ranalysis done: ") << n << " frames in " << std::fixed << std::setprecision(2)
      << summary.analysisSeconds << " s\n" << std::defaultfloat;
  if (stop && stop->load()) {
    summary.stopped = true;
    summary.framesTracked = 1;
    writeChartNow();
    return summary;
  }

  // Tracking.
  const rg::Geo geo = toGeo(mesh);
  const glm::mat4 projection = toEngineProjection(k, height);
  const float aspect = float(k.fy / k.fx);
  ot::precalc::Loader loader(analysisPath);
  std::unique_ptr<EdgeProvider> edgeProvider;
  if (o.edgeRefine) {
    NoProgress progress;
    edgeProvider = std::make_unique<EdgeProvider>(clip, edges::createMesh(geo, rg::FaceIdSet(), progress));
  }
  const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, width, height},
                                        rg::FaceIdSet(), o.estimateFocal, false,
                                        ot::tracking::SmoothingCoeffs(), edgeProvider.get());
  auto last = Clock::now();
  const auto tTrack = last;
  TrackClient client(
      geo, projection, toEngineModel(o.start), float(k.fx), stop,
      [&](int frame, const ot::tracking::ExecutorResult& r, float metric) {
        const auto now = Clock::now();
        FrameRow row;
        row.frame = clip.numbers[std::size_t(frame)];
        row.pose = r.transforms.empty() ? summary.rows.back().pose
                                        : fromEngineModel(math::toMat4(r.transforms[0]));
        Intrinsics kf = k;
        if (o.estimateFocal && r.projectionScale > 0.0f) {
          kf.fx = r.projectionScale;
          kf.fy = r.projectionScale * aspect;
        }
        row.focal = kf.fx;
        row.medianError = metric;
        row.milliseconds = 1000.0 * seconds(last, now);
        row.edgeScore = edgeScore(clip.frames[std::size_t(frame)], mesh, kf, row.pose);
        csv.write(row);
        summary.rows.push_back(row);
        if (wantOverlay(frame))
          writeOverlay(overlayName(row.frame), clip.frames[std::size_t(frame)], mesh, kf, row.pose);
        if (o.printFrames) {
          log << "frame " << row.frame << "  median " << std::fixed << std::setprecision(2)
              << row.medianError << " px  edge " << row.edgeScore << " px  t ("
              << std::setprecision(4) << row.pose.translation.x << ", " << row.pose.translation.y
              << ", " << row.pose.translation.z << ")  focal " << std::setprecision(1) << row.focal
              << "  " << std::setprecision(1) << row.milliseconds << " ms\n"
              << std::defaultfloat;
        } else {
          log << "\rtracking " << frame << "/" << n - 1 << std::flush;
        }
        last = Clock::now();
      });
  ot::tracking::TrackingResult result;
  try {
    result = executor.doTracking(0, n, client, false, false);
  } catch (...) {
    writeChartNow();  // keep a picture of what was tracked before the failure
    throw;
  }
  summary.trackingSeconds = seconds(tTrack, Clock::now());
  summary.framesTracked = int(summary.rows.size());
  summary.stopped = !result.completed || (stop && stop->load());
  if (!o.printFrames) log << "\n";
  writeChartNow();
  return summary;
}

}  // namespace ot::track
