// The "Stakerig" node through the headless host with the product plug-in:
// inputs, the second background copy, knob routing, drawing when inactive,
// the geometry output, the help text, keyframe removal per focal-length
// mode, the automatic keyframe's key-value store and a whole script round
// trip.
#include "pins/stakerig_node.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pin.h"
#include "core/hx/surface_point.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Geometry.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/stakerig_knob.h"
#include "pins/stakerig_node_adapters.h"
#include "rig/transformations_table_knob.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;

constexpr int kW = 640;
constexpr int kH = 480;

TestGeometry box(const glm::mat4& matrix = glm::mat4(1.0f)) {
  TestGeometry g;
  for (int i = 0; i < 8; ++i)
    g.points.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 0.75f : -0.75f, (i & 4) ? 0.5f : -0.5f});
  g.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  g.matrix = matrix;
  return g;
}

// A camera at (0, 0, 10) looking down -z.
TestCamera camera() {
  TestCamera c;
  c.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 10.0f));
  return c;
}

cv::Mat grey(double frame) {
  return cv::Mat(kH, kW, CV_32FC3, cv::Scalar::all(0.1 + 0.001 * frame));
}

glm::vec3 toGlm(const DD::Image::Vector3& v) { return {v.x, v.y, v.z}; }

class StakerigNodeTest : public ::testing::Test {
 protected:
  StakerigNodeTest() { host.loadPlugin(CORVANTA_PLUGIN); }

  void SetUp() override {
    bg = host.imageSource(grey, DD::Image::Format(kW, kH), {1, 100});
    geo = host.geometrySource([](double) { return box(); });
    cam = host.cameraSource([](double) { return camera(); });
    node = host.createNode("Stakerig");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.setFrame(1.0);
  }

  static sr::StakerigNode& op(NodeRef n) {
    // The op lives in the plug-in module: its class name vouches for it.
    EXPECT_STREQ(n->uiOp()->Class(), "Stakerig");
    return *static_cast<sr::StakerigNode*>(n->uiOp());
  }
  sr::StakerigNode& op() { return op(node); }

  const hx::detail::AnimatedPinsStorage& pins() {
    auto* knob = static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob());
    return knob->storage().pinsStorage();
  }

  TestHost host;
  NodeRef bg = nullptr;
  NodeRef geo = nullptr;
  NodeRef cam = nullptr;
  NodeRef node = nullptr;
};

TEST_F(StakerigNodeTest, InputsAreLabelledAndTyped) {
  char buffer[64] = {0};
  const std::pair<int, const char*> labels[] = {{0, "bg"}, {1, "geo"}, {2, "cam"}};
  for (const auto& [input, label] : labels) {
    SCOPED_TRACE(input);
    EXPECT_STREQ(op().input_label(input, buffer), label);
  }
  EXPECT_FALSE(op().test_input(0, nullptr));
  EXPECT_FALSE(op().test_input(2, nullptr));
  EXPECT_EQ(op().split_input(0), 2);
  EXPECT_EQ(op().split_input(1), 1);
  EXPECT_EQ(op().split_input(2), 1);
  // A geometry op is no background and no camera; an image is no geometry.
  EXPECT_THROW(host.connect(node, 0, geo), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 2, geo), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 1, bg), ndk::testing::HostError);
  // Unconnected, bg and cam fall back to the host's defaults.
  host.disconnect(node, 0);
  host.disconnect(node, 2);
  EXPECT_NE(dynamic_cast<DD::Image::Iop*>(op().getInput(0)), nullptr);
  EXPECT_EQ(op().getInput(2), DD::Image::CameraOp::default_camera());
}

TEST_F(StakerigNodeTest, BackgroundAtTheCurrentFrameIsTheOrdinaryInput) {
  host.hashAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  EXPECT_EQ(op().putInputAt(1.0, 0), op().getInput(0));
  EXPECT_EQ(host.gotoLog().size(), gotos);
}

