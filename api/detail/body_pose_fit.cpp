/*
 * Fits the model poses of several keyframes and the angles of chosen bones to pins as one
 * least-squares problem. The constructor splits the start matrices into a rigid part, which can
 * supply parameters, and a remaining shape that is set aside, and builds one rigged objective per
 * keyframe with pins. These objectives share one parameter vector, fitted poses first and bone
 * angles behind them. computeView hands each keyframe its part of that vector and gathers the
 * residuals and derivatives, while poses and bones turn a vector back into matrices.
 * fitBodyAndPoses runs the solver and returns the start matrices unless the result is finite.
 */
#include "api/detail/body_pose_fit.h"

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include <boost/shared_ptr.hpp>

#include "core/math/finite.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/rigged/bone_transform_params.h"
#include "solvers/rigged/rigged_geo_lm_objective.h"

namespace hx::detail {
namespace {
// The largest std::size_t, so it cannot be mistaken for a real index into the parameter vector.
constexpr std::size_t kHeld = static_cast<std::size_t>(-1);
}  // namespace

// One keyframe's share of the problem. It is held by pointer, so its vectors stay at the same
// address while frames_ grows. The objective stays null for a keyframe without matchings.
struct BodyPoseObjective::Frame {
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> images;
  std::unique_ptr<rg::RiggedGeoLMObjective> objective;
  // A pin gives two residual rows, so the keyframe owns the rows from firstRow up to, but not
  // including, firstRow + 2 * points.size().
  std::size_t firstRow = 0;
  std::size_t firstPoseParam = kHeld;  // its six pose parameters; kHeld: none
};

BodyPoseObjective::BodyPoseObjective(const rg::SceneHolder& holder,
                                     const std::vector<glm::mat4>& bones,
                                     const std::vector<bool>& fittedBones,
                                     const std::vector<mn::solver::KeyFrameMatchings>& keyFrames)
    : givenBones_(bones), fitted_(fittedBones), bonesCount_(holder.getBonesCount()) {
  // Both vectors are indexed by bone below, so their sizes must be checked before the first loop.
  if (bones.size() != bonesCount_ || fittedBones.size() != bonesCount_)
    throw std::invalid_argument("body fit: one bone transform and one flag per bone needed");
  // The full parameter vector of the rigged objective: the global
  // transform, then every bone; the fitted bones' angles free, and the pose
  // of every keyframe whose pins can fix it.
  rg::DecomposedTransformations pose(1 + bonesCount_);
  // True means held. Each transform has six entries, the global one first, so bone 2 frees entries
  // 18 to 20, its angles, and its translation stays held.
  std::vector<bool> boneMask(rg::details::calcParamCount(bonesCount_), true);
  for (std::size_t b = 0; b < bonesCount_; ++b) {
    const rg::details::RigidAndShape parts = rg::details::splitRigidAndShape(bones[b]);
    pose[b + 1] = parts.rigid;
    boneShapes_.push_back(parts.shape);
    if (!fitted_[b]) continue;
    for (std::size_t c = 0; c < 3; ++c) boneMask[6 * (b + 1) + c] = false;
  }
  std::vector<glm::dmat4> shapes;
  for (const glm::mat4& shape : boneShapes_) shapes.emplace_back(shape);

  std::vector<double> boneAngles;
  for (std::size_t b = 0; b < bonesCount_; ++b)
    if (fitted_[b])
      for (std::size_t c = 0; c < 3; ++c) boneAngles.push_back(double(pose[b + 1].first[int(c)]));
  std::size_t rows = 0;
  // For example, keyframes with 4 and 2 pins and one fitted bone give 8 + 4 = 12 rows and 6 + 3 =
  // 9 parameters. The first pose takes parameters 0 to 5, the second keyframe gets kHeld, and the
  // bone angles start at 6.
  for (const mn::solver::KeyFrameMatchings& keyFrame : keyFrames) {
    auto frame = std::make_unique<Frame>();
    for (const mn::solver::Matching& m : keyFrame.matchings) {
      frame->points.push_back(m.surfacePoint);
      frame->images.push_back(m.imgPos);
    }
    frame->firstRow = rows;
    rows += 2 * frame->points.size();
    const rg::details::RigidAndShape model = rg::details::splitRigidAndShape(keyFrame.mvp.model);
    poseShapes_.push_back(model.shape);
    givenPoses_.push_back(keyFrame.mvp.model);
    // Only slot 0 changes from keyframe to keyframe; the bone slots keep the values set above.
    pose[0] = model.rigid;
    std::vector<bool> mask = boneMask;
    if (frame->points.size() >= kPinsForPose) {
      frame->firstPoseParam = start_.size();
      for (std::size_t c = 0; c < 6; ++c) mask[c] = false;
    }
    // Nothing is masked out in this call, so index i means the same parameter in the full vector
    // and in the mask.
    const std::vector<double> all = rg::detail::decomposedTransformationsToParams(
        pose, std::vector<bool>(mask.size(), false));
    std::vector<double> fixed;
    // Held values go to this keyframe's objective and free pose values to the start vector. Free
    // bone angles go to neither: they are shared by the keyframes and appended once after the
    // loop.
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (mask[i])
        fixed.push_back(all[i]);
      else if (i < 6)
        start_.push_back(all[i]);
    }
    if (!frame->points.empty()) {
      rg::details::PoseShapes poseShapes;
      poseShapes.global = glm::dmat4(model.shape);
      poseShapes.bones = shapes;
      frame->objective = std::make_unique<rg::RiggedGeoLMObjective>(
          holder.riggedGeo(), holder.getInitialGlobalTransform(),
          keyFrame.mvp.projection * keyFrame.mvp.view, frame->points, frame->images, fixed, mask,
          boost::shared_ptr<cn::pnp::LossFunction>(), std::vector<double>(), poseShapes);
    }
    // A keyframe without pins is stored too, so frames_, givenPoses_ and poseShapes_ stay parallel
    // and poses() returns one matrix per keyframe.
    frames_.push_back(std::move(frame));
  }
  firstBoneParam_ = start_.size();
  start_.insert(start_.end(), boneAngles.begin(), boneAngles.end());
  paramCount_ = start_.size();
  measurementCount_ = rows;
}

