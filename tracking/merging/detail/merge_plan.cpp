#include "tracking/merging/detail/merge_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking/merging/merging_exception.h"

namespace ot::merging::detail {
namespace {

void sanitise(std::vector<double>& q) {
  for (double& v : q)
    if (!std::isfinite(v)) v = 0.0;
}

// Second-pass weights over a wider window: 0 up to lo, 1 from hi on, the
// second pass's share of the two qualities (above `floor`) in between, then
// smoothed with (1/4, 1/2, 1/4) and mirrored borders, and pinned to 0 and 1
// at the range's ends.
std::vector<double> blendWeights(const std::vector<double>& q1, const std::vector<double>& q2,
                                 std::size_t lo, std::size_t hi, double floor) {
  const std::size_t n = q1.size();
  std::vector<double> w(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k <= lo) {
      w[k] = 0.0;
    } else if (k >= hi) {
      w[k] = 1.0;
    } else {
      const double den = q1[k] + q2[k] - 2.0 * floor;
      const double share = std::abs(den) < 1e-7 ? 0.5 : (q2[k] - floor) / den;
      // Qualities below the floor would push the share outside [0, 1] and
      // extrapolate the passes; a share is a convex weight.
      w[k] = std::clamp(share, 0.0, 1.0);
    }
  }
  std::vector<double> smoothed(n);
  const cv::Mat src(1, static_cast<int>(n), CV_64F, w.data());
  cv::Mat dst(1, static_cast<int>(n), CV_64F, smoothed.data());
  // A 3 x 1 kernel with sigma 0 is OpenCV's fixed (1/4, 1/2, 1/4).
  cv::GaussianBlur(src, dst, cv::Size(3, 1), 0.0, 0.0, cv::BORDER_REFLECT_101);
  smoothed.front() = 0.0;
  smoothed.back() = 1.0;
  return smoothed;
}

}  // namespace

MergePlan planMerge(std::vector<double>& q1, std::vector<double>& q2, double floor,
                    double threshold) {
  if (q1.size() != q2.size())
    throw MergingException("merging: the passes have " + std::to_string(q1.size()) + " and " +
                           std::to_string(q2.size()) + " qualities; expected the same number");
  const std::size_t n = q1.size();
  if (n < 2)
    throw MergingException("merging: " + std::to_string(n) +
                           " frames to merge; expected at least 2");
  sanitise(q1);
  sanitise(q2);

  // Once untrusted, a pass stays untrusted towards its far end.
  for (std::size_t k = 1; k < n; ++k) q1[k] = std::min(q1[k], q1[k - 1]);
  for (std::size_t k = n - 1; k-- > 0;) q2[k] = std::min(q2[k], q2[k + 1]);

  // h: the last frame at which the first pass is trusted; g: the first frame
  // from which the second pass is trusted. Each keyframe stays trusted by
  // its own pass even when its quality is below the threshold.
  const MeasureChecker untrusted{threshold};
  const std::size_t e =
      static_cast<std::size_t>(std::find_if(q1.begin(), q1.end(), untrusted) - q1.begin());
  const std::size_t h = e == 0 ? 0 : e - 1;
  const auto lastUntrusted = std::find_if(q2.rbegin(), q2.rend(), untrusted);
  std::size_t g = 0;
  if (lastUntrusted != q2.rend()) {
    const std::size_t j = static_cast<std::size_t>(q2.rend() - lastUntrusted) - 1;
    g = std::min(j + 1, n - 1);
  }

  MergePlan plan;
  plan.n = n;
  plan.lo = std::min(h, g);
  plan.hi = std::max(h, g);
  if (n >= 3 && plan.lo == plan.hi) {
    plan.oneFrame = true;
    return plan;
  }

  // Widen to five frames (or the whole range): at the end while at least as
  // many frames lie after the window as before it, otherwise at the start.
  while (plan.hi - plan.lo <= 3 && plan.hi - plan.lo + 1 < n) {
    if (plan.lo == 0 || plan.lo < n - plan.hi) {
      if (plan.hi + 1 >= n) break;
      ++plan.hi;
    } else {
      --plan.lo;
    }
  }
  plan.weights = blendWeights(q1, q2, plan.lo, plan.hi, floor);
  return plan;
}

}  // namespace ot::merging::detail
