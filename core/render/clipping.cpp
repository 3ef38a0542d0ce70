/*
 * Builds clipping boxes and cuts points, segments and polygons to them in place. Outcodes settle
 * the cheap cases first: a polygon with no bit set stays as it is, and one whose corners share a
 * bit is emptied. What remains goes through six plane passes, each reading the output of the pass
 * before. Two-point input takes the segment path instead, which leaves texture coordinates alone
 * unless the segment is dropped.
 */
#include "core/render/clipping.h"

#include <cfloat>
#include <stdexcept>
#include <utility>

namespace cn::render {
namespace {

// The kept side is at or below value when isMax is set, otherwise at or above it; axis indexes the
// vector's components.
struct Plane {
  int axis;
  bool isMax;
  float value;
};

}  // namespace

// A width of 640 gives xmax = 639.5, half a pixel past the last centre. Rounding that half away
// from zero gives 640, so a rasteriser must still clamp its columns.
ClippingBox createClippingBox(int width, int height) {
  return ClippingBox{
      0.0f, static_cast<float>(width) - 0.5f, 0.0f, static_cast<float>(height) - 0.5f, -1.0f, 1.0f};
}

ClippingBox createClippingBox(const math::AABBox<int, false>& box) {
  return createClippingBox(box.x1, box.y1);
}

// The limits are finite, so an infinite x or y counts as outside.
ClippingBox createZClippingBox(float zmin, float zmax) {
  return ClippingBox{-FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, zmin, zmax};
}

ClippingBox createZClippingBox(const glm::mat4& projection) {
  float d = projection[2][2] + 1.0f;
  // With +0 an infinite far plane would give zmin = +infinity and reject every finite depth.
  if (d == 0.0f) d = -0.0f;
  // For near 1 and far 3, P[2][2] = -2 and P[3][2] = -3, so zmin = 3 / -1 = -3 and zmax = 3 / -3 =
  // -1.
  const float zmin = -projection[3][2] / d;
  const float zmax = -projection[3][2] / (projection[2][2] - 1.0f);
  return createZClippingBox(zmin, zmax);
}

bool clipLine(const ClippingBox& box, glm::vec3& p, glm::vec3& q) {
  const std::uint32_t cp = outcode(box, p);
  const std::uint32_t cq = outcode(box, q);
  if (cp == 0 && cq == 0) return true;
  if (cp == cq || (cp & cq) != 0) return false;

  const float lo[3] = {box.xmin, box.ymin, box.zmin};
  const float hi[3] = {box.xmax, box.ymax, box.zmax};
  const Plane planes[6] = {{2, true, box.zmax},  {2, false, box.zmin}, {0, true, box.xmax},
                           {0, false, box.xmin}, {1, true, box.ymax},  {1, false, box.ymin}};
  glm::vec3 a = p;
  glm::vec3 b = q;
  int counted = 0;
  for (const Plane& plane : planes) {
    const int ax = plane.axis;
    const float pa = a[ax];
    const float qa = b[ax];
    const float v = plane.value;
    // A segment parallel to the plane has no single crossing, and t would divide by zero.
    if (pa == qa) continue;
    if ((pa - v) * (qa - v) > 0.0f) continue;
    const float t = (v - pa) / (qa - pa);
    // Uses the endpoints as already cut by earlier planes. From x = 5 to 15 against xmax = 9.5, t
    // = 0.45 and the far end moves to 9.5.
    const glm::vec3 x = a + t * (b - a);
    bool outside = false;
    for (int other = 0; other < 3; ++other) {
      if (other == ax) continue;
      if (x[other] < lo[other] || x[other] > hi[other]) outside = true;
    }
    // A crossing beyond the box's other two ranges is not on its surface, so it must not replace
    // an endpoint.
    if (outside) continue;
    if (plane.isMax) {
      (qa > pa ? b : a) = x;
    } else {
      (qa < pa ? b : a) = x;
    }
    ++counted;
  }
  if (counted == 0) return false;
  p = a;
  q = b;
  const auto insideXY = [&box](const glm::vec3& v) {
    return v.x >= box.xmin && v.x <= box.xmax && v.y >= box.ymin && v.y <= box.ymax;
  };
  // p and q already hold the cut points, even when this returns false.
  return insideXY(p) && insideXY(q);
}

namespace detail {

namespace {

void clipAgainstPlanes(const ClippingBox& box, std::vector<glm::vec3>& points,
                       std::vector<glm::vec2>* uvs, std::vector<glm::vec3>& scratchPoints,
                       std::vector<glm::vec2>& scratchUvs) {
  // Checked before the first pass, so a throw leaves both vectors untouched.
  if (uvs != nullptr && uvs->size() < points.size())
    throw std::out_of_range("clipPolygon: fewer texture coordinates than polygon points");
  const Plane planes[6] = {{0, false, box.xmin}, {0, true, box.xmax},  {1, false, box.ymin},
                           {1, true, box.ymax},  {2, false, box.zmin}, {2, true, box.zmax}};
  for (const Plane& plane : planes) {
    const std::size_t n = points.size();
    if (n == 0) return;
    const int ax = plane.axis;
    const float v = plane.value;
    const auto inside = [&](const glm::vec3& p) {
      // The negated comparisons count NaN as inside, matching outcode().
      return plane.isMax ? !(p[ax] > v) : !(p[ax] < v);
    };
    scratchPoints.clear();
    scratchUvs.clear();
    // The first corner is added here and skipped when the loop wraps round to it, so the output
    // keeps the starting corner without repeating it.
    if (inside(points[0])) {
      scratchPoints.push_back(points[0]);
      if (uvs) scratchUvs.push_back((*uvs)[0]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = (i + 1) % n;
      const bool inI = inside(points[i]);
      const bool inJ = inside(points[j]);
      if (inI != inJ) {
        const glm::vec3& pi = points[i];
        const glm::vec3& pj = points[j];
        const float t = (v - pi[ax]) / (pj[ax] - pi[ax]);
        scratchPoints.push_back(pi + t * (pj - pi));
        if (uvs) {
          const glm::vec2& ui = uvs->at(i);
          const glm::vec2& uj = uvs->at(j);
          scratchUvs.push_back(ui + t * (uj - ui));
        }
      }
      if (inJ && j != 0) {
        scratchPoints.push_back(points[j]);
        if (uvs) scratchUvs.push_back(uvs->at(j));
      }
    }
    // The swap makes this pass's output the next one's input and recycles the old storage.
    points.swap(scratchPoints);
    if (uvs) uvs->swap(scratchUvs);
  }
}

}  // namespace

void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& points,
                 std::vector<glm::vec2>* uvs, std::vector<glm::vec3>& scratchPoints,
                 std::vector<glm::vec2>& scratchUvs) {
  const std::size_t n = points.size();
  if (n == 0) return;
  const auto empty = [&] {
    points.clear();
    if (uvs) uvs->clear();
  };
  if (n == 1) {
    const glm::vec3& p = points[0];
    // Depth is ignored for a single point.
    if (p.x < box.xmin || p.x > box.xmax || p.y < box.ymin || p.y > box.ymax) empty();
    return;
  }
  if (n == 2) {
    if (!clipLine(box, points[0], points[1])) empty();
    return;
  }
  std::uint32_t orCodes = 0;
  // All bits start set, so the first corner's code passes through the AND unchanged.
  std::uint32_t andCodes = ~0u;
  for (const glm::vec3& p : points) {
    const std::uint32_t c = outcode(box, p);
    orCodes |= c;
    andCodes &= c;
  }
  if (orCodes == 0) return;
  if (andCodes != 0) {
    empty();
    return;
  }
  clipAgainstPlanes(box, points, uvs, scratchPoints, scratchUvs);
}

}  // namespace detail

void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& points,
                 std::vector<glm::vec2>* uvs) {
  std::vector<glm::vec3> scratchPoints;
  std::vector<glm::vec2> scratchUvs;
  detail::clipPolygon(box, points, uvs, scratchPoints, scratchUvs);
}

}  // namespace cn::render
