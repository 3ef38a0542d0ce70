#include "core/scene/geometer.h"

#include <cfloat>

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
}

std::size_t IdsMaskGeometer::unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                                       rg::SurfacePoint* surfacePoint) const {
  const std::size_t id = ids_.findFaceId(imagePoint);
  if (id == kNoFace || id >= cameraGeo_.facesCount()) return kNoFace;
  if (point3d == nullptr && surfacePoint == nullptr) return id;

  const std::size_t m = cameraGeo_.meshIdxOfFace(id);
  const rg::Mesh& mesh = cameraGeo_.mesh(m);
  glm::vec3 hit;
  rg::SurfacePoint sp;
  if (!intersect(imagePoint, mesh.face(id - cameraGeo_.cumulativeFacesCount(m)), mesh.pBegin(), hit,
                 sp, cameraGeo_.cumulativePointsCount(m)))
    return kNoFace;
  if (surfacePoint) *surfacePoint = sp;
  if (point3d) {
    transformToWorldSpace(hit);
    *point3d = hit;
  }
  return id;
}

}  // namespace cn::scene
