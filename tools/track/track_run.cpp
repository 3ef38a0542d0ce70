#include "tools/track/track_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#ifdef __GLIBC__
#endif
#include <ostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "core/threading/claimed_job.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_summary.h"
#include "tracking/executor/executor.h"
#include "tracking/executor/experimental_postprocessing.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"
#include "tools/track/detail/analysis_plan.h"
#include "tools/track/detail/edge_maps.h"
#include "tools/track/detail/frame_rows.h"
#include "tools/track/detail/run_common.h"
#include "tools/track/detail/run_input.h"
#include "tools/track/edge_refine_mesh.h"
#include "tools/track/lock_report.h"
#include "tools/track/outputs/run_outputs.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/precalc.h"

namespace ot::track {
namespace {

using detail::analyse;
using detail::AnalysisPlan;
using detail::analysisRecord;
using detail::chosenSettings;
using detail::Clip;
using detail::Clock;
using detail::count;
using detail::EdgeMaps;
using detail::Input;
using detail::isOwnOutput;
using detail::Outputs;
using detail::planAnalysis;
using detail::readInput;
using detail::seconds;
using detail::StoppedWhileReading;

namespace fs = std::filesystem;

// Threads of the work done ahead of the tracking: a frame's edge distances
// and the frames read ahead.
constexpr unsigned kAheadThreads = 2;

// The frames for the edge refinement: grey levels in [0, 1] as R = G = B,
// rows bottom up like the analysis images. Judges every refinement by the
// image measure the program prints (edgeScore): a refined pose that scores
// worse than its start is dropped, and the start stands.
class EdgeProvider : public ::tracking::ExperimentalDataProvider {
 public:
  EdgeProvider(const Clip& clip, std::shared_ptr<edges::details::Mesh> mesh, const PolyMesh& polyMesh,
               const Intrinsics& k, const TrackOptions& o, TrackSummary& summary, EdgeMaps& maps,
               cn::threading::ThreadPool& pool, bool lookAhead)
      : clip_(clip), pool_(pool), lookAhead_(lookAhead), mesh_(std::move(mesh)), polyMesh_(polyMesh), k_(k), o_(o),
        summary_(summary), maps_(maps) {}
  std::pair<double, double> edgeTimeLimits() override {
    return o_.edgeHops > 0 ? std::pair{o_.edgeCap, o_.edgeCap}
                           : std::pair{o_.edgeTime, 5.0 * o_.edgeTime};
  }
  std::uint64_t edgeHopBudget() override { return o_.edgeHops; }
  EdgeSearch edgeSearch() override {
    return o_.edgeGaussNewton ? EdgeSearch::GaussNewton : EdgeSearch::BasinHopping;
  }
  bool acceptRefinedPose(int frame, const glm::mat4& solved, const glm::mat4& refined,
                         bool capped) override {
    const bool atLimit = atFeatureLimit_ == frame;
    atFeatureLimit_ = -1;
    const Pose pose = fromEngineModel(refined);
    if (!judge(frame, fromEngineModel(solved), pose, capped)) return false;
    if (atLimit) summary_.edgeAtFeatureLimit.emplace(frame, pose);
    return true;
  }
  void refinementAtFeatureLimit(int frame, const glm::mat4&) override { atFeatureLimit_ = frame; }
  // The guard's score of the pose the search starts from, made on the pool
  // while the search runs (with look-ahead): the same score, off the path
  // of the frame.
  void refinementStarts(int frame, const glm::mat4& solved) override {
    if (!lookAhead_ || frame < 0 || frame >= int(clip_.frames.size())) return;
    const Pose pose = fromEngineModel(solved);
    EdgeMaps& maps = maps_;
    const PolyMesh& mesh = polyMesh_;
    const Intrinsics k = k_;
    startScore_ = StartScore{frame, pose,
                             cn::threading::ClaimedJob<double>(
                                 [&maps, &mesh, k, frame, pose] {
                                   return maps.score(std::size_t(frame), mesh, k, pose);
                                 },
                                 pool_)};
  }
  bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& image) override {
    cv::Mat_<float> grey;
    if (!loadGreyImageAt(frame, grey)) return false;
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    image = rgb;
    return true;
  }
  // The grey frame as it is: the same levels as through RGB, without the
  // two conversions. Read ahead when prepareFrame asked for it. A frame is
  // read once and every caller gets the same image: the refinement uses
  // the gradient levels made ahead only for the very image they were made
  // of, and makes its own for any other.
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    if (lookAhead_) {
      readAhead(frame);  // a no-op when it is read or under way
      for (auto& [f, levels] : ahead_)
        if (f == frame) {
          image = levels.get();  // rethrows the frame's read error
          return true;
        }
    }
    if (lastRead_.first != frame || lastRead_.second.empty())
      lastRead_ = {frame, greyLevels(clip_, frame)};
    image = lastRead_.second;
    return true;
  }
  // The frame's edge distances made around the predicted pose, and the
  // next frames read, while the features are solved: on the worker pool
  // with look-ahead, else the distances here and now (the same ones).
  void prepareFrame(int frame, const glm::mat4& predicted, int nextFrame) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return;
    maps_.prepare(std::size_t(frame), polyMesh_, k_, fromEngineModel(predicted), kPredictionSlackPx,
                  lookAhead_);
    if (!lookAhead_) return;
    readAhead(frame);
    if (nextFrame < 0) return;
    const int step = nextFrame - frame;
    for (int ahead = 0, f = nextFrame; ahead < kFramesAhead; ++ahead, f += step) readAhead(f);
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return mesh_; }

  // How far the refinement may move a given pose unchecked: a pose a user
  // gives (by hand or from another tool) is off by a few degrees at most. A
  // search held by no features can run much further where the model leaves
  // out what makes the image's strongest edges (ViSP's castle, without its
  // battlements and stones, is drawn 13 degrees and 41 mm off its given
  // pose, which the sequence's depth frames confirm to 5 mm). A move beyond
  // this reach is taken only when the lock verdict (lock_report.h) confirms
  // it: the refined pose locks the frame, and the given one does not or
  // shows less edge support. Otherwise the given pose stands; when neither
  // pose locks, the model and the image disagree there.
  static constexpr double kKeyReachDeg = 3.0;
  static constexpr double kKeyReachDepth = 0.03;  // of the pose's distance
  // A given pose may be further off than a tracked one: more iterations
  // and a longer reach on the blurred level.
  static constexpr edges::EdgeGaussNewtonOptions kKeyGaussNewton{20, 10, 16.0, 3.0};

  // Refines a keyframe's given pose on its frame (25 times a frame's budget,
  // or time) under the same guard and within the reach above; true when the
  // refined pose stands. `why` says why the given pose stood when the
  // refinement went beyond its reach.
  bool refineKeyPose(int frame, Pose& pose, const glm::mat4& projection, std::string& why) {
    cv::Mat_<float> grey;
    loadGreyImageAt(frame, grey);
    // The edge adjustment reads the frame in its own pixel frame (see
    // edgeImageProjection), as the executor's refinement of later frames does.
    const cn::scene::Mvp mvp{toEngineModel(pose), glm::mat4(1.0f), glm::mat4(1.0f),
                             ::tracking::experimental::edgeImageProjection(projection)};
    Silent progress;
    const edges::EdjustOutcome out =
        o_.edgeGaussNewton
            ? edges::edjustModelGaussNewton(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
                                            nullptr, kKeyGaussNewton)
        : o_.edgeHops > 0
            ? edges::edjustModelWithBudget(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(), {},
                                           progress, nullptr,
                                           edges::EdjustBudget{25 * o_.edgeHops, 25.0 * o_.edgeCap})
            : edges::edjustModelWithOutcome(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
                                            {}, progress, nullptr, 25.0 * o_.edgeTime,
                                            125.0 * o_.edgeTime);
    const Pose refined = out.refined ? fromEngineModel(out.model) : pose;
    if (!out.refined || !judge(frame, pose, refined, out.capped)) return false;
    const double turnDeg = rotationDifferenceDeg(pose, refined);
    const double shift = translationDifference(pose, refined) / glm::length(pose.translation);
    if (turnDeg <= kKeyReachDeg && shift <= kKeyReachDepth) {
      pose = refined;
      return true;
    }
    const cv::Mat frameGrey = clip_.frames[std::size_t(frame)];
    const FrameVerdict given = judgeFrame(frameGrey, polyMesh_, k_, pose);
    const FrameVerdict moved = judgeFrame(frameGrey, polyMesh_, k_, refined);
    // Taken where the refined pose locks the frame and the given one does
    // not, or shows less edge support.
    const bool confirmed =
        moved.locked && (!given.locked || moved.support.percent() > given.support.percent());
    std::ostringstream text;
    text << std::setprecision(3) << "the edge refinement moved frame " << clip_.numbers[std::size_t(frame)]
         << "'s given pose by " << turnDeg << " deg and " << 100.0 * shift
         << " % of its distance, beyond the " << kKeyReachDeg << " deg and " << 100.0 * kKeyReachDepth
         << " % a given pose is trusted to be off" << std::fixed << std::setprecision(0);
    if (confirmed)
      text << "; the refined pose is taken: it locks the frame, with an edge support of "
           << moved.support.percent() << "% against the given pose's " << given.support.percent() << "%";
    else if (given.locked)
      text << ", and the image does not confirm it (edge support " << moved.support.percent()
           << "%, the given pose's " << given.support.percent() << "%): the given pose stands";
    else
      text << ", and neither pose locks the frame (edge support " << moved.support.percent()
           << "%, the given pose's " << given.support.percent()
           << "%): the model and the image disagree there, and the given pose stands";
    why = text.str();
    if (!confirmed) return false;
    pose = refined;
    return true;
  }

 private:
  class Silent : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double) override { return false; }
  };

  static bool samePose(const Pose& a, const Pose& b) {
    return a.rotation == b.rotation && a.translation == b.translation;
  }

  bool judge(int frame, const Pose& start, const Pose& refined, bool capped) {
    ++summary_.edgeRefinements;
    if (capped) ++summary_.edgeCapped;
    // The start's score made ahead, taken whether used or not: one left
    // on the pool would run later and push a newer frame's distances out
    // of the maps.
    const StartScore ahead = std::move(startScore_);
    startScore_ = StartScore();
    // A search that kept its start changes no score.
    if (samePose(refined, start)) return true;
    const bool started = ahead.job.valid() && ahead.frame == frame && samePose(ahead.pose, start);
    const double before =
        started ? ahead.job.get() : maps_.score(std::size_t(frame), polyMesh_, k_, start);
    const double after = maps_.score(std::size_t(frame), polyMesh_, k_, refined);
    if (after > before) {
      ++summary_.edgeGuardFired;
      return false;
    }
    return true;
  }

  // How far the solved and refined poses of a frame may lie from its
  // predicted pose (pixels at the object's edges, besides the 12 that
  // EdgeDistances adds) and still find the distances made ahead; a pose
  // beyond grows them (EdgeMaps::grown: 1 of ViSP's 29 castle frames, none
  // of the cube's, box's or low-texture clip's). More would only cost the
  // run on one CPU, which makes them too, around the same box.
  static constexpr int kPredictionSlackPx = 8;
  // Frames read ahead of the one being tracked.
  static constexpr int kFramesAhead = 2;

  // The frame's grey levels in [0, 1], rows bottom up.
  static cv::Mat_<float> greyLevels(const Clip& clip, int frame) {
    cv::Mat flipped, grey;
    cv::flip(clip.frames[std::size_t(frame)], flipped, 0);
    flipped.convertTo(grey, CV_32F, 1.0 / 255.0);
    return grey;
  }

  // Offers the frame's reading to the pool unless it is under way (read
  // here when asked for before a worker took it); forgets the oldest frame
  // read ahead.
  void readAhead(int frame) {
    if (frame < 0 || frame >= int(clip_.frames.size())) return;
    for (const auto& [f, levels] : ahead_)
      if (f == frame) return;
    if (ahead_.size() == kFramesAhead + 2) ahead_.pop_front();
    const Clip& clip = clip_;
    ahead_.emplace_back(frame, cn::threading::ClaimedJob<cv::Mat_<float>>(
                                   [&clip, frame] { return greyLevels(clip, frame); }, pool_));
  }

  // The guard's score of a refinement's start, made ahead (refinementStarts).
  struct StartScore {
    int frame = -1;
    Pose pose;
    cn::threading::ClaimedJob<double> job;
  };

  const Clip& clip_;
  cn::threading::ThreadPool& pool_;  // reads ahead
  bool lookAhead_;
  // Frames read ahead (and the one being tracked): the grey levels, or the
  // frame's read error.
  std::deque<std::pair<int, cn::threading::ClaimedJob<cv::Mat_<float>>>> ahead_;
  // The frame read last without look-ahead.
  std::pair<int, cv::Mat_<float>> lastRead_{-1, cv::Mat_<float>()};
  std::shared_ptr<edges::details::Mesh> mesh_;
  const PolyMesh& polyMesh_;
  Intrinsics k_;
  const TrackOptions& o_;
  TrackSummary& summary_;
  EdgeMaps& maps_;
  StartScore startScore_;
  // The frame whose refinement the tracked features stopped, until its
  // acceptRefinedPose; -1 when none.
  int atFeatureLimit_ = -1;
};

