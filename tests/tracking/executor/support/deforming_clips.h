#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"
#include "face/solver/solve_face_pnp.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/executor/executor_types.h"

// Executor clients and clips of deforming objects with known truth, shared
// by the accuracy tests and the tracking benchmarks: the rigged Wuson of
// renderRiggedClip tracked through the rigged solve, and a generated head
// whose expression arguments are animated, tracked through the face solve.
namespace mn::model {
class MWModel;
struct HModelOptions;
}  // namespace mn::model

namespace ot::tracking::test {

// The rigged clip's client: the pose each frame was tracked with bends the
// geometry that new features are born on; bone 0 (which would only repeat
// the global transform) is held, bone 1 turns freely with its translation
// held as a joint's is.
class RiggedClipClient : public ExecutorClient {
 public:
  explicit RiggedClipClient(const RiggedClip& rig);
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int frame) override;
  std::vector<bool> fixedDoF() override;
  const rg::Geo& transformedGeoAt(int frame) override;
  const rg::SceneHolder& sceneHolder() override { return rig_.holder; }
  ExecutorArguments initialArgsAt(int frame) override;
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ExecutorResult& r) override { results[frame] = r; }
  void onTrackedMetricAt(int frame, float m) override { metrics[frame] = m; }

  std::map<int, ExecutorResult> results;
  std::map<int, float> metrics;

 private:
  const RiggedClip& rig_;
  rg::SceneHolder posed_;
};

// The generated head as the tracker's face model: an expression model, the
// neutral geometry it deforms and optional tracking options (all borrowed).
class HeadModel : public mn::solver::SolverFaceModelI {
 public:
  HeadModel(const mn::model::MWModel& model, const rg::Geo& geo,
            const mn::model::HModelOptions* options)
      : model_(model), geo_(geo), options_(options) {}
  const mn::model::HModelOptions* trackingOptions() const override { return options_; }
  const mn::model::MWModel& mods() const override { return model_; }
  const rg::Geo& modelGeometry() const override { return geo_; }
  double residualsWeightScaleAt(double) const override { return 0.0025; }
  bool blinkingEnabled() const override { return true; }

 private:
  const mn::model::MWModel& model_;
  const rg::Geo& geo_;
  const mn::model::HModelOptions* options_;
};

// A rendered clip of the head: truth poses (centimetres, view identity) and
// expression arguments per frame, the frames and the projection.
struct FaceClip {
  std::vector<glm::mat4> models;
  std::vector<std::vector<double>> args;
  std::vector<cv::Mat_<unsigned char>> frames;
  // Grey levels in [0, 1] as a node's client gives them, per frame; when
  // empty, the client gives the frames scaled to [0, 1] (see
  // FaceClipClient::loadGreyImageAt).
  std::vector<cv::Mat_<float>> greyFrames;
  glm::mat4 projection;
  int width = 640;
  int height = 480;
};

// How the head of renderFaceClip moves, evenly over the clip from frame 0
// to its last frame: its Euler angles (radians) from `rotation` to
// `rotation + turn`, its position from 60 cm in front of the camera by
// `drift` (cm), and the expression arguments firstArg .. firstArg +
// argCount - 1 from 0 to `expression` (the others stay 0). The defaults:
// a slow turn, a drift of (1, 0.5) cm and the first four arguments rising
// to 0.6.
struct FaceClipMotion {
  glm::vec3 rotation{0.05f, -0.1f, 0.0f};
  glm::vec3 turn{0.04f, 0.08f, 0.0f};
  glm::vec3 drift{1.0f, 0.5f, 0.0f};
  std::size_t firstArg = 0;
  std::size_t argCount = 4;
  double expression = 0.6;
};

// The head (focal length 0.9 width, principal point at the image centre)
// moving as `motion` says over frames 0 .. frames - 1; textured as
// renderDeformedFrame does.
FaceClip renderFaceClip(const mn::model::MWModel& model, const rg::Geo& neutral, int frames,
                        int width = 640, int height = 480, const FaceClipMotion& motion = {});

// Analyses the face clip's frames into `path` as analyseClip does.
void analyseFaceClip(const FaceClip& clip, const std::string& path);

// The face client: each frame's geometry is the neutral head deformed by
// the arguments that frame was tracked with (the truth for the keyframe).
class FaceClipClient : public ExecutorClient {
 public:
  FaceClipClient(const FaceClip& clip, std::shared_ptr<HeadModel> face)
      : clip_(clip), face_(std::move(face)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return clip_.projection; }
  std::vector<bool> fixedDoF() override { return std::vector<bool>(6, false); }
  const rg::Geo& transformedGeoAt(int frame) override;
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ExecutorArguments initialArgsAt(int frame) override;
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return face_; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  // The clip's grey frame, or its frame scaled to [0, 1] as a node reads
  // it (grey levels in R, G and B weighted to grey); none for a frame the
  // clip lacks.
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override;
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ExecutorResult& r) override { results[frame] = r; }
  void onTrackedMetricAt(int frame, float m) override { metrics[frame] = m; }

  std::map<int, ExecutorResult> results;
  std::map<int, float> metrics;

 private:
  const FaceClip& clip_;
  std::shared_ptr<HeadModel> face_;
  std::map<int, rg::Geo> geos_;
  rg::SceneHolder holder_;
};

// The face client with a given camera and keyframe arguments, as a node
// hands them to the engine (to compare a node's run with the engine alone).
class FixedCameraFaceClipClient : public FaceClipClient {
 public:
  FixedCameraFaceClipClient(const FaceClip& clip, std::shared_ptr<HeadModel> face,
                            const glm::mat4& view, const glm::mat4& projection,
                            ExecutorArguments key)
      : FaceClipClient(clip, std::move(face)),
        view_(view),
        projection_(projection),
        key_(std::move(key)) {}
  glm::mat4 viewMatAt(int) override { return view_; }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  ExecutorArguments initialArgsAt(int) override { return key_; }

 private:
  glm::mat4 view_;
  glm::mat4 projection_;
  ExecutorArguments key_;
};

// Largest distance (the model's units: centimetres for the generated head)
// between the neutral geometry deformed by two argument sets.
double maxDeformationError(const mn::model::MWModel& model, const rg::Geo& neutral,
                           const std::vector<double>& a, const std::vector<double>& b);

}  // namespace ot::tracking::test
