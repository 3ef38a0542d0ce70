#pragma once

namespace math {

// An axis-aligned box of four scalars in the order x0, y0 (lower corner),
// x1, y1 (upper corner). With kUpperInclusive false the upper corner is
// exclusive, which makes AABBox<int, false> a half-open pixel rectangle
// [x0, x1) x [y0, y1); it is empty when x1 <= x0 or y1 <= y0.
template <typename T, bool kUpperInclusive>
struct AABBox {
  T x0{};
  T y0{};
  T x1{};
  T y1{};

  T width() const { return x1 - x0; }
  T height() const { return y1 - y0; }

  bool operator==(const AABBox& o) const {
    return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
  }
  bool operator!=(const AABBox& o) const { return !(*this == o); }
};

}  // namespace math
