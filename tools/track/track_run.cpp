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
// rows bottom up like the analysis images.
class EdgeProvider : public ::tracking::ExperimentalDataProvider {
 public:
  EdgeProvider(const Clip& clip, std::shared_ptr<edges::details::Mesh> mesh, double time)
      : clip_(clip), mesh_(std::move(mesh)), time_(time) {}
  std::pair<double, double> edgeTimeLimits() override { return {time_, 5.0 * time_}; }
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
  double time_;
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

namespace {

// Everything the run needs, read and checked before any work.
struct Input {
  PolyMesh mesh;
  Clip clip;
  Intrinsics k;
  int width = 0, height = 0;
  std::map<int, Pose> truth;  // by frame number; empty without --truth
  std::string dir;            // the output folder, with a trailing '/'
};

Input readInput(const TrackOptions& o) {
  Input in;
  in.mesh = loadPolyMesh(o.mesh);
  in.clip = readClip(o);
  in.width = in.clip.frames[0].cols;
  in.height = in.clip.frames[0].rows;
  in.k = o.intrinsics;
  if (o.centreWhenNegative && in.k.cx < 0.0 && in.k.cy < 0.0) {
    in.k.cx = 0.5 * double(in.width - 1);
    in.k.cy = 0.5 * double(in.height - 1);
  }
  checkIntrinsics(in.k, in.width, in.height);
  checkInFront(in.mesh, o.start);
  if (o.endPose) checkInFront(in.mesh, *o.endPose);
  if (!(o.edgeTime > 0.0 && o.edgeTime <= 10.0))
    throw InputError("The edge refinement's time per frame must lie in (0, 10] seconds.");
  if (!o.truth.empty()) {
    for (const auto& [number, pose] : readTruth(o.truth)) in.truth[number] = pose;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.outDir, ec);
  if (!std::filesystem::is_directory(o.outDir))
    throw InputError("Cannot create the output folder " + o.outDir + ".");
  in.dir = o.outDir + "/";
  return in;
}

// The run's outputs as rows come in: the CSV, the summary's rows and errors
// against truth, overlays, the log line of each frame, and the charts.
class Outputs {
 public:
  Outputs(const TrackOptions& o, const Input& in, std::ostream& log, TrackSummary& summary)
      : o_(o), in_(in), log_(log), summary_(summary), csv_(in.dir + "track.csv") {}

  // The first frame at its given (or refined) pose.
  void first(const Pose& start) {
    FrameRow row;
    row.frame = in_.clip.numbers[0];
    row.pose = start;
    row.focal = in_.k.fx;
    row.medianError = 0.0;
    row.edgeScore = edgeScore(in_.clip.frames[0], in_.mesh, in_.k, start);
    csv_.write(row);
    summary_.rows.push_back(row);
    addError(row);
    if (wantOverlay(0)) writeOverlay(overlayName(row.frame), in_.clip.frames[0], in_.mesh, in_.k, start);
  }

  // One tracked frame (`index` into the clip): CSV, summary, error against
  // truth, overlay, log line.
  void row(int index, const Pose& pose, const Intrinsics& kf, double metric, double milliseconds) {
    const std::size_t i = std::size_t(index);
    FrameRow row;
    row.frame = in_.clip.numbers[i];
    row.pose = pose;
    row.focal = kf.fx;
    row.medianError = metric;
    row.milliseconds = milliseconds;
    row.edgeScore = edgeScore(in_.clip.frames[i], in_.mesh, kf, row.pose);
    csv_.write(row);
    summary_.rows.push_back(row);
    addError(row);
    if (wantOverlay(index)) writeOverlay(overlayName(row.frame), in_.clip.frames[i], in_.mesh, kf, row.pose);
    if (o_.printFrames) {
      log_ << "frame " << row.frame << "  median " << std::fixed << std::setprecision(2)
           << row.medianError << " px  edge " << row.edgeScore << " px  t ("
           << std::setprecision(4) << row.pose.translation.x << ", " << row.pose.translation.y
           << ", " << row.pose.translation.z << ")  focal " << std::setprecision(1) << row.focal
           << "  " << std::setprecision(1) << row.milliseconds << " ms";
      if (!in_.truth.empty())
        log_ << "  error " << std::setprecision(3) << summary_.rotationErrorDeg.back() << " deg "
             << std::setprecision(5) << summary_.translationError.back();
      log_ << "\n" << std::defaultfloat;
    } else {
      log_ << "\rtracking " << index << "/" << frameCount() - 1 << std::flush;
    }
  }

