#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"
#include "solvers/rigged/rigged_geo_lm_objective.h"

namespace rg {

class RiggedGeo;
class SceneHolder;
struct SurfacePoint;

// Weights of the penalties that hold a tracked rigged pose near the pose at
// the start of the solve. A weight counts as set when it is finite and not
// 0; 0 or a non-finite weight switches its penalty off.
struct SmoothingConfig {
  SmoothingConfig(float depth, float xyTranslations, float rotations, float boneRotations,
                  float boneTranslations)
      : depth(depth),
        xyTranslations(xyTranslations),
        rotations(rotations),
        boneRotations(boneRotations),
        boneTranslations(boneTranslations) {}
  SmoothingConfig(const SmoothingConfig&) = default;
  SmoothingConfig& operator=(const SmoothingConfig&) = default;

  float depth;             // global origin along the camera's z axis
  float xyTranslations;    // global origin along the camera's x and y axes
  float rotations;         // rotation angle of the global transform
  float boneRotations;     // rotation angles of the bones
  float boneTranslations;  // translations of the bones
};

// True when the weight switches its penalty on: finite and not 0.
bool smoothingWeightSet(float weight);

// A copy of config with every weight set to 0 whose penalty cannot change
// under the fixed mask (depth and x-y when translation 3..5 are all fixed,
// rotations when 0..2 are, bone weights when every bone's rotations, or
// translations, are fixed or there are no bones) or that is not finite.
SmoothingConfig nullifyPointless(SmoothingConfig config, const std::vector<bool>& fixedMask);

// Number of penalty rows config yields under fixedMask: one per set weight,
// two for x-y translations (an x row and a y row).
std::size_t countNonZeroAndNotPointless(const SmoothingConfig& config, const std::vector<bool>& fixedMask);

// The rigged reprojection objective (robust loss applied) followed by
// penalty rows that measure how far the pose moved from the reference pose
// (the pose of the initial free parameters), in this order, each only when
// its weight is set:
//   depth            depth * (T.z - T0.z)
//   bone rotations   boneRotations * sum_bones angle_b^2 / bones
//   bone translations boneTranslations * sum_bones |t_b - t0_b|^2 / bones
//   rotations        rotations * angle_global
//   x translation    xyTranslations * (T.x - T0.x)
//   y translation    xyTranslations * (T.y - T0.y)
// T is the global origin in camera coordinates (view * G) and angle_t the
// rotation angle between a transform's rotation and its reference rotation.
// Penalty rows bypass the robust loss; their derivatives are forward
// differences with step 0.01, except the bone-translation row's, which is
// analytic.
//
// Holds the reprojection objective by value; the scene holder's geometry
// and the point lists must outlive it. Immutable after construction.
class RiggedGeoLMObjectiveWithSmoothing
    : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
 public:
  RiggedGeoLMObjectiveWithSmoothing(const SmoothingConfig& config,
                                    const std::vector<double>& initialFreeParams,
                                    const SceneHolder& holder, const glm::mat4& viewMat,
                                    const glm::mat4& projectionMat,
                                    const std::vector<SurfacePoint>& surfacePoints,
                                    const std::vector<glm::vec2>& imagePoints,
                                    const std::vector<double>& fixedParams,
                                    const std::vector<bool>& fixedMask,
                                    const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                    const std::vector<double>& helperTolerances);

  bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                   cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const override;
  // The reprojection rows pass the loss's row factors through (so a solve
  // runs the loss once per point); the penalty rows are computed as in
  // computeView.
  bool computeWithFactors(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                          cn::pnp::MatrixCv<double>& jacobian, bool needJacobian,
                          cn::pnp::LossFactors& factors) const override;

  // The reprojection objective's share of inliers (see
  // ObjectiveFunctionWithLoss::getInliersCoeff).
  float getInliersCoeff(const std::vector<double>& params, double threshold) const;

  const RiggedGeoLMObjective& reprojection() const { return objective_; }
  const SmoothingConfig& config() const { return config_; }

  // The penalties at a full parameter vector.
  double calcDepthPenalty(const std::vector<double>& allParams) const;
  double calcXTranslationPenalty(const std::vector<double>& allParams) const;
  double calcYTranslationPenalty(const std::vector<double>& allParams) const;
  double calcRotationsPenalty(const std::vector<double>& allParams) const;
  double calcBoneRotationsPenalty(const std::vector<double>& allParams) const;
  double calcBoneTranslationsPenalty(const std::vector<double>& allParams) const;
  // Rotation angle (radians, single precision, 0 .. 2 pi) between group t's
  // rotation and its reference rotation.
  float getAngleDiff(const std::vector<double>& allParams, std::size_t t) const;

 private:
  using Penalty = double (RiggedGeoLMObjectiveWithSmoothing::*)(const std::vector<double>&) const;

  bool evaluate(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                cn::pnp::MatrixCv<double>& jacobian, bool needJacobian,
                cn::pnp::LossFactors* factors) const;

  void fillPenalties(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                     cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const;
  void fillPenalty(Penalty penalty, const std::vector<std::size_t>& affectedParams,
                   cn::pnp::ResidualRange residuals, cn::pnp::MatrixCv<double>& jacobian,
                   bool needJacobian, std::vector<double>& allParams, std::size_t row) const;
  glm::dvec4 originInCamera(const std::vector<double>& allParams) const;

  RiggedGeoLMObjective objective_;
  SmoothingConfig config_;
  std::vector<double> initialParams_;
  std::vector<glm::quat> initialRotationsInv_;
  std::vector<std::size_t> notFixedToAll_;
  std::vector<std::size_t> allToNotFixed_;
  std::vector<std::size_t> depthParams_;
  std::vector<std::size_t> xyTranslationsParams_;
  std::vector<std::size_t> rotationsParams_;
  std::vector<std::size_t> boneTranslationsParams_;
  std::vector<std::size_t> boneRotationsParams_;
  glm::dmat4 viewMat_;
  glm::dmat4 initialViewGlobal_;
  double bonesCountInv_;
};

// Breadth-first distances (in hierarchy edges) from the bones that
// influence flat point `point` to every bone, saturating at `initial`.
std::vector<std::size_t> getBonesDistancies(const std::vector<std::list<std::size_t>>& adjacency,
                                            const RiggedGeo& riggedGeo, std::size_t point,
                                            std::size_t initial);

// The undirected bone adjacency of the geometry's bones forest.
std::vector<std::list<std::size_t>> bonesForestToAdjacencyList(const RiggedGeo& riggedGeo);

}  // namespace rg

namespace rg::detail {

// One change-penalty weight per free parameter (false flags of fixedMask),
// in free order: 0 for the global transform; for a bone parameter 5 when no
// pin is dragged, else max(0.3, sum_k w_k * D_k(bone)) with D_k the
// hierarchy distance (saturating at 7) from the bones that influence the
// dragged pin's corner k and w_k its barycentric weights. A dragged-pin
// index beyond the points counts as none.
std::vector<double> calculateParamChangePenalties(const rg::SceneHolder& holder,
                                                  const std::vector<bool>& fixedMask,
                                                  const std::vector<rg::SurfacePoint>& points,
                                                  const std::size_t* draggedPin);

}  // namespace rg::detail
