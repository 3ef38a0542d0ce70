/*
 * Checks how face model handles share loaded data. FaceModel::instance() caches by version id and
 * by the directory as spelled, and the tests compare addresses to tell a shared object from a
 * copy. Changing the scale or the UV set moves a handle onto data of its own, and returning to
 * scale 1 and set 0 brings it back to the shared object. The fixture gives each of its tests a
 * separate copy of the small data directory, in which files may be removed or replaced.
 */
#include "face/model/face_model.h"

#include <cmath>
#include <filesystem>
#include <thread>

#include <glm/geometric.hpp>

#include <gtest/gtest.h>

#include "core/geo/geometry_error.h"
#include "face/model/hmodel_exception.h"
#include "tests/face/model/test_files.h"

namespace mn {
namespace {

namespace fs = std::filesystem;

// Dereferences the lookup unchecked, so the id has to be in the version table, which runs from 1
// to 4.
FaceModelVersion version(std::int32_t id) { return *getFaceModelVersion(id); }

class FaceModelTest : public ::testing::Test {
 protected:
  // Copying the files for each test keeps removals and overwrites away from the directory that
  // other tests read.
  FaceModelTest() { fs::copy(test::smallFaceDataDir(), dir_.path(), fs::copy_options::recursive); }
  std::string path() const { return dir_.path(); }
  test::TempDir dir_;
};

TEST_F(FaceModelTest, HandlesShareOneLoadPerVersionAndPath) {
  const FaceModel a = FaceModel::instance(version(4), path());
  const FaceModel b = FaceModel::instance(version(4), path());
  EXPECT_EQ(&a.mesh(), &b.mesh());
  EXPECT_EQ(&a.faceMods(), &b.faceMods());
  // Same id, other numbers: the same entry, with the loading request's version.
  const FaceModel c = FaceModel::instance(FaceModelVersion(4, 1, 1, "", 1, 1), path());
  EXPECT_EQ(&a.mesh(), &c.mesh());
  // 103 comes from the table entry of the first request, not from the 1 passed just above.
  EXPECT_EQ(c.version().meshNumber, 103);
  // Another spelling of the directory is another entry.
  const FaceModel d = FaceModel::instance(version(4), path() + "/");
  EXPECT_NE(&a.mesh(), &d.mesh());
  const FaceModel e = FaceModel::instance(version(3), path());
  // Versions 3 and 4 use the same mesh number, 103, yet they get separate entries because the id
  // is part of the key.
  EXPECT_NE(&a.mesh(), &e.mesh());
}

TEST_F(FaceModelTest, ReloadsOnlyAfterTheLastHandleIsGone) {
  {
    const FaceModel a = FaceModel::instance(version(2), path());
    fs::remove(dir_.file("mn_mods102.dat"));
    const FaceModel b = FaceModel::instance(version(2), path());  // cached: no file read
    EXPECT_EQ(&a.mesh(), &b.mesh());
  }
  // Both handles ended with the block. The cache does not keep data alive by itself, so this
  // request loads again and meets the missing file.
  EXPECT_THROW(FaceModel::instance(version(2), path()), HModelException);
}

TEST_F(FaceModelTest, FailedLoadLeavesCacheUsable) {
  test::TempDir empty;
  // The failure must leave no entry behind for this key, because the same path is requested again
  // once the files are there.
  EXPECT_THROW(FaceModel::instance(version(1), empty.path()), HModelException);
  fs::copy(test::smallFaceDataDir(), empty.path(), fs::copy_options::recursive);
  const FaceModel loaded = FaceModel::instance(version(1), empty.path());
  EXPECT_GT(loaded.geo().geo.pointsCount(), 0u);
}

TEST_F(FaceModelTest, ConcurrentRequestsShareOneObject) {
  constexpr int THREADS = 8;
  std::vector<std::unique_ptr<FaceModel>> handles(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&handles, t, this] {
      // Even threads ask for version 1, odd ones for version 2. The vector already has its full
      // size and each thread writes only its own slot, so the handles need no lock.
      handles[t] = std::make_unique<FaceModel>(FaceModel::instance(version(1 + t % 2), path()));
    });
  for (std::thread& thread : threads) thread.join();
  // Handles t and t % 2 hold the same version: 7 and 1, for example, both hold version 2.
  for (int t = 2; t < THREADS; ++t) EXPECT_EQ(&handles[t]->mesh(), &handles[t % 2]->mesh());
  EXPECT_NE(&handles[0]->mesh(), &handles[1]->mesh());
}

TEST_F(FaceModelTest, AssemblyRequiresModelsToFitTheMesh) {
  test::TempDir other;
  datagen::FaceDataOptions options = test::smallFaceDataOptions();
  // One more ring means more points, so the modifier file copied from there no longer matches this
  // directory's mesh.
  options.rings += 1;
  datagen::generateFaceData(other.path(), options);
  fs::copy_file(other.file("mn_mods101.dat"), dir_.file("mn_mods101.dat"),
                fs::copy_options::overwrite_existing);
  EXPECT_THROW(FaceModel::instance(version(1), path()), HModelException);
}

TEST_F(FaceModelTest, ScaledHandleWorksOnAPrivateCopy) {
  FaceModel scaled = FaceModel::instance(version(4), path());
  const FaceModel plain = FaceModel::instance(version(4), path());
  // A handle starts at scale 1, so this call changes nothing and must not make a copy.
  scaled.changeScale(1.0f);
  EXPECT_EQ(&scaled.mesh(), &plain.mesh());

  scaled.changeScale(2.0f);
  EXPECT_NE(&scaled.mesh(), &plain.mesh());
  EXPECT_FLOAT_EQ(scaled.currentScale(), 2.0f);
  // Applies the same 115 arguments to a plain and a scaled model. The results agree up to the
  // factor 2 only if the scale reached both the base points and the modifiers. apply() changes its
  // second argument, which is why a and b are copies of the geometry.
  const std::vector<double> args(115, 0.3);
  rg::Geo a = plain.geo().geo;
  plain.faceMods().model.apply(args, a);
  rg::Geo b = scaled.geo().geo;
  scaled.faceMods().model.apply(args, b);
  for (std::size_t i = 0; i < a.pointsCount(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.point(i)[c], 2.0f * a.point(i)[c], 1e-4);
  EXPECT_EQ(plain.geo().geo.point(5), FaceModel::instance(version(4), path()).geo().geo.point(5));

  scaled.changeScale(1.0f);
  EXPECT_EQ(&scaled.mesh(), &plain.mesh());
  // NaN is refused, and the handle keeps the scale it had.
  EXPECT_THROW(scaled.changeScale(std::nanf("")), HModelException);
  EXPECT_FLOAT_EQ(scaled.currentScale(), 1.0f);
}

TEST_F(FaceModelTest, SelectedUvSetSurvivesScaleChanges) {
  FaceModel handle = FaceModel::instance(version(4), path());
  const FaceModel other = FaceModel::instance(version(4), path());
  ASSERT_EQ(handle.uvsCount(), 2u);
  // Set 0 lives in the mesh itself, so set 1 is entry 0 here. The reference stays valid because
  // the other handle keeps the shared mesh alive.
  const std::vector<glm::vec2>& legacy = other.mesh().additionalUvs[0];
  // Returns a copy of the UVs, so a later comparison does not depend on which mesh the handle uses
  // by then.
  auto uvsOf = [](const FaceModel& model) {
    const rg::Mesh& mesh = model.geo().geo.mesh(0);
    return std::vector<glm::vec2>(mesh.uvBegin(), mesh.uvEnd());
  };
  const std::vector<glm::vec2> set0 = uvsOf(other);

  handle.selectUv(0);
  // Selecting the set already in use must not detach the handle.
  EXPECT_EQ(&handle.mesh(), &other.mesh());
  handle.selectUv(1);
  EXPECT_EQ(uvsOf(handle), legacy);
  EXPECT_EQ(uvsOf(other), set0);

  handle.changeScale(3.0f);
  EXPECT_EQ(uvsOf(handle), legacy);
  // Scale 1 alone does not lead back to the shared mesh: set 1 is still selected and has to stay
  // in effect.
  handle.changeScale(1.0f);
  EXPECT_EQ(uvsOf(handle), legacy);
  EXPECT_EQ(handle.currentSelectedUv(), 1u);
  handle.selectUv(0);
  EXPECT_EQ(&handle.mesh(), &other.mesh());

  // With two sets, 2 is the first index out of range; the failed call leaves set 0 selected.
  EXPECT_THROW(handle.selectUv(2), rg::GeometryError);
  EXPECT_EQ(handle.currentSelectedUv(), 0u);
}

TEST_F(FaceModelTest, ObjMeshHasOneUvSet) {
  // Without the FBX file the loader takes mesh103.obj, which has only the "default" set. The set
  // that the texture is laid out for is then absent, so there is no texture info.
  fs::remove(dir_.file("mesh103.fbx"));
  const FaceModel model = FaceModel::instance(version(4), path());
  EXPECT_EQ(model.uvsCount(), 1u);
  EXPECT_EQ(model.uvSetNames(), std::vector<std::string>{"default"});
  EXPECT_FALSE(model.defaultTextureInfo());
}

// The generator's full-size directory loads for every version.
TEST(FaceModelData, FullGeneratedDirectoryLoadsForAllVersions) {
  test::TempDir dir;
  datagen::generateFaceData(dir.path());
  for (const FaceModelVersion& v : ALL_FACE_VERSIONS) {
    SCOPED_TRACE(v.id);
    const FaceModel model = FaceModel::instance(v, dir.path());
    const std::uint64_t points = model.geo().geo.pointsCount();
    EXPECT_GE(points, 2000u);
    EXPECT_EQ(model.faceMods().model.verticesCount(), points);
    EXPECT_EQ(model.faceMods().model.argsCount(), 115u);
    EXPECT_EQ(model.emotionsMods().model.argsCount(), 18u);
    EXPECT_EQ(model.emotionsMods().options.activations.size(), 18u);
    ASSERT_TRUE(model.defaultTextureInfo());
    EXPECT_TRUE(fs::is_regular_file(model.defaultTextureInfo()->path));
    EXPECT_GE(model.masks().size(), 5u);
    EXPECT_EQ(model.uvSetNames().size(), model.uvsCount());
    // Expression modes are local: the jaw mode leaves the crown still.
    const auto crown = model.emotionsMods().model.grad(std::vector<double>(18, 0.0), 0);
    EXPECT_LT(glm::length(crown[0]), 1e-3);
  }
}

}  // namespace
}  // namespace mn
