#include "api/detail/face_extent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "face/model/mw_model.h"
#include "face/solver/rigidity.h"
#include "tests/api/api_fixture.h"

namespace {

// A flat grid of points 60 cm in front of the camera, x and y in
// [-halfWidth, halfWidth], and a one-argument model that moves one point
// just inside the grid's right edge (`mover`, below) by `move` per unit:
// with the argument at 1 it becomes the rightmost point on the screen. One
// argument makes the displacement bound exact, so a bound that falls short
// of the real displacement leaves that point out.
struct Scene {
  rg::Geo neutral;
  std::unique_ptr<mn::model::MWModel> model;
  std::vector<mn::solver::KeyFrameMatchings> keyFrames;

  // `tall`: the grid's height over its width.
  Scene(float halfWidth, const glm::vec3& mover, const glm::vec3& move, float tall = 1.0f) {
    rg::MeshBuilder builder;
    std::vector<std::vector<glm::dvec3>> mods;
    for (int i = 0; i <= 10; ++i)
      for (int j = 0; j <= 10; ++j) {
        // Jittered inwards, so that no side is a row of equal points.
        const float jitter = 0.004f * float((i * 7 + j * 3) % 5);
        builder.addPoint(glm::vec3(halfWidth * (float(i) / 5.0f - 1.0f) * (1.0f - jitter),
                                   tall * halfWidth * (float(j) / 5.0f - 1.0f) * (1.0f - jitter), 0.0f));
        mods.push_back({glm::dvec3(0.0)});
      }
    builder.addPoint(mover);
    mods.push_back({glm::dvec3(move)});
    neutral.addMesh(builder.mesh());
    model = std::make_unique<mn::model::MWModel>(mods);
    keyFrames.resize(1);
    keyFrames[0].matchings.resize(3);
    keyFrames[0].mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -60.0f));
    keyFrames[0].mvp.projection = apitest::projection(1500.0f);
  }
};

// The points kept for `args` and the whole deformed face: the rigidity's
// measure must be the same on both, to the bit.
void collectAndMeasure(const Scene& scene, const std::vector<double>& args, rg::Geo& kept,
                       rg::Geo& whole) {
  const hx::detail::FaceExtent extent(*scene.model, scene.neutral);
  ASSERT_TRUE(extent.collect(*scene.model, scene.neutral, args, scene.keyFrames, kept));
  whole = scene.neutral;
  scene.model->apply(args, whole);
  double fromKept = 0.0, fromWhole = 0.0;
  ASSERT_TRUE(mn::reg::findRegularization(kept, scene.keyFrames, fromKept));
  ASSERT_TRUE(mn::reg::findRegularization(whole, scene.keyFrames, fromWhole));
  EXPECT_EQ(fromKept, fromWhole);
}

TEST(FaceExtentTest, KeepsThePointThatTheDeformationMakesExtreme) {
  struct Case {
    const char* what;
    float halfWidth;
    glm::vec3 mover, move;
  };
  // Each mover starts inside the edge by more than half its move: a bound
  // short by half leaves it out.
  const Case cases[] = {
      {"sideways past the edge", 5.0f, {4.7f, 1.0f, 0.0f}, {0.5f, 0.0f, 0.0f}},
      {"up past the top", 5.0f, {1.0f, 4.7f, 0.0f}, {0.0f, 0.5f, 0.0f}},
      {"towards the camera, near the axis", 5.0f, {4.9f, 1.0f, 0.0f}, {0.0f, 0.0f, 3.0f}},
      // Far off the axis a move in depth shifts the image the most: more
      // than a sideways move of the same length would.
      {"towards the camera, far off the axis", 100.0f, {96.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 3.0f}},
      // A quarter of the way to the camera: the image grows by a third.
      {"a long way towards the camera", 300.0f, {226.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 15.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene(c.halfWidth, c.mover, c.move);
    rg::Geo kept, whole;
    ASSERT_NO_FATAL_FAILURE(collectAndMeasure(scene, {1.0}, kept, whole));
    // The moved point is the box's new side, and few others are kept.
    bool moverKept = false;
    for (std::size_t i = 0; i < kept.pointsCount(); ++i)
      moverKept |= kept.mesh(0).point(i) == whole.mesh(0).point(whole.pointsCount() - 1);
    EXPECT_TRUE(moverKept);
    EXPECT_LT(kept.pointsCount(), whole.pointsCount() / 2);
  }
}

// Only the side that decides the measure is looked for: on a grid wider
// than tall, the points kept lie on its left and right columns; on one
// taller than wide, on its top and bottom rows. Either way the measure is
// the whole face's.
TEST(FaceExtentTest, KeepsOnlyTheSideThatDecides) {
  for (const float tall : {0.6f, 1.6f}) {
    SCOPED_TRACE(tall);
    Scene scene(5.0f, {0.5f, 0.5f, 0.0f}, {0.1f, 0.1f, 0.0f}, tall);
    rg::Geo kept, whole;
    ASSERT_NO_FATAL_FAILURE(collectAndMeasure(scene, {0.5}, kept, whole));
    ASSERT_GT(kept.pointsCount(), 0u);
    const float halfHeight = 5.0f * tall;
    for (std::size_t i = 0; i < kept.pointsCount(); ++i) {
      const glm::vec3 p = kept.mesh(0).point(i);
      // Within the jitter (at most 1.6 %) of a column or of a row.
      if (tall < 1.0f)
        EXPECT_GT(std::abs(p.x), 0.98f * 5.0f) << p.x << ", " << p.y;
      else
        EXPECT_GT(std::abs(p.y), 0.98f * halfHeight) << p.x << ", " << p.y;
    }
  }
}

TEST(FaceExtentTest, RefusesWhatTheBoundCannotCover) {
  Scene scene(5.0f, {4.9f, 1.0f, 0.0f}, {0.0f, 0.0f, 3.0f});
  const hx::detail::FaceExtent extent(*scene.model, scene.neutral);
  rg::Geo kept;
  // A deformation that may carry a point to the camera plane.
  EXPECT_FALSE(extent.collect(*scene.model, scene.neutral, {40.0}, scene.keyFrames, kept));
  // Non-finite arguments; another argument count.
  EXPECT_FALSE(extent.collect(*scene.model, scene.neutral, {NAN}, scene.keyFrames, kept));
  EXPECT_FALSE(extent.collect(*scene.model, scene.neutral, {1.0, 0.0}, scene.keyFrames, kept));
  // Another neutral face than the one the bounds were made for.
  rg::Geo moved = scene.neutral;
  moved.pBegin()->x += 1.0f;
  EXPECT_FALSE(extent.collect(*scene.model, moved, {1.0}, scene.keyFrames, kept));
  // No keyframe with more than two matchings: nothing to keep.
  scene.keyFrames[0].matchings.resize(2);
  ASSERT_TRUE(extent.collect(*scene.model, scene.neutral, {1.0}, scene.keyFrames, kept));
  EXPECT_EQ(kept.pointsCount(), 0u);
}

}  // namespace
