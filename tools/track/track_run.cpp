#include "tools/track/track_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "tracking/executor/executor.h"
#include "tracking/executor/experimental_postprocessing.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"
#include "tools/track/truth_clip.h"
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
// rows bottom up like the analysis images. Judges every refinement by the
// image measure the program prints (edgeScore): a refined pose that scores
// worse than its start is dropped, and the start stands.
class EdgeProvider : public ::tracking::ExperimentalDataProvider {
 public:
  EdgeProvider(const Clip& clip, std::shared_ptr<edges::details::Mesh> mesh, const PolyMesh& polyMesh,
               const Intrinsics& k, const TrackOptions& o, TrackSummary& summary)
      : clip_(clip), mesh_(std::move(mesh)), polyMesh_(polyMesh), k_(k), o_(o), summary_(summary) {}
  std::pair<double, double> edgeTimeLimits() override {
    return o_.edgeHops > 0 ? std::pair{o_.edgeCap, o_.edgeCap}
                           : std::pair{o_.edgeTime, 5.0 * o_.edgeTime};
  }
  std::uint64_t edgeHopBudget() override { return o_.edgeHops; }
  bool acceptRefinedPose(int frame, const glm::mat4& solved, const glm::mat4& refined,
                         bool capped) override {
    return judge(frame, fromEngineModel(solved), fromEngineModel(refined), capped);
  }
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

  // Refines a keyframe's given pose on its frame (25 times a frame's budget)
  // under the same guard.
  Pose refineKeyPose(int frame, const Pose& given, const glm::mat4& projection) {
    cv::Mat_<cv::Vec3f> rgb;
    loadRgbImageAt(frame, rgb);
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    // The edge adjustment reads the frame in its own pixel frame (see
    // edgeImageProjection), as the executor's refinement of later frames does.
    const cn::scene::Mvp mvp{toEngineModel(given), glm::mat4(1.0f), glm::mat4(1.0f),
                             ::tracking::experimental::edgeImageProjection(projection)};
    NoProgressSink progress;
    const edges::EdjustOutcome out =
        o_.edgeHops > 0
            ? edges::edjustModelWithBudget(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(), {},
                                           progress, nullptr,
                                           edges::EdjustBudget{25 * o_.edgeHops, 25.0 * o_.edgeCap})
            : edges::edjustModelWithOutcome(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
                                            {}, progress, nullptr, 25.0 * o_.edgeTime,
                                            125.0 * o_.edgeTime);
    const Pose refined = out.refined ? fromEngineModel(out.model) : given;
    return judge(frame, given, refined, out.capped) ? refined : given;
  }

 private:
  class NoProgressSink : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double) override { return false; }
  };

  bool judge(int frame, const Pose& start, const Pose& refined, bool capped) {
    ++summary_.edgeRefinements;
    if (capped) ++summary_.edgeCapped;
    if (frame != distanceFrame_) {
      distance_ = edgeDistanceMap(clip_.frames[std::size_t(frame)]);
      distanceFrame_ = frame;
    }
    const double before = edgeScoreOnMap(distance_, polyMesh_, k_, start);
    const double after = edgeScoreOnMap(distance_, polyMesh_, k_, refined);
    if (after > before) {
      ++summary_.edgeGuardFired;
      return false;
    }
    return true;
  }

  const Clip& clip_;
  std::shared_ptr<edges::details::Mesh> mesh_;
  const PolyMesh& polyMesh_;
  Intrinsics k_;
  const TrackOptions& o_;
  TrackSummary& summary_;
  int distanceFrame_ = -1;
  cv::Mat distance_;
};

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class TrackClient : public ot::tracking::ExecutorClient {
 public:
  using WriteFn = std::function<void(int, const ot::tracking::ExecutorResult&, float)>;
  // `keyModels`: the model matrix of each keyframe; other frames ask for the
  // first keyframe's.
  TrackClient(const rg::Geo& geo, const glm::mat4& projection, std::map<int, glm::mat4> keyModels,
              float startFocal, const std::atomic<bool>* stop, WriteFn write)
      : geo_(geo), projection_(projection), keyModels_(std::move(keyModels)),
        startFocal_(startFocal), stop_(stop), write_(std::move(write)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return geo_; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    const auto it = keyModels_.find(frame);
    const glm::mat4& model = it != keyModels_.end() ? it->second : keyModels_.begin()->second;
    a.transforms.push_back(math::toEulerAnglesAndTranslation(model));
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
  std::map<int, glm::mat4> keyModels_;
  float startFocal_;
  const std::atomic<bool>* stop_;
  WriteFn write_;
  rg::SceneHolder holder_;
  std::map<int, ot::tracking::ExecutorResult> pending_;
};

}  // namespace

