/*
 * Checks the placing of a box in front of a pixel-space camera, the bounds of point ranges, the
 * choice of uvs for a mesh and the picking of a point on a face. The framing tests share one
 * projection builder, and their expected matrices are worked out by hand from its focal length and
 * centre. The uv and surface point tests share a one-quad mesh whose last corner and uv kind vary.
 * No state passes between tests, so they can run in any order.
 */
#include "core/scene/framing.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"

namespace geo_processing {
namespace {

// Indices are column first, so p[2][0] multiplies Z. Dividing by w = -Z then gives x = f X / -Z +
// cx, and y likewise with cy.
glm::mat4 pixelProjection(float f, float cx, float cy) {
  glm::mat4 p(0.0f);
  p[0][0] = f;
  p[1][1] = f;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -1.002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.2002f;
  return p;
}

TEST(CalcCenteringMat, CentredBoxMovesAlongZOnly) {
  const std::pair<glm::vec3, glm::vec3> box{{-1.0f, -0.5f, -2.0f}, {1.0f, 0.5f, 2.0f}};
  const glm::mat4 m =
      scene::calcCenteringMat(box, pixelProjection(1000.0f, 500.0f, 400.0f), glm::mat4(1.0f));
  // dx = -1000 * -1 / -500 = -2, dy = -1000 * -0.5 / -400 = -1.25: the
  // farther is -2, so the front face (z = 2) goes to z = -2.
  glm::mat4 expected(1.0f);
  // The first -2 is the distance and the second takes off the box's front z; x and y stay 0
  // because the box is centred there.
  expected[3] = glm::vec4(0.0f, 0.0f, -2.0f - 2.0f, 1.0f);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(m[c][r], expected[c][r], 1e-6) << c << r;
  // The box's lower x edge projects onto column 0.
  const glm::vec4 corner = m * glm::vec4(-1.0f, 0.0f, 2.0f, 1.0f);
  EXPECT_NEAR(1000.0f * corner.x / -corner.z + 500.0f, 0.0f, 1e-3);
}

TEST(CalcCenteringMat, KeepsTheCameraOrientationAndOffCentreBox) {
  const std::pair<glm::vec3, glm::vec3> box{{2.0f, 3.0f, 1.0f}, {4.0f, 5.0f, 3.0f}};
  glm::mat4 inverseView(1.0f);
  // Column 3 holds the translation, so this camera sits 10 along x and turns -3 into 7.
  inverseView[3] = glm::vec4(10.0f, 0.0f, 0.0f, 1.0f);
  const glm::mat4 m =
      scene::calcCenteringMat(box, pixelProjection(800.0f, 400.0f, 400.0f), inverseView);
  // d = -800 * -1 / -400 = -2 on both axes; translation (-3, -4, -2 - 3)
  // then the camera's offset.
  EXPECT_NEAR(m[3][0], 7.0f, 1e-5);
  EXPECT_NEAR(m[3][1], -4.0f, 1e-5);
  EXPECT_NEAR(m[3][2], -5.0f, 1e-5);
}

TEST(CalcCenteringMat, ProjectionWithoutPixelOffsetGivesAFiniteFrame) {
  const std::pair<glm::vec3, glm::vec3> box{{-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}};
  // Dividing by these zeros unguarded would give infinities, which the finite checks below would
  // catch.
  glm::mat4 ndc = pixelProjection(1.0f, 0.0f, 0.0f);  // divisors P[2][0] = P[2][1] = 0
  const glm::mat4 m = scene::calcCenteringMat(box, ndc, glm::mat4(1.0f));
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(m[c][r]));
  EXPECT_LT(m[3][2] + 1.0f, 0.0f);  // the front face lies in front of the camera
  // A flat box in x still frames by y.
  const std::pair<glm::vec3, glm::vec3> flat{{0.0f, -1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
  // The x half-size of 0 asks for no distance, while y gives -500 * -1 / -250 = -2; the front face
  // is at z = 0, so z is -2.
  const glm::mat4 f =
      scene::calcCenteringMat(flat, pixelProjection(500.0f, 250.0f, 250.0f), glm::mat4(1.0f));
  EXPECT_NEAR(f[3][2], -2.0f, 1e-5);
}

TEST(CalculateBbox, OnePointAndEmptyRange) {
  const std::vector<glm::vec3> one{{1.0f, -2.0f, 3.0f}};
  const auto box = scene::calculateBbox(one.begin(), one.end());
  EXPECT_EQ(box.first, one[0]);
  EXPECT_EQ(box.second, one[0]);
  const std::vector<glm::vec3> none;
  const auto empty = scene::calculateBbox(none.begin(), none.end());
  // An empty range gives an inverted box, lower corner above upper, so callers can tell it from a
  // real one.
  EXPECT_EQ(empty.first, glm::vec3(FLT_MAX));
  EXPECT_EQ(empty.second, glm::vec3(-FLT_MAX));

  rg::MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({2, -1, 5}).addFace({0, 1});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  const rg::Geo& constGeo = geo;
  const auto geoBox = scene::calculateBbox(constGeo.pBegin(), constGeo.pEnd());
  // Bounds are taken per component: (0, -1, 0) is neither of the two points.
  EXPECT_EQ(geoBox.first, glm::vec3(0, -1, 0));
  EXPECT_EQ(geoBox.second, glm::vec3(2, 0, 5));
}

// A lastCorner of 1 changes one index but keeps the point, face and corner counts. The first u
// names the source: 0.1 per point, 0.5 per vertex.
rg::Mesh quadMesh(std::uint32_t lastCorner, rg::AttributeType uvs) {
  rg::MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({1, 1, 0}).addPoint({0, 1, 0});
  b.addFace({0, 1, 2, lastCorner});
  if (uvs == rg::POINT_BASED)
    b.setUvsAttribute(rg::POINT_BASED, {{0.1f, 0}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}});
  if (uvs == rg::VERTEX_BASED)
    b.setUvsAttribute(rg::VERTEX_BASED, {{0.5f, 0}, {0.6f, 0}, {0.7f, 0}, {0.8f, 0}});
  return b.mesh();
}

TEST(ReplaceUvs, TakesTheDonorsUvsOnlyWhenTheyFit) {
  const std::vector<glm::vec2> fallback{{9, 0}, {9, 1}, {9, 2}, {9, 3}};
  const rg::Mesh target = quadMesh(3, rg::NOT_PRESENTED);
  struct Case {
    const char* name;
    rg::Mesh donor;
    rg::AttributeType expectedType;
    float firstU;
  };
  const Case cases[] = {
      {"per-point donor, other faces", quadMesh(1, rg::POINT_BASED), rg::POINT_BASED, 0.1f},
      {"per-vertex donor, same faces", quadMesh(3, rg::VERTEX_BASED), rg::VERTEX_BASED, 0.5f},
      {"per-vertex donor, one corner differs", quadMesh(1, rg::VERTEX_BASED), rg::POINT_BASED,
       9.0f},
      {"donor without uvs", quadMesh(3, rg::NOT_PRESENTED), rg::POINT_BASED, 9.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rg::Mesh result = replaceUvs(c.donor, target, fallback);
    EXPECT_EQ(result.uvsAttribute(), c.expectedType);
    ASSERT_EQ(result.uvsCount(), 4u);
    EXPECT_EQ(result.uv(0).x, c.firstU);
    EXPECT_EQ(result.pointsCount(), 4u);
    EXPECT_EQ(result.facesCount(), 1u);
  }
}

TEST(OnFaceSurfacePoint, FirstTriangleOfTheFaceWithFlatIndices) {
  rg::Geo geo;
  geo.addMesh(quadMesh(3, rg::NOT_PRESENTED));
  geo.addMesh(quadMesh(3, rg::NOT_PRESENTED));
  const rg::SurfacePoint sp = onFaceSurfacePoint(geo, 1);
  // The second quad's points follow the first's four, so face 1 has corners 4 to 7 and its first
  // triangle is 4, 5, 6.
  EXPECT_EQ(sp.pointIdxs, (std::array<std::size_t, 3>{4, 5, 6}));
  EXPECT_EQ(sp.barycentric, glm::vec3(0.3f, 0.4f, 0.3f));
}

}  // namespace
}  // namespace geo_processing
