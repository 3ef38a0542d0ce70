#include "adjust/edges/face_type_checker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/utils/progress_callback.h"

namespace edges::details::precalc {
namespace {

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

glm::mat4 lookFrom(const glm::vec3& centre, const glm::vec3& dir, float distance) {
  const glm::vec3 up = std::fabs(dir.y) > 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
  return glm::lookAt(centre + distance * dir, centre, up);
}

TEST(FaceTypeChecker, CosineLimitsOfTheFourBands) {
  const float expected[4] = {0.70710677f, 0.49613899f, 0.34174311f, 0.17134123f};
  const float diameter = 8.0f;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(calcCosLimit(0.5f * diameter * RELATIVE_DISTANCES[k], diameter), expected[k],
                2e-7f);
  }
}

TEST(FaceTypeChecker, DistanceBands) {
  const std::pair<float, std::size_t> cases[] = {{1.0f, 0},
                                                 {1.7499f, 0},
                                                 {1.75f, 1},
                                                 {2.75f, 2},
                                                 {5.7499f, 2},
                                                 {5.75f, 3},
                                                 {9999.0f, 3},
                                                 {10000.0f, 3},
                                                 {1e30f, 3},
                                                 {std::numeric_limits<float>::infinity(), 3},
                                                 {std::numeric_limits<float>::quiet_NaN(), 3}};
  for (const auto& [x, band] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(FaceTypeCheckerComposition::bandOf(x), band);
  }
}

// A scene whose bounding box is fixed by two unused far corners at
// centre +- (10, 10, 10) (radius 10 sqrt 3), so that triangles can be placed
// at a chosen offset from the box centre.
struct Scene {
  glm::vec3 centre{1.0f, 2.0f, 3.0f};
  std::vector<glm::vec3> vertices;
  std::vector<glm::uvec3> triangles;
  std::vector<EdgeInfo> edges;
  float radius() const { return 10.0f * std::sqrt(3.0f); }

