#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/render/aabbox.h"

namespace cn::render {

// An axis-aligned box with inclusive bounds: a point is inside when
// xmin <= x <= xmax, ymin <= y <= ymax and zmin <= z <= zmax. Used to clip
// view-space polygons against the depth range and projected polygons
// (pixels x, y and normalised depth) against the image.
struct ClippingBox {
  float xmin;
  float xmax;
  float ymin;
  float ymax;
  float zmin;
  float zmax;
};

// Outcode of a point: bit 0 x < xmin, bit 1 x > xmax, bit 2 y < ymin,
// bit 3 y > ymax, bit 4 z < zmin, bit 5 z > zmax. A NaN coordinate sets no
// bit.
inline std::uint32_t outcode(const ClippingBox& box, const glm::vec3& p) {
  return (p.x < box.xmin ? 1u : 0u) | (p.x > box.xmax ? 2u : 0u) | (p.y < box.ymin ? 4u : 0u) |
         (p.y > box.ymax ? 8u : 0u) | (p.z < box.zmin ? 16u : 0u) | (p.z > box.zmax ? 32u : 0u);
}

// The image of width x height pixels, whose pixel (i, j) is centred on the
// integer coordinates (i, j): x in [0, width - 0.5], y in [0, height - 0.5],
// depth in [-1, 1].
ClippingBox createClippingBox(int width, int height);
// The same with width = box.x1 and height = box.y1; the lower corner is not
// used.
ClippingBox createClippingBox(const ::math::AABBox<int, false>& box);

// Unbounded in x and y ([-FLT_MAX, FLT_MAX]), z in [zmin, zmax].
ClippingBox createZClippingBox(float zmin, float zmax);
// The view-space depth range that a perspective projection keeps:
// zmin = -P[3][2] / (P[2][2] + 1) (the divisor taken as -0 when it is 0, so
// an infinite far plane gives -infinity), zmax = -P[3][2] / (P[2][2] - 1).
// For near n and far f the box keeps -f <= z <= -n.
ClippingBox createZClippingBox(const glm::mat4& projection);

// Clips the segment p-q against the box, moving its endpoints onto the
// planes it crosses (tested in the order zmax, zmin, xmax, xmin, ymax, ymin).
// Returns whether the segment is to be drawn; when it returns false because
// nothing was cut, the endpoints are left unchanged. The final test covers
// x and y only.
bool clipLine(const ClippingBox& box, glm::vec3& p, glm::vec3& q);

// Sutherland-Hodgman clipping of a polygon against the box, plane by plane
// (x = xmin, x = xmax, y = ymin, y = ymax, z = zmin, z = zmax), with
// optional texture coordinates interpolated alongside. One point is kept
// when it lies inside in x and y; two points are clipped as a segment
// (clipLine). A polygon entirely outside one plane is emptied. Throws
// std::out_of_range when uvs is given and shorter than the polygon and
// clipping has to interpolate it.
void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& points,
                 std::vector<glm::vec2>* uvs = nullptr);

namespace detail {

// clipPolygon writing through caller-owned scratch buffers, so that a hot
// loop allocates nothing once they have grown. Same contract.
void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& points,
                 std::vector<glm::vec2>* uvs, std::vector<glm::vec3>& scratchPoints,
                 std::vector<glm::vec2>& scratchUvs);

}  // namespace detail

}  // namespace cn::render
