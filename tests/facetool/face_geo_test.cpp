/*
 * Drives the face geometry node through the test host and compares its knobs, warnings, errors and
 * output with what the face model gives directly. Most tests change a knob, a script line or a
 * data file, then ask the probe for geometry and look at the state that request leaves. Expected
 * deformed meshes come from a model loaded outside the node from the same directory. Warnings are
 * looked up by key on the probe, errors are read from the host. The last test needs no node and
 * calls texturedMesh on a hand-built mesh.
 */
#include "facetool/face_geo.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face/model/face_model.h"
#include "face/model/hmodel_exception.h"
#include "facetool/face_geo_base.h"
#include "facetool/replaced_uv_cached_geometry.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "tests/facetool/face_fixture.h"

namespace facetest {
namespace {

namespace fs = std::filesystem;

// Gives a repeating run of seven small values, so a vector shifted by one place shows up. With
// step 0.01 they rise from 0.01 * 1 - 0.03 = -0.02 to 0.01 * 7 - 0.03 = 0.04, and index 7 starts
// again at -0.02.
std::vector<double> someArgs(std::size_t count, double step = 0.01) {
  std::vector<double> args(count);
  for (std::size_t j = 0; j < count; ++j) args[j] = step * static_cast<double>((j % 7) + 1) - 0.03;
  return args;
}

// The model's mesh of a version deformed by its face-building model.
rg::Geo expectedFace(const std::string& dir, int version, const std::vector<double>& args) {
  // version must be one that getFaceModelVersion knows, because its result is dereferenced at
  // once.
  const mn::FaceModel model = mn::FaceModel::instance(*mn::getFaceModelVersion(version), dir);
  // A copy, since apply deforms in place the geometry it is given.
  rg::Geo geo = model.mesh().geo;
  model.faceMods().model.apply(args, geo);
  return geo;
}

// The result is the largest difference along one axis, not a Euclidean distance: (0, 0, 0) against
// (3, 4, 0) gives 4, not 5. A differing point count fails the test but does not stop it, so the
// loop runs to the smaller count to stay in range.
double maxPointDistance(const rg::Geo& a, const rg::Geo& b) {
  EXPECT_EQ(a.pointsCount(), b.pointsCount());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.pointsCount(), b.pointsCount()); ++i)
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, static_cast<double>(std::abs(a.point(i)[c] - b.point(i)[c])));
  return worst;
}

class FaceGeoTest : public FaceTest {};

TEST_F(FaceGeoTest, WithoutFaceDataNoNodeIsMade) {
  // SetUp has already loaded the plug-in, so the data is missing when the node is created, not
  // when the plug-in loads.
  fs::remove_all(faceDataDir());
  EXPECT_THROW(makeFaceNode(), ndk::testing::CreationFailed);
  ASSERT_FALSE(host.dialogs().log().empty());
  EXPECT_EQ(host.dialogs().log().back().type, '!');
  EXPECT_EQ(host.dialogs().log().back().text,
            "Failed to load face model! Check your installation.");
}

TEST_F(FaceGeoTest, NewNodeOffersTheLatestMasksAndUvSets) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  EXPECT_EQ(probe.faceModel().version().id, mn::LATEST_FACE_VERSION.id);
  const std::vector<std::string> names = probe.maskNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DD::Image::Knob* k = knob(node, "geo_" + name);
    EXPECT_TRUE(k->isVisible());
    EXPECT_EQ(k->label(), name);
    EXPECT_TRUE(k->flag(DD::Image::Knob::MODIFIES_GEOMETRY));
    EXPECT_EQ(k->get_value(), 1.0);
  }
  DD::Image::Knob* uv = knob(node, "selected_uv_set");
  EXPECT_TRUE(uv->isVisible());  // the latest mesh has two UV sets
  EXPECT_EQ(uv->enumerationKnob()->menu(),
            (std::vector<std::string>{"default         ", "legacy         "}));
  EXPECT_EQ(uv->tooltip(), "Selected uv set");
  EXPECT_TRUE(probe.warnings().empty());
  // With every mask on, the masks cover the whole face: the model's mesh.
  EXPECT_EQ(probe.geometry().facesCount(), probe.faceModel().mesh().geo.facesCount());
}

