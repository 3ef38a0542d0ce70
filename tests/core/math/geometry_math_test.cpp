/*
 * Tests the matrix, angle, ray and polygon helpers against glm, hand-worked values and round
 * trips. Matrices use glm's m[column][row] layout with column vectors, so translation sits in m[3]
 * and the bottom row, m[0][3] to m[3][3], decides whether a matrix is affine or projective. Many
 * checks are exact on purpose, and tolerances appear where rounding may differ between two ways of
 * computing the same value. Random cases use constant seeds.
 */
#include "core/math/geometry_math.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "tests/support/random.h"

namespace math {
namespace {

constexpr float kPi = 3.14159265f;

// With glm's default right-handed setup the bottom row makes w = -z, so points in front of the
// camera have negative z.
glm::mat4 perspective() { return glm::perspective(0.8f, 1.5f, 0.1f, 100.0f); }

void expectNear(const glm::vec3& a, const glm::vec3& b, float tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

TEST(Transform, AgreesWithNoDivForAffineAndDividesOnlyForProjective) {
  // A pose has the bottom row (0, 0, 0, 1), so w is 1 and skipping the division must give the same
  // bits.
  const glm::mat4 pose = toMat4(glm::vec3(0.3f, -0.2f, 1.1f), glm::vec3(1, 2, 3));
  const glm::vec3 p(0.5f, -1.5f, -4.0f);
  EXPECT_EQ(transform(p, pose), transformNoDiv(p, pose));

  const glm::mat4 proj = perspective();
  const glm::vec4 v = proj * glm::vec4(p, 1.0f);
  EXPECT_EQ(transformNoDiv(p, proj), glm::vec3(v));
  EXPECT_EQ(transform(p, proj), glm::vec3(v) / v.w);
  // Here w is 4, from p.z = -4, so this fails if transform ever leaves out the division for a
  // projective matrix.
  EXPECT_NE(transform(p, proj), transformNoDiv(p, proj));
}

TEST(Transform, DoubleNoDivRoundsToSinglePrecision) {
  const glm::dmat4 m = glm::translate(glm::dmat4(1.0), glm::dvec3(0.1, 0.2, 0.3));
  // The double overload returns doubles that hold only float precision. The sum 1/3 + 0.1 is
  // formed in double and rounded once at the end; rounding the inputs first could change the last
  // bit.
  const glm::dvec3 r = transformNoDiv(glm::dvec3(1.0 / 3.0, 0.0, 0.0), m);
  EXPECT_EQ(r.x, static_cast<double>(static_cast<float>(1.0 / 3.0 + 0.1)));
  EXPECT_EQ(r.y, static_cast<double>(0.2f));
  EXPECT_EQ(r.z, static_cast<double>(0.3f));
}

// Two conversions side by side, from registers into neighbouring memory:
// the shape GCC 12's vectoriser merges and drops.
__attribute__((noinline)) void roundPair(double a, double b, double* out) {
  out[0] = roundToFloat(a);
  out[1] = roundToFloat(b);
}

TEST(RoundToFloat, NeighbouringValuesAreEachRounded) {
  const double in[][2] = {{1.0 / 3.0, 0.1}, {-2.0 / 7.0, 1e30 / 3.0}};
  for (const auto& pair : in) {
    double out[2];
    roundPair(pair[0], pair[1], out);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(pair[i]);
      EXPECT_EQ(out[i], static_cast<double>(static_cast<float>(pair[i])));
      // No input is exactly representable as a float, so an unchanged output means the rounding
      // was lost. 1e30 / 3 is still within float range, so it rounds rather than overflows.
      EXPECT_NE(out[i], pair[i]);
    }
  }
}

// The bottom row is compared with (0, 0, 0, 1), and a deviation of 1e-6 itself already counts as
// projective. Near 1 floats are about 1.19e-7 apart, so 1 + 5e-7 is stored as roughly 1 + 4.77e-7,
// still within tolerance.
TEST(NoProjectionTransformation, ThresholdIsStrictlyBelowOneMillionth) {
  struct Case {
    const char* name;
    int col;
    float value;
    bool expected;
  };
  const Case cases[] = {
      {"w slightly above tolerance", 3, 1.0f + 2e-6f, false},
      {"w within tolerance", 3, 1.0f + 5e-7f, true},
      {"m03 at 1e-6", 0, 1e-6f, false},
      {"m13 at -1e-6", 1, -1e-6f, false},
      {"m23 at 2e-6", 2, 2e-6f, false},
      {"m23 at 5e-7", 2, 5e-7f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glm::mat4 m = toMat4(glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(4, 5, 6));
    // toMat4 leaves an affine bottom row, so this one element alone decides the result.
    m[c.col][3] = c.value;
    EXPECT_EQ(detail::noProjectionTransformation(m), c.expected);
  }
}

TEST(TransformPointsInPlace, PicksDivisionByTheMatrixKind) {
  // All z are negative, so under the perspective matrix w is 1, 3 and 10 and the division is well
  // defined.
  const std::vector<glm::vec3> original = {{0, 0, -1}, {1, 2, -3}, {-2, 0.5f, -10}};
  for (const glm::mat4& m :
       {toMat4(glm::vec3(0.4f, 0.1f, -0.7f), glm::vec3(1, 0, -2)), perspective()}) {
    std::vector<glm::vec3> points = original;
    transformPointsInPlace(points, m);
    ASSERT_EQ(points.size(), original.size());
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i], transform(original[i], m));
  }
}

TEST(ToMat4, MatchesRzRyRxThenTranslation) {
  test::Rng rng(3);
  for (int i = 0; i < 20; ++i) {
    const glm::vec3 angles = rng.uniformVec3(-3.0f, 3.0f);
    const glm::vec3 t = rng.uniformVec3(-5.0f, 5.0f);
    // The rightmost factor acts first: x, then y, then z, then the translation. Swapping factors
    // changes the meaning of every stored angle triple.
    const glm::mat4 expected = glm::translate(glm::mat4(1.0f), t) *
                               glm::rotate(glm::mat4(1.0f), angles.z, glm::vec3(0, 0, 1)) *
                               glm::rotate(glm::mat4(1.0f), angles.y, glm::vec3(0, 1, 0)) *
                               glm::rotate(glm::mat4(1.0f), angles.x, glm::vec3(1, 0, 0));
    const glm::mat4 m = toMat4(angles, t);
    const glm::dmat4 md = toMat4(glm::dvec3(angles), glm::dvec3(t));
    EXPECT_EQ(m, toMat4(std::make_pair(angles, t)));
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        EXPECT_NEAR(m[c][r], expected[c][r], 1e-5f) << c << "," << r;
        // The reference matrix is built in float, so even the double overload can only be held to
        // float accuracy.
        EXPECT_NEAR(md[c][r], expected[c][r], 1e-5) << c << "," << r;
      }
    EXPECT_EQ(m[0][3], 0.0f);
    EXPECT_EQ(m[3][3], 1.0f);
  }
}

