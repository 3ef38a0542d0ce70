/*
 * Tests Mesh, which keeps all corners in one flat vertex list of point indices, cut into faces by
 * their start positions. Normals and uvs are looked up through the point index or the flat vertex
 * index, depending on their layout. The tests go from face views and iterators to face vertices
 * with resolved attributes, then to equality, copying, moving and validation. The shared mesh has
 * an empty face in the middle, so code that assumes each face has corners fails here. Broken
 * meshes can be built freely, and validateMesh is the step that rejects them.
 */
#include "core/geo/mesh.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"

namespace rg {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Five points; faces {0 1 2}, {} (start equal to the next start), {2 3 4 0}.
Mesh makeMesh() {
  // The vertex list becomes 0 1 2 2 3 4 0 with starts 0, 3, 3; the numbers in the tests below
  // follow from this.
  return MeshBuilder()
      .addPoint({0, 0, 0})
      .addPoint({1, 0, 0})
      .addPoint({1, 1, 0})
      .addPoint({0, 1, 0})
      .addPoint({0, 2, 0})
      .addFace({0, 1, 2})
      .addFace(std::vector<std::uint32_t>{})
      .addFace({2, 3, 4, 0})
      .mesh();
}

std::vector<std::uint32_t> toVector(const Mesh::ConstFaceView& face) {
  // The braces hold two iterators rather than two integers, so this picks the range constructor
  // and copies the indices out of the view.
  return {face.begin(), face.end()};
}

TEST(Mesh, FaceViewsFollowFaceStarts) {
  const Mesh mesh = makeMesh();
  ASSERT_EQ(mesh.facesCount(), 3u);
  ASSERT_EQ(mesh.verticesCount(), 7u);
  EXPECT_EQ(toVector(mesh.face(0)), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(mesh.face(1).empty());
  // The empty face and the one after it both start at flat vertex 3.
  EXPECT_EQ(mesh.face(1).begin(), mesh.face(2).begin());
  // The last face runs to the end of the vertex list.
  EXPECT_EQ(toVector(mesh.face(2)), (std::vector<std::uint32_t>{2, 3, 4, 0}));
  // One past the last face: the empty view at the end of the vertex list.
  const Mesh::ConstFaceView pastLast = mesh.face(mesh.facesCount());
  // Asking for the face at facesCount() is allowed and gives an end position, which spares callers
  // a special case for the last face.
  EXPECT_TRUE(pastLast.empty());
  EXPECT_EQ(mesh.flatVertexIdx(pastLast.begin()), mesh.verticesCount());
  // Face 2 starts at 3, so its corner 1 is flat vertex 4, and the vertex list holds point 3 there.
  EXPECT_EQ(mesh.flatVertexIdx(2, 1), 4u);
  EXPECT_EQ(mesh.facePoint(2, 1), 3u);
}

TEST(Mesh, FacesWalkWorksWithRangeForAndAlgorithms) {
  Mesh mesh = makeMesh();
  std::vector<std::size_t> sizes;
  for (const auto& face : mesh.faces()) sizes.push_back(face.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0, 4}));

