// The "Mienmold" node through the headless host with the product plug-in:
// inputs, knob routing, the geometry output with and without the head pose,
// drawing when inactive, the default texture's UVs, keys, the background at
// another frame, hashes, one undo step per pin drag and a script round trip.
#include "facetool/node/mienmold_node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/hx/pin.h"
#include "core/hx/pins_storage.h"
#include "core/hx/surface_point.h"
#include "face/solver/model_args_animated_storage.h"
#include "facetool/face_stakerig_knob.h"
#include "facetool/model_args_storage_knobs.h"
#include "facetool/node/mienmold_node_adapters.h"
#include "host/framework/undo.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Geometry.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/face/model/test_files.h"
#include "tests/facetool/support/mienmold_scene.h"

namespace {

using facetest::mienmold;
using facetest::mienmoldPins;
using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kW = 640;
constexpr int kH = 480;

// A camera 100 cm in front of the face (the head is in centimetres).
TestCamera camera() { return facetest::cameraFacingTheHead(100.0f); }

cv::Mat grey(double frame) {
  return cv::Mat(kH, kW, CV_32FC3, cv::Scalar::all(0.1 + 0.001 * frame));
}

class MienmoldNodeTest : public ::testing::Test {
 protected:
  MienmoldNodeTest() {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
  }

  void SetUp() override {
    bg = host.imageSource(grey, DD::Image::Format(kW, kH), {1, 100});
    cam = host.cameraSource([](double) { return camera(); });
    node = host.createNode("Mienmold");
    host.connect(node, 1, bg);
    host.connect(node, 2, cam);
    host.setFrame(1.0);
  }

  mn::sr::MienmoldNode& op() { return mienmold(node); }

  void setPose(const glm::vec3& rotateDeg, const glm::vec3& translate,
               std::optional<double> frame = {}) {
    for (int c = 0; c < 3; ++c) {
      host.setValue(node, "rotate", rotateDeg[c], frame, c);
      host.setValue(node, "translate", translate[c], frame, c);
    }
  }

  std::vector<double> someArgs() {
    std::vector<double> args(op().faceGeo().mods().argsCount());
    for (std::size_t i = 0; i < args.size(); ++i) args[i] = 0.3 * std::sin(0.7 * double(i) + 0.2);
    return args;
  }

