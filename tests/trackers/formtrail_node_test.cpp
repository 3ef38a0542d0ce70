// The "Formtrail" node through the headless host with the product plug-in:
// its inputs and their second copies, the knob offer order, the geometry
// output, the help text, the adapters' own work (key-value store, 2D mask
// of the automatic keyframe, keyframe and result writers, export camera
// question) and a whole analyse, key and track session on a rendered clip.
#include "trackers/formtrail_node.h"

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/undo.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Geometry.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "ndk/Table_KnobI.h"
#include "rig/scene_holder_knob.h"
#include "rig/transformations_table_knob.h"
#include "pins/stakerig_knob.h"
#include "pins/stakerig_node_adapters.h"
#include "tests/trackers/support/duck_clip.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "trackers/formtrail_node_adapters.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;
using trackers::FormtrailNode;
using trackers::test::box;

constexpr int kW = 64;
constexpr int kH = 48;

// A grey plate whose level tells the frame.
cv::Mat plate(double frame) {
  return cv::Mat(kH, kW, CV_32FC4, cv::Scalar(0.1 + 0.001 * frame, 0.2, 0.3, 1.0));
}

// Alpha 0.5 in the left half, 0 in the right half.
cv::Mat halfMask(double) {
  cv::Mat m(kH, kW, CV_32FC4, cv::Scalar::all(0.0));
  m(cv::Rect(0, 0, kW / 2, kH)).setTo(cv::Scalar(0.5, 0.5, 0.5, 0.5));
  return m;
}

TestCamera camera() {
  TestCamera c;
  c.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 10.0f));
  return c;
}

class FormtrailNodeTest : public ::testing::Test {
 protected:
  FormtrailNodeTest() { host.loadPlugin(CORVANTA_PLUGIN); }

  void SetUp() override {
    bg = host.imageSource(plate, DD::Image::Format(kW, kH), {1, 100});
    mask = host.imageSource(halfMask, DD::Image::Format(kW, kH), {1, 100});
    geo = host.geometrySource([](double) { return box(); });
    cam = host.cameraSource([](double) { return camera(); });
    node = host.createNode("Formtrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.connect(node, 3, mask);
    host.setFrame(1.0);
  }

  // Writes made here through the adapters record their knobs into the
  // plug-in module's own undo grouping (the knobs are the module's): a
  // command of the node that opens an undo step closes that group while
  // the knobs still live.
  void TearDown() override {
    if (node) host.press(node, "unbreak_rotation");
  }

  FormtrailNode& op() { return trackers::test::formtrailOp(node); }

  std::vector<std::string> dialogs(char type) const {
    std::vector<std::string> out;
    for (const auto& d : host.dialogs().log())
      if (d.type == type) out.push_back(d.text);
    return out;
  }

  hx::detail::AnimatedPinsStorage& pins() {
    return static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob())
        ->storage()
        .pinsStorage();
  }

  TestHost host;
  NodeRef bg = nullptr;
  NodeRef mask = nullptr;
  NodeRef geo = nullptr;
  NodeRef cam = nullptr;
  NodeRef node = nullptr;
};

TEST_F(FormtrailNodeTest, InputsAreLabelledTypedAndSplit) {
  char buffer[64] = {0};
  const struct {
    int input;
    const char* label;
    int copies;
  } inputs[] = {{0, "bg", 2}, {1, "geo", 1}, {2, "cam", 1}, {3, "mask", 2}};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.input);
    EXPECT_STREQ(op().input_label(in.input, buffer), in.label);
    EXPECT_EQ(op().split_input(in.input), in.copies);
  }
  EXPECT_EQ(op().minimum_inputs(), 4);
  EXPECT_EQ(op().maximum_inputs(), 4);
  EXPECT_EQ(op().optional_input(), 3);
  for (int input : {0, 2, 3}) EXPECT_FALSE(op().test_input(input, nullptr)) << input;
  // A camera is no image, an image no camera and no geometry.
  EXPECT_THROW(host.connect(node, 0, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 3, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 2, bg), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 1, bg), ndk::testing::HostError);
  // Unconnected, bg, mask and cam fall back to the host's defaults.
  for (int input : {0, 2, 3}) host.disconnect(node, input);
  EXPECT_NE(dynamic_cast<DD::Image::Iop*>(op().getInput(0)), nullptr);
  EXPECT_NE(dynamic_cast<DD::Image::Iop*>(op().getInput(3)), nullptr);
  EXPECT_EQ(op().getInput(2), DD::Image::CameraOp::default_camera());
}