ot::precalc::AnalysisSettings analysisSettingsFor(int width, int height) {
  ot::precalc::AnalysisSettings a;
  const double scale = std::sqrt(double(width) * double(height) / (640.0 * 480.0));
  a.minDistance = std::max(2, int(std::lround(8.0 * scale)));
  a.detectionLevels = -1;
  a.flowWindow = 21;
  a.flowLevels = 3 + (scale > 1.5 ? 1 : 0) + (scale > 3.0 ? 1 : 0);
  a.flowIterations = 30;
  a.flowEpsilon = 0.01f;
  return a;
}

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
  if (o.endPose) checkInFront(mesh, *o.endPose);
  if (!(o.edgeTime > 0.0 && o.edgeTime <= 10.0))
    throw InputError("The edge refinement's time per frame must lie in (0, 10] seconds.");
  if (!(o.edgeCap > 0.0 && o.edgeCap <= 60.0))
    throw InputError("The edge refinement's safety cap per frame must lie in (0, 60] seconds.");
  if (o.edgeHops > 100000)
    throw InputError("The edge refinement's hop budget per frame must be at most 100000.");
  std::map<int, Pose> truth;
  if (!o.truth.empty()) {
    for (const auto& [number, pose] : readTruth(o.truth)) truth[number] = pose;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.outDir, ec);
  if (!std::filesystem::is_directory(o.outDir))
    throw InputError("Cannot create the output folder " + o.outDir + ".");
  const std::string dir = o.outDir + "/";
  CsvWriter csv(dir + "track.csv");

  TrackSummary summary;
  summary.framesRead = int(clip.frames.size());
  summary.width = width;
  summary.height = height;
  const int n = summary.framesRead;
  const auto wantOverlay = [&](int i) {
    return i == 0 || i == n - 1 || (o.overlayEvery > 0 && i % o.overlayEvery == 0);
  };
  const auto overlayName = [&](int number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "overlay_%05d.png", number);
    return dir + buf;
  };
  const auto addError = [&](const FrameRow& row) {
    if (truth.empty()) return;
    const auto it = truth.find(row.frame);
    summary.rotationErrorDeg.push_back(it == truth.end() ? NAN : rotationDifferenceDeg(it->second, row.pose));
    summary.translationError.push_back(it == truth.end() ? NAN : translationDifference(it->second, row.pose));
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
    if (!truth.empty()) {
      std::vector<double> scaled;
      for (double e : summary.translationError) scaled.push_back(100.0 * e);
      writeChart(dir + "error.png",
                 "error against truth: rotation (blue) deg, translation (red) % of mesh units",
                 frames, summary.rotationErrorDeg, scaled);
    }
  };

  const rg::Geo geo = toGeo(mesh);
  const glm::mat4 projection = toEngineProjection(k, height);
  std::unique_ptr<EdgeProvider> edgeProvider;
  Pose start = o.start;
  Pose endPose = o.endPose ? *o.endPose : o.start;
  if (o.edgeRefine) {
    NoProgress progress;
    edgeProvider = std::make_unique<EdgeProvider>(
        clip,
        edges::createMesh(geo, rg::FaceIdSet(), progress,
                          edges::details::MeshOptions{o.boundaryEdges}),
        mesh, k, o, summary);
    // The given start pose is refined on the first frame's edges as well:
    // the features' surface points come from it, so every later pose
    // inherits its error.
    start = edgeProvider->refineKeyPose(0, start, projection);
    if (o.endPose) endPose = edgeProvider->refineKeyPose(n - 1, endPose, projection);
  }

  // The first frame: its given pose (refined on its edges if asked).
  FrameRow first;
  first.frame = clip.numbers[0];
  first.pose = start;
  first.focal = k.fx;
  first.medianError = 0.0;
  first.edgeScore = edgeScore(clip.frames[0], mesh, k, start);
  csv.write(first);
  summary.rows.push_back(first);
  addError(first);
  if (wantOverlay(0)) writeOverlay(overlayName(first.frame), clip.frames[0], mesh, k, start);

  // Analysis.
  ot::precalc::AnalysisSettings settings =
      o.pluginAnalysis ? ot::precalc::AnalysisSettings() : analysisSettingsFor(width, height);
  const ot::precalc::AnalysisSettings& chosen = o.analysis;
  if (chosen.minDistance != 0) settings.minDistance = chosen.minDistance;
  if (chosen.detectionLevels != 0) settings.detectionLevels = chosen.detectionLevels;
  if (chosen.flowWindow != 0) settings.flowWindow = chosen.flowWindow;
  if (chosen.flowLevels != 0) settings.flowLevels = chosen.flowLevels;
  if (chosen.flowIterations != 0) settings.flowIterations = chosen.flowIterations;
  if (chosen.flowEpsilon != 0.0f) settings.flowEpsilon = chosen.flowEpsilon;
  const std::string analysisPath = dir + "analysis.zip";
  const auto t0 = Clock::now();
  AnalysisClient analysisClient(clip, log, stop);
  ot::precalc::calculate(analysisPath, static_cast<unsigned long>(width),
                         static_cast<unsigned long>(height), 0, n - 1, analysisClient, settings);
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
  const float aspect = float(k.fy / k.fx);
  ot::precalc::Loader loader(analysisPath);
  const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, width, height},
                                        rg::FaceIdSet(), o.estimateFocal, false,
                                        ot::tracking::SmoothingCoeffs(), edgeProvider.get());
  auto last = Clock::now();
  const auto tTrack = last;
  // One row: CSV, summary, error against truth, overlay, log line.
  const auto emitRow = [&](int frame, const Pose& pose, const Intrinsics& kf, double metric,
                           double milliseconds) {
    FrameRow row;
    row.frame = clip.numbers[std::size_t(frame)];
    row.pose = pose;
    row.focal = kf.fx;
    row.medianError = metric;
    row.milliseconds = milliseconds;
    row.edgeScore = edgeScore(clip.frames[std::size_t(frame)], mesh, kf, row.pose);
    csv.write(row);
    summary.rows.push_back(row);
    addError(row);
    if (wantOverlay(frame))
      writeOverlay(overlayName(row.frame), clip.frames[std::size_t(frame)], mesh, kf, row.pose);
    if (o.printFrames) {
      log << "frame " << row.frame << "  median " << std::fixed << std::setprecision(2)
          << row.medianError << " px  edge " << row.edgeScore << " px  t ("
          << std::setprecision(4) << row.pose.translation.x << ", " << row.pose.translation.y
          << ", " << row.pose.translation.z << ")  focal " << std::setprecision(1) << row.focal
          << "  " << std::setprecision(1) << row.milliseconds << " ms";
      if (!truth.empty())
        log << "  error " << std::setprecision(3) << summary.rotationErrorDeg.back() << " deg "
            << std::setprecision(5) << summary.translationError.back();
      log << "\n" << std::defaultfloat;
    } else {
      log << "\rtracking " << frame << "/" << n - 1 << std::flush;
    }
  };
  const auto focalOf = [&](const ot::tracking::ExecutorResult& r) {
    Intrinsics kf = k;
    if (o.estimateFocal && r.projectionScale > 0.0f) {
      kf.fx = r.projectionScale;
      kf.fy = r.projectionScale * aspect;
    }
    return kf;
  };

  if (!o.endPose) {
    TrackClient client(
        geo, projection, {{0, toEngineModel(start)}}, float(k.fx), stop,
        [&](int frame, const ot::tracking::ExecutorResult& r, float metric) {
          const double ms = 1000.0 * seconds(last, Clock::now());
          const Pose pose = r.transforms.empty() ? summary.rows.back().pose
                                                 : fromEngineModel(math::toMat4(r.transforms[0]));
          emitRow(frame, pose, focalOf(r), metric, ms);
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

  // The refine between two keyframes: a forward pass from the first frame
  // and a backward pass from the last, merged frame by frame where each
  // pass is trusted (by its median reprojection errors), with a smooth
  // hand-over between them.
  const glm::mat4 startModel = toEngineModel(start), endModel = toEngineModel(endPose);
  const std::map<int, glm::mat4> keys{{0, startModel}, {n - 1, endModel}};
  struct Pass {
    std::vector<glm::mat4> models;
    std::vector<double> measures;
    std::vector<float> focals;
  };
  const auto runPass = [&](bool forward, Pass& pass) {
    pass.models.assign(std::size_t(n), forward ? startModel : endModel);
    pass.models[forward ? std::size_t(n - 1) : 0] = forward ? endModel : startModel;
    pass.measures.assign(std::size_t(n), 0.0);  // keyframes: 0
    pass.focals.assign(std::size_t(n), float(k.fx));
    int previous = forward ? 0 : n - 1;
    TrackClient client(geo, projection, keys, float(k.fx), stop,
                       [&](int frame, const ot::tracking::ExecutorResult& r, float metric) {
                         const std::size_t i = std::size_t(frame);
                         // A frame without a solve keeps its neighbour's pose.
                         pass.models[i] = r.transforms.empty() ? pass.models[std::size_t(previous)]
                                                               : math::toMat4(r.transforms[0]);
                         pass.measures[i] = metric;
                         pass.focals[i] = float(focalOf(r).fx);
                         previous = frame;
                         log << "\r" << (forward ? "forward" : "backward") << " pass " << frame
                             << std::flush;
                       });
    const ot::tracking::TrackingResult r =
        executor.doTracking(forward ? 0 : n - 1, forward ? n - 1 : 0, client, true, false);
    log << "\n";
    return r.completed && !(stop && stop->load());
  };
  Pass forward, backward;
  bool completed = false;
  try {
    completed = runPass(true, forward) && runPass(false, backward);
  } catch (...) {
    writeChartNow();
    throw;
  }
  summary.trackingSeconds = seconds(tTrack, Clock::now());
  if (!completed) {
    summary.stopped = true;
    summary.framesTracked = 1;
    writeChartNow();
    return summary;
  }
  std::vector<double> forwardErrors = forward.measures, backwardErrors = backward.measures;
  std::vector<double> qf = forward.measures, qb = backward.measures;
  const double threshold =
      ot::merging::preprocessMeasures(qf, qb, static_cast<unsigned long>(width) * static_cast<unsigned long>(height));
  glm::vec3 boxMin(std::numeric_limits<float>::max()), boxMax(-std::numeric_limits<float>::max());
  for (const glm::dvec3& p : mesh.points) {
    boxMin = glm::min(boxMin, glm::vec3(p));
    boxMax = glm::max(boxMax, glm::vec3(p));
  }
  const std::vector<glm::mat4> merged =
      ot::merging::mergeTransforms({forward.models}, {backward.models}, qf, qb, threshold, boxMin,
                                   boxMax, nullptr)[0];
  std::vector<float> focals(std::size_t(n), float(k.fx));
  if (o.estimateFocal)
    focals = ot::merging::mergeFocalLengths(forward.focals, qf, backward.focals, qb, 0.0, threshold);
  const double msPerFrame = 1000.0 * summary.trackingSeconds / std::max(1, n - 1);
  for (int frame = 1; frame < n; ++frame) {
    const std::size_t i = std::size_t(frame);
    Intrinsics kf = k;
    kf.fx = focals[i];
    kf.fy = focals[i] * aspect;
    // The pass trusted more at this frame reports its error.
    const double metric = qf[i] >= qb[i] ? forwardErrors[i] : backwardErrors[i];
    emitRow(frame, frame == n - 1 ? endPose : fromEngineModel(merged[i]), kf, metric, msPerFrame);
  }
  if (!o.printFrames) log << "\n";
  summary.framesTracked = int(summary.rows.size());
  writeChartNow();
  return summary;
}

}  // namespace ot::track
