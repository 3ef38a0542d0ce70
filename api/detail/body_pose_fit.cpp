#include "api/detail/body_pose_fit.h"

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

struct BodyPoseObjective::Frame {
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> images;
  std::unique_ptr<rg::RiggedGeoLMObjective> objective;
  std::size_t firstRow = 0;
};

BodyPoseObjective::BodyPoseObjective(const rg::SceneHolder& holder,
                                     const std::vector<glm::mat4>& bones,
                                     const std::vector<bool>& fittedBones,
                                     const std::vector<mn::solver::KeyFrameMatchings>& keyFrames)
    : givenBones_(bones), fitted_(fittedBones), bonesCount_(holder.getBonesCount()) {
  if (bones.size() != bonesCount_ || fittedBones.size() != bonesCount_)
    throw std::invalid_argument("body fit: one bone transform and one flag per bone needed");
  // The full parameter vector of the rigged objective: the global
  // transform, then every bone; the pose and the fitted bones' angles free.
  rg::DecomposedTransformations pose(1 + bonesCount_);
  std::vector<bool> mask(rg::details::calcParamCount(bonesCount_), true);
  for (std::size_t c = 0; c < 6; ++c) mask[c] = false;
  std::size_t fittedCount = 0;
  for (std::size_t b = 0; b < bonesCount_; ++b) {
    const rg::details::RigidAndShape parts = rg::details::splitRigidAndShape(bones[b]);
    pose[b + 1] = parts.rigid;
    boneShapes_.push_back(parts.shape);
    if (!fitted_[b]) continue;
    ++fittedCount;
    for (std::size_t c = 0; c < 3; ++c) mask[6 * (b + 1) + c] = false;
  }
  std::vector<glm::dmat4> shapes;
  for (const glm::mat4& s : boneShapes_) shapes.emplace_back(s);

  std::vector<double> boneAngles;
  std::size_t rows = 0;
  for (const mn::solver::KeyFrameMatchings& keyFrame : keyFrames) {
    const rg::details::RigidAndShape model = rg::details::splitRigidAndShape(keyFrame.mvp.model);
    poseShapes_.push_back(model.shape);
    pose[0] = model.rigid;
    const std::vector<double> all = rg::detail::decomposedTransformationsToParams(
        pose, std::vector<bool>(mask.size(), false));
    std::vector<double> fixed;
    std::vector<double> free;
    for (std::size_t i = 0; i < all.size(); ++i) (mask[i] ? fixed : free).push_back(all[i]);
    start_.insert(start_.end(), free.begin(), free.begin() + 6);
    if (boneAngles.empty()) boneAngles.assign(free.begin() + 6, free.end());

    auto frame = std::make_unique<Frame>();
    for (const mn::solver::Matching& m : keyFrame.matchings) {
      frame->points.push_back(m.surfacePoint);
      frame->images.push_back(m.imgPos);
    }
    frame->firstRow = rows;
    rows += 2 * frame->points.size();
    if (!frame->points.empty()) {
      rg::details::PoseShapes poseShapes;
      poseShapes.global = glm::dmat4(model.shape);
      poseShapes.bones = shapes;
      frame->objective = std::make_unique<rg::RiggedGeoLMObjective>(
          holder.riggedGeo(), holder.getInitialGlobalTransform(),
          keyFrame.mvp.projection * keyFrame.mvp.view, frame->points, frame->images, fixed, mask,
          boost::shared_ptr<cn::pnp::LossFunction>(), std::vector<double>(), poseShapes);
    }
    frames_.push_back(std::move(frame));
  }
  if (boneAngles.size() != 3 * fittedCount) boneAngles.assign(3 * fittedCount, 0.0);
  start_.insert(start_.end(), boneAngles.begin(), boneAngles.end());
  paramCount_ = start_.size();
  measurementCount_ = rows;
}

BodyPoseObjective::~BodyPoseObjective() = default;

bool BodyPoseObjective::computeView(const std::vector<double>& params,
                                    cn::pnp::ResidualRange residuals,
                                    cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const {
  if (needJacobian) jacobian.setTo(0.0);
  const std::size_t poseParams = 6 * frames_.size();
  const std::size_t boneParams = params.size() - poseParams;
  std::vector<double> local(6 + boneParams);
  std::copy(params.begin() + static_cast<std::ptrdiff_t>(poseParams), params.end(),
            local.begin() + 6);
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    const Frame& frame = *frames_[k];
    if (!frame.objective) continue;
    std::copy(params.begin() + static_cast<std::ptrdiff_t>(6 * k),
              params.begin() + static_cast<std::ptrdiff_t>(6 * k + 6), local.begin());
    const std::size_t rows = 2 * frame.points.size();
    cn::pnp::ResidualRange slice(residuals.begin() + static_cast<std::ptrdiff_t>(frame.firstRow),
                                 residuals.begin() + static_cast<std::ptrdiff_t>(frame.firstRow + rows));
    cn::pnp::MatrixCv<double> block =
        needJacobian ? cn::pnp::MatrixCv<double>(rows, local.size(), 0.0) : cn::pnp::MatrixCv<double>();
    if (!frame.objective->computeImpl(local, slice, block, needJacobian)) return false;
    if (!needJacobian) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < 6; ++c) jacobian(frame.firstRow + r, 6 * k + c) = block(r, c);
      for (std::size_t c = 0; c < boneParams; ++c)
        jacobian(frame.firstRow + r, poseParams + c) = block(r, 6 + c);
    }
  }
  return true;
}

std::vector<glm::mat4> BodyPoseObjective::poses(const std::vector<double>& params) const {
  std::vector<glm::mat4> out;
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    const glm::vec3 angles(float(params[6 * k]), float(params[6 * k + 1]), float(params[6 * k + 2]));
    const glm::vec3 translation(float(params[6 * k + 3]), float(params[6 * k + 4]),
                                float(params[6 * k + 5]));
    out.push_back(math::toMat4<float>(angles, translation) * poseShapes_[k]);
  }
  return out;
}

std::vector<glm::mat4> BodyPoseObjective::bones(const std::vector<double>& params) const {
  std::vector<glm::mat4> out = givenBones_;
  std::size_t next = 6 * frames_.size();
  for (std::size_t b = 0; b < bonesCount_; ++b) {
    if (!fitted_[b]) continue;
    const rg::details::RigidAndShape parts = rg::details::splitRigidAndShape(givenBones_[b]);
    const glm::vec3 angles(float(params[next]), float(params[next + 1]), float(params[next + 2]));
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
  fit.bones = bones;
  for (const mn::solver::KeyFrameMatchings& frame : keyFrames) fit.poses.push_back(frame.mvp.model);
  const BodyPoseObjective objective(holder, bones, fittedBones, keyFrames);
  if (objective.measurementCount() == 0) {
    fit.solved = true;
    return fit;
  }
  std::vector<double> params = objective.start();
  cn::pnp::DenseLMSolver solver(maxIterations, FLT_EPSILON);
  if (!solver.run(params, objective, /*useSvd=*/false) || !math::allFinite(params.data(), params.size())) return fit;
  std::vector<glm::mat4> poses = objective.poses(params);
  std::vector<glm::mat4> solvedBones = objective.bones(params);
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