TEST(ToEulerAnglesAndTranslation, InvertsToMat4InsideTheAngleRanges) {
  test::Rng rng(17);
  for (int i = 0; i < 200; ++i) {
    // y stays short of pi/2 (about 1.5708), where x and z stop being separable, and x and z stay
    // inside one turn. Outside these ranges another triple describes the same rotation and the
    // round trip need not return the input.
    const glm::vec3 angles(rng.uniform(-3.1, 3.1), rng.uniform(-1.55, 1.55),
                           rng.uniform(-3.1, 3.1));
    const glm::vec3 t = rng.uniformVec3(-5.0f, 5.0f);
    const auto [a, tr] = toEulerAnglesAndTranslation(toMat4(angles, t));
    // Loose because cos(1.55) is only about 0.02: near that limit, rounding in the matrix is
    // strongly magnified in x and z.
    expectNear(a, angles, 2e-3f);
    EXPECT_EQ(tr, t);
  }
  const auto [zero, t0] = toEulerAnglesAndTranslation(glm::mat4(1.0f));
  EXPECT_EQ(zero, glm::vec3(0.0f));
  EXPECT_EQ(t0, glm::vec3(0.0f));
}

TEST(ToEulerAnglesAndTranslation, ExactQuarterTurnAboutYHitsGimbalBranch) {
  // Written by hand to get exact zeros, since the cosine of a float pi/2 is not quite 0. Column 0
  // sends x to -z and column 2 sends z to x, a quarter turn about +Y.
  glm::mat4 m(0.0f);
  m[1][1] = 1.0f;
  m[2][0] = 1.0f;
  m[0][2] = -1.0f;
  m[3][3] = 1.0f;
  const auto [q, t] = toQuatAndTranslation(m);
  // w is chosen (the tie with y keeps w), so w carries the big value.
  EXPECT_FLOAT_EQ(q.w, std::sqrt(2.0f) * 0.5f);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  const auto [angles, t2] = toEulerAnglesAndTranslation(m);
  // At this pose only a combination of x and z is determined; the expected choice is 0 for both.
  EXPECT_EQ(angles.x, 0.0f);
  EXPECT_NEAR(angles.y, kPi / 2, 1e-3f);
  EXPECT_EQ(angles.z, 0.0f);
}

