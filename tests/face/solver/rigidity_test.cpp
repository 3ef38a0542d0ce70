#include "face/solver/rigidity.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"

namespace mn::reg {
namespace {

// A geometry whose first mesh spans width x height in x and y (and a second
// mesh, far larger, that must be ignored).
rg::Geo box(float width, float height) {
  rg::MeshBuilder first;
  first.addPoint(glm::vec3(0.0f)).addPoint(glm::vec3(width, 0.0f, 0.0f))
      .addPoint(glm::vec3(0.0f, height, 0.0f)).addFace({0, 1, 2});
  rg::MeshBuilder second;
  second.addPoint(glm::vec3(-1e4f)).addPoint(glm::vec3(1e4f)).addPoint(glm::vec3(0.0f, 1e4f, 0.0f))
      .addFace({0, 1, 2});
  rg::Geo geo;
  geo.addMesh(first.mesh());
  geo.addMesh(second.mesh());
  return geo;
}

solver::KeyFrameMatchings keyFrame(float zoom, std::size_t matchings) {
  solver::KeyFrameMatchings kf;
  kf.mvp.projection = glm::mat4(zoom);
  kf.mvp.projection[3][3] = 1.0f;
  kf.matchings.resize(matchings);
  return kf;
}

TEST(Rigidity, ConversionsAreInverse) {
  EXPECT_DOUBLE_EQ(residualsScale2rigidityKnob(0.002), 0.5);
  EXPECT_DOUBLE_EQ(rigidityKnob2residualsScale(0.5), 0.002);
  for (const double r : {0.01, 0.3, 2.0, 75.0})
    EXPECT_NEAR(residualsScale2rigidityKnob(rigidityKnob2residualsScale(r)), r, 1e-12 * r);
  // Rigidity 0 (or below the minimum, or NaN) keeps the scale finite.
  for (const double r : {0.0, -1.0, 1e-12, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rigidityKnob2residualsScale(r), MAX_RESIDUALS_SCALE);
  }
}

TEST(Rigidity, ScaleFollowsTheLargerSideOfTheFirstMesh) {
  const cn::scene::Mvp identity;
  EXPECT_DOUBLE_EQ(calculateRegularization(box(300.0f, 400.0f), identity), 0.0025);
  EXPECT_DOUBLE_EQ(calculateRegularization(box(500.0f, 200.0f), identity), 0.002);
  EXPECT_DOUBLE_EQ(calculateRegularization(box(250.0f, 250.0f), identity), 0.004);
  // No extent: the largest scale instead of +infinity.
  EXPECT_EQ(calculateRegularization(rg::Geo(), identity), MAX_RESIDUALS_SCALE);
  EXPECT_EQ(calculateRegularization(box(0.0f, 0.0f), identity), MAX_RESIDUALS_SCALE);
}

TEST(Rigidity, FindUsesTheLargestQualifyingFace) {
  const rg::Geo geo = box(100.0f, 50.0f);
  double scale = 0.7;
  EXPECT_TRUE(findRegularization(geo, {keyFrame(2.0f, 3), keyFrame(5.0f, 4), keyFrame(9.0f, 2)}, scale));
  EXPECT_DOUBLE_EQ(scale, 1.0 / 500.0);
  EXPECT_TRUE(findRegularization(geo, {keyFrame(2.0f, 3), keyFrame(2.0f, 3)}, scale));
  EXPECT_DOUBLE_EQ(scale, 1.0 / 200.0);
  // Nothing qualifies: false, and the caller's value stays as it was.
  scale = 0.7;
  EXPECT_FALSE(findRegularization(geo, {keyFrame(2.0f, 2), keyFrame(5.0f, 0)}, scale));
  EXPECT_FALSE(findRegularization(geo, {}, scale));
  EXPECT_FALSE(findRegularization(rg::Geo(), {keyFrame(2.0f, 5)}, scale));
  EXPECT_EQ(scale, 0.7);
}

}  // namespace
}  // namespace mn::reg
