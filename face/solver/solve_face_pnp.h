#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "core/geo/surface_point.h"
#include "core/scene/mvp.h"
#include "face/solver/solver.h"
#include "solvers/lsq/loss_function.h"
#include "tracking/executor/executor_result.h"

namespace rg {
class Geo;
}
namespace mn::model {
class HModel;
class MWModel;
struct HModelOptions;
}  // namespace mn::model

namespace mn::solver {

// The tracked face model as the tracking engine sees it; implemented by the
// face-tracking node.
class SolverFaceModelI {
 public:
  virtual ~SolverFaceModelI() = default;

  // The expression model in use and the neutral geometry it deforms.
  virtual const model::MWModel& mods() const = 0;
  virtual const rg::Geo& modelGeometry() const = 0;
  // The residual scale handed to solveFacePnP for this frame.
  virtual double residualsWeightScaleAt(double frame) const = 0;
  // False: the last two arguments (blinking) are held fixed.
  virtual bool blinkingEnabled() const = 0;
  // The tracking options of the expression model (activations and
  // regularisations, mods()'s argument count); null when the model has none,
  // and the tracker then fits with identity activations and no
  // regularisation.
  virtual const model::HModelOptions* trackingOptions() const { return nullptr; }
};

// The loss cascade of the one-frame solve: one Huber loss.
extern const std::vector<boost::shared_ptr<cn::pnp::LossFunction>> LOSS_FUNCTIONS;

// Solves one tracked frame: the head pose (starting from mvp.model), the
// model arguments (starting from predictModelArgs(argsHistory), smoothed
// toward that prediction) and, when estimateFocalLength, the focal length
// (four-start search, no robust loss; otherwise one Huber run). Point i
// pairs imagePoints[i] with surfacePoints[i]; extra surface points are
// ignored. The helper points come last, one tolerance each.
//
// Writes result.transforms (one pair: Euler angles, translation),
// result.projectionScale (the focal length, 0 when not estimated) and
// result.modelArgs; other fields are untouched. Returns false when the
// solve failed numerically; the result then holds the start values.
// Throws SolverException for fewer surface points than image points, an
// empty history, a non-finite model matrix and the Solver's own checks.
bool solveFacePnP(const model::HModel& model, const rg::Geo& geo,
                  const model::HModelOptions& options,
                  const std::vector<std::vector<double>>& argsHistory, double residualsScale,
                  const cn::scene::Mvp& mvp, const std::vector<bool>& fixedDoF,
                  const std::vector<std::uint64_t>& fixedArgsIds,
                  const SmoothingConfig& smoothingConfig, bool estimateFocalLength,
                  const std::vector<rg::SurfacePoint>& surfacePoints,
                  const std::vector<glm::vec2>& imagePoints,
                  const std::vector<double>& helperTolerances,
                  ot::tracking::ExecutorResult& result);

// Indices (ascending) of the points whose deformed surface point, mapped by
// `matrix` (projection x view x model) and divided by w, lies within
// `threshold` image units of its image point. A point with w = 0 is never
// an inlier. Throws SolverException when there are fewer image points than
// surface points or a surface point lies outside the model.
std::vector<std::uint64_t> findInliers(const SolverFaceModelI& solverFaceModel,
                                       const std::vector<double>& modelArgs,
                                       const glm::mat4& matrix,
                                       const std::vector<rg::SurfacePoint>& surfacePoints,
                                       const std::vector<glm::vec2>& imagePoints, double threshold);

}  // namespace mn::solver
