/*
 * Tracks a rendered clip with the executor from frame 0's true pose and reduces the outcome to
 * error figures against the truth. During a run the executor pulls camera, geometry and starting
 * values from a client object and pushes poses, focal lengths and metrics back through it into a
 * TrackedRun; a second object supplies images and mesh edges when edge refinement is wanted. Both
 * keep references to the clip, which must outlive the run. The summary then pairs results with
 * truth by frame number.
 */
#include "tests/tracking/executor/support/tracked_run.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/utils/progress_callback.h"
#include "tests/support/scenes.h"
#include "tracking/executor/executor.h"

namespace ot::tracking::test {
namespace {

class ClipClient : public ExecutorClient {
 public:
  ClipClient(const RenderedClip& clip, TrackedRun& run) : clip_(clip), run_(run) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  // The keyframe's projection: a changing focal length is the solve's to find.
  glm::mat4 projectionMatAt(int) override { return clip_.projections[0]; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return clip_.geo; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  // Answers with the truth of the frame asked for. Frames outside the clip take the nearest end,
  // so frame 9 of a 6-frame clip reads entry 5; the clip must hold at least one frame for the
  // clamp to be valid.
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    const auto i = std::size_t(std::clamp<int>(frame, 0, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projections[i][0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  // A result without exactly one transform is dropped and later counts as missing. Pose and focal
  // length are stored together, which lets summarise read focals with at() once it has found the
  // model.
  void onTrackedResultAt(int frame, const ExecutorResult& r) override {
    if (r.transforms.size() != 1) return;
    run_.models[frame] = math::toMat4(r.transforms[0]);
    run_.focals[frame] = r.projectionScale;
  }
  void onTrackedMetricAt(int frame, float m) override { run_.metrics[frame] = m; }

 private:
  const RenderedClip& clip_;
  TrackedRun& run_;
  rg::SceneHolder holder_;
};

// The rendered frames (grey as R = G = B) and the mesh's edge structure.
class ClipEdges : public ::tracking::ExperimentalDataProvider {
 public:
  explicit ClipEdges(const RenderedClip& clip) : clip_(clip) {
    Quiet quiet;
    mesh_ = edges::createMesh(clip.geo, rg::FaceIdSet(), quiet);
  }
  // Scales bytes to floats in [0, 1], so 51 becomes 0.2. A frame outside the clip returns false
  // and leaves the image untouched.
  bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    cv::Mat grey;
    cv::Mat rgb;
    clip_.frames[std::size_t(frame)].convertTo(grey, CV_32F, 1.0 / 255.0);
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    image = rgb;
    return true;
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return mesh_; }

 private:
  class Quiet : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double) override { return false; }
  };
  const RenderedClip& clip_;
  std::shared_ptr<edges::details::Mesh> mesh_;
};

}  // namespace

TrackedRun trackRigid(const RenderedClip& clip, const std::string& analysisPath, bool estimateFocal,
                      bool edges, int frames, bool cullBackFaces) {
  ot::precalc::Loader loader(analysisPath);
  // Declared before the executor, which receives a raw pointer to it, so it is destroyed after the
  // executor. It stays null without edges.
  std::unique_ptr<ClipEdges> provider;
  if (edges) provider = std::make_unique<ClipEdges>(clip);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), estimateFocal, cullBackFaces, SmoothingCoeffs(),
                          provider.get());
  return trackRigid(executor, clip, frames);
}

TrackedRun trackRigid(const Executor& executor, const RenderedClip& clip, int frames) {
  TrackedRun run;
  ClipClient client(clip, run);
  run.completed =
      executor.doTracking(0, frames > 0 ? frames : int(clip.frames.size()), client, false, false)
          .completed;
  return run;
}

// Takes a copy because it sorts. The rank ceil(q * n) counts from 1: of 11 values, q = 0.95 gives
// 10.45, rank 11, index 10, the largest. An even count is not averaged: of 4 values the median is
// the second.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = std::size_t(std::ceil(q * double(values.size())));
  return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

// Walks the whole clip, so a 6-frame clip tracked with frames = 3 reports 3 missing. Missing
// frames add no entry, so entry i is frame i + 1 only when none is missing. With no results at all
// the statistics are 0, so check missing as well.
ErrorSummary summarise(const RenderedClip& clip, const TrackedRun& run) {
  ErrorSummary s;
  for (std::size_t f = 1; f < clip.models.size(); ++f) {
    const auto found = run.models.find(int(f));
    if (found == run.models.end()) {
      ++s.missing;
      continue;
    }
    const glm::mat4& truth = clip.models[f];
    s.rotationDeg.push_back(::test::rotationErrorDeg(found->second, truth));
    s.depthShare.push_back(::test::translationError(found->second, truth) /
                           std::fabs(double(truth[3][2])));
    const float truthFocal = clip.projections[f][0][0];
    // Signed, so a steady drift shows its direction: 1.9 found for a true 2.0 gives -0.05, and a
    // share of 0.05.
    s.focalBias.push_back(double(run.focals.at(int(f)) - truthFocal) / double(truthFocal));
    s.focalShare.push_back(std::fabs(s.focalBias.back()));
  }
  s.rotationMedian = percentile(s.rotationDeg, 0.5);
  s.rotationP95 = percentile(s.rotationDeg, 0.95);
  s.rotationMax = percentile(s.rotationDeg, 1.0);
  s.depthMedian = percentile(s.depthShare, 0.5);
  s.depthP95 = percentile(s.depthShare, 0.95);
  s.depthMax = percentile(s.depthShare, 1.0);
  s.focalMedian = percentile(s.focalShare, 0.5);
  s.focalP95 = percentile(s.focalShare, 0.95);
  s.focalMax = percentile(s.focalShare, 1.0);
  return s;
}

}  // namespace ot::tracking::test
