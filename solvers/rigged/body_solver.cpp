/*
 * Fits the bone rotations of a rigged geometry to the image matches of several keyframes at once.
 * solveBodyPnP checks its input, splits each bone into a rigid part and a shape, and runs the
 * least-squares solver on a BodyLMObjective wrapped with change penalties. That objective stacks
 * the residuals of one inner objective per keyframe; they share one vector of free bone
 * parameters, while each keyframe's model matrix stays fixed. The solved rotations are then
 * recombined with the shapes, and every early exit returns the input pose.
 */
#include "solvers/rigged/body_solver.h"

#include <cfloat>
#include <cmath>
#include <string>

#include <boost/make_shared.hpp>

#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "solvers/lsq/lm_objective_with_penalties.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/rigged/rigged_geo_smoothing.h"

namespace body {
namespace {

constexpr std::size_t MAX_ITERATIONS = 6;
constexpr double TOLERANCE = FLT_EPSILON;

using math::allFinite;

// The bound for surface point indices: the untransformed points when the geometry has bones,
// otherwise the transformed ones.
std::size_t geometryPointsCount(const rg::RiggedGeo& geo) {
  return geo.bonesCount() > 0 ? geo.untransformed().points.size() : geo.transformed().pointsCount();
}

// Rejects non-finite matrices, image positions and barycentric values, and point indices at or
// past the count: with 100 points, 99 passes and 100 fails. An empty keyframe list passes.
bool validKeyFrames(const rg::SceneHolder& holder,
                    const std::vector<mn::solver::KeyFrameMatchings>& keyFrames) {
  const std::size_t pointsCount = geometryPointsCount(holder.riggedGeo());
  for (const auto& frame : keyFrames) {
    if (!allFinite(frame.mvp.model) || !allFinite(frame.mvp.view) || !allFinite(frame.mvp.projection))
      return false;
    for (const auto& m : frame.matchings) {
      if (!allFinite(m.imgPos)) return false;
      for (int k = 0; k < 3; ++k)
        if (m.surfacePoint.pointIdxs[static_cast<std::size_t>(k)] >= pointsCount ||
            !std::isfinite(m.surfacePoint.barycentric[k]))
          return false;
    }
  }
  return true;
}

// Builds both the starting result and the fallback: the given bones and arguments, with the model
// matrices taken from the keyframes.
BodySolveResult resultWith(const std::vector<double>& modelArgs,
                           const std::vector<glm::mat4>& boneTransforms,
                           const std::vector<mn::solver::KeyFrameMatchings>& keyFrames) {
  BodySolveResult result;
  result.modelMats.reserve(keyFrames.size());
  for (const auto& frame : keyFrames) result.modelMats.push_back(frame.mvp.model);
  result.boneTransforms = boneTransforms;
  result.modelArgs = modelArgs;
  return result;
}

}  // namespace

// One keyframe's share of the problem. The objective is declared last, so it is destroyed before
// the points and images it was built from; it stays null when the keyframe has no matchings.
struct BodyLMObjective::Frame {
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> images;
  std::unique_ptr<rg::RiggedGeoLMObjective> objective;
};

// Keeps the addresses of holder, split and keyFrames, so all three must outlive the objective.
// Throws RiggedProblemError when the mask is too short or leaves a global parameter free.
BodyLMObjective::BodyLMObjective(const rg::SceneHolder& holder, const rg::detail::SplittedParams& split,
                                 const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                                 const std::vector<glm::dmat4>& boneShapes)
    : sceneHolder_(&holder), splittedParams_(&split), keyFrames_(&keyFrames) {
  if (split.fixedMask.size() < 6)
    throw rg::RiggedProblemError("body objective: the fixed mask is shorter than the global transform");
  // A free global value would be a single parameter shared by all keyframes, whereas each keyframe
  // gets its own six values below.
  for (std::size_t k = 0; k < 6; ++k)
    if (!split.fixedMask[k])
      throw rg::RiggedProblemError("body objective: global parameter " + std::to_string(k) +
                                   " is free; every keyframe fixes its own");
  paramCount_ = split.notFixedParams.size();

  std::vector<std::vector<rg::SurfacePoint>> points;
  std::vector<std::vector<glm::vec2>> images;
  matchingsToSurfaceImgPoints(keyFrames, points, images);
  // Running row offsets, two rows per matching: keyframes with 3, 0 and 2 matchings give 0, 6, 6,
  // 10, and the last entry is the total row count.
  frameOffsets_.push_back(0);
  for (std::size_t k = 0; k < keyFrames.size(); ++k) {
    frameOffsets_.push_back(frameOffsets_.back() + 2 * points[k].size());
    auto frame = std::make_unique<Frame>();
    frame->points = std::move(points[k]);
    frame->images = std::move(images[k]);
    if (!frame->points.empty()) {
      const auto& mvp = keyFrames[k].mvp;
      // The keyframe's model matrix: its rigid part as the six global
      // values, its scale or shear applied after it.
      const rg::details::RigidAndShape model = rg::details::splitRigidAndShape(mvp.model);
      // Works on a copy, since split is shared by all keyframes. Overwriting the front relies on
      // the six global values leading fixedParams, which is why the mask check above comes first.
      std::vector<double> fixedParams = split.fixedParams;
      const std::vector<double> global = rg::detail::decomposedTransformationsToParams(
          rg::DecomposedTransformations{model.rigid}, std::vector<bool>(6, false));
      std::copy(global.begin(), global.end(), fixedParams.begin());
      rg::details::PoseShapes shapes;
      shapes.global = glm::dmat4(model.shape);
      shapes.bones = boneShapes;
      frame->objective = std::make_unique<rg::RiggedGeoLMObjective>(
          holder.riggedGeo(), holder.getInitialGlobalTransform(), mvp.projection * mvp.view,
          frame->points, frame->images, fixedParams, split.fixedMask,
          boost::shared_ptr<cn::pnp::LossFunction>(), std::vector<double>(), shapes);
    }
    frameObjectives_.push_back(std::move(frame));
  }
  measurementCount_ = frameOffsets_.back();
}

BodyLMObjective::~BodyLMObjective() = default;

// Gives each keyframe its own rows of the residuals and the Jacobian, across all parameter
// columns, because every keyframe depends on the same bones. Without needJacobian the matrix is
// left alone and the frames receive an empty block.
bool BodyLMObjective::computeView(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                                  cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const {
  if (needJacobian) jacobian.setTo(0.0);
  for (std::size_t k = 0; k < frames(); ++k) {
    const std::size_t begin = frameOffsets_[k];
    const std::size_t end = frameOffsets_[k + 1];
    if (begin == end) continue;  // a keyframe without matchings adds no rows
    // With offsets 0, 6, 6, 10, keyframe 2 writes rows 6 to 9.
    cn::pnp::ResidualRange slice(residuals.begin() + static_cast<std::ptrdiff_t>(begin),
                                 residuals.begin() + static_cast<std::ptrdiff_t>(end));
    cn::pnp::MatrixCv<double> block =
        needJacobian ? jacobian.view(begin, end, 0, paramCount()) : cn::pnp::MatrixCv<double>();
    computeViewForFrame(k, params, slice, block, needJacobian);
  }
  return true;
}

// params holds only the shared free values; the keyframe's global pose was already built into its
// objective by the constructor.
void BodyLMObjective::computeViewForFrame(std::size_t k, const std::vector<double>& params,
                                          cn::pnp::ResidualRange residuals,
                                          cn::pnp::MatrixCv<double>& jacobian,
                                          bool needJacobian) const {
  const Frame& frame = *frameObjectives_[k];
  if (!frame.objective) return;
  frame.objective->computeImpl(params, residuals, jacobian, needJacobian);
}

// Six entries per transform, the rotation in the first three. With two bones, entries 6 to 8 and
// 12 to 14 come out free and the rest stay fixed.
std::vector<bool> fixedAllButBoneRotations(std::size_t bonesCount) {
  std::vector<bool> mask(rg::details::calcParamCount(bonesCount), true);
  // Starts at 1 because slot 0 is the global transform, which BodyLMObjective requires to be
  // fixed.
  for (std::size_t t = 1; t <= bonesCount; ++t)
    for (std::size_t c = 0; c < 3; ++c) mask[6 * t + c] = false;
  return mask;
}

// Appends to the lists without clearing them, so callers pass empty vectors. A keyframe without
// matchings still gets an empty list, which keeps list k matched to keyframe k.
void matchingsToSurfaceImgPoints(const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                                 std::vector<std::vector<rg::SurfacePoint>>& points,
                                 std::vector<std::vector<glm::vec2>>& images) {
  points.resize(keyFrames.size());
  images.resize(keyFrames.size());
  for (std::size_t k = 0; k < keyFrames.size(); ++k)
    for (const auto& m : keyFrames[k].matchings) {
      points[k].push_back(m.surfacePoint);
      images[k].push_back(m.imgPos);
    }
}

// Joins the lists in keyframe order, for the steps that look at the points of all keyframes
// together.
std::vector<rg::SurfacePoint> flatten(const std::vector<std::vector<rg::SurfacePoint>>& points) {
  std::vector<rg::SurfacePoint> out;
  for (const auto& list : points) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Only bone matrices can differ from the input; modelArgs and the keyframes' model matrices pass
// through unchanged.
BodySolveResult solveBodyPnP(const rg::SceneHolder& holder, const mn::model::MWModel& /*faceModel*/,
                             const std::vector<double>& modelArgs,
                             const std::vector<glm::mat4>& boneTransforms,
                             const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                             std::size_t /*count*/) {
  const std::size_t bones = holder.getBonesCount();
  BodySolveResult result = resultWith(modelArgs, boneTransforms, keyFrames);
  // The size check must precede the loops below, which pair boneTransforms with the holder's bones
  // by index.
  if (boneTransforms.size() != bones || !allFinite(holder.getInitialGlobalTransform()) ||
      !validKeyFrames(holder, keyFrames))
    return result;
  for (const glm::mat4& bone : boneTransforms)
    if (!allFinite(bone)) return result;

  std::vector<std::vector<rg::SurfacePoint>> points;
  std::vector<std::vector<glm::vec2>> images;
  matchingsToSurfaceImgPoints(keyFrames, points, images);
  const std::vector<rg::SurfacePoint> allPoints = flatten(points);

  // Rotation and translation of every bone are parameters; scale and shear
  // are kept aside and re-applied to the solved rotations.
  rg::DecomposedTransformations pose;
  pose.reserve(bones + 1);
  // Slot 0 is a zero placeholder for the global transform, replaced per keyframe inside
  // BodyLMObjective. It shifts bone b to pose[b + 1].
  pose.emplace_back(glm::vec3(0.0f), glm::vec3(0.0f));
  std::vector<glm::dmat4> boneShapes;
  boneShapes.reserve(bones);
  for (const glm::mat4& bone : boneTransforms) {
    const rg::details::RigidAndShape parts = rg::details::splitRigidAndShape(bone);
    pose.push_back(parts.rigid);
    boneShapes.emplace_back(parts.shape);
  }

  // From here on the mask in split, not the one passed in, decides which parameters are free and
  // which bones count as fitted.
  const rg::detail::SplittedParams split =
      rg::detail::createSplittedParams(holder, allPoints, pose, fixedAllButBoneRotations(bones));
  if (split.notFixedParams.empty()) return result;

  // The targets are taken from the starting pose, so the penalties act on the change away from the
  // given bones.
  const std::vector<double> targets = rg::detail::decomposedTransformationsToParams(pose, split.fixedMask);
  const std::vector<double> weights =
      rg::detail::calculateParamChangePenalties(holder, split.fixedMask, allPoints, nullptr);
  // Serves as the starting point and receives the solution in place; split keeps the starting
  // values.
  std::vector<double> params = split.notFixedParams;
  const auto objective = boost::make_shared<BodyLMObjective>(holder, split, keyFrames, boneShapes);
  const cn::pnp::LMObjectiveWithPenalties penalized(objective, targets, weights);
  cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver(MAX_ITERATIONS, TOLERANCE);
  // No bone has been written yet, so result still equals the input here.
  if (!solver.run(params, penalized, /*useSvd=*/false) || !allFinite(params)) return result;

  rg::detail::SplittedParams solved = split;
  solved.notFixedParams.assign(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(split.notFixedParams.size()));
  const rg::DecomposedTransformations solvedPose =
      rg::detail::paramsToDecomposedTransformations(rg::detail::mergeParams(solved));
  for (std::size_t b = 0; b < bones; ++b) {
    // Skips the global slot: bone 1 starts at 12, and its rotation is entries 12 to 14.
    const std::size_t first = 6 * (b + 1);
    const bool fitted = !split.fixedMask[first] || !split.fixedMask[first + 1] || !split.fixedMask[first + 2];
    if (!fitted) continue;  // keeps the given matrix exactly
    const glm::mat4 rigid = math::toMat4<float>(solvedPose[b + 1].first, solvedPose[b + 1].second);
    // The shape stays the right-hand factor; swapping the two would scale or shear along different
    // axes.
    const glm::mat4 bone = rigid * glm::mat4(boneShapes[b]);
    // Earlier bones may already be overwritten in result, so a fresh one is built: the caller gets
    // either all fitted bones or none.
    if (!allFinite(bone)) return resultWith(modelArgs, boneTransforms, keyFrames);
    result.boneTransforms[b] = bone;
  }
  return result;
}

}  // namespace body
