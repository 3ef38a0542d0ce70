#include "tracking/merging/pass_measures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace ot::merging {
namespace {

// Error e in pixels to quality, for errors in [lower, upper). The curve
// 9 / (e + 8) is 1 at e = 1 and falls to d at e = upper; it is rescaled so
// that upper maps to 0. Deliberately not matched to `lower`: errors between
// lower and 1 px map slightly above 1. A non-finite error maps to 0.
double computeMedianMetric(double e, double lower, double upper) {
  if (!std::isfinite(e)) return 0.0;
  const double d = 9.0 / (upper + 8.0);
  if (e < lower) return 1.0;
  if (e < upper) return (9.0 / (e + 8.0) - d) / (1.0 - d);
  return 0.0;
}

// The lowest measure maps to 1, the highest to 0, linearly.
double computeRescaledMetric(double e, double lowest, double highest) {
  return 1.0 - (e - lowest) / (highest - lowest);
}

}  // namespace

double preprocessMeasures(std::vector<double>& first, std::vector<double>& second,
                          unsigned long pixels) {
  const double s = std::sqrt(static_cast<double>(pixels) / 100000.0);
  const double t = 0.6 * std::max(2.0, s);
  const double lower = t / 3.0;
  const double upper = 6.0 * t;
  for (double& e : first) e = computeMedianMetric(e, lower, upper);
  for (double& e : second) e = computeMedianMetric(e, lower, upper);
  return computeMedianMetric(t, lower, upper);
}

double preprocessMeasures(std::vector<double>& first, std::vector<double>& second) {
  // All raw measures, the non-finite ones as +infinity: they sort last and
  // take no part in the lowest and highest finite measure.
  constexpr double kWorst = std::numeric_limits<double>::infinity();
  std::vector<double> raw;
  raw.reserve(first.size() + second.size());
  for (const double e : first) raw.push_back(std::isfinite(e) ? e : kWorst);
  for (const double e : second) raw.push_back(std::isfinite(e) ? e : kWorst);
  if (raw.empty()) return 1.0;

  double lowest = kWorst;
  double highest = -kWorst;
  for (const double e : raw) {
    if (e == kWorst) continue;
    lowest = std::min(lowest, e);
    highest = std::max(highest, e);
  }

  // Quality of one raw measure. With every finite measure equal the
  // rescaling has no range: those measures are all the best one.
  const bool flat = !(highest > lowest);
  auto quality = [&](double e) {
    if (!std::isfinite(e)) return 0.0;
    if (flat) return 1.0;
    const double q = computeRescaledMetric(e, lowest, highest);
    return std::isfinite(q) ? q : 0.0;  // a range beyond double's reach
  };

  for (double& e : first) e = quality(e);
  for (double& e : second) e = quality(e);

  const auto pos = raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 3);
  std::nth_element(raw.begin(), pos, raw.end());
  return quality(*pos);
}

}  // namespace ot::merging