// Defined here because destroying the Frame pointers needs the complete type, which the header
// only declares.
BodyPoseObjective::~BodyPoseObjective() = default;

bool BodyPoseObjective::computeView(const std::vector<double>& params,
                                    cn::pnp::ResidualRange residuals,
                                    cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const {
  // A keyframe writes only its own pose columns and the bone columns; its derivatives by the other
  // keyframes' poses must read as zero.
  if (needJacobian) jacobian.setTo(0.0);
  const std::size_t boneParams = params.size() - firstBoneParam_;
  for (const std::unique_ptr<Frame>& framePtr : frames_) {
    const Frame& frame = *framePtr;
    if (!frame.objective) continue;
    // The keyframe's free parameters: its pose (when fitted), then the bones.
    const std::size_t poseParams = frame.firstPoseParam == kHeld ? 0 : 6;
    std::vector<double> local(poseParams + boneParams);
    if (poseParams > 0)
      std::copy_n(params.begin() + static_cast<std::ptrdiff_t>(frame.firstPoseParam), 6,
                  local.begin());
    std::copy(params.begin() + static_cast<std::ptrdiff_t>(firstBoneParam_), params.end(),
              local.begin() + static_cast<std::ptrdiff_t>(poseParams));
    const std::size_t rows = 2 * frame.points.size();
    // The slice refers to the shared residuals, so the keyframe's objective writes its rows in
    // place. The Jacobian needs a block of its own, because the local columns are not contiguous
    // in the full matrix.
    cn::pnp::ResidualRange slice(residuals.begin() + static_cast<std::ptrdiff_t>(frame.firstRow),
                                 residuals.begin() + static_cast<std::ptrdiff_t>(frame.firstRow + rows));
    cn::pnp::MatrixCv<double> block = needJacobian ? cn::pnp::MatrixCv<double>(rows, local.size(), 0.0)
                                                   : cn::pnp::MatrixCv<double>();
    // One failing keyframe fails the whole evaluation, whatever the earlier ones have already
    // written.
    if (!frame.objective->computeImpl(local, slice, block, needJacobian)) return false;
    if (!needJacobian) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < poseParams; ++c)
        jacobian(frame.firstRow + r, frame.firstPoseParam + c) = block(r, c);
      for (std::size_t c = 0; c < boneParams; ++c)
        jacobian(frame.firstRow + r, firstBoneParam_ + c) = block(r, poseParams + c);
    }
  }
  return true;
}

