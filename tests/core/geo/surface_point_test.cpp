/*
 * Covers surface points, which are three weights plus three flat point indices into a Geo: their
 * text form, validity checks, conversion to a position, and the search for one from a position on
 * a face. The square used by several tests sits behind another mesh, so confusing mesh-local with
 * flat indices gives wrong results. An index out of range is treated differently by each function:
 * getSurfacePoint returns false, toObjectPoints skips the entry and checkSurfacePoint throws. The
 * last test checks math::barycentric against weights chosen beforehand.
 */
#include "core/geo/surface_point.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"
#include "tests/support/random.h"

namespace rg {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

SurfacePoint makeSp(glm::vec3 w, std::size_t i0, std::size_t i1, std::size_t i2) {
  SurfacePoint sp;
  sp.barycentric = w;
  sp.pointIdxs = {i0, i1, i2};
  return sp;
}

std::string toText(const SurfacePoint& sp) {
  std::ostringstream os;
  os << sp;
  return os.str();
}

// A unit square face (mesh 1) after a mesh of two points (mesh 0), so flat
// point indices of the square start at 2; then a two-corner face.
Geo makeSquareGeo() {
  Geo geo;
  geo.addMesh(MeshBuilder().addPoint({9, 9, 9}).addPoint({8, 8, 8}).mesh());
  geo.addMesh(MeshBuilder()
                  .addPoint({0, 0, 0})
                  .addPoint({1, 0, 0})
                  .addPoint({1, 1, 0})
                  .addPoint({0, 1, 0})
                  .addFace({0, 1, 2, 3})
                  .addFace({0, 1})
                  .mesh());
  return geo;
}

// Decimal comma and thousands grouping.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The bytes of this string are group sizes, so it needs the character with value 3, not the
  // digit '3'.
  std::string do_grouping() const override { return "\3"; }
};

TEST(SurfacePointText, WritesSixBlankSeparatedFields) {
  const SurfacePoint sp = makeSp({0.25f, 0.25f, 0.5f}, 3, 7, 12);
  EXPECT_EQ(toText(sp), "0.25 0.25 0.5 3 7 12");
  // Weights use the stream's default six significant digits, while indices are written in full up
  // to the largest 64-bit value.
  EXPECT_EQ(toText(makeSp({1.0f / 3, 1e-7f, -2.0f}, 0, 1, 18446744073709551615u)),
            "0.333333 1e-07 -2 0 1 18446744073709551615");

  std::istringstream is("0.25 0.25 0.5 3 7 12");
  SurfacePoint read;
  // Reading the last field hits the end of the text, which sets only the end flag, so the stream
  // still counts as good.
  EXPECT_TRUE(is >> read);
  EXPECT_EQ(read, sp);

  // 1/3 comes back as 0.333333, not as 1/3.
  SurfacePoint third;
  // Text is a lossy form: a weight survives the round trip only if six digits are enough to
  // describe it.
  std::istringstream(toText(makeSp({1.0f / 3, 0, 0}, 1, 2, 3))) >> third;
  EXPECT_EQ(third.barycentric.x, 0.333333f);
  EXPECT_NE(third.barycentric.x, 1.0f / 3);

  // Any whitespace separates on reading.
  std::istringstream spaced("\n 0.25\t0.25  0.5\n3 7\t12 ");
  SurfacePoint spacedRead;
  EXPECT_TRUE(spaced >> spacedRead);
  EXPECT_EQ(spacedRead, sp);
}

TEST(SurfacePointText, RoundTripsUnderACommaDecimalLocale) {
  // The locale takes ownership of the facet and deletes it, so the bare new needs no matching
  // delete.
  const std::locale comma(std::locale::classic(), new CommaPunct);
  // The index 1234 is large enough for the grouping to show, as 1.234. The weights are short
  // binary fractions, so they come back exactly.
  const SurfacePoint sp = makeSp({0.25f, 0.125f, 0.625f}, 3, 1234, 12);
  std::ostringstream os;
  os.imbue(comma);
  os << sp;
  EXPECT_EQ(os.str(), "0,25 0,125 0,625 3 1.234 12");
  std::istringstream is(os.str());
  // The reader needs the same locale; with the classic one, reading 0,25 as a number would stop at
  // the comma.
  is.imbue(comma);
  SurfacePoint read;
  EXPECT_TRUE(is >> read);
  EXPECT_EQ(read, sp);
}

