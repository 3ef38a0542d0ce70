/*
 * Generates points by stepping an angle round the y axis, then joins them into faces through index
 * formulas that mirror the order in which the points were added. The step index wraps, so the last
 * column of faces closes on the first without duplicate points.
 */
#include "tests/tools/track/support/round_solids.h"

#include <cmath>
#include <cstdint>

namespace ot::track {

PolyMesh closedCylinder(int segments) {
  PolyMesh m;
  for (int s = 0; s < segments; ++s) {
    const double a = 2.0 * M_PI * s / segments;
    for (const double y : {-0.6, 0.6}) m.points.emplace_back(0.5 * std::cos(a), y, 0.5 * std::sin(a));
  }
  // Each step adds its low point, then its high one: with 8 segments, at(3, 1) is 7 and at(8, 0)
  // wraps to 0.
  const auto at = [segments](int s, int end) { return std::uint32_t(2 * (s % segments) + end); };
  std::vector<std::uint32_t> low, high;
  for (int s = 0; s < segments; ++s) {
    m.faces.push_back({at(s, 1), at(s + 1, 1), at(s + 1, 0), at(s, 0)});
    low.push_back(at(s, 0));
    // The high end runs backwards so that its normal points to +y, while the low end's points to
    // -y.
    high.push_back(at(segments - 1 - s, 1));
  }
  m.faces.push_back(low);
  m.faces.push_back(high);
  return m;
}

PolyMesh uvSphere(int segments, int rings) {
  PolyMesh m;
  m.points.emplace_back(0.0, -0.5, 0.0);
  for (int r = 1; r < rings; ++r) {
    const double t = M_PI * r / rings;
    for (int s = 0; s < segments; ++s) {
      const double a = 2.0 * M_PI * s / segments;
      m.points.emplace_back(0.5 * std::sin(t) * std::cos(a), -0.5 * std::cos(t),
                            0.5 * std::sin(t) * std::sin(a));
    }
  }
  m.points.emplace_back(0.0, 0.5, 0.0);
  // Rings count from 1, as point 0 is the first pole: with 8 segments, at(2, 0) is 9. This needs
  // rings of at least 2, or no ring lies between the poles.
  const auto at = [segments](int ring, int s) {
    return std::uint32_t(1 + (ring - 1) * segments + (s % segments));
  };
  const auto top = std::uint32_t(m.points.size() - 1);
  for (int s = 0; s < segments; ++s) {
    m.faces.push_back({0, at(1, s), at(1, s + 1)});
    for (int r = 1; r + 1 < rings; ++r)
      m.faces.push_back({at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s + 1)});
    m.faces.push_back({at(rings - 1, s + 1), at(rings - 1, s), top});
  }
  return m;
}

}  // namespace ot::track
