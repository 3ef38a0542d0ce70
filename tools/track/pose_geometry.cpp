#include "tools/track/pose_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <memory>
#include <unordered_map>
#include <sstream>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/render/ids_renderer.h"
#include "tools/track/detail/clip_polygon.h"
#include "tools/track/mesh_edges.h"

namespace ot::track {

glm::dmat3 rotationMatrix(const glm::dvec3& w) {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(w.x, w.y, w.z), r);
  glm::dmat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[j][i] = r.at<double>(i, j);
  return m;
}

glm::dvec3 rotationVector(const glm::dmat3& m) {
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = m[j][i];
  cv::Vec3d w;
  cv::Rodrigues(r, w);
  return {w[0], w[1], w[2]};
}

namespace {

std::string shortNumber(double v) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << std::setprecision(3) << v;
  return s.str();
}

}  // namespace

void checkInFront(const PolyMesh& mesh, const Pose& pose) {
  if (!std::isfinite(pose.translation.z) || !std::isfinite(pose.rotation.x) ||
      !std::isfinite(pose.rotation.y) || !std::isfinite(pose.rotation.z))
    throw InputError("The start pose is not finite.");
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  bool behind = false;
  glm::dvec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::dvec3& p : mesh.points) {
    behind = behind || !((r * p + pose.translation).z > 0.0);
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  if (!behind) return;
  // A mesh in other units than the pose (millimetres against metres) is
  // the usual cause: its size against the depth the pose gives its origin
  // says so.
  const glm::dvec3 extent = hi - lo;
  const double across = std::max({extent.x, extent.y, extent.z});
  const double depth = pose.translation.z;
  std::string m =
      "The start pose puts the object (partly) behind the camera: it puts the mesh's "
      "origin at depth " +
      shortNumber(depth);
  if (depth > 0.0)
    m += " while the mesh is " + shortNumber(across) +
         " units across: are the mesh and the pose in the same units?";
  else
    m += ", behind the camera, while the mesh is " + shortNumber(across) + " units across.";
  throw InputError(m);
}

// The engine's camera: x right, y up, looking down -z; ours: y down, +z.
// Both are right-handed, so the change is the rotation diag(1, -1, -1).
glm::mat4 toEngineModel(const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  glm::dmat4 m(1.0);
  for (int c = 0; c < 3; ++c) {
    m[c][0] = r[c][0];
    m[c][1] = -r[c][1];
    m[c][2] = -r[c][2];
  }
  m[3][0] = pose.translation.x;
  m[3][1] = -pose.translation.y;
  m[3][2] = -pose.translation.z;
  return glm::mat4(m);
}

Pose fromEngineModel(const glm::mat4& model) {
  glm::dmat3 r;
  for (int c = 0; c < 3; ++c) {
    r[c][0] = model[c][0];
    r[c][1] = -double(model[c][1]);
    r[c][2] = -double(model[c][2]);
  }
  // Re-orthonormalise against float rounding before taking the vector.
  cv::Matx33d a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = r[j][i];
  cv::Mat w, u, vt;
  cv::SVD::compute(a, w, u, vt);
  cv::Mat rr = u * vt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[j][i] = rr.at<double>(i, j);
  Pose p;
  p.rotation = rotationVector(r);
  p.translation = {model[3][0], -double(model[3][1]), -double(model[3][2])};
  return p;
}

// Pixel rows flip (row y of ours is row height-1-y of the engine's), so the
// engine's principal point is at height - 1 - cy.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near, float far) {
  glm::mat4 p(0.0f);
  p[0][0] = float(k.fx);
  p[1][1] = float(k.fy);
  p[2][0] = -float(k.cx);
  p[2][1] = -float(double(height - 1) - k.cy);
  // In double, as the host's camera computes them: a run through the
  // plug-in then draws the very same depths.
  const double n = near, f = far;
  p[2][2] = float(-(f + n) / (f - n));
  p[2][3] = -1.0f;
  p[3][2] = float(-2.0 * f * n / (f - n));
  return p;
}