  // chart.png, and error.png with truth, of the rows so far.
  void charts() {
    std::vector<int> frames;
    std::vector<double> median, edge;
    for (const FrameRow& r : summary_.rows) {
      frames.push_back(r.frame);
      median.push_back(r.medianError);
      edge.push_back(r.edgeScore);
    }
    writeChart(in_.dir + "chart.png",
               "per frame: median reprojection error (blue), edge score (red), px", frames, median,
               edge);
    if (!in_.truth.empty()) {
      std::vector<double> scaled;
      for (double e : summary_.translationError) scaled.push_back(100.0 * e);
      writeChart(in_.dir + "error.png",
                 "error against truth: rotation (blue) deg, translation (red) % of mesh units",
                 frames, summary_.rotationErrorDeg, scaled);
    }
  }

 private:
  int frameCount() const { return int(in_.clip.frames.size()); }
  bool wantOverlay(int i) const {
    return i == 0 || i == frameCount() - 1 || (o_.overlayEvery > 0 && i % o_.overlayEvery == 0);
  }
  std::string overlayName(int number) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "overlay_%05d.png", number);
    return in_.dir + buf;
  }
  void addError(const FrameRow& row) {
    if (in_.truth.empty()) return;
    const auto it = in_.truth.find(row.frame);
    summary_.rotationErrorDeg.push_back(it == in_.truth.end() ? NAN : rotationDifferenceDeg(it->second, row.pose));
    summary_.translationError.push_back(it == in_.truth.end() ? NAN : translationDifference(it->second, row.pose));
  }

  const TrackOptions& o_;
  const Input& in_;
  std::ostream& log_;
  TrackSummary& summary_;
  CsvWriter csv_;
};

// The given start (and end) pose refined on its frame's edges (given 25
// times a frame's time, once): the features' surface points come from the
// start pose, so every later pose inherits its error.
void refineKeyPoses(const TrackOptions& o, const Input& in, EdgeProvider& edgeProvider,
                    const glm::mat4& projection, Pose& start, Pose& endPose) {
  NoProgress progress;
  const double keyTime = 25.0 * o.edgeTime;
  // The edge adjustment reads the frame in its own pixel frame (see
  // edgeImageProjection), as the executor's refinement of later frames does.
  const glm::mat4 edgeProjection = ::tracking::experimental::edgeImageProjection(projection);
  const auto refine = [&](int frame, Pose& pose) {
    cv::Mat_<cv::Vec3f> rgb;
    edgeProvider.loadRgbImageAt(frame, rgb);
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    const cn::scene::Mvp mvp{toEngineModel(pose), glm::mat4(1.0f), glm::mat4(1.0f), edgeProjection};
    const edges::EdjustOutcome refined = edges::edjustModelWithOutcome(
        *edgeProvider.loadEdjustingMesh(), mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
        {}, progress, nullptr, keyTime, 5.0 * keyTime);
    if (refined.refined) pose = fromEngineModel(refined.model);
  };
  refine(0, start);
  if (o.endPose) refine(int(in.clip.frames.size()) - 1, endPose);
}

// The analysis settings: the plug-in's or the frame size's, with the
// options' non-zero fields over them.
ot::precalc::AnalysisSettings chosenSettings(const TrackOptions& o, int width, int height) {
  ot::precalc::AnalysisSettings settings =
      o.pluginAnalysis ? ot::precalc::AnalysisSettings() : analysisSettingsFor(width, height);
  const ot::precalc::AnalysisSettings& chosen = o.analysis;
  if (chosen.minDistance != 0) settings.minDistance = chosen.minDistance;
  if (chosen.detectionLevels != 0) settings.detectionLevels = chosen.detectionLevels;
  if (chosen.flowWindow != 0) settings.flowWindow = chosen.flowWindow;
  if (chosen.flowLevels != 0) settings.flowLevels = chosen.flowLevels;
  if (chosen.flowIterations != 0) settings.flowIterations = chosen.flowIterations;
  if (chosen.flowEpsilon != 0.0f) settings.flowEpsilon = chosen.flowEpsilon;
  return settings;
}

