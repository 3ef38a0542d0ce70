#include "core/scene/geometer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <glm/matrix.hpp>

#include "core/geo/geo_transforms.h"

namespace cn::scene {
namespace {

// Per-thread buffers of the face test: unproject() is const and may run on
// several threads at once, and allocating per face would dominate the
// brute-force pass.
struct FaceTestScratch {
  std::vector<glm::vec2> outline;
  std::vector<glm::vec3> polygon;
  std::vector<std::uint32_t> polygonCorners;
};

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

Geometer::Geometer(const glm::mat4& projection, const glm::mat4& inverseView,
                   const glm::mat4& model, bool backFaceCulling)
    : backFaceCulling_(backFaceCulling),
      projection_(projection),
      inverseView_(inverseView),
      model_(model) {}

Geometer::~Geometer() = default;

std::vector<glm::vec3>& Geometer::cornerPointsScratch() {
  thread_local std::vector<glm::vec3> points;
  return points;
}

void Geometer::transformToWorldSpace(glm::vec3& p) const {
  const glm::vec4 v = glm::inverse(model_) * inverseView_ * glm::vec4(p, 1.0f);
  p = glm::vec3(v.x, v.y, v.z);
}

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
  if (!math::isInside(imagePoint, s.outline)) return false;

  // Duplicate-free polygon (as math::removeDuplicates), keeping the corner
  // each kept point came from so the surface point names the right points.
  s.polygon.clear();
  s.polygonCorners.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const glm::vec3& p = cornerPoints[k];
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
  for (std::size_t i = 0; i + 2 < s.polygon.size(); ++i) {
    const glm::vec3& a = s.polygon[0];
    const glm::vec3& b = s.polygon[i + 1];
    const glm::vec3& c = s.polygon[i + 2];
    glm::vec3 crossing;
    const bool accepted = math::intersectTriangle(ray, a, b, c, crossing);
    hit = crossing;
    if (!accepted) continue;
    rg::SurfacePoint sp;
    sp.pointIdxs = {pointOffset + s.polygonCorners[0], pointOffset + s.polygonCorners[i + 1],
                    pointOffset + s.polygonCorners[i + 2]};
    math::barycentric(crossing, a, b, c, sp.barycentric.x, sp.barycentric.y, sp.barycentric.z);
    if (rg::barIsInsideTriangle(sp.barycentric)) {
      surfacePoint = sp;
      return true;
    }
    seen = true;
    seenHit = crossing;
    seenPoint = sp;
  }
  if (!seen) return false;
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
      const std::size_t id = faceId++;
      corners.clear();
      for (const std::uint32_t c : face) corners.push_back(points[c]);
      glm::vec3 hit;
      rg::SurfacePoint sp;
      if (!intersectPolygon(ray, imagePoint, face, corners, hit, sp, pointOffset)) continue;
      if (!(hit.z < 0.0f && hit.z > bestDepth)) continue;
      bestDepth = hit.z;
      result = id;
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
                                 const render::IdsRenderer::IdsMat& ids)
    : Geometer(mvp.projection, mvp.inverseView, mvp.model, false), cameraGeo_(geo), ids_(ids) {
  rg::transformInPlace(cameraGeo_, mvp.view * mvp.model);
  listSmallFaces();
}

void IdsMaskGeometer::listSmallFaces() {
  const auto width = static_cast<long long>(ids_.width());
  const auto height = static_cast<long long>(ids_.height());
  if (width == 0 || height == 0 || cameraGeo_.facesCount() > render::IdsRenderer::kMaxFaces)
    return;
  // Pixel bounds (inclusive, clipped to the image) of each small face.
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
    for (std::size_t i = 0; i < pointCount; ++i) {
      const glm::vec3 q = math::transform(points[i], projection_);
      projected[i] = points[i].z < 0.0f ? glm::vec2(q.x, q.y) : glm::vec2(NAN);
    }
    std::size_t faceId = cameraGeo_.cumulativeFacesCount(m);
    for (const auto face : mesh.faces()) {
      const std::size_t id = faceId++;
      glm::vec2 lo(INFINITY), hi(-INFINITY);
      bool inFront = face.size() >= 3;
      for (const std::uint32_t c : face) {
        if (c >= pointCount || !std::isfinite(projected[c].x) || !std::isfinite(projected[c].y)) {
          inFront = false;
          break;
        }
        lo = glm::min(lo, projected[c]);
        hi = glm::max(hi, projected[c]);
      }
      if (!inFront || hi.x - lo.x > kSmallFacePx || hi.y - lo.y > kSmallFacePx) continue;
      // A point inside the face rounds to a pixel between the rounded bounds.
      const auto x0 = std::max<long long>(std::llround(lo.x), 0);
      const auto y0 = std::max<long long>(std::llround(lo.y), 0);
      const auto x1 = std::min<long long>(std::llround(hi.x), width - 1);
      const auto y1 = std::min<long long>(std::llround(hi.y), height - 1);
      if (x0 > x1 || y0 > y1) continue;
      listed.push_back({static_cast<std::uint32_t>(id), static_cast<std::int32_t>(x0),
                        static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1),
                        static_cast<std::int32_t>(y1)});
    }
  }
  if (listed.empty()) return;
  // Counting sort by pixel.
  cellStarts_.assign(static_cast<std::size_t>(width * height) + 1, 0);
  for (const Listed& l : listed)
    for (std::int32_t y = l.y0; y <= l.y1; ++y)
      for (std::int32_t x = l.x0; x <= l.x1; ++x) ++cellStarts_[std::size_t(y) * width + x + 1];
  for (std::size_t i = 1; i < cellStarts_.size(); ++i) cellStarts_[i] += cellStarts_[i - 1];
  smallFaces_.resize(cellStarts_.back());
  std::vector<std::uint32_t> next(cellStarts_.begin(), cellStarts_.end() - 1);
  for (const Listed& l : listed)
    for (std::int32_t y = l.y0; y <= l.y1; ++y)
      for (std::int32_t x = l.x0; x <= l.x1; ++x)
        smallFaces_[next[std::size_t(y) * width + x]++] = l.face;
}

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
  if (cellStarts_.empty()) return kNoFace;
  // Pixel as IdsMat::findFaceId() rounds (halves away from zero).
  const float fx = std::round(imagePoint.x);
  const float fy = std::round(imagePoint.y);
  if (!(fx >= 0.0f && fy >= 0.0f && fx < float(ids_.width()) && fy < float(ids_.height())))
    return kNoFace;
  const std::size_t cell = static_cast<std::size_t>(fy) * ids_.width() + static_cast<std::size_t>(fx);
  float bestDepth = -FLT_MAX;
  std::size_t best = kNoFace;
  glm::vec3 bestHit(0.0f);
  rg::SurfacePoint bestPoint;
  for (std::uint32_t i = cellStarts_[cell]; i < cellStarts_[cell + 1]; ++i) {
    const std::size_t id = smallFaces_[i];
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
      math::intersectTriangle(math::createCameraRay(projection_, imagePoint), points[corners[0]],
                              points[corners[1]], points[corners[2]], drawn);
      bool pixelFaceSmall = false;
      const float pixelSpan = depthSpan(pixelFace, &pixelFaceSmall);
      const float relief =
          2.0f * (depthSpan(best, nullptr) + (pixelFaceSmall ? pixelSpan : 0.0f)) +
          1e-5f * std::fabs(bestDepth);
      if (std::isfinite(drawn.z) && drawn.z < 0.0f && bestDepth < drawn.z - relief) return kNoFace;
    }
  }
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
  if (id >= cameraGeo_.facesCount()) return kNoFace;
  if (point3d == nullptr && surfacePoint == nullptr) return id;

  const std::size_t m = cameraGeo_.meshIdxOfFace(id);
  const rg::Mesh& mesh = cameraGeo_.mesh(m);
  glm::vec3 hit;
  rg::SurfacePoint sp;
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