TEST(SurfacePointText, MalformedTextFailsAndKeepsUnreadFields) {
  const SurfacePoint old = makeSp({9, 9, 9}, 9, 9, 9);
  // Fields are stored one by one until the first failure. In "4 x 6" index 0 becomes 4, the failed
  // index 1 keeps its old 9 instead of a zero, and the 6 is not reached.
  const std::pair<std::string, SurfacePoint> cases[] = {
      {"", old},
      {"0.5 0.25", makeSp({0.5f, 0.25f, 9}, 9, 9, 9)},
      {"0.5 0.25 0.25 4 x 6", makeSp({0.5f, 0.25f, 0.25f}, 4, 9, 9)},
      {"nonsense", old},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::istringstream is(text);
    SurfacePoint sp = old;
    EXPECT_FALSE(is >> sp);
    EXPECT_EQ(sp, expected);
  }
}

TEST(SurfacePoint, BarIsInsideTriangleNeedsNonNegativeWeights) {
  // Only the signs count, not the sum, so (2,3,4) passes. There is no tolerance, -0.0 counts as
  // zero, and NaN fails because comparisons with it are false.
  const std::pair<glm::vec3, bool> cases[] = {
      {{0, 0, 1}, true},           {{-0.0f, 0.5f, 0.5f}, true}, {{-1e-7f, 0.5f, 0.5f}, false},
      {{0.5f, kNaN, 0.5f}, false}, {{2, 3, 4}, true},
  };
  for (const auto& [w, inside] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<float>{w.x, w.y, w.z}));
    EXPECT_EQ(barIsInsideTriangle(w), inside);
  }
}

TEST(SurfacePoint, InvalidPointsAreReportedAndSkipped) {
  const Geo geo = makeSquareGeo();  // 6 points
  const SurfacePoint valid = makeSp({0.25f, 0.25f, 0.5f}, 2, 3, 4);
  // Corner 1 names point 6 of 0 to 5. The point is invalid although that corner has weight 0.
  const SurfacePoint invalid = makeSp({1, 0, 0}, 2, 6, 4);
  EXPECT_TRUE(pointValid(geo, 5));
  EXPECT_FALSE(pointValid(geo, 6));
  EXPECT_TRUE(surfacePointValid(geo, valid));
  EXPECT_FALSE(surfacePointValid(geo, invalid));

  glm::vec3 position(-1, -1, -1);
  EXPECT_FALSE(getSurfacePoint(geo, invalid, position));
  // On failure the output keeps its old value, so callers must look at the return value.
  EXPECT_EQ(position, glm::vec3(-1, -1, -1));
  ASSERT_TRUE(getSurfacePoint(geo, valid, position));
  // Flat points 2, 3, 4 are (0,0,0), (1,0,0), (1,1,0), so x is 0.25 + 0.5 and y is 0.5.
  EXPECT_EQ(position, glm::vec3(0.75f, 0.5f, 0));

  const std::vector<glm::vec3> points = toObjectPoints(geo, {valid, invalid, valid});
  // Skipped entries leave no gap: three inputs give two positions, so results cannot be matched to
  // inputs by index.
  EXPECT_EQ(points, (std::vector<glm::vec3>{position, position}));

  EXPECT_NO_THROW(checkSurfacePoint(geo, valid));
  try {
    checkSurfacePoint(geo, invalid);
    FAIL();
  } catch (const GeometryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "surface point corner 1 names flat point 6, which is out of range (points in the "
              "geometry: 6)");
  }
}

TEST(SurfacePoint, PositionSumsInCornerOrder) {
  Geo geo;
  geo.addMesh(
      MeshBuilder().addPoint({1e8f, 0, 0}).addPoint({1, 0, 0}).addPoint({-1e8f, 0, 0}).mesh());
  glm::vec3 position;
  // The weights add up to 3 and are used as they are, without normalizing. Adding the last corner
  // before the middle one would give 1 instead of 0.
  ASSERT_TRUE(getSurfacePoint(geo, makeSp({1, 1, 1}, 0, 1, 2), position));
  // (1e8 + 1) rounds to 1e8 in single precision before -1e8 is added.
  EXPECT_EQ(position.x, 0.0f);
  EXPECT_EQ(getPoint(geo, 1), glm::vec3(1, 0, 0));
}

