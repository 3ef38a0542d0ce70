#include "adjust/edges/face_visibility_checker.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/mesh.h"
#include "adjust/edges/ortho_projector.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo_transforms.h"
#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"
#include "core/scene/framing.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/support/random.h"

namespace edges::details::precalc {
namespace {

class Recorder : public utils::ProgressCallback {
 public:
  explicit Recorder(int abortAtCall = -1) : abortAtCall_(abortAtCall) {}
  bool setProgressAndCheckAbort(double fraction) override {
    fractions.push_back(fraction);
    return static_cast<int>(fractions.size()) - 1 == abortAtCall_;
  }
  std::vector<double> fractions;

 private:
  int abortAtCall_;
};

struct Polys {
  std::vector<std::vector<std::uint32_t>> polygons;
  std::vector<glm::vec3> vertices;
};

Polys toPolys(const rg::Geo& geo) {
  Polys out;
  std::vector<FaceRecord> faces;
  flattenGeo(geo, out.vertices, faces);
  for (auto& f : faces) out.polygons.push_back(f.first);
  return out;
}

// Camera on `dir` (unit, from the box centre) at `distance`, looking at the
// centre.
glm::mat4 lookFrom(const glm::vec3& centre, const glm::vec3& dir, float distance) {
  const glm::vec3 up = std::fabs(dir.y) > 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
  return glm::lookAt(centre + distance * dir, centre, up);
}

TEST(FaceVisibilityChecker, ConvexMeshIsHiddenFromTheOppositeSide) {
  const Polys box = toPolys(test::makeBox({-1, -2, -0.5f}, {1, 2, 0.5f}, false));
  Recorder progress;
  const FaceVisibilityChecker checker(box.polygons, box.vertices, 3, progress);
  ASSERT_EQ(checker.visibilityMasks.size(), 1280u);
  // Faces in order: -z, +z, -y, +y, +x, -x.
  const glm::vec3 normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0},
                                {0, 1, 0},  {1, 0, 0}, {-1, 0, 0}};
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    std::vector<std::uint8_t> front(6, 0xF0), back(6, 0xF0);
    checker.markInvisibleFaces(lookFrom({0, 0, 0}, normals[face], 20.0f), front);
    checker.markInvisibleFaces(lookFrom({0, 0, 0}, -normals[face], 20.0f), back);
    EXPECT_EQ(front[face], 0xF0);  // seen: untouched
    EXPECT_EQ(back[face], 0xF2);   // hidden: bit 1 added, others kept
  }
  EXPECT_EQ(progress.fractions.front(), 0.0);
  EXPECT_EQ(progress.fractions.back(), 1.0);
  for (std::size_t i = 1; i < progress.fractions.size(); ++i)
    EXPECT_LE(progress.fractions[i - 1], progress.fractions[i]);
}

// A polygon marked two-sided is seen from behind as well (its turned copy
// faces that way); one not marked stays hidden there, and the masks keep
// one byte per polygon.
TEST(FaceVisibilityChecker, TwoSidedPolygonsAreSeenFromEitherSide) {
  const std::vector<glm::vec3> vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0},
                                           {-2, -2, 1}, {2, -2, 1}, {2, 2, 1}, {-2, 2, 1}};
  // Two squares facing +z, a larger one above; only the lower two-sided.
  const std::vector<std::vector<std::uint32_t>> polygons = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  Recorder progress;
  const FaceVisibilityChecker checker(polygons, vertices, 3, progress, {1, 0});
  ASSERT_EQ(checker.visibilityMasks.front().size(), 2u);
  // Off the axis, within any view cell's spread of the upper square's cover.
  std::vector<std::uint8_t> below(2, 0xF0), above(2, 0xF0);
  checker.markInvisibleFaces(lookFrom({0, 0, 0.5f}, glm::normalize(glm::vec3(0.1f, 0.2f, -1)), 20.0f), below);
  checker.markInvisibleFaces(lookFrom({0, 0, 0.5f}, glm::normalize(glm::vec3(0.1f, 0.2f, 1)), 20.0f), above);
  EXPECT_EQ(below[0], 0xF0);  // two-sided: seen from behind
  EXPECT_EQ(below[1], 0xF2);  // one-sided: culled from behind
  EXPECT_EQ(above[0], 0xF2);  // hidden under the upper square
  EXPECT_EQ(above[1], 0xF0);
}

