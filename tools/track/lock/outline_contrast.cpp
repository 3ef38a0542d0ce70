#include "tools/track/lock/outline_contrast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/outline_points.h"
#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/lock_threshold.h"
#include "tools/track/lock/stretches_beside.h"
#include "tools/track/mesh_edges.h"
#include "tools/track/pose_geometry.h"

namespace ot::track {
namespace {

using lock::detail::kOutlineStepPx;
using lock::detail::kPiecePoints;
using lock::detail::outwardNormal;
using lock::detail::Polygons;
using lock::detail::silhouette;
using lock::detail::silhouetteMask;

// The outline test's lengths at 640 x 480 (see outlineContrast; the
// outline's points in detail/outline_points.h).
constexpr double kStripPx = 5.0;      // strip depth either side of the outline
constexpr double kMoveStepPx = 6.0;   // between the moved outlines
constexpr double kMoveReachPx = 48.0;  // the furthest moved outline
// An outline moved by one step of the grid may lie as near the object as
// the drawn one of a pose a few pixels off, on its other side: it counts
// only with this much more contrast. An outline moved further lies clearly
// elsewhere: the drawn one needs this much more contrast than it, so that
// a floor that repeats itself (stripes, tiles), which shows as much
// contrast along an outline drawn beside the object as at the object,
// confirms no pose.
constexpr double kNearMoveMargin = 0.1;
constexpr double kFarMoveMargin = 0.1;
// How much more contrast than the drawn outline an outline moved by a step
// shows where the contrast rises towards it (see outlineContrast).
constexpr double kRiseMargin = 0.05;

// The outline test's lengths at a frame's size (see outlineContrast), in
// whole pixels but for the strips' step.
struct OutlineLengths {
  int strip = 0;           // pixels of each strip
  double stripStep = 0.0;  // between a strip's pixels
  int pointStep = 0;       // between the outline's points, along its contour
  int moveStep = 0;        // between the moved outlines
  int moveReach = 0;       // the furthest moved outline
};

OutlineLengths outlineLengths(int cols, int rows) {
  const double unit = lockThreshold(cols, rows, 1.0);
  OutlineLengths l;
  l.strip = std::max(2, int(std::lround(kStripPx * unit)));
  l.stripStep = std::max(1.0, unit);
  l.pointStep = std::max(1, int(std::lround(kOutlineStepPx * unit)));
  l.moveStep = std::max(2, int(std::lround(kMoveStepPx * unit)));
  l.moveReach = std::max(l.moveStep, int(std::lround(kMoveReachPx * unit)));
  return l;
}

// An outline point: its stretch of the outline (piece), and the box of
// its strips' pixels in the frame.
struct OutlinePoint {
  int piece = 0;
  int box[4] = {0, 0, 0, 0};  // x0, y0, x1, y1
};

// The outline's points whose strips lie inside the frame, in stretches
// (pieces) of kPiecePoints, and per point its strips' 2 * strip pixels
// (inside first) as offsets into the frame.
struct OutlineStrips {
  std::vector<OutlinePoint> points;
  std::vector<std::ptrdiff_t> pixels;
  std::vector<int> pieceSize;
};

OutlineStrips outlineStrips(const cv::Mat& mask, int left, int top, const cv::Mat& grey,
                            const OutlineLengths& l) {
  const int cols = grey.cols, rows = grey.rows;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  OutlineStrips out;
  const std::ptrdiff_t stride = std::ptrdiff_t(grey.step1());
  // The tangent at a point from the contour's points this far either side.
  const int tangentHalf = l.pointStep + 1;
  for (const auto& contour : contours) {
    const int n = int(contour.size());
    if (n < 4 * l.pointStep) continue;
    out.pieceSize.push_back(0);
    for (int i = 0; i < n; i += l.pointStep) {
      glm::dvec2 outward;
      if (!outwardNormal(mask, contour, i, tangentHalf, outward)) continue;
      const glm::dvec2 p(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
      OutlinePoint q;
      q.piece = int(out.pieceSize.size()) - 1;
      q.box[0] = q.box[1] = 1 << 30;
      q.box[2] = q.box[3] = -(1 << 30);
      const std::size_t first = out.pixels.size();
      bool inside = true;
      for (int side = -1; side <= 1 && inside; side += 2)
        for (int depth = 1; depth <= l.strip && inside; ++depth) {
          const glm::dvec2 s = p + (double(side * depth) * l.stripStep) * outward;
          const int x = int(std::lround(s.x)) + left, y = int(std::lround(s.y)) + top;
          inside = x >= 0 && y >= 0 && x < cols && y < rows;
          out.pixels.push_back(std::ptrdiff_t(y) * stride + x);
          q.box[0] = std::min(q.box[0], x);
          q.box[1] = std::min(q.box[1], y);
          q.box[2] = std::max(q.box[2], x);
          q.box[3] = std::max(q.box[3], y);
        }
      if (!inside) {
        out.pixels.resize(first);
        continue;
      }
      out.points.push_back(q);
      if (++out.pieceSize.back() == kPiecePoints) out.pieceSize.push_back(0);
    }
  }
  return out;
}

// The mean over the pieces of |mean inside - mean outside| with the
// outline moved by (dx, dy); a piece counts while at least half its
// points' strips stay inside the frame. `judged`: the pieces counted.
// `sums` is scratch.
double contrastMoved(const OutlineStrips& strips, const cv::Mat& grey, int strip, int dx, int dy,
                     int& judged, std::vector<long>& sums) {
  const std::size_t pieces = strips.pieceSize.size();
  sums.assign(pieces * 3, 0L);
  // The moved strips' pixels, offsets from the frame's first pixel (each
  // point's box keeps them inside the frame).
  const std::uint8_t* base = grey.ptr<std::uint8_t>(0);
  const std::ptrdiff_t shift = std::ptrdiff_t(dy) * std::ptrdiff_t(grey.step1()) + dx;
  for (std::size_t i = 0; i < strips.points.size(); ++i) {
    const OutlinePoint& q = strips.points[i];
    if (q.box[0] + dx < 0 || q.box[1] + dy < 0 || q.box[2] + dx >= grey.cols || q.box[3] + dy >= grey.rows)
      continue;
    const std::ptrdiff_t* px = strips.pixels.data() + i * std::size_t(2 * strip);
    long in = 0, out = 0;
    for (int d = 0; d < strip; ++d) in += base[px[d] + shift];
    for (int d = strip; d < 2 * strip; ++d) out += base[px[d] + shift];
    long* s = sums.data() + std::size_t(q.piece) * 3;
    s[0] += in;
    s[1] += out;
    s[2] += 1;
  }
  double total = 0.0;
  judged = 0;
  for (std::size_t pc = 0; pc < pieces; ++pc) {
    const long* s = sums.data() + pc * 3;
    if (s[2] < 3 || 2 * s[2] < strips.pieceSize[pc]) continue;
    ++judged;
    total += std::fabs(double(s[0] - s[1])) / double(s[2] * strip);
  }
  return judged > 0 ? total / double(judged) : 0.0;
}

// The drawn creases between two faces both turned to the camera (of a
// surface that shows both sides, turning it the same side), in the
// frame's pixels: lines of the object's own surface inside its outline
// (a fold of one part), which the image shows where the pose is about
// right. What hides part of one is left out, as in visibleEdges: the drawn
// edges kept are those lying along such a crease.
std::vector<std::pair<glm::dvec2, glm::dvec2>> facingCreases(const PolyMesh& mesh, const Intrinsics& k,
                                                             const Pose& pose, int cols, int rows) {
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  const MeshEdges& me = *edges;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  const auto facing = [&](std::uint32_t f) {
    const glm::dvec3 c = r * me.points[me.faces[f][0]] + pose.translation;
    return glm::dot(r * me.normals[f], c) < 0.0;
  };
  // A fold: of a closed surface, two faces turned to the camera; of one
  // that shows both sides, two faces turning it the same side.
  const auto fold = [&](const MeshEdges::Edge& e) {
    const std::uint32_t f0 = e.faces[0], f1 = e.faces[1];
    if (f1 == MeshEdges::kNoFace || !me.sided[f0] || !me.sided[f1]) return false;
    if (me.twoSided[f0] || me.twoSided[f1]) return e.facesAgree && facing(f0) == facing(f1);
    return facing(f0) && facing(f1);
  };
  std::vector<std::pair<glm::dvec2, glm::dvec2>> creases;
  for (const MeshEdges::Edge& e : me.edges) {
    if (e.kind != MeshEdges::Kind::Crease || !fold(e)) continue;
    const glm::dvec3 a = r * me.points[e.a] + pose.translation, b = r * me.points[e.b] + pose.translation;
    if (!(a.z > 0.0) || !(b.z > 0.0)) continue;
    creases.emplace_back(glm::dvec2(k.cx + k.fx * a.x / a.z, k.cy + k.fy * a.y / a.z),
                         glm::dvec2(k.cx + k.fx * b.x / b.z, k.cy + k.fy * b.y / b.z));
  }
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  if (creases.empty()) return out;
  constexpr double kOnPx = 0.5;
  for (const auto& [a, b] : visibleEdges(mesh, k, pose, cols, rows)) {
    const glm::dvec2 m = 0.5 * (a + b), d = b - a;
    for (const auto& [u, v] : creases) {
      const glm::dvec2 e = v - u;
      const double len = glm::length(e);
      if (!(len > 0.0)) continue;
      const double t = std::clamp(glm::dot(m - u, e) / (len * len), 0.0, 1.0);
      if (glm::length(m - (u + t * e)) <= kOnPx && std::fabs(d.x * e.y - d.y * e.x) <= kOnPx * len) {
        out.emplace_back(a, b);
        break;
      }
    }
  }
  return out;
}

}  // namespace

namespace lock::detail {
cv::Rect2d outlineBox(int cols, int rows) {
  const OutlineLengths l = outlineLengths(cols, rows);
  const double widen = double(l.strip) * l.stripStep + 2.0;
  return {-widen, -widen, cols + 2.0 * widen, rows + 2.0 * widen};
}
}  // namespace lock::detail

OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The outline contrast needs a non-empty 8-bit grey frame.");
  return outlineContrast(grey, mesh, k, pose, lock::detail::poseSilhouette(mesh, k, pose, grey.cols, grey.rows));
}

OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose, const lock::detail::PoseSilhouette& drawn) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The outline contrast needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const OutlineLengths l = outlineLengths(cols, rows);
  OutlineContrast result;
  // The silhouette within the frame widened by the strips.
  const Polygons& polygons = drawn.polygons;
  if (polygons.counts.empty()) return result;
  const int left = drawn.left, top = drawn.top;
  const cv::Mat& mask = drawn.mask;
  lock::stretchesBeside(polygons, mask, left, top, grey, facingCreases(mesh, k, pose, cols, rows), result.stretches,
                  result.stretchesBeside, result.besideAlike);
  const OutlineStrips strips = outlineStrips(mask, left, top, grey, l);
  if (strips.points.empty()) return result;
  std::vector<long> sums;
  result.drawn = contrastMoved(strips, grey, l.strip, 0, 0, result.pieces, sums);
  if (result.pieces < OutlineContrast::kMinPieces) return result;
  // The outline moved half a step and a whole one the same way: where its
  // contrast rises both times, the whole step by kRiseMargin over the drawn
  // one's, the drawn outline lies on the slope towards the object's, not at
  // its peak. A pose within a pixel or two has its peak within half a step,
  // and a whole step off lies past it, with less contrast than half a step
  // off; the margins of the grid below forgive such a slope when it rises
  // by less than they ask.
  for (int gy = -1; gy <= 1; ++gy)
    for (int gx = -1; gx <= 1; ++gx) {
      if (gx == 0 && gy == 0) continue;
      int judged = 0;
      const double half =
          contrastMoved(strips, grey, l.strip, gx * l.moveStep / 2, gy * l.moveStep / 2, judged, sums);
      if (judged < OutlineContrast::kMinPieces || half <= result.drawn) continue;
      const double whole = contrastMoved(strips, grey, l.strip, gx * l.moveStep, gy * l.moveStep, judged, sums);
      if (judged < OutlineContrast::kMinPieces || whole <= half || whole <= (1.0 + kRiseMargin) * result.drawn)
        continue;
      result.moved = whole;
      result.movedByPx = std::hypot(double(gx), double(gy)) * double(l.moveStep);
      return result;  // beside
    }
  // The outline moved on a grid, nearest first.
  const int cells = l.moveReach / l.moveStep;
  for (int gy = -cells; gy <= cells; ++gy)
    for (int gx = -cells; gx <= cells; ++gx) {
      if ((gx == 0 && gy == 0) || gx * gx + gy * gy > cells * cells) continue;
      int judged = 0;
      double c = contrastMoved(strips, grey, l.strip, gx * l.moveStep, gy * l.moveStep, judged, sums);
      if (gx * gx + gy * gy < 4)
        c /= 1.0 + kNearMoveMargin;
      else
        c *= 1.0 + kFarMoveMargin;
      if (judged < OutlineContrast::kMinPieces || c <= result.moved) continue;
      result.moved = c;
      result.movedByPx = std::hypot(double(gx), double(gy)) * double(l.moveStep);
      if (result.moved > result.drawn) return result;  // beside: no need to look further
    }
  return result;
}

}  // namespace ot::track