TEST(ToQuatAndTranslation, AgreesWithGlmForEveryBranch) {
  // Rotations near pi about each axis make x, y or z the largest candidate.
  const glm::vec3 angleSets[] = {{0.1f, 0.2f, 0.3f},
                                 {3.0f, 0.1f, 0.05f},
                                 {0.1f, 1.5f, 3.0f},
                                 {0.05f, 0.1f, 3.0f},
                                 {-2.9f, -0.3f, 2.8f}};
  for (const auto& angles : angleSets) {
    SCOPED_TRACE(angles.x);
    const glm::mat4 m = toMat4(angles, glm::vec3(1, 2, 3));
    const auto [q, t] = toQuatAndTranslation(m);
    // q and -q are the same rotation, but comparing components also requires the sign that glm
    // picks.
    const glm::quat g = glm::quat_cast(m);
    EXPECT_NEAR(q.w, g.w, 1e-6f);
    EXPECT_NEAR(q.x, g.x, 1e-6f);
    EXPECT_NEAR(q.y, g.y, 1e-6f);
    EXPECT_NEAR(q.z, g.z, 1e-6f);
    EXPECT_EQ(t, glm::vec3(1, 2, 3));
  }
}

TEST(UnbreakRotation, MovesEachAngleWithinPiOfItsReference) {
  struct Case {
    float reference, angle, expected;
  };
  // Angles shift by a whole turn: 4.712389 - 6.283185 = -1.570796, and with reference 1, 8 is 7
  // away, so it becomes 1.716815. The float 3.1415927 lies just above pi and therefore flips sign.
  const Case cases[] = {
      {0.0f, 4.712389f, -1.5707960f}, {0.0f, -3.5f, 2.7831850f}, {0.0f, 3.1415927f, -3.1415927f},
      {1.0f, 8.0f, 1.7168150f},       {0.0f, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    const glm::vec3 r = unbreakRotation(glm::vec3(c.reference), glm::vec3(c.angle));
    EXPECT_FLOAT_EQ(r.x, c.expected);
    EXPECT_FLOAT_EQ(r.y, c.expected);
    EXPECT_FLOAT_EQ(r.z, c.expected);
  }
  // Each component is adjusted against its own reference component.
  const glm::vec3 mixed =
      unbreakRotation(glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.5f, 8.0f, -3.5f));
  EXPECT_FLOAT_EQ(mixed.x, 0.5f);
  EXPECT_FLOAT_EQ(mixed.y, 1.7168150f);
  EXPECT_FLOAT_EQ(mixed.z, 2.7831850f);
  // The boundary flips in the other direction too.
  EXPECT_FLOAT_EQ(unbreakRotation(glm::vec3(0.0f), glm::vec3(-3.1415927f)).y, 3.1415927f);
}