  TestHost host;
  NodeRef bg = nullptr;
  NodeRef cam = nullptr;
  NodeRef node = nullptr;
};

TEST_F(MienmoldNodeTest, InputsAreLabelledTypedAndTexMayStayEmpty) {
  char buffer[64] = {0};
  const std::pair<int, const char*> labels[] = {{0, "tex"}, {1, "bg"}, {2, "cam"}};
  for (const auto& [input, label] : labels) {
    SCOPED_TRACE(input);
    EXPECT_STREQ(op().input_label(input, buffer), label);
    EXPECT_FALSE(op().test_input(input, nullptr));
  }
  EXPECT_EQ(op().minimum_inputs(), 3);
  EXPECT_EQ(op().maximum_inputs(), 3);
  // A camera is no texture and no background; an image is no camera.
  EXPECT_THROW(host.connect(node, 0, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 1, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 2, bg), ndk::testing::HostError);
  // "tex" stays empty: no default op, and the node still makes its face.
  EXPECT_EQ(op().default_input(0), nullptr);
  EXPECT_EQ(op().getInput(0), nullptr);
  const DD::Image::GeometryList out = host.geometryAt(node, 1.0);
  EXPECT_EQ(host.error(node), "");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GT(out.object(0).points(), 1000u);
  // An image on "tex" is taken; bg and cam fall back to the host's defaults.
  host.connect(node, 0, bg);
  EXPECT_EQ(op().getInput(0), bg->uiOp());
  host.disconnect(node, 1);
  host.disconnect(node, 2);
  EXPECT_NE(dynamic_cast<DD::Image::Iop*>(op().getInput(1)), nullptr);
  EXPECT_EQ(op().getInput(2), DD::Image::CameraOp::default_camera());
}

TEST_F(MienmoldNodeTest, HelpTextAndClass) {
  EXPECT_EQ(std::string(op().node_help()), ui_strings::constructMienmoldHelpString());
  EXPECT_NE(std::string(op().node_help()).find("Mienmold"), std::string::npos);
  EXPECT_STREQ(op().Class(), "Mienmold");
}

// Off (the default), the output carries the face's shape in object space
// with identity matrices, and the matrix group's hash is the same whatever
// the pose; on, every object's matrix is the frame's head pose.
TEST_F(MienmoldNodeTest, OutputTransformedGeoDecidesTheObjectMatrix) {
  EXPECT_FALSE(op().outputTransformedGeo());
  EXPECT_EQ(host.knob(node, "output_transformed_geo")->get_value(), 0.0);
  // 10823, then what every source appends: the class name.
  DD::Image::Hash untransformed(mn::sr::MienmoldNode::kUntransformedMatrixHash);
  untransformed.append("Mienmold");

  struct Pose {
    glm::vec3 rotateDeg, translate;
  };
  const Pose poses[] = {{{0, 0, 0}, {0, 0, 0}}, {{10, -25, 5}, {3, -2, 8}}};
  for (const bool on : {false, true}) {
    host.setValue(node, "output_transformed_geo", on ? 1.0 : 0.0);
    std::set<std::uint64_t> matrixHashes;
    for (const Pose& p : poses) {
      SCOPED_TRACE(testing::Message() << "on " << on << " rotate y " << p.rotateDeg.y);
      setPose(p.rotateDeg, p.translate);
      const DD::Image::GeometryList out = host.geometryAt(node, 1.0);
      ASSERT_EQ(host.error(node), "");
      ASSERT_EQ(out.size(), 1u);
      const glm::mat4 expected =
          on ? op().transformRiggedGeo().globalTransformationMatAt(1.0) : glm::mat4(1.0f);
      const glm::mat4 matrix = out.object(0).matrix.toGlm();
      for (int c = 0; c < 4; ++c) EXPECT_LE(glm::length(matrix[c] - expected[c]), 1e-5f) << c;
      // The points are the face in object space either way.
      const rg::Mesh& face = op().transformRiggedGeo().transformedGeoAt(1.0).mesh(0);
      ASSERT_EQ(out.object(0).points(), face.pointsCount());
      const DD::Image::Vector3 p0 = (*out.object(0).point_list())[0];
      EXPECT_EQ(glm::vec3(p0.x, p0.y, p0.z), face.point(0));
      const DD::Image::Hash matrixHash = op().hash(DD::Image::Group_Matrix);
      if (!on) {
        EXPECT_EQ(matrixHash, untransformed);
      }
      matrixHashes.insert(matrixHash.value());
    }
    EXPECT_EQ(matrixHashes.size(), on ? 2u : 1u);
  }
}

// A knob is offered to the face rar idur first: what it handles ends there
// (one undo step, nothing exported); other components' knobs and the base's
// go on down the order.
TEST_F(MienmoldNodeTest, KnobChangesFollowTheOfferOrder) {
  host.geometryAt(node, 1.0);
  setPose({0, 0, 0}, {40, 0, 0});
  host.python().clearCalls();
  const std::size_t undos = host.undoEntries().size();
  host.press(node, "center_geo");
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
  const glm::mat4 g = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  EXPECT_LT(std::abs(g[3].x), 1.0f);
  EXPECT_TRUE(host.hasKeyAt(node, "translate", 1.0));
  for (const auto& call : host.python().calls())
    EXPECT_EQ(call.text.find("CorvantaExportingUtils"), std::string::npos) << call.text;

  struct Case {
    const char* knob;
    int handled;
  };
  const Case cases[] = {
      {"center_geo", 1},          // face rar idur
      {"unmorph", 1},             // face rar idur (its pin knob)
      {"draw_bone_weights", 1},   // 2D render
      {"focal_length_mode", 1},   // camera input
      {"unbreak_rotation", 1},    // rig transform
      {"warning_hide", 1},        // warnings panel
      {"display", 0},             // the host's geometry base
      {"output_transformed_geo", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(op().knob_changed(host.knob(node, c.knob)), c.handled) << c.knob;
}

TEST_F(MienmoldNodeTest, InactiveCopyBuildsOnlyTheKeyframeHandles) {
  std::string why;
  if (!Viewer::available(&why)) GTEST_SKIP() << why;
  host.press(node, "center_geo");
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 4.0);
  Viewer& viewer = facetest::imageViewer(host, node, kW, kH);
  const auto keysShown = [&] { return host.knob(node, "keyframes")->keyframesDisplayed(); };

  host.openPanel(node, true);
  host.select(node, true);
  viewer.redraw();
  EXPECT_FALSE(viewer.handles().empty());
  EXPECT_GT(cv::countNonZero(viewer.pixels().reshape(1)), 1000);
  EXPECT_TRUE(keysShown());
  EXPECT_EQ(host.timelineKeys(node), (std::set<int>{1, 4}));

  // Another node's panel open and selected: this copy draws nothing and its
  // keys leave the timeline.
  NodeRef other = host.createNode("Mienmold");
  host.openPanel(other, true);
  host.select(other, true);
  host.openPanel(node, false);
  viewer.redraw();
  EXPECT_TRUE(viewer.handles().empty());
  EXPECT_FALSE(keysShown());
  EXPECT_EQ(cv::countNonZero(viewer.pixels().reshape(1)), 0);
  for (const auto& e : viewer.errors()) ADD_FAILURE() << "viewer: " << e;
}

// With nothing on "tex" the viewer draws the face in the default texture's
// UV layout; an image on "tex" switches it to the plain posed face and
// changes the drawing's hash.
TEST_F(MienmoldNodeTest, DefaultTextureUvsUntilTexIsConnected) {
  host.geometryAt(node, 1.0);
  mn::sr::WithTextureRender2dAdapter<mn::sr::MienmoldNode> render(op());
  ASSERT_TRUE(op().faceGeo().faceModel().defaultTextureInfo().has_value());
  ASSERT_TRUE(op().textureLoader().isDefaultTextureInput());
  const rg::Geo& posed = op().transformRiggedGeo().transformedGeoAt(1.0);
  ASSERT_EQ(posed.meshesCount(), 1u);
  const DD::Image::Hash withDefault = render.singleGeometryHashAt(1.0);
  const rg::Geo& drawn = render.transformedGeoAt(1.0);
  EXPECT_NE(&drawn, &posed);
  ASSERT_EQ(drawn.meshesCount(), 1u);
  ASSERT_EQ(drawn.mesh(0).pointsCount(), posed.mesh(0).pointsCount());
  // The same points, other UVs: the default texture's layout.
  EXPECT_EQ(drawn.mesh(0).point(7), posed.mesh(0).point(7));
  const auto& info = *op().faceGeo().faceModel().defaultTextureInfo();
  ASSERT_FALSE(info.uvs.empty());
  const rg::Mesh& mesh = drawn.mesh(0);
  const auto sameUvs = [&mesh](const std::vector<glm::vec2>& uvs) {
    if (mesh.uvsCount() != uvs.size()) return false;
    for (std::size_t i = 0; i < uvs.size(); ++i)
      if (mesh.uv(i) != uvs[i]) return false;
    return true;
  };
  EXPECT_TRUE(sameUvs(info.uvs) || sameUvs(info.pointUvs));
  // Not what the face itself carries (the model mesh's own layout).
  std::vector<glm::vec2> own;
  for (std::size_t i = 0; i < posed.mesh(0).uvsCount(); ++i) own.push_back(posed.mesh(0).uv(i));
  EXPECT_FALSE(sameUvs(own));

  host.connect(node, 0, bg);
  EXPECT_FALSE(op().textureLoader().isDefaultTextureInput());
  EXPECT_NE(render.singleGeometryHashAt(1.0), withDefault);
  EXPECT_EQ(&render.transformedGeoAt(1.0), &op().transformRiggedGeo().transformedGeoAt(1.0));
  host.disconnect(node, 0);
  EXPECT_EQ(render.singleGeometryHashAt(1.0), withDefault);
}

// A keyframe keys the head pose only (the face nodes' focal-length modes
// never key the focal length); the identity arguments are one vector for
// every frame.
TEST_F(MienmoldNodeTest, KeyframesKeyThePoseAndArgumentsAreTheSameAtEveryFrame) {
  host.geometryAt(node, 1.0);
  host.setEnum(node, "focal_length_mode", "estimate focal length");
  host.setFrame(5.0);
  host.metaKey(node, TestHost::MetaKey::Add, 5.0);
  EXPECT_TRUE(host.hasKeyAt(node, "translate", 5.0));
  EXPECT_TRUE(host.hasKeyAt(node, "rotate", 5.0));
  EXPECT_FALSE(host.hasKeyAt(node, "focal_length", 5.0));
  EXPECT_FALSE(host.knob(node, "focal_length")->is_animated());

  mn::sr::MienmoldAdapter<mn::sr::MienmoldNode> face(op());
  const std::vector<double> args = someArgs();
  {
    cn::Undo undo;
    face.setModelArgsAt(3.0, args, undo);
  }
  const std::vector<double> at1 = face.modelArgsAt(1.0);
  EXPECT_EQ(at1, args);
  for (const double frame : {-3.0, 5.0, 12.7, 1000.0}) EXPECT_EQ(face.modelArgsAt(frame), at1) << frame;
  EXPECT_EQ(at1, op().faceGeo().modelArgs());
}

// Reading the background at another frame leaves the node at its own frame:
// every later evaluation of the node stays at the frame the host asked for.
TEST_F(MienmoldNodeTest, BackgroundAtAnotherFrameLeavesTheNodeWhereItWas) {
  host.hashAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  cv::Mat_<cv::Vec3f> rgb;
  ASSERT_TRUE(op().imageInputComponent().loadBgRgbImageAt(7.0, rgb));
  EXPECT_NEAR(rgb(10, 10)[0], 0.107f, 1e-6f);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
  EXPECT_EQ(op().getInput(1)->outputContext().frame(), 1.0);
  EXPECT_EQ(host.gotoLog().size(), gotos);
  // The other base (the node shown as an image) reads the same way.
  DD::Image::Op* at9 = op().imageInputAt(9.0);
  ASSERT_NE(at9, nullptr);
  EXPECT_EQ(at9->outputContext().frame(), 9.0);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
  // The node's own frame reads the ordinary input.
  EXPECT_EQ(op().imageInputAt(1.0), op().getInput(1));
  ASSERT_TRUE(op().imageInputComponent().loadBgRgbImage(rgb));
  EXPECT_NEAR(rgb(10, 10)[0], 0.101f, 1e-6f);
}

// The panel in the order a user reads it: the toolbar (centering, the pin
// knob, the hidden focal-length display, keyframes), the warnings, the
// model, camera, render and colour sections, then the results tab.
TEST_F(MienmoldNodeTest, KnobsAreLaidOutInTheirSectionsInOrder) {
  const std::vector<std::string> order = {
      "_mienmold_key_value_storage", "stakerig_toolbar", "center_geo", "controls", "unmorph",
      "remove_pins", "focal_length_view", "keyframes", "warning_message", "auto_rigidity",
      "model_rigidity", "ModelArgsStorageKnob", "selected_uv_set", "focal_length_mode",
      "focal_length", "display", "back_face_culling", "textured_wireframe", "colors", "pins_color",
      "wireframe_color", "scale", "output_transformed_geo", "export"};
  std::vector<std::string> names;
  for (DD::Image::Knob* k : node->knobs()) names.push_back(k->name());
  std::size_t previous = 0;
  for (const std::string& name : order) {
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end()) << name;
    const std::size_t index = std::size_t(at - names.begin());
    EXPECT_GE(index, previous) << name;
    previous = index;
  }
  EXPECT_TRUE(host.knob(node, "focal_length_view")->flag(DD::Image::Knob::HIDDEN));
  EXPECT_TRUE(host.knob(node, "output_transformed_geo")->flag(DD::Image::Knob::MODIFIES_GEOMETRY));
  // The face-model node's pins have no pin/unpin and never spring back.
  for (const char* absent : {"pin_unpin", "unpinned_pins_color", "spring_pins_back"})
    EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
  // The focal-length menu of the face nodes: two modes.
  EXPECT_EQ(host.knob(node, "focal_length_mode")->enumerationKnob()->menu().size(), 2u);
}

// A mask switch, the UV set and the arguments change the op's hash and
// rebuild the output; the output is the face with the arguments applied.
TEST_F(MienmoldNodeTest, FaceEditsChangeTheHashAndTheOutput) {
  const DD::Image::GeometryList neutral = host.geometryAt(node, 1.0);
  const DD::Image::Hash h0 = host.hashAt(node, 1.0);
  const int rebuilds = op().rebuilds();

  {
    cn::Undo undo;
    op().faceGeo().setModelArgs(someArgs(), undo);
  }
  const DD::Image::Hash h1 = host.hashAt(node, 1.0);
  EXPECT_NE(h1, h0);
  const DD::Image::GeometryList shaped = host.geometryAt(node, 1.0);
  EXPECT_GT(op().rebuilds(), rebuilds);
  ASSERT_EQ(shaped.object(0).points(), neutral.object(0).points());
  float moved = 0.0f;
  for (unsigned i = 0; i < shaped.object(0).points(); ++i) {
    const DD::Image::Vector3 a = (*shaped.object(0).point_list())[i];
    const DD::Image::Vector3 b = (*neutral.object(0).point_list())[i];
    moved = std::max(moved, glm::length(glm::vec3(a.x - b.x, a.y - b.y, a.z - b.z)));
  }
  EXPECT_GT(moved, 0.1f);

  std::string mask;
  for (DD::Image::Knob* k : node->knobs())
    if (k->name().rfind("geo_", 0) == 0) mask = k->name();
  ASSERT_FALSE(mask.empty());
  host.setValue(node, mask, 1.0 - host.knob(node, mask)->get_value());
  const DD::Image::Hash h2 = host.hashAt(node, 1.0);
  EXPECT_NE(h2, h1);
  host.setValue(node, "selected_uv_set", 1.0);
  EXPECT_NE(host.hashAt(node, 1.0), h2);
  // The pose alone leaves the op's face hash; it changes the op hash
  // through the pose knobs.
  EXPECT_EQ(host.knobErrors().size(), 0u);
}

// Without readable face data the host gets no node, and the user an error.
TEST_F(MienmoldNodeTest, NoNodeWithoutFaceData) {
  mn::test::TempDir empty;
  setenv("CORVANTA_DATA_PATH", empty.path().c_str(), 1);
  host.dialogs().clear();
  EXPECT_THROW(host.createNode("Mienmold", "NoData"), ndk::testing::CreationFailed);
  facetest::useMienmoldFaceData();
  ASSERT_FALSE(host.dialogs().log().empty());
  EXPECT_EQ(host.dialogs().log().back().type, '!');
  EXPECT_NE(host.dialogs().log().back().text.find("Failed to load face model"), std::string::npos);
  EXPECT_EQ(host.node("NoData"), nullptr);
}

// Face data that goes away after the node exists (a script naming a face
// version whose files are missing) is the node's error: drawing, pressing
// in the viewer and building the geometry throw nothing into the host and
// draw nothing of the face; the node draws again once the data is back. The
// version changes on the live node (its scene and pins already built) or
// with a whole script load (a node built anew).
TEST_F(MienmoldNodeTest, FaceDataGoneIsTheNodesErrorAndNothingEscapes) {
  std::string why;
  if (!Viewer::available(&why)) GTEST_SKIP() << why;
  // A copy of the face data without version 1's face-building model.
  mn::test::TempDir copy;
  std::filesystem::copy(facetest::useMienmoldFaceData(), copy.path(),
                        std::filesystem::copy_options::recursive);
  for (const auto& entry : std::filesystem::directory_iterator(copy.path() + "/face_data"))
    if (entry.path().filename().string().rfind("mw_mods100", 0) == 0)
      std::filesystem::remove(entry.path());
  setenv("CORVANTA_DATA_PATH", copy.path().c_str(), 1);

  const std::string name = node->name();
  // A healthy face is centred in the view first.
  const auto show = [&](bool centre) -> Viewer& {
    node = host.node(name);
    Viewer& viewer = facetest::imageViewer(host, node, kW, kH);
    if (centre) host.press(node, "center_geo");
    host.openPanel(node, true);
    host.select(node, true);
    viewer.redraw();
    return viewer;
  };
  facetest::mienmoldKnob(node)->storage().pinsStorage().addPin(
      1, hx::Pin(glm::vec2(320.5f, 240.5f), hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0u, 1u, 2u}}, true));
  const std::string latest = host.saveScript();
  mn::sr::ModelArgsAnimatedStorage oldVersion(3, 1);
  oldVersion.setModelArgs({0.0, 0.0, 0.0});
  std::ostringstream versionOne;
  oldVersion.serialize(versionOne, true);

  const std::map<std::string, std::function<void()>> cases = {
      {"live edit",
       [&] { op().faceGeo().argsKnob()->from_script(versionOne.str().c_str()); }},
      {"script load",
       [&] {
         std::istringstream lines(latest);
         std::string script, line;
         while (std::getline(lines, line)) {
           const std::size_t at = line.find("knob ModelArgsStorageKnob ");
           if (at != std::string::npos)
             line = line.substr(0, at) + "knob ModelArgsStorageKnob " + versionOne.str();
           script += line + "\n";
         }
         host.loadScript(script);
       }},
  };
  for (const auto& [label, toVersionOne] : cases) {
    SCOPED_TRACE(label);
    host.loadScript(latest);
    {
      Viewer& viewer = show(true);
      ASSERT_TRUE(viewer.errors().empty());
      ASSERT_GT(cv::countNonZero(viewer.pixels().reshape(1)), 1000);
    }

    toVersionOne();
    node = host.node(name);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(op().faceGeo().argsKnob()->argsVersion(), 1);
    Viewer& viewer = show(false);
    viewer.mouse(DD::Image::PUSH, 320.0f, 240.0f);
    viewer.mouse(DD::Image::RELEASE, 320.0f, 240.0f);
    viewer.redraw();
    for (const auto& e : viewer.errors()) ADD_FAILURE() << "escaped into the viewer: " << e;
    EXPECT_EQ(cv::countNonZero(viewer.pixels().reshape(1)), 0);
    EXPECT_FALSE(host.error(node).empty());

    // The entry points, called as a host that catches nothing would: the pin
    // knob's drawing, then the geometry's.
    viewer.context().setEvent(DD::Image::DRAW_LINES);
    EXPECT_NO_THROW(facetest::mienmoldKnob(node)->draw_handle(&viewer.context()));
    DD::Image::Scene scene;
    DD::Image::GeometryList out;
    EXPECT_NO_THROW(op().get_geometry_hash());
    EXPECT_NO_THROW(op().create_geometry(scene, out));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_FALSE(host.error(node).empty());

    // The latest version again: the face is back.
    host.loadScript(latest);
    Viewer& again = show(true);
    EXPECT_TRUE(again.errors().empty());
    EXPECT_GT(cv::countNonZero(again.pixels().reshape(1)), 1000);
  }
  facetest::useMienmoldFaceData();
}

