/*
 * Checks the steps beneath the merge: taking the difference of two rigid transforms, reading axis
 * and angle from a rotation, and applying a fraction of a difference. Inputs are built from known
 * rotations through rigid and randomRigid, and rotationAngleDeg measures results, as it stays
 * accurate far below a degree. Many of the angles lie near zero or near a half turn, where an axis
 * is hardest to recover.
 */
#include "tracking/merging/detail/transform_ops.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "tests/support/random.h"
#include "tests/support/scenes.h"
#include "tests/tracking/merging/rotation_angle.h"

namespace ot::merging::detail {
namespace {

const float kPi = glm::pi<float>();

glm::mat4 rotation(float angle, const glm::vec3& axis) {
  return glm::rotate(glm::mat4(1.0f), angle, axis);
}

// Overwrites the whole last column, which holds the translation in glm's column order, so a
// translation already in rot is dropped. TurnsAtConstantRate relies on this when it passes
// products of rigid transforms.
glm::mat4 rigid(const glm::mat4& rot, const glm::vec3& translation) {
  glm::mat4 m = rot;
  m[3] = glm::vec4(translation, 1.0f);
  return m;
}

void expectMatNear(const glm::mat4& a, const glm::mat4& b, float tolerance) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "[" << c << "][" << r << "]";
}

// A rigid transform with a random rotation of the given angle.
glm::mat4 randomRigid(test::Rng& rng, double angleRad) {
  const glm::vec3 axis = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
  return rigid(rotation(static_cast<float>(angleRad), axis), rng.uniformVec3(-5.0f, 5.0f));
}

TEST(MakeLinearInterpolation, HalfWayFromIdentityToQuarterTurn) {
  const glm::mat4 a = rigid(glm::mat4(1.0f), glm::vec3(0.0f));
  const glm::mat4 b = rigid(rotation(kPi / 2, glm::vec3(0, 1, 0)), glm::vec3(2, 0, 0));
  const glm::mat4 expected = rigid(rotation(kPi / 4, glm::vec3(0, 1, 0)), glm::vec3(1, 0, 0));
  expectMatNear(makeLinearInterpolation(a, b, 0.5f), expected, 1e-6f);
}

TEST(MakeLinearInterpolation, EndsAreThePassesBitForBit) {
  test::Rng rng(41);
  for (const double angle : {0.0, 1e-4, 0.004, 0.3, 2.0, 3.1}) {
    SCOPED_TRACE(angle);
    const glm::mat4 a = randomRigid(rng, 1.0);
    const glm::mat4 b = a * randomRigid(rng, angle);
    // Exact equality leaves no room for the rounding that a detour through axis and angle brings,
    // at t = 1 as well as at t = 0.
    EXPECT_EQ(makeLinearInterpolation(a, b, 0.0f), a);
    EXPECT_EQ(makeLinearInterpolation(a, b, 1.0f), b);
  }
}

// The rotation turns at a constant rate about one axis: after t of the way
// the angle from a is t times the whole angle, the rest lies ahead. Small
// angles included: differences of a fraction of a degree are blended too.
TEST(MakeLinearInterpolation, TurnsAtConstantRate) {
  test::Rng rng(42);
  for (const double angleDeg : {0.05, 0.2, 0.45, 1.0, 10.0, 90.0, 170.0}) {
    for (const float t : {0.1f, 0.25f, 0.5f, 0.9f}) {
      SCOPED_TRACE(std::to_string(angleDeg) + " deg at t " + std::to_string(t));
      const glm::mat4 a = randomRigid(rng, rng.uniform(0.0, 3.0));
      const glm::mat4 b = rigid(glm::mat4(glm::mat3(a)) * randomRigid(rng, glm::radians(angleDeg)),
                                rng.uniformVec3(-5.0f, 5.0f));
      const glm::mat4 m = makeLinearInterpolation(a, b, t);
      // At 0.05 degree and t = 0.1 the turn from a is 0.005 degree and the tolerance about 0.001,
      // so code that treats small differences as none would fail here. At 170 degrees the
      // tolerance grows to 0.018.
      const double tol = 1e-3 + 1e-4 * angleDeg;
      EXPECT_NEAR(ot::merging::mergetest::rotationAngleDeg(a, m), t * angleDeg, tol);
      EXPECT_NEAR(ot::merging::mergetest::rotationAngleDeg(m, b), (1.0 - t) * angleDeg, tol);
      const glm::vec3 expectedT = glm::vec3(a[3]) + t * (glm::vec3(b[3]) - glm::vec3(a[3]));
      EXPECT_NEAR(glm::length(glm::vec3(m[3]) - expectedT), 0.0f, 1e-5f);
      EXPECT_EQ(m[0][3], 0.0f);
      EXPECT_EQ(m[3][3], 1.0f);
    }
  }
}

TEST(Subtract, EqualMatricesGiveNoDifference) {
  test::Rng rng(43);
  const glm::mat4 cases[] = {glm::mat4(1.0f), randomRigid(rng, 0.7), randomRigid(rng, 2.9)};
  for (const glm::mat4& m : cases) {
    const TransformDifference d = subtract(m, m);
    EXPECT_EQ(d.translation, glm::vec3(0.0f));
    EXPECT_EQ(d.angle, 0.0f);
    // With no turn the axis is arbitrary; the x axis is the agreed value, of unit length and free
    // of NaN.
    EXPECT_EQ(d.axis, glm::vec3(1.0f, 0.0f, 0.0f));
  }
}

// At a half turn the antisymmetric part all but vanishes, so the axis has to come from the
// symmetric part. Both z and -z describe this turn; the positive one is expected.
TEST(Subtract, HalfTurnAboutZ) {
  const TransformDifference d = subtract(rotation(kPi, glm::vec3(0, 0, 1)), glm::mat4(1.0f));
  EXPECT_FLOAT_EQ(d.angle, kPi);
  EXPECT_NEAR(glm::length(d.axis - glm::vec3(0, 0, 1)), 0.0f, 1e-6f);
}

// rot(a) = rot(b) * R(axis, angle): the difference turns b onto a on b's
// own side, for every angle short of a half turn.
TEST(Subtract, TurnsSecondOntoFirstOnItsOwnSide) {
  test::Rng rng(44);
  // At 0.01 degree the cosine is about 1 - 1.5e-8, which rounds to 1 in float, so an angle taken
  // from the cosine alone would be 0 and miss by nearly ten times the tolerance.
  for (const double angleDeg : {0.01, 0.1, 0.3, 0.6, 5.0, 45.0, 120.0, 179.0}) {
    SCOPED_TRACE(angleDeg);
    const glm::mat4 b = randomRigid(rng, rng.uniform(0.0, 3.0));
    const glm::mat4 a = rigid(glm::mat4(glm::mat3(b)) * randomRigid(rng, glm::radians(angleDeg)),
                              rng.uniformVec3(-5.0f, 5.0f));
    const TransformDifference d = subtract(a, b);
    EXPECT_NEAR(glm::degrees(d.angle), angleDeg, 1e-3 + 1e-4 * angleDeg);
    EXPECT_NEAR(glm::length(d.translation - (glm::vec3(a[3]) - glm::vec3(b[3]))), 0.0f, 1e-5f);
    const glm::mat4 turned = glm::mat4(glm::mat3(b)) * axisAngleMatrix(d.axis, d.angle);
    EXPECT_LT(ot::merging::mergetest::rotationAngleDeg(turned, a), 2e-3);
    // Applying the whole difference lands on a; none of it leaves b.
    expectMatNear(applyFraction(b, 1.0f, d), a, 2e-5f);
    EXPECT_EQ(applyFraction(b, 0.0f, d), b);
  }
}

TEST(AxisAngle, SingularRotations) {
  struct Case {
    const char* name;
    glm::mat4 m;
    float angle;
    glm::vec3 axis;
  };
  // The rows cover both ends of the angle range. At a half turn each coordinate axis shows up in a
  // different diagonal entry, and (1, 1, 0) has two that tie. The -z row shows that the axis
  // carries the direction while the angle stays positive.
  const Case cases[] = {
      {"identity", glm::mat4(1.0f), 0.0f, {1, 0, 0}},
      {"half turn about x", rotation(kPi, {1, 0, 0}), kPi, {1, 0, 0}},
      {"half turn about y", rotation(kPi, {0, 1, 0}), kPi, {0, 1, 0}},
      {"half turn about z", rotation(kPi, {0, 0, 1}), kPi, {0, 0, 1}},
      {"half turn about (1, 1, 0)", rotation(kPi, glm::normalize(glm::vec3(1, 1, 0))), kPi,
       glm::normalize(glm::vec3(1, 1, 0))},
      // Not a rotation: no diagonal entry qualifies, the last fallback axis.
      {"point reflection", glm::mat4(glm::mat3(-1.0f)), kPi, {0.7071f, 0.7071f, 0.0f}},
      {"0.1 degree about x",
       rotation(glm::radians(0.1f), {1, 0, 0}),
       glm::radians(0.1f),
       {1, 0, 0}},
      {"0.3 degree about -z",
       rotation(glm::radians(0.3f), {0, 0, -1}),
       glm::radians(0.3f),
       {0, 0, -1}},
      {"quarter turn about y", rotation(kPi / 2, {0, 1, 0}), kPi / 2, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::vec3 axis;
    // No row expects a negative angle, so an axisAngle that leaves it unset fails.
    float angle = -1.0f;
    axisAngle(c.m, axis, angle);
    EXPECT_NEAR(angle, c.angle, 1e-6f);
    EXPECT_NEAR(glm::length(axis - c.axis), 0.0f, 2e-4f);
  }
}

TEST(AxisAngle, NotQuiteOrthonormalBlockGivesNoNaN) {
  // A trace just above 3 with a clear antisymmetric part: the cosine would
  // leave [-1, 1].
  glm::mat4 m = rotation(0.05f, {0, 0, 1});
  // The trace becomes 3.03 and the cosine (3.03 - 1) / 2 = 1.015, whose acos is NaN unless
  // clamped. The off-diagonal entries still hold sin 0.05, about 0.05, so the matrix does not pass
  // for the identity.
  m[0][0] = m[1][1] = m[2][2] = 1.01f;
  glm::vec3 axis;
  float angle;
  axisAngle(m, axis, angle);
  EXPECT_TRUE(std::isfinite(angle));
  EXPECT_TRUE(std::isfinite(axis.x) && std::isfinite(axis.y) && std::isfinite(axis.z));
}

}  // namespace
}  // namespace ot::merging::detail
