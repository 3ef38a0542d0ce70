#include "pins/press_hit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/scene/geometer.h"

namespace sr::detail {

namespace {

// Box margin: relative to the box's extent and to the size of its
// coordinates, and an absolute floor in pixels. The face test's image
// outline test accepts points outside the outline by about 1e-6 of its
// size; 1e-3 leaves a wide safety factor and rejects as much.
constexpr float kRelativeMargin = 1e-3f;
constexpr float kAbsoluteMarginPx = 1e-2f;

struct ImagePoint {
  glm::vec2 p;
  bool inFront;  // w > 0 and both coordinates finite
};

}  // namespace

std::size_t pressHit(const rg::Geo& geo, const cn::scene::Mvp& mvp, bool backFaceCulling, const glm::vec2& mouse,
                     rg::SurfacePoint* surfacePoint) {
  const cn::scene::BruteForceGeometer geometer(geo, mvp, backFaceCulling);
  // Camera-space points exactly as the brute-force test makes them, so the
  // face test below sees the same numbers.
  std::vector<glm::vec3> cameraPoints;
  cameraPoints.reserve(geo.pointsCount());
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    cameraPoints.insert(cameraPoints.end(), geo.mesh(m).pBegin(), geo.mesh(m).pEnd());
  math::transformPointsInPlace(cameraPoints, mvp.view * mvp.model);

  std::vector<ImagePoint> image(cameraPoints.size());
  const glm::mat4& projection = mvp.projection;
  for (std::size_t i = 0; i < cameraPoints.size(); ++i) {
    const glm::vec4 c = projection * glm::vec4(cameraPoints[i], 1.0f);
    const glm::vec2 p(c.x / c.w, c.y / c.w);
    image[i] = {p, c.w > 0.0f && std::isfinite(p.x) && std::isfinite(p.y)};
  }

  float bestDepth = -FLT_MAX;
  std::size_t result = cn::scene::Geometer::kNoFace;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    const std::size_t pointOffset = geo.cumulativePointsCount(m);
    const glm::vec3* points = cameraPoints.data() + pointOffset;
    const ImagePoint* projected = image.data() + pointOffset;
    std::size_t faceId = geo.cumulativeFacesCount(m);
    for (const auto face : mesh.faces()) {
      const std::size_t id = faceId++;
      bool testable = true;
      glm::vec2 lo(FLT_MAX), hi(-FLT_MAX);
      for (const std::uint32_t c : face) {
        const ImagePoint& q = projected[c];
        testable = testable && q.inFront;
        lo = glm::min(lo, q.p);
        hi = glm::max(hi, q.p);
      }
      if (testable) {
        const glm::vec2 margin =
            kRelativeMargin * (hi - lo + glm::abs(lo) + glm::abs(hi)) + glm::vec2(kAbsoluteMarginPx);
        if (mouse.x < lo.x - margin.x || mouse.x > hi.x + margin.x || mouse.y < lo.y - margin.y ||
            mouse.y > hi.y + margin.y)
          continue;
      }
      glm::vec3 hit;
      rg::SurfacePoint sp;
      if (!geometer.intersect(mouse, face, points, hit, sp, pointOffset)) continue;
      if (!(hit.z < 0.0f && hit.z > bestDepth)) continue;
      bestDepth = hit.z;
      result = id;
      if (surfacePoint) *surfacePoint = sp;
    }
  }
  return result;
}

}  // namespace sr::detail