TEST(FaceVisibilityChecker, MarkingKeepsOtherBitsIsIdempotentAndSkipsInsideCameras) {
  const Polys box = toPolys(test::makeBox({-1, -1, -1}, {1, 1, 1}, false));
  Recorder progress;
  const FaceVisibilityChecker checker(box.polygons, box.vertices, 3, progress);
  const glm::mat4 mv = lookFrom({0, 0, 0}, glm::normalize(glm::vec3(0.2f, 0.3f, 1.0f)), 10.0f);
  std::vector<std::uint8_t> once = {0x00, 0x01, 0xF0, 0xF1, 0xF3, 0x02};
  checker.markInvisibleFaces(mv, once);
  std::vector<std::uint8_t> twice = once;
  checker.markInvisibleFaces(mv, twice);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(once[0], 0x02);  // -z face, hidden from +z
  EXPECT_EQ(once[1], 0x01);  // +z face, seen
  EXPECT_EQ(once[4] & 0xF1, 0xF1);
  // A shorter vector: only its entries are visited.
  std::vector<std::uint8_t> shorter = {0x00};
  checker.markInvisibleFaces(mv, shorter);
  EXPECT_EQ(shorter, std::vector<std::uint8_t>{0x02});
  // Camera inside or on the box: nothing changes.
  std::vector<std::uint8_t> inside(6, 0);
  checker.markInvisibleFaces(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -1.0f)), inside);
  checker.markInvisibleFaces(glm::mat4(1.0f), inside);
  EXPECT_EQ(inside, std::vector<std::uint8_t>(6, 0));
  // A default checker changes nothing.
  std::vector<std::uint8_t> untouched(6, 0);
  FaceVisibilityChecker().markInvisibleFaces(mv, untouched);
  FaceVisibilityChecker().markInvisibleFaces(glm::vec3(0, 0, -1), untouched);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(6, 0));
}

TEST(FaceVisibilityChecker, PolesAreRenderedUnrotatedAndWithAHalfTurn) {
  const glm::mat4 up = rotationToPositiveZ({0, 0, 1});
  EXPECT_EQ(up, glm::mat4(1.0f));
  const glm::mat4 down = rotationToPositiveZ({0, 0, -1});
  const glm::vec4 z = down * glm::vec4(0, 0, -1, 0);
  EXPECT_NEAR(z.z, 1.0f, 1e-6f);
  const glm::vec4 y = down * glm::vec4(0, 1, 0, 0);
  EXPECT_NEAR(y.y, -1.0f, 1e-6f);  // a half turn about x flips y
  EXPECT_NEAR((down * glm::vec4(1, 0, 0, 0)).x, 1.0f, 1e-6f);
  // A general direction goes onto +z.
  const glm::vec3 d = glm::normalize(glm::vec3(0.3f, -0.5f, 0.8f));
  const glm::vec4 r = rotationToPositiveZ(d) * glm::vec4(d, 0.0f);
  EXPECT_NEAR(r.z, 1.0f, 1e-5f);
}

TEST(FaceVisibilityChecker, RefusesAPolygonNamingAMissingVertex) {
  Polys box = toPolys(test::makeBox({-1, -1, -1}, {1, 1, 1}, false));
  box.polygons[3][2] = 8;
  Recorder progress;
  EXPECT_THROW(FaceVisibilityChecker(box.polygons, box.vertices, 3, progress), PrecalcInputError);
  EXPECT_TRUE(progress.fractions.empty());
}

TEST(FaceVisibilityChecker, AbortAtTheFirstCallStartsNoRender) {
  const Polys box = toPolys(test::makeBox({-1, -1, -1}, {1, 1, 1}, false));
  Recorder progress(/*abortAtCall=*/0);
  EXPECT_THROW(FaceVisibilityChecker(box.polygons, box.vertices, 3, progress), CalculationIterrupt);
  EXPECT_EQ(progress.fractions, std::vector<double>{0.0});
}

// Answers "abort" on the first report after the start: the renders are
// then under way on the pool; the constructor must stop them and wait
// before throwing (the sanitizer build sees any task that outlives it).
class AbortAfterStart : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double fraction) override {
    ++calls;
    return fraction > 0.0 && fraction < 1.0;
  }
  int calls = 0;
};

TEST(FaceVisibilityChecker, AbortWhileRenderingThrowsAfterTheTasksStop) {
  const Polys sphere = toPolys(test::makeSphere(4, 1.0f));
  for (int run = 0; run < 3; ++run) {
    AbortAfterStart progress;
    try {
      FaceVisibilityChecker checker(sphere.polygons, sphere.vertices, 3, progress);
      // The renders may all have started before the first poll: then the
      // build completes, which is also correct.
      EXPECT_EQ(checker.visibilityMasks.size(), 1280u);
    } catch (const CalculationIterrupt&) {
      EXPECT_GE(progress.calls, 2);
    }
  }
}

