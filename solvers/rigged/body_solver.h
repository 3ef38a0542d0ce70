#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "core/geo/surface_point.h"
#include "face/solver/matching.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"
#include "solvers/rigged/bone_transform_params.h"
#include "solvers/rigged/rigged_geo_lm_objective.h"

namespace mn::model {
class MWModel;  // the face model; the body solver only passes it through
}  // namespace mn::model

namespace rg {
class SceneHolder;
}  // namespace rg

namespace body {

struct BodySolveResult {
  std::vector<glm::mat4> modelMats;       // each keyframe's model matrix, unchanged
  std::vector<glm::mat4> boneTransforms;  // one solved local transform per bone
  std::vector<double> modelArgs;          // the model arguments passed in, unchanged
};

// The reprojection errors of every keyframe's matchings, stacked keyframe
// after keyframe (rows frameOffsets[k] .. frameOffsets[k + 1]), for one
// shared set of free pose parameters. In keyframe k the global transform is
// the keyframe's own model matrix (its rigid part from the six global
// parameters, which must all be fixed, its scale or shear kept aside) and
// the bones follow the shared parameters, their local transforms
// right-multiplied by boneShapes (empty: none). Plain squared errors, no
// robust loss; the Jacobian is the rigged objective's numeric one.
//
// The holder, the split and the keyframes must outlive the objective.
// Throws rg::RiggedProblemError when a global parameter is free or sizes
// disagree.
class BodyLMObjective : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
 public:
  BodyLMObjective(const rg::SceneHolder& holder, const rg::detail::SplittedParams& split,
                  const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                  const std::vector<glm::dmat4>& boneShapes = {});
  ~BodyLMObjective() override;

  std::size_t frames() const { return frameOffsets_.size() - 1; }
  const std::vector<std::size_t>& frameOffsets() const { return frameOffsets_; }

  bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                   cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const override;
  // Keyframe k's residual slice and Jacobian block.
  void computeViewForFrame(std::size_t k, const std::vector<double>& params,
                           cn::pnp::ResidualRange residuals, cn::pnp::MatrixCv<double>& jacobian,
                           bool needJacobian) const;

 private:
  struct Frame;

  const rg::SceneHolder* sceneHolder_;
  const rg::detail::SplittedParams* splittedParams_;
  const std::vector<mn::solver::KeyFrameMatchings>* keyFrames_;
  std::vector<std::size_t> frameOffsets_;
  std::vector<std::unique_ptr<Frame>> frameObjectives_;
};

// Fits the rotations of the bones of a rigged body to the matchings of
// several keyframes at once. Each keyframe places the body by its own model
// matrix (Mvp model) and views it through its view and projection; the
// bones' rotations are shared by all keyframes, start at the given local
// transforms and are pulled toward them (weight 5 per angle). Only bones
// that move some matched point (or have a descendant that does) are fitted;
// bone translations and every scale or shear of the given matrices are
// kept. Levenberg-Marquardt, at most 6 iterations.
//
// faceModel and count are accepted for the callers' convenience and not
// used. modelMats and modelArgs of the result equal their inputs. With no
// free rotation, malformed input (bone count, corners beyond the geometry,
// non-finite numbers) or a failed or non-finite fit, boneTransforms are the
// given ones. Bones that were not fitted come back exactly as given.
BodySolveResult solveBodyPnP(const rg::SceneHolder& holder, const mn::model::MWModel& faceModel,
                             const std::vector<double>& modelArgs,
                             const std::vector<glm::mat4>& boneTransforms,
                             const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                             std::size_t count);

// The mask that frees exactly the three rotation angles of every bone.
std::vector<bool> fixedAllButBoneRotations(std::size_t bonesCount);

// Per keyframe, the surface points and image points of its matchings, in
// order; flatten concatenates per-keyframe lists.
void matchingsToSurfaceImgPoints(const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                                 std::vector<std::vector<rg::SurfacePoint>>& points,
                                 std::vector<std::vector<glm::vec2>>& images);
std::vector<rg::SurfacePoint> flatten(const std::vector<std::vector<rg::SurfacePoint>>& points);

}  // namespace body