ClipPlanes clipPlanesFor(const PolyMesh& mesh, const std::vector<Pose>& poses) {
  // Factor around the keyframes' depths, and the least near over far.
  constexpr double kMargin = 100.0, kLeastRatio = 1e-6;
  double zMin = HUGE_VAL, zMax = -HUGE_VAL;
  for (const Pose& pose : poses) {
    const glm::dmat3 r = rotationMatrix(pose.rotation);
    for (const glm::dvec3& p : mesh.points) {
      const double z = (r * p + pose.translation).z;
      zMin = std::min(zMin, z);
      zMax = std::max(zMax, z);
    }
  }
  if (!(zMax > 0.0) || !std::isfinite(zMax) || !std::isfinite(zMin)) return {};
  const double far = kMargin * zMax;
  const double near = std::max(zMin / kMargin, kLeastRatio * far);
  return {float(near), float(far)};
}

glm::mat4 toEngineProjection(const Intrinsics& k, int height, const ClipPlanes& planes) {
  return toEngineProjection(k, height, planes.near, planes.far);
}

double rotationDifferenceDeg(const Pose& a, const Pose& b) {
  const glm::dmat3 d = glm::transpose(rotationMatrix(a.rotation)) * rotationMatrix(b.rotation);
  const double c = std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / M_PI;
}

double translationDifference(const Pose& a, const Pose& b) {
  return glm::length(a.translation - b.translation);
}

namespace {

// A face hides a point of an edge only when nearer than the point by this
// share of its depth: a neighbour of the edge's faces at a crease or a
// corner, sloping away, lies a fraction of a per cent nearer within a pixel.
constexpr double kHideMargin = 5e-3;
// Pixels of margin around the frame that the depth buffer covers.
constexpr int kDepthMarginPx = 8;
// Edge points tested per pixel of its projection.
constexpr double kVisibilityStepPx = 2.0;
// Triangles up to which the hidden stretches are found without a depth
// buffer (FewFaces): a tested point then costs the triangles near its
// edge, where the buffer costs the pixels the faces cover.
constexpr std::size_t kFewTriangles = 64;

using detail::clipTo;

// A face's outline as the hidden-stretch tests draw it: (x, y, -1/z) in
// the pixels of a box of the image, -1/z running linearly across the image
// of a plane as the rasteriser interpolates it and growing with the depth
// as its depth test wants; clipped to the camera's front and to the box.
class FaceOutline {
 public:
  // The outline of the face of `corners` (camera frame), each in front of
  // the camera by more than `nearZ` once clipped, in the box of `width` x
  // `height` pixels from image pixel (x0, y0): empty when nothing is left.
  const std::vector<glm::dvec3>& of(const std::vector<std::uint32_t>& corners,
                                    const std::vector<glm::dvec3>& cam, const Intrinsics& k,
                                    double nearZ, int x0, int y0, int width, int height) {
    // A face inside the box, in front of the camera, as it is (most faces);
    // others clipped first.
    const double w = width, h = height;
    poly_.clear();
    bool whole = true;
    for (const std::uint32_t i : corners) {
      const glm::dvec3& c = cam[i];
      const glm::dvec3 p(k.cx + k.fx * c.x / c.z - x0, k.cy + k.fy * c.y / c.z - y0, -1.0 / c.z);
      whole = whole && c.z > nearZ && p.x >= -1.0 && p.y >= -1.0 && p.x <= w && p.y <= h;
      poly_.push_back(p);
    }
    if (!whole) {
      poly3_.clear();
      for (const std::uint32_t i : corners) poly3_.push_back(cam[i]);
      clipTo(poly3_, scratch3_, [&](const glm::dvec3& c) { return c.z - nearZ; });
      poly_.clear();
      if (poly3_.size() < 3) return poly_;
      for (const glm::dvec3& c : poly3_)
        poly_.emplace_back(k.cx + k.fx * c.x / c.z - x0, k.cy + k.fy * c.y / c.z - y0, -1.0 / c.z);
      clipTo(poly_, scratch_, [](const glm::dvec3& p) { return p.x + 1.0; });
      clipTo(poly_, scratch_, [w](const glm::dvec3& p) { return w - p.x; });
      clipTo(poly_, scratch_, [](const glm::dvec3& p) { return p.y + 1.0; });
      clipTo(poly_, scratch_, [h](const glm::dvec3& p) { return h - p.y; });
    }
    if (poly_.size() < 3) poly_.clear();
    return poly_;
  }

