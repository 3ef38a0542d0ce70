#include "solvers/lsq/vector_ops.h"

#include <algorithm>
#include <cassert>

#include <opencv2/core.hpp>

namespace cn::pnp {
namespace {

// An n x 1 OpenCV header on the vector's storage, no copy.
cv::Mat columnView(const std::vector<double>& v) {
  return cv::Mat(static_cast<int>(v.size()), 1, CV_64F, const_cast<double*>(v.data()));
}

}  // namespace

void applyConstraints(const Bounds& bounds, std::vector<double>& params) {
  if (bounds.empty() || bounds.size() != params.size()) return;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] < bounds[i].first)
      params[i] = bounds[i].first;
    else if (params[i] > bounds[i].second)
      params[i] = bounds[i].second;
  }
}

double infNorm(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  return cv::norm(columnView(v), cv::NORM_INF);
}

double norm(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  return cv::norm(columnView(v), cv::NORM_L2);
}

void applyBinaryOp(ConstResidualRange a, ConstResidualRange b, ResidualRange out,
                   const boost::function<double(double, double)>& f) {
  assert(b.size() >= a.size() && out.size() >= a.size());
  std::transform(a.begin(), a.end(), b.begin(), out.begin(), f);
}

void applyBinaryOp(const std::vector<double>& a, const std::vector<double>& b,
                   std::vector<double>& out, const boost::function<double(double, double)>& f) {
  assert(b.size() >= a.size() && out.size() >= a.size());
  std::transform(a.begin(), a.end(), b.begin(), out.begin(), f);
}

}  // namespace cn::pnp