  EXPECT_EQ(std::distance(mesh.fBegin(), mesh.fEnd()), 3);
  EXPECT_EQ(std::count_if(mesh.cfBegin(), mesh.cfEnd(),
                          [](const Mesh::ConstFaceView& f) { return f.size() >= 3; }),
            2);
  // The algorithm returns an iterator rather than a view, which is why faceIdx() can tell which
  // face won.
  const auto largest = std::max_element(
      mesh.fBegin(), mesh.fEnd(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(largest.faceIdx(), 2u);
  EXPECT_EQ((mesh.fBegin() + 2)->size(), 4u);
  EXPECT_EQ(mesh.fBegin()[2].size(), 4u);
  EXPECT_EQ(std::prev(mesh.fEnd()).faceIdx(), 2u);

  // Point indices change through a mutable face view.
  *mesh.face(2).begin() = 4;
  EXPECT_EQ(mesh.facePoint(2, 0), 4u);
  // Undoes the write made through the view, so the whole mesh compares equal to a new one again.
  mesh.facePoint(2, 0) = 2;
  EXPECT_EQ(mesh, makeMesh());
}

TEST(Mesh, FaceVerticesCarryLayoutAppliedAttributes) {
  // Normals per point, uvs per face vertex.
  std::vector<glm::vec3> normals;
  for (int i = 0; i < 5; ++i) normals.emplace_back(0, 0, i);
  std::vector<glm::vec2> uvs;
  // One uv for each of the seven face vertices, against one normal for each of the five points.
  for (int i = 0; i < 7; ++i) uvs.emplace_back(i, 0);
  Mesh mesh = MeshBuilder(makeMesh(), MeshBuilder::COPY_GEOMETRY)
                  .setNormalsAttribute(POINT_BASED, normals)
                  .setUvsAttribute(VERTEX_BASED, uvs)
                  .mesh();

  // Face 2 is {2 3 4 0}, its vertices are flat 3..6.
  int k = 0;
  for (const detail::FaceVertex fv : mesh.faceVertices(2)) {
    // For k = 1 the flat index is 4 and the point is 3, so the normal comes from entry 3 and the
    // uv from entry 4. A mix-up of the two layouts would show.
    const std::size_t flat = mesh.flatVertexIdx(2, k);
    const std::uint32_t p = mesh.facePoint(2, k);
    SCOPED_TRACE(k);
    // Addresses are compared, not values: the pointers must lead into the mesh's own lists.
    EXPECT_EQ(fv.point, &mesh.point(p));
    EXPECT_EQ(fv.normal, &mesh.normal(p));
    EXPECT_EQ(fv.uv, &mesh.uv(flat));
    // vertexNormal() takes a flat vertex index and applies the layout itself, while normal() with
    // one index reads the stored list directly.
    EXPECT_EQ(&mesh.vertexNormal(flat), &mesh.normal(p));
    EXPECT_EQ(&mesh.normal(2, k), &mesh.normal(p));
    EXPECT_EQ(&mesh.uv(2, k), &mesh.uv(flat));
    ++k;
  }
  // Without this count a view that yields no vertices would pass the loop unnoticed.
  EXPECT_EQ(k, 4);

  // The end of a face's vertices view carries the next face's first vertex;
  // at the end of the vertex list all pointers are null.
  const Mesh& constMesh = mesh;
  const detail::ConstFaceVertex atEnd = *constMesh.faceVertices(2).end();
  EXPECT_EQ(atEnd.point, nullptr);
  EXPECT_EQ(atEnd.normal, nullptr);
  EXPECT_EQ(atEnd.uv, nullptr);
  // Face 0 ends at flat vertex 3. Face 1 is empty, so that vertex is the first corner of face 2,
  // which is point 2.
  EXPECT_EQ((*constMesh.faceVertices(0).end()).point, &mesh.point(2));

  // Writes through a FaceVertex land in the mesh.
  *(*mesh.faceVertices(0).begin()).point = glm::vec3(9, 9, 9);
  EXPECT_EQ(mesh.point(0), glm::vec3(9, 9, 9));
}

TEST(Mesh, FaceVertexWithoutAttributesHasNullPointers) {
  const Mesh mesh = makeMesh();
  std::size_t seen = 0;
  for (auto face = mesh.fvBegin(); face != mesh.fvEnd(); ++face) {
    for (const auto& fv : *face) {
      EXPECT_NE(fv.point, nullptr);
      EXPECT_EQ(fv.normal, nullptr);
      EXPECT_EQ(fv.uv, nullptr);
      ++seen;
    }
  }
  // Faces of 3, 0 and 4 corners give 7; the empty face is visited but yields nothing.
  EXPECT_EQ(seen, mesh.verticesCount());
}

TEST(Mesh, EqualityIsExact) {
  const Mesh base = makeMesh();
  auto withPoint0 = [&](glm::vec3 p) {
    Mesh m = base;
    m.point(0) = p;
    return m;
  };
  EXPECT_NE(withPoint0({kNaN, 0, 0}), withPoint0({kNaN, 0, 0}));
  {
    const Mesh nanMesh = withPoint0({0, kNaN, 0});
    // Comparing a mesh with itself must still look at the floats; a shortcut on equal addresses
    // would return true here.
    EXPECT_FALSE(nanMesh == nanMesh);
    EXPECT_TRUE(nanMesh != Mesh(nanMesh));
  }
  // Floats compare by value, without tolerance: -0.0 equals 0 and infinity equals itself, but
  // 1e-30 differs from 0.
  EXPECT_EQ(withPoint0({-0.0f, 0, -0.0f}), base);
  EXPECT_EQ(withPoint0({kInf, 0, 0}), withPoint0({kInf, 0, 0}));
  EXPECT_NE(withPoint0({0, 0, 1e-30f}), base);

  // Same lists, different attribute.
  const std::vector<glm::vec3> normals(5, glm::vec3(0, 0, 1));
  std::vector<glm::vec3> sevenNormals(7, glm::vec3(0, 0, 1));
  const Mesh pointNormals =
      MeshBuilder(base, MeshBuilder::COPY_ALL).setNormalsAttribute(POINT_BASED, normals).mesh();
  // Five normals do not fit seven vertices, but the builder accepts them. Reusing the list leaves
  // the layout as the only difference from pointNormals.
  const Mesh vertexNormals =
      MeshBuilder(base, MeshBuilder::COPY_ALL).setNormalsAttribute(VERTEX_BASED, normals).mesh();
  EXPECT_NE(pointNormals, vertexNormals);
  EXPECT_EQ(pointNormals, Mesh(pointNormals));
  EXPECT_NE(pointNormals, MeshBuilder(base, MeshBuilder::COPY_ALL)
                              .setNormalsAttribute(VERTEX_BASED, sevenNormals)
                              .mesh());

  // Faces compare as lists of corners, not as raw lists.
  const Mesh other = MeshBuilder(base, MeshBuilder::COPY_POINTS)
                         .addFace({0, 1, 2})
                         .addFace({2, 3})
                         .addFace({4, 0})
                         .mesh();
  // Points, vertex list and face count all match the base; only the starts differ, 0 3 5 against 0
  // 3 3.
  EXPECT_NE(other, base);
  EXPECT_NE(MeshBuilder(base, MeshBuilder::COPY_POINTS).mesh(), base);
}

TEST(Mesh, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  const std::vector<glm::vec2> uvs(5, glm::vec2(0.5f));
  const Mesh original =
      MeshBuilder(makeMesh(), MeshBuilder::COPY_ALL).setUvsAttribute(POINT_BASED, uvs).mesh();

  Mesh copy = original;
  copy.point(1).x = 7;
  copy.uv(0).x = 7;
  EXPECT_EQ(original.point(1).x, 1);
  EXPECT_EQ(original.uv(0).x, 0.5f);

  Mesh source = original;
  const Mesh moved(std::move(source));
  EXPECT_EQ(moved, original);
  // Counts cannot be negative, so a zero sum means that each list is empty.
  EXPECT_EQ(source.pointsCount() + source.facesCount() + source.verticesCount() +
                source.uvsCount() + source.normalsCount(),
            0u);
  // Move construction also resets the layout marks, unlike moving parts out through a MeshBuilder,
  // which leaves them on the source.
  EXPECT_EQ(source.uvsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(source.normalsAttribute(), NOT_PRESENTED);

  // Move assignment exchanges.
  Mesh a = original;
  Mesh b = MeshBuilder().addPoint({1, 2, 3}).mesh();
  const Mesh bBefore = b;
  a = std::move(b);
  EXPECT_EQ(a, bBefore);
  // After move assignment the right-hand side holds the old content of the left, so that memory
  // lives on until b is destroyed or overwritten.
  EXPECT_EQ(b, original);

  // Copy assignment, also onto itself.
  Mesh c;
  c = original;
  EXPECT_EQ(c, original);
  const Mesh& self = c;
  // Source and target are one object here, so an assignment that cleared the target before copying
  // would lose the data.
  c = self;
  EXPECT_EQ(c, original);
}

TEST(Mesh, ValidateRejectsBrokenMeshes) {
  // Seven normals match the seven vertices. They are all zero and still pass, so validation does
  // not ask for unit length.
  const Mesh good = MeshBuilder(makeMesh(), MeshBuilder::COPY_ALL)
                        .setNormalsAttribute(VERTEX_BASED, std::vector<glm::vec3>(7))
                        .mesh();
  EXPECT_NO_THROW(validateMesh(good));
  EXPECT_NO_THROW(validateMesh(Mesh()));

  Mesh nanPoint = good;
  nanPoint.point(3).y = kNaN;
  // Each entry breaks one rule of a valid mesh. The entry about the vertex beyond the points must
  // stay first, because the message check below uses cases[0].
  const std::pair<const char*, Mesh> cases[] = {
      {"vertex beyond the points",
       MeshBuilder(makeMesh(), MeshBuilder::COPY_ALL).addFace({1, 5}).mesh()},
      {"too few vertex-based normals",
       MeshBuilder(good, MeshBuilder::COPY_ALL)
           .setNormalsAttribute(VERTEX_BASED, std::vector<glm::vec3>(5))
           .mesh()},
      {"too many point-based uvs", MeshBuilder(good, MeshBuilder::COPY_ALL)
                                       .setUvsAttribute(POINT_BASED, std::vector<glm::vec2>(6))
                                       .mesh()},
      {"unknown attribute type",
       MeshBuilder(good, MeshBuilder::COPY_ALL)
           .setUvsAttribute(static_cast<AttributeType>(7), std::vector<glm::vec2>(5))
           .mesh()},
      {"non-finite point", nanPoint},
  };
  for (const auto& [name, mesh] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(validateMesh(mesh), GeometryError);
  }

  try {
    validateMesh(cases[0].second);
    FAIL();
  } catch (const GeometryError& e) {
    // The added face {1, 5} takes flat vertices 7 and 8, so the bad index 5 sits at vertex 8, and
    // five points allow only 0 to 4.
    EXPECT_EQ(std::string(e.what()),
              "vertex 8 refers to point 5, which is out of range (points: 5)");
  }
}

// Fixes the numbers 0, 1 and 2 to their layouts and tries the nearest values on both sides, 3 and
// -1.
TEST(Mesh, CheckedAttributeTypeAcceptsOnlyKnownNumbers) {
  EXPECT_EQ(checkedAttributeType(0), POINT_BASED);
  EXPECT_EQ(checkedAttributeType(1), VERTEX_BASED);
  EXPECT_EQ(checkedAttributeType(2), NOT_PRESENTED);
  EXPECT_THROW(checkedAttributeType(3), GeometryError);
  EXPECT_THROW(checkedAttributeType(-1), GeometryError);
}

}  // namespace
}  // namespace rg
