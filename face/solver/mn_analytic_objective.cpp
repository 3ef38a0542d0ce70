/*
 * Computes the pixel residuals of all pins in all keyframes, with analytic derivatives, for a
 * least-squares solver over head poses, face arguments and optionally a focal length. The
 * constructor reduces each pin to a neutral point and one displacement per argument. On each
 * evaluation computeImpl expands the free parameters to the full vector and gives every keyframe
 * its block of rows, and computeFrame deforms, poses and projects the cached points. The full
 * vector holds six pose values per keyframe, then the arguments, then the focal length. The cached
 * points do not follow later changes to the geometry or the surface points.
 */
#include "face/solver/mn_analytic_objective.h"

#include <array>
#include <optional>
#include <string>

#include <glm/mat3x3.hpp>

#include "core/geo/geo.h"
#include "face/model/hmodel.h"
#include "face/solver/solver_exception.h"
#include "solvers/pnp/pnp_objective.h"
#include "solvers/pnp/rigid_pose_solvers.h"

namespace mn::solver {
namespace {

std::size_t totalMatchings(const SolverArguments& arguments) {
  std::size_t n = 0;
  for (const auto& kf : arguments.keyFrames) n += kf.matchings.size();
  return n;
}

// Both limits matter because the same index goes to geo.point and to model.grad.
void checkSurfacePoint(const model::HModel& model, const rg::Geo& geo,
                       const rg::SurfacePoint& sp) {
  for (const std::size_t idx : sp.pointIdxs) {
    if (idx >= geo.pointsCount() || idx >= model.verticesCount())
      throw SolverException("surface point index " + std::to_string(idx) +
                            " is outside the face model (" + std::to_string(geo.pointsCount()) +
                            " points)");
  }
}

}  // namespace

// Multiplying from the left flips the z of the result: where m yields (1, 2, -5), the product
// yields (1, 2, 5). For a view that looks along negative z, points in front of the camera thus get
// positive depth.
glm::dmat4 negateZ(const glm::dmat4& m) {
  static const glm::dmat4 negateZMatrix = [] {
    glm::dmat4 d(1.0);
    d[2][2] = -1.0;
    return d;
  }();
  return negateZMatrix * m;
}

// Blends the three deformed corners by their barycentric weights. No activation is applied, so
// args must already be model arguments, whereas fillGrad takes solver parameters.
glm::dvec3 deformSurfacePoint(const model::HModel& model, const rg::Geo& geo,
                              const std::vector<double>& args,
                              const rg::SurfacePoint& surfacePoint) {
  glm::dvec3 result(0.0);
  for (int i = 0; i < 3; ++i) {
    const std::size_t idx = surfacePoint.pointIdxs[i];
    const glm::dvec3 point(geo.point(idx));
    result += static_cast<double>(surfacePoint.barycentric[i]) * model.apply(args, idx, point);
  }
  return result;
}

void fillGrad(const model::HModel& model, const std::vector<double>& modelParams,
              const rg::SurfacePoint& surfacePoint,
              const std::vector<std::shared_ptr<ActivationFunction>>& activations,
              std::vector<glm::dvec3>& grads) {
  const std::size_t argsCount = model.argsCount();
  grads.assign(argsCount, glm::dvec3(0.0));
  for (int i = 0; i < 3; ++i) {
    const double w = surfacePoint.barycentric[i];
    // The gradient of a model linear in its arguments does not depend on where it is taken, so
    // parameters can be passed here without activation.
    const std::vector<glm::dvec3> g = model.grad(modelParams, surfacePoint.pointIdxs[i]);
    for (std::size_t a = 0; a < argsCount; ++a) grads[a] += w * g[a];
  }
  // Chain rule from argument to parameter: with an ELU of alpha 0.1, a parameter of -1 scales the
  // gradient by 0.1 / e, about 0.037. The activations must cover every argument.
  for (std::size_t a = 0; a < argsCount; ++a)
    grads[a] *= activations[a]->calcDerivative(modelParams[a]);
}

MNAnalyticObjective::MNAnalyticObjective(
    const model::HModel& model, const rg::Geo& geo, const SolverArguments& arguments,
    const std::vector<std::shared_ptr<ActivationFunction>>& activations,
    const cn::pnp::ParametersFixer& fixer, const boost::shared_ptr<cn::pnp::LossFunction>& loss,
    const std::vector<double>& helperTolerances)
    : ObjectiveFunctionWithLoss(fixer.notFixedSize(), 2 * totalMatchings(arguments),
                                boost::shared_ptr<cn::pnp::LossFunction>(
                                    new cn::pnp::HelpersLoss(helperTolerances, loss))),
      m_model(model),
      m_geo(geo),
      m_arguments(arguments),
      m_activations(activations),
      m_fixer(fixer),
      m_useRodrigues(cn::pnp::shouldUseRodrigues(arguments.fixedDoF)),
      m_argsCount(model.argsCount()) {
  // computeFrame indexes the activations up to m_argsCount without a test. Extra entries are
  // accepted and ignored.
  if (activations.size() < m_argsCount)
    throw SolverException("the face model has " + std::to_string(m_argsCount) +
                          " arguments but only " + std::to_string(activations.size()) +
                          " activations are given");
  const std::size_t n = totalMatchings(arguments);
  m_neutral.reserve(n);
  m_displacements.reserve(n * m_argsCount);
  m_firstMatching.reserve(arguments.keyFrames.size());
  // The model is linear in its arguments: apply(args, v, p) = p + G_v args
  // with G_v = grad(., v), so each matching's deformed point is
  // neutral + D args with D = sum of weight * G over its corners.
  const std::vector<double> zeros(m_argsCount, 0.0);
  for (const auto& kf : arguments.keyFrames) {
    // Position of the keyframe's first pin in the flat arrays: keyframes with 3 and 2 pins get 0
    // and 3. A keyframe without pins still needs its entry, since the lookup is by keyframe index.
    m_firstMatching.push_back(m_neutral.size());
    for (const auto& matching : kf.matchings) {
      const rg::SurfacePoint& sp = matching.surfacePoint;
      checkSurfacePoint(model, geo, sp);
      glm::dvec3 neutral(0.0);
      const std::size_t first = m_displacements.size();
      // Displacements are stored pin by pin: the vector of pin n for argument a sits at n *
      // m_argsCount + a, the layout computeFrame relies on.
      m_displacements.resize(first + m_argsCount, glm::dvec3(0.0));
      for (int i = 0; i < 3; ++i) {
        const double w = sp.barycentric[i];
        neutral += w * glm::dvec3(geo.point(sp.pointIdxs[i]));
        const std::vector<glm::dvec3> g = model.grad(zeros, sp.pointIdxs[i]);
        for (std::size_t a = 0; a < m_argsCount; ++a) m_displacements[first + a] += w * g[a];
      }
      m_neutral.push_back(neutral);
    }
  }
}

bool MNAnalyticObjective::computeImpl(const std::vector<double>& params,
                                      cn::pnp::ResidualRange residuals,
                                      cn::pnp::MatrixCv<double>& jacobian,
                                      bool needJacobian) const {
  const std::vector<double> full = m_fixer.mergeParams(params);
  const std::size_t keyFrames = m_arguments.keyFrames.size();
  const std::size_t poseParamsCount = 6 * keyFrames;
  // With 2 keyframes and 50 arguments, the arguments occupy full[12] to full[61] and the focal
  // length, if estimated, full[62].
  const std::vector<double> modelParams(full.begin() + poseParamsCount,
                                        full.begin() + poseParamsCount + m_argsCount);
  std::size_t offset = 0;
  for (std::size_t k = 0; k < keyFrames; ++k) {
    const KeyFrameMatchings& kf = m_arguments.keyFrames[k];
    const std::size_t rows = 2 * kf.matchings.size();
    double focal = 0.0;
    // A focal value of 0 tells computeFrame to keep the focal lengths of the projection matrix.
    // With currentFocalLengthOnly set, that applies to all keyframes but the current one.
    if (m_arguments.estimateFocalLength &&
        (!m_arguments.currentFocalLengthOnly || k == m_arguments.currentKeyFrame))
      focal = full[poseParamsCount + m_argsCount];
    cn::pnp::ResidualRange frameResiduals(residuals.begin() + offset,
                                          residuals.begin() + offset + rows);
    if (needJacobian && rows > 0) {
      // The view lets computeFrame count rows from 0 while keeping all columns. Pose columns of
      // other keyframes are not written, so those entries must be zero on entry.
      cn::pnp::MatrixCv<double> frameJacobian =
          jacobian.view(offset, offset + rows, 0, jacobian.cols());
      computeFrame(modelParams, full.data() + 6 * k, kf.matchings, kf.mvp, k, focal,
                   poseParamsCount, frameResiduals, frameJacobian, true);
    } else if (rows > 0) {
      // The matrix only fills the parameter here; with needJacobian false, computeFrame does not
      // touch it.
      computeFrame(modelParams, full.data() + 6 * k, kf.matchings, kf.mvp, k, focal,
                   poseParamsCount, frameResiduals, jacobian, false);
    }
    offset += rows;
  }
  return true;
}

void MNAnalyticObjective::computeFrame(const std::vector<double>& modelParams, const double* pose,
                                       const std::vector<Matching>& matchings,
                                       const cn::scene::Mvp& mvp, std::size_t keyFrameIndex,
                                       double focalLength, std::size_t poseParamsCount,
                                       cn::pnp::ResidualRange residuals,
                                       cn::pnp::MatrixCv<double>& jacobian,
                                       bool needJacobian) const {
  const std::size_t A = m_argsCount;
  std::vector<double> args(A);
  std::vector<double> argDerivatives(needJacobian ? A : 0);
  for (std::size_t a = 0; a < A; ++a) {
    args[a] = m_activations[a]->calcFunction(modelParams[a]);
    if (needJacobian) argDerivatives[a] = m_activations[a]->calcDerivative(modelParams[a]);
  }

  const glm::dvec3 rotation(pose[0], pose[1], pose[2]);
  const glm::dvec3 translation(pose[3], pose[4], pose[5]);
  std::optional<std::array<glm::dmat3, 3>> dR;
  const glm::dmat4 model = cn::pnp::PnPObjective::createModelAndDifferential(
      rotation, translation, needJacobian, m_useRodrigues, &dR);
  const glm::dmat3 R(model);

  const glm::dmat4 V = negateZ(glm::dmat4(mvp.view));
  const glm::dmat3 V3(V);
  const glm::dmat4 P(mvp.projection);
  double fx = P[0][0], fy = P[1][1];
  // An estimated focal length replaces both axes, while the offsets below still come from the
  // projection matrix.
  if (focalLength != 0.0) fx = fy = focalLength;
  // In a projection that divides by -z, the third column contributes P[2][0] * z / -z, which is
  // the constant -P[2][0]. The division below uses the flipped, positive depth, so the constant is
  // added separately.
  const double ox = -P[2][0], oy = -P[2][1];

  // Free columns of this keyframe's pose, of the arguments and of the focal
  // length (UNDEFINED_IDX when fixed).
  constexpr std::size_t NONE = cn::pnp::ParametersFixer::UNDEFINED_IDX;
  std::array<std::size_t, 6> poseColumns{};
  std::vector<std::size_t> argColumns;
  std::size_t focalColumn = NONE;
  if (needJacobian) {
    for (std::size_t j = 0; j < 6; ++j)
      poseColumns[j] = m_fixer.allToNotFixedIdx(6 * keyFrameIndex + j);
    argColumns.resize(A);
    for (std::size_t a = 0; a < A; ++a)
      argColumns[a] = m_fixer.allToNotFixedIdx(poseParamsCount + a);
    // Relies on the focal length being free and last in the full vector, which makes its column
    // the last free one.
    if (focalLength != 0.0) focalColumn = m_fixer.notFixedSize() - 1;
  }

  const std::size_t first = m_firstMatching[keyFrameIndex];
  auto out = residuals.begin();
  for (std::size_t i = 0; i < matchings.size(); ++i) {
    const glm::dvec3* D = m_displacements.data() + (first + i) * A;
    glm::dvec3 p = m_neutral[first + i];
    for (std::size_t a = 0; a < A; ++a) p += args[a] * D[a];
    const glm::dvec3 q = R * p + translation;
    const glm::dvec3 c = V3 * q + glm::dvec3(V[3]);
    // A depth of exactly 0 is replaced by 1 to keep the divisions finite; the derivatives use the
    // same w.
    const double w = c.z == 0.0 ? 1.0 : c.z;
    const double cxw = c.x / w, cyw = c.y / w;
    // Projected minus pinned position: with fx = 1000, c.x = 1, w = 10, ox = 320 and a pin at 400,
    // the residual is 20.
    out[2 * i] = fx * cxw + ox - static_cast<double>(matchings[i].imgPos.x);
    out[2 * i + 1] = fy * cyw + oy - static_cast<double>(matchings[i].imgPos.y);
    if (!needJacobian) continue;

    // d u / d q = Ju V3 and d v / d q = Jv V3, Ju = (fx/w, 0, -fx c.x/w^2),
    // Jv = (0, fy/w, -fy c.y/w^2).
    const glm::dvec3 ju(fx / w, 0.0, -fx * cxw / w);
    const glm::dvec3 jv(0.0, fy / w, -fy * cyw / w);
    // Uses dot(ju, V3 * dq) = dot(transpose(V3) * ju, dq): the camera rotation is applied once per
    // pin, and each column below then needs only its own dq.
    const glm::dvec3 gu = glm::transpose(V3) * ju;
    const glm::dvec3 gv = glm::transpose(V3) * jv;
    double* rowU = jacobian.rowPtr(2 * i);
    double* rowV = jacobian.rowPtr(2 * i + 1);
    for (std::size_t j = 0; j < 3; ++j) {
      if (poseColumns[j] == NONE) continue;
      // The rotation derivative acts on the deformed point before posing; the translation does not
      // depend on the rotation and drops out.
      const glm::dvec3 dq = (*dR)[j] * p;
      rowU[poseColumns[j]] = glm::dot(gu, dq);
      rowV[poseColumns[j]] = glm::dot(gv, dq);
    }
    for (std::size_t j = 0; j < 3; ++j) {
      if (poseColumns[3 + j] == NONE) continue;
      // Moving translation component j shifts q by the unit vector j, so the dot product reduces
      // to one component of the gradient.
      rowU[poseColumns[3 + j]] = gu[static_cast<int>(j)];
      rowV[poseColumns[3 + j]] = gv[static_cast<int>(j)];
    }
    // d q / d param a = R D_a act_a'.
    const glm::dvec3 hu = glm::transpose(R) * gu;
    const glm::dvec3 hv = glm::transpose(R) * gv;
    for (std::size_t a = 0; a < A; ++a) {
      const std::size_t col = argColumns[a];
      if (col == NONE) continue;
      rowU[col] = glm::dot(hu, D[a]) * argDerivatives[a];
      rowV[col] = glm::dot(hv, D[a]) * argDerivatives[a];
    }
    if (focalColumn != NONE) {
      // The residual is focal * cxw plus terms free of the focal length, so its derivative is cxw
      // itself.
      rowU[focalColumn] = cxw;
      rowV[focalColumn] = cyw;
    }
  }
}

}  // namespace mn::solver