TEST_F(FormtrailNodeTest, InputsAtTheNodesFrameAreTheOrdinaryCopies) {
  host.hashAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  for (int input = 0; input < 4; ++input)
    EXPECT_EQ(op().putInputAt(1.0, input), op().getInput(input)) << input;
  EXPECT_EQ(host.gotoLog().size(), gotos);
}

// "bg" at 7, "mask" at 7, "bg" at 7 again: one re-application of the
// node's context, both served by their second copies at 7, the node's own
// frame unchanged; the image read is frame 7's.
TEST_F(FormtrailNodeTest, ImagesAtAnotherFrameMoveOnlyTheSecondCopiesOnce) {
  host.hashAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  DD::Image::Op* bgAt7 = op().putInputAt(7.0, 0);
  DD::Image::Op* maskAt7 = op().putInputAt(7.0, 3);
  DD::Image::Op* bgAgain = op().putInputAt(7.0, 0);
  ASSERT_NE(bgAt7, nullptr);
  ASSERT_NE(maskAt7, nullptr);
  EXPECT_EQ(host.gotoLog().size(), gotos + 1);
  EXPECT_EQ(bgAt7, bgAgain);
  EXPECT_EQ(bgAt7, op().input(op().inputNumber(0, 1)));
  EXPECT_EQ(maskAt7, op().input(op().inputNumber(3, 1)));
  EXPECT_EQ(bgAt7->outputContext().frame(), 7.0);
  EXPECT_EQ(maskAt7->outputContext().frame(), 7.0);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
  EXPECT_EQ(op().getInput(0)->outputContext().frame(), 1.0);
  cv::Mat_<cv::Vec3f> rgb;
  ASSERT_TRUE(op().imageInputComponent().loadBgRgbImageAt(7.0, rgb));
  EXPECT_NEAR(rgb(10, 10)[0], 0.107f, 1e-6f);
  EXPECT_EQ(op().outputContext().frame(), 1.0);
}

// Geometry and camera at another frame are the upstream ops at that frame;
// the node itself is not moved (its output, hashes and viewer stay).
TEST_F(FormtrailNodeTest, GeometryAndCameraAtAnotherFrameLeaveTheNodeWhereItWas) {
  host.hashAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  for (int input : {1, 2}) {
    SCOPED_TRACE(input);
    DD::Image::Op* at9 = op().putInputAt(9.0, input);
    ASSERT_NE(at9, nullptr);
    EXPECT_EQ(at9->outputContext().frame(), 9.0);
    EXPECT_EQ(op().outputContext().frame(), 1.0);
    EXPECT_EQ(op().getInput(input)->outputContext().frame(), 1.0);
  }
  EXPECT_EQ(host.gotoLog().size(), gotos);
}

TEST_F(FormtrailNodeTest, HelpTextNamesNodeVersionAndBuild) {
  const std::string expected =
      std::string("Formtrail  version 1.5.6 - ") + ui_strings::FORMATTED_BUILD_TIME +
      "\n\nUse Formtrail to track an object in a video using object's geometry. With Formtrail "
      "you can calculate a position and a rotation of the object in 3D space for every frame and "
      "export them as a TransformGeo node. Also you can track a camera by tracking a scene and "
      "exporting the result as a Camera node.\n\nTo track an object a camera may be used. You may "
      "create a camera node and manualy setup camera's position and focal length for simple "
      "video. Or you may use Nuke's CameraTracker.\n\nBefore tracking an object, connect the "
      "video, object's geometry and a camera object to the inputs and analyze the video. Then you "
      "may track the object by setting up object's positions and using the tools from the "
      "toolbar.";
  EXPECT_EQ(std::string(op().node_help()), expected);
  EXPECT_STREQ(op().Class(), "Formtrail");
}

// The tracking controller is offered a change first: its buttons end the
// offer there (the empty-geometry message is the controller's), a knob no
// component owns reaches the geometry-op base.
TEST_F(FormtrailNodeTest, TheControllerIsOfferedKnobsFirst) {
  host.disconnect(node, 1);
  host.setText(node, "analysis_file_name", trackers::test::duckClip().analysisPath);
  host.dialogs().clear();
  EXPECT_EQ(op().knob_changed(host.knob(node, "track_to_end")), 1);
  EXPECT_EQ(dialogs('!'), std::vector<std::string>{"The geometry is empty.\n"});
  EXPECT_EQ(op().knob_changed(host.knob(node, "display")), 0);
  // Every section is in the panel under its own name.
  for (const char* name :
       {"_formtrail_key_value_storage", "form_trail_toolbar", "track_to_end", "mask3d",
        "magic_keyframe", "center_geo", "controls", "focal_length_view", "center_view",
        "keyframes", "scene_holder", "analysis_file_name", "analyse", "focal_length_mode",
        "track_with_focal_length_estimation", "ignore_mask", "enable_motion_blur", "colors",
        "helpers_color", "surface_mask_color", "pins_color", "wireframe_color",
        "bone_pivots_color", "rotations_smoothing", "focal_length", "scale", "export_mode"})
    EXPECT_NE(op().knob(name), nullptr) << name;
}