std::vector<glm::mat4> BodyPoseObjective::poses(const std::vector<double>& params) const {
  std::vector<glm::mat4> out;
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    const std::size_t first = frames_[k]->firstPoseParam;
    if (first == kHeld) {
      out.push_back(givenPoses_[k]);
      continue;
    }
    const glm::vec3 angles(static_cast<float>(params[first]), static_cast<float>(params[first + 1]), static_cast<float>(params[first + 2]));
    const glm::vec3 translation(static_cast<float>(params[first + 3]), static_cast<float>(params[first + 4]),
                                static_cast<float>(params[first + 5]));
    // The shape split off in the constructor is multiplied back on the right, so scale and shear
    // of the start matrix survive the fit.
    out.push_back(math::toMat4<float>(angles, translation) * poseShapes_[k]);
  }
  return out;
}

std::vector<glm::mat4> BodyPoseObjective::bones(const std::vector<double>& params) const {
  std::vector<glm::mat4> out = givenBones_;
  // Moves on by three for fitted bones only, in the order in which the constructor appended their
  // angles.
  std::size_t next = firstBoneParam_;
  for (std::size_t b = 0; b < bonesCount_; ++b) {
    if (!fitted_[b]) continue;
    const rg::details::RigidAndShape parts = rg::details::splitRigidAndShape(givenBones_[b]);
    const glm::vec3 angles(static_cast<float>(params[next]), static_cast<float>(params[next + 1]), static_cast<float>(params[next + 2]));
    next += 3;
    out[b] = math::toMat4<float>(angles, parts.rigid.second) * boneShapes_[b];
  }
  return out;
}

BodyPoseFit fitBodyAndPoses(const rg::SceneHolder& holder, const std::vector<glm::mat4>& bones,
                            const std::vector<bool>& fittedBones,
                            const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                            std::size_t maxIterations) {
  BodyPoseFit fit;
  // Filled with the input first, so that every early return below hands back the given poses and
  // bones.
  fit.bones = bones;
  for (const mn::solver::KeyFrameMatchings& frame : keyFrames) fit.poses.push_back(frame.mvp.model);
  const BodyPoseObjective objective(holder, bones, fittedBones, keyFrames);
  // With no pins, or with nothing free to move, the start already is the answer and counts as
  // solved.
  if (objective.measurementCount() == 0 || objective.paramCount() == 0) {
    fit.solved = true;
    return fit;
  }
  std::vector<double> params = objective.start();
  cn::pnp::DenseLMSolver solver(maxIterations, FLT_EPSILON);
  if (!solver.run(params, objective, /*useSvd=*/false) || !math::allFinite(params.data(), params.size())) return fit;
  std::vector<glm::mat4> poses = objective.poses(params);
  std::vector<glm::mat4> solvedBones = objective.bones(params);
  // Finite parameters are not enough: they are doubles narrowed to float, and a value such as 1e39
  // exceeds the float range.
  for (const glm::mat4& m : poses)
    if (!math::allFinite(m)) return fit;
  for (const glm::mat4& m : solvedBones)
    if (!math::allFinite(m)) return fit;
  fit.solved = true;
  fit.poses = std::move(poses);
  fit.bones = std::move(solvedBones);
  fit.iterations = solver.lastIterations();
  return fit;
}

}  // namespace hx::detail