class TrackClient : public ot::tracking::ExecutorClient {
 public:
  // (frame, result, median reprojection error, lost: the solve failed)
  using WriteFn = std::function<void(int, const ot::tracking::ExecutorResult&, float, bool)>;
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
    write_(frame, it->second, metric, false);
    pending_.erase(it);
  }
  void onLostAt(int frame, const ot::tracking::ExecutorResult& r) override {
    write_(frame, r, NAN, true);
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

int countRows(const TrackSummary& s, bool lost) {
  return int(std::count_if(s.rows.begin(), s.rows.end(), [&](const FrameRow& r) {
    return (r.status == RowStatus::Lost) == lost;
  }));
}

// The engine ends a run at the frame where the features run out (the
// object left the image, the picture cut to black). The frames it solved
// before stand; that frame and the rest of the pass are lost. The engine's
// message goes to the log and the warnings as it is. Returns the reason
// that the lost rows' log lines give.
std::string featuresRanOut(Tracking& t, const ot::tracking::details::FeaturesRunOut& e,
                           const std::string& pass, const std::string& lost) {
  const std::string number = std::to_string(t.in.clip.numbers[std::size_t(e.frame())]);
  t.out.endProgress();
  t.summary.warnings.push_back(pass + " ended at frame " + number + ", " + lost + ": " + e.what());
  t.log << "warning: " << t.summary.warnings.back() << "\n";
  return "the features ran out at frame " + number;
}

// One pass forward from the first frame, each frame written as it is solved.
void trackForward(Tracking& t, const Pose& start) {
  const int n = t.frameCount();
  auto last = Clock::now();
  const auto tTrack = last;
  int unwritten = 1;  // the first frame not written yet
  TrackClient client(
      t.geo, t.projection, {{0, toEngineModel(start)}}, float(t.in.k.fx), t.stop,
      [&](int frame, const ot::tracking::ExecutorResult& r, float metric, bool lost) {
        const double ms = 1000.0 * seconds(last, Clock::now());
        const Pose pose = r.transforms.empty() ? Pose() : fromEngineModel(math::toMat4(r.transforms[0]));
        const bool failed = lost || r.transforms.empty();
        t.out.row(frame, failed ? RowStatus::Lost : RowStatus::Tracked, pose, t.focalOf(r), metric, ms);
        unwritten = frame + 1;
        last = Clock::now();
      });
  const double decoded = t.in.clip.frames.decodeSeconds(), written = t.out.seconds();
  ot::tracking::TrackingResult result;
  try {
    result = t.executor.doTracking(0, n, client, false, false);
  } catch (const ot::tracking::details::FeaturesRunOut& e) {
    const std::string why =
        featuresRanOut(t, e, "the tracking", "that frame and the rest of the clip are lost");
    for (int frame = unwritten; frame < n; ++frame)
      t.out.row(frame, RowStatus::Lost, Pose(), t.in.k, NAN, 0.0, why);
    result.completed = true;
  }
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  t.summary.trackingDecodeSeconds = t.in.clip.frames.decodeSeconds() - decoded;
  t.summary.trackingOutputSeconds = t.out.seconds() - written;
  t.summary.stopped = !result.completed || t.stopAsked();
  t.out.endProgress();
}

// One pass of the refine between two keyframes: per frame its model, the
// solve's median reprojection error (infinite where the solve failed) and
// focal length.
struct Pass {
  std::vector<glm::mat4> models;
  std::vector<double> measures;
  std::vector<float> focals;
  std::vector<bool> lost;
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
  pass.lost.assign(std::size_t(n), false);
  int previous = forward ? 0 : n - 1;
  ProgressLog progress(t.log, forward ? "forward pass" : "backward pass", t.o.progressInPlace);
  TrackClient client(t.geo, t.projection, keys, float(t.in.k.fx), t.stop,
                     [&](int frame, const ot::tracking::ExecutorResult& r, float metric, bool lost) {
                       const std::size_t i = std::size_t(frame);
                       const bool failed = lost || r.transforms.empty();
                       // A lost frame keeps its neighbour's pose, never trusted.
                       pass.models[i] = failed ? pass.models[std::size_t(previous)]
                                               : math::toMat4(r.transforms[0]);
                       pass.measures[i] = failed ? HUGE_VAL : double(metric);
                       pass.focals[i] = float(t.focalOf(r).fx);
                       pass.lost[i] = failed;
                       previous = frame;
                       const int done = forward ? frame : n - 1 - frame;
                       progress.update(double(done) / double(n - 1),
                                       "frame " + std::to_string(t.in.clip.numbers[i]));
                     });
  ot::tracking::TrackingResult r;
  try {
    r = t.executor.doTracking(forward ? 0 : n - 1, forward ? n - 1 : 0, client, true, false);
  } catch (const ot::tracking::details::FeaturesRunOut& e) {
    // The frames from there to the other keyframe are lost in this pass;
    // the other pass may still hold them.
    progress.breakLine();
    featuresRanOut(t, e, forward ? "the forward pass" : "the backward pass",
                   forward ? "the frames from there on rest on the backward pass alone"
                           : "the frames from there back rest on the forward pass alone");
    for (int frame = e.frame(); frame != (forward ? n - 1 : 0); frame += forward ? 1 : -1) {
      const std::size_t i = std::size_t(frame);
      pass.models[i] = pass.models[std::size_t(frame + (forward ? -1 : 1))];
      pass.measures[i] = HUGE_VAL;
      pass.lost[i] = true;
    }
    r.completed = true;
  }
  progress.breakLine();
  return r.completed && !t.stopAsked();
}

// The passes merged frame by frame where each is trusted (by its median
// reprojection errors), with a smooth hand-over between them; every frame
// after the first written. A frame lost in both passes is lost.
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
    const RowStatus status = frame == n - 1                      ? RowStatus::Key
                             : forward.lost[i] && backward.lost[i] ? RowStatus::Lost
                                                                   : RowStatus::Tracked;
    t.out.row(frame, status, frame == n - 1 ? endPose : fromEngineModel(merged[i]), kf,
              frame == n - 1 ? 0.0 : metric, msPerFrame);
  }
  t.out.endProgress();
}