// No op on "geo": nothing reads a missing op. The output is empty, the
// hashes are answered, and tracking says the geometry is empty.
TEST_F(FormtrailNodeTest, WithoutGeometryTheNodeAnswersAndTrackingRefuses) {
  host.disconnect(node, 1);
  const DD::Image::GeometryList out = host.geometryAt(node, 1.0);
  EXPECT_EQ(out.size(), 0u);
  const DD::Image::Hash before = op().transformRiggedGeo().singleGeometryHashAt(1.0);
  EXPECT_EQ(op().transformRiggedGeo().singleGeometryHashAt(1.0), before);
  EXPECT_TRUE(op().transformRiggedGeo().sceneHolder().empty());
  EXPECT_TRUE(op().transformRiggedGeo().transformedGeoAt(5.0).facesCount() == 0);
  host.setText(node, "analysis_file_name", trackers::test::duckClip().analysisPath);
  host.dialogs().clear();
  host.press(node, "track_to_end");
  EXPECT_EQ(dialogs('!'), std::vector<std::string>{"The geometry is empty.\n"});
}

TEST_F(FormtrailNodeTest, GetStoredMakesAValueOnceForBothAdapters) {
  host.hashAt(node, 1.0);
  trackers::FormtrailAdapter<FormtrailNode> tracker(op());
  sr::MagicKeyAdapter<FormtrailNode> magic(op());
  int calls = 0;
  const boost::function<boost::any()> factory = [&calls] {
    ++calls;
    return boost::any(41);
  };
  boost::any& first = tracker.getStored("k", factory);
  EXPECT_EQ(boost::any_cast<int>(first), 41);
  first = 42;
  EXPECT_EQ(boost::any_cast<int>(magic.getStored("k", factory)), 42);
  EXPECT_EQ(&magic.getStored("k", {}), &first);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(tracker.getStored("absent", {}), boost::bad_function_call);
  EXPECT_THROW(magic.getStored("absent", {}), boost::bad_function_call);
  EXPECT_FALSE(op().keyValueStorage()->contains("absent"));
}