TEST(ProjectionMatrices, MapDepthRangeAndNdcToPixels) {
  const glm::mat4 p = projMat(1.0f, 1.5f, 0.1f, 100.0f);
  EXPECT_EQ(p[0][0], 2.0f);
  EXPECT_EQ(p[1][1], 3.0f);
  // The near plane maps to depth -1 and the far plane to 1, the OpenGL clip range.
  EXPECT_NEAR(transform(glm::vec3(0, 0, -0.1f), p).z, -1.0f, 1e-5f);
  EXPECT_NEAR(transform(glm::vec3(0, 0, -100.0f), p).z, 1.0f, 1e-5f);

  // Both axes scale by 100 pixels per unit here, around the centre (100, 50). The full width spans
  // x from -1 to 1 but the full height only y from -0.5 to 0.5, so y = 0.5 gives 50 + 50 = 100.
  const glm::mat4 f = toFormat(200.0f, 100.0f);
  EXPECT_EQ(transform(glm::vec3(0, 0, 0), f), glm::vec3(100, 50, 0));
  EXPECT_EQ(transform(glm::vec3(-1, 0, 0), f), glm::vec3(0, 50, 0));
  EXPECT_EQ(transform(glm::vec3(1, 0.5f, 0), f), glm::vec3(200, 100, 0));
}

TEST(CameraRay, PassesThroughTheUnprojectedPoint) {
  const glm::mat4 proj = perspective();
  const glm::vec3 pointInCam(0.7f, -0.4f, -5.0f);
  const glm::vec3 ndc = transform(pointInCam, proj);
  const Ray ray = createCameraRay(proj, glm::vec2(ndc));
  EXPECT_EQ(ray.origin, glm::vec3(0.0f));
  // The ray is built from x and y alone; a plane at the point's own depth restores the lost z.
  const glm::vec3 hit = intersect(Plane{pointInCam, glm::vec3(0, 0, 1)}, ray);
  expectNear(hit, pointInCam, 1e-4f);
}

TEST(IntersectTriangle, WritesCrossingAndCountsHitsBehindTheOrigin) {
  const glm::vec3 a(0, 0, -2), b(1, 0, -2), c(0, 1, -2);
  glm::vec3 out;
  EXPECT_TRUE(intersectTriangle(Ray{{0.2f, 0.2f, 0}, {0, 0, -1}}, a, b, c, out));
  EXPECT_EQ(out, glm::vec3(0.2f, 0.2f, -2));
  // The crossing lies at ray parameter -2, so a caller that wants only hits ahead of the origin
  // has to test for that itself.
  EXPECT_TRUE(intersectTriangle(Ray{{0.2f, 0.2f, 0}, {0, 0, 1}}, a, b, c, out));  // behind
  EXPECT_EQ(out, glm::vec3(0.2f, 0.2f, -2));
  // x + y = 1.6 is beyond the edge x + y = 1. The plane crossing is written even on a miss, so the
  // return value, not out, tells whether there was a hit.
  EXPECT_FALSE(intersectTriangle(Ray{{0.8f, 0.8f, 0}, {0, 0, -1}}, a, b, c, out));
  EXPECT_EQ(out, glm::vec3(0.8f, 0.8f, -2));
  EXPECT_TRUE(intersectTriangle(Ray{{0.5f, 0.5f, 0}, {0, 0, -1}}, a, b, c, out));  // on edge
}

