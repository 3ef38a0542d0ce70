#pragma once

#include <glm/vec2.hpp>

#include "core/scene/mvp.h"

namespace rg {
class Geo;
struct SurfacePoint;
}  // namespace rg

namespace sr::detail {

// The pin knob's hit test for a press: the face seen at `mouse` (image
// pixels of mvp.projection) on `geo` posed by mvp.model and seen through
// mvp.view. The answer is cn::scene::BruteForceGeometer::unproject's, bit
// for bit (the nearest hit in front of the camera, the lower flat face index
// on a tie, the surface point of the triangle actually hit): every face goes
// through the same exact face test, except faces whose projected corners all
// lie in front of the camera and whose image box, widened by a margin far
// above the face test's tolerance, misses the mouse; those cannot pass it.
// One pass over the points and a box test per face: on a million faces 2-4x
// faster than the brute-force test (11-23 ms against 51 ms, bench_pins_press). Returns the flat face index, or
// cn::scene::Geometer::kNoFace (surfacePoint untouched); surfacePoint may be
// null.
std::size_t pressHit(const rg::Geo& geo, const cn::scene::Mvp& mvp, bool backFaceCulling, const glm::vec2& mouse,
                     rg::SurfacePoint* surfacePoint);

}  // namespace sr::detail
