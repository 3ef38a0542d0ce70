/*
 * Turns a posed mesh into filled pixels: faces are moved into camera space, projected, clipped to
 * a box and stored as a flat point list with a count per polygon. silhouetteMask walks that list
 * in the same order and fills the polygons into a mask a little larger than their bounds, handing
 * back its origin. outwardNormal works in the mask's own pixels, so its contour must not have left
 * and top added.
 */
#include "tools/track/lock/detail/silhouette.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/detail/clip_polygon.h"
#include "tools/track/mesh_edges.h"
#include "tools/track/pose_geometry.h"

namespace ot::track::lock::detail {

using ot::track::detail::clipTo;

namespace {

Polygons silhouetteOf(const MeshEdges& me, const Intrinsics& k, const Pose& pose,
                      const cv::Rect2d& box) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(me.points.size());
  double size = 0.0;
  for (const glm::dvec3& p : me.points) {
    cam.push_back(r * p + pose.translation);
    size = std::max(size, glm::length(cam.back()));
  }
  const double nearZ = 1e-9 * size;
  Polygons out;
  std::vector<glm::dvec3> face, scratch3;
  std::vector<glm::dvec2> poly, scratch;
  const auto inBox = [&](const glm::dvec2& p) {
    return p.x >= box.x && p.y >= box.y && p.x <= box.x + box.width && p.y <= box.y + box.height;
  };
  for (std::size_t fi = 0; fi < me.faces.size(); ++fi) {
    const std::vector<std::uint32_t>& f = me.faces[fi];
    if (f.size() < 3) continue;
    // A one-sided face is seen when its normal points against the ray from the camera, at the
    // origin, to a vertex. The negated comparison also skips a NaN product.
    if (!me.twoSided[fi] && !(glm::dot(r * me.normals[fi], cam[f[0]]) < 0.0)) continue;  // turned away
    // Most faces lie in front of the camera and inside the box: as they are.
    poly.clear();
    bool whole = true;
    for (const auto i : f) {
      const glm::dvec3& c = cam[i];
      poly.emplace_back(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
      // A vertex behind the camera can still project into the box, so its depth is tested too. A
      // zero depth gives infinity or NaN, which fails inBox and sends the face to clipping.
      whole = whole && c.z > nearZ && inBox(poly.back());
    }
    if (!whole) {
      face.clear();
      for (const auto i : f) face.push_back(cam[i]);
      // Depth is cut before projecting, since points behind the camera would project mirrored
      // through the centre.
      clipTo(face, scratch3, [&](const glm::dvec3& c) { return c.z - nearZ; });
      if (face.size() < 3) continue;
      poly.clear();
      for (const glm::dvec3& c : face) poly.emplace_back(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return p.x - box.x; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return box.x + box.width - p.x; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return p.y - box.y; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return box.y + box.height - p.y; });
    }
    const bool finite = std::all_of(poly.begin(), poly.end(), [](const glm::dvec2& p) {
      return std::isfinite(p.x) && std::isfinite(p.y);
    });
    // Clipping can leave nothing, and a non-finite point would spoil the bounds silhouetteMask
    // converts to int.
    if (poly.size() < 3 || !finite) continue;
    out.points.insert(out.points.end(), poly.begin(), poly.end());
    out.counts.push_back(int(poly.size()));
  }
  return out;
}

}  // namespace

Polygons silhouette(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                    const cv::Rect2d& box) {
  return silhouetteOf(*meshEdgesOf(mesh), k, pose, box);
}

PoseSilhouette poseSilhouette(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int cols,
                              int rows) {
  PoseSilhouette made;
  made.polygons = silhouette(mesh, k, pose, outlineBox(cols, rows));
  // Without points the bounds would stay at 1e300, which no int can hold; the mask then stays
  // empty and left and top 0.
  if (!made.polygons.counts.empty()) made.mask = silhouetteMask(made.polygons, made.left, made.top);
  return made;
}

cv::Mat silhouetteMask(const Polygons& polygons, int& left, int& top) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const glm::dvec2& p : polygons.points) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  // Leaves a rim of spare pixels round the drawing: x from 10.3 to 20.6 gives left 8 and 16
  // columns, the frame's 8 to 23.
  left = int(std::floor(x0)) - 2;
  top = int(std::floor(y0)) - 2;
  cv::Mat mask(int(std::ceil(y1)) + 3 - top, int(std::ceil(x1)) + 3 - left, CV_8U, cv::Scalar(0));
  constexpr int kShift = 4;  // sixteenths of a pixel
  std::vector<cv::Point> fixed;
  fixed.reserve(polygons.points.size());
  for (const glm::dvec2& p : polygons.points)
    fixed.emplace_back(int(std::lround((p.x - left) * (1 << kShift))),
                       int(std::lround((p.y - top) * (1 << kShift))));
  // One polygon a call: polygons filled in one call are filled by the
  // even-odd rule over all their sides, which would leave out where two
  // faces overlap (a face and the one behind it).
  std::size_t first = 0;
  for (const int count : polygons.counts) {
    const cv::Point* start = fixed.data() + first;
    if (count == 3)
      cv::fillConvexPoly(mask, start, count, cv::Scalar(255), cv::LINE_8, kShift);
    else
      cv::fillPoly(mask, &start, &count, 1, cv::Scalar(255), cv::LINE_8, kShift);
    first += std::size_t(count);
  }
  return mask;
}

bool outwardNormal(const cv::Mat& mask, const std::vector<cv::Point>& contour, int i, int half,
                   glm::dvec2& outward) {
  const int n = int(contour.size());
  // Indices wrap round the closed contour: of 10 points, i = 1 and half = 3 take 8 and 4. A half
  // above the contour's size could make the first index negative.
  const cv::Point& a = contour[std::size_t((i + n - half) % n)];
  const cv::Point& b = contour[std::size_t((i + half) % n)];
  const glm::dvec2 t(b.x - a.x, b.y - a.y);
  if (glm::length(t) < 1e-9) return false;
  outward = glm::dvec2(t.y, -t.x) / glm::length(t);
  const auto inMask = [&](const glm::dvec2& p) {
    const int c = int(std::lround(p.x)), r = int(std::lround(p.y));
    return c >= 0 && r >= 0 && c < mask.cols && r < mask.rows && mask.at<std::uint8_t>(r, c) != 0;
  };
  const glm::dvec2 p(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
  // Which side the perpendicular falls on depends on the way the contour runs, so the mask
  // decides. Where both sides are set, or neither on a thin part, the first choice stands.
  if (inMask(p + 2.0 * outward) && !inMask(p - 2.0 * outward)) outward = -outward;
  return true;
}

}  // namespace ot::track::lock::detail
