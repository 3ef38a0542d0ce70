#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/surface_point.h"
#include "core/scene/mvp.h"
#include "face/solver/activation_function.h"
#include "face/solver/matching.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function_with_loss.h"
#include "solvers/lsq/parameters_fixer.h"

namespace rg {
class Geo;
}
namespace mn::model {
class HModel;
}

namespace mn::solver {

// The input of one face solve.
//   keyFrames: at least one; their order fixes the parameter and residual
//     layout.
//   currentKeyFrame: index into keyFrames of the keyframe being worked on
//     (its view anchors the pose smoothing and its projection the start
//     focal length).
//   fixedDoF: six pose flags, rotation x, y, z then translation x, y, z,
//     true = fixed, applied to every keyframe.
//   estimateFocalLength: the focal length (projection [0][0] units) is a
//     parameter; with currentFocalLengthOnly only the current keyframe is
//     projected with it, the others keep their own projections.
struct SolverArguments {
  std::vector<KeyFrameMatchings> keyFrames;
  std::uint64_t currentKeyFrame = 0;
  std::vector<bool> fixedDoF = std::vector<bool>(6, false);
  bool estimateFocalLength = false;
  bool currentFocalLengthOnly = false;
};

// Reprojection residuals of the face model over the keyframes of a
// SolverArguments, with their analytic Jacobian.
//
// Full parameter vector (K keyframes, A model arguments, f = 1 with focal
// estimation): 6k..6k+2 rotation of keyframe k (a rotation vector when
// cn::pnp::shouldUseRodrigues(fixedDoF), else Euler angles x, y, z with
// R = Rz Ry Rx), 6k+3..6k+5 its translation, 6K + a the parameter of model
// argument a (argument = activation_a(parameter)), 6K + A the focal length.
// The objective sees the free parameters of `fixer` only.
//
// Residuals: per keyframe in order, per matching in order, x then y:
//   p = deformed surface point (model space, double), q = R p + t,
//   c = V (q, 1) with V = negateZ(camera view) (no division by V[3][3]),
//   w = c.z (1 when exactly 0), u = fx c.x / w + ox, v = fy c.y / w + oy,
// with fx = fy = the focal length when it is solved for this keyframe,
// otherwise the projection's [0][0] and [1][1]; ox = -P[2][0],
// oy = -P[2][1]. Residual = (u, v) - image point. The Jacobian is the exact
// derivative of these residuals (d c = V3 d q, V3 the upper-left 3x3 of V).
//
// The residuals pass through a cn::pnp::HelpersLoss of helperTolerances
// around `loss`: the last 2 * helperTolerances.size() rows are helper points
// (the last matchings of the last keyframe).
//
// Keeps references to model, geo, arguments, activations and fixer, which
// must outlive it unchanged. The model is linear, so the constructor
// gathers, per matching, the neutral position and the 3 x A block of
// displacements of its surface point once; an evaluation then costs O(A)
// per matching. Throws SolverException for a surface point index outside
// the geometry or the model, or fewer activations than arguments.
// Evaluation keeps no mutable state.
class MNAnalyticObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
 public:
  MNAnalyticObjective(const model::HModel& model, const rg::Geo& geo,
                      const SolverArguments& arguments,
                      const std::vector<std::shared_ptr<ActivationFunction>>& activations,
                      const cn::pnp::ParametersFixer& fixer,
                      const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                      const std::vector<double>& helperTolerances);

  bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                   cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const override;

  // The rows of keyframe `keyFrameIndex` (residuals and jacobian are views of
  // its rows). modelParams: the A argument parameters; pose: its six full
  // parameters; focalLength 0 means the keyframe's own projection.
  void computeFrame(const std::vector<double>& modelParams, const double* pose,
                    const std::vector<Matching>& matchings, const cn::scene::Mvp& mvp,
                    std::size_t keyFrameIndex, double focalLength, std::size_t poseParamsCount,
                    cn::pnp::ResidualRange residuals, cn::pnp::MatrixCv<double>& jacobian,
                    bool needJacobian) const;

  bool useRodrigues() const { return m_useRodrigues; }

 private:
  const model::HModel& m_model;
  const rg::Geo& m_geo;
  const SolverArguments& m_arguments;
  const std::vector<std::shared_ptr<ActivationFunction>>& m_activations;
  const cn::pnp::ParametersFixer& m_fixer;
  bool m_useRodrigues;
  std::size_t m_argsCount;
  std::vector<std::size_t> m_firstMatching;  // per keyframe, into the gathered data
  std::vector<glm::dvec3> m_neutral;         // per matching
  std::vector<glm::dvec3> m_displacements;   // per matching, A entries
};

// Model-space position of a surface point under model arguments `args`:
// sum over the three corners of weight * model.apply(args, index, point).
// Preconditions: indices below geo.pointsCount() and model.verticesCount().
glm::dvec3 deformSurfacePoint(const model::HModel& model, const rg::Geo& geo,
                              const std::vector<double>& args, const rg::SurfacePoint& surfacePoint);

// d deformSurfacePoint / d parameter a for every argument: the weighted
// model gradients times activation_a'(modelParams[a]). `grads` is resized to
// the model's argument count.
void fillGrad(const model::HModel& model, const std::vector<double>& modelParams,
              const rg::SurfacePoint& surfacePoint,
              const std::vector<std::shared_ptr<ActivationFunction>>& activations,
              std::vector<glm::dvec3>& grads);

// diag(1, 1, -1, 1) * m: m with its third row negated, so that points in
// front of a camera looking along -z get a positive depth.
glm::dmat4 negateZ(const glm::dmat4& m);

}  // namespace mn::solver
