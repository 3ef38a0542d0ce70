#pragma once

#include <vector>

namespace rg {
class Geo;
}  // namespace rg

namespace mn::model {
class MWModel;
struct HModelOptions;
}  // namespace mn::model

namespace mn::solver {
struct SolverArguments;
struct SolverResult;
}  // namespace mn::solver

// The face solver's fit written with Ceres Solver (automatic
// differentiation), for the benchmarks that hold our face solve against it.
// Same objective: per pin the deformed surface point (neutral +
// displacements . activated arguments), posed by an angle-axis rotation and
// a translation, projected like the face objective, weighted by
// scale x options.residualsWeight (through a Huber loss of `huberWidth`
// when it is above 0), plus the options' argument penalty rows; arguments
// bounded to [-1, 1], the focal length to [200, 200000] with the same four
// starts (the current one, 1000, 5000, 25000) when it is estimated.
namespace bench {

struct FaceFit {
  const mn::model::MWModel& model;
  const rg::Geo& geo;
  const mn::model::HModelOptions& options;
  const mn::solver::SolverArguments& arguments;
  double scale = 0.0;
  double huberWidth = 0.0;
};

struct CeresFaceFitResult {
  // Per keyframe its rotation vector and translation, the argument
  // parameters, and the focal length when estimated.
  std::vector<double> full;
  int iterations = 0;
};

// Builds the problem from the fit's arguments (their initial transforms
// and zero arguments as the start) and solves it: single-threaded, dense
// normal Cholesky, at most 20 iterations. Models of 18 or 115 arguments
// (std::invalid_argument otherwise).
CeresFaceFitResult ceresFaceFit(const FaceFit& fit);

// 0.5 x the sum of rho over the weighted reprojection rows plus the squared
// penalty rows, at a full vector in the layout above; NaN when it cannot be
// evaluated.
double faceFitCost(const FaceFit& fit, const std::vector<double>& full);

// Our solver's result in that layout.
std::vector<double> fullFromResult(const FaceFit& fit, const mn::solver::SolverResult& result);

}  // namespace bench