TEST_F(StakerigNodeTest, BackgroundAtAnotherFrameMovesOnlyTheSecondCopyOnce) {
  const std::size_t gotos = host.gotoLog().size();
  DD::Image::Op* first = op().putInputAt(7.0, 0);
  DD::Image::Op* second = op().putInputAt(7.0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(host.gotoLog().size(), gotos + 1);
  EXPECT_EQ(first->outputContext().frame(), 7.0);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
  EXPECT_EQ(op().getInput(0)->outputContext().frame(), 1.0);
  // The image read through it is frame 7's.
  cv::Mat_<cv::Vec3f> rgb;
  ASSERT_TRUE(op().imageInputComponent().loadBgRgbImageAt(7.0, rgb));
  EXPECT_NEAR(rgb(10, 10)[0], 0.107f, 1e-6f);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
}

TEST_F(StakerigNodeTest, OtherInputAtAnotherFrameLeavesTheNodeWhereItWas) {
  const std::size_t gotos = host.gotoLog().size();
  DD::Image::Op* camAt9 = op().putInputAt(9.0, 2);
  ASSERT_NE(camAt9, nullptr);
  EXPECT_EQ(camAt9->outputContext().frame(), 9.0);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
  EXPECT_EQ(op().getInput(2)->outputContext().frame(), 1.0);
  EXPECT_EQ(host.gotoLog().size(), gotos);
}

TEST_F(StakerigNodeTest, CenterGeoIsHandledByThePinComponentAndOtherKnobsReachTheBase) {
  host.setValue(node, "translate", 50.0, std::nullopt, 0);
  host.python().clearCalls();
  host.press(node, "center_geo");
  // Centred: the box is back in front of the camera.
  const glm::mat4 g = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  EXPECT_LT(std::abs(g[3].x), 1.0f);
  for (const auto& call : host.python().calls())
    EXPECT_EQ(call.text.find("CorvantaExportingUtils"), std::string::npos) << call.text;
  // "display" belongs to no component: the geometry-op base answers.
  EXPECT_EQ(op().knob_changed(host.knob(node, "display")), 0);
  EXPECT_EQ(op().knob_changed(host.knob(node, "center_geo")), 1);
}

TEST_F(StakerigNodeTest, InactiveNodeOnlyUpdatesTheTimeline) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  host.press(node, "center_geo");
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 4.0);
  auto& viewer = host.viewer(node);
  // The keyframe knob's keys on the timeline.
  const auto keysShown = [&] { return host.knob(node, "keyframes")->keyframesDisplayed(); };

  // Panel open and selected: active, draws and shows its keys.
  host.openPanel(node, true);
  host.select(node, true);
  viewer.redraw();
  EXPECT_FALSE(viewer.handles().empty());
  EXPECT_TRUE(keysShown());
  EXPECT_EQ(host.timelineKeys(node), (std::set<int>{1, 4}));

  // Its panel closed while another node's panel is open and selected:
  // the keys leave the timeline, nothing is drawn.
  NodeRef other = host.createNode("Stakerig");
  host.openPanel(other, true);
  host.select(other, true);
  host.openPanel(node, false);
  viewer.redraw();
  EXPECT_TRUE(viewer.handles().empty());
  EXPECT_FALSE(keysShown());
  const cv::Mat pixels = viewer.pixels();
  EXPECT_EQ(cv::countNonZero(pixels.reshape(1)), 0);

  // Back to active, then open but not selected while the other is.
  host.openPanel(other, false);
  host.openPanel(node, true);
  viewer.redraw();
  EXPECT_TRUE(keysShown());
  EXPECT_EQ(host.timelineKeys(node), (std::set<int>{1, 4}));
  host.select(node, false);
  host.openPanel(other, true);
  viewer.redraw();
  EXPECT_TRUE(viewer.handles().empty());
  EXPECT_FALSE(keysShown());
  EXPECT_EQ(cv::countNonZero(viewer.pixels().reshape(1)), 0);
}

