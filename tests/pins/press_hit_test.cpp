// The press hit test against the brute-force hit test it speeds up: the
// same face and surface point for every press, over random triangles
// (slivers, faces reaching behind the camera, overlapping faces), a
// quad box and presses exactly on projected corners.
#include "pins/press_hit.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/scene/geometer.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace {

rg::Geo randomTriangles(test::Rng& rng) {
  rg::Geo geo;
  rg::MeshBuilder tris;
  for (std::uint32_t t = 0; t < 400; ++t) {
    // Mostly in front of the camera (z in [-8, -2] after the model's -5),
    // some corners up to 2 units behind it.
    const glm::vec3 centre = rng.uniformVec3(-2.0f, 2.0f) + glm::vec3(0.0f, 0.0f, t % 10 == 0 ? 4.0f : 0.0f);
    const float size = t % 7 == 0 ? 3.0f : 0.4f;
    glm::vec3 a = centre + rng.uniformVec3(-size, size);
    glm::vec3 b = centre + rng.uniformVec3(-size, size);
    glm::vec3 c = t % 5 == 0 ? a + 1e-3f * (b - a) + rng.uniformVec3(-1e-5f, 1e-5f)  // sliver
                             : centre + rng.uniformVec3(-size, size);
    tris.addPoint(a).addPoint(b).addPoint(c).addFace({3 * t, 3 * t + 1, 3 * t + 2});
  }
  geo.addMesh(tris.mesh());
  rg::MeshBuilder box;
  for (int i = 0; i < 8; ++i) box.addPoint({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
  box.addFace({0, 1, 3, 2}).addFace({4, 5, 7, 6}).addFace({0, 1, 5, 4});
  box.addFace({2, 3, 7, 6}).addFace({0, 2, 6, 4}).addFace({1, 3, 7, 5});
  geo.addMesh(box.mesh());
  return geo;
}

TEST(PressHit, AnswersAsTheBruteForceTest) {
  test::Rng rng(17);
  const rg::Geo geo = randomTriangles(rng);
  cn::scene::Mvp mvp;
  mvp.projection = test::pixelProjection(500.0f, 320.0f, 240.0f);
  mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -5.0f)) *
              glm::rotate(glm::mat4(1.0f), 0.4f, glm::normalize(glm::vec3(1, 2, 0)));
  mvp.inverseView = glm::inverse(mvp.view);

  std::vector<glm::vec2> presses;
  for (int y = 0; y < 480; y += 24)
    for (int x = 0; x < 640; x += 24) presses.emplace_back(x + 0.5f, y + 0.25f);
  // Exactly on projected corners and edge midpoints.
  const glm::mat4 pvm = mvp.projection * mvp.view * mvp.model;
  for (std::size_t i = 0; i + 1 < geo.pointsCount(); i += 3) {
    presses.emplace_back(math::transform(geo.point(i), pvm));
    presses.emplace_back(math::transform(0.5f * (geo.point(i) + geo.point(i + 1)), pvm));
  }
  std::size_t hits = 0;
  for (const bool culling : {false, true}) {
    SCOPED_TRACE(culling);
    const cn::scene::BruteForceGeometer brute(geo, mvp, culling);
    for (const glm::vec2& m : presses) {
      rg::SurfacePoint expected, got;
      const std::size_t want = brute.unproject(m, nullptr, &expected);
      const std::size_t face = sr::detail::pressHit(geo, mvp, culling, m, &got);
      ASSERT_EQ(face, want) << m.x << ", " << m.y;
      if (want == cn::scene::Geometer::kNoFace) continue;
      ++hits;
      EXPECT_EQ(got, expected) << m.x << ", " << m.y;
    }
  }
  EXPECT_GT(hits, presses.size() / 2);
}

}  // namespace