// Analyses the clip into `path`; false when stopped.
bool analyse(const TrackOptions& o, const Input& in, const std::string& path, std::ostream& log,
             const std::atomic<bool>* stop, TrackSummary& summary) {
  const int n = int(in.clip.frames.size());
  const auto t0 = Clock::now();
  AnalysisClient analysisClient(in.clip, log, stop);
  ot::precalc::calculate(path, static_cast<unsigned long>(in.width),
                         static_cast<unsigned long>(in.height), 0, n - 1, analysisClient,
                         chosenSettings(o, in.width, in.height));
  summary.analysisSeconds = seconds(t0, Clock::now());
  const bool stopped = stop && stop->load();
  log << (stopped ? "\ranalysis stopped: " : "\ranalysis done: ") << n << " frames in "
      << std::fixed << std::setprecision(2) << summary.analysisSeconds << " s\n"
      << std::defaultfloat;
  return !stopped;
}

// What the tracking modes share: the engine's view of the clip and mesh.
struct Tracking {
  const TrackOptions& o;
  const Input& in;
  const rg::Geo& geo;
  const glm::mat4& projection;
  const ot::tracking::Executor& executor;
  std::ostream& log;
  const std::atomic<bool>* stop;
  TrackSummary& summary;
  Outputs& out;

  int frameCount() const { return int(in.clip.frames.size()); }
  bool stopAsked() const { return stop && stop->load(); }
  // The frame's intrinsics: the solved focal length when it is estimated.
  Intrinsics focalOf(const ot::tracking::ExecutorResult& r) const {
    Intrinsics kf = in.k;
    if (o.estimateFocal && r.projectionScale > 0.0f) {
      kf.fx = r.projectionScale;
      kf.fy = r.projectionScale * float(in.k.fy / in.k.fx);
    }
    return kf;
  }
};

// One pass forward from the first frame, each frame written as it is solved.
void trackForward(Tracking& t, const Pose& start) {
  const int n = t.frameCount();
  auto last = Clock::now();
  const auto tTrack = last;
  TrackClient client(
      t.geo, t.projection, {{0, toEngineModel(start)}}, float(t.in.k.fx), t.stop,
      [&](int frame, const ot::tracking::ExecutorResult& r, float metric) {
        const double ms = 1000.0 * seconds(last, Clock::now());
        const Pose pose = r.transforms.empty() ? t.summary.rows.back().pose
                                               : fromEngineModel(math::toMat4(r.transforms[0]));
        t.out.row(frame, pose, t.focalOf(r), metric, ms);
        last = Clock::now();
      });
  const ot::tracking::TrackingResult result = t.executor.doTracking(0, n, client, false, false);
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  t.summary.framesTracked = int(t.summary.rows.size());
  t.summary.stopped = !result.completed || t.stopAsked();
  if (!t.o.printFrames) t.log << "\n";
}

// One pass of the refine between two keyframes: per frame its model, the
// solve's median reprojection error and focal length.
struct Pass {
  std::vector<glm::mat4> models;
  std::vector<double> measures;
  std::vector<float> focals;
};

// Tracks from one keyframe to the other; false when stopped or incomplete.
bool trackPass(Tracking& t, bool forward, const glm::mat4& startModel, const glm::mat4& endModel,
               Pass& pass) {
  const int n = t.frameCount();
  const std::map<int, glm::mat4> keys{{0, startModel}, {n - 1, endModel}};
  pass.models.assign(std::size_t(n), forward ? startModel : endModel);
  pass.models[forward ? std::size_t(n - 1) : 0] = forward ? endModel : startModel;
  pass.measures.assign(std::size_t(n), 0.0);  // keyframes: 0
  pass.focals.assign(std::size_t(n), float(t.in.k.fx));
  int previous = forward ? 0 : n - 1;
  TrackClient client(t.geo, t.projection, keys, float(t.in.k.fx), t.stop,
                     [&](int frame, const ot::tracking::ExecutorResult& r, float metric) {
                       const std::size_t i = std::size_t(frame);
                       // A frame without a solve keeps its neighbour's pose.
                       pass.models[i] = r.transforms.empty() ? pass.models[std::size_t(previous)]
                                                             : math::toMat4(r.transforms[0]);
                       pass.measures[i] = metric;
                       pass.focals[i] = float(t.focalOf(r).fx);
                       previous = frame;
                       t.log << "\r" << (forward ? "forward" : "backward") << " pass " << frame
                             << std::flush;
                     });
  const ot::tracking::TrackingResult r =
      t.executor.doTracking(forward ? 0 : n - 1, forward ? n - 1 : 0, client, true, false);
  t.log << "\n";
  return r.completed && !t.stopAsked();
}