 private:
  std::vector<glm::dvec3> poly3_, scratch3_, poly_, scratch_;
};

// The faces' ids and depths over a box of the image, drawn by the
// project's face-id rasteriser; one per thread, kept for the next pose.
class DepthBuffer {
 public:
  // The box [x0, x0 + width) x [y0, y0 + height) of image pixels.
  void begin(int x0, int y0, int width, int height) {
    if (!ids_ || ids_->width() != width || ids_->height() != height)
      ids_ = std::make_unique<cn::render::IdsRenderer>(width, height);
    else
      ids_->reset();
    x0_ = x0;
    y0_ = y0;
    // renderTriangle leaves `touched` as it is: draw() grows it by each
    // face's box, so that the next begin() clears only what the model
    // covered, not the whole frame.
    ids_->touched = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  }
  // Draws a face: `corners` in the camera frame, each in front of the
  // camera by more than `nearZ` once clipped.
  void draw(std::uint32_t face, const std::vector<std::uint32_t>& corners,
            const std::vector<glm::dvec3>& cam, const Intrinsics& k, double nearZ) {
    const std::vector<glm::dvec3>& poly =
        outline_.of(corners, cam, k, nearZ, x0_, y0_, ids_->width(), ids_->height());
    if (poly.empty()) return;
    double lx = poly[0].x, hx = lx, ly = poly[0].y, hy = ly;
    bool finite = true;
    for (const glm::dvec3& p : poly) {
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      lx = std::min(lx, p.x);
      hx = std::max(hx, p.x);
      ly = std::min(ly, p.y);
      hy = std::max(hy, p.y);
    }
    // Corners are rounded to whole pixels: a pixel beyond the box either side.
    auto& t = ids_->touched;
    if (!finite) {
      t = {0, 0, ids_->width(), ids_->height()};
    } else {
      t.x0 = std::min(t.x0, std::max(0, int(std::floor(lx)) - 1));
      t.y0 = std::min(t.y0, std::max(0, int(std::floor(ly)) - 1));
      t.x1 = std::max(t.x1, std::min(ids_->width(), int(std::ceil(hx)) + 2));
      t.y1 = std::max(t.y1, std::min(ids_->height(), int(std::ceil(hy)) + 2));
    }
    for (std::size_t j = 2; j < poly.size(); ++j)
      ids_->renderTriangle(face, glm::vec3(poly[0]), glm::vec3(poly[j - 1]), glm::vec3(poly[j]),
                           false);
  }
  // Whether the point at image (x, y), `inverseDepth` = 1/z, of an edge
  // between faces f0 and f1 is hidden: every pixel around it holds another
  // face, nearer by the margin. False outside the box.
  bool hides(double x, double y, double inverseDepth, std::uint32_t f0, std::uint32_t f1) const {
    const double bx = x - x0_, by = y - y0_;
    if (!(bx >= 1.0 && by >= 1.0 && bx < double(ids_->width() - 2) && by < double(ids_->height() - 2)))
      return false;
    const int cx = int(std::lround(bx)), cy = int(std::lround(by));
    const float nearer = float(inverseDepth / (1.0 - kHideMargin));
    for (int dy = -1; dy <= 1; ++dy) {
      const auto* row = ids_->ids.row(std::size_t(cy + dy));
      const float* depth = ids_->depth.data.data() + std::size_t(cy + dy) * std::size_t(ids_->width());
      for (int dx = -1; dx <= 1; ++dx) {
        const std::uint32_t id = row[cx + dx];
        if (id == cn::render::IdsRenderer::IdsMat::kNoFacePixel || id == f0 || id == f1) return false;
        if (!(-depth[cx + dx] > nearer)) return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<cn::render::IdsRenderer> ids_;
  int x0_ = 0, y0_ = 0;
  FaceOutline outline_;
};

// The depth buffer's test without the buffer, for a mesh of few faces: the
// triangles the buffer would draw, their corners rounded to whole pixels as
// the rasteriser rounds them, and each pixel around a tested point given
// to the nearest of those that cover it by the rasteriser's rule (a pixel
// centre inside or on the triangle, its last row left out). A few faces
// that fill the frame (ViSP's castle, on a floor wider than the view) cost
// the buffer every pixel of the frame twice per pose, to be read at a few
// hundred points; here a point costs the triangles near its edge. The
// depths are interpolated in double rather than float: the two tests part
// only where two faces lie within rounding of one depth, which the margin
// makes no difference of.
class FewFaces {
 public:
  void begin(int x0, int y0, int width, int height) {
    x0_ = x0;
    y0_ = y0;
    width_ = width;
    height_ = height;
    triangles_.clear();
  }
  void draw(std::uint32_t face, const std::vector<std::uint32_t>& corners,
            const std::vector<glm::dvec3>& cam, const Intrinsics& k, double nearZ) {
    const std::vector<glm::dvec3>& poly =
        outline_.of(corners, cam, k, nearZ, x0_, y0_, width_, height_);
    for (std::size_t j = 2; j < poly.size(); ++j) add(face, poly[0], poly[j - 1], poly[j]);
  }
  // Takes the triangles that may decide whether a point of the stretch
  // from (image) a to b, of inverse depths ia and ib there, is hidden: the
  // edge's own faces' near it, and the other faces' near it that come
  // nearer than the margin asks somewhere around it. False when there is
  // none of the latter, so that nothing of the stretch is hidden.
  bool around(const glm::dvec2& a, const glm::dvec2& b, double ia, double ib, std::uint32_t f0,
              std::uint32_t f1) {
    const glm::dvec2 ba = a - glm::dvec2(x0_, y0_), bb = b - glm::dvec2(x0_, y0_);
    // The pixels around a point lie within 1.5 px of it.
    const double lx = std::min(ba.x, bb.x) - 2.0, hx = std::max(ba.x, bb.x) + 2.0;
    const double ly = std::min(ba.y, bb.y) - 2.0, hy = std::max(ba.y, bb.y) + 2.0;
    // A pixel hides a point when its face's inverse depth (-depth) exceeds
    // the point's by the margin. Along the stretch both run linearly, and
    // around a point a face's rises by at most 1.5 px times its gradient:
    // a face that stays below at both ends stays below all along, and
    // whether it covers a pixel or not changes no verdict (the pixel's
    // nearest face is then no nearer than the margin asks either). The
    // slack covers the float depths the verdict compares.
    const double ta = ia / (1.0 - kHideMargin) * (1.0 - 1e-6),
                 tb = ib / (1.0 - kHideMargin) * (1.0 - 1e-6);
    near_.clear();
    bool other = false;
    for (const Triangle& t : triangles_) {
      if (!(double(t.hx) >= lx && double(t.lx) <= hx && double(t.hy) > ly && double(t.ly) <= hy))
        continue;
      if (t.face != f0 && t.face != f1) {
        const double rise = 1.5 * (std::fabs(t.dx) + std::fabs(t.dy));
        const auto inverseAt = [&](const glm::dvec2& p) {
          return -(t.depth + t.dx * (p.x - double(t.ax)) + t.dy * (p.y - double(t.ay)));
        };
        if (!(inverseAt(ba) + rise > ta || inverseAt(bb) + rise > tb)) continue;
        other = true;
      }
      near_.push_back(&t);
    }
    return other;
  }
  // DepthBuffer::hides, for a point of the stretch taken by around().
  bool hides(double x, double y, double inverseDepth, std::uint32_t f0, std::uint32_t f1) const {
    const double bx = x - x0_, by = y - y0_;
    if (!(bx >= 1.0 && by >= 1.0 && bx < double(width_ - 2) && by < double(height_ - 2)))
      return false;
    const int cx = int(std::lround(bx)), cy = int(std::lround(by));
    const float nearer = float(inverseDepth / (1.0 - kHideMargin));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int px = cx + dx, py = cy + dy;
        const Triangle* owner = nullptr;
        double depth = 0.0;
        for (const Triangle* t : near_) {
          if (px < t->lx || px > t->hx || py < t->ly || py >= t->hy || !t->covers(px, py)) continue;
          const double d = t->depthAt(px, py);
          // Of equal depths, the face drawn first keeps the pixel.
          if (!owner || d < depth) {
            owner = t;
            depth = d;
          }
        }
        if (!owner || owner->face == f0 || owner->face == f1) return false;
        if (!(-float(depth) > nearer)) return false;
      }
    return true;
  }

 private:
  struct Triangle {
    std::int64_t ax, ay, bx, by, cx, cy;
    int lx, hx, ly, hy;    // columns [lx, hx], rows [ly, hy)
    double depth, dx, dy;  // at a, and its gradient
    std::uint32_t face;
    bool covers(std::int64_t x, std::int64_t y) const {
      const std::int64_t e0 = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
      const std::int64_t e1 = (cx - bx) * (y - by) - (cy - by) * (x - bx);
      const std::int64_t e2 = (ax - cx) * (y - cy) - (ay - cy) * (x - cx);
      return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
    }
    double depthAt(std::int64_t x, std::int64_t y) const {
      return depth + dx * double(x - ax) + dy * double(y - ay);
    }
  };

  // The triangle as the rasteriser takes it: float corners rounded to
  // whole pixels. One of no area draws (next to) nothing and is left out.
  void add(std::uint32_t face, const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c) {
    const glm::vec3 fa(a), fb(b), fc(c);
    if (!(std::isfinite(fa.x) && std::isfinite(fa.y) && std::isfinite(fb.x) &&
          std::isfinite(fb.y) && std::isfinite(fc.x) && std::isfinite(fc.y)))
      return;
    Triangle t;
    t.ax = std::int64_t(std::round(double(fa.x)));
    t.ay = std::int64_t(std::round(double(fa.y)));
    t.bx = std::int64_t(std::round(double(fb.x)));
    t.by = std::int64_t(std::round(double(fb.y)));
    t.cx = std::int64_t(std::round(double(fc.x)));
    t.cy = std::int64_t(std::round(double(fc.y)));
    const std::int64_t area2 = (t.bx - t.ax) * (t.cy - t.ay) - (t.by - t.ay) * (t.cx - t.ax);
    if (area2 == 0) return;
    const double da = fa.z, db = fb.z, dc = fc.z;
    t.depth = da;
    t.dx = ((db - da) * double(t.cy - t.ay) - (dc - da) * double(t.by - t.ay)) / double(area2);
    t.dy = ((dc - da) * double(t.bx - t.ax) - (db - da) * double(t.cx - t.ax)) / double(area2);
    t.lx = int(std::min({t.ax, t.bx, t.cx}));
    t.hx = int(std::max({t.ax, t.bx, t.cx}));
    t.ly = int(std::min({t.ay, t.by, t.cy}));
    t.hy = int(std::max({t.ay, t.by, t.cy}));
    t.face = face;
    triangles_.push_back(t);
  }

  int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0;
  FaceOutline outline_;
  std::vector<Triangle> triangles_;
  std::vector<const Triangle*> near_;
};

// Whether the edge is one an image shows at the pose, by the sides its
// faces turn to the camera: a border or a crease of a surface that shows
// both its sides (an open one, or one whose side turned to the camera is
// not known) shows either way (what hides it is left to the faces in
// front); two faces whose surface has no consistent orientation meet at an
// outline when they turn the camera the same side.
bool isShown(const MeshEdges& me, const MeshEdges::Edge& e, const std::vector<std::uint8_t>& front) {
  const std::uint32_t f0 = e.faces[0], f1 = e.faces[1];
  switch (e.kind) {
    case MeshEdges::Kind::Border:
      return front[f0] != 0 || me.twoSided[f0];
    case MeshEdges::Kind::Crease:
      return front[f0] != 0 || front[f1] != 0 || me.twoSided[f0] || me.twoSided[f1];
    case MeshEdges::Kind::Smooth:
      return (front[f0] != front[f1]) == e.facesAgree;
  }
  return false;
}

}  // namespace

std::vector<ShownEdge> shownEdges(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                                  int width, int height) {
  return detail::shownEdges(mesh, k, pose, width, height, detail::HiddenTest::Auto);
}

std::vector<ShownEdge> detail::shownEdges(const PolyMesh& mesh, const Intrinsics& k,
                                          const Pose& pose, int width, int height, HiddenTest how) {
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  const MeshEdges& me = *edges;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(me.points.size());
  double size = 0.0;
  for (const glm::dvec3& p : me.points) {
    cam.push_back(r * p + pose.translation);
    size = std::max(size, glm::length(cam.back()));
  }
  std::vector<std::uint8_t> front(me.faces.size(), 0);
  for (std::size_t f = 0; f < me.faces.size(); ++f)
    if (me.faces[f].size() >= 3)
      front[f] = glm::dot(r * me.normals[f], cam[me.faces[f][0]]) < 0.0;
  const auto project = [&](const glm::dvec3& c) {
    return glm::dvec2(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
  };

  // The faces that may hide an edge: of a closed surface, those turned to
  // the camera hide all that its faces turned away would.
  std::size_t triangles = 0;
  const auto drawn = [&](std::size_t f) {
    return me.faces[f].size() >= 3 && (front[f] || !me.closed);
  };
  for (std::size_t f = 0; f < me.faces.size(); ++f)
    if (drawn(f)) triangles += me.faces[f].size() - 2;
  const bool few = how == detail::HiddenTest::Triangles ||
                   (how == detail::HiddenTest::Auto && triangles <= kFewTriangles);
  // Their depths over the frame and a margin: in a buffer, or as the
  // triangles a buffer would draw.
  thread_local DepthBuffer depth;
  thread_local FewFaces faces;
  const int boxWidth = std::max(width, 1) + 2 * kDepthMarginPx,
            boxHeight = std::max(height, 1) + 2 * kDepthMarginPx;
  if (few)
    faces.begin(-kDepthMarginPx, -kDepthMarginPx, boxWidth, boxHeight);
  else
    depth.begin(-kDepthMarginPx, -kDepthMarginPx, boxWidth, boxHeight);
  const double nearZ = 1e-9 * size;
  for (std::size_t f = 0; f < me.faces.size(); ++f) {
    if (!drawn(f)) continue;
    if (few)
      faces.draw(std::uint32_t(f), me.faces[f], cam, k, nearZ);
    else
      depth.draw(std::uint32_t(f), me.faces[f], cam, k, nearZ);
  }

  std::vector<ShownEdge> out;
  out.reserve(me.edges.size() / 4);
  const double x0 = -double(kDepthMarginPx) + 1.0, y0 = -double(kDepthMarginPx) + 1.0;
  const double x1 = double(std::max(width, 1) + kDepthMarginPx - 3),
               y1 = double(std::max(height, 1) + kDepthMarginPx - 3);
  for (const MeshEdges::Edge& e : me.edges) {
    if (!isShown(me, e, front)) continue;
    // An edge of a surface that shows both sides: where it runs behind a
    // face that shares its end point (a tube's far wall behind its near
    // one), the test finds it shown for the point or two at that end that
    // the face, at the same depth there, does not yet hide by its margin.
    // (Of a closed surface, such an edge lies between faces turned away,
    // and is not shown.)
    const bool twoSided = me.twoSided[e.faces[0]] != 0;
    const glm::dvec3& a = cam[e.a];
    const glm::dvec3& b = cam[e.b];
    if (!(a.z > 0.0) || !(b.z > 0.0)) continue;
    const glm::dvec2 pa = project(a), pb = project(b);
    if (!std::isfinite(pa.x) || !std::isfinite(pa.y) || !std::isfinite(pb.x) || !std::isfinite(pb.y))
      continue;
    // The stretch [t0, t1] of the edge (t along its projection) that lies
    // over the depth buffer; outside it, the edge is not tested.
    double t0 = 0.0, t1 = 1.0;
    const glm::dvec2 d = pb - pa;
    for (int axis = 0; axis < 2 && t0 <= t1; ++axis) {
      const double from = pa[axis], dir = d[axis];
      const double lo = axis == 0 ? x0 : y0, hi = axis == 0 ? x1 : y1;
      if (std::fabs(dir) < 1e-300) {
        if (from < lo || from > hi) t1 = -1.0;
        continue;
      }
      const double s0 = (lo - from) / dir, s1 = (hi - from) / dir;
      t0 = std::max(t0, std::min(s0, s1));
      t1 = std::min(t1, std::max(s0, s1));
    }
    if (!(t0 <= t1)) {
      out.push_back({pa, pb, e.a, e.b});
      continue;
    }
    // 1/z runs linearly along the projection.
    const double ia = 1.0 / a.z, ib = 1.0 / b.z;
    if (few && !faces.around(pa + d * t0, pa + d * t1, (1.0 - t0) * ia + t0 * ib,
                             (1.0 - t1) * ia + t1 * ib, e.faces[0], e.faces[1])) {
      out.push_back({pa, pb, e.a, e.b});  // no other face comes near enough
      continue;
    }
    const double length = glm::length(d) * (t1 - t0);
    const int steps = std::max(1, int(std::ceil(std::min(length, 1e6) / kVisibilityStepPx)));
    const auto tAt = [&](int s) { return s == steps ? t1 : t0 + (t1 - t0) * (double(s) / steps); };
    const auto pointAt = [&](double t) { return t <= 0.0 ? pa : t >= 1.0 ? pb : pa + d * t; };
    // Runs of unhidden points; what lies beyond the buffer is not tested
    // and counts as shown, so that a run reaching the tested stretch's end
    // goes on to the edge's. The ends stand for the edge's mesh points
    // only where a run reaches them.
    // Point -1 stands for the stretch before the buffer, steps + 1 for the
    // one after it: shown when there is one.
    const auto tOf = [&](int s) { return s < 0 ? 0.0 : s > steps ? 1.0 : tAt(s); };
    int runStart = -2;
    for (int s = -1; s <= steps + 2; ++s) {
      bool shown = false;
      if (s == -1) {
        shown = t0 > 0.0;
      } else if (s == steps + 1) {
        shown = t1 < 1.0;
      } else if (s <= steps) {
        const double t = tAt(s);
        const glm::dvec2 p = pa + d * t;
        const double inverseDepth = (1.0 - t) * ia + t * ib;
        shown = few ? !faces.hides(p.x, p.y, inverseDepth, e.faces[0], e.faces[1])
                    : !depth.hides(p.x, p.y, inverseDepth, e.faces[0], e.faces[1]);
      }
      if (shown && runStart < -1) runStart = s;
      if (!shown && runStart >= -1) {
        // A run from the first point tested or the stretch before it
        // begins at the edge's first point; one to the last, at its last.
        const double from = runStart <= 0 ? 0.0 : tOf(runStart);
        const double to = s - 1 >= steps ? 1.0 : tOf(s - 1);
        // Such a stub, a step long at an end of the edge and hidden beside
        // it, lies within the 2 px the test places a hidden stretch's end
        // in: left out.
        const bool stub = twoSided && steps > 2 &&
                          ((runStart == 0 && s - 1 <= 1) || (s - 1 == steps && runStart >= steps - 1));
        if (to > from && !stub)
          out.push_back({pointAt(from), pointAt(to), from == 0.0 ? e.a : ShownEdge::kNoPoint,
                         to == 1.0 ? e.b : ShownEdge::kNoPoint});
        runStart = -2;
      }
    }
  }
  return out;
}

std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k, const Pose& pose,
                                                            int width, int height) {
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  for (const ShownEdge& e : shownEdges(mesh, k, pose, width, height)) out.emplace_back(e.a, e.b);
  return out;
}

std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose) {
  const auto side = [](double c) { return int(std::clamp(2.0 * c + 1.0, 1.0, 16384.0)); };
  return visibleEdges(mesh, k, pose, side(k.cx), side(k.cy));
}

std::vector<std::vector<glm::dvec2>> visibleEdgeLines(const PolyMesh& mesh, const Intrinsics& k,
                                                      const Pose& pose, int width, int height) {
  const std::vector<ShownEdge> shown = shownEdges(mesh, k, pose, width, height);
  // The stretches ending at each mesh point.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> at;
  for (std::size_t i = 0; i < shown.size(); ++i)
    for (const std::uint32_t p : {shown[i].pointA, shown[i].pointB})
      if (p != ShownEdge::kNoPoint) at[p].push_back(std::uint32_t(i));
  // The stretch that continues stretch i at point p: the other one ending
  // there, when exactly two do.
  const auto next = [&](std::uint32_t i, std::uint32_t p) -> std::int64_t {
    if (p == ShownEdge::kNoPoint) return -1;
    const auto& list = at[p];
    if (list.size() != 2 || list[0] == list[1]) return -1;
    return list[0] == i ? list[1] : list[0];
  };
  std::vector<std::uint8_t> used(shown.size(), 0);
  std::vector<std::vector<glm::dvec2>> lines;
  // Walks from stretch `first`, leaving it at its end `far` (pointB when
  // `forward`), appending the points.
  const auto walk = [&](std::uint32_t first, bool forward, std::vector<glm::dvec2>& line) {
    std::uint32_t i = first;
    bool fwd = forward;
    line.push_back(fwd ? shown[i].a : shown[i].b);
    for (;;) {
      used[i] = 1;
      line.push_back(fwd ? shown[i].b : shown[i].a);
      const std::uint32_t p = fwd ? shown[i].pointB : shown[i].pointA;
      const std::int64_t n = next(i, p);
      if (n < 0 || used[std::size_t(n)]) {
        if (n >= 0 && std::uint32_t(n) == first && line.size() > 2) line.back() = line.front();
        return;
      }
      i = std::uint32_t(n);
      fwd = shown[i].pointA == p;
    }
  };
  // Lines with ends first, then the closed ones.
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint32_t i = 0; i < shown.size(); ++i) {
      if (used[i]) continue;
      const bool openA = next(i, shown[i].pointA) < 0, openB = next(i, shown[i].pointB) < 0;
      if (pass == 0 && !openA && !openB) continue;
      std::vector<glm::dvec2> line;
      walk(i, openA || pass == 1, line);
      lines.push_back(std::move(line));
    }
  return lines;
}

std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : mesh.points) {
    const double z = (r * p + pose.translation).z;
    if (!(z > 0.0)) return "the pose puts the model (partly) behind the camera";
  }
  for (const auto& [a, b] : visibleEdges(mesh, k, pose, width, height)) {
    // An edge whose box meets the image, tested by clipping it to the image.
    cv::Point2d p(a.x, a.y), q(b.x, b.y);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y))
      continue;
    const auto inside = [&](const cv::Point2d& x) {
      return x.x >= -0.5 && x.y >= -0.5 && x.x < width - 0.5 && x.y < height - 0.5;
    };
    if (inside(p) || inside(q)) return "";
    // Both ends outside: a sample every pixel, as the edge score takes them.
    const double len = std::hypot(q.x - p.x, q.y - p.y);
    const int steps = std::max(1, int(std::min(len, 1e5)));
    for (int s = 1; s < steps; ++s)
      if (inside(p + (q - p) * (double(s) / steps))) return "";
  }
  return "no edge of a face turned to the camera lies inside the image";
}

}  // namespace ot::track