TEST_F(FaceGeoTest, ScriptOfAnOlderVersionSwitchesModelMasksAndUvMenu) {
  auto node = makeFaceNode();
  // The count comes from a new node of the latest version, yet it has to fit version 1 as well,
  // since the same vector is applied to that model below.
  const std::vector<double> args = someArgs(face(node).modelArgs().size());
  const std::string script =
      withKnobValue(host.saveScript(), "ModelArgsStorageKnob", argsText(1, {args}, {0.0}));
  host.loadScript(script);
  // The node is looked up by name again after the load; the reference taken before it is not used
  // from here on.
  node = host.node("Face1");
  ASSERT_NE(node, nullptr);
  FaceGeoProbe& probe = face(node);
  EXPECT_EQ(probe.modelArgs(), args);
  const rg::Geo geo = probe.geometry();
  EXPECT_EQ(probe.faceModel().version().id, 1);
  // The two limits work as a pair. The mesh must match version 1 and also lie clearly away from
  // version 4 with the same arguments, otherwise a node that kept the newer model could pass
  // unnoticed.
  EXPECT_LT(maxPointDistance(geo, expectedFace(faceDataDir(), 1, args)), 1e-6);
  EXPECT_GT(maxPointDistance(geo, expectedFace(faceDataDir(), 4, args)), 1e-3);

  // The panel shows the text as it is, broken at its line feeds.
  const auto warnings = probe.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(warnings.count("FACEGEOBASE_OLD_VERSION"), 1u);
  const std::string shown =
      "You're using old deformation model\nnow, since this node was created\nbefore we released a "
      "new one.\nTo use our new deformation model\nyou need to create a new node.";
  EXPECT_EQ(warnings.at("FACEGEOBASE_OLD_VERSION"), shown);
  EXPECT_EQ(knob(node, "warning_message")->get_text(), shown);

  DD::Image::Knob* uv = knob(node, "selected_uv_set");
  EXPECT_FALSE(uv->isVisible());  // version 1 has one UV set
  EXPECT_EQ(uv->enumerationKnob()->menu(), (std::vector<std::string>{"legacy         "}));
  for (const std::string& name : probe.maskNames())
    EXPECT_TRUE(knob(node, "geo_" + name)->isVisible());
}