// The 8-bit mask of the automatic keyframe: a pixel counts where the mask
// is not 0 (is 0 when inverted), with no threshold in between; without a
// mask the answer is false and the output is left alone.
TEST_F(FormtrailNodeTest, AutomaticKeyframeMaskIsTheTwoLevelMask) {
  sr::MagicKeyAdapter<FormtrailNode> magic(op());
  const struct {
    const char* mode;
    bool present;
    unsigned char left, right;
  } cases[] = {{"mask alpha", true, 255, 0},
               {"mask alpha inverted", true, 0, 255},
               {"none", false, 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    host.setEnum(node, "ignore_mask", c.mode);
    cv::Mat_<unsigned char> m8(3, 3, static_cast<unsigned char>(7));
    ASSERT_EQ(magic.load2dMaskAt(5.0, m8), c.present);
    if (!c.present) {
      EXPECT_EQ(m8.rows, 3);
      EXPECT_EQ(cv::countNonZero(m8 != 7), 0);
      continue;
    }
    ASSERT_EQ(m8.rows, kH);
    ASSERT_EQ(m8.cols, kW);
    EXPECT_EQ(m8(10, 5), c.left);
    EXPECT_EQ(m8(10, kW - 5), c.right);
    EXPECT_EQ(cv::countNonZero(m8 != 0 & m8 != 255), 0);
    EXPECT_EQ(op().outputContext().frame(), 1.0);
  }
}

// Keyframe writers per focal-length mode: a new keyframe keys the focal
// length only in the varying mode; removing a keyframe takes its pins;
// clearing a frame's results takes its focal key in every mode and keeps
// its pins.
TEST_F(FormtrailNodeTest, KeyframeAndResultWritersFollowTheFocalLengthMode) {
  host.dialogs().setDefault(true);
  sr::KFManagmentAdapter<FormtrailNode> keys(op());
  trackers::FormtrailAdapter<FormtrailNode> tracker(op());
  const struct {
    const char* mode;
    bool keysFocal;
  } cases[] = {{"focal length from camera", false},
               {"custom constant focal length", false},
               {"custom varying focal length", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    host.setEnum(node, "focal_length_mode", c.mode);
    host.knob(node, "focal_length")->clear_animated(-1);
    {
      cn::Undo undo;
      keys.setKeysAt(5.0, undo);
    }
    EXPECT_TRUE(host.hasKeyAt(node, "translate", 5.0));
    EXPECT_EQ(host.hasKeyAt(node, "focal_length", 5.0), c.keysFocal);

    pins().removePins();
    pins().addPin(5, hx::Pin(glm::vec2(20, 20), hx::SurfacePoint(), true));
    pins().addPin(6, hx::Pin(glm::vec2(30, 20), hx::SurfacePoint(), true));
    host.setKey(node, "focal_length", 6.0);
    host.setKey(node, "translate", 6.0);
    {
      cn::Undo undo;
      tracker.removeResultKeysAt(6.0, undo);
    }
    EXPECT_FALSE(host.hasKeyAt(node, "focal_length", 6.0));
    EXPECT_FALSE(host.hasKeyAt(node, "translate", 6.0));
    EXPECT_EQ(pins().pinsCount(), 2u);
    {
      cn::Undo undo;
      keys.removeKeysAt(5.0, undo);
    }
    EXPECT_FALSE(host.hasKeyAt(node, "translate", 5.0));
    EXPECT_FALSE(host.hasKeyAt(node, "focal_length", 5.0));
    // The pin with data at 5 only is gone; the other keeps frame 6's.
    ASSERT_EQ(pins().pinsCount(), 1u);
    const hx::Pin at6 = pins().pin(6, 0, [](const hx::SurfacePoint&) { return glm::vec2(1, 1); });
    EXPECT_EQ(at6.imgPos(), glm::vec2(30, 20));
    host.knob(node, "translate")->clear_animated(-1);
  }
}

// The export asks whether the camera is the node's own: always with a
// custom focal length, with the camera's only when no camera is connected.
TEST_F(FormtrailNodeTest, ExportCameraIsTheNodesOwnUnlessACameraGivesTheFocalLength) {
  host.dialogs().setDefault(true);
  sr::ExportingAdapter<FormtrailNode> exporting(op());
  const struct {
    const char* mode;
    bool connected;
    bool expected;
  } cases[] = {{"custom constant focal length", true, true},
               {"custom varying focal length", true, true},
               {"focal length from camera", true, false},
               {"focal length from camera", false, true},
               {"custom constant focal length", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.connected ? " connected" : " default camera"));
    if (c.connected)
      host.connect(node, 2, cam);
    else
      host.disconnect(node, 2);
    host.setEnum(node, "focal_length_mode", c.mode);
    EXPECT_EQ(exporting.isDefaultCameraOrNotConstantFL(), c.expected);
  }
}

TEST_F(FormtrailNodeTest, ATrackerNodeIsNoFaceTracker) {
  trackers::FormtrailAdapter<FormtrailNode> tracker(op());
  sr::Render2dAdapter<FormtrailNode> render(op());
  EXPECT_FALSE(tracker.faceTracking());
  EXPECT_EQ(tracker.faceModel(), nullptr);
  EXPECT_TRUE(tracker.faceModelArgsAt(1.0).empty());
  EXPECT_FALSE(render.textureAvailable());
  EXPECT_EQ(op().knob("textured_wireframe"), nullptr);
}

// Through the pin component's adapter too, a write of the global transform
// joins the caller's undo step: a caller other than a pin drag (centring,
// the automatic keyframe's fallbacks) stays undoable.
TEST_F(FormtrailNodeTest, PinSideGlobalTransformWritesAreUndoable) {
  host.geometryAt(node, 1.0);
  sr::StakerigAdapter<FormtrailNode> pinSide(op());
  const glm::vec3 before = op().transformRiggedGeo().globalTransformationAt(1.0).second;
  const std::size_t undos = host.undoEntries().size();
  {
    cn::Undo undo;
    pinSide.setGlobalTransformationAt(1.0, glm::vec3(0.0f, 0.2f, 0.0f),
                                      glm::vec3(0.5f, -0.25f, 1.0f), undo);
  }
  EXPECT_NEAR(op().transformRiggedGeo().globalTransformationAt(1.0).second.x, 0.5f, 1e-6f);
  ASSERT_EQ(host.undoEntries().size(), undos + 1);
  ASSERT_TRUE(host.undo());
  const auto restored = op().transformRiggedGeo().globalTransformationAt(1.0);
  EXPECT_EQ(restored.second, before);
  EXPECT_EQ(restored.first, glm::vec3(0.0f));
}

// The output: each object keeps the input's topology and per-vertex
// attributes, its points are the posed mesh's and its matrix is the
// tracked global transform of the frame.
TEST_F(FormtrailNodeTest, OutputCarriesTheTrackedTransformAndPassesAttributesThrough) {
  NodeRef attributed = host.geometrySource([](double) {
    TestGeometry g = box();
    for (const glm::vec3& p : g.points) g.normals.push_back(glm::normalize(p));
    for (std::size_t f = 0; f < g.faces.size(); ++f)
      for (std::size_t c = 0; c < g.faces[f].size(); ++c)
        g.uvs.push_back(glm::vec2(0.1f * float(f), 0.25f * float(c)));
    return g;
  });
  host.connect(node, 1, attributed);
  host.setValue(node, "translate", 0.5, 3.0, 0);
  host.setValue(node, "rotate", 30.0, 3.0, 1);
  host.setValue(node, "translate", -1.5, 6.0, 0);
  for (const double frame : {3.0, 6.0}) {
    SCOPED_TRACE(frame);
    host.setFrame(frame);
    const DD::Image::GeometryList in = host.geometryAt(attributed, frame);
    const DD::Image::GeometryList out = host.geometryAt(node, frame);
    ASSERT_EQ(host.error(node), "");
    ASSERT_EQ(out.size(), 1u);
    const glm::mat4 g = op().transformRiggedGeo().globalTransformationMatAt(frame);
    const auto& object = out.object(0);
    for (int c = 0; c < 4; ++c) EXPECT_LE(glm::length(object.matrix.toGlm()[c] - g[c]), 1e-6f);
    ASSERT_EQ(object.points(), in.object(0).points());
    for (unsigned i = 0; i < object.points(); ++i) {
      const auto& a = (*object.point_list())[i];
      const auto& b = (*in.object(0).point_list())[i];
      EXPECT_EQ(glm::vec3(a.x, a.y, a.z), glm::vec3(b.x, b.y, b.z)) << i;
    }
    for (const char* name : {"N", "uv"}) {
      SCOPED_TRACE(name);
      const DD::Image::Attribute* a = object.get_attribute(name);
      const DD::Image::Attribute* b = in.object(0).get_attribute(name);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(*a == *b);
    }
  }
  EXPECT_GT(glm::length(op().transformRiggedGeo().globalTransformationMatAt(3.0)[3] -
                        op().transformRiggedGeo().globalTransformationMatAt(6.0)[3]),
            1.0f);
}

// A rigged input: the output's points carry the bone pose of the frame.
TEST_F(FormtrailNodeTest, OutputPointsCarryTheBonePose) {
  const std::string model = "/usr/share/assimp/models/FBX/huesitos.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  NodeRef reader = host.createNode("ReadRiggedGeo");
  host.setText(reader, "file_name", model);
  host.connect(node, 1, reader);
  host.geometryAt(node, 1.0);
  ASSERT_GT(op().transformRiggedGeo().sceneHolder().getBonesCount(), 1u);
  const DD::Image::GeometryList rest = host.geometryAt(node, 1.0);
  host.table(node, "bone_transformations").editCell(1, ui_strings::COL_R_Z_IDX, 40.0, 1.0);
  const DD::Image::GeometryList out = host.geometryAt(node, 1.0);
  ASSERT_EQ(host.error(node), "");
  const rg::Geo& posed = op().transformRiggedGeo().transformedGeoAt(1.0);
  ASSERT_GE(out.size(), posed.meshesCount());
  float moved = 0.0f;
  for (unsigned o = 0; o < posed.meshesCount(); ++o) {
    ASSERT_EQ(out.object(o).points(), posed.mesh(o).pointsCount());
    for (unsigned i = 0; i < out.object(o).points(); ++i) {
      const auto& p = (*out.object(o).point_list())[i];
      const auto& r = (*rest.object(o).point_list())[i];
      EXPECT_EQ(glm::vec3(p.x, p.y, p.z), posed.mesh(o).point(i));
      moved = std::max(moved, glm::length(glm::vec3(p.x - r.x, p.y - r.y, p.z - r.z)));
    }
  }
  EXPECT_GT(moved, 1e-3f);
}

// The user fixes bones in the node's bone table, as on a "TransformRiggedGeo"
// node: a row selection, the fix buttons and the flag cells reach the table
// the tracker reads its fixed degrees of freedom from, stay over frame
// changes and come back from the script.
TEST_F(FormtrailNodeTest, BoneTableSelectionFixButtonsAndFlagCellsStick) {
  const std::string model = "/usr/share/assimp/models/FBX/animation_with_skeleton.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  // Sources of the test host are not saved: the script round trip below
  // keeps the file reader only.
  for (int input : {0, 2, 3}) host.disconnect(node, input);
  NodeRef reader = host.createNode("ReadRiggedGeo", "Reader1");
  host.setText(reader, "file_name", model);
  host.geometryAt(reader, 1.0);
  host.press(reader, "animation_load");
  host.connect(node, 1, reader);
  host.openPanel(node, true);
  host.select(node, true);
  host.setFrame(5.0);
  host.geometryAt(node, 5.0);
  const std::size_t bones = op().transformRiggedGeo().sceneHolder().getBonesCount();
  ASSERT_GE(bones, 3u);
  const auto holder = [&] { return op().transformRiggedGeo().sceneHolderKnob(); };
  const auto table = [&] {
    TestHost::TableEdit t = host.table(node, "bone_transformations");
    // The host edits the very table the rig transform reads.
    EXPECT_EQ(&t.table(), holder()->bonesTransformationsTable());
    return t;
  };
  const auto enabled = [&](const char* name) {
    return !host.knob(node, name)->flag(DD::Image::Knob::DISABLED);
  };
  const auto flags = [&](int row) { return holder()->getTransformationFixedFlags(row); };
  const std::vector<bool> byDefault{false, false, false, true, true, true};
  const std::vector<bool> fixed(6, true), unfixed(6, false);
  const std::vector<bool> rxFixed{true, false, false, true, true, true};
  for (int row = 0; row < 3; ++row) ASSERT_EQ(flags(row), byDefault) << row;
  EXPECT_FALSE(enabled("fix_selected"));

  table().selectRows({0, 2});
  host.setFrame(7.0);
  host.geometryAt(node, 7.0);
  EXPECT_EQ(table().table().selectedRows(), (std::vector<int>{0, 2}));
  EXPECT_TRUE(enabled("fix_selected"));
  EXPECT_TRUE(enabled("unfix_selected"));
  EXPECT_FALSE(enabled("to_default_selected"));
  host.press(node, "fix_selected");
  EXPECT_EQ(flags(0), fixed);
  EXPECT_EQ(flags(2), fixed);
  EXPECT_EQ(flags(1), byDefault);
  EXPECT_FALSE(enabled("fix_selected"));
  EXPECT_TRUE(enabled("to_default_selected"));
  // One flag cell of an unselected row: the rotation about x.
  table().editCell(1, ui_strings::COL_R_X_IDX + 1, 1.0);
  EXPECT_EQ(flags(1), rxFixed);
  host.press(node, "unfix_selected");
  EXPECT_EQ(flags(0), unfixed);
  EXPECT_EQ(flags(2), unfixed);

  // The tracker sees the edits: the global six, then six per bone.
  const auto expectDoF = [&] {
    const std::vector<bool> dof = trackers::FormtrailAdapter<FormtrailNode>(op()).fixedDoF();
    ASSERT_EQ(dof.size(), 6u + 6u * bones);
    for (std::size_t bone = 0; bone < bones; ++bone) {
      const int row = *holder()->rowOfBone(bone);
      const std::vector<bool>& expected = row == 0 || row == 2 ? unfixed
                                          : row == 1           ? rxFixed
                                                               : byDefault;
      const std::vector<bool> got(dof.begin() + 6 + 6 * bone, dof.begin() + 12 + 6 * bone);
      EXPECT_EQ(got, expected) << "bone " << bone << ", row " << row;
    }
  };
  expectDoF();

  const std::string name = node->name();
  host.loadScript(host.saveScript());
  EXPECT_TRUE(host.scriptDiagnostics().empty());
  EXPECT_TRUE(host.knobErrors().empty());
  node = host.node(name);
  ASSERT_NE(node, nullptr);
  host.geometryAt(node, 1.0);
  expectDoF();
  table().selectRows({1});
  EXPECT_EQ(table().table().selectedRows(), (std::vector<int>{1}));
  host.press(node, "to_default_selected");
  EXPECT_EQ(flags(1), byDefault);
  EXPECT_TRUE(host.diagnostics().empty()) << host.diagnostics().front();
}

// An animated "ReadRiggedGeo" upstream: the geometry of any frame is read
// at that frame, so that a run tracks each frame with its own shape, and
// reading it leaves the node at its own frame. With the input's bone pose
// loaded into the node's bone table at those frames the node reproduces
// the input there.
TEST_F(FormtrailNodeTest, DeformingGeometryIsReadAtEachFrameWithoutMovingTheNode) {
  const std::string model = "/usr/share/assimp/models/FBX/animation_with_skeleton.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  NodeRef reader = host.createNode("ReadRiggedGeo");
  host.setText(reader, "file_name", model);
  host.geometryAt(reader, 1.0);
  host.press(reader, "animation_load");
  host.connect(node, 1, reader);
  host.setFrame(1.0);
  host.geometryAt(node, 1.0);
  const double frames[] = {1.0, 10.0, 20.0};
  // The input's points in world space at each frame.
  std::vector<std::vector<glm::vec3>> expected;
  for (const double frame : frames) {
    const DD::Image::GeometryList list = host.geometryAt(reader, frame);
    const glm::mat4 matrix = list.object(0).matrix.toGlm();
    std::vector<glm::vec3> points;
    for (unsigned i = 0; i < list.object(0).points(); ++i) {
      const auto& p = (*list.object(0).point_list())[i];
      points.emplace_back(matrix * glm::vec4(p.x, p.y, p.z, 1.0f));
    }
    expected.push_back(points);
  }
  const auto worst = [](const std::vector<glm::vec3>& a, const std::vector<glm::vec3>& b) {
    float w = 0.0f;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) w = std::max(w, glm::length(a[i] - b[i]));
    return w;
  };
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (const glm::vec3& p : expected[0]) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const float size = glm::length(hi - lo);
  ASSERT_GT(worst(expected[0], expected[1]), 1e-2f * size) << "no motion";
  ASSERT_GT(worst(expected[0], expected[2]), 1e-2f * size) << "no motion";

  // The user loads the input's bone pose into the node at each frame.
  for (const double frame : frames) {
    host.setFrame(frame);
    host.press(node, "reset_bones");
  }
  host.setFrame(1.0);
  host.geometryAt(node, 1.0);
  const std::size_t gotos = host.gotoLog().size();
  trackers::FormtrailAdapter<FormtrailNode> tracker(op());
  for (const std::size_t k : {1u, 2u, 0u, 2u}) {
    SCOPED_TRACE(frames[k]);
    const rg::Geo& shape = tracker.transformedGeoAt(frames[k]);
    ASSERT_GE(shape.meshesCount(), 1u);
    ASSERT_EQ(shape.mesh(0).pointsCount(), expected[k].size());
    const std::vector<glm::vec3> got(shape.mesh(0).points().begin(), shape.mesh(0).points().end());
    EXPECT_LE(worst(got, expected[k]), 1e-4f * size) << "model size " << size;
    EXPECT_EQ(op().putInputAt(frames[k], 1)->outputContext().frame(), frames[k]);
    EXPECT_EQ(op().outputContext().frame(), 1.0);
  }
  EXPECT_EQ(host.gotoLog().size(), gotos);
}

