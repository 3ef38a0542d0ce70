#pragma once

#include <cstddef>
#include <vector>

namespace ot::track::detail {

// Clips the polygon `poly` to the half-plane (or half-space) where
// side(p) >= 0, side linear in p (Sutherland-Hodgman, one plane);
// `scratch` holds the result's room and is left with the input.
template <typename P, typename Side>
void clipTo(std::vector<P>& poly, std::vector<P>& scratch, Side side) {
  scratch.clear();
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const P& a = poly[i];
    const P& b = poly[(i + 1) % poly.size()];
    const double sa = side(a), sb = side(b);
    if (sa >= 0.0) scratch.push_back(a);
    if ((sa >= 0.0) != (sb >= 0.0)) scratch.push_back(a + (b - a) * (sa / (sa - sb)));
  }
  poly.swap(scratch);
}

}  // namespace ot::track::detail