TEST_F(StakerigNodeTest, EveryObjectIsRewrittenFromItsPosedMeshWithTheGlobalMatrix) {
  NodeRef two = host.geometrySource([](double) {
    TestGeometry g = box();
    g.extra = [](DD::Image::GeometryList& out, int obj) {
      const int second = obj + 1;
      out.add_object(second);
      auto* points = out.writable_points(second);
      for (const glm::vec3 p : {glm::vec3(3, 0, 0), glm::vec3(4, 0, 0), glm::vec3(3, 1, 0)})
        points->push_back(DD::Image::Vector3(p.x, p.y, p.z));
      out.add_primitive(second, new DD::Image::Polygon(0u, 1u, 2u));
    };
    return g;
  });
  host.connect(node, 1, two);
  host.setValue(node, "translate", 0.5, std::nullopt, 0);
  host.setValue(node, "rotate", 30.0, std::nullopt, 1);
  const DD::Image::GeometryList in = host.geometryAt(two, 1.0);
  const DD::Image::GeometryList out = host.geometryAt(node, 1.0);
  ASSERT_EQ(host.error(node), "");
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  const glm::mat4 g = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  const rg::Geo& posed = op().transformRiggedGeo().transformedGeoAt(1.0);
  ASSERT_EQ(posed.meshesCount(), 2u);
  for (unsigned o = 0; o < 2; ++o) {
    SCOPED_TRACE(o);
    const auto& object = out.object(o);
    for (int c = 0; c < 4; ++c) EXPECT_LE(glm::length(object.matrix.toGlm()[c] - g[c]), 1e-6f);
    ASSERT_EQ(object.points(), posed.mesh(o).pointsCount());
    for (unsigned i = 0; i < object.points(); ++i)
      EXPECT_EQ(toGlm((*object.point_list())[i]), posed.mesh(o).point(i)) << i;
    EXPECT_EQ(object.primitives(), in.object(o).primitives());
  }
}

// The geometry input is read at the frame asked for, not at the node's own
// frame: an animated input gives each frame its own points and hashes.
TEST_F(StakerigNodeTest, GeometryInputIsReadAtTheFrameAsked) {
  NodeRef moving = host.geometrySource([](double frame) {
    return box(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, float(frame), 0.0f)));
  });
  host.connect(node, 1, moving);
  host.setFrame(1.0);
  host.geometryAt(node, 1.0);
  auto& trg = op().transformRiggedGeo();
  // The source's matrix is the input's placement: world y of a point.
  const auto worldY = [&](double frame) {
    const rg::SceneHolder& scene = trg.sceneHolderAt(frame);
    return (scene.getInitialGlobalTransform() *
            glm::vec4(scene.riggedGeo().transformed().mesh(0).point(0), 1.0f))
        .y;
  };
  EXPECT_NEAR(worldY(5.0), 5.0f - 0.75f, 1e-5f);
  EXPECT_NEAR(worldY(1.0), 1.0f - 0.75f, 1e-5f);
  EXPECT_NE(trg.singleGeometryHashAt(5.0), trg.singleGeometryHashAt(1.0));
  EXPECT_EQ(op().outputContext().frame(), 1.0);
}

TEST_F(StakerigNodeTest, HelpTextNamesNodeVersionAndBuild) {
  const std::string expected =
      std::string("Stakerig  version 1.5.6 - ") + ui_strings::FORMATTED_BUILD_TIME +
      "\n\nStakerig is a powerful node for positioning a 3d object on an image.";
  EXPECT_EQ(std::string(op().node_help()), expected);
  EXPECT_STREQ(op().Class(), "Stakerig");
}

// A keyframe at frame 5 with a transform key, a focal key (mode 2) and a
// pin; removing it takes what the mode says.
TEST_F(StakerigNodeTest, RemovingAKeyframeTakesTheFocalKeyOnlyInVaryingMode) {
  struct Case {
    const char* mode;
    bool focalKeyGoes;
  };
  const Case cases[] = {{"focal length from camera", false},
                        {"custom constant focal length", false},
                        {"custom varying focal length", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    host.dialogs().setDefault(true);
    host.setEnum(node, "focal_length_mode", c.mode);
    host.setFrame(5.0);
    host.press(node, "center_geo");
    host.metaKey(node, TestHost::MetaKey::Add, 5.0);
    ASSERT_TRUE(host.hasKeyAt(node, "translate", 5.0));
    // A focal key at 5 that only the varying mode's removal may take.
    host.setKey(node, "focal_length", 5.0);
    {
      std::vector<hx::Pin> list;
      hx::detail::AnimatedPinsStorage& storage =
          static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob())
              ->storage()
              .pinsStorage();
      storage.addPin(5, hx::Pin(glm::vec2(320, 240), hx::SurfacePoint(), true));
    }
    ASSERT_EQ(pins().pinsCount(), 1u);
    host.metaKey(node, TestHost::MetaKey::Delete, 5.0);
    EXPECT_FALSE(host.hasKeyAt(node, "translate", 5.0));
    EXPECT_FALSE(host.hasKeyAt(node, "rotate", 5.0));
    EXPECT_EQ(pins().pinsCount(), 0u);
    EXPECT_EQ(host.hasKeyAt(node, "focal_length", 5.0), !c.focalKeyGoes);
    // Clean slate for the next mode.
    host.knob(node, "focal_length")->clear_animated(-1);
  }
}

