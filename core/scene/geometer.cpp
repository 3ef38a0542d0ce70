/*
 * Answers which face lies under an image point, and where, either by testing the faces directly or
 * by starting from a rendered id image. Both routes bring mesh points into camera space and end in
 * intersectPolygon(), which checks the projected outline and then intersects the viewing ray with
 * the face's triangle fan. Hits stay in camera space while depths are compared by z and are
 * converted to object space for output. When the id image's face misses, small faces near the
 * pixel are tried, from a tree or a table built once on demand. The scratch buffers are
 * thread-local, so concurrent queries share none of them.
 */
#include "core/scene/geometer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <glm/matrix.hpp>

#include "core/geo/geo_transforms.h"
#include "core/scene/face_box_tree.h"

namespace cn::scene {
namespace {

// Per-thread buffers of the face test: unproject() is const and may run on
// several threads at once, and allocating per face would dominate the
// brute-force pass.
struct FaceTestScratch {
  std::vector<glm::vec2> outline;
  // polygon and polygonCorners run in parallel: entry i of the second is the mesh-local point
  // index of entry i of the first, so both must be pushed and popped together.
  std::vector<glm::vec3> polygon;
  std::vector<std::uint32_t> polygonCorners;
};

// Hands back the same object on each call within a thread, still holding the previous face's data,
// so a user has to clear the buffers before filling them.
FaceTestScratch& faceTestScratch() {
  thread_local FaceTestScratch scratch;
  return scratch;
}

}  // namespace

bool operator==(const SceneState& a, const SceneState& b) {
  if (a.hash != b.hash) return false;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a.matrix[c][r] == b.matrix[c][r])) return false;
  return true;
}

// inverseView is stored as given and not checked against the view. It must invert the view that
// produced the camera-space points, or returned 3D points land in the wrong place.
Geometer::Geometer(const glm::mat4& projection, const glm::mat4& inverseView,
                   const glm::mat4& model, bool backFaceCulling)
    : backFaceCulling_(backFaceCulling),
      projection_(projection),
      inverseView_(inverseView),
      model_(model) {}

Geometer::~Geometer() = default;

// Shared by intersect() and BruteForceGeometer::unproject(), and handed to intersectPolygon() by
// reference, so nothing called from there may refill it.
std::vector<glm::vec3>& Geometer::cornerPointsScratch() {
  thread_local std::vector<glm::vec3> points;
  return points;
}

// Undoes the model view in reverse order: inverseView leads from camera to world, then
// inverse(model) from world to object. The model must be invertible.
void Geometer::transformToWorldSpace(glm::vec3& p) const {
  const glm::vec4 v = glm::inverse(model_) * inverseView_ * glm::vec4(p, 1.0f);
  p = glm::vec3(v.x, v.y, v.z);
}