// The host's knob passes after the first load the stored version; when its
// data can't be read the node reports it rather than throwing into the
// host, the script still loads, and the arguments are kept.
TEST_F(FaceGeoTest, ScriptOfAVersionWhoseDataIsMissingLoadsWithAnError) {
  auto node = makeFaceNode();
  const std::vector<double> args = someArgs(face(node).modelArgs().size());
  const std::string script =
      withKnobValue(host.saveScript(), "ModelArgsStorageKnob", argsText(1, {args}, {0.0}));
  // Version 1 alone uses expression model 101.
  for (const auto& entry : fs::directory_iterator(faceDataDir()))
    if (entry.path().filename().string().rfind("mn_mods101", 0) == 0) fs::remove(entry.path());
  EXPECT_NO_THROW(host.loadScript(script));
  node = host.node("Face1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(face(node).modelArgs(), args);
  std::string failure;
  try {
    face(node).faceModel();
  } catch (const mn::HModelException& e) {
    failure = e.what();
  }
  // An empty text means faceModel() did not throw. Without this stop, the comparison below could
  // pass on two empty strings.
  ASSERT_FALSE(failure.empty());
  EXPECT_EQ(host.error(node), failure);
}

TEST_F(FaceGeoTest, ScriptRoundTripKeepsArgumentsAndVersion) {
  auto node = makeFaceNode();
  const std::vector<double> args = someArgs(face(node).modelArgs().size(), 0.02);
  face(node).setModelArgs(args);
  // With one mask off, the geometry comparison at the end also shows whether the mask switches
  // survive the round trip.
  host.setValue(node, "geo_neck", 0.0);
  const rg::Geo before = face(node).geometry();
  host.loadScript(host.saveScript());
  node = host.node("Face1");
  EXPECT_EQ(face(node).modelArgs(), args);
  EXPECT_EQ(face(node).faceModel().version().id, mn::LATEST_FACE_VERSION.id);
  EXPECT_EQ(face(node).geometry(), before);
}

TEST_F(FaceGeoTest, UvSetOutsideTheModelWarnsUntilAValidOneIsChosen) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  // This is entry 1 of the menu, after the default set at 0. It gives the loop below a valid
  // choice other than 0 to fall back on, so a fallback to the default set would be noticed.
  host.setEnum(node, "selected_uv_set", "legacy         ");
  const rg::Geo legacy = probe.geometry();
  const auto& additional = probe.faceModel().mesh().additionalUvs;
  ASSERT_EQ(additional.size(), 1u);
  EXPECT_TRUE(std::equal(additional[0].begin(), additional[0].end(), legacy.mesh(0).uvBegin()));
  EXPECT_TRUE(probe.warnings().empty());

  // With two sets the valid values are 0 and 1, so these are the first value past the end, one far
  // past it and one below zero. They go in through from_script because setEnum takes a menu label,
  // and no label exists for them.
  for (const char* value : {"2", "7", "-1"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(knob(node, "selected_uv_set")->from_script(value));
    const rg::Geo geo = probe.geometry();
    EXPECT_EQ(probe.warnings().at("FACEGEOBASE_UV_OUT_OF_BOUNDS"), "Non existing uv set selected.");
    // The bad value is not clamped or reset to 0: the set chosen last stays in use, here 1 for all
    // three values.
    EXPECT_EQ(geo, legacy);
    EXPECT_EQ(probe.faceModel().currentSelectedUv(), 1u);
  }

  ASSERT_TRUE(knob(node, "selected_uv_set")->from_script("0"));
  // Called for its effect alone. The result is dropped and the checks below look at the state the
  // request leaves.
  probe.geometry();
  EXPECT_EQ(probe.faceModel().currentSelectedUv(), 0u);
  EXPECT_EQ(probe.warnings().count("FACEGEOBASE_UV_OUT_OF_BOUNDS"), 0u);
  EXPECT_FALSE(knob(node, "warning_message")->isVisible());
}

TEST_F(FaceGeoTest, MasksRemoveTheirFaces) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  const std::size_t total = probe.geometry().facesCount();
  const auto& masks = probe.faceModel().masks();
  const auto maskOf = [&](const std::string& name) {
    // The search result is dereferenced without a test for the end, so name must be one of the
    // model's masks. The mask is returned as a copy.
    return *std::find_if(masks.begin(), masks.end(), [&](const auto& m) { return m.name == name; });
  };
  const mn::geo::MeshMask neck = maskOf("neck");
  const std::size_t neckFaces =
      static_cast<std::size_t>(std::count(neck.faceFlags.begin(), neck.faceFlags.end(), true));
  // With a mask of no faces the count below would hold even if the switch did nothing.
  ASSERT_GT(neckFaces, 0u);
  host.setValue(node, "geo_neck", 0.0);
  const rg::Geo withoutNeck = probe.geometry();
  EXPECT_EQ(withoutNeck.facesCount(), total - neckFaces);
  // Masking drops faces but keeps the points, so point indices and per-point data still fit the
  // masked mesh.
  EXPECT_EQ(withoutNeck.pointsCount(), probe.faceModel().mesh().geo.pointsCount());

  for (const std::string& name : probe.maskNames()) host.setValue(node, "geo_" + name, 0.0);
  const rg::Geo none = probe.geometry();
  EXPECT_EQ(none.facesCount(), 0u);
  EXPECT_TRUE(none.empty());
  // Getting the full count back shows that masks are applied to the whole mesh on each request,
  // not to what an earlier mask left over.
  for (const std::string& name : probe.maskNames()) host.setValue(node, "geo_" + name, 1.0);
  EXPECT_EQ(probe.geometry().facesCount(), total);
}

