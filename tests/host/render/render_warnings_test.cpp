/*
 * Feeds renderWarningConditions a box, a projection, a model matrix and a size, then compares the
 * flags it returns. The inputs are plain values, so nothing is drawn and no OpenGL context is
 * needed. A table covers the ordinary cases; two further tests take an object that straddles the
 * camera plane and a projection that holds a NaN.
 */
#include <limits>

#include "host/render/render2d.h"
#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

using cn::render::RenderWarningConditions;

DD::Image::Box3 unitBox() {
  DD::Image::Box3 b;
  b.expand(DD::Image::Vector3(-1, -1, -1));
  b.expand(DD::Image::Vector3(1, 1, 1));
  return b;
}

// Vertical angle 0.8 radians, aspect 4:3. The near value may exceed the far one, which the
// swapped-planes case relies on.
glm::mat4 glPerspective(float near, float far) {
  return glm::perspective(0.8f, 4.0f / 3.0f, near, far);
}

// The camera looks along -z, so at(-10) puts the box ten units in front of it and at(10) ten units
// behind.
glm::mat4 at(float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, z)); }

TEST(RenderWarnings, ConditionsOfTheCameraAndModel) {
  struct Case {
    const char* name;
    glm::mat4 projection;
    glm::mat4 model;
    std::size_t size;
    RenderWarningConditions want;
  };
  const auto want = [](bool zeroNear, bool order, bool byNear, bool byFar, bool zFight, bool size) {
    RenderWarningConditions c;
    c.zeroNear = zeroNear;
    c.planesOrder = order;
    c.clippedByNear = byNear;
    c.clippedByFar = byFar;
    c.zFighting = zFight;
    c.modelSize = size;
    return c;
  };
  // Neighbouring rows pin the limits: a near plane of 0.0005 warns and 0.01 doesn't; a size of
  // 2,000,000 passes and 2,000,001 warns. A box wholly behind the camera sets clippedByNear and
  // zFighting together.
  const Case cases[] = {
      {"in view", glPerspective(0.1f, 100.0f), at(-10), 100, want(0, 0, 0, 0, 0, 0)},
      {"near 0.0005", glPerspective(0.0005f, 100.0f), at(-10), 100, want(1, 0, 0, 0, 0, 0)},
      {"near 0.01", glPerspective(0.01f, 100.0f), at(-10), 100, want(0, 0, 0, 0, 0, 0)},
      {"behind the camera", glPerspective(0.1f, 100.0f), at(10), 100, want(0, 0, 1, 0, 1, 0)},
      {"straddles the camera plane", glPerspective(0.1f, 100.0f), at(-1), 100,
       want(0, 0, 0, 0, 0, 0)},
      {"beyond the far plane", glPerspective(0.1f, 100.0f), at(-500), 100, want(0, 0, 0, 1, 0, 0)},
      {"planes swapped", glPerspective(100.0f, 0.1f), at(-10), 100, want(0, 1, 0, 0, 0, 0)},
      {"size 2,000,000", glPerspective(0.1f, 100.0f), at(-10), 2000000, want(0, 0, 0, 0, 0, 0)},
      {"size 2,000,001", glPerspective(0.1f, 100.0f), at(-10), 2000001, want(0, 0, 0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderWarningConditions got = cn::render::renderWarningConditions(
        unitBox(), c.projection, c.model, glm::mat4(1.0f), c.size);
    EXPECT_EQ(got.zeroNear, c.want.zeroNear);
    EXPECT_EQ(got.planesOrder, c.want.planesOrder);
    EXPECT_EQ(got.clippedByNear, c.want.clippedByNear);
    EXPECT_EQ(got.clippedByFar, c.want.clippedByFar);
    EXPECT_EQ(got.zFighting, c.want.zFighting);
    EXPECT_EQ(got.modelSize, c.want.modelSize);
  }
}

TEST(RenderWarnings, StraddlingObjectFarBeyondTheNearPlaneWarnsOfClipping) {
  // Centre 0.5 in front, radius sqrt(3): the far end at z = -2.23 lies in
  // front of a near plane at 5, so its depth is below -1.
  const RenderWarningConditions c = cn::render::renderWarningConditions(
      unitBox(), glPerspective(5.0f, 100.0f), at(-0.5f), glm::mat4(1.0f), 10);
  EXPECT_TRUE(c.clippedByNear);
  EXPECT_FALSE(c.planesOrder);
  EXPECT_FALSE(c.clippedByFar);
}

TEST(RenderWarnings, NotANumberRaisesNothing) {
  glm::mat4 p = glPerspective(0.1f, 100.0f);
  // This element scales view z into clip z, so depths computed with it become NaN too. Ordered
  // comparisons with NaN are false, so a flag raised by such a comparison stays unset.
  p[2][2] = std::numeric_limits<float>::quiet_NaN();
  const RenderWarningConditions c =
      cn::render::renderWarningConditions(unitBox(), p, at(-10), glm::mat4(1.0f), 10);
  EXPECT_FALSE(c.zeroNear);
  EXPECT_FALSE(c.planesOrder);
  EXPECT_FALSE(c.clippedByFar);
}

}  // namespace
}  // namespace rendertest