// The node's state survives a save and a load of the script: pins, the
// identity, the poses, the output switch.
TEST_F(MienmoldNodeTest, ScriptRoundTripKeepsPinsFacePosesAndSwitches) {
  host.geometryAt(node, 1.0);
  setPose({5, -10, 2}, {1, 2, -3}, 1.0);
  setPose({-4, 12, 0}, {0, 1, 2}, 3.0);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 3.0);
  host.setValue(node, "output_transformed_geo", 1.0);
  const std::vector<double> args = someArgs();
  {
    cn::Undo undo;
    op().faceGeo().setModelArgs(args, undo);
  }
  facetest::mienmoldKnob(node)->storage().pinsStorage().addPin(
      3, hx::Pin(glm::vec2(320.5f, 200.25f), hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0u, 1u, 2u}}, true));
  const hx::detail::PinsStorage pinsBefore = mienmoldPins(node);
  const glm::mat4 at1 = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  const glm::mat4 at3 = op().transformRiggedGeo().globalTransformationMatAt(3.0);
  // The node's own part of its hash: its knobs at frame 3 and append().
  const auto ownHashes = [&] {
    std::map<std::string, std::uint64_t> out;
    DD::Image::OutputContext at3 = op().outputContext();
    at3.setFrame(3.0);
    for (DD::Image::Knob* k : node->knobs()) {
      if (k->flag(DD::Image::Knob::NO_RERENDER)) continue;
      DD::Image::Hash h;
      k->append(h, &at3);
      out[k->name()] = h.value();
    }
    DD::Image::Hash own;
    op().append(own);
    out["<append>"] = own.value();
    return out;
  };
  const auto ownBefore = ownHashes();

  const std::string name = node->name();
  host.loadScript(host.saveScript());
  EXPECT_TRUE(host.scriptDiagnostics().empty());
  EXPECT_TRUE(host.knobErrors().empty());
  node = host.node(name);
  ASSERT_NE(node, nullptr);
  host.geometryAt(node, 1.0);
  EXPECT_TRUE(mienmoldPins(node) == pinsBefore);
  EXPECT_EQ(op().faceGeo().modelArgs(), args);
  EXPECT_TRUE(op().outputTransformedGeo());
  EXPECT_EQ(op().keyframesComponent().allKeyFrames(), (std::vector<double>{1.0, 3.0}));
  for (int c = 0; c < 4; ++c) {
    EXPECT_LE(glm::length(op().transformRiggedGeo().globalTransformationMatAt(1.0)[c] - at1[c]), 1e-4f);
    EXPECT_LE(glm::length(op().transformRiggedGeo().globalTransformationMatAt(3.0)[c] - at3[c]), 1e-4f);
  }
  // The loaded test sources hash apart from the ones saved; the node's own
  // part of the hash is what it kept.
  for (const auto& [k, v] : ownHashes()) EXPECT_EQ(v, ownBefore.at(k)) << k;
}

}  // namespace