TEST(SurfacePoint, FromPointOnFaceTakesTheLargestContainingFanTriangle) {
  const Geo geo = makeSquareGeo();  // the square is flat face 0, the two-corner face 1
  struct Case {
    const char* name;
    glm::vec3 point;
    bool found;
    SurfacePoint expected;
  };
  const SurfacePoint untouched = makeSp({7, 7, 7}, 7, 7, 7);
  // The fan splits the square into corners (0,1,2) and (0,2,3), flat points (2,3,4) and (2,4,5).
  // For (0.75, 0.25) in the first, y gives the last weight 0.25, x leaves 0.5 for the middle one,
  // and 0.25 remains. Both triangles have the same area, so on the diagonal the earlier one is
  // kept.
  const Case cases[] = {
      {"first fan triangle", {0.75f, 0.25f, 0}, true, makeSp({0.25f, 0.5f, 0.25f}, 2, 3, 4)},
      {"projected from above", {0.75f, 0.25f, 5}, true, makeSp({0.25f, 0.5f, 0.25f}, 2, 3, 4)},
      {"second fan triangle", {0.25f, 0.75f, 0}, true, makeSp({0.25f, 0.25f, 0.5f}, 2, 4, 5)},
      {"shared diagonal: the first wins",
       {0.5f, 0.5f, 0},
       true,
       makeSp({0.5f, 0.0f, 0.5f}, 2, 3, 4)},
      {"outside", {1.5f, 0.5f, 0}, false, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfacePoint sp = untouched;
    EXPECT_EQ(getSurfacePoint(geo, 0, c.point, sp), c.found);
    EXPECT_EQ(sp, c.expected) << toText(sp);
  }
  SurfacePoint sp = untouched;
  // Two corners form no fan triangle, so nothing is found even for a point right on a corner.
  EXPECT_FALSE(getSurfacePoint(geo, 1, glm::vec3(0, 0, 0), sp));
  EXPECT_EQ(sp, untouched);
}

TEST(SurfacePoint, LargerFanTriangleWinsOverEarlierSmallerOne) {
  // Fan (0,1,2) is a sliver, (0,2,3) large; a point on their shared edge
  // lies in both and goes to the larger one.
  Geo geo;
  // The sliver has area 0.01 and the other triangle area 2, so taking the first match would give
  // the wrong answer here.
  geo.addMesh(MeshBuilder()
                  .addPoint({0, 0, 0})
                  .addPoint({2, -0.01f, 0})
                  .addPoint({2, 0, 0})
                  .addPoint({0, 2, 0})
                  .addFace({0, 1, 2, 3})
                  .mesh());
  SurfacePoint sp;
  ASSERT_TRUE(getSurfacePoint(geo, 0, glm::vec3(1, 0, 0), sp));
  EXPECT_EQ(sp.pointIdxs, (std::array<std::size_t, 3>{0, 2, 3}));
}

TEST(Barycentric, RecoversWeightsOfRandomPointsInRandomTriangles) {
  test::Rng rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const glm::vec3 a = rng.uniformVec3(-5, 5), b = rng.uniformVec3(-5, 5),
                    c = rng.uniformVec3(-5, 5);
    const glm::vec3 normal = glm::cross(b - a, c - a);
    // The cross product's length is twice the area. Thin triangles are skipped because their tiny
    // denominator would magnify rounding errors beyond the tolerance below.
    if (glm::length(normal) < 0.5f) continue;
    const float v0 = static_cast<float>(rng.uniform()), w0 = static_cast<float>(rng.uniform());
    const float offPlane = static_cast<float>(rng.uniform(-3, 3));
    // Nothing keeps v0 + w0 at or below 1, so p may lie outside the triangle. The shift along the
    // normal must not change the weights, as the point is projected onto the plane.
    const glm::vec3 p = (1 - v0 - w0) * a + v0 * b + w0 * c + offPlane * glm::normalize(normal);
    float u, v, w, d;
    math::barycentric(p, a, b, c, u, v, w, &d);
    EXPECT_NEAR(v, v0, 1e-3f) << trial;
    EXPECT_NEAR(w, w0, 1e-3f) << trial;
    // Exact equality works because u is derived from the other two and not computed on its own.
    EXPECT_EQ(u, 1 - v - w);
    // d is the squared length of the normal, which grows with the fourth power of the triangle's
    // size, so the tolerance is relative.
    EXPECT_NEAR(d, glm::dot(normal, normal), 1e-3f * glm::dot(normal, normal)) << trial;
  }
  float u, v, w, d = -1;
  const glm::vec3 o(0), x(1, 0, 0);
  // The three corners lie on one line, so the denominator is 0 and the weights are not finite; d
  // is how a caller can detect this.
  math::barycentric(glm::vec3(0.5f, 0, 0), o, x, 2.0f * x, u, v, w, &d);
  EXPECT_EQ(d, 0.0f);
  EXPECT_FALSE(std::isfinite(v));
  math::barycentric(glm::vec3(0), o, x, glm::vec3(0, 1, 0), u, v, w);  // null d is fine
  EXPECT_EQ(u, 1.0f);
}

}  // namespace
}  // namespace rg
