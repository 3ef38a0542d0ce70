/*
 * Connects tracked point pairs with the face solver. solveFacePnP packs the pairs and the starting
 * pose into a single keyframe, runs Solver on it and copies the outcome into the tracker's result;
 * findInliers projects the deformed surface points and keeps those close to their image points.
 * The two loop over different lists, so their size checks point in opposite directions: the first
 * tolerates surplus surface points, the second surplus image points.
 */
#include "face/solver/solve_face_pnp.h"

#include <cmath>
#include <string>

#include <glm/vec4.hpp>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/mw_model.h"
#include "face/solver/mn_analytic_objective.h"
#include "face/solver/solver_exception.h"

namespace mn::solver {

// The header's extern declaration gives this const object external linkage; without it the
// definition would be local to its translation unit.
const std::vector<boost::shared_ptr<cn::pnp::LossFunction>> LOSS_FUNCTIONS{
    boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HuberLoss())};

bool solveFacePnP(const model::HModel& model, const rg::Geo& geo,
                  const model::HModelOptions& options,
                  const std::vector<std::vector<double>>& argsHistory, double residualsScale,
                  const cn::scene::Mvp& mvp, const std::vector<bool>& fixedDoF,
                  const std::vector<std::uint64_t>& fixedArgsIds,
                  const SmoothingConfig& smoothingConfig, bool estimateFocalLength,
                  const std::vector<rg::SurfacePoint>& surfacePoints,
                  const std::vector<glm::vec2>& imagePoints,
                  const std::vector<double>& helperTolerances,
                  ot::tracking::ExecutorResult& result) {
  if (surfacePoints.size() < imagePoints.size())
    throw SolverException(std::to_string(imagePoints.size()) + " image points but only " +
                          std::to_string(surfacePoints.size()) + " surface points");
  // Checked before the matrix is split into angles and translation, so that no NaN or infinity
  // enters the start pose.
  if (!math::allFinite(mvp.model)) throw SolverException("the starting model matrix is not finite");

  KeyFrameMatchings keyFrame;
  keyFrame.matchings.reserve(imagePoints.size());
  for (std::size_t i = 0; i < imagePoints.size(); ++i)
    keyFrame.matchings.push_back(Matching{imagePoints[i], surfacePoints[i]});
  keyFrame.mvp = mvp;
  keyFrame.initialTransform = math::toEulerAnglesAndTranslation<float>(mvp.model);

  Solver solver(model, geo, argsHistory, residualsScale, options, fixedArgsIds, LOSS_FUNCTIONS,
                helperTolerances, smoothingConfig);
  SolverArguments arguments;
  arguments.keyFrames.push_back(std::move(keyFrame));
  arguments.currentKeyFrame = 0;
  arguments.fixedDoF = fixedDoF;
  arguments.estimateFocalLength = estimateFocalLength;
  // Makes no difference with one keyframe, which is also the current one.
  arguments.currentFocalLengthOnly = false;

  const SolverResult solved = solver.solve(arguments);
  // Copied whether or not the solve succeeded, so callers must look at the returned flag to tell
  // the cases apart.
  result.transforms = solved.transforms;
  result.projectionScale = solved.focalLength;
  result.modelArgs = solved.modelArgs;
  return solved.success;
}

std::vector<std::uint64_t> findInliers(const SolverFaceModelI& solverFaceModel,
                                       const std::vector<double>& modelArgs,
                                       const glm::mat4& matrix,
                                       const std::vector<rg::SurfacePoint>& surfacePoints,
                                       const std::vector<glm::vec2>& imagePoints,
                                       double threshold) {
  if (imagePoints.size() < surfacePoints.size())
    throw SolverException(std::to_string(surfacePoints.size()) + " surface points but only " +
                          std::to_string(imagePoints.size()) + " image points");
  const model::MWModel& model = solverFaceModel.mods();
  const rg::Geo& geo = solverFaceModel.modelGeometry();
  if (modelArgs.size() > model.argsCount())
    throw SolverException("expected at most " + std::to_string(model.argsCount()) +
                          " model arguments, got " + std::to_string(modelArgs.size()));
  const glm::dmat4 m(matrix);
  // Comparing squares avoids a square root. With threshold 3 the limit is 9: an offset of (2, 2)
  // gives 8 and is kept, (3, 1) gives 10 and is not.
  const double thresholdSq = threshold * threshold;
  std::vector<std::uint64_t> inliers;
  for (std::size_t i = 0; i < surfacePoints.size(); ++i) {
    // deformSurfacePoint requires indices valid for both the geometry and the model, so each
    // corner is tested against both before the call. A bad index throws, and the inliers gathered
    // so far are lost.
    for (const std::size_t idx : surfacePoints[i].pointIdxs)
      if (idx >= geo.pointsCount() || idx >= model.verticesCount())
        throw SolverException("surface point index " + std::to_string(idx) +
                              " is outside the face model");
    const glm::dvec3 p = deformSurfacePoint(model, geo, modelArgs, surfacePoints[i]);
    const glm::dvec4 h = m * glm::dvec4(p, 1.0);
    if (h.w == 0.0) continue;
    // The projection is computed in double and narrowed to float only here, to match the image
    // points.
    const float x = static_cast<float>(h.x / h.w);
    const float y = static_cast<float>(h.y / h.w);
    const float dx = x - imagePoints[i].x;
    const float dy = y - imagePoints[i].y;
    const float d2 = dx * dx + dy * dy;
    // A NaN distance compares false, so such a point is left out.
    if (thresholdSq >= static_cast<double>(d2)) inliers.push_back(i);
  }
  return inliers;
}

}  // namespace mn::solver
