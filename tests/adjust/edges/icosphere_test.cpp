/*
 * Checks a sphere divided into triangular cells, the lookup of the cell a direction falls in, and
 * the centred bounding box that turns a model-view matrix into such a direction. The cells exist
 * twice, as the leaves of a tree and as a sorted face list, and findFace returns an index into the
 * list. The last Centering tests build on this, since a camera's cell must equal findFace of the
 * direction from the box centre to the camera.
 */
#include "adjust/edges/icosphere.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace edges::details::precalc {
namespace {

const float kT = 1.618034f;

TEST(Icosphere, LevelZeroIsTheBaseIcosahedronWithSortedFaces) {
  const Icosphere ico(0);
  ASSERT_EQ(ico.vertices.size(), 12u);
  ASSERT_EQ(ico.faces.size(), 20u);
  EXPECT_TRUE(std::is_sorted(ico.faces.begin(), ico.faces.end(), CmpVec3<unsigned>()));
  // Vertex 0 is (-1, t, 0) on the unit sphere.
  const glm::vec3 v0 = glm::vec3(-1.0f, kT, 0.0f) / std::sqrt(1.0f + kT * kT);
  EXPECT_NEAR(ico.vertices[0].x, v0.x, 1e-6f);
  EXPECT_NEAR(ico.vertices[0].y, v0.y, 1e-6f);
  // The tree has its own order: child 0 is (0, 11, 5), while the sorted list starts with (0, 1,
  // 7). A child's position is therefore not an index into ico.faces.
  ASSERT_EQ(ico.root->children.size(), 20u);
  EXPECT_EQ(ico.root->children[0]->face, glm::uvec3(0, 11, 5));
  EXPECT_EQ(ico.root->children[19]->face, glm::uvec3(9, 8, 1));
  for (const auto& child : ico.root->children) EXPECT_TRUE(child->children.empty());
  EXPECT_EQ(ico.faces.front(), glm::uvec3(0, 1, 7));
}

TEST(Icosphere, LevelThreeHas642UnitVerticesAnd1280ReachableCells) {
  const Icosphere ico(3);
  ASSERT_EQ(ico.vertices.size(), 642u);
  ASSERT_EQ(ico.faces.size(), 1280u);
  for (const glm::vec3& v : ico.vertices) EXPECT_NEAR(glm::length(v), 1.0f, 1e-6f);
  std::set<std::uint64_t> reached;
  for (std::size_t f = 0; f < ico.faces.size(); ++f) {
    const glm::uvec3& face = ico.faces[f];
    // The mean of the corners lies inside its cell, away from shared edges, so a single cell
    // matches and its own index must come back.
    const glm::vec3 centroid =
        (ico.vertices[face.x] + ico.vertices[face.y] + ico.vertices[face.z]) / 3.0f;
    const std::uint64_t found = findFace(ico, centroid);
    EXPECT_EQ(found, f) << "cell " << f;
    reached.insert(found);
  }
  EXPECT_EQ(reached.size(), 1280u);
}

TEST(Icosphere, EveryLevelHasTheExpectedCounts) {
  for (std::uint64_t level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    const Icosphere ico(level);
    // Each level splits a triangle into four, so p is 4 to the power of level: at level 2, p is
    // 16, giving 162 vertices and 320 faces.
    const std::size_t p = std::size_t(1) << (2 * level);
    EXPECT_EQ(ico.vertices.size(), 10 * p + 2);
    EXPECT_EQ(ico.faces.size(), 20 * p);
  }
}

TEST(Icosphere, BaseVertexDirectionGoesToTheFirstContainingFace) {
  const Icosphere ico0(0);
  // Five faces meet at this corner, so the lookup is a tie. Child order settles it, not the sorted
  // order, where (0, 1, 7) would come first.
  const std::uint64_t f0 = findFace(ico0, glm::vec3(-1.0f, kT, 0.0f));
  ASSERT_LT(f0, ico0.faces.size());
  EXPECT_EQ(ico0.faces[f0], glm::uvec3(0, 11, 5));
  // At level 3 the path keeps taking the first child with the corner, which
  // is always the corner child (index 0) of (0, 11, 5)'s descendants.
  const Icosphere ico3(3);
  const std::uint64_t f3 = findFace(ico3, glm::vec3(-1.0f, kT, 0.0f));
  ASSERT_LT(f3, ico3.faces.size());
  const IcoNode* node = ico3.root->children[0].get();
  while (!node->children.empty()) node = node->children[0].get();
  EXPECT_EQ(ico3.faces[f3], node->face);
  EXPECT_EQ(node->face.x, 0u);
}

TEST(Icosphere, LookupIgnoresTheDirectionLength) {
  const Icosphere ico(3);
  const glm::vec3 dirs[] = {{1, 0, 0}, {0.3f, -0.7f, 0.2f}, {-5, 1, 2}, {0, 0, -1}};
  for (const glm::vec3& d : dirs) {
    EXPECT_EQ(findFace(ico, d), findFace(ico, 2.0f * d));
    EXPECT_EQ(findFace(ico, d), findFace(ico, 1000.0f * d));
  }
}

TEST(Icosphere, RandomDirectionsLieInTheCellFound) {
  // Cells wind counter-clockwise seen from outside, so a direction inside
  // the spherical triangle (a, b, c) lies on the inner side of the three
  // planes through the origin and each edge.
  const Icosphere ico(3);
  std::uint64_t seed = 12345;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-53 gives 0 to 1, and
    // the rest maps that to -1 to 1.
    return static_cast<float>((seed >> 11) * 0x1p-53) * 2.0f - 1.0f;
  };
  for (int i = 0; i < 2000; ++i) {
    const glm::vec3 d = glm::normalize(glm::vec3(next(), next(), next()));
    const std::uint64_t f = findFace(ico, d);
    ASSERT_LT(f, ico.faces.size());
    const glm::vec3& a = ico.vertices[ico.faces[f].x];
    const glm::vec3& b = ico.vertices[ico.faces[f].y];
    const glm::vec3& c = ico.vertices[ico.faces[f].z];
    // cross(a, b) is the normal of the plane through the origin and edge ab, pointing to the
    // cell's inner side. The slightly negative bound admits directions on an edge, where rounding
    // can give either sign.
    EXPECT_GT(glm::dot(glm::cross(a, b), d), -1e-5f);
    EXPECT_GT(glm::dot(glm::cross(b, c), d), -1e-5f);
    EXPECT_GT(glm::dot(glm::cross(c, a), d), -1e-5f);
  }
}

