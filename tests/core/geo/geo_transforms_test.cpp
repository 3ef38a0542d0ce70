/*
 * Runs removeIgnorableFaces, transformInPlace and transform on a shared fixture of two small
 * meshes whose normals and uvs use opposite layouts, so both point-based and vertex-based data
 * pass through the code under test. Each test builds its own fixture, so in-place edits do not
 * reach other tests. Points are mostly compared with exact float equality, which holds because the
 * coordinates, offsets and scale are small whole numbers that floats represent exactly.
 */
#include "core/geo/geo_transforms.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"

namespace rg {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two meshes of two faces each (flat faces 0, 1 and 2, 3); the first has
// point-based normals and vertex-based uvs, the second vertex-based normals
// and point-based uvs.
Geo makeTwoMeshGeo() {
  Geo geo;
  for (int m = 0; m < 2; ++m) {
    MeshBuilder builder;
    // Mesh m gets the points (0,m,0), (1,m,1), (2,m,4), (3,m,9). All eight differ, so a mixed-up
    // index or mesh shows in the comparisons.
    for (int i = 0; i < 4; ++i) builder.addPoint({i, m, i * i});
    builder.addFace({0, 1, 2}).addFace({0, 2, 3});
    std::vector<glm::vec3> pointNormals(4, glm::vec3(0, 0, 1));
    // Two triangles have six face vertices on four points, hence lists of six for the vertex-based
    // layout and four for the point-based one.
    std::vector<glm::vec3> vertexNormals(6, glm::vec3(0, 1, 0));
    std::vector<glm::vec2> pointUvs(4, glm::vec2(0.5f, 0));
    std::vector<glm::vec2> vertexUvs(6, glm::vec2(0, 0.5f));
    if (m == 0) {
      builder.setNormalsAttribute(POINT_BASED, pointNormals);
      builder.setUvsAttribute(VERTEX_BASED, vertexUvs);
    } else {
      builder.setNormalsAttribute(VERTEX_BASED, vertexNormals);
      builder.setUvsAttribute(POINT_BASED, pointUvs);
    }
    geo.addMesh(builder.mesh());
  }
  return geo;
}

TEST(RemoveIgnorableFaces, EmptySetCopiesEverything) {
  const Geo geo = makeTwoMeshGeo();
  EXPECT_EQ(removeIgnorableFaces(geo, FaceIdSet()), geo);
}

TEST(RemoveIgnorableFaces, DropsListedFacesKeepsPointsAndPointBasedAttributes) {
  const Geo geo = makeTwoMeshGeo();
  FaceIdSet ignored;
  // Ids are flat across meshes: the first mesh holds faces 0 and 1, so 2 is the first face of the
  // second mesh.
  ignored.add(2);
  ignored.add(99);  // names no face
  const Geo result = removeIgnorableFaces(geo, ignored);
  ASSERT_EQ(result.meshesCount(), 2u);
  EXPECT_EQ(result.facesCount(), 3u);
  EXPECT_EQ(result.pointsCount(), 8u);

  const Mesh& first = result.mesh(0);
  EXPECT_EQ(first.facesCount(), 2u);
  EXPECT_EQ(first.normalsAttribute(), POINT_BASED);
  EXPECT_EQ(first.normalsCount(), 4u);
  // The first mesh loses no face, yet its vertex-based uvs are dropped too. Only an empty set
  // keeps vertex-based attributes, as the test above shows.
  EXPECT_EQ(first.uvsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(first.uvsCount(), 0u);

  const Mesh& second = result.mesh(1);
  ASSERT_EQ(second.facesCount(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(second.face(0).begin(), second.face(0).end()),
            (std::vector<std::uint32_t>{0, 2, 3}));
  // No face refers to point 1 any more, but it stays, so the indices 0, 2, 3 and the point-based
  // uvs keep their meaning.
  EXPECT_EQ(second.pointsCount(), 4u);
  EXPECT_EQ(second.point(1), geo.mesh(1).point(1));  // not renumbered
  EXPECT_EQ(second.normalsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(second.uvsAttribute(), POINT_BASED);
  EXPECT_EQ(second.uvsCount(), 4u);
}

TEST(RemoveIgnorableFaces, AllFacesGoneLeavesMeshesWithPoints) {
  const Geo geo = makeTwoMeshGeo();
  FaceIdSet all;
  for (std::size_t f = 0; f < geo.facesCount(); ++f) all.add(f);
  const Geo result = removeIgnorableFaces(geo, all);
  EXPECT_EQ(result.meshesCount(), 2u);
  EXPECT_EQ(result.pointsCount(), 8u);
  // empty() holds here with two meshes and eight points left, so it must not be read as "has no
  // points".
  EXPECT_TRUE(result.empty());
}

TEST(TransformInPlace, MovesPointsAndNormalsByTheMatrix) {
  const Geo geo = makeTwoMeshGeo();
  const glm::vec3 t(1, -2, 3);
  {
    SCOPED_TRACE("translation");
    Geo moved = geo;
    transformInPlace(moved, glm::translate(glm::mat4(1.0f), t));
    for (std::size_t i = 0; i < geo.pointsCount(); ++i) EXPECT_EQ(moved.point(i), geo.point(i) + t);
    // A translation acts on positions only; normals see just the linear part of the matrix.
    EXPECT_EQ(std::vector<glm::vec3>(moved.nBegin(), moved.nEnd()),
              std::vector<glm::vec3>(geo.nBegin(), geo.nEnd()));
  }
  {
    SCOPED_TRACE("uniform scale by 2");
    Geo scaled = geo;
    transformInPlace(scaled, glm::scale(glm::mat4(1.0f), glm::vec3(2)));
    for (std::size_t i = 0; i < geo.pointsCount(); ++i)
      EXPECT_EQ(scaled.point(i), 2.0f * geo.point(i));
    // The loop below declares both iterators with one auto, which needs a single type. geo is
    // const, so scaled is read through a const reference as well.
    const Geo& cscaled = scaled;
    // Normals are multiplied but not brought back to unit length: (0,0,1) becomes (0,0,2).
    for (auto a = cscaled.nBegin(), b = geo.nBegin(); a != cscaled.nEnd(); ++a, ++b)
      EXPECT_EQ(*a, 2.0f * *b);
    EXPECT_EQ(scaled.mesh(0).uv(0), geo.mesh(0).uv(0));
  }
  {
    SCOPED_TRACE("projective: w = z");
    glm::mat4 M(0.0f);
    M[0][0] = M[1][1] = M[2][2] = 1.0f;
    // glm indexes by column first, so this is column 2, row 3, and w becomes z. The point (2,4,2)
    // maps to (2,4,2) with w = 2, and dividing by w gives (1,2,1).
    M[2][3] = 1.0f;
    Mesh mesh = MeshBuilder().addPoint({2, 4, 2}).mesh();
    transformInPlace(mesh, M);
    EXPECT_EQ(mesh.point(0), glm::vec3(1, 2, 1));
  }
}

TEST(TransformInPlace, ExactIdentityLeavesEveryBit) {
  Geo geo = makeTwoMeshGeo();
  // Values that plain arithmetic with the identity would disturb: NaN times 0 would spread to y
  // and z, and -0.0 plus 0 would turn into +0.0.
  geo.point(1) = glm::vec3(kNaN, -0.0f, 1e-40f);
  const Geo before = geo;
  transformInPlace(geo, glm::mat4(1.0f));
  // Bytes are compared because == calls NaN unequal to itself and -0.0 equal to +0.0.
  for (std::size_t i = 0; i < geo.pointsCount(); ++i)
    EXPECT_EQ(std::memcmp(&geo.point(i), &before.point(i), sizeof(glm::vec3)), 0) << i;

  // A NaN element makes the matrix not the identity: NaN spreads.
  glm::mat4 nanMatrix(1.0f);
  // Column 3, row 0 is the x offset, so the x of point 0, finite until now, turns into NaN.
  nanMatrix[3][0] = kNaN;
  transformInPlace(geo, nanMatrix);
  EXPECT_TRUE(std::isnan(geo.point(0).x));
}

TEST(Transform, ReturnsATransformedCopy) {
  const Geo geo = makeTwoMeshGeo();
  const Geo copy = geo;
  const Geo moved = transform(geo, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5)));
  EXPECT_EQ(geo, copy);
  ASSERT_EQ(moved.meshesCount(), geo.meshesCount());
  EXPECT_EQ(moved.pointsCount(), geo.pointsCount());
  EXPECT_EQ(moved.facesCount(), geo.facesCount());
  // Flat point 5 is point 1 of the second mesh, so this also shows that the transform reaches past
  // the first mesh.
  EXPECT_EQ(moved.point(5), geo.point(5) + glm::vec3(0, 0, 5));
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    EXPECT_EQ(moved.cumulativePointsCount(m), geo.cumulativePointsCount(m));
    // Rebuilding with faces and uvs alone leaves out the points, which the translation changes, so
    // mesh equality can be used for the rest.
    EXPECT_EQ(MeshBuilder(moved.mesh(m), MeshBuilder::COPY_FACES | MeshBuilder::COPY_UVS).mesh(),
              MeshBuilder(geo.mesh(m), MeshBuilder::COPY_FACES | MeshBuilder::COPY_UVS).mesh());
  }
}

}  // namespace
}  // namespace rg