  Scene() {
    vertices.push_back(centre - glm::vec3(10.0f));
    vertices.push_back(centre + glm::vec3(10.0f));
  }
  // A triangle in the plane with unit normal n at signed offset h from the
  // centre, counter-clockwise about n. Returns its index.
  std::uint32_t addTriangle(const glm::vec3& n, float h, const glm::vec3& shift = glm::vec3(0.0f)) {
    const glm::vec3 u = glm::normalize(
        glm::cross(n, std::fabs(n.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0)));
    const glm::vec3 v = glm::cross(n, u);
    const glm::vec3 p = centre + h * n + shift;
    const auto base = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back(p);
    vertices.push_back(p + 0.5f * u);
    vertices.push_back(p + 0.5f * v);
    triangles.emplace_back(base, base + 1, base + 2);
    return static_cast<std::uint32_t>(triangles.size() - 1);
  }
};

// A unit vector at `degrees` from d (rotated about an axis normal to d).
glm::vec3 tilted(const glm::vec3& d, float degrees) {
  const glm::vec3 axis = glm::normalize(glm::cross(d, glm::vec3(0.3f, 0.9f, 0.1f)));
  const glm::mat4 r = glm::rotate(glm::mat4(1.0f), glm::radians(degrees), axis);
  return glm::normalize(glm::vec3(r * glm::vec4(d, 0.0f)));
}

struct Cell {
  std::uint64_t index;
  glm::vec3 direction;  // unit centroid direction
  glm::vec3 corners[3];
};

Cell cellAround(const Icosphere& ico, const glm::vec3& dir) {
  Cell c;
  c.index = findFace(ico, dir);
  const glm::uvec3 f = ico.faces[c.index];
  c.corners[0] = ico.vertices[f.x];
  c.corners[1] = ico.vertices[f.y];
  c.corners[2] = ico.vertices[f.z];
  c.direction = glm::normalize(c.corners[0] + c.corners[1] + c.corners[2]);
  return c;
}

float degreesBetween(const glm::vec3& a, const glm::vec3& b) {
  return glm::degrees(std::acos(std::clamp(glm::dot(a, b), -1.0f, 1.0f)));
}

TEST(FaceTypeCheckerComposition, SidesPerBandFromAnglesAndCameraPositions) {
  const Icosphere ico(3);
  // The normal is chosen near the box diagonal so that the triangle, far
  // from the centre, stays inside the box.
  const glm::vec3 diagonal = glm::normalize(glm::vec3(1.0f));
  const Cell cell = cellAround(ico, tilted(diagonal, 55.0f));
  const glm::vec3 towards =
      glm::normalize(diagonal - glm::dot(diagonal, cell.direction) * cell.direction);
  const float a55 = glm::radians(55.0f);
  const glm::vec3 n55 = glm::normalize(std::cos(a55) * cell.direction + std::sin(a55) * towards);
  Scene s;
  // Facing the cell's corners at about 55 degrees, its plane 13 units in
  // front of the centre: the nearest band-0 camera positions lie behind the
  // plane, so band 0 cannot decide it, while the angle rule decides it in
  // bands 1 to 3 (limits 45.0, 60.26, 70.02, 80.13 degrees).
  for (const glm::vec3& c : cell.corners) {
    ASSERT_GT(degreesBetween(n55, c), 45.0f);
    ASSERT_LT(degreesBetween(n55, c), 60.2f);
    // Band 0 cameras: the nearest lies behind the plane, the farthest in front.
    const float cosine = std::cos(glm::radians(degreesBetween(n55, c)));
    ASSERT_LT(s.radius() * cosine, 13.0f);
    ASSERT_GT(1.75f * s.radius() * cosine, 13.0f);
  }
  const std::uint32_t t55 = s.addTriangle(n55, 13.0f);
  // Facing straight at the cell, and straight away from it.
  const std::uint32_t tFront = s.addTriangle(cell.direction, 0.0f);
  const std::uint32_t tBack = s.addTriangle(-cell.direction, 0.0f);
  // Edge-on through the centre: the cell's corners see it from both sides.
  const std::uint32_t tEdgeOn = s.addTriangle(tilted(cell.direction, 90.0f), 0.0f);

  Quiet quiet;
  const FaceVisibilityChecker noVisibility;
  const FaceTypeCheckerComposition types(s.triangles, s.vertices, s.edges, noVisibility, 3, quiet);
  ASSERT_EQ(types.checkers.size(), 4u);
  const float midBand[4] = {1.3f, 2.0f, 4.0f, 7.0f};
  for (int band = 0; band < 4; ++band) {
    SCOPED_TRACE(band);
    const glm::mat4 mv = lookFrom(s.centre, cell.direction, midBand[band] * s.radius());
    std::vector<std::uint8_t> bytes(s.triangles.size(), 0x55);
    const auto [faces, vertices, edges] = types.loadTypeMasksAndGetIndices(mv, bytes);
    EXPECT_EQ(bytes[t55], band == 0 ? 0x00 : 0xF1);
    EXPECT_EQ(bytes[tFront], 0xF1);
    EXPECT_EQ(bytes[tBack], 0xF0);
    EXPECT_EQ(bytes[tEdgeOn], 0x00);
    std::vector<std::uint32_t> undecided;
    for (std::uint32_t t = 0; t < bytes.size(); ++t)
      if ((bytes[t] & 0xF0) == 0) undecided.push_back(t);
    EXPECT_EQ(faces, undecided);
    EXPECT_TRUE(edges.empty());
    EXPECT_TRUE(vertices.empty());
  }
}

TEST(FaceTypeCheckerComposition, CameraInsideOneRadiusLeavesEverythingToThePerPoseTest) {
  Scene s;
  s.addTriangle(glm::vec3(0, 0, 1), 0.0f);
  s.addTriangle(glm::vec3(0, 0, -1), 0.0f);
  s.edges.push_back({2, 3, 0, 1, false});
  Quiet quiet;
  const FaceVisibilityChecker noVisibility;
  const FaceTypeCheckerComposition types(s.triangles, s.vertices, s.edges, noVisibility, 3, quiet);
  std::vector<std::uint8_t> bytes = {0xF3, 0x02};
  const auto [faces, vertices, edges] =
      types.loadTypeMasksAndGetIndices(lookFrom(s.centre, {0, 0, 1}, 0.9f * s.radius()), bytes);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00}));
  EXPECT_EQ(faces, (std::vector<std::uint32_t>{0, 1}));
  std::vector<std::uint32_t> all(s.vertices.size());
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(vertices, all);
  EXPECT_EQ(edges, (std::vector<std::uint32_t>{0}));
}

TEST(FaceTypeCheckerComposition, WithoutBandsEveryLookupGivesTheFullLists) {
  const FaceTypeCheckerComposition empty;
  std::vector<std::uint8_t> bytes = {0xF1, 0xF2, 0x03};
  const auto [faces, vertices, edges] =
      empty.loadTypeMasksAndGetIndices(lookFrom({0, 0, 0}, {0, 0, 1}, 5.0f), bytes);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(faces.empty());
  EXPECT_TRUE(vertices.empty());
  EXPECT_TRUE(edges.empty());
}