// The refine between two keyframes: a forward pass from the first frame
// and a backward pass from the last, merged.
void trackBetweenKeys(Tracking& t, const Pose& start, const Pose& endPose) {
  const auto tTrack = Clock::now();
  t.summary.betweenKeys = true;
  const glm::mat4 startModel = toEngineModel(start), endModel = toEngineModel(endPose);
  Pass forward, backward;
  const double decoded = t.in.clip.frames.decodeSeconds();
  const bool completed = trackPass(t, true, startModel, endModel, forward) &&
                         trackPass(t, false, startModel, endModel, backward);
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  t.summary.trackingDecodeSeconds = t.in.clip.frames.decodeSeconds() - decoded;
  if (!completed) {
    t.summary.stopped = true;
    return;
  }
  writeMerged(t, forward, backward, endPose);
}

// The run's work once its input is read and its folders taken: the
// analysis, the tracking, every output staged in `files`, and the commit.
TrackSummary trackAndWrite(const TrackOptions& o, const Input& in, const std::string& record,
                           const AnalysisPlan& plan, StagedFiles& files, std::ostream& log,
                           const std::atomic<bool>* stop) {
  TrackSummary summary;
  summary.outDir = in.dir.substr(0, in.dir.size() - 1);
  summary.framesRead = int(in.clip.frames.size());
  summary.width = in.width;
  summary.height = in.height;
  summary.truthFrames = in.truthFrames;
  if (!in.truth.empty() && in.truthFrames < summary.framesRead) {
    summary.warnings.push_back("the truth file " + o.truth + " covers " +
                               std::to_string(in.truthFrames) + " of the clip's " +
                               count(summary.framesRead, "frame") +
                               ": the others have no error against truth");
    log << "warning: " << summary.warnings.back() << "\n";
  }
  // Work done ahead of the tracking: on threads of its own, so that it
  // never holds up the solves' parallel loops on the shared pool; not on
  // one CPU, where it could only take turns with the tracking.
  const bool lookAhead = o.edgeRefine && o.lookAhead && cn::threading::usableProcessors() > 1;
  cn::threading::ThreadPool aheadPool(lookAhead ? kAheadThreads : 0);
  EdgeMaps maps(in.clip, aheadPool);
  Outputs out(o, in, log, summary, maps, files);

  const rg::Geo geo = toGeo(in.mesh);
  std::unique_ptr<EdgeProvider> edgeProvider;
  Pose start = in.start;
  Pose endPose = in.endPose ? *in.endPose : in.start;
  // The render that puts features on the mesh keeps the depths around it
  // at the keyframes, in whatever units the mesh is.
  const glm::mat4 projection =
      toEngineProjection(in.k, in.height, clipPlanesFor(in.mesh, {start, endPose}));
  bool startRefined = false;
  if (o.edgeRefine) {
    edgeProvider = std::make_unique<EdgeProvider>(
        in.clip, makeEdgeRefineMesh(geo, in.mesh.faces.size(), o.boundaryEdges, o.occlusion),
        in.mesh, in.k, o, summary, maps, aheadPool, lookAhead);
    // The given start (and end) pose refined on its frame's edges: the
    // features' surface points come from the start pose, so every later pose
    // inherits its error.
    for (const bool end : {false, true}) {
      if (end && !in.endPose) break;
      std::string why;
      const int key = end ? summary.framesRead - 1 : 0;
      const bool refined = edgeProvider->refineKeyPose(key, end ? endPose : start, projection, why);
      if (!end) startRefined = refined;
      if (refined) summary.keysRefined.push_back(in.clip.numbers[std::size_t(key)]);
      if (!why.empty()) {
        summary.warnings.push_back(why);
        log << "warning: " << why << "\n";
      }
    }
  }
  out.first(start, startRefined);

  const auto finish = [&]() {
    summary.framesTracked = countRows(summary, false);
    summary.edgeMapsPrepared = maps.prepared();
    summary.edgeMapsGrown = maps.grown();
    out.finish();
  };
  const std::string analysis = analyse(o, in, plan, record, files, log, stop, summary);
  if (analysis.empty()) {
    summary.stopped = true;
    finish();
    return summary;
  }

  ot::precalc::Loader loader(analysis);
  const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, in.width, in.height},
                                        rg::FaceIdSet(), o.estimateFocal, false,
                                        ot::tracking::SmoothingCoeffs(), edgeProvider.get());
  Tracking t{o, in, geo, projection, executor, log, stop, summary, out};
  if (in.endPose) trackBetweenKeys(t, start, endPose);
  else trackForward(t, start);
  finish();
  if (summary.stopped) return summary;
  out.charts();
  files.commit();
  return summary;
}

}  // namespace

