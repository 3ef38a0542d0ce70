/*
 * Checks how MeshMask builds per-face flags, combines them and filters a geometry with them. The
 * apply tests start from the small triangle mesh made by triangles(), whose UVs record the
 * original face and corner, so a surviving corner can be traced back to its source. Filtering
 * removes faces and their corner data but keeps all points.
 */
#include "face/model/mesh_mask.h"

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"

namespace mn::geo {
namespace {

// Four points, `faces` triangles over them, per-point normals and
// per-corner UVs (corner k of face f has UV (f, k)).
rg::Geo triangles(int faces) {
  rg::MeshBuilder builder;
  for (int i = 0; i < 4; ++i) builder.addPoint(glm::vec3(i, 2 * i, 3 * i));
  std::vector<glm::vec2> uvs;
  for (int f = 0; f < faces; ++f) {
    // The middle corner cycles through points 1, 2 and 3: face 0 is (0, 1, 3), face 1 is (0, 2,
    // 3), and face 2 repeats point 3.
    builder.addFace(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(1 + f % 3), 3});
    for (int k = 0; k < 3; ++k) uvs.emplace_back(f, k);
  }
  builder.setNormalsAttribute(rg::POINT_BASED, std::vector<glm::vec3>(4, glm::vec3(0, 0, 1)));
  builder.setUvsAttribute(rg::VERTEX_BASED, uvs);
  rg::Geo geo;
  geo.addMesh(builder.mesh());
  return geo;
}

TEST(MeshMask, ConstructorsSetExactlyTheListedFaces) {
  EXPECT_EQ(MeshMask(4).name, "unnamed");
  EXPECT_EQ(MeshMask(4).faceFlags, std::vector<bool>(4, false));
  // Listing a face twice has no further effect. With five faces the valid indices are 0 to 4, so 5
  // throws.
  EXPECT_EQ(MeshMask("m", 5, {1, 3, 3}).faceFlags,
            (std::vector<bool>{false, true, false, true, false}));
  EXPECT_THROW(MeshMask("m", 5, {5}), rg::GeometryError);
}

TEST(MeshMask, CombinesFlagWiseAndKeepsLeftName) {
  const MeshMask a("a", {true, false, true});
  const MeshMask b("b", {true, true, false});
  EXPECT_EQ((a & b).faceFlags, (std::vector<bool>{true, false, false}));
  EXPECT_EQ((a | b).faceFlags, (std::vector<bool>{true, true, true}));
  EXPECT_EQ((a & b).name, "a");
  EXPECT_EQ((b | a).name, "b");
  // A shorter right operand: missing flags count as false.
  MeshMask c("c", {true, true, true});
  c &= MeshMask("d", std::vector<bool>{true});
  EXPECT_EQ(c.faceFlags, (std::vector<bool>{true, false, false}));
}

TEST(MeshMask, ApplyKeepsFlaggedFacesWithCornerDataAndAllPoints) {
  rg::Geo geo = triangles(2);
  // Face 1 survives and becomes face 0. Its last corner must still carry UV (1, 2), the value it
  // had as corner 2 of the old face 1; per-point normals stay at four because no point is dropped.
  MeshMask("m", {false, true}).apply(geo);
  ASSERT_EQ(geo.meshesCount(), 1u);
  const rg::Mesh& mesh = geo.mesh(0);
  EXPECT_EQ(mesh.pointsCount(), 4u);
  ASSERT_EQ(mesh.facesCount(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(mesh.face(0).begin(), mesh.face(0).end()),
            (std::vector<std::uint32_t>{0, 2, 3}));
  ASSERT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
  EXPECT_EQ(mesh.uv(0, 2), glm::vec2(1, 2));
  EXPECT_EQ(mesh.normalsAttribute(), rg::POINT_BASED);
  EXPECT_EQ(mesh.normalsCount(), 4u);
}

TEST(MeshMask, ApplyWithoutFalseFlagLeavesGeometryUntouched) {
  rg::Geo twoMeshes = triangles(2);
  twoMeshes.addMesh(triangles(1).mesh(0));
  const rg::Geo before = twoMeshes;
  // There are three faces but two flags. With no false flag present the mask does nothing, so even
  // the face without a flag stays and the two meshes remain separate.
  MeshMask("all", {true, true}).apply(twoMeshes);
  EXPECT_EQ(twoMeshes.meshesCount(), 2u);
  EXPECT_TRUE(twoMeshes == before);
  MeshMask("none", std::vector<bool>{}).apply(twoMeshes);
  EXPECT_TRUE(twoMeshes == before);
}

TEST(MeshMask, ApplyOfEmptyMaskRemovesEveryFace) {
  rg::Geo geo = triangles(4);
  // Four flags, all false, differ from a mask with no flags at all, which changes nothing.
  MeshMask(4).apply(geo);
  EXPECT_EQ(geo.pointsCount(), 4u);
  EXPECT_EQ(geo.facesCount(), 0u);
}

TEST(MeshMask, ApplyDropsFacesBeyondAShortMask) {
  rg::Geo geo = triangles(3);
  // Once a flag is false, filtering runs and faces past the end count as false: face 0 stays, face
  // 1 is cleared and face 2 has no flag.
  MeshMask("short", {true, false}).apply(geo);
  EXPECT_EQ(geo.facesCount(), 1u);
}

}  // namespace
}  // namespace mn::geo
