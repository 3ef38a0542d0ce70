#include "adjust/edges/ortho_projector.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"

namespace edges::details::precalc {
namespace {

TEST(OrthoProjector, MapsUpperDepthToMinusOneAndLowerToOne) {
  const OrthoProjector ortho{-9.0f, -3.0f};
  EXPECT_EQ(ortho({1.5f, -2.0f, -3.0f}), glm::vec3(1.5f, -2.0f, -1.0f));
  EXPECT_EQ(ortho({0.0f, 0.0f, -9.0f}), glm::vec3(0.0f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(ortho({0.0f, 0.0f, -6.0f}).z, 0.0f);
  EXPECT_FALSE(std::isfinite(OrthoProjector{-4.0f, -4.0f}({0.0f, 0.0f, -4.0f}).z));
}

TEST(OrthoProjector, StretchedRenderOfTheVisibilityPrecalculation) {
  // A box's front and back faces in view space; the stretching projector
  // set as the precalculation sets it (x-y range of the geometry, near =
  // -upper, far = -lower) sees the front face over the whole image but its
  // one-pixel border.
  rg::MeshBuilder b;
  b.addPoint({-1, -2, -3}).addPoint({1, -2, -3}).addPoint({1, 2, -3}).addPoint({-1, 2, -3});
  b.addPoint({-1, -2, -5}).addPoint({1, -2, -5}).addPoint({1, 2, -5}).addPoint({-1, 2, -5});
  b.addFace({4, 5, 6, 7});  // back face, listed first, also facing the camera
  b.addFace({0, 1, 2, 3});  // front face
  rg::Geo geo;
  geo.addMesh(b.mesh());
  const float lower = -5.0f, upper = -3.0f;
  const cn::render::StretchingProjector<OrthoProjector> projector{
      -1.0f, -2.0f, 1.0f, 2.0f, 40, 40, -upper, -lower, OrthoProjector{lower, upper}};
  cn::render::IdsRenderer renderer(40, 40);
  renderer.render(geo, glm::mat4(1.0f), projector, true);
  EXPECT_EQ(renderer.ids.at(20, 20), 1u);
  EXPECT_EQ(renderer.ids.at(1, 1), 1u);
  EXPECT_EQ(renderer.ids.at(0, 20), cn::render::IdsRenderer::kNoFace);
  EXPECT_EQ(renderer.faceIdSet().size(), 1u);
  EXPECT_FLOAT_EQ(renderer.depth.at(20, 20), -1.0f);
}

}  // namespace
}  // namespace edges::details::precalc