TEST_F(FaceGeoTest, ArgumentsOfAnotherCountLeaveTheFaceUndeformedWithAnError) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  const std::size_t count = probe.modelArgs().size();
  const rg::Geo neutral = probe.geometry();
  for (const std::size_t wrong : {count - 1, count + 1, std::size_t{1}}) {
    SCOPED_TRACE(wrong);
    ASSERT_TRUE(
        knob(node, "ModelArgsStorageKnob")
            ->from_script(argsText(mn::LATEST_FACE_VERSION.id, {someArgs(wrong)}, {0.0}).c_str()));
    const rg::Geo geo = probe.geometry();
    EXPECT_EQ(host.error(node), "input geometry version doesn't match emotions stored");
    // The vector is rejected as a whole. A short one is not applied to the first arguments, nor is
    // a long one cut to fit.
    EXPECT_EQ(geo, neutral);
  }
}

TEST_F(FaceGeoTest, GeometryHashFollowsEveryKnobAndNothingElse) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  const std::vector<double> zeros = probe.modelArgs();
  // The hash's layout, once: seed, version id, UV set, scale, switches,
  // count, arguments.
  DD::Image::Hash expected(1254);
  // The order and the argument types have to agree with the node's own hashing: the version id
  // goes in as an int, the UV set as 64 bits, the scale as a float and the count as 32 bits. A
  // change to the layout there needs the same change here.
  expected.append(static_cast<int>(mn::LATEST_FACE_VERSION.id));
  expected.append(static_cast<std::uint64_t>(0));
  expected.append(1.0f);
  for (std::size_t i = 0; i < probe.maskNames().size(); ++i) expected.append(true);
  expected.append(static_cast<std::uint32_t>(zeros.size()));
  for (const double v : zeros) expected.append(v);
  EXPECT_EQ(probe.geometryHash(), expected);
  EXPECT_EQ(probe.geometryHash(), expected);  // nothing changed, same hash

  // Taken after the node and its first hashes exist, so reads made while setting up do not count
  // against the cases.
  const int reads = probe.faceReads();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::vector<double> oneArg = zeros;
  oneArg[zeros.size() / 2] = 0.25;
  // Built from zeros again, so this case also puts the middle argument back to 0.
  std::vector<double> lastArg = zeros;
  lastArg.back() = -0.5;
  // The cases add up: each starts from the state the one before it left, so their order matters.
  // The last two use the same argument vector, and that leaves the version, going from 4 to 2, as
  // the one difference between them.
  const std::vector<Case> cases = {
      {"an argument", [&] { probe.setModelArgs(oneArg); }},
      {"the last argument", [&] { probe.setModelArgs(lastArg); }},
      {"first mask", [&] { host.setValue(node, "geo_" + probe.maskNames().front(), 0.0); }},
      {"last mask", [&] { host.setValue(node, "geo_" + probe.maskNames().back(), 0.0); }},
      {"uv set", [&] { host.setEnum(node, "selected_uv_set", "legacy         "); }},
      {"scale", [&] { host.setValue(node, "scale", 2.0); }},
      {"argument count",
       [&] {
         knob(node, "ModelArgsStorageKnob")
             ->from_script(argsText(4, {someArgs(zeros.size() - 1)}, {0.0}).c_str());
       }},
      {"version",
       [&] {
         knob(node, "ModelArgsStorageKnob")
             ->from_script(argsText(2, {someArgs(zeros.size() - 1)}, {0.0}).c_str());
       }},
  };
  DD::Image::Hash previous = probe.geometryHash();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const DD::Image::Hash now = probe.geometryHash();
    EXPECT_NE(now, previous);
    previous = now;
  }
  // Computed from the knobs alone: no face was read.
  EXPECT_EQ(probe.faceReads(), reads);
}