// The automatic keyframe keys its caches by the background's hash at a
// frame: it must be that frame's image's, also right after a frame change
// when nothing has evaluated the input yet.
TEST_F(StakerigNodeTest, BackgroundHashIsThatOfTheFrameAsked) {
  sr::MagicKeyAdapter<sr::StakerigNode> adapter(op());
  host.setFrame(3.0);
  const DD::Image::Hash at3 = adapter.imageInputHash(3.0);
  const DD::Image::Hash at1 = adapter.imageInputHash(1.0);
  EXPECT_NE(at3, at1);
  EXPECT_EQ(at3, host.hashAt(bg, 3.0));
  EXPECT_EQ(at1, host.hashAt(bg, 1.0));
  host.setFrame(7.0);
  EXPECT_EQ(adapter.imageInputHash(7.0), host.hashAt(bg, 7.0));
}

TEST_F(StakerigNodeTest, GetStoredCallsTheFactoryOnlyForAnAbsentKey) {
  host.hashAt(node, 1.0);
  sr::MagicKeyAdapter<sr::StakerigNode> adapter(op());
  int calls = 0;
  const boost::function<boost::any()> factory = [&calls] {
    ++calls;
    return boost::any(41);
  };
  boost::any& first = adapter.getStored("k", factory);
  EXPECT_EQ(boost::any_cast<int>(first), 41);
  EXPECT_EQ(calls, 1);
  first = 42;
  // Present: the factory is ignored, even an empty one.
  EXPECT_EQ(boost::any_cast<int>(adapter.getStored("k", factory)), 42);
  EXPECT_EQ(boost::any_cast<int>(adapter.getStored("k", {})), 42);
  EXPECT_EQ(&adapter.getStored("k", {}), &first);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(adapter.getStored("absent", {}), boost::bad_function_call);
  EXPECT_FALSE(op().keyValueStorage()->contains("absent"));
  // The missing-mask hash is the same at every frame.
  EXPECT_EQ(adapter.mask2dInputHash(1.0), adapter.mask2dInputHash(30.0));
  EXPECT_EQ(adapter.mask2dInputHash(1.0).value(), ~std::uint64_t{0});
}

// "magic_keyframe" sits in the toolbar and reaches the automatic keyframe:
// an empty scene does nothing, a rigged one is refused with a dialog.
TEST_F(StakerigNodeTest, MagicKeyframeButtonReachesTheAutomaticKeyframe) {
  ASSERT_NE(host.knob(node, "magic_keyframe"), nullptr);
  host.disconnect(node, 1);
  const std::size_t undos = host.undoEntries().size();
  host.press(node, "magic_keyframe");
  EXPECT_TRUE(host.dialogs().log().empty());
  EXPECT_EQ(host.undoEntries().size(), undos);

  const std::string model = "/usr/share/assimp/models/FBX/huesitos.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  NodeRef reader = host.createNode("ReadRiggedGeo");
  host.setText(reader, "file_name", model);
  host.connect(node, 1, reader);
  host.press(node, "magic_keyframe");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_EQ(host.dialogs().log()[0].text, "Object detection for rigged geo is not supported.");
  EXPECT_FALSE(op().keyframesComponent().isKeyAt(1.0));
}

