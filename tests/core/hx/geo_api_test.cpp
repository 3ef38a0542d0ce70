/*
 * Tests the public geometry handles Geo, Mesh and MeshBuilder against the rg types behind them,
 * together with attribute names, version texts and exceptions. Meshes are made with a builder and
 * compared after detail::convert() turns them into rg geometry. The tests pin down ownership:
 * meshes are copied in and out of a Geo, a moved-from handle throws until something is assigned to
 * it, and a builder that has delivered its mesh starts again from nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/hx/attribute_type.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/hx/geo.h"
#include "core/hx/geo_impl.h"
#include "core/hx/mesh.h"
#include "core/hx/mesh_builder.h"
#include "core/hx/version.h"

namespace hx {
namespace {

// The height z serves as a mark by which a test can tell one triangle from another after copies
// and moves.
Mesh triangle(float z = 0.0f) {
  return MeshBuilder()
      .addPoints({{0.0f, 0.0f, z}, {1.0f, 0.0f, z}, {0.0f, 1.0f, z}})
      .addFace({0, 1, 2})
      .mesh();
}

TEST(HxGeo, DefaultIsEmpty) {
  const Geo geo;
  EXPECT_EQ(geo.meshesCount(), 0u);
  EXPECT_EQ(geo.pointsCount(), 0u);
  EXPECT_EQ(geo.facesCount(), 0u);
  EXPECT_TRUE(geo.empty());
}

TEST(HxGeo, AddedMeshIsCopiedInAndOut) {
  Geo geo;
  const Mesh mesh = triangle();
  geo.addMesh(mesh);
  EXPECT_EQ(geo.meshesCount(), 1u);
  EXPECT_EQ(geo.pointsCount(), 3u);
  EXPECT_EQ(geo.facesCount(), 1u);
  EXPECT_FALSE(geo.empty());
  Mesh out = geo.mesh(0);
  EXPECT_EQ(detail::convert(out), detail::convert(mesh));
  // The change goes to the returned copy. The mesh in the Geo must still have its first point at
  // the origin, both through the API and in the implementation behind it.
  out.impl().point(0) = {5.0f, 5.0f, 5.0f};
  EXPECT_EQ(geo.mesh(0).point(0), glm::vec3(0.0f));
  EXPECT_EQ(geo.impl().geo().mesh(0).point(0), glm::vec3(0.0f));
}

TEST(HxGeo, CopiesAreDeepAndMoveAssignmentExchanges) {
  Geo a;
  a.addMesh(triangle(1.0f));
  Geo copy = a;
  copy.addMesh(triangle(2.0f));
  EXPECT_EQ(a.meshesCount(), 1u);
  EXPECT_EQ(copy.meshesCount(), 2u);

  Geo b;
  b.addMesh(triangle(3.0f));
  b.addMesh(triangle(4.0f));
  // Move assignment swaps the contents: a receives the two meshes of b, and b is left with the
  // single mesh a had, recognised by z = 1.
  a = std::move(b);
  EXPECT_EQ(a.meshesCount(), 2u);
  EXPECT_EQ(b.meshesCount(), 1u);  // NOLINT(bugprone-use-after-move): exchanged
  EXPECT_EQ(b.mesh(0).point(0).z, 1.0f);

  copy = a;
  EXPECT_EQ(detail::convert(copy), detail::convert(a));
}

TEST(HxGeo, MovedFromHandlesThrow) {
  Geo geo;
  // Move construction, unlike move assignment, leaves the source without an implementation, so
  // calls on it throw.
  Geo taken(std::move(geo));
  EXPECT_THROW(geo.meshesCount(), hx::BaseException);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(geo.addMesh(triangle()), hx::BaseException);
  EXPECT_THROW(detail::convert(geo), hx::BaseException);
  geo = Geo();  // assignment revives it
  EXPECT_TRUE(geo.empty());

  Mesh mesh = triangle();
  Mesh other(std::move(mesh));
  EXPECT_THROW(mesh.pointsCount(), hx::BaseException);  // NOLINT(bugprone-use-after-move)
  // The target must be unchanged after refusing a moved-from mesh, hence the count of 0 on the
  // next line.
  EXPECT_THROW(taken.addMesh(mesh), hx::BaseException);
  EXPECT_EQ(taken.meshesCount(), 0u);
  // Copying a moved-from mesh is allowed; the copy is just as empty and throws on use.
  const Mesh copyOfEmpty = mesh;
  EXPECT_THROW(copyOfEmpty.point(0), hx::BaseException);

  MeshBuilder builder;
  MeshBuilder moved(std::move(builder));
  EXPECT_THROW(builder.addPoint({0.0f, 0.0f, 0.0f}), hx::BaseException);  // NOLINT
  EXPECT_EQ(moved.addPoint({0.0f, 0.0f, 0.0f}).mesh().pointsCount(), 1u);
}

TEST(HxMesh, ForwardsQueriesWithAttributeLayouts) {
  // Vertex-based attributes need one value per face corner: 3 for the triangle plus 4 for the quad
  // make 7. The normals below are point-based, one for each of the 4 points.
  const std::vector<glm::vec2> uvs = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0.5f}, {2, 2}, {3, 3}};
  const std::vector<glm::vec3> normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
  const Mesh mesh = MeshBuilder()
                        .addPoints({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}})
                        .addFace({0, 1, 2})
                        .addFace({0, 2, 3, 1})
                        .setUvsAttribute(VERTEX_BASED, uvs)
                        .setNormalsAttribute(POINT_BASED, normals)
                        .mesh();
  EXPECT_EQ(mesh.pointsCount(), 4u);
  EXPECT_EQ(mesh.facesCount(), 2u);
  EXPECT_EQ(mesh.uvsCount(), 7u);
  EXPECT_EQ(mesh.normalsCount(), 4u);
  EXPECT_EQ(mesh.faceSize(1), 4u);
  EXPECT_EQ(mesh.facePoint(1, 2), 3u);
  EXPECT_EQ(mesh.uvsAttribute(), VERTEX_BASED);
  EXPECT_EQ(mesh.normalsAttribute(), POINT_BASED);
  // Corners are numbered through the faces in order. Face 0 takes 0 to 2, so corner 1 of face 1 is
  // 3 + 1 = 4.
  EXPECT_EQ(mesh.uv(1, 1), glm::vec2(0.5f, 0.5f));  // face vertex 4
  EXPECT_EQ(mesh.uv(6), glm::vec2(3.0f, 3.0f));
  // A point-based lookup goes through the face's point: corner 2 of face 1 is point 3, whose
  // normal is the last in the list.
  EXPECT_EQ(mesh.normal(1, 2), glm::vec3(1.0f, 1.0f, 1.0f));  // point 3
  EXPECT_EQ(mesh.normal(2), glm::vec3(1.0f, 0.0f, 0.0f));
}

TEST(HxMesh, OutOfRangeQueriesThrow) {
  const Mesh mesh = triangle();
  // The triangle has points 0 to 2 and face 0 with corners 0 to 2, so the indices used here are
  // the first ones past the end.
  EXPECT_THROW(mesh.point(3), hx::BaseException);
  EXPECT_THROW(mesh.facePoint(1, 0), hx::BaseException);
  EXPECT_THROW(mesh.facePoint(0, 3), hx::BaseException);
  EXPECT_THROW(mesh.faceSize(1), hx::BaseException);
  EXPECT_THROW(mesh.uv(0), hx::BaseException);
  EXPECT_THROW(mesh.uv(0, 0), hx::BaseException);  // no uvs
  EXPECT_THROW(mesh.normal(0, 0), hx::BaseException);
  EXPECT_THROW(Geo().mesh(0), hx::BaseException);
}

TEST(HxMeshBuilder, InconsistentMeshIsRefusedAndTheBuilderKept) {
  MeshBuilder builder;
  // The face names point 2 while only points 0 and 1 exist. addFace() accepts this; the check
  // comes in mesh(), so points may be added after the faces that use them.
  builder.addPoints({{0, 0, 0}, {1, 0, 0}}).addFace({0, 1, 2});
  EXPECT_THROW(builder.mesh(), hx::BaseException);
  // The refused builder kept its points and face, so adding the missing point is enough to
  // complete the mesh.
  builder.addPoint({0, 1, 0});
  const Mesh mesh = builder.mesh();
  EXPECT_EQ(mesh.pointsCount(), 3u);
  EXPECT_EQ(mesh.facesCount(), 1u);
  // The builder starts again from an empty mesh.
  EXPECT_EQ(builder.mesh().pointsCount(), 0u);

  builder.addPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}).addFace({0, 1, 2});
  // One triangle has three corners but only two uvs are given. After the refusal the builder still
  // has its geometry, and setting the attribute again replaces the short list.
  EXPECT_THROW(builder.setUvsAttribute(VERTEX_BASED, {{0, 0}, {1, 1}}).mesh(), hx::BaseException);
  EXPECT_EQ(builder.setUvsAttribute(VERTEX_BASED, {{0, 0}, {1, 1}, {2, 2}}).mesh().uvsAttribute(),
            VERTEX_BASED);
}

TEST(HxConversions, GeometryRoundTripsThroughTheApi) {
  rg::Geo geo;
  // A triangle and a mesh of one point without faces give 3 + 1 = 4 points in total.
  geo.addMesh(rg::MeshBuilder().addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2}).mesh());
  geo.addMesh(rg::MeshBuilder().addPoint({5, 5, 5}).mesh());
  const Geo api = detail::convert(geo);
  EXPECT_EQ(api.meshesCount(), 2u);
  EXPECT_EQ(api.pointsCount(), 4u);
  EXPECT_EQ(detail::convert(api), geo);
  EXPECT_EQ(detail::convert(api.mesh(1)), geo.mesh(1));
  // The mesh is copied first because the conversion may take its contents; the original in geo
  // stays available for the comparison.
  rg::Mesh movable = geo.mesh(0);
  const Mesh taken = detail::convert(std::move(movable));
  EXPECT_EQ(detail::convert(taken), geo.mesh(0));
}

TEST(HxAttributeType, TextsAndNumbers) {
  for (const char* text : {"POINT_BASED", "VERTEX_BASED", "NOT_PRESENTED"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(toString(fromString(text)), text);
  }
  // Names are matched exactly: another case, an empty text or a trailing blank gives NOT_PRESENTED
  // instead of an error.
  EXPECT_EQ(fromString("point_based"), NOT_PRESENTED);
  EXPECT_EQ(fromString(""), NOT_PRESENTED);
  EXPECT_EQ(fromString("POINT_BASED "), NOT_PRESENTED);
  // Values outside the enumeration, which a cast can produce, also fall back to NOT_PRESENTED,
  // here and in the conversions both ways.
  EXPECT_EQ(toString(static_cast<AttributeType>(7)), "NOT_PRESENTED");
  EXPECT_EQ(detail::convertAttributeType(rg::VERTEX_BASED), VERTEX_BASED);
  EXPECT_EQ(detail::convertAttributeType(static_cast<rg::AttributeType>(9)), NOT_PRESENTED);
  EXPECT_EQ(detail::convertAttributeType(POINT_BASED), rg::POINT_BASED);
  EXPECT_EQ(detail::convertAttributeType(static_cast<AttributeType>(-1)), rg::NOT_PRESENTED);
}

TEST(HxVersion, NumbersTextAndBuildTime) {
  const Version v = version();
  // These expectations repeat the version by hand, so they must be changed together with it.
  EXPECT_EQ(v.majorNumber, 1);
  EXPECT_EQ(v.minorNumber, 5);
  EXPECT_EQ(v.patchNumber, 6);
  EXPECT_EQ(versionString(), "1.5.6");
  // "Nov 13 2019, 17:55:05": the compiler's date and time texts.
  const std::string stamp = buildTimestampString();
  // The date text has 11 characters, the separator 2 and the time 8, which makes 21. The time
  // starts at 13, so its colons stand at 15 and 18.
  ASSERT_EQ(stamp.size(), 21u) << stamp;
  EXPECT_EQ(stamp.substr(11, 2), ", ") << stamp;
  EXPECT_EQ(stamp[15], ':') << stamp;
  EXPECT_EQ(stamp[18], ':') << stamp;
}

TEST(HxExceptions, CarryTheirMessage) {
  try {
    throw AbsentGeoException("the operation requires geo");
  } catch (const BaseException& e) {
    EXPECT_STREQ(e.what(), "the operation requires geo");
  }
  const ModelLoadingException loading("model");
  // Reading through std::exception shows that a handler for the standard base gets the message
  // too.
  const std::exception& base = loading;
  EXPECT_STREQ(base.what(), "model");
}

}  // namespace
}  // namespace hx