// The faces the precalc calls visible from a view include what a
// perspective id render from far away along a direction inside the cell
// shows (a tiny fraction of slivers seen between the corner directions may
// be missed).
void checkAgainstRenders(const rg::Geo& geo, std::uint64_t seed) {
  ASSERT_FALSE(geo.empty());
  const Polys mesh = toPolys(geo);
  Recorder progress;
  const FaceVisibilityChecker checker(mesh.polygons, mesh.vertices, 3, progress);
  const auto box = geo_processing::scene::calculateBbox(mesh.vertices.begin(), mesh.vertices.end());
  const glm::vec3 centre = (box.first + box.second) * 0.5f;
  const float radius = 0.5f * glm::length(box.second - box.first);

  test::Rng rng(seed);
  cn::render::IdsRenderer renderer(800, 800);
  std::size_t seen = 0, missed = 0, hidden = 0;
  for (int view = 0; view < 12; ++view) {
    const glm::vec3 dir = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
    const float distance = 200.0f * radius;
    const glm::mat4 mv = lookFrom(centre, dir, distance);
    // Focal length so that the model fills most of the image.
    const float f = 0.9f * 400.0f * distance / radius;
    glm::mat4 projection(0.0f);
    projection[0][0] = f;
    projection[1][1] = f;
    projection[2][0] = -400.0f;
    projection[2][1] = -400.0f;
    const float n = distance - 2 * radius, fa = distance + 2 * radius;
    projection[2][2] = -(fa + n) / (fa - n);
    projection[2][3] = -1.0f;
    projection[3][2] = -2.0f * fa * n / (fa - n);
    rg::Geo polygons;
    {
      rg::MeshBuilder b;
      for (const auto& v : mesh.vertices) b.addPoint(v);
      for (const auto& p : mesh.polygons) b.addFace(p);
      polygons.addMesh(b.mesh());
    }
    renderer.render(polygons, mv, projection, true);
    std::vector<std::uint8_t> types(mesh.polygons.size(), 0);
    checker.markInvisibleFaces(mv, types);
    for (const std::size_t id : renderer.faceIdSet()) {
      ++seen;
      if (types[id] & 0x02) ++missed;
    }
    for (const std::uint8_t t : types) hidden += (t & 0x02) ? 1 : 0;
  }
  ASSERT_GT(seen, 0u);
  EXPECT_LT(static_cast<double>(missed), 0.01 * static_cast<double>(seen))
      << missed << " of " << seen << " rendered faces marked hidden";
  EXPECT_GT(hidden, 0u);  // the views do hide something
}

TEST(FaceVisibilityChecker, AgreesWithIdRendersOfRealModels) {
  for (const char* path : {test::kSpiderObj, test::kWusonObj}) {
    SCOPED_TRACE(path);
    const rg::Geo geo = test::loadModel(path);
    if (geo.empty()) GTEST_SKIP() << "model not installed: " << path;
    checkAgainstRenders(geo, 7);
  }
}

TEST(FaceVisibilityChecker, CellMasksAreTheUnionOfTheCornerRenders) {
  // Renders the corner directions of a few cells the way the precalc does
  // and compares the union with the stored mask, byte for byte.
  const Polys mesh = toPolys(test::makeSphere(2, 1.0f, {0.3f, -0.2f, 0.1f}));
  Recorder progress;
  const FaceVisibilityChecker checker(mesh.polygons, mesh.vertices, 3, progress);
  rg::Geo geo;
  {
    rg::MeshBuilder b;
    for (const auto& v : mesh.vertices) b.addPoint(v);
    for (const auto& p : mesh.polygons) b.addFace(p);
    geo.addMesh(b.mesh());
  }
  rg::transformInPlace(geo, checker.centering.centeringMat());
  cn::render::IdsRenderer renderer(800, 800);
  for (const std::size_t cell : {0u, 17u, 640u, 1279u}) {
    SCOPED_TRACE(cell);
    std::vector<std::uint8_t> expected(mesh.polygons.size(), 0);
    const glm::uvec3 corners = checker.icosphere.faces[cell];
    for (const std::uint32_t corner : {corners.x, corners.y, corners.z}) {
      rg::Geo rotated = rg::transform(geo, rotationToPositiveZ(checker.icosphere.vertices[corner]));
      const auto b = geo_processing::scene::calculateBbox(rotated.pBegin(), rotated.pEnd());
      const cn::render::StretchingProjector<OrthoProjector> projector{
          b.first.x,   b.first.y,  b.second.x,
          b.second.y,  800,        800,
          -b.second.z, -b.first.z, OrthoProjector{b.first.z, b.second.z}};
      renderer.render(rotated, glm::mat4(1.0f), projector, true);
      for (const std::size_t id : renderer.faceIdSet()) expected[id] = 1;
    }
    EXPECT_EQ(checker.visibilityMasks[cell], expected);
  }
}

}  // namespace
}  // namespace edges::details::precalc
