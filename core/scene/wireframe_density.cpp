/*
 * Estimates wireframe density by drawing face edges into a table of image rows. calcDensity()
 * projects each mesh's points and passes the edges to processLine(), which clips, rounds and steps
 * them, plotting through processPoint(); processResults() then reduces the table to one number.
 * The table belongs to a single calcDensity() call and collects plots across all its meshes.
 */
#include "core/scene/wireframe_density.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/math/geometry_math.h"
#include "core/render/clipping.h"

namespace cn::render {

void WireframeDensityCalculator::processPoint(const math::AABBox<int, false>& image, int x, int y,
                                              std::vector<Row>& rows) const {
  // Clipping alone does not guarantee this: with x1 = 100, an end clipped to 99.5 rounds to column
  // 100 and is dropped here.
  if (x < image.x0 || x >= image.x1 || y < image.y0 || y >= image.y1) return;
  const auto index = static_cast<std::size_t>(static_cast<long long>(y) - image.y0);
  if (index >= rows.size()) return;
  Row& row = rows[index];
  row.minX = std::min(row.minX, x);
  row.maxX = std::max(row.maxX, x);
  ++row.count;
}

void WireframeDensityCalculator::processLine(const math::AABBox<int, false>& image, glm::vec3 p,
                                             glm::vec3 q, std::vector<Row>& rows) const {
  if (!clipLine(createClippingBox(image), p, q)) return;
  // The clip box bounds finite ends to the image; NaN passes every outcode
  // test and is dropped here (the comparison fails) before any conversion
  // to int, as are ends beyond the int range of absurdly large images.
  const auto representable = [](float v) { return std::abs(v) < 1073741824.0f; };  // 2^30
  if (!(representable(p.x) && representable(p.y) && representable(q.x) && representable(q.y)))
    return;
  int px = static_cast<int>(std::round(p.x));
  int py = static_cast<int>(std::round(p.y));
  int qx = static_cast<int>(std::round(q.x));
  int qy = static_cast<int>(std::round(q.y));
  // Steep lines swap x and y so that the loop advances along the longer axis and leaves no gaps;
  // the plot call swaps them back.
  const bool steep = std::abs(qy - py) > std::abs(qx - px);
  if (steep) {
    std::swap(px, py);
    std::swap(qx, qy);
  }
  if (px > qx) {
    std::swap(px, qx);
    std::swap(py, qy);
  }
  const int dx = qx - px;
  const int dy = std::abs(qy - py);
  const int step = py < qy ? 1 : -1;
  // With dx = 5 and dy = 2 the error starts at 2 and minor takes the offsets 0, 0, 1, 1, 2, 2.
  int error = dx / 2;
  int minor = py;
  for (int major = px; major <= qx; ++major) {
    if (steep) {
      processPoint(image, minor, major, rows);
    } else {
      processPoint(image, major, minor, rows);
    }
    error -= dy;
    if (error < 0) {
      minor += step;
      error += dx;
    }
  }
}

double WireframeDensityCalculator::processResults(const std::vector<Row>& rows) const {
  std::int64_t spans = 0;
  std::int64_t counts = 0;
  for (const Row& row : rows) {
    // An untouched row still has its INT_MAX and INT_MIN defaults, whose difference is no real
    // span.
    if (row.maxX < row.minX) continue;
    spans += static_cast<std::int64_t>(row.maxX) - row.minX + 1;
    counts += row.count;
  }
  // One row with 4 plots over columns 10 to 19 gives 0.5 * 4 / 10 = 0.2.
  return spans > 0 ? 0.5 * static_cast<double>(counts) / static_cast<double>(spans) : 0.0;
}

double WireframeDensityCalculator::calcDensity(const std::shared_ptr<rg::Geo>& geo,
                                               const glm::mat4& toImage,
                                               const math::AABBox<int, false>& image) const {
  if (!geo || image.y1 <= image.y0 || image.x1 <= image.x0) return 0.0;
  std::vector<Row> rows(static_cast<std::size_t>(static_cast<long long>(image.y1) - image.y0));
  std::vector<glm::vec3> points;
  for (std::size_t m = 0; m < geo->meshesCount(); ++m) {
    const rg::Mesh& mesh = geo->mesh(m);
    if (mesh.facesCount() == 0) continue;
    points.assign(mesh.pBegin(), mesh.pEnd());
    math::transformPointsInPlace(points, toImage);
    for (const auto face : mesh.faces()) {
      const std::size_t n = face.size();
      // The modulo closes the outline by joining the last corner to the first.
      for (std::size_t j = 0; j < n; ++j)
        processLine(image, points[face[j]], points[face[(j + 1) % n]], rows);
    }
  }
  return processResults(rows);
}

}  // namespace cn::render
