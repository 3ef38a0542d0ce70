/*
 * Pins down how clip boxes are derived and how lines and polygons are cut against them. The box
 * tests build one from an image rectangle and one from a projection matrix. The rest clip against
 * the shared box kUnit, passing points that the calls modify in place, and then compare the
 * results with hand-computed values. A last test replaces fixed values with a property checked
 * over pseudo-random triangles.
 */
#include "core/render/clipping.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace cn::render {
namespace {

const ClippingBox kUnit{0.0f, 1.0f, 0.0f, 1.0f, -1.0f, 1.0f};

TEST(ClippingBoxes, ImageBoxIsHalfAPixelShortOfTheUpperEdges) {
  // The rectangle's lower corner (7, 9) must not matter: the box still starts at 0, and only the
  // upper edges count, 640 - 0.5 = 639.5.
  const ClippingBox box = createClippingBox(math::AABBox<int, false>{7, 9, 640, 480});
  EXPECT_EQ(box.xmin, 0.0f);
  EXPECT_EQ(box.xmax, 639.5f);
  EXPECT_EQ(box.ymin, 0.0f);
  EXPECT_EQ(box.ymax, 479.5f);
  EXPECT_EQ(box.zmin, -1.0f);
  EXPECT_EQ(box.zmax, 1.0f);
}

TEST(ClippingBoxes, ZBoxOfPerspectiveKeepsNearToFar) {
  const float n = 0.5f, f = 200.0f;
  glm::mat4 p(0.0f);
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  const ClippingBox box = createZClippingBox(p);
  // Far is looser than near because it depends on p[2][2] + 1, here about -0.005, where the
  // rounding of the stored entry is greatly magnified.
  EXPECT_NEAR(box.zmin, -f, 1e-2);
  EXPECT_NEAR(box.zmax, -n, 1e-5);
  EXPECT_EQ(box.xmin, -FLT_MAX);
  EXPECT_EQ(box.ymax, FLT_MAX);

  glm::mat4 infiniteFar = p;
  // The limits of both entries as f grows without bound; p[2][2] + 1 is then exactly 0, so no
  // finite far plane exists.
  infiniteFar[2][2] = -1.0f;
  infiniteFar[3][2] = -2.0f * n;
  const ClippingBox open = createZClippingBox(infiniteFar);
  EXPECT_TRUE(std::isinf(open.zmin));
  // isinf accepts either sign, so the direction needs its own check.
  EXPECT_LT(open.zmin, 0.0f);
}

TEST(ClipLine, CasesAgainstUnitBox) {
  struct Case {
    const char* name;
    glm::vec3 p, q;
    bool drawn;
    // For a rejected line these equal p and q: clipLine must leave its arguments untouched.
    glm::vec3 pOut, qOut;
  };
  // The corner case has one end beyond xmin and the other beyond ymin, so no single plane rejects
  // it; at x = 0 the line is already at y = -0.5.
  const Case cases[] = {
      {"inside", {0.2f, 0.2f, 0}, {0.8f, 0.5f, 0}, true, {0.2f, 0.2f, 0}, {0.8f, 0.5f, 0}},
      {"beyond xmax", {0.5f, 0.5f, 0}, {1.5f, 0.5f, 0}, true, {0.5f, 0.5f, 0}, {1.0f, 0.5f, 0}},
      {"both beyond xmax",
       {1.5f, 0.5f, 0},
       {2.5f, 0.2f, 0},
       false,
       {1.5f, 0.5f, 0},
       {2.5f, 0.2f, 0}},
      {"passes outside a corner",
       {-1.0f, 0.5f, 0},
       {0.5f, -1.0f, 0},
       false,
       {-1.0f, 0.5f, 0},
       {0.5f, -1.0f, 0}},
      {"crosses zmax", {0.5f, 0.5f, 0}, {0.5f, 0.5f, 3}, true, {0.5f, 0.5f, 0}, {0.5f, 0.5f, 1}},
      {"both beyond zmax",
       {0.5f, 0.5f, 2},
       {0.5f, 0.6f, 3},
       false,
       {0.5f, 0.5f, 2},
       {0.5f, 0.6f, 3}},
      {"through both x planes",
       {-1.0f, 0.5f, 0},
       {2.0f, 0.5f, 0},
       true,
       {0.0f, 0.5f, 0},
       {1.0f, 0.5f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::vec3 p = c.p, q = c.q;
    EXPECT_EQ(clipLine(kUnit, p, q), c.drawn);
    EXPECT_NEAR(p.x, c.pOut.x, 1e-6);
    EXPECT_NEAR(p.y, c.pOut.y, 1e-6);
    EXPECT_NEAR(p.z, c.pOut.z, 1e-6);
    EXPECT_NEAR(q.x, c.qOut.x, 1e-6);
    EXPECT_NEAR(q.y, c.qOut.y, 1e-6);
    EXPECT_NEAR(q.z, c.qOut.z, 1e-6);
  }
}

TEST(ClipPolygon, SinglePointOutsideOnlyInDepthIsKept) {
  std::vector<glm::vec3> points{{0.5f, 0.5f, 9.0f}};
  clipPolygon(kUnit, points);
  ASSERT_EQ(points.size(), 1u);
  std::vector<glm::vec3> outside{{1.5f, 0.5f, 0.0f}};
  clipPolygon(kUnit, outside);
  EXPECT_TRUE(outside.empty());
}

TEST(ClipPolygon, TriangleBeyondYmaxIsEmptiedWithItsUvs) {
  // Every y exceeds 1, so no corner survives, and the uvs must shrink in step with the points.
  std::vector<glm::vec3> points{{0.1f, 1.5f, 0}, {0.9f, 1.5f, 0}, {0.5f, 2.0f, 0}};
  std::vector<glm::vec2> uvs{{0, 0}, {1, 0}, {0, 1}};
  clipPolygon(kUnit, points, &uvs);
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(uvs.empty());
}

TEST(ClipPolygon, SquareHalfOutsideXmaxGetsTwoPointsOnThePlane) {
  std::vector<glm::vec3> points{{0.5f, 0.2f, 0}, {1.5f, 0.2f, 0}, {1.5f, 0.8f, 0}, {0.5f, 0.8f, 0}};
  std::vector<glm::vec2> uvs{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  clipPolygon(kUnit, points, &uvs);
  ASSERT_EQ(points.size(), 4u);
  ASSERT_EQ(uvs.size(), 4u);
  // Order: the first point (inside), the crossing of edge 0-1, the crossing
  // of edge 2-3, then point 3.
  EXPECT_EQ(points[0], glm::vec3(0.5f, 0.2f, 0));
  EXPECT_EQ(points[1], glm::vec3(1.0f, 0.2f, 0));
  EXPECT_EQ(points[2], glm::vec3(1.0f, 0.8f, 0));
  EXPECT_EQ(points[3], glm::vec3(0.5f, 0.8f, 0));
  // The cut lies at (1 - 0.5) / (1.5 - 0.5) = 0.5 along the edge, so u is halfway between 0 and 1.
  EXPECT_NEAR(uvs[1].x, 0.5f, 1e-6);
  EXPECT_NEAR(uvs[1].y, 0.0f, 1e-6);
  EXPECT_NEAR(uvs[2].x, 0.5f, 1e-6);
  EXPECT_NEAR(uvs[2].y, 1.0f, 1e-6);
}

TEST(ClipPolygon, ShortUvListThrowsOutOfRange) {
  std::vector<glm::vec3> points{{0.5f, 0.2f, 0}, {1.5f, 0.2f, 0}, {1.5f, 0.8f, 0}};
  std::vector<glm::vec2> uvs{{0, 0}};
  EXPECT_THROW(clipPolygon(kUnit, points, &uvs), std::out_of_range);
}

TEST(ClipPolygon, ResultStaysInsideForRandomTriangles) {
  // Property: every clipped point lies in the box up to rounding.
  unsigned seed = 7;
  // Yields values in [-1.5, 2.5), centred on the box in x and y; the fixed seed and unsigned
  // wraparound make each run identical.
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 4.0f - 1.5f;
  };
  for (int t = 0; t < 500; ++t) {
    std::vector<glm::vec3> points{{next(), next(), next() * 0.5f},
                                  {next(), next(), next() * 0.5f},
                                  {next(), next(), next() * 0.5f}};
    clipPolygon(kUnit, points);
    // A triangle clipped away entirely passes with nothing to check.
    for (const glm::vec3& p : points) {
      EXPECT_GE(p.x, -1e-5f);
      EXPECT_LE(p.x, 1.0f + 1e-5f);
      EXPECT_GE(p.y, -1e-5f);
      EXPECT_LE(p.y, 1.0f + 1e-5f);
      EXPECT_GE(p.z, -1.0f - 1e-5f);
      EXPECT_LE(p.z, 1.0f + 1e-5f);
    }
  }
}

}  // namespace
}  // namespace cn::render
