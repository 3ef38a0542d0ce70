/*
 * Checks the version table and the loaders that turn a version's numbers into a mesh, a texture
 * layout and two modifier models. Files are found by number in a face-data directory, such as
 * mesh103.fbx, polygroups102.csv or mn_mods103.dat. Tests that remove or rewrite files work on a
 * FaceDataCopy and load again after each change, which shows what is optional, what has a fallback
 * and what raises HModelException. Tests that only read use the shared small directory.
 */
#include "face/model/face_model_version.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/utils/logging.h"
#include "face/model/hmodel_exception.h"
#include "tests/face/model/test_files.h"

namespace mn {
namespace {

namespace fs = std::filesystem;

// A private copy of the small generated face data.
class FaceDataCopy {
 public:
  FaceDataCopy() {
    fs::copy(test::smallFaceDataDir(), dir_.path(), fs::copy_options::recursive);
  }
  std::string path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void remove(const std::string& name) const { fs::remove(dir_.file(name)); }
  void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }

 private:
  test::TempDir dir_;
};

TEST(FaceModelVersion, LooksUpTableEntriesById) {
  // The argument type selects the overload: std::int32_t looks up an id, while std::uint64_t looks
  // up a point count and needs the mesh files.
  EXPECT_FALSE(getFaceModelVersion(std::int32_t{0}));
  EXPECT_FALSE(getFaceModelVersion(std::int32_t{5}));
  const auto v3 = getFaceModelVersion(std::int32_t{3});
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->id, 3);
  EXPECT_EQ(v3->meshNumber, 103);
  EXPECT_EQ(v3->textureNumber, 100);
  EXPECT_EQ(v3->textureUvSetName, "legacy");
  EXPECT_EQ(v3->mwModsNumber, 101);
  EXPECT_EQ(v3->mnModsNumber, 102);
  EXPECT_EQ(LATEST_FACE_VERSION.id, 4);
  // Equality and order go by the id alone; the other fields differ here without effect.
  EXPECT_EQ(FaceModelVersion(2, 1, 1, "x", 1, 1), FaceModelVersion(2, 9, 9, "y", 9, 9));
  EXPECT_TRUE(FaceModelVersion(1, 9, 9, "", 9, 9) < FaceModelVersion(2, 1, 1, "", 1, 1));
}

TEST(FaceModelVersion, PointCountLookupPrefersTheLatestSharingVersion) {
  detail::FaceVersionsInfo info;
  // Entry i belongs to version i + 1. Versions 1 and 2 both have 100 points, and the later one, 2,
  // is returned.
  info.meshPointsCounts = {100, 100, 200, 200};
  EXPECT_EQ(detail::findVersionByPointsCount(info, 100)->id, 2);
  EXPECT_EQ(detail::findVersionByPointsCount(info, 200)->id, 4);
  EXPECT_FALSE(detail::findVersionByPointsCount(info, 150));
}

TEST(FaceModelVersion, FaceDataPathJoinsWithOneSeparator) {
  EXPECT_EQ(detail::faceDataPath("/opt/d"), "/opt/d/face_data");
  EXPECT_EQ(detail::faceDataPath("/opt/d/"), "/opt/d/face_data");
  // An empty base must not turn into "/face_data", which would be an absolute path.
  EXPECT_EQ(detail::faceDataPath(""), "face_data");
}

TEST(FaceModelVersion, VersionsInfoReadsEveryMesh) {
  const detail::FaceVersionsInfo info = detail::loadFaceVersionsInfo(test::smallFaceDataDir());
  const auto options = test::smallFaceDataOptions();
  // The small data have rings times segments points in each mesh, so the four versions share one
  // count.
  const std::uint64_t points = static_cast<std::uint64_t>(options.rings) * options.segments;
  EXPECT_EQ(info.meshPointsCounts, std::vector<std::uint64_t>(4, points));
  // Sorted and without equal neighbours: names that occur in several meshes are listed once.
  EXPECT_TRUE(std::is_sorted(info.maskNames.begin(), info.maskNames.end()));
  EXPECT_EQ(std::adjacent_find(info.maskNames.begin(), info.maskNames.end()), info.maskNames.end());
  EXPECT_NE(std::find(info.maskNames.begin(), info.maskNames.end(), "face"), info.maskNames.end());
  EXPECT_NE(std::find(info.maskNames.begin(), info.maskNames.end(), "neck"), info.maskNames.end());
}