TEST_F(FaceGeoTest, UvReplacedFaceCarriesTheDefaultTextureLayout) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  const auto& info = probe.faceModel().defaultTextureInfo();
  // info is dereferenced from here on, so the test has to stop when the model has no default
  // texture.
  ASSERT_TRUE(info.has_value());
  const rg::Geo& geo = probe.replacedUvGeometryAt(1.0);
  ASSERT_EQ(geo.meshesCount(), 1u);
  const rg::Mesh& mesh = geo.mesh(0);
  EXPECT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
  ASSERT_EQ(mesh.uvsCount(), info->uvs.size());
  EXPECT_TRUE(std::equal(info->uvs.begin(), info->uvs.end(), mesh.uvBegin()));
  // The posed points, not the model's.
  EXPECT_EQ(std::vector<glm::vec3>(mesh.pBegin(), mesh.pEnd()),
            std::vector<glm::vec3>(probe.transformedGeoAt(1.0).mesh(0).pBegin(),
                                   probe.transformedGeoAt(1.0).mesh(0).pEnd()));
  // Asked again for the same pose: the cached geometry, not a rebuild.
  const rg::Geo* first = &geo;
  // The copy must be taken before the next request. geo refers to the cached object itself and
  // would compare equal to whatever that object became.
  const rg::Geo copy = geo;
  EXPECT_EQ(&probe.replacedUvGeometryAt(1.0), first);
  EXPECT_EQ(probe.replacedUvGeometryAt(1.0), copy);

  // A masked face has other faces: the per-point layout.
  host.setValue(node, "geo_neck", 0.0);
  // The per-corner list no longer fits once faces are gone, but the points are all still there, so
  // the per-point list does.
  const rg::Geo& masked = probe.replacedUvGeometryAt(1.0);
  EXPECT_EQ(masked.mesh(0).uvsAttribute(), rg::POINT_BASED);
  EXPECT_TRUE(std::equal(info->pointUvs.begin(), info->pointUvs.end(), masked.mesh(0).uvBegin()));
}

TEST(TexturedMesh, ListsThatDoNotFitGiveThePlainPosedMesh) {
  // Two triangles over four points: a list that fits has 6 corner entries or 4 point entries. The
  // 0.5 coordinates mark the mesh's own UVs.
  const rg::Geo face = [] {
    rg::MeshBuilder b;
    b.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addPoint({1, 1, 0});
    b.addFace({0, 1, 2}).addFace({1, 3, 2});
    b.setUvsAttribute(rg::VERTEX_BASED, std::vector<glm::vec2>(6, glm::vec2(0.5f)));
    rg::Geo g;
    g.addMesh(b.mesh());
    return g;
  }();
  const rg::Mesh& mesh = face.mesh(0);
  mn::TextureInfo fits;
  for (int i = 0; i < 6; ++i) fits.uvs.emplace_back(0.1f * i, 0.2f);
  fits.pointUvs.assign(4, glm::vec2(0.3f));
  const rg::Mesh textured = facetool::texturedMesh(mesh, fits, mesh);
  EXPECT_TRUE(std::equal(fits.uvs.begin(), fits.uvs.end(), textured.uvBegin()));

  struct Case {
    const char* what;
    std::size_t uvs, pointUvs;
  };
  // Each case spoils one list and leaves the other at its right length, so a wrong length in
  // either is enough to reject the texture, even the point list when the corner list fits.
  for (const Case& c : {Case{"longer corner list", 600, 4}, Case{"shorter corner list", 5, 4},
                        Case{"empty corner list", 0, 4}, Case{"longer point list", 6, 40},
                        Case{"shorter point list", 6, 3}}) {
    SCOPED_TRACE(c.what);
    mn::TextureInfo info;
    info.uvs.assign(c.uvs, glm::vec2(0.9f));
    info.pointUvs.assign(c.pointUvs, glm::vec2(0.9f));
    const rg::Mesh out = facetool::texturedMesh(mesh, info, mesh);
    // The rejected lists hold 0.9 and the mesh 0.5, so even one coordinate taken over would break
    // the equality.
    EXPECT_EQ(out, mesh);
  }
}

}  // namespace
}  // namespace facetest