// Everything the node saves comes back from the script: pins, keyframes,
// the global and bone transforms, the focal-length mode and value, and so
// the output geometry.
TEST_F(StakerigNodeTest, ScriptRoundTripRestoresTheWholeNode) {
  const std::string model = "/usr/share/assimp/models/FBX/huesitos.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  // Sources of the test host are functions, not saved: the round trip uses
  // a file reader and the host's default background and camera.
  host.disconnect(node, 0);
  host.disconnect(node, 2);
  NodeRef reader = host.createNode("ReadRiggedGeo", "Reader1");
  host.setText(reader, "file_name", model);
  host.connect(node, 1, reader);
  host.geometryAt(node, 1.0);
  ASSERT_GT(op().transformRiggedGeo().sceneHolder().getBonesCount(), 1u);

  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  host.setValue(node, "focal_length", 42.0);
  host.setValue(node, "translate", 0.25, 1.0, 0);
  host.setValue(node, "rotate", 12.0, 1.0, 1);
  host.setValue(node, "translate", -0.5, 5.0, 2);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 5.0);
  host.table(node, "bone_transformations").editCell(1, ui_strings::COL_T_X_IDX, 0.3, 1.0);
  host.table(node, "bone_transformations").editCell(2, ui_strings::COL_R_Y_IDX, 15.0, 5.0);
  {
    hx::detail::AnimatedPinsStorage& storage =
        static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob())->storage().pinsStorage();
    storage.addPin(1, hx::Pin(glm::vec2(320.5f, 240.25f),
                              hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0u, 1u, 2u}}, true));
    storage.addPin(5, hx::Pin(glm::vec2(100.0f, 50.0f),
                              hx::SurfacePoint{{1.0f, 0.0f, 0.0f}, {3u, 4u, 5u}}, false));
  }
  const hx::detail::AnimatedPinsStorage pinsBefore = pins();
  const std::vector<double> keyframesBefore = op().keyframesComponent().allKeyFrames();
  const auto transformsAt = [&](double frame) {
    return op().transformRiggedGeo().allTransformationsAt(frame);
  };
  const auto at1 = transformsAt(1.0), at3 = transformsAt(3.0), at5 = transformsAt(5.0);
  // The edits took: bone 1 moved at 1, bone 2 turned at 5, the pose keyed.
  ASSERT_NEAR(at1[2].second.x, 0.3f, 1e-5f);
  ASSERT_NEAR(at5[3].first.y, glm::radians(15.0f), 1e-5f);
  ASSERT_NEAR(at1[0].second.x, 0.25f, 1e-6f);
  ASSERT_NEAR(at5[0].second.z, -0.5f, 1e-6f);
  const float focalBefore = op().cameraInputComponent().cameraFocalLengthAt(1.0);
  const DD::Image::Hash hashBefore = host.hashAt(node, 3.0);
  const DD::Image::GeometryList outBefore = host.geometryAt(node, 3.0);
  ASSERT_EQ(host.error(node), "");

  const std::string name = node->name();
  const std::string script = host.saveScript();
  // The pin knob has no script form: not written, and so nothing for the
  // load to complain about.
  EXPECT_EQ(script.find("knob controls"), std::string::npos) << script;
  EXPECT_TRUE(host.scriptDiagnostics().empty());
  host.loadScript(script);
  EXPECT_TRUE(host.scriptDiagnostics().empty());
  EXPECT_TRUE(host.knobErrors().empty());
  node = host.node(name);
  ASSERT_NE(node, nullptr);
  host.geometryAt(node, 1.0);

  EXPECT_TRUE(pins() == pinsBefore);
  EXPECT_EQ(op().keyframesComponent().allKeyFrames(), keyframesBefore);
  EXPECT_EQ(op().cameraInputComponent().cameraFocalLengthMode(), 1);
  EXPECT_FLOAT_EQ(op().cameraInputComponent().cameraFocalLengthAt(1.0), focalBefore);
  for (const auto& [frame, expected] :
       {std::make_pair(1.0, at1), std::make_pair(3.0, at3), std::make_pair(5.0, at5)}) {
    SCOPED_TRACE(frame);
    const auto restored = transformsAt(frame);
    ASSERT_EQ(restored.size(), expected.size());
    for (std::size_t i = 0; i < restored.size(); ++i) {
      EXPECT_LE(glm::length(restored[i].first - expected[i].first), 1e-5f) << i;
      EXPECT_LE(glm::length(restored[i].second - expected[i].second), 1e-5f) << i;
    }
  }
  EXPECT_EQ(host.hashAt(node, 3.0), hashBefore);
  const DD::Image::GeometryList outAfter = host.geometryAt(node, 3.0);
  ASSERT_EQ(outAfter.size(), outBefore.size());
  for (unsigned o = 0; o < outAfter.size(); ++o) {
    EXPECT_EQ(outAfter.object(o).matrix.toGlm(), outBefore.object(o).matrix.toGlm()) << o;
    ASSERT_EQ(outAfter.object(o).points(), outBefore.object(o).points()) << o;
    for (unsigned i = 0; i < outAfter.object(o).points(); ++i)
      ASSERT_EQ(toGlm((*outAfter.object(o).point_list())[i]),
                toGlm((*outBefore.object(o).point_list())[i]))
          << o << " " << i;
  }
}

}  // namespace