TEST(Icosphere, CopiesShareTheTreeAndSwapExchanges) {
  Icosphere a(1);
  const Icosphere copy = a;
  EXPECT_EQ(copy.root, a.root);
  Icosphere b(0);
  a.swap(b);
  EXPECT_EQ(a.faces.size(), 20u);
  EXPECT_EQ(b.faces.size(), 80u);
}

TEST(Icosphere, NonFiniteDirectionFollowsTheFirstChildOrIsNotFound) {
  const Icosphere ico(3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint64_t f = findFace(ico, glm::vec3(nan, 0.0f, 0.0f));
  ASSERT_LE(f, ico.faces.size());
  // The expected cell is reached through child 0 at each step, because comparisons with NaN are
  // false and cannot tell the children apart.
  const IcoNode* node = ico.root.get();
  while (!node->children.empty()) node = node->children[0].get();
  EXPECT_EQ(ico.faces[f], node->face);
}

// Level 40 would mean 20 * 4^40 faces, more than a 64-bit count can hold.
TEST(Icosphere, HostileLevelIsRefused) { EXPECT_THROW(Icosphere(40), std::length_error); }

TEST(Centering, BoxAroundItsCentre) {
  // The points span x 1 to 5, y -2 to 2 and z 3 to 9, so the centre is (3, 0, 6). The box is kept
  // relative to it, hence the half sides 2, 2 and 3.
  const std::vector<glm::vec3> pts = {{1, 2, 3}, {5, -2, 4}, {3, 0, 9}};
  const Centering c(pts.begin(), pts.end());
  EXPECT_EQ(c.bboxMin, glm::vec3(-2, -2, -3));
  EXPECT_EQ(c.bboxMax, glm::vec3(2, 2, 3));
  EXPECT_EQ(c.centeringMat()[3], glm::vec4(-3, 0, -6, 1));
  EXPECT_FLOAT_EQ(c.bboxDiameter(), std::sqrt(16.0f + 16.0f + 36.0f));
}

TEST(Centering, ViewPointDistanceCellAndInsideTest) {
  const std::vector<glm::vec3> pts = {{-1, -1, -1}, {1, 1, 1}};
  const glm::vec3 offset(10, 0, 0);
  std::vector<glm::vec3> moved = pts;
  for (auto& p : moved) p += offset;
  const Centering c(moved.begin(), moved.end());
  const Icosphere ico(3);

  // Camera at (10, 0, 5) in model space looking along -z: model-view is the
  // translation by minus that point.
  const glm::mat4 mv = glm::translate(glm::mat4(1.0f), -glm::vec3(10, 0, 5));
  EXPECT_FLOAT_EQ(c.calcDistanceToCenter(mv), 5.0f);
  EXPECT_FALSE(c.isInsideBbox(mv));
  EXPECT_EQ(c.calcIcosphereFaceIdx(ico, mv), findFace(ico, {0, 0, 1}));
  // On a face of the box counts as inside; the centre itself too.
  EXPECT_TRUE(c.isInsideBbox(glm::translate(glm::mat4(1.0f), -glm::vec3(10, 0, 1))));
  EXPECT_TRUE(c.isInsideBbox(glm::translate(glm::mat4(1.0f), -offset)));
  EXPECT_FLOAT_EQ(c.calcDistanceToCenter(glm::translate(glm::mat4(1.0f), -offset)), 0.0f);
  // A rotated camera: the view point does not depend on the orientation.
  const glm::mat4 rotated = glm::rotate(glm::mat4(1.0f), 0.7f, glm::vec3(0, 1, 0)) * mv;
  // The rotation acts after the translation, so the model point that lands on the origin is still
  // (10, 0, 5).
  EXPECT_NEAR(c.calcDistanceToCenter(rotated), 5.0f, 1e-5f);
  EXPECT_EQ(c.calcIcosphereFaceIdx(ico, rotated), c.calcIcosphereFaceIdx(ico, mv));
}

TEST(Centering, EmptyRangeGivesAnInvertedBoxNothingIsInside) {
  const std::vector<glm::vec3> none;
  const Centering c(none.begin(), none.end());
  // Without points the minimum is the largest float and the maximum its negative, so no coordinate
  // can lie between them.
  EXPECT_EQ(c.bboxMin, glm::vec3(3.4028235e38f));
  EXPECT_EQ(c.bboxMax, glm::vec3(-3.4028235e38f));
  EXPECT_FALSE(c.isInsideBbox(glm::mat4(1.0f)));
  EXPECT_EQ(Centering().bboxDiameter(), 0.0f);
}

}  // namespace
}  // namespace edges::details::precalc