TrackSummary runTrack(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  Input in;
  try {
    in = readInput(o, log, stop);  // all input is checked before any work
    if (o.edgeRefine) checkEdgeRefineMemory(in.mesh, o.edgeMemoryBudget);
  } catch (const StoppedWhileReading&) {
    TrackSummary stopped;
    stopped.stopped = true;
    return stopped;
  }
  // Every file of the run is staged and moved into place when it ends
  // well, the earlier run's files it does not write again removed then; a
  // run stopped or failed leaves the earlier files as they were. The
  // folder is this run's from here on: another run writing into it is
  // refused here, before any work.
  StagedFiles files;
  files.addSet(in.dir, isOwnOutput);
  for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
  const std::string record = analysisRecord(in, chosenSettings(o, in.width, in.height));
  const AnalysisPlan plan = planAnalysis(o, in, record);
  // A named analysis file made anew is staged in its own folder: that
  // folder is this run's from here on too.
  if (!plan.reuse) files.addFolder(fs::path(in.analysisPath).parent_path().string());
  for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
  try {
    TrackSummary summary = trackAndWrite(o, in, record, plan, files, log, stop);
    for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
    return summary;
  } catch (const EarlierFilesNotRestored&) {
    throw;  // names no staged file
  } catch (const OutputError& e) {
    // A writer names the staged path it was given; the user looks for the
    // file where the run puts it.
    throw OutputError(files.withTargetNames(e.what()));
  }
}

}  // namespace ot::track
