/*
 * Checks a geometry that keeps several meshes and also presents their points, normals and faces as
 * single flat sequences. Flat indices are resolved through cumulative counts per mesh, with one
 * more entry at the end for the totals, so meshes without points or faces are the main edge case.
 * A small fixed geometry gives results that can be worked out by hand, and random ones are
 * compared with plain nested loops. The remaining tests cover scaling, equality, copies and moves,
 * range checks and validation.
 */
#include "core/geo/geo.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"
#include "tests/support/random.h"

namespace rg {
namespace {

// A: 3 points and 1 face; B: nothing; C: 2 points and no faces.
Geo makeThreeMeshGeo() {
  Geo geo;
  geo.addMesh(MeshBuilder()
                  .addPoint({1, 0, 0})
                  .addPoint({2, 0, 0})
                  .addPoint({3, 0, 0})
                  .addFace({0, 1, 2})
                  .mesh());
  geo.addMesh(Mesh());
  // The x values run on across the meshes, so the point at flat index i has x = i + 1.
  const Mesh c = MeshBuilder().addPoint({4, 0, 0}).addPoint({5, 0, 0}).mesh();
  geo.addMesh(c);
  return geo;
}

// Random meshes, some without points or faces, faces of 0 to 5 corners,
// with point-based normals where there are points.
Geo makeRandomGeo(test::Rng& rng, int meshes) {
  Geo geo;
  for (int m = 0; m < meshes; ++m) {
    MeshBuilder builder;
    const auto points = rng.uniformInt(0, 3) == 0 ? 0 : rng.uniformInt(1, 12);
    for (int i = 0; i < points; ++i) builder.addPoint(rng.uniformVec3(-1, 1));
    // Faces need at least one point, because the corner indices below are drawn from 0 to points -
    // 1.
    const auto faces = points == 0 || rng.uniformInt(0, 3) == 0 ? 0 : rng.uniformInt(1, 8);
    for (int f = 0; f < faces; ++f) {
      std::vector<std::uint32_t> face(static_cast<std::size_t>(rng.uniformInt(0, 5)));
      for (auto& idx : face) idx = static_cast<std::uint32_t>(rng.uniformInt(0, points - 1));
      builder.addFace(face);
    }
    std::vector<glm::vec3> normals;
    for (int i = 0; i < points; ++i) normals.push_back(rng.uniformVec3(-1, 1));
    builder.setNormalsAttribute(points > 0 ? POINT_BASED : NOT_PRESENTED, normals);
    geo.addMesh(builder.mesh());
  }
  return geo;
}

TEST(Geo, DefaultHasOnlyTheSentinel) {
  const Geo geo;
  EXPECT_EQ(geo.meshesCount(), 0u);
  EXPECT_EQ(geo.pointsCount(), 0u);
  EXPECT_EQ(geo.facesCount(), 0u);
  EXPECT_TRUE(geo.empty());
  EXPECT_EQ(geo.mBegin(), geo.mEnd());
  // Index 0 is valid even without meshes, since the cumulative counts hold one entry more than
  // there are meshes.
  EXPECT_EQ(geo.cumulativePointsCount(0), 0u);
  EXPECT_EQ(geo.mesh(0), Mesh());  // the sentinel
  EXPECT_TRUE(geo.pBegin() == geo.pEnd());
  EXPECT_TRUE(geo.nBegin() == geo.nEnd());
  EXPECT_TRUE(geo.fBegin() == geo.fEnd());
  EXPECT_TRUE(geo.fvBegin() == geo.fvEnd());
  Geo mutableGeo;
  EXPECT_TRUE(mutableGeo.pBegin() == mutableGeo.pEnd());
  EXPECT_TRUE(mutableGeo.fvBegin() == mutableGeo.fvEnd());
}

TEST(Geo, ThreeMeshesIndexFlat) {
  const Geo geo = makeThreeMeshGeo();
  EXPECT_EQ(geo.meshesCount(), 3u);
  std::vector<std::size_t> points, faces;
  // The bound is inclusive to read the closing entry too, which holds the totals: 5 points and 1
  // face.
  for (std::size_t i = 0; i <= geo.meshesCount(); ++i) {
    points.push_back(geo.cumulativePointsCount(i));
    faces.push_back(geo.cumulativeFacesCount(i));
  }
  EXPECT_EQ(points, (std::vector<std::size_t>{0, 3, 3, 5}));
  EXPECT_EQ(faces, (std::vector<std::size_t>{0, 1, 1, 1}));
  EXPECT_EQ(geo.pointsCount(), 5u);
  EXPECT_EQ(geo.facesCount(), 1u);
  EXPECT_FALSE(geo.empty());

  std::vector<float> xs;
  for (const glm::vec3& p : geo.points()) xs.push_back(p.x);
  EXPECT_EQ(xs, (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(geo.point(3), glm::vec3(4, 0, 0));
  EXPECT_EQ(&geo.point(3), &geo.mesh(2).point(0));
  // Meshes 1 and 2 both start at flat point 3, as mesh 1 is empty. The lookup must pass over the
  // empty one and name the mesh that really owns the point.
  EXPECT_EQ(geo.meshIdxOfPoint(3), 2u);
  EXPECT_EQ(geo.flatPointIdx(2, 1), 4u);
  // Mesh 2 has no faces, so this is only its start offset, equal to facesCount() and not a face
  // that can be read.
  EXPECT_EQ(geo.flatFaceIdx(2, 0), 1u);
  EXPECT_EQ(geo.face(0).begin(), geo.mesh(0).face(0).begin());
  // A jump by 3 uses up mesh 0 and must then skip the empty mesh 1, landing on mesh 2 and not on a
  // position without points.
  EXPECT_EQ((geo.pBegin() + 3).meshPosition(), geo.mBegin() + 2);
  EXPECT_EQ(std::distance(geo.fBegin(), geo.fEnd()), 1);
}

TEST(Geo, MeshesWithPointsButNoFacesAreEmpty) {
  Geo geo;
  geo.addMesh(MeshBuilder().addPoint({0, 0, 0}).mesh());
  geo.addMesh(MeshBuilder().addPoint({1, 0, 0}).addPoint({2, 0, 0}).mesh());
  EXPECT_EQ(geo.pointsCount(), 3u);
  // Emptiness is decided by faces alone, so 3 points do not make the geometry non-empty.
  EXPECT_TRUE(geo.empty());
  EXPECT_TRUE(geo.fBegin() == geo.fEnd());
}

// Every flat walk and lookup against the direct nested walk over meshes.
TEST(Geo, FlatWalksMatchNestedWalksOnRandomGeometry) {
  test::Rng rng(17);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    Geo geo = makeRandomGeo(rng, static_cast<int>(rng.uniformInt(0, 6)));
    const Geo& cgeo = geo;

    // Addresses are collected instead of values, so a walk that returned copies, or an equal
    // element from the wrong place, would not match.
    std::vector<const glm::vec3*> points, normals;
    std::vector<std::vector<std::uint32_t>> faces;
    std::vector<std::vector<const glm::vec3*>> faceVertexNormals;
    for (auto mesh = cgeo.mBegin(); mesh != cgeo.mEnd(); ++mesh) {
      for (std::size_t i = 0; i < mesh->pointsCount(); ++i) points.push_back(&mesh->point(i));
      for (std::size_t i = 0; i < mesh->normalsCount(); ++i) normals.push_back(&mesh->normal(i));
      for (std::size_t f = 0; f < mesh->facesCount(); ++f) {
        faces.emplace_back(mesh->face(f).begin(), mesh->face(f).end());
        faceVertexNormals.emplace_back();
        for (std::size_t k = 0; k < mesh->face(f).size(); ++k)
          faceVertexNormals.back().push_back(&mesh->normal(f, k));
      }
    }
    ASSERT_EQ(points.size(), geo.pointsCount());
    ASSERT_EQ(faces.size(), geo.facesCount());

    std::vector<const glm::vec3*> walked;
    for (const glm::vec3& p : cgeo.points()) walked.push_back(&p);
    EXPECT_EQ(walked, points);
    walked.clear();
    // The mutable walk has its own iterator type and must reach the same elements in the same
    // order as the const one.
    for (glm::vec3& p : geo.points()) walked.push_back(&p);
    EXPECT_EQ(walked, points);
    walked.clear();
    for (const glm::vec3& n : cgeo.normals()) walked.push_back(&n);
    EXPECT_EQ(walked, normals);

    std::vector<std::vector<std::uint32_t>> walkedFaces;
    for (const auto& face : cgeo.faces()) walkedFaces.emplace_back(face.begin(), face.end());
    EXPECT_EQ(walkedFaces, faces);
    std::vector<std::vector<const glm::vec3*>> walkedNormals;
    for (const auto& face : geo.facesVertices()) {
      walkedNormals.emplace_back();
      for (const auto& fv : face) walkedNormals.back().push_back(fv.normal);
    }
    EXPECT_EQ(walkedNormals, faceVertexNormals);

    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(&cgeo.point(i), points[i]);
      EXPECT_EQ(&*(cgeo.pBegin() + i), points[i]);
      // Subtracting the mesh's cumulative count gives the local index, and flatPointIdx must undo
      // that. With counts 0, 3, 3, 5, flat point 4 is local point 1 of mesh 2, and 3 + 1 gives 4
      // again.
      const std::size_t m = geo.meshIdxOfPoint(i);
      EXPECT_EQ(geo.flatPointIdx(m, i - geo.cumulativePointsCount(m)), i);
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const Mesh::ConstFaceView face = cgeo.face(i);
      EXPECT_EQ(std::vector<std::uint32_t>(face.begin(), face.end()), faces[i]);
      EXPECT_EQ((cgeo.fBegin() + i)->size(), faces[i].size());
      EXPECT_EQ(geo.faceVertices(i).size(), faces[i].size());
      EXPECT_EQ(std::distance((geo.fvBegin() + i)->begin(), (geo.fvBegin() + i)->end()),
                static_cast<std::ptrdiff_t>(faces[i].size()));
    }
    // A jump by the full count must compare equal to the end position, also when trailing meshes
    // are empty or there are no meshes at all.
    EXPECT_TRUE(cgeo.pBegin() + points.size() == cgeo.pEnd());
    EXPECT_TRUE(geo.fBegin() + faces.size() == geo.fEnd());
    EXPECT_TRUE(geo.fvBegin() + faces.size() == geo.fvEnd());
    EXPECT_EQ(static_cast<std::size_t>(std::distance(geo.fvBegin(), geo.fvEnd())), faces.size());
  }
}

TEST(Geo, FlatIteratorsWorkWithStandardAlgorithms) {
  Geo geo = makeThreeMeshGeo();
  const auto sumX = std::accumulate(geo.pBegin(), geo.pEnd(), 0.0f,
                                    [](float s, const glm::vec3& p) { return s + p.x; });
  EXPECT_EQ(sumX, 15.0f);
  const auto far = std::max_element(geo.pBegin(), geo.pEnd(),
                                    [](const auto& a, const auto& b) { return a.x < b.x; });
  EXPECT_EQ(far->x, 5.0f);
  // Filling through the iterators must write to the stored points of each mesh, so point 4, which
  // lies in the last mesh, shows the change.
  std::fill(geo.pBegin(), geo.pEnd(), glm::vec3(1));
  EXPECT_EQ(geo.point(4), glm::vec3(1));
  EXPECT_EQ(std::count_if(geo.fBegin(), geo.fEnd(), [](const auto& f) { return f.size() == 3; }),
            1);
  auto it = geo.pBegin();
  auto old = it++;
  EXPECT_TRUE(old == geo.pBegin());
  EXPECT_TRUE(it != old);
}

TEST(Geo, ApplyScale) {
  Geo geo = makeThreeMeshGeo();
  // NaN differs from itself and -0.0f equals 0.0f, so the check after scaling by 1 compares bytes:
  // == would fail on the first and miss a lost sign on the second.
  geo.mesh(0).point(1) = glm::vec3(std::numeric_limits<float>::quiet_NaN(), -0.0f, 1.5f);
  geo.addMesh(
      MeshBuilder().addPoint({1, 1, 1}).setNormalsAttribute(POINT_BASED, {{0, 0, 1}}).mesh());
  const Geo before = geo;

  geo.applyScale(1.0f);
  for (std::size_t i = 0; i < geo.pointsCount(); ++i)
    EXPECT_EQ(std::memcmp(&geo.point(i), &before.point(i), sizeof(glm::vec3)), 0) << i;

  geo.applyScale(2.0f);
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    // Point 1 holds the NaN, which would fail any == comparison.
    if (i == 1) continue;
    EXPECT_EQ(geo.point(i), 2.0f * before.point(i)) << i;
  }
  // Scaling applies to points only, so the normal of the mesh added above keeps its length.
  EXPECT_EQ(geo.mesh(3).normal(0), glm::vec3(0, 0, 1));
}

TEST(Geo, EqualityComparesMeshesOnly) {
  EXPECT_EQ(makeThreeMeshGeo(), makeThreeMeshGeo());
  EXPECT_EQ(Geo(), Geo());
  Geo fewer;
  fewer.addMesh(makeThreeMeshGeo().mesh(0));
  EXPECT_NE(fewer, makeThreeMeshGeo());
  Geo changed = makeThreeMeshGeo();
  // Equality has no tolerance: a change of 1e-20 from 0 is enough to make two geometries differ.
  changed.point(4).z = 1e-20f;
  EXPECT_NE(changed, makeThreeMeshGeo());
  Geo nan = makeThreeMeshGeo();
  nan.point(0).x = std::numeric_limits<float>::quiet_NaN();
  // Comparing an object with itself must still look at the values, so a NaN makes it unequal to
  // itself.
  EXPECT_NE(nan, nan);
}

TEST(Geo, MovesLeaveDefaultOrExchange) {
  const Geo three = makeThreeMeshGeo();
  Geo one;
  one.addMesh(MeshBuilder().addPoint({7, 7, 7}).addFace({0}).mesh());
  const Geo oneCopy = one;

  Geo a = three;
  Geo b = one;
  // Move assignment exchanges the contents, while the move constructor below leaves its source as
  // a default geometry. In both cases the cumulative counts must travel with the meshes.
  a = std::move(b);
  EXPECT_EQ(a, oneCopy);
  EXPECT_EQ(b, three);  // B holds A's former meshes
  EXPECT_EQ(b.pointsCount(), 5u);

  Geo source = three;
  Geo target(std::move(source));
  EXPECT_EQ(target, three);
  EXPECT_EQ(target.pointsCount(), 5u);
  EXPECT_EQ(source.meshesCount(), 0u);
  EXPECT_EQ(source.pointsCount(), 0u);
  EXPECT_EQ(source.facesCount(), 0u);
  EXPECT_TRUE(source.pBegin() == source.pEnd());
  source.addMesh(three.mesh(0));  // still a working geometry
  EXPECT_EQ(source.pointsCount(), 3u);

  Geo copy;
  copy = three;
  // A copy owns its points, so writing to it must not reach the original.
  copy.point(0).x = 42;
  EXPECT_EQ(three.point(0).x, 1.0f);
}

TEST(Geo, CheckedAccessorsThrowOnOutsideIndices) {
  Geo geo = makeThreeMeshGeo();
  const Geo& cgeo = geo;
  EXPECT_EQ(&geo.pointAt(4), &geo.point(4));
  EXPECT_EQ(cgeo.faceAt(0).size(), 3u);
  EXPECT_EQ(geo.faceVerticesAt(0).size(), 3u);
  EXPECT_EQ(&cgeo.meshAt(2), &cgeo.mesh(2));

  EXPECT_THROW(geo.pointAt(5), GeometryError);
  // The largest index would wrap to 0 if the check added 1 to it before comparing.
  EXPECT_THROW(cgeo.pointAt(std::numeric_limits<std::size_t>::max()), GeometryError);
  EXPECT_THROW(geo.faceAt(1), GeometryError);
  EXPECT_THROW(cgeo.faceVerticesAt(1), GeometryError);
  EXPECT_THROW(geo.meshAt(3), GeometryError);  // the sentinel is not reachable
  EXPECT_THROW(Geo().checkFaceIdx(0), GeometryError);
  try {
    cgeo.pointAt(12);
    FAIL();
  } catch (const utils::BaseException& e) {
    EXPECT_EQ(std::string(e.what()),
              "flat point index 12 is out of range (points in the geometry: 5)");
  }
}

TEST(Geo, ValidateNamesTheBrokenMesh) {
  Geo geo = makeThreeMeshGeo();
  EXPECT_NO_THROW(validateGeo(geo));
  // This becomes mesh 3. Its face has corners 0 and 1 but there is only one point, so the second
  // corner, vertex 1, is the one reported.
  geo.addMesh(MeshBuilder().addPoint({0, 0, 0}).addFace({0, 1}).mesh());
  try {
    validateGeo(geo);
    FAIL();
  } catch (const GeometryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "mesh 3: vertex 1 refers to point 1, which is out of range (points: 1)");
  }
}

}  // namespace
}  // namespace rg
