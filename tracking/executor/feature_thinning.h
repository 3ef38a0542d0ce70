#pragma once

#include <cstdint>
#include <vector>

#include "core/render/aabbox.h"
#include "tracking/executor/feature.h"

namespace ot::tracking::features {

// Spreads the enabled features of one feature set over the object's box (the
// silhouette's pixel bounds at the previous frame; compared with each
// feature's prevImagePoint). With more than kThinningMaxFeatures features a
// grid non-maximum suppression (best corner quality first, a disc of 3
// cells per kept feature) keeps at most that many, the grid width being the
// largest that does; if fewer than kThinningMinFeatures remain, the best
// suppressed ones are enabled again up to that count. An empty box keeps
// nothing in the suppression, so the refill decides. Touches only the
// listed features.
constexpr int kThinningMaxFeatures = 1000;
constexpr int kThinningMinFeatures = 500;

void thinFeatures(const std::vector<Feature*>& features, const math::AABBox<int, false>& box);

namespace detail {

// One suppression pass over `sorted` (best first) on a grid of gridWidth
// columns across the box; returns the number kept, and disables the others
// when `disable`.
int applyNms(const math::AABBox<int, false>& box, const std::vector<Feature*>& sorted,
             int gridWidth, bool disable);

bool cmpFeaturesByQuality(const Feature* a, const Feature* b);

// Radius, in grid cells, of the disc a kept feature suppresses.
constexpr int kNmsRadius = 3;

// Marks (255) the cells of the disc of radius kNmsRadius around cell (cx,
// cy) of a rows x cols byte grid (row-major), clipped to the grid: the
// cells cv::circle draws filled with 8-connected lines.
void markDisc(std::uint8_t* grid, int rows, int cols, int cx, int cy);

}  // namespace detail
}  // namespace ot::tracking::features