TEST(FaceTypeCheckerComposition, EdgesToCheckAndVerticesToProject) {
  const Icosphere ico(3);
  const Cell cell = cellAround(ico, glm::normalize(glm::vec3(-0.4f, 0.2f, 0.8f)));
  Scene s;
  // Two camera-facing triangles sharing the edge (a, b).
  const std::uint32_t t0 = s.addTriangle(cell.direction, 0.0f);
  const glm::uvec3 tri0 = s.triangles[t0];
  s.vertices.push_back(s.vertices[tri0.y] + s.vertices[tri0.z] - s.vertices[tri0.x]);
  const auto extra = static_cast<std::uint32_t>(s.vertices.size() - 1);
  s.triangles.emplace_back(tri0.z, tri0.y, extra);
  const std::uint32_t t1 = static_cast<std::uint32_t>(s.triangles.size() - 1);
  // An edge-on triangle (undecided) sharing its first edge with a facing one.
  const std::uint32_t tEdgeOn = s.addTriangle(tilted(cell.direction, 90.0f), 0.0f, {3, 0, 0});
  const std::uint32_t tFront = s.addTriangle(cell.direction, 0.0f, {-3, 0, 0});
  const glm::uvec3 e = s.triangles[tEdgeOn];
  const glm::uvec3 f = s.triangles[tFront];

  const std::uint32_t a = std::min(tri0.y, tri0.z), b = std::max(tri0.y, tri0.z);
  s.edges.push_back({a, b, t0, t1, false});               // 0: skipped
  s.edges.push_back({a, b, t0, t1, true});                // 1: sharp, kept
  s.edges.push_back({e.x, e.y, tEdgeOn, tFront, false});  // 2: undecided side, kept
  s.edges.push_back({f.x, f.y, tFront, tEdgeOn, false});  // 3: undecided side, kept
  s.edges.push_back({std::min(e.y, e.z), std::max(e.y, e.z), tFront, t0, false});  // 4: skipped

  Quiet quiet;
  const FaceVisibilityChecker noVisibility;
  const FaceTypeCheckerComposition types(s.triangles, s.vertices, s.edges, noVisibility, 3, quiet);
  for (const float distance : {1.2f, 3.0f, 50.0f}) {
    SCOPED_TRACE(distance);
    std::vector<std::uint8_t> bytes(s.triangles.size());
    const auto [faces, vertices, edges] = types.loadTypeMasksAndGetIndices(
        lookFrom(s.centre, cell.direction, distance * s.radius()), bytes);
    EXPECT_EQ(bytes[t0], 0xF1);
    EXPECT_EQ(bytes[t1], 0xF1);
    EXPECT_EQ(bytes[tEdgeOn], 0x00);
    EXPECT_EQ(edges, (std::vector<std::uint32_t>{1, 2, 3}));
    std::vector<std::uint32_t> expected = {a, b, e.x, e.y, f.x, f.y};
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(vertices, expected);
  }
}

// Aborts on the n-th report; the reports come from the constructing thread
// only.
class AbortAt : public utils::ProgressCallback {
 public:
  explicit AbortAt(int n) : n_(n) {}
  bool setProgressAndCheckAbort(double) override { return ++calls_ >= n_; }

 private:
  int n_;
  int calls_ = 0;
};

TEST(FaceTypeCheckerComposition, RefusesIndicesOutOfRange) {
  Scene s;
  s.addTriangle(glm::vec3(0, 0, 1), 0.0f);
  s.addTriangle(glm::vec3(0, 0, -1), 0.0f);
  const auto n = static_cast<std::uint32_t>(s.vertices.size());
  const FaceVisibilityChecker noVisibility;
  Quiet quiet;
  const struct {
    const char* name;
    std::vector<glm::uvec3> triangles;
    std::vector<EdgeInfo> edges;
  } cases[] = {
      {"triangle vertex", {{0, 1, n}}, {}},
      {"edge vertex", s.triangles, {{0, n, 0, 1, false}}},
      {"edge face", s.triangles, {{0, 1, 0, 2, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(
        FaceTypeCheckerComposition(c.triangles, s.vertices, c.edges, noVisibility, 3, quiet),
        PrecalcInputError);
  }
}

TEST(FaceTypeCheckerComposition, AbortThrowsAfterEveryBandStopped) {
  Scene s;
  // Large enough that the bands are still running at the second poll.
  for (int i = 0; i < 20000; ++i)
    s.addTriangle(glm::normalize(glm::vec3(std::sin(i * 0.7f), std::cos(i * 1.3f), 0.5f)),
                  0.0001f * static_cast<float>(i));
  const FaceVisibilityChecker noVisibility;
  for (const int at : {1, 2}) {
    SCOPED_TRACE(at);
    AbortAt abort(at);
    EXPECT_THROW(
        FaceTypeCheckerComposition(s.triangles, s.vertices, s.edges, noVisibility, 3, abort),
        CalculationIterrupt);
  }
}

}  // namespace
}  // namespace edges::details::precalc