// cornerPoints[k] must be the camera-space position of corners[k]. hit can be overwritten even
// when the result is false, so read it only after true.
bool Geometer::intersectPolygon(const math::Ray& ray, const glm::vec2& imagePoint,
                                rg::Mesh::ConstFaceView corners,
                                const std::vector<glm::vec3>& cornerPoints, glm::vec3& hit,
                                rg::SurfacePoint& surfacePoint, std::size_t pointOffset) const {
  const std::size_t n = cornerPoints.size();
  if (n < 3) return false;
  FaceTestScratch& s = faceTestScratch();
  s.outline.clear();
  for (const glm::vec3& p : cornerPoints) {
    const glm::vec3 q = math::transform(p, projection_);
    s.outline.emplace_back(q.x, q.y);
  }
  if (backFaceCulling_ && math::isBackFace(s.outline)) return false;
  // The whole outline decides whether the point is on the face. The fan alone could not for a
  // concave face, since its triangles may cover area outside the outline.
  if (!math::isInside(imagePoint, s.outline)) return false;

  // Duplicate-free polygon (as math::removeDuplicates), keeping the corner
  // each kept point came from so the surface point names the right points.
  s.polygon.clear();
  s.polygonCorners.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const glm::vec3& p = cornerPoints[k];
    // Compares exactly, and only with the last kept point, so equal points further apart both
    // stay. Corners A, A, B, C, A leave the loop as A, B, C, A, and the step after it drops the
    // closing A.
    if (!s.polygon.empty() && p == s.polygon.back()) continue;
    s.polygon.push_back(p);
    s.polygonCorners.push_back(corners[k]);
  }
  if (s.polygon.size() > 1 && s.polygon.back() == s.polygon.front()) {
    s.polygon.pop_back();
    s.polygonCorners.pop_back();
  }

  bool seen = false;
  glm::vec3 seenHit(0.0f);
  rg::SurfacePoint seenPoint;
  // Writing i + 2 on the left avoids unsigned wrap-around when fewer than two points remain. A
  // quad A, B, C, D gives the triangles A, B, C and A, C, D.
  for (std::size_t i = 0; i + 2 < s.polygon.size(); ++i) {
    const glm::vec3& a = s.polygon[0];
    const glm::vec3& b = s.polygon[i + 1];
    const glm::vec3& c = s.polygon[i + 2];
    glm::vec3 crossing;
    const bool accepted = math::intersectTriangle(ray, a, b, c, crossing);
    hit = crossing;
    if (!accepted) continue;
    rg::SurfacePoint sp;
    // Adding pointOffset turns mesh-local indices into flat ones. The indices come from
    // polygonCorners because positions in the reduced polygon no longer match those in corners.
    sp.pointIdxs = {pointOffset + s.polygonCorners[0], pointOffset + s.polygonCorners[i + 1],
                    pointOffset + s.polygonCorners[i + 2]};
    math::barycentric(crossing, a, b, c, sp.barycentric.x, sp.barycentric.y, sp.barycentric.z);
    if (rg::barIsInsideTriangle(sp.barycentric)) {
      surfacePoint = sp;
      return true;
    }
    // Accepted within tolerance, but with weights outside the triangle. The crossing is only
    // remembered, because a later triangle of the fan may properly contain it.
    seen = true;
    seenHit = crossing;
    seenPoint = sp;
  }
  if (!seen) return false;
  // hit may hold the crossing of a later, rejected triangle by now, so it is restored to match
  // surfacePoint.
  hit = seenHit;
  surfacePoint = seenPoint;
  return true;
}

// ---------------------------------------------------------------------------

BruteForceGeometer::BruteForceGeometer(const rg::Geo& geo, const Mvp& mvp, bool backFaceCulling)
    : Geometer(mvp.projection, mvp.inverseView, mvp.model, backFaceCulling),
      geo_(geo),
      view_(mvp.view) {}