// In a copy of the node that is not the active one only the user tracks
// and the keyframes build anything: no wireframe, no pins, no handles.
TEST_F(FormtrailNodeTest, InactiveNodeOnlyUpdatesTheTimeline) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  host.press(node, "center_geo");
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 4.0);
  auto& viewer = host.viewer(node);
  const auto keysShown = [&] { return host.knob(node, "keyframes")->keyframesDisplayed(); };
  host.openPanel(node, true);
  host.select(node, true);
  viewer.redraw();
  EXPECT_FALSE(viewer.handles().empty());
  EXPECT_GT(cv::countNonZero(viewer.pixels().reshape(1)), 0);
  EXPECT_TRUE(keysShown());
  EXPECT_EQ(host.timelineKeys(node), (std::set<int>{1, 4}));

  NodeRef other = host.createNode("Formtrail");
  host.openPanel(other, true);
  host.select(other, true);
  host.openPanel(node, false);
  viewer.redraw();
  EXPECT_TRUE(viewer.handles().empty());
  EXPECT_FALSE(keysShown());
  EXPECT_EQ(cv::countNonZero(viewer.pixels().reshape(1)), 0);
}

// Everything a tracking session leaves in the node comes back from the
// script: keys of the global and bone transforms, keyframes, pins, the
// analysis file name and the smoothing, and so the same output geometry.
TEST_F(FormtrailNodeTest, ScriptRoundTripRestoresTheSession) {
  const std::string model = "/usr/share/assimp/models/FBX/huesitos.fbx";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "assimp-testmodels is not installed";
  // Sources of the test host are functions, not saved: the round trip uses
  // a file reader and the host's default background and camera.
  for (int input : {0, 2, 3}) host.disconnect(node, input);
  NodeRef reader = host.createNode("ReadRiggedGeo", "Reader1");
  host.setText(reader, "file_name", model);
  host.connect(node, 1, reader);
  host.geometryAt(node, 1.0);
  ASSERT_GT(op().transformRiggedGeo().sceneHolder().getBonesCount(), 1u);

  host.setText(node, "analysis_file_name", "/tmp/some clip.analysis.zip");
  host.setValue(node, "rotations_smoothing", 0.35);
  host.setValue(node, "z_translation_smoothing", 0.6);
  host.setValue(node, "translate", 0.25, 1.0, 0);
  host.setValue(node, "rotate", 12.0, 1.0, 1);
  host.setValue(node, "translate", -0.5, 5.0, 2);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 5.0);
  host.table(node, "bone_transformations").editCell(1, ui_strings::COL_T_X_IDX, 0.3, 3.0);
  pins().addPin(1, hx::Pin(glm::vec2(320.5f, 240.25f),
                           hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0u, 1u, 2u}}, true));
  pins().addPin(5, hx::Pin(glm::vec2(100.0f, 50.0f),
                           hx::SurfacePoint{{1.0f, 0.0f, 0.0f}, {3u, 4u, 5u}}, false));
  const hx::detail::AnimatedPinsStorage pinsBefore = pins();
  const std::vector<double> keyframesBefore = op().keyframesComponent().allKeyFrames();
  const std::vector<double> keysBefore = op().transformRiggedGeo().knobsKeyFrames();
  ASSERT_EQ(keyframesBefore, (std::vector<double>{1.0, 5.0}));
  const auto smoothingBefore = op().trackingController().smoothingCoeffs();
  DD::Image::Hash hashes[2];
  DD::Image::GeometryList outs[2];
  for (int i = 0; i < 2; ++i) {
    hashes[i] = host.hashAt(node, i == 0 ? 3.0 : 5.0);
    outs[i] = host.geometryAt(node, i == 0 ? 3.0 : 5.0);
  }
  ASSERT_EQ(host.error(node), "");

  const std::string name = node->name();
  host.loadScript(host.saveScript());
  EXPECT_TRUE(host.scriptDiagnostics().empty());
  EXPECT_TRUE(host.knobErrors().empty());
  node = host.node(name);
  ASSERT_NE(node, nullptr);
  host.geometryAt(node, 1.0);

  EXPECT_TRUE(pins() == pinsBefore);
  EXPECT_EQ(op().keyframesComponent().allKeyFrames(), keyframesBefore);
  EXPECT_EQ(op().transformRiggedGeo().knobsKeyFrames(), keysBefore);
  EXPECT_EQ(op().precalcComponent().getAnalysisFilename(), "/tmp/some clip.analysis.zip");
  const auto smoothing = op().trackingController().smoothingCoeffs();
  EXPECT_FLOAT_EQ(smoothing.rotations, smoothingBefore.rotations);
  EXPECT_FLOAT_EQ(smoothing.zTranslation, smoothingBefore.zTranslation);
  EXPECT_NEAR(smoothing.rotations, 0.35, 1e-6);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host.hashAt(node, i == 0 ? 3.0 : 5.0), hashes[i]);
    const DD::Image::GeometryList out = host.geometryAt(node, i == 0 ? 3.0 : 5.0);
    ASSERT_EQ(out.size(), outs[i].size());
    for (unsigned o = 0; o < out.size(); ++o) {
      EXPECT_EQ(out.object(o).matrix.toGlm(), outs[i].object(o).matrix.toGlm()) << o;
      ASSERT_EQ(out.object(o).points(), outs[i].object(o).points()) << o;
      for (unsigned p = 0; p < out.object(o).points(); ++p) {
        const auto& a = (*out.object(o).point_list())[p];
        const auto& b = (*outs[i].object(o).point_list())[p];
        ASSERT_EQ(glm::vec3(a.x, a.y, a.z), glm::vec3(b.x, b.y, b.z)) << o << " " << p;
      }
    }
  }
}

}  // namespace

