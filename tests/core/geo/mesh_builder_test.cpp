/*
 * Checks how a MeshBuilder puts a Mesh together from single points and faces, from whole blocks,
 * and from chosen parts of an existing mesh. Much of it rests on equivalence: moving with some
 * flags must give what copying with the same flags gives, and block appends must match
 * face-by-face appends. The content goes out through mesh(), which leaves the builder empty, so a
 * second call returns an empty mesh. The shared source has normals and uvs in different layouts,
 * which lets the layout-specific flags be told apart.
 */
#include "core/geo/mesh_builder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rg {
namespace {

using B = MeshBuilder;

// Two triangles on four points; normals per face vertex, uvs per point.
Mesh makeSource() {
  // Six normals against four uvs: the differing lengths let the tests tell by count which list
  // arrived.
  return MeshBuilder()
      .addPoint({0, 0, 0})
      .addPoint({1, 0, 0})
      .addPoint({1, 1, 0})
      .addPoint({0, 1, 0})
      .addFace({0, 1, 2})
      .addFace({0, 2, 3})
      .setNormalsAttribute(VERTEX_BASED, std::vector<glm::vec3>(6, glm::vec3(0, 0, 1)))
      .setUvsAttribute(POINT_BASED, {{0, 0}, {1, 0}, {1, 1}, {0, 1}})
      .mesh();
}

TEST(MeshBuilder, CopyFlagsSelectPartsOfTheSource) {
  const Mesh source = makeSource();
  struct Case {
    const char* name;
    std::uint64_t flags;
    std::size_t points, faces;
    AttributeType normals, uvs;
  };
  // A layout-specific flag copies an attribute only when the source stores it in that layout;
  // otherwise the result is NOT_PRESENTED and nothing is converted. Faces may also come without
  // points, since the builder does not check their indices.
  const Case cases[] = {
      {"nothing", B::COPY_NOTHING, 0, 0, NOT_PRESENTED, NOT_PRESENTED},
      {"points", B::COPY_POINTS, 4, 0, NOT_PRESENTED, NOT_PRESENTED},
      {"faces without points", B::COPY_FACES, 0, 2, NOT_PRESENTED, NOT_PRESENTED},
      {"geometry and point-based normals (source's are per vertex)",
       B::COPY_GEOMETRY | B::COPY_POINT_BASED_NORMALS, 4, 2, NOT_PRESENTED, NOT_PRESENTED},
      {"geometry and any normals", B::COPY_GEOMETRY | B::COPY_NORMALS, 4, 2, VERTEX_BASED,
       NOT_PRESENTED},
      {"point-based attributes", B::COPY_POINT_BASED_ATTRIBUTES, 0, 0, NOT_PRESENTED, POINT_BASED},
      {"vertex-based attributes", B::COPY_VERTEX_BASED_ATTRIBUTES, 0, 0, VERTEX_BASED,
       NOT_PRESENTED},
      {"vertex-based uvs (source's are per point)", B::COPY_POINTS | B::COPY_VERTEX_BASED_UVS, 4, 0,
       NOT_PRESENTED, NOT_PRESENTED},
      {"uvs", B::COPY_UVS, 0, 0, NOT_PRESENTED, POINT_BASED},
      {"attributes", B::COPY_ATTRIBUTES, 0, 0, VERTEX_BASED, POINT_BASED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh mesh = MeshBuilder(source, c.flags).mesh();
    EXPECT_EQ(mesh.pointsCount(), c.points);
    EXPECT_EQ(mesh.facesCount(), c.faces);
    EXPECT_EQ(mesh.normalsAttribute(), c.normals);
    EXPECT_EQ(mesh.normalsCount(), c.normals == NOT_PRESENTED ? 0u : 6u);
    EXPECT_EQ(mesh.uvsAttribute(), c.uvs);
    EXPECT_EQ(mesh.uvsCount(), c.uvs == NOT_PRESENTED ? 0u : 4u);
  }
  EXPECT_EQ(MeshBuilder(source, B::COPY_ALL).mesh(), source);
  // The union is exact, so a part added to COPY_ALL has to be in one of the two groups as well.
  EXPECT_EQ(B::COPY_ALL, B::COPY_GEOMETRY | B::COPY_ATTRIBUTES);
}

// Moving takes what copying would copy, and leaves the source with every
// other part.
TEST(MeshBuilder, MovingTakesTheSelectedPartsOnly) {
  const Mesh source = makeSource();
  // The point-based attributes entry is the mixed case: it takes the uvs, while the normals stay
  // behind because the source keeps them per vertex.
  const std::uint64_t flagSets[] = {B::COPY_NOTHING,
                                    B::COPY_POINTS,
                                    B::COPY_FACES,
                                    B::COPY_POINTS | B::COPY_POINT_BASED_ATTRIBUTES,
                                    B::COPY_GEOMETRY | B::COPY_NORMALS,
                                    B::COPY_ALL};
  for (const std::uint64_t flags : flagSets) {
    SCOPED_TRACE(flags);
    // A fresh copy for each flag set, because the move empties the parts it takes.
    Mesh moved = source;
    const Mesh taken = MeshBuilder(std::move(moved), flags).mesh();
    EXPECT_EQ(taken, MeshBuilder(source, flags).mesh());
    // What stays: the parts not selected, as they were.
    const bool points = (flags & B::COPY_POINTS) != 0;
    const bool faces = (flags & B::COPY_FACES) != 0;
    // The moved-from mesh is read on purpose: a taken list must be empty and a list not taken must
    // be whole.
    EXPECT_EQ(moved.pointsCount(), points ? 0u : source.pointsCount());
    EXPECT_EQ(moved.facesCount(), faces ? 0u : source.facesCount());
    // Once the faces are taken the source has none, so there is nothing left to index with
    // face(f).
    if (!faces) {
      for (std::size_t f = 0; f < source.facesCount(); ++f) {
        EXPECT_TRUE(std::equal(moved.face(f).begin(), moved.face(f).end(),
                               source.face(f).begin(), source.face(f).end()));
      }
    }
    const bool normalsTaken = (flags & B::COPY_VERTEX_BASED_NORMALS) != 0;  // source's layout
    const bool uvsTaken = (flags & B::COPY_POINT_BASED_UVS) != 0;
    EXPECT_EQ(moved.normalsCount(), normalsTaken ? 0u : source.normalsCount());
    EXPECT_EQ(moved.uvsCount(), uvsTaken ? 0u : source.uvsCount());
    // The layout mark stays even when its list is gone: with COPY_ALL the source still says
    // VERTEX_BASED while holding zero normals. Code that reads such a mesh has to go by the
    // counts.
    EXPECT_EQ(moved.normalsAttribute(), source.normalsAttribute());
    EXPECT_EQ(moved.uvsAttribute(), source.uvsAttribute());
  }
}

TEST(MeshBuilder, AddFaceAppendsStartThenIndices) {
  const Mesh source = makeSource();
  MeshBuilder builder;
  builder.addFace(std::vector<std::uint32_t>{3, 2})
      .addFaces(source.faces())
      .addFace(source.face(1));
  EXPECT_EQ(builder.facesCount(), 4u);
  // Faces taken from another mesh bring only their indices, never the points these refer to.
  EXPECT_EQ(builder.pointsCount(), 0u);
  const Mesh mesh = builder.mesh();
  // The faces have 2, 3, 3 and 3 corners, so they start at 0, 2, 5 and 8 and the list ends at 11.
  ASSERT_EQ(mesh.verticesCount(), 11u);
  EXPECT_EQ(mesh.flatVertexIdx(1, 0), 2u);
  EXPECT_EQ(mesh.flatVertexIdx(3, 0), 8u);
  // Face 2 is the second face of the source, {0, 2, 3}, and its corner 2 is point 3.
  EXPECT_EQ(mesh.facePoint(2, 2), 3u);
}

// The block forms give what addFace face by face gives, behind faces
// already there.
TEST(MeshBuilder, BlockFormsAppendLikeAddFace) {
  MeshBuilder src;
  // Face sizes 3, 2, 5 and 1 put the starts at 0, 3, 5 and 10.
  src.addFace({0, 1, 2}).addFace({2, 3}).addFace({4, 5, 6, 7, 8}).addFace({9});
  const Mesh source = src.mesh();
  const std::vector<std::uint32_t> flat{7, 8, 9, 1, 2, 3, 4};
  const std::vector<std::size_t> starts{0, 3, 3};  // the middle face is empty
  // Half-open ranges: all faces, a middle part, the last face alone, none, and the first alone.
  // The last face matters because no next start marks its end, only the end of the vertex list.
  const struct { std::size_t first, last; } ranges[] = {{0, 4}, {1, 3}, {3, 4}, {2, 2}, {0, 1}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
    MeshBuilder block;
    MeshBuilder oneByOne;
    // A leading face forces the block forms to shift the starts they copy. For range 1..3 the
    // source starts 3 and 5 must become 2 and 4 behind these two indices.
    block.addFace({5, 6});
    oneByOne.addFace({5, 6});
    block.addFacesOf(source, r.first, r.last);
    for (std::size_t f = r.first; f < r.last; ++f) oneByOne.addFace(source.face(f));
    // Starts 0, 3, 3 cut the seven indices into {7 8 9}, {} and {1 2 3 4}; the last face runs to
    // the given size.
    block.addFlatFaces(flat.data(), flat.size(), starts.data(), starts.size());
    oneByOne.addFace({7, 8, 9}).addFace(std::vector<std::uint32_t>{}).addFace({1, 2, 3, 4});
    const Mesh a = block.mesh();
    const Mesh b = oneByOne.mesh();
    ASSERT_EQ(a.facesCount(), b.facesCount());
    ASSERT_EQ(a.verticesCount(), b.verticesCount());
    for (std::size_t f = 0; f < a.facesCount(); ++f)
      EXPECT_EQ(std::vector<std::uint32_t>(a.face(f).begin(), a.face(f).end()),
                std::vector<std::uint32_t>(b.face(f).begin(), b.face(f).end()))
          << "face " << f;
  }
}

// Points added as a block land after the ones already there, in order,
// into an empty builder too.
TEST(MeshBuilder, AddPointsAppendsInOrder) {
  const std::vector<glm::vec3> first{{1, 2, 3}, {4, 5, 6}};
  const std::vector<glm::vec3> second{{7, 8, 9}};
  MeshBuilder b;
  // Temporary copies are passed in, so first and second remain available for the comparisons
  // below.
  b.addPoints(std::vector<glm::vec3>(first)).addPoint({0, 0, 1});
  // An empty block is allowed and adds nothing, so the count stays at four.
  b.addPoints(std::vector<glm::vec3>(second)).addPoints({});
  const Mesh m = b.mesh();
  ASSERT_EQ(m.pointsCount(), 4u);
  EXPECT_EQ(m.point(0), first[0]);
  EXPECT_EQ(m.point(1), first[1]);
  EXPECT_EQ(m.point(2), glm::vec3(0, 0, 1));
  EXPECT_EQ(m.point(3), second[0]);
}

TEST(MeshBuilder, NotPresentedKeepsTheStoredList) {
  MeshBuilder builder(makeSource(), B::COPY_GEOMETRY);
  builder.setNormalsAttribute(POINT_BASED, std::vector<glm::vec3>(4, glm::vec3(1, 0, 0)));
  // Setting NOT_PRESENTED changes only the layout mark and ignores the list passed along: the
  // empty list does not clear the four normals, and the nine uvs in the next call are not stored.
  builder.setNormalsAttribute(NOT_PRESENTED, {});
  builder.setUvsAttribute(NOT_PRESENTED, std::vector<glm::vec2>(9));
  const Mesh mesh = builder.mesh();
  EXPECT_EQ(mesh.normalsAttribute(), NOT_PRESENTED);
  // A nonzero count is therefore no proof that normals are in use; normalsAttribute() decides.
  EXPECT_EQ(mesh.normalsCount(), 4u);
  EXPECT_EQ(mesh.uvsCount(), 0u);
  // No normal pointers for a mesh whose normals are not presented.
  EXPECT_EQ((*mesh.faceVertices(0).begin()).normal, nullptr);
}

TEST(MeshBuilder, MeshHandsOverAndLeavesAnEmptyBuilder) {
  MeshBuilder builder(makeSource(), B::COPY_ALL);
  const Mesh first = builder.mesh();
  EXPECT_EQ(first, makeSource());
  // The first call handed everything over, layout marks included, so this equals a default mesh.
  const Mesh second = builder.mesh();
  EXPECT_EQ(second, Mesh());
  EXPECT_EQ(second.normalsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(second.uvsAttribute(), NOT_PRESENTED);
  // Reusable afterwards.
  EXPECT_EQ(builder.addPoint({1, 2, 3}).mesh().pointsCount(), 1u);
}

}  // namespace
}  // namespace rg
