#pragma once

// The face solver's multi-keyframe fit written with Ceres Solver (automatic
// differentiation), and the cost by which both solutions are scored: the
// peer of the face-solver and face-modeller benchmarks.
//
// Full parameter vector (the face objective's layout with rotation
// vectors): per keyframe its rotation vector and translation, then one
// parameter per model argument (argument = activation(parameter)), then
// the focal length when arguments.estimateFocalLength is set.

#include <vector>

#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/mn_analytic_objective.h"
#include "face/solver/solver.h"

namespace rg {
class Geo;
}

namespace bench {

struct CeresFaceFit {
  std::vector<double> full;
  int iterations = 0;  // of the last run
};

// Builds the problem (one residual block per pin, the argument penalties as
// one block, arguments bounded to [-1, 1], the focal length to [200,
// 200000]) and solves it from the keyframes' initial transforms and zero
// arguments: dense normal Cholesky, at most 20 iterations, one thread.
// With focal estimation, four starts (the current keyframe's focal length,
// 1000, 5000, 25000), each continuing where the last stopped, the best kept.
// `weight` multiplies the pin residuals (residual scale x the options'
// residual weight); huberWidth > 0 puts a Huber loss of that width on them.
// The model must have 18 or 115 arguments.
CeresFaceFit solveFaceFitWithCeres(const mn::model::MWModel& model,
                                   const mn::model::HModelOptions& options, const rg::Geo& geo,
                                   const mn::solver::SolverArguments& arguments, double weight,
                                   double huberWidth);

// 0.5 x the sum of the squared weighted pin residuals (through the Huber
// loss of that width when huberWidth > 0) and of the squared penalty rows,
// at a full parameter vector; NaN when it cannot be evaluated.
double faceFitCost(const mn::model::MWModel& model, const mn::model::HModelOptions& options,
                   const rg::Geo& geo, const mn::solver::SolverArguments& arguments,
                   double residualsScale, const std::vector<double>& full, double huberWidth);

// The full parameter vector of a face solver result.
std::vector<double> fullFromResult(const mn::model::HModelOptions& options,
                                   const mn::solver::SolverArguments& arguments,
                                   const mn::solver::SolverResult& result);

}  // namespace bench