TEST(FaceModelVersion, ProcessWideInfoFailsAndRetriesWithoutData) {
  // The process-wide lookups read the default directory, so their failure can be tested only where
  // that directory is absent.
  if (fs::exists(defaultModifiersPath())) GTEST_SKIP() << "a face-data directory is installed";
  EXPECT_THROW(getMaskNames(), HModelException);
  // This has to throw as well: the first failure must not be remembered as a finished, empty
  // result.
  EXPECT_THROW(getFaceModelVersion(std::uint64_t{10}), HModelException);
}

TEST(LoadMesh, PrefersFbxAndFallsBackToObj) {
  FaceDataCopy data;
  const FaceModelVersion v4 = *getFaceModelVersion(std::int32_t{4});
  const geo::HModelGeo fromFbx = loadMesh(v4, data.path());
  EXPECT_EQ(fromFbx.additionalUvs.size(), 1u);
  EXPECT_EQ(fromFbx.uvSetNames, (std::vector<std::string>{"default", "legacy"}));
  data.remove("mesh103.fbx");
  // The name still exists, so a plain existence check would choose it; the loader has to look for
  // a regular file before it falls back to the OBJ.
  fs::create_directory(data.file("mesh103.fbx"));  // not a regular file
  const geo::HModelGeo fromObj = loadMesh(v4, data.path());
  EXPECT_TRUE(fromObj.additionalUvs.empty());
  EXPECT_EQ(fromObj.uvSetNames, std::vector<std::string>{"default"});
  EXPECT_EQ(fromObj.geo.pointsCount(), fromFbx.geo.pointsCount());
  // Polygroups replace the OBJ's own groups.
  ASSERT_EQ(fromObj.masks.size(), fromFbx.masks.size());
  // The same polygroup file applies to both formats, so the masks must match by name and by face
  // whichever mesh was read.
  for (std::size_t i = 0; i < fromObj.masks.size(); ++i) {
    EXPECT_EQ(fromObj.masks[i].name, fromFbx.masks[i].name);
    EXPECT_EQ(fromObj.masks[i].faceFlags, fromFbx.masks[i].faceFlags);
  }
  data.remove("mesh103.obj");
  EXPECT_THROW(loadMesh(v4, data.path()), HModelException);
}

TEST(LoadMesh, BadPolygroupsKeepTheMeshReadersMasksAndWarn) {
  FaceDataCopy data;
  // With the FBX gone, mesh102.obj is read, whose own groups can be told apart from the polygroup
  // masks.
  data.remove("mesh102.fbx");
  const FaceModelVersion v1 = *getFaceModelVersion(std::int32_t{1});
  // A null text removes the polygroup file; the other case writes one that its reader has to
  // refuse.
  const std::pair<const char*, const char*> cases[] = {
      {"missing", nullptr},
      {"bad", "0,face\n"},
  };
  // The level has to let warnings through before the capture can see them; it is set to Error
  // again after the loop.
  logging::setMaxSeverity(logging::Severity::Warn);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    if (text) data.write("polygroups102.csv", text);
    else data.remove("polygroups102.csv");
    logging::ScopedLogCapture capture;
    const geo::HModelGeo mesh = loadMesh(v1, data.path());
    ASSERT_EQ(mesh.masks.size(), 2u);  // the OBJ's groups
    EXPECT_EQ(mesh.masks[0].name, "head");
    EXPECT_EQ(mesh.masks[1].name, "neck");
    EXPECT_NE(capture.text().find("loading face Polygroups failed. "), std::string::npos);
  }
  logging::setMaxSeverity(logging::Severity::Error);
}

TEST(TextureInfo, ChoosesTheNamedUvSet) {
  const std::string& dir = test::smallFaceDataDir();
  for (const std::int32_t id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    const FaceModelVersion version = *getFaceModelVersion(id);
    const geo::HModelGeo mesh = loadMesh(version, dir);
    const auto texture = getTextureInfo(version, dir, mesh);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->path, dir + "/tex100.ppm");
    const rg::Mesh& first = mesh.geo.mesh(0);
    // The layout is kept twice: uvs has an entry for each face corner, pointUvs one for each
    // point.
    ASSERT_EQ(texture->uvs.size(), first.verticesCount());
    ASSERT_EQ(texture->pointUvs.size(), first.pointsCount());
    // Every version's texture uses the legacy layout: the same UVs.
    const auto legacy = getTextureInfo(*getFaceModelVersion(std::int32_t{1}), dir,
                                       loadMesh(*getFaceModelVersion(std::int32_t{1}), dir));
    EXPECT_EQ(texture->uvs, legacy->uvs);
    // A point takes the UV of the last corner that uses it.
    std::vector<glm::vec2> expected(first.pointsCount(), glm::vec2(0));
    // The counter runs on across faces, because uvs lists the corners face after face. A later
    // corner overwrites an earlier one at the same point.
    std::size_t corner = 0;
    for (std::size_t f = 0; f < first.facesCount(); ++f)
      for (const std::uint32_t p : first.face(f)) expected[p] = texture->uvs[corner++];
    EXPECT_EQ(texture->pointUvs, expected);
  }
}