// The passes merged frame by frame where each is trusted (by its median
// reprojection errors), with a smooth hand-over between them; every frame
// after the first written.
void writeMerged(Tracking& t, const Pass& forward, const Pass& backward, const Pose& endPose) {
  const int n = t.frameCount();
  std::vector<double> qf = forward.measures, qb = backward.measures;
  const double threshold = ot::merging::preprocessMeasures(
      qf, qb, static_cast<unsigned long>(t.in.width) * static_cast<unsigned long>(t.in.height));
  glm::vec3 boxMin(std::numeric_limits<float>::max()), boxMax(-std::numeric_limits<float>::max());
  for (const glm::dvec3& p : t.in.mesh.points) {
    boxMin = glm::min(boxMin, glm::vec3(p));
    boxMax = glm::max(boxMax, glm::vec3(p));
  }
  const std::vector<glm::mat4> merged =
      ot::merging::mergeTransforms({forward.models}, {backward.models}, qf, qb, threshold, boxMin,
                                   boxMax, nullptr)[0];
  std::vector<float> focals(std::size_t(n), float(t.in.k.fx));
  if (t.o.estimateFocal)
    focals = ot::merging::mergeFocalLengths(forward.focals, qf, backward.focals, qb, 0.0, threshold);
  const float aspect = float(t.in.k.fy / t.in.k.fx);
  const double msPerFrame = 1000.0 * t.summary.trackingSeconds / std::max(1, n - 1);
  for (int frame = 1; frame < n; ++frame) {
    const std::size_t i = std::size_t(frame);
    Intrinsics kf = t.in.k;
    kf.fx = focals[i];
    kf.fy = focals[i] * aspect;
    // The pass trusted more at this frame reports its error.
    const double metric = qf[i] >= qb[i] ? forward.measures[i] : backward.measures[i];
    t.out.row(frame, frame == n - 1 ? endPose : fromEngineModel(merged[i]), kf, metric, msPerFrame);
  }
  if (!t.o.printFrames) t.log << "\n";
}

// The refine between two keyframes: a forward pass from the first frame
// and a backward pass from the last, merged.
void trackBetweenKeys(Tracking& t, const Pose& start, const Pose& endPose) {
  const auto tTrack = Clock::now();
  const glm::mat4 startModel = toEngineModel(start), endModel = toEngineModel(endPose);
  Pass forward, backward;
  const bool completed = trackPass(t, true, startModel, endModel, forward) &&
                         trackPass(t, false, startModel, endModel, backward);
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  if (!completed) {
    t.summary.stopped = true;
    t.summary.framesTracked = 1;
    return;
  }
  writeMerged(t, forward, backward, endPose);
  t.summary.framesTracked = int(t.summary.rows.size());
}

}  // namespace

TrackSummary runTrack(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  const Input in = readInput(o);  // all input is checked before any work
  TrackSummary summary;
  summary.framesRead = int(in.clip.frames.size());
  Outputs out(o, in, log, summary);

  const rg::Geo geo = toGeo(in.mesh);
  const glm::mat4 projection = toEngineProjection(in.k, in.height);
  std::unique_ptr<EdgeProvider> edgeProvider;
  Pose start = o.start;
  Pose endPose = o.endPose ? *o.endPose : o.start;
  if (o.edgeRefine) {
    NoProgress progress;
    edgeProvider = std::make_unique<EdgeProvider>(
        in.clip, edges::createMesh(geo, rg::FaceIdSet(), progress), o.edgeTime);
    refineKeyPoses(o, in, *edgeProvider, projection, start, endPose);
  }
  out.first(start);

  const std::string analysisPath = in.dir + "analysis.zip";
  if (!analyse(o, in, analysisPath, log, stop, summary)) {
    summary.stopped = true;
    summary.framesTracked = 1;
    out.charts();
    return summary;
  }

  ot::precalc::Loader loader(analysisPath);
  const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, in.width, in.height},
                                        rg::FaceIdSet(), o.estimateFocal, false,
                                        ot::tracking::SmoothingCoeffs(), edgeProvider.get());
  Tracking t{o, in, geo, projection, executor, log, stop, summary, out};
  try {
    if (o.endPose) trackBetweenKeys(t, start, endPose);
    else trackForward(t, start);
  } catch (...) {
    out.charts();  // keep a picture of what was tracked before the failure
    throw;
  }
  out.charts();
  return summary;
}

}  // namespace ot::track
