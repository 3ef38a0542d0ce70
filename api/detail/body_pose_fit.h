#pragma once

// The body modeller's full solve: the poses of several keyframes and the
// rotations of chosen bones, shared by all keyframes, fitted together to
// the keyframes' pins.

#include <cstddef>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

#include "face/solver/matching.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"

namespace rg {
class SceneHolder;
}  // namespace rg

namespace hx::detail {

// The reprojection errors of every keyframe's matchings, stacked keyframe
// after keyframe. Parameters: six per keyframe with at least kPinsForPose
// matchings (Euler angles and translation of the rigid part of its model
// matrix; fewer pins leave a pose undetermined, and such a keyframe keeps
// its pose while its pins still pull on the bones), then three per fitted
// bone (the Euler angles of its local transform), in bone order. Scale or
// shear of the start matrices, bone translations and every bone that is
// not fitted stay as given. Plain squared errors; the Jacobian is the
// rigged objective's forward difference, placed in the keyframe's pose
// columns and the shared bone columns.
//
// The holder and the keyframes must outlive the objective.
class BodyPoseObjective : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
 public:
  static constexpr std::size_t kPinsForPose = 3;

  BodyPoseObjective(const rg::SceneHolder& holder, const std::vector<glm::mat4>& bones,
                    const std::vector<bool>& fittedBones,
                    const std::vector<mn::solver::KeyFrameMatchings>& keyFrames);
  ~BodyPoseObjective() override;

  bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                   cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const override;

  // The start: the fitted poses, then the fitted bones' angles.
  const std::vector<double>& start() const { return start_; }
  // The model matrices and bone local transforms of a parameter vector.
  std::vector<glm::mat4> poses(const std::vector<double>& params) const;
  std::vector<glm::mat4> bones(const std::vector<double>& params) const;

 private:
  struct Frame;

  std::vector<glm::mat4> givenBones_;
  std::vector<bool> fitted_;
  std::vector<glm::mat4> boneShapes_;
  std::vector<glm::mat4> poseShapes_;
  std::vector<glm::mat4> givenPoses_;
  std::size_t firstBoneParam_ = 0;
  std::vector<double> start_;
  std::size_t bonesCount_ = 0;
  std::vector<std::unique_ptr<Frame>> frames_;
};

struct BodyPoseFit {
  bool solved = false;            // false: no finite fit; poses and bones as given
  std::vector<glm::mat4> poses;   // one per keyframe
  std::vector<glm::mat4> bones;   // one local transform per bone
  std::size_t iterations = 0;
};

// Levenberg-Marquardt over BodyPoseObjective from the keyframes' model
// matrices and the given bones, until its steps fall below single
// precision or maxIterations accepted steps.
BodyPoseFit fitBodyAndPoses(const rg::SceneHolder& holder, const std::vector<glm::mat4>& bones,
                            const std::vector<bool>& fittedBones,
                            const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                            std::size_t maxIterations);

}  // namespace hx::detail
