/*
 * Scales the edge support's lengths to the frame through lockThreshold, with a floor in pixels
 * under each, then derives the sampling counts and margin from them.
 */
#include "tools/track/lock/detail/support_lengths.h"

#include <algorithm>
#include <cmath>

#include "tools/track/lock/lock_threshold.h"

namespace ot::track::lock::detail {

SupportLengths supportLengths(int cols, int rows) {
  SupportLengths l;
  l.step = std::max(1.0, lockThreshold(cols, rows, kStepPx));
  l.endGap = std::max(1.0, lockThreshold(cols, rows, kEndGapPx));
  l.reach = std::max(0.5, lockThreshold(cols, rows, kReachPx));
  l.far = std::max(l.reach + 1.0, lockThreshold(cols, rows, kFarPx));
  l.agree = std::max(kLeastAgreePx, lockThreshold(cols, rows, kAgreePx));
  l.window = std::max(2.0, lockThreshold(cols, rows, kWindowPx));
  l.maxSlope = float(std::tan(kMaxAngleDeg * M_PI / 180.0));
  l.maxSine = std::sin(kMaxAngleDeg * M_PI / 180.0);
  // A far of 10 px gives 21 visits, 23 levels either side and a margin of 14.5 px.
  l.visits = int(std::ceil(l.far / kHalf)) + 1;
  l.levelsAcross = l.visits + kAcross;
  l.margin = double(l.visits) * kHalf + 4.0;
  return l;
}

}  // namespace ot::track::lock::detail
