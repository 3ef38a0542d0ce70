#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/render/aabbox.h"

namespace cn::render {

// How densely a geometry's wireframe covers the image under a view: every
// edge of every face (shared edges twice) is stepped into per-row counters
// with Bresenham's integer line, and the density is half the number of
// pixel plots per pixel of the covered row spans. Stateless; any number of
// calls may run at once, each owning its row table.
class WireframeDensityCalculator {
 public:
  // One image row: the columns drawn and the plots counted (repeats
  // included). Occupied when maxX >= minX.
  struct Row {
    std::int32_t minX = INT_MAX;
    std::int32_t maxX = INT_MIN;
    std::int32_t count = 0;
  };

  // toImage maps object points to image pixels x, y with a normalised
  // depth (divided by w when it has a projective part). The image is the
  // rectangle [x0, x1) x [y0, y1); the row table holds y1 - y0 rows, row y
  // at index y - y0. A null or empty geometry, or one entirely outside the
  // image, gives 0.
  double calcDensity(const std::shared_ptr<rg::Geo>& geo, const glm::mat4& toImage,
                     const ::math::AABBox<int, false>& image) const;

  // Clips the segment to x in [0, x1 - 0.5], y in [0, y1 - 0.5], depth in
  // [-1, 1], rounds its ends to pixels and steps it into the rows. Segments
  // with a non-finite end after clipping draw nothing.
  void processLine(const ::math::AABBox<int, false>& image, glm::vec3 p, glm::vec3 q,
                   std::vector<Row>& rows) const;

  // Counts one plot at pixel (x, y) when it lies inside the image.
  void processPoint(const ::math::AABBox<int, false>& image, int x, int y,
                    std::vector<Row>& rows) const;

  // Sum of counts / sum of spans over the occupied rows (64-bit sums), 0
  // when none is occupied.
  double processResults(const std::vector<Row>& rows) const;
};

}  // namespace cn::render