std::size_t BruteForceGeometer::unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                                          rg::SurfacePoint* surfacePoint) const {
  const glm::mat4 modelView = view_ * model_;
  std::vector<glm::vec3> cameraPoints;
  cameraPoints.reserve(geo_.pointsCount());
  for (std::size_t m = 0; m < geo_.meshesCount(); ++m)
    cameraPoints.insert(cameraPoints.end(), geo_.mesh(m).pBegin(), geo_.mesh(m).pEnd());
  // Points were appended in mesh order, so a mesh's cumulative point count serves both as its
  // start in this array and as its flat index offset.
  math::transformPointsInPlace(cameraPoints, modelView);

  const math::Ray ray = math::createCameraRay(projection_, imagePoint);
  float bestDepth = -FLT_MAX;
  std::size_t result = kNoFace;
  std::vector<glm::vec3>& corners = cornerPointsScratch();
  for (std::size_t m = 0; m < geo_.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo_.mesh(m);
    const std::size_t pointOffset = geo_.cumulativePointsCount(m);
    const glm::vec3* points = cameraPoints.data() + pointOffset;
    std::size_t faceId = geo_.cumulativeFacesCount(m);
    for (const auto face : mesh.faces()) {
      // The id advances before any continue, so skipped faces still count and the flat numbering
      // stays aligned.
      const std::size_t id = faceId++;
      corners.clear();
      for (const std::uint32_t c : face) corners.push_back(points[c]);
      glm::vec3 hit;
      rg::SurfacePoint sp;
      if (!intersectPolygon(ray, imagePoint, face, corners, hit, sp, pointOffset)) continue;
      // Camera z is negative in front, so -2 beats -5. The negated form also rejects NaN, and the
      // strict comparison keeps the earlier face on a tie.
      if (!(hit.z < 0.0f && hit.z > bestDepth)) continue;
      bestDepth = hit.z;
      result = id;
      // The conversion overwrites hit, so it has to come after bestDepth has taken the
      // camera-space z.
      if (point3d) {
        transformToWorldSpace(hit);
        *point3d = hit;
      }
      if (surfacePoint) *surfacePoint = sp;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------

IdsMaskGeometer::IdsMaskGeometer(const rg::Geo& geo, const Mvp& mvp,
                                 const render::IdsRenderer::IdsMat& ids, const FaceBoxTree* faces)
    : Geometer(mvp.projection, mvp.inverseView, mvp.model, false),
      cameraGeo_(geo),
      ids_(ids),
      faces_(faces),
      modelView_(mvp.view * mvp.model) {
  // From here on the stored points are camera coordinates, so later tests apply only projection_.
  rg::transformInPlace(cameraGeo_, modelView_);
  // The tree's boxes bound faces moved by an affine map only.
  if (faces_ && !math::detail::noProjectionTransformation(modelView_)) faces_ = nullptr;
}

namespace {

// Inclusive pixel bounds of a small face.
struct PixelBounds {
  std::int64_t x0, y0, x1, y1;
};

// A corner's projection, NaN for a corner not in front of the camera.
glm::vec2 projectedCorner(const glm::vec3& pointInCamera, const glm::mat4& projection) {
  const glm::vec3 q = math::transform(pointInCamera, projection);
  // A corner behind the camera can still project to a plausible pixel. NaN makes smallFacePixels()
  // discard the whole face instead.
  return pointInCamera.z < 0.0f ? glm::vec2(q.x, q.y) : glm::vec2(NAN);
}

// Whether a face is small (projected within kSmallFacePx in x and y,
// every corner in front of the camera) and meets the image; then the
// pixels a point inside it can round to, clipped to the image, in `out`.
// `projected(c)` is corner c's projectedCorner().
template <class Projected>
bool smallFacePixels(rg::Mesh::ConstFaceView face, std::size_t pointCount,
                     const Projected& projected, std::int64_t width, std::int64_t height,
                     PixelBounds& out) {
  if (face.size() < 3) return false;
  glm::vec2 lo(INFINITY), hi(-INFINITY);
  for (const std::uint32_t c : face) {
    // Checked before projected(c), which indexes the point array without a check of its own.
    if (c >= pointCount) return false;
    const glm::vec2 p = projected(c);
    // NaN has to be caught here, because comparisons with it are false and the min and max below
    // could pass over it.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  constexpr float limit = IdsMaskGeometer::kSmallFacePx;
  if (hi.x - lo.x > limit || hi.y - lo.y > limit) return false;
  // A point inside the face rounds to a pixel between the rounded bounds.
  out.x0 = std::max<std::int64_t>(std::llround(lo.x), 0);
  // Rounds halves away from zero, like std::round in unprojectSmall(), so a face is filed under
  // the pixels a query will look up. Bounds 3.4 to 4.6 give rows 3 to 5.
  out.y0 = std::max<std::int64_t>(std::llround(lo.y), 0);
  out.x1 = std::min<std::int64_t>(std::llround(hi.x), width - 1);
  out.y1 = std::min<std::int64_t>(std::llround(hi.y), height - 1);
  // Clipping leaves an empty range for a face off the image: hi.x = -1.2 gives x1 = -1 against x0
  // = 0.
  return out.x0 <= out.x1 && out.y0 <= out.y1;
}

std::vector<std::uint32_t>& smallFacesScratch() {
  thread_local std::vector<std::uint32_t> faces;
  return faces;
}

}  // namespace

// Collects the pixel bounds of the small faces, then packs them into one array grouped by pixel.
// It writes mutable members from a const method, so it must run only through the call_once in
// smallFacesAt().
void IdsMaskGeometer::listSmallFaces() const {
  const auto width = static_cast<std::int64_t>(ids_.width());
  const auto height = static_cast<std::int64_t>(ids_.height());
  // Pixel bounds of each small face.
  struct Listed {
    std::uint32_t face;
    std::int32_t x0, y0, x1, y1;
  };
  std::vector<Listed> listed;
  std::vector<glm::vec2> projected;
  for (std::size_t m = 0; m < cameraGeo_.meshesCount(); ++m) {
    const rg::Mesh& mesh = cameraGeo_.mesh(m);
    const auto points = mesh.pBegin();
    const std::size_t pointCount = mesh.pointsCount();
    projected.resize(pointCount);
    // Each point is projected once per mesh, as neighbouring faces usually share points.
    for (std::size_t i = 0; i < pointCount; ++i) projected[i] = projectedCorner(points[i], projection_);
    const auto at = [&projected](std::uint32_t c) { return projected[c]; };
    std::size_t faceId = cameraGeo_.cumulativeFacesCount(m);
    for (const auto face : mesh.faces()) {
      const std::size_t id = faceId++;
      PixelBounds b;
      if (!smallFacePixels(face, pointCount, at, width, height, b)) continue;
      listed.push_back({static_cast<std::uint32_t>(id), static_cast<std::int32_t>(b.x0),
                        static_cast<std::int32_t>(b.y0), static_cast<std::int32_t>(b.x1),
                        static_cast<std::int32_t>(b.y1)});
    }
  }
  // cellStarts_ stays empty here, which smallFacesAt() reads as no small faces at all.
  if (listed.empty()) return;
  // Counting sort by pixel.
  cellStarts_.assign(static_cast<std::size_t>(width * height) + 1, 0);
  // Counts go one cell late so that the running sum turns them into start offsets: counts 2, 0, 1
  // are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
  for (const Listed& l : listed)
    for (std::int32_t y = l.y0; y <= l.y1; ++y)
      for (std::int32_t x = l.x0; x <= l.x1; ++x) ++cellStarts_[std::size_t(y) * width + x + 1];
  for (std::size_t i = 1; i < cellStarts_.size(); ++i) cellStarts_[i] += cellStarts_[i - 1];
  smallFaces_.resize(cellStarts_.back());
  // A separate set of write cursors, since advancing cellStarts_ itself would destroy the offsets
  // that lookups need.
  std::vector<std::uint32_t> next(cellStarts_.begin(), cellStarts_.end() - 1);
  // Walks the faces in the same ascending order as they were listed, which keeps the ids within a
  // cell ascending.
  for (const Listed& l : listed)
    for (std::int32_t y = l.y0; y <= l.y1; ++y)
      for (std::int32_t x = l.x0; x <= l.x1; ++x)
        smallFaces_[next[std::size_t(y) * width + x]++] = l.face;
}

// (x, y) must lie inside the image, because it indexes the table directly; unprojectSmall() checks
// this first.
void IdsMaskGeometer::smallFacesAt(std::int64_t x, std::int64_t y,
                                   std::vector<std::uint32_t>& out) const {
  out.clear();
  const auto width = static_cast<std::int64_t>(ids_.width());
  const auto height = static_cast<std::int64_t>(ids_.height());
  if (cameraGeo_.facesCount() > render::IdsRenderer::kMaxFaces) return;
  if (faces_ == nullptr) {
    // Concurrent first misses wait here until the table is complete. It does not change
    // afterwards, so the reads below need no lock.
    std::call_once(smallFacesListed_, [this] { listSmallFaces(); });
    if (cellStarts_.empty()) return;
    const std::size_t cell = static_cast<std::size_t>(y * width + x);
    out.assign(smallFaces_.begin() + cellStarts_[cell], smallFaces_.begin() + cellStarts_[cell + 1]);
    return;
  }
  // The tree's candidates, kept when the per-pixel listing would list them
  // at (x, y): the same test on the same camera-space points.
  const glm::vec2 pixel(static_cast<float>(x), static_cast<float>(y));
  faces_->facesNear(modelView_, projection_, pixel - 0.5f, pixel + 0.5f, out);
  // Compacts in place: kept never overtakes the read position, so no unread id is overwritten.
  std::size_t kept = 0;
  for (const std::uint32_t id : out) {
    const std::size_t m = cameraGeo_.meshIdxOfFace(id);
    const rg::Mesh& mesh = cameraGeo_.mesh(m);
    const auto points = mesh.pBegin();
    const auto at = [&](std::uint32_t c) { return projectedCorner(points[c], projection_); };
    PixelBounds b;
    if (smallFacePixels(mesh.face(id - cameraGeo_.cumulativeFacesCount(m)), mesh.pointsCount(), at,
                        width, height, b) &&
        b.x0 <= x && x <= b.x1 && b.y0 <= y && y <= b.y1)
      out[kept++] = id;
  }
  out.resize(kept);
}

// Unlike smallFacePixels(), the small flag looks only at the projected extent, not at whether the
// corners lie in front of the camera.
float IdsMaskGeometer::depthSpan(std::size_t face, bool* small) const {
  const std::size_t m = cameraGeo_.meshIdxOfFace(face);
  const rg::Mesh& mesh = cameraGeo_.mesh(m);
  const auto points = mesh.pBegin();
  float zLo = INFINITY, zHi = -INFINITY;
  glm::vec2 lo(INFINITY), hi(-INFINITY);
  for (const std::uint32_t c : mesh.face(face - cameraGeo_.cumulativeFacesCount(m))) {
    zLo = std::min(zLo, points[c].z);
    zHi = std::max(zHi, points[c].z);
    const glm::vec3 q = math::transform(points[c], projection_);
    lo = glm::min(lo, glm::vec2(q));
    hi = glm::max(hi, glm::vec2(q));
  }
  if (small) *small = hi.x - lo.x <= kSmallFacePx && hi.y - lo.y <= kSmallFacePx;
  return zHi - zLo;
}

std::size_t IdsMaskGeometer::unprojectSmall(const glm::vec2& imagePoint, std::size_t pixelFace,
                                            glm::vec3* point3d,
                                            rg::SurfacePoint* surfacePoint) const {
  // Pixel as IdsMat::findFaceId() rounds (halves away from zero).
  const float fx = std::round(imagePoint.x);
  const float fy = std::round(imagePoint.y);
  // Tested on floats before the casts, since converting NaN or an out-of-range value to an integer
  // is undefined; the negated form catches NaN.
  if (!(fx >= 0.0f && fy >= 0.0f && fx < float(ids_.width()) && fy < float(ids_.height())))
    return kNoFace;
  std::vector<std::uint32_t>& candidates = smallFacesScratch();
  smallFacesAt(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy), candidates);
  float bestDepth = -FLT_MAX;
  std::size_t best = kNoFace;
  glm::vec3 bestHit(0.0f);
  rg::SurfacePoint bestPoint;
  for (const std::size_t id : candidates) {
    if (id == pixelFace) continue;  // already tested
    const std::size_t m = cameraGeo_.meshIdxOfFace(id);
    const rg::Mesh& mesh = cameraGeo_.mesh(m);
    glm::vec3 hit;
    rg::SurfacePoint sp;
    if (!intersect(imagePoint, mesh.face(id - cameraGeo_.cumulativeFacesCount(m)), mesh.pBegin(),
                   hit, sp, cameraGeo_.cumulativePointsCount(m)))
      continue;
    if (!(hit.z < 0.0f && hit.z > bestDepth)) continue;
    bestDepth = hit.z;
    best = id;
    // Kept in camera space, because the occlusion test below still compares depths along z.
    bestHit = hit;
    bestPoint = sp;
  }
  if (best == kNoFace) return kNoFace;

  // Hidden when it lies behind what the render drew at this pixel (the
  // pixel face's plane along the same ray) by more than the relief of the
  // two faces. Nothing drawn there hides nothing.
  if (pixelFace != kNoFace) {
    const std::size_t m = cameraGeo_.meshIdxOfFace(pixelFace);
    const rg::Mesh& mesh = cameraGeo_.mesh(m);
    const auto corners = mesh.face(pixelFace - cameraGeo_.cumulativeFacesCount(m));
    if (corners.size() >= 3) {
      const auto points = mesh.pBegin();
      glm::vec3 drawn;
      // The return value is not needed: the point may lie off this triangle, and only the depth of
      // its plane along the ray matters.
      math::intersectTriangle(math::createCameraRay(projection_, imagePoint), points[corners[0]],
                              points[corners[1]], points[corners[2]], drawn);
      bool pixelFaceSmall = false;
      const float pixelSpan = depthSpan(pixelFace, &pixelFaceSmall);
      // With spans 0.1 and 0.05, both faces small and bestDepth -10, relief is 0.3001. A plane at
      // -9.8 keeps the hit, one at -9.5 hides it. The last term leaves room for rounding when both
      // spans are 0.
      const float relief =
          2.0f * (depthSpan(best, nullptr) + (pixelFaceSmall ? pixelSpan : 0.0f)) +
          1e-5f * std::fabs(bestDepth);
      if (std::isfinite(drawn.z) && drawn.z < 0.0f && bestDepth < drawn.z - relief) return kNoFace;
    }
  }
  // Outputs are written only after the occlusion test, so a hidden candidate leaves them
  // untouched.
  if (surfacePoint) *surfacePoint = bestPoint;
  if (point3d) {
    transformToWorldSpace(bestHit);
    *point3d = bestHit;
  }
  return best;
}

std::size_t IdsMaskGeometer::unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                                       rg::SurfacePoint* surfacePoint) const {
  const std::size_t id = ids_.findFaceId(imagePoint);
  if (id == kNoFace) {
    if (point3d == nullptr && surfacePoint == nullptr) return kNoFace;
    return unprojectSmall(imagePoint, kNoFace, point3d, surfacePoint);
  }
  // Must precede meshIdxOfFace(), which would otherwise be asked for a face the geometry lacks.
  if (id >= cameraGeo_.facesCount()) return kNoFace;
  // No ray test happens here, so the same point may yield another face, or none, once an output is
  // requested.
  if (point3d == nullptr && surfacePoint == nullptr) return id;

  const std::size_t m = cameraGeo_.meshIdxOfFace(id);
  const rg::Mesh& mesh = cameraGeo_.mesh(m);
  glm::vec3 hit;
  rg::SurfacePoint sp;
  // On a miss the id is passed along so that this face is not tested again and can serve as the
  // occluder.
  if (!intersect(imagePoint, mesh.face(id - cameraGeo_.cumulativeFacesCount(m)), mesh.pBegin(), hit,
                 sp, cameraGeo_.cumulativePointsCount(m)))
    return unprojectSmall(imagePoint, id, point3d, surfacePoint);
  if (surfacePoint) *surfacePoint = sp;
  if (point3d) {
    transformToWorldSpace(hit);
    *point3d = hit;
  }
  return id;
}

}  // namespace cn::scene
