#pragma once

#include <algorithm>

#include "ndk/Vector3.h"

namespace DD::Image {

// An integer pixel rectangle: x and y inclusive, r and t exclusive.
struct Box {
  int x = 0;
  int y = 0;
  int r = 0;
  int t = 0;

  Box() = default;
  Box(int x_, int y_, int r_, int t_) : x(x_), y(y_), r(r_), t(t_) {}

  bool operator==(const Box& o) const { return x == o.x && y == o.y && r == o.r && t == o.t; }
  bool operator!=(const Box& o) const { return !(*this == o); }
};

// An axis-aligned 3D box of floats. The default box is empty: minimum
// (0, 0, 0), maximum (-1, 0, 0); a box is empty exactly when its minimum x
// is greater than its maximum x. Expanding an empty box by a point gives the
// box of that point alone. Header-only.
class Box3 {
 public:
  Box3() = default;
  explicit Box3(const Vector3& point) : min_(point), max_(point) {}

  const Vector3& min() const { return min_; }
  const Vector3& max() const { return max_; }

  bool empty() const { return min_.x > max_.x; }

  void expand(const Vector3& v) {
    if (empty()) {
      min_ = max_ = v;
      return;
    }
    min_ = {std::min(min_.x, v.x), std::min(min_.y, v.y), std::min(min_.z, v.z)};
    max_ = {std::max(max_.x, v.x), std::max(max_.y, v.y), std::max(max_.z, v.z)};
  }

 private:
  Vector3 min_{0.0f, 0.0f, 0.0f};
  Vector3 max_{-1.0f, 0.0f, 0.0f};
};

}  // namespace DD::Image
