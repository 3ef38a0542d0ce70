#pragma once

namespace ot::track::lock::detail {

// The outline's points, at 640 x 480 (see outlineContrast), which the
// outline test and the stretch test (stretchesBeside) both take.
constexpr double kOutlineStepPx = 2.0;  // between the outline's points
constexpr int kPiecePoints = 15;        // points a stretch of the outline holds

}  // namespace ot::track::lock::detail
