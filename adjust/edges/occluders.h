#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace edges {

// The faces of a polygon model at one pose, as occluders of points on its
// edges. An object of several parts, or a concave one, hides some of its
// own edges behind nearer faces; a point is hidden when the ray from the
// camera to it crosses a face nearer than (1 - kMargin) of its distance and
// at least kBorder inside the face's projected outline, so a point on a
// face's own plane (its edges, the faces beside them) is never hidden by
// that face, and a ray grazing a face's border (a contour, a corner) is
// not left to rounding.
//
// Frames: the camera sits at the origin of the camera frame, looking along
// `forward` (any direction; (0, 0, 1) for a camera looking down +z,
// (0, 0, -1) for one looking down -z). `image` holds each point's
// projection, in any 2D unit (pixels). A face takes part when it has three
// or more corners, every corner lies strictly in front of the camera and
// its corners' projections are finite; a face crossing the camera plane is
// left out. Faces are found through a grid over their projected bounds
// (cells about as wide as the faces' mean outline, at least kMinCellSize
// units; no more cells than faces, or 64 x 64, and at most 16 cell-list
// entries a face), so a point or a short stretch is tested against the
// few faces over it, and a build costs time and memory in proportion to
// the faces; the inside test runs on the projected polygon (crossing
// number, so non-convex faces are right), the depth test on the face's
// plane.
//
// build() may be called again for the next pose: its buffers are reused,
// so a warm Occluders allocates nothing for a model of the same size.
// hides() is const and may run on many threads at once.
class Occluders {
 public:
  static constexpr double kMargin = 1e-3;
  // Image units (pixels): a point's projection must lie this far inside a
  // face's projected outline for the face to hide it.
  static constexpr double kBorder = 0.25;
  static constexpr double kMinCellSize = 2.0;

  // `faces`: corner indices into `camera` and `image` (same size). An
  // index out of range leaves its face out. Without `grid`, hides() and
  // candidates() look at every face.
  void build(const std::vector<std::vector<std::uint32_t>>& faces,
             const std::vector<glm::dvec3>& camera, const std::vector<glm::dvec2>& image,
             const glm::dvec3& forward, bool grid = true);

  // Whether a nearer face hides `pointInCam`, whose projection is
  // `pointInImage`. A point not in front of the camera is never hidden.
  bool hides(const glm::dvec3& pointInCam, const glm::dvec2& pointInImage) const;

  // The faces that may hide some point of the segment from `a` to `b`
  // (camera frame), of which the stretch projecting from `pa` to `pb` is
  // tested: those whose plane has an end of the segment beyond it (seen
  // from the camera) by more than the margin, and whose projected outline
  // may hold a point of that stretch at least kBorder inside (its box
  // meets the stretch's; for a convex outline, no side has both ends of
  // the stretch outside or within kBorder of it). A face through the
  // segment (its own faces, coplanar neighbours) is never one. `out` is
  // replaced, in ascending order; a segment with none needs no test. Looks
  // at the faces of the grid cells under the stretch's box only.
  void candidates(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec2& pa,
                  const glm::dvec2& pb, std::vector<std::uint32_t>& out) const;
  // hides() for a point of that segment, against its candidates only.
  bool hidesAmong(const std::vector<std::uint32_t>& faces, const glm::dvec3& pointInCam,
                  const glm::dvec2& pointInImage) const;

  // Faces that took part in the last build; one face alone hides nothing
  // of its own edges.
  std::size_t faceCount() const { return faces_.size(); }
  // The grid's cells and the entries of their face lists: what a build
  // costs beyond the faces themselves.
  std::size_t cellCount() const { return std::size_t(cols_) * std::size_t(rows_); }
  std::size_t gridEntries() const { return cellFaces_.size(); }

 private:
  struct Face {
    glm::dvec3 normal{0.0};  // not unit: the sum of the fan's cross products
    double offset = 0.0;     // normal . corner
    glm::dvec2 lo{0.0}, hi{0.0};
    std::uint32_t first = 0, count = 0;  // corners in corners_
    // Convex outline, and the sign of its turns (+1 counter-clockwise in
    // the image's axes, -1 clockwise); 0 when not convex.
    double turn = 0.0;
  };
  int cellCol(double x) const;
  int cellRow(double y) const;
  bool inside(const Face& face, const glm::dvec2& p) const;
  bool hidesBy(const Face& face, const glm::dvec3& x, const glm::dvec2& p) const;
  bool outsideOfASide(const Face& face, const glm::dvec2& pa, const glm::dvec2& pb) const;

  glm::dvec3 forward_{0.0, 0.0, 1.0};
  std::vector<Face> faces_;
  std::vector<glm::dvec2> corners_;
  glm::dvec2 lo_{0.0}, hi_{0.0};
  double cell_ = kMinCellSize;
  int cols_ = 0, rows_ = 0;
  // Each face's cells while the grid is built: columns c0..c1, rows r0..r1.
  struct Span {
    int c0, c1, r0, r1;
  };
  std::vector<Span> spans_;
  // Faces of cell c: cellFaces_[cellStart_[c], cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellFaces_;
};

}  // namespace edges