TEST(IsInside2d, EdgesVerticesAndEitherWindingAreInside) {
  const std::vector<glm::vec2> ccw = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const std::vector<glm::vec2> cw(ccw.rbegin(), ccw.rend());
  const std::pair<glm::vec2, bool> cases[] = {
      {{1, 1}, true},  {{2, 1}, true},       {{0, 0}, true},    {{2, 2}, true},
      {{3, 1}, false}, {{-0.01f, 1}, false}, {{1, 2.5f}, false}};
  for (const auto& [p, inside] : cases) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(isInside(p, ccw), inside);
    EXPECT_EQ(isInside(p, cw), inside);
  }
  // An empty outline contains every point tried here, unlike the 3D overload, which rejects
  // outlines too short to form a triangle.
  EXPECT_TRUE(isInside(glm::vec2(100, -7), std::vector<glm::vec2>{}));
}

TEST(IsInside3d, FanOfTrianglesAlongTheirNormals) {
  // The diagonal from (0, 0) to (2, 2) splits a fan from the first vertex into two triangles. The
  // first two points lie on opposite sides of it, so each triangle is needed once.
  const std::vector<glm::vec3> square = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  EXPECT_TRUE(isInside(glm::vec3(1.5f, 0.5f, 0), square));
  EXPECT_TRUE(isInside(glm::vec3(0.5f, 1.5f, 7), square));  // off the plane, judged along z
  EXPECT_TRUE(isInside(glm::vec3(2, 1, 0), square));
  EXPECT_FALSE(isInside(glm::vec3(2.5f, 1, 0), square));
  EXPECT_FALSE(isInside(glm::vec3(0, 0, 0), std::vector<glm::vec3>{{0, 0, 0}}));
  EXPECT_FALSE(isInside(glm::vec3(0, 0, 0), std::vector<glm::vec3>{{0, 0, 0}, {1, 0, 0}}));
}

TEST(IsBackFace, ClockwiseDegenerateAndEmptyAreBackFaces) {
  // The sign of the area decides: +0.5 here is a front face, -0.5 for the reversed order is not,
  // and the zero area of collinear or absent points counts as back.
  EXPECT_FALSE(isBackFace({{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_TRUE(isBackFace({{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_TRUE(isBackFace({{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_TRUE(isBackFace({}));
}

TEST(PolygonNormal, UnitNormalByNewell) {
  const glm::vec3 n = calculatePolygonNormal({{0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {0, 2, 0}});
  EXPECT_EQ(n, glm::vec3(0, 0, 1));
  // Direction follows the winding by the right-hand rule: (0, 0, 1) x (0, 1, 0) = (-1, 0, 0).
  const glm::vec3 tilted = calculatePolygonNormal({{0, 0, 0}, {0, 0, 1}, {0, 1, 0}});
  EXPECT_EQ(tilted, glm::vec3(-1, 0, 0));
  // Coincident points have no direction to normalise and the result is not finite, so callers must
  // be ready for that with degenerate polygons.
  const glm::vec3 zero = calculatePolygonNormal({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  EXPECT_FALSE(std::isfinite(zero.x));
}

TEST(RemoveDuplicates, DropsRunsAndAClosingCopyOfTheFirst) {
  const glm::vec3 A(1, 2, 3), B(4, 5, 6), C(7, 8, 9);
  // One float step above 1: points count as duplicates only when exactly equal, with no tolerance.
  const glm::vec3 A2(std::nextafter(1.0f, 2.0f), 2, 3);
  using Points = std::vector<glm::vec3>;
  // In the first case the run A, A shrinks to one A, and the last A goes because it repeats the
  // first, leaving A, B. A single point is its own first and last and must survive.
  const std::pair<Points, Points> cases[] = {
      {{A, A, B, A}, {A, B}},    {{A, A}, {A}},      {{A}, {A}},
      {{A, B, B, C}, {A, B, C}}, {{A, A2}, {A, A2}}, {{}, {}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.size());
    Points points = input;
    removeDuplicates(points);
    EXPECT_EQ(points, expected);
  }
}

}  // namespace
}  // namespace math