TEST(TextureInfo, IsEmptyWithoutTheNamedSetOrWithoutUvs) {
  FaceDataCopy data;
  data.remove("mesh103.fbx");
  const FaceModelVersion v3 = *getFaceModelVersion(std::int32_t{3});
  // The OBJ that is read instead has only the "default" set, while version 3 asks for "legacy".
  EXPECT_FALSE(getTextureInfo(v3, data.path(), loadMesh(v3, data.path())));

  test::TempDir dir;
  // No texture coordinates; point 3 is used by no face.
  dir.write("mesh102.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nf 1 2 3\n");
  const FaceModelVersion v1 = *getFaceModelVersion(std::int32_t{1});
  const geo::HModelGeo noUvs = loadMesh(v1, dir.path());
  EXPECT_FALSE(getTextureInfo(v1, dir.path(), noUvs));

  dir.write("mesh102.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nvt 0.5 0.5\nvt 1 0\nf 1/1 2/2 3/1\n");
  const auto texture = getTextureInfo(v1, dir.path(), loadMesh(v1, dir.path()));
  ASSERT_TRUE(texture);
  // The corners are 1/1, 2/2 and 3/1, so points 0 and 2 get the first UV, (0.5, 0.5), and point 1
  // gets (1, 0). Point 3 belongs to no face and stays at zero.
  EXPECT_EQ(texture->pointUvs, (std::vector<glm::vec2>{{0.5f, 0.5f}, {1, 0}, {0.5f, 0.5f}, {0, 0}}));
}

TEST(LoadMods, ReadsModelAndOptionsWithDefaultsForAbsentFiles) {
  FaceDataCopy data;
  const FaceModelVersion v4 = *getFaceModelVersion(std::int32_t{4});
  const ModsData mw = loadMWMods(v4, data.path());
  EXPECT_EQ(mw.model.argsCount(), 115u);
  EXPECT_EQ(mw.options.activations.size(), 115u);
  EXPECT_FALSE(mw.options.regularizations.empty());
  const ModsData mn = loadMNMods(v4, data.path());
  EXPECT_EQ(mn.model.argsCount(), 18u);
  EXPECT_DOUBLE_EQ(mn.trackingOptions.residualsWeight, 30.0);

  // The tracking options are optional. Without their file there is one zero activation for each of
  // the 18 arguments and no terms, while the ordinary options still come from their own file.
  data.remove("mn_mods103_tracking_options.dat");
  const ModsData defaults = loadMNMods(v4, data.path());
  EXPECT_EQ(defaults.trackingOptions.activations, std::vector<std::uint64_t>(18, 0));
  EXPECT_TRUE(defaults.trackingOptions.regularizations.empty());
  EXPECT_FALSE(defaults.options.regularizations.empty());

  // The 2 is the number of activations, the next two zeros are their values, and the last 0 says
  // that no terms follow.
  data.write("mn_mods103_options.dat", "MWE3 60 2 0 0 0");  // two activations for 18 args
  EXPECT_THROW(loadMNMods(v4, data.path()), HModelException);
  // More activations than arguments load (the extra ones are unused); a
  // term on an argument the model lacks does not.
  const std::string twenty = " 20" + [] {
    std::string codes;
    for (int i = 0; i < 20; ++i) codes += i == 19 ? " 1" : " 0";
    return codes;
  }();
  // After the codes comes one term, "2 17 1 0.5". Its second argument, 17, is the last valid index
  // of a model with 18 arguments.
  data.write("mn_mods103_options.dat", "MWE3 60" + twenty + " 1 2 17 1 0.5");
  const ModsData more = loadMNMods(v4, data.path());
  EXPECT_EQ(more.options.activations.size(), 20u);
  EXPECT_EQ(more.options.activations[19], 1u);
  ASSERT_EQ(more.options.regularizations.size(), 1u);
  EXPECT_EQ(more.options.regularizations[0].secondArg, 17u);
  // The same text with 18, one past the last argument, so the load has to fail.
  data.write("mn_mods103_options.dat", "MWE3 60" + twenty + " 1 2 18 1 0.5");
  EXPECT_THROW(loadMNMods(v4, data.path()), HModelException);
  data.write("mn_mods103_options.dat", "MWE4");
  EXPECT_THROW(loadMNMods(v4, data.path()), HModelException);
  data.remove("mn_mods103.dat");
  EXPECT_THROW(loadMNMods(v4, data.path()), HModelException);
}

}  // namespace
}  // namespace mn
