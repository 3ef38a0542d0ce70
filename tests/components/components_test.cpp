/*
 * Runs the plug-in's camera, keyframe, export and image-loading components inside a test host and
 * checks what a user or a script would see. A fixture loads the plug-ins and makes one node; tests
 * set knobs, connect sources and press buttons, then read back knob values, dialogs, script calls
 * and undo entries. A second fixture builds on it for image loading: it wraps a generated source
 * in an adapter, so that loaded pixels can be compared with the input and warnings land on the
 * node's own panel. Dialog and script logs gather up, so tests that count entries clear them
 * first.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <boost/make_shared.hpp>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "host/framework/image_loading.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "host/scripts/snippets.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Node.h"
#include "ndk/OutputContext.h"
#include "ndk/testing/Sources.h"
#include "ndk/testing/TestHost.h"
#include "tests/components/plugin/components_probe.h"
#include "tracking/precalc/image_conditioning.h"

namespace {

using ndk::testing::TestHost;

// Loads both plug-ins and creates the node Comp1 before each test. The host is a member, so a test
// starts with its own nodes, logs and undo history. The helpers look things up through node at
// each call, so they follow it when a test points it at a reloaded node; a knob or operator
// reference kept from before would not.
class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.loadPlugin(COMPONENTS_TEST_PLUGIN);
    host.loadPlugin(CORVANTA_PLUGIN);
    node = host.createNode("ComponentsTest", "Comp1");
  }
  DD::Image::Knob* knob(const std::string& name) { return host.knob(node, name); }
  comptest::ComponentsProbe& probe() {
    // Casting to a reference throws std::bad_cast when the operator is not the probe, so a wrong
    // node ends the test instead of giving a null to dereference.
    return dynamic_cast<comptest::ComponentsProbe&>(*node->uiOp());
  }
  cn::CameraInput& cam() { return probe().cameraInput(); }
  TestHost host;
  ndk::testing::NodeRef node = nullptr;
};

// A camera that is the same at every frame: 35 mm focal length, unrotated, standing at (1, 2, 10).
// The world matrix is the camera's placement, so its translation is also the centre about which
// the scale test expects the object to grow.
ndk::testing::TestCamera camera35(double) {
  ndk::testing::TestCamera c;
  c.focalMm = 35.0;
  c.world = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 10));
  return c;
}

TEST_F(ComponentsTest, NewNodeSwitchedToCustomModeTakesTheCameraFocalInMm) {
  for (const char* mode : {"custom constant focal length", "custom varying focal length"}) {
    SCOPED_TRACE(mode);
    // A fresh node for each mode: what counts is the value written by the first switch away from
    // the camera's focal length. On a reused node the second mode would already find 35 in the
    // knob.
    ndk::testing::NodeRef n = host.createNode("ComponentsTest");
    host.connect(n, 1, host.cameraSource(camera35));
    host.setEnum(n, "focal_length_mode", mode);
    EXPECT_FLOAT_EQ(host.knob(n, "focal_length")->get_value(), 35.0f);
  }
}

TEST_F(ComponentsTest, LeavingVaryingModeWithTwoKeysAsksAndDeclineRestoresPreviousMode) {
  host.setEnum(node, "focal_length_mode", "custom varying focal length");
  host.setValue(node, "focal_length", 20.0, 1.0);
  host.setValue(node, "focal_length", 30.0, 5.0);
  ASSERT_GE(knob("focal_length")->getKeyCount(), 2);
  // The answer has to be queued before the switch, because the question comes up while setEnum is
  // still running.
  host.dialogs().answer('?', {false});
  host.dialogs().clear();
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].text,
            "Going to the constant focal length mode will erase keyframes from varying mode!");
  // The knob holds the index of the entry, 0 for the camera and 2 for varying, so a declined
  // switch must put 2 back. The curve must still be animated, since declining means that no key is
  // erased.
  EXPECT_EQ(knob("focal_length_mode")->get_value(), 2.0);
  EXPECT_TRUE(knob("focal_length")->is_animated());

  // From mode 0 with keys left over: declining goes back to mode 0.
  host.setEnum(node, "focal_length_mode", "focal length from camera");
  // Leftover keys alone bring up the question, even though the mode being left is the camera's.
  // Expecting 0 here and 2 above shows that the mode before the switch is restored, not a fixed
  // one.
  host.dialogs().answer('?', {false});
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  EXPECT_EQ(knob("focal_length_mode")->get_value(), 0.0);
}

TEST_F(ComponentsTest, LeavingVaryingModeWithOneKeyAsksNothingAndKeepsTheValue) {
  host.setEnum(node, "focal_length_mode", "custom varying focal length");
  host.setValue(node, "focal_length", 42.0, host.frame());
  ASSERT_EQ(knob("focal_length")->getKeyCount(), 1);
  host.dialogs().clear();
  // One key can become the constant without loss: 42 stays as the value, the animation goes, and
  // so there is nothing to ask about.
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  EXPECT_TRUE(host.dialogs().log().empty());
  EXPECT_FALSE(knob("focal_length")->is_animated());
  EXPECT_FLOAT_EQ(knob("focal_length")->get_value(), 42.0f);
}

TEST_F(ComponentsTest, ScaleChangeKeepsProjectedObjectInPlace) {
  host.connect(node, 1, host.cameraSource(camera35));
  host.setValue(node, "translate", 1.0, 3.0, 0);
  host.setValue(node, "translate", -2.0, 3.0, 2);
  host.setValue(node, "translate", 0.5, 7.0, 1);
  // Read before the scale changes, since that rewrites the curve. Frame 3 has no y key of its own;
  // y comes from the curve made by the key at frame 7, which is why the pose is taken from the
  // knob and not written out as literals.
  const auto t3 =
      glm::vec3(knob("translate")->get_value_at(3.0, 0), knob("translate")->get_value_at(3.0, 1),
                knob("translate")->get_value_at(3.0, 2));
  host.setValue(node, "scale", 2.0);
  const glm::vec3 c(1, 2, 10);
  // An object keeps its picture when its size and its offset from the camera centre grow by the
  // same factor k. The new translation is c + k (t - c), or c (1 - k) + k t. With k = 2, x goes
  // from 1 to -1 + 2 = 1 and z from -2 to -10 - 4 = -14.
  const glm::vec3 expected = c * (1.0f - 2.0f) + t3 * 2.0f;
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(knob("translate")->get_value_at(3.0, i), expected[i], 1e-4);
}

TEST_F(ComponentsTest, ToolbarAddOnExistingKeyframeDoesNothingDeleteIsOneUndoStep) {
  host.metaKey(node, TestHost::MetaKey::Add, 4.0);
  ASSERT_TRUE(knob("translate")->is_key_at(4.0));
  ASSERT_TRUE(probe().keyframes().isKeyAt(4.0));
  // Taking the translate key away while the keyframe list still holds frame 4 gives the second Add
  // something to betray itself by: if it did any work, the key would come back or an undo entry
  // would appear.
  knob("translate")->remove_key_at(4.0);
  const std::size_t entries = host.undoEntries().size();
  host.metaKey(node, TestHost::MetaKey::Add, 4.0);
  EXPECT_FALSE(knob("translate")->is_key_at(4.0));  // nothing asked of the node
  EXPECT_EQ(host.undoEntries().size(), entries);
  // The key returns so that Delete has to clear frame 4 in two places, the list and the translate
  // curve. Both removals must form one undo entry, so that a single undo brings both back.
  knob("translate")->set_key(4.0);
  host.metaKey(node, TestHost::MetaKey::Delete, 4.0);
  EXPECT_FALSE(probe().keyframes().isKeyAt(4.0));
  EXPECT_FALSE(knob("translate")->is_key_at(4.0));
  EXPECT_EQ(host.undoEntries().size(), entries + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_TRUE(probe().keyframes().isKeyAt(4.0));
  EXPECT_TRUE(knob("translate")->is_key_at(4.0));
}

TEST_F(ComponentsTest, ToolbarDeletesAKeyframeAFloatCannotHold) {
  const double frame = 16777217.0;  // 2^24 + 1: no float holds it
  probe().addKeyframe(frame);
  std::set<float> shown;
  dynamic_cast<DD::Image::MetaKeyFrameDelegate*>(
      knob("meta_keyframes")->metaKeyFrameKnob()->delegate())
      ->getKeyFrames(nullptr, shown);
  ASSERT_EQ(shown.size(), 1u);
  // The frame travels as a float. 16777217 lies halfway between two floats and rounds to 16777216,
  // so Delete receives a number that equals no stored double and has to find the key by the float
  // its frame turns into.
  host.metaKey(node, TestHost::MetaKey::Delete, *shown.begin());
  EXPECT_TRUE(probe().keyframes().allKeyFrames().empty());
  // A frame a whole float step away is another frame.
  probe().addKeyframe(100.25);
  // Floats between 64 and 128 are 1/131072 apart, so this is the very next float after 100.25.
  // Matching with a tolerance would delete a key at a frame nobody pointed to.
  host.metaKey(node, TestHost::MetaKey::Delete, 100.25f + 1.0f / 131072.0f);
  EXPECT_TRUE(probe().keyframes().isKeyAt(100.25));
}

TEST_F(ComponentsTest, SwitchToVaryingModeKeysFocalExactlyAtKeyframes) {
  // The current frame is not a keyframe, so a switch that also keyed the current frame would be
  // caught by the count of 2 and by the check at 5. Both keys must carry the constant 40 that was
  // in force before the switch.
  host.setFrame(5.0);
  for (double f : {2.0, 9.0}) probe().addKeyframe(f);
  host.setValue(node, "focal_length", 40.0);
  host.setEnum(node, "focal_length_mode", "custom varying focal length");
  DD::Image::Knob* fl = knob("focal_length");
  EXPECT_EQ(fl->getKeyCount(), 2);
  EXPECT_TRUE(fl->is_key_at(2.0));
  EXPECT_TRUE(fl->is_key_at(9.0));
  EXPECT_FALSE(fl->is_key_at(5.0));
  EXPECT_FLOAT_EQ(fl->get_value_at(2.0), 40.0f);
}

TEST_F(ComponentsTest, TimelineMarksFollowActivityAtTheNextPass) {
  probe().addKeyframe(3.0);
  DD::Image::Knob* keys = knob("keyframes");
  EXPECT_FALSE(keys->keyframesDisplayed());
  // The marks depend on activity and not on the key alone: adding frame 3 shows nothing, the first
  // press shows it and the second press hides it again.
  host.press(node, "active");  // active, then a viewer pass
  EXPECT_TRUE(keys->keyframesDisplayed());
  EXPECT_EQ(host.timelineKeys(node).count(3), 1u);
  host.press(node, "active");
  EXPECT_FALSE(keys->keyframesDisplayed());
}

TEST_F(ComponentsTest, KeyframesAndFocalSurviveAScriptRoundTrip) {
  host.setEnum(node, "focal_length_mode", "custom varying focal length");
  host.setValue(node, "focal_length", 33.5, host.frame());
  probe().addKeyframe(12.5);
  host.press(node, "set_bones");
  // The choice is set to something so that its absence from the script below means that it is not
  // saved, and not merely that it was left at a default.
  host.setEnum(node, "export_mode", "Camera         ");
  const std::string script = host.saveScript();
  host.loadScript(script);
  // Look the node up again by name after the load; the pointer held until now belongs to the
  // script that was replaced, and the fixture's helpers all work through this member.
  node = host.node("Comp1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  EXPECT_EQ(knob("focal_length_mode")->get_value(), 2.0);
  EXPECT_FLOAT_EQ(knob("focal_length")->get_value_at(host.frame()), 33.5f);
  EXPECT_TRUE(probe().keyframes().isKeyAt(12.5));
  EXPECT_EQ(script.find("export_mode"), std::string::npos);
}

// The aperture widens by 1 mm a frame, so a conversion that reads the camera at the wrong frame
// gives a visibly different number. At frame 10 it is 30 mm.
ndk::testing::TestCamera apertureByFrame(double frame) {
  ndk::testing::TestCamera c;
  c.focalMm = 35.0;
  c.hapertureMm = 20.0 + frame;
  return c;
}

TEST_F(ComponentsTest, ModeZeroProjectionIsTheCameraWithPixelAspect) {
  host.connect(
      node, 0,
      host.imageSource([](double) { return cv::Mat(48, 64, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)); },
                       DD::Image::Format(64, 48, 2.0)));
  host.connect(node, 1, host.cameraSource(camera35));
  const glm::mat4 own = cam().cameraUnchangedProjMatAt(1.0);
  const glm::mat4 used = cam().cameraProjMatAt(1.0);
  // A focal length in pixels is image width times focal length over horizontal aperture, the last
  // two in mm: 64 * 35 / 24.576 = 91.146.
  EXPECT_FLOAT_EQ(own[0][0], 64.0f * 35.0f / 24.576f);
  EXPECT_EQ(used[0][0], own[0][0]);
  // Pixels twice as wide as high mean that the same height covers twice as many of them, so the y
  // factor doubles while x and depth stay as the camera gives them. The glm index is column first,
  // then row.
  EXPECT_EQ(used[1][1], own[1][1] * 2.0f);
  EXPECT_EQ(used[2][2], own[2][2]);
  EXPECT_TRUE(knob("focal_length")->flag(DD::Image::Knob::DISABLED));
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  EXPECT_FALSE(knob("focal_length")->flag(DD::Image::Knob::DISABLED));
  host.setValue(node, "focal_length", 70.0);
  // 70 mm is twice the camera's 35, which doubles x. The next line expects four times the camera's
  // x factor for y: two from the focal length and two from the pixel aspect.
  EXPECT_FLOAT_EQ(cam().cameraProjMatAt(1.0)[0][0], 2.0f * own[0][0]);
  EXPECT_FLOAT_EQ(cam().cameraProjMatAt(1.0)[1][1], 4.0f * own[0][0]);
}

// An anamorphic plate (pixel aspect 2) under a square lens whose window is
// moved off the centre: the node's projection lands where the host's
// to_format * projection puts a point, in the camera's mode and with the
// node's own focal length.
TEST_F(ComponentsTest, AnamorphicProjectionKeepsAnOffCentrePrincipalPoint) {
  const DD::Image::Format format(64, 48, 2.0);
  host.connect(
      node, 0,
      host.imageSource([](double) { return cv::Mat(48, 64, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)); },
                       format));
  // fy = 2 fx: the lens is square, the plate's pixels twice as wide as high.
  const ndk::testing::TestCamera lens = ndk::testing::pinholeCamera(80.0, 160.0, 41.0, 35.5, format);
  const auto camera = host.cameraSource([lens](double) { return lens; });
  host.connect(node, 1, camera);
  auto* op = dynamic_cast<DD::Image::CameraOp*>(camera->uiOp());
  // A Nuke operator works out its state when it is validated, so this has to come before
  // projection() is read.
  op->validate(true);
  DD::Image::Matrix4 toFormat;
  DD::Image::CameraOp::to_format(toFormat, &format);
  // The reference is built from the host's own pieces. Matrices act on column vectors, so the
  // projection is applied first and the mapping to the format's pixels after it.
  const glm::mat4 hosts = (toFormat * op->projection()).toGlm();
  // Three points in front of the camera, which looks along negative z: two off the axis on
  // opposite sides and at different depths, and one on the axis. Comparing after the divide by w
  // keeps the test free of any common scale in the matrices.
  const glm::vec4 points[] = {{0.3f, -0.2f, -2.0f, 1.0f}, {-1.0f, 0.5f, -4.0f, 1.0f}, {0, 0, -1, 1}};
  for (const glm::vec4& x : points) {
    const glm::vec4 expected = hosts * x, used = cam().cameraProjMatAt(1.0) * x;
    EXPECT_NEAR(used.x / used.w, expected.x / expected.w, 1e-3);
    EXPECT_NEAR(used.y / used.w, expected.y / expected.w, 1e-3);
  }
  // The principal point stays with the node's focal length (twice the
  // camera's: the picture doubles about it).
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  host.setValue(node, "focal_length", 160.0);
  for (const glm::vec4& x : points) {
    const glm::vec4 expected = hosts * x, used = cam().cameraProjMatAt(1.0) * x;
    // Distances are taken from the principal point, for that is the point the picture grows about.
    // The first point has x / -z = 0.15, which puts it 80 * 0.15 = 12 pixels right of 41; at twice
    // the focal length it must be 24 pixels right. Growing about the image centre instead would
    // shift every point.
    EXPECT_NEAR(used.x / used.w - 41.0f, 2.0f * (expected.x / expected.w - 41.0f), 1e-3);
    EXPECT_NEAR(used.y / used.w - 35.5f, 2.0f * (expected.y / expected.w - 35.5f), 1e-3);
  }
}

TEST_F(ComponentsTest, ConstantModeConvertsAtTheWrittenFrame) {
  host.connect(node, 1, host.cameraSource(apertureByFrame));
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  ASSERT_TRUE(cam().setCameraFocalLengthAt(10.0, 1000.0f));
  // 1000 pixels at frame 10, with an aperture of 30 mm and an image 640 wide, are 1000 * 30 / 640
  // = 46.875 mm. Frame 1's aperture of 21 mm would have given 32.8125, so the value proves which
  // frame was read.
  EXPECT_NEAR(knob("focal_length")->get_value(), 1000.0 * 30.0 / 640.0, 1e-3);
  EXPECT_FALSE(knob("focal_length")->is_animated());
}

TEST_F(ComponentsTest, CameraWithoutPositiveFocalConvertsNothingAndWarns) {
  host.connect(node, 1, host.cameraSource([](double) {
    ndk::testing::TestCamera c;
    c.focalMm = 0.0;
    return c;
  }));
  host.setEnum(node, "focal_length_mode", "custom constant focal length");
  host.setValue(node, "focal_length", 25.0);
  // With a camera focal length of zero there is no ratio between pixels and mm to convert by. The
  // call must answer false, leave the knob at 25 and raise the warning, so that a caller who
  // ignores the answer still has the old value.
  EXPECT_FALSE(cam().setCameraFocalLengthAt(1.0, 1000.0f));
  EXPECT_FLOAT_EQ(knob("focal_length")->get_value(), 25.0f);
  cn::WarningsManager& panel = dynamic_cast<cn::ImageInputI&>(*node->uiOp()).warningsManager();
  EXPECT_EQ(panel.activeWarnings().count(cn::BAD_CAMERA_FOCAL_KEY), 1u);
}

TEST_F(ComponentsTest, FocalLengthViewFollowsCameraOrKnob) {
  host.connect(node, 1, host.cameraSource(camera35));
  // The view is read and not set: in the camera mode it gives the camera's 35 at any frame asked
  // for, and in varying mode it follows the knob's curve, which is 40 at its key on frame 11.
  EXPECT_FLOAT_EQ(knob("focal_length_view")->get_value_at(4.0), 35.0f);
  host.setEnum(node, "focal_length_mode", "custom varying focal length");
  host.setValue(node, "focal_length", 20.0, 1.0);
  host.setValue(node, "focal_length", 40.0, 11.0);
  EXPECT_FLOAT_EQ(knob("focal_length_view")->get_value_at(11.0), 40.0f);
}

TEST(Curves, ValuesKeepEveryFloatDigit) {
  glm::mat4 m(1.0f);
  // The float nearest to 1234.567 is about 1234.5670166, so nine digits print 1234.56702. Nine
  // significant digits are enough to read back the same float; six would write 1234.57 and move
  // the object.
  m[3][0] = 1234.567f;
  const std::string text = cn::matricesToCurves(1, {m});
  // Column 3, row 0 of the glm matrix turns up as the fourth curve of the first group, so the text
  // runs by rows while glm stores by columns. Searching backwards from position 0 can match only
  // at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{{curve x1 1} {curve x1 0} {curve x1 0} {curve x1 1234.56702}}", 0), 0u)
      << text;
}

TEST_F(ComponentsTest, ExportAxisRunsModuleTextAndOneCall) {
  host.press(node, "set_bones");
  host.setEnum(node, "export_mode", "Axis         ");
  host.python().clearCalls();
  host.dialogs().answer('?', {false});
  host.press(node, "export");
  ASSERT_FALSE(host.python().calls().empty());
  // The whole module text goes first and the call follows on a new line, so the called function is
  // defined by the same script that uses it.
  EXPECT_EQ(host.python().calls()[0].text,
            std::string(scripts::exportScript()) +
                "\nCorvantaExportingUtils.export_axis(nuke.thisNode(), True)");
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(ComponentsTest, BoneMenuAndBoneExportSamplesEveryFrame) {
  host.setValue(node, "bone_count", 2);
  host.press(node, "set_bones");
  const auto& items = knob("export_mode")->enumerationKnob()->menu();
  ASSERT_EQ(items.size(), 7u);  // five modes, then one entry per bone
  EXPECT_EQ(items[5], "bone 'Bone0'         ");
  host.setValue(node, "translate", 1.0, 10.0, 0);
  host.setValue(node, "translate", 2.0, 12.0, 0);
  // Index 6 is the second bone, as the five modes take 0 to 4 and Bone0 takes 5.
  host.setEnum(node, "export_mode", items[6]);
  EXPECT_TRUE(knob("link_output")->flag(DD::Image::Knob::DISABLED));
  host.python().clearCalls();
  host.press(node, "export");
  ASSERT_EQ(host.python().calls().size(), 1u);
  const std::string& text = host.python().calls()[0].text;
  // A curve is written as its first frame, marked x, followed by one value per frame. Keys at 10
  // and 12 must give three samples, with the unkeyed frame 11 between them; the second curve
  // checked here rises by one each frame.
  EXPECT_NE(text.find("{curve x10 1 1 1}"), std::string::npos) << text;
  EXPECT_NE(text.find("{curve x10 10 11 12}"), std::string::npos) << text;
}

// Keys far apart are refused with a message instead of sampling every
// frame between them; keys at the end of the frame range export without
// the frame counter overflowing.
TEST_F(ComponentsTest, BoneExportBoundsItsSpanAndCountsFramesIn64Bits) {
  host.setValue(node, "bone_count", 1);
  host.press(node, "set_bones");
  const auto& items = knob("export_mode")->enumerationKnob()->menu();
  ASSERT_EQ(items.size(), 6u);
  host.setEnum(node, "export_mode", items[5]);
  host.setValue(node, "translate", 1.0, 10.0, 0);
  // Both end frames count, so keys this far apart span one frame more than the limit. That is the
  // smallest span to be refused, and the 100001 in the message goes with a limit of 100000.
  host.setValue(node, "translate", 2.0, 10.0 + cn::Exporting::kMaxBoneExportFrames, 0);
  host.python().clearCalls();
  host.dialogs().clear();
  host.press(node, "export");
  EXPECT_TRUE(host.python().calls().empty());
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_NE(host.dialogs().log()[0].text.find("span 100001 frames"), std::string::npos)
      << host.dialogs().log()[0].text;

  // Both keys must go, or the span would reach from frame 10 to the new keys and be refused again.
  knob("translate")->remove_key_at(10.0 + cn::Exporting::kMaxBoneExportFrames);
  knob("translate")->remove_key_at(10.0);
  // The last key sits on the largest int. A 32-bit counter would have to step to 2147483648 to
  // leave the loop after it, which it cannot hold; the export must still end after two samples.
  const double top = std::numeric_limits<int>::max();
  host.setValue(node, "translate", 3.0, top - 1.0, 0);
  host.setValue(node, "translate", 4.0, top, 0);
  host.dialogs().clear();
  host.press(node, "export");
  EXPECT_TRUE(host.dialogs().log().empty());
  ASSERT_EQ(host.python().calls().size(), 1u);
  const std::string& text = host.python().calls()[0].text;
  // Two frames from the first key: the diagonal's curves hold two ones.
  EXPECT_NE(text.find("{curve x2147483646 1 1}"), std::string::npos) << text.substr(text.size() - 400);
  EXPECT_TRUE(host.python().calls()[0].ok);
}

// A failing export script is shown to the user with the host's reason.
TEST_F(ComponentsTest, AFailedExportIsReportedToTheUser) {
  host.press(node, "set_bones");
  host.setEnum(node, "export_mode", "Axis         ");
  // Scripts matching this pattern now fail with the given reason; the backslash makes the dot
  // match a dot only. The reason has to reach the user word for word behind the fixed opening.
  host.python().on(R"(CorvantaExportingUtils\.export_axis)", {false, "NameError: name 'nuke' is not defined"});
  host.dialogs().answer('?', {false});
  host.dialogs().clear();
  host.press(node, "export");
  // The whole log is searched instead of expecting a single entry, because the export may also put
  // up a question and only the report matters here.
  bool reported = false;
  for (const auto& d : host.dialogs().log())
    reported = reported || (d.type == '!' && d.text == "The export failed: NameError: name 'nuke' is not defined");
  EXPECT_TRUE(reported);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(ComponentsTest, CreatingThePseudoNodeShowsTheMessageAndFails) {
  host.dialogs().clear();
  const auto before = host.nodes().size();
  // The refusal shows in three ways: an exception for the caller, one message for the user and an
  // unchanged node count, so no half-made node stays in the script.
  EXPECT_THROW(host.createNode("Corvanta"), ndk::testing::CreationFailed);
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_EQ(host.dialogs().log()[0].text, ui_strings::constructCorvantaNodeErrorString());
  EXPECT_EQ(host.nodes().size(), before);
}

TEST_F(ComponentsTest, HelperNodeGivesTheBackgroundPixelsUnchanged) {
  cv::Mat img(48, 64, CV_32FC3);
  // The values run from -0.5 to 1.5, so a clamp to the unit range anywhere on the way would show.
  // The largest difference must be exactly zero, not just small.
  cv::randu(img, -0.5, 1.5);
  host.connect(node, 0, host.imageSource([img](double) { return img; }, DD::Image::Format(64, 48)));
  ndk::testing::NodeRef helper = host.asImage(node);
  cv::Mat out = host.imageAt(helper, 1.0, DD::Image::Mask_RGB);
  // cv::norm throws on matrices of different sizes, so the size is settled before the comparison.
  ASSERT_EQ(out.rows, 48);
  EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
}

}  // namespace

namespace {

// Gives the image loader its two needs from two nodes: operators come from the source, warnings go
// to the panel of the owner. It keeps plain pointers and owns neither node, so both have to
// outlive it.
class ImageAdapter : public cn::ImageInputI {
 public:
  ImageAdapter(DD::Image::Node* source, DD::Image::Node* owner) : source_(source), owner_(owner) {}
  DD::Image::Op* imageInput() const override { return source_->uiOp(); }
  DD::Image::Op* imageInputAt(double frame) const override {
    return source_->opAt(DD::Image::OutputContext(frame));
  }
  // The test node's own panel (the plug-in keeps its own registry of
  // panels, so it is reached through the node).
  cn::WarningsManager& warningsManager() override {
    // The cast is to a reference and so throws if the owner's operator has no panel to offer.
    return dynamic_cast<cn::ImageInputI&>(*owner_->uiOp()).warningsManager();
  }

 private:
  DD::Image::Node* source_;
  DD::Image::Node* owner_;
};

class ImageInputTest : public ComponentsTest {
 protected:
  cn::ImageInput input(const cv::Mat& img) {
    // Copying a cv::Mat shares its pixels, so the source gets a clone. Otherwise a test that wrote
    // to img later would change the frames the host serves.
    cv::Mat copy = img.clone();
    source =
        host.imageSource([copy](double) { return copy; }, DD::Image::Format(img.cols, img.rows));
    adapter = boost::make_shared<ImageAdapter>(source, node);
    return cn::ImageInput(adapter);
  }
  // The panel belongs to the node and not to one input, so a warning stays up after input is
  // called again. Tests that loop over cases hide it first, or one case would answer for the next.
  bool warned() {
    return adapter->warningsManager().activeWarnings().count("ABNORMAL_IMAGE_VALUES") != 0;
  }
  ndk::testing::NodeRef source = nullptr;
  boost::shared_ptr<ImageAdapter> adapter;
};

TEST(GreyWeights, AreTheRec709WeightsWithTheirBitPatterns) {
  const std::uint32_t bits[3] = {0x3e59c27fu, 0x3f371498u, 0x3d93d641u};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t b;
    // The stored bits are compared, since a float comparison with tolerance would let a
    // neighbouring value through, and that could change the last digit of a grey pixel. memcpy
    // reads the bits without breaking the aliasing rules.
    std::memcpy(&b, &cn::math::RGB_TO_GRAY_COEFFS[i], sizeof b);
    EXPECT_EQ(b, bits[i]) << i;
  }
}

TEST_F(ImageInputTest, GreyOfRedIsRedAndGreyOfRgbIsLuma) {
  cv::Mat img(30, 40, CV_32FC3);
  cv::randu(img, 0.0, 1.0);
  cn::ImageInput in = input(img);
  cv::Mat_<float> grey;
  // Grey of a single colour channel is that channel unscaled, so the difference from red must be
  // exactly zero, while the mix of three below is allowed a rounding error of 1e-6.
  ASSERT_TRUE(in.loadBGGrayscaleImageAt(3.0, grey, DD::Image::ChannelSet(DD::Image::Chan_Red)));
  std::vector<cv::Mat> ch;
  cv::split(img, ch);
  EXPECT_EQ(cv::norm(grey, ch[0], cv::NORM_INF), 0.0);
  ASSERT_TRUE(in.loadBGGrayscaleImageAt(3.0, grey, DD::Image::Mask_RGB));
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  // Dividing by the sum of the weights keeps neutral pixels as they are: when red, green and blue
  // are all v, the result is v even if the weights do not add up to exactly 1.
  const float sum = w[0] + w[1] + w[2];
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Vec3f p = img.at<cv::Vec3f>(y, x);
      ASSERT_NEAR(grey(y, x), (w[0] * p[0] + w[1] * p[1] + w[2] * p[2]) / sum, 1e-6f);
    }
  EXPECT_FALSE(warned());
}

TEST_F(ImageInputTest, ValuesJustAboveOneWarnZeroOneAndNanDoNot) {
  struct Case {
    float value;
    bool warns;
  } cases[] = {
      {1.0000001f, true}, {-1e-7f, true}, {0.0f, false}, {1.0f, false}, {std::nanf(""), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cv::Mat img(8, 8, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    // One green value among 64 pixels has to be enough. 1.0000001f becomes the next float above 1,
    // so the check has no slack at that end. A NaN is neither below 0 nor above 1 and must not
    // warn.
    img.at<cv::Vec3f>(3, 4)[1] = c.value;
    cn::ImageInput in = input(img);
    // The node keeps its warnings from case to case; without this a case that should stay silent
    // would see the one raised before it.
    adapter->warningsManager().hideWarning("ABNORMAL_IMAGE_VALUES");
    cv::Mat_<cv::Vec3f> rgb;
    ASSERT_TRUE(in.loadBgRgbImageAt(2.0, rgb));
    EXPECT_EQ(warned(), c.warns);
  }
}

TEST_F(ImageInputTest, WarningTextIsShownAsItIsBrokenAtItsLineFeed) {
  cv::Mat img(4, 4, CV_32FC3, cv::Scalar(2, 2, 2));
  cn::ImageInput in = input(img);
  cv::Mat_<float> grey;
  ASSERT_TRUE(in.loadBGGrayscaleImage(grey, DD::Image::Mask_RGB));
  ASSERT_TRUE(warned());
  const std::string shown =
      "Some input pixel values are less than 0 or greater than 1.\nIt may decrease tracking quality";
  // The same text is expected in two places, the panel's record and the knob the user sees, with a
  // real line feed and not an escaped one.
  EXPECT_EQ(adapter->warningsManager().activeWarnings().at("ABNORMAL_IMAGE_VALUES").text, shown);
  EXPECT_EQ(knob("warning_message")->get_text(), shown);
}

TEST_F(ImageInputTest, GreyOfNoColourChannelIsRefusedWithAWarning) {
  cv::Mat img(4, 4, CV_32FC4, cv::Scalar(0.2, 0.3, 0.4, 0.5));
  cn::ImageInput in = input(img);
  cv::Mat_<float> grey;
  // Alpha has no part in grey, so a set of alpha alone leaves nothing to mix and the weights would
  // add up to zero. The call refuses it. Alpha is read by its own loader, which gives the fourth
  // channel back unchanged as 0.5.
  EXPECT_FALSE(in.loadBGGrayscaleImage(grey, DD::Image::ChannelSet(DD::Image::Chan_Alpha)));
  EXPECT_EQ(adapter->warningsManager().activeWarnings().count(cn::NO_COLOUR_CHANNELS_KEY), 1u);
  cv::Mat_<float> alpha;
  ASSERT_TRUE(in.loadBGAlpfa(alpha));
  EXPECT_FLOAT_EQ(alpha(1, 2), 0.5f);
}

}  // namespace

namespace {

std::vector<std::string> menuOf(DD::Image::Knob* k) { return k->enumerationKnob()->menu(); }

TEST_F(ComponentsTest, ExportMenuWithoutAndWithBones) {
  // Until bones are set there is nothing to choose and the button is disabled. Pressing it all the
  // same must not send anything to Python.
  EXPECT_TRUE(menuOf(knob("export_mode")).empty());
  EXPECT_TRUE(knob("export")->flag(DD::Image::Knob::DISABLED));  // nothing to export yet
  host.python().clearCalls();
  host.press(node, "export");
  EXPECT_TRUE(host.python().calls().empty());

  host.press(node, "set_bones");
  // The entries carry trailing blanks, and these belong to the text: tests that pick a mode pass
  // the same string, blanks included.
  const std::vector<std::string> plain = {"TransformGeo         ", "Axis         ",
                                          "Camera         ", "tracked Camera         "};
  EXPECT_EQ(menuOf(knob("export_mode")), plain);
  EXPECT_FALSE(knob("export")->flag(DD::Image::Knob::DISABLED));

  host.setValue(node, "bone_count", 1);
  host.press(node, "set_bones");
  // A bone adds the rigged entry in third place and its own entry at the end, which moves Camera
  // from index 2 to 3. Code that remembers an entry by number would pick another mode after the
  // bones change.
  const std::vector<std::string> rigged = {"TransformGeo         ",       "Axis         ",
                                           "TransformRiggedGeo         ", "Camera         ",
                                           "tracked Camera         ",     "bone 'Bone0'         "};
  EXPECT_EQ(menuOf(knob("export_mode")), rigged);
  host.setEnum(node, "export_mode", rigged[5]);
  // A bone entry disables linking, and going back to an ordinary mode has to enable it again.
  EXPECT_TRUE(knob("link_output")->flag(DD::Image::Knob::DISABLED));
  host.setEnum(node, "export_mode", rigged[1]);
  EXPECT_FALSE(knob("link_output")->flag(DD::Image::Knob::DISABLED));

  // Other bones with the same modes: the bone entries follow.
  host.setValue(node, "bone_count", 3);
  host.press(node, "set_bones");
  // Five modes and three bones make eight entries, so index 7 is the third bone, Bone2. A menu
  // rebuilt only when the modes change would still end at Bone0.
  EXPECT_EQ(menuOf(knob("export_mode")).size(), 8u);
  EXPECT_EQ(menuOf(knob("export_mode"))[7], "bone 'Bone2'         ");
}

TEST_F(ComponentsTest, CameraModeAsksForTrackedCameraOnlyWithConnectedCameraInModeZero) {
  host.press(node, "set_bones");
  host.setEnum(node, "export_mode", "Camera         ");
  // The question makes sense only when the camera is both connected and in use. A custom focal
  // length, or no camera at all, must lead straight to the plain camera export.
  struct Case {
    bool connect;
    const char* mode;
    bool asks;
  } cases[] = {{true, "focal length from camera", true},
               {true, "custom constant focal length", false},
               {false, "focal length from camera", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.connect)
      host.connect(node, 1, host.cameraSource(camera35));
    else
      host.disconnect(node, 1);
    host.setEnum(node, "focal_length_mode", c.mode);
    host.dialogs().clear();
    host.python().clearCalls();
    // A yes is queued in every case. Where the question comes up it turns the export into the
    // tracked one; elsewhere it must have no effect, and the plain export runs without a dialog.
    host.dialogs().answer('?', {true});
    host.press(node, "export");
    if (c.asks) {
      ASSERT_EQ(host.dialogs().log().size(), 1u);
      EXPECT_EQ(host.dialogs().log()[0].text,
                "You have a connected camera and don't use custom focal length. Do you want to "
                "export tracked "
                "Camera instead?");
      ASSERT_EQ(host.python().calls().size(), 1u);
      EXPECT_NE(host.python().calls()[0].text.find("export_tracked_camera(nuke.thisNode(), True)"),
                std::string::npos);
    } else {
      EXPECT_TRUE(host.dialogs().log().empty());
      ASSERT_EQ(host.python().calls().size(), 1u);
      EXPECT_NE(host.python().calls()[0].text.find("export_camera(nuke.thisNode(), True)"),
                std::string::npos);
    }
  }
}

TEST_F(ComponentsTest, TransformGeoWithDefaultCameraAsksOnceForACamera) {
  host.press(node, "set_bones");
  host.dialogs().clear();
  host.python().clearCalls();
  // No camera is connected and no mode was picked, so the first entry, TransformGeo, is exported.
  // The yes must add the camera as a second script call after the geometry, and the camera export
  // must not ask anything further.
  host.dialogs().answer('?', {true});
  host.press(node, "export");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].text,
            "You are using the default camera or custom focal length, would you like to export a "
            "Camera node too?");
  ASSERT_EQ(host.python().calls().size(), 2u);
  EXPECT_NE(host.python().calls()[0].text.find("export_transform_geo("), std::string::npos);
  EXPECT_NE(host.python().calls()[1].text.find("export_camera("), std::string::npos);
}

TEST_F(ComponentsTest, FailingExportReleasesTheScriptLock) {
  host.press(node, "set_bones");
  // The pattern is found in the text of the first call, so the export fails at once. The lock
  // taken around it must still be given back, or the depth would stay above zero.
  host.python().on("CorvantaExportingUtils", ndk::Backend::ScriptResult{false, "boom"});
  host.dialogs().answer('?', {false});
  host.press(node, "export");
  ASSERT_FALSE(host.python().calls().empty());
  EXPECT_FALSE(host.python().calls()[0].ok);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(ComponentsTest, CamRotateIsTheCameraRotationInTheObjectFrame) {
  host.connect(node, 1, host.cameraSource([](double) {
    ndk::testing::TestCamera c;
    c.world = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5)), glm::radians(30.0f),
                          glm::vec3(0, 1, 0));
    return c;
  }));
  host.setValue(node, "rotate", 10.0, 1.0, 0);
  host.setValue(node, "translate", 1.0, 1.0, 0);
  const glm::mat4 g = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)),
                                  glm::radians(10.0f), glm::vec3(1, 0, 0));
  const glm::mat4 v = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5)),
                                  glm::radians(30.0f), glm::vec3(0, 1, 0));
  // The camera's placement seen from the object: the inverse of the object's world matrix times
  // the camera's world matrix. v is where the camera stands, not a view matrix, so it is not
  // inverted.
  const glm::mat4 m = glm::inverse(g) * v;
  // The quaternion cast expects a pure rotation, which holds because neither matrix carries a
  // scale. glm gives the angles in radians and the knob holds degrees.
  const glm::vec3 deg = glm::degrees(glm::eulerAngles(glm::quat_cast(glm::mat3(m))));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(knob("cam_rotate")->get_value_at(1.0, i), deg[i], 1e-3) << i;
    // Column 3 holds the translation. The camera at (0, 0, 5) is (-1, 0, 5) from the object at (1,
    // 0, 0); turned back by 10 degrees about x this becomes about (-1, 0.868, 4.924).
    EXPECT_NEAR(knob("cam_translate")->get_value_at(1.0, i), m[3][i], 1e-4) << i;
  }
  // A worked value: the object rotated 10 degrees about x, the camera 30
  // about y, so the relative rotation is not a single axis.
  EXPECT_GT(std::abs(deg.x), 1.0f);
}

TEST_F(ComponentsTest, ExportTextCompilesAsPython) {
  // Without an interpreter there is nothing to check, so the test is skipped and does not count as
  // a failure.
  if (std::system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  host.setValue(node, "bone_count", 1);
  host.press(node, "set_bones");
  host.setValue(node, "translate", 1.0, 10.0, 0);
  host.setValue(node, "translate", 1.0, 12.0, 0);
  host.python().clearCalls();
  // A no keeps the geometry export from adding a camera export. That leaves one script call for
  // each press and the two calls counted below.
  host.dialogs().answer('?', {false});
  host.press(node, "export");  // TransformGeo
  host.setEnum(node, "export_mode", menuOf(knob("export_mode")).back());
  host.press(node, "export");  // the bone
  ASSERT_EQ(host.python().calls().size(), 2u);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "components_export_py";
  std::filesystem::create_directories(dir);
  // A stub in place of the host's module. The command changes into this directory because python3
  // -c looks there for imports, and compile only parses the text, so the functions it calls need
  // not exist.
  std::ofstream(dir / "nuke.py") << "def thisNode():\n    return None\n";
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::filesystem::path file = dir / ("export" + std::to_string(i) + ".py");
    // The unnamed stream closes at the end of the statement, so the text is on disk before Python
    // opens the file.
    std::ofstream(file) << host.python().calls()[i].text << "\n";
    const std::string cmd = "cd '" + dir.string() +
                            "' && python3 -c \"import sys, nuke; compile(open('" + file.string() +
                            "').read(), 'export', 'exec')\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << host.python().calls()[i].text.substr(0, 200);
  }
}

TEST_F(ComponentsTest, HelperNodeRefusesOtherInputsAndPassesDefaultInput) {
  ndk::testing::NodeRef helper = host.createNode("TRGWithImageInputToImage");
  EXPECT_STREQ(helper->uiOp()->node_help(),
               "Helper inner node for converting some of Corvanta nodes to image. ");
  ndk::testing::NodeRef image =
      host.imageSource([](double) { return cv::Mat(4, 4, CV_32FC3, cv::Scalar(1, 1, 1)); });
  // The helper takes the plug-in's own node on input 0 and nothing else tried here: a plain image,
  // a null operator and input 1 are all turned down.
  EXPECT_THROW(host.connect(helper, 0, image), ndk::testing::HostError);
  EXPECT_FALSE(helper->uiOp()->test_input(0, nullptr));
  EXPECT_FALSE(helper->uiOp()->test_input(1, node->uiOp()));
  EXPECT_TRUE(helper->uiOp()->test_input(0, node->uiOp()));
  // Unconnected: the host's default (black) input goes through.
  host.setDefaultFormat(DD::Image::Format(16, 8));
  // The size of the result shows where it came from: with nothing connected, the picture takes the
  // 16 by 8 default format set just before.
  cv::Mat out = host.imageAt(helper, 1.0, DD::Image::Mask_RGB);
  ASSERT_EQ(out.rows, 8);
  ASSERT_EQ(out.cols, 16);
  // countNonZero takes one channel only, so the three are laid side by side by reshape and counted
  // together.
  EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
}

}  // namespace

namespace {

// Projects the corners of a unit cube placed by the given pose. The glm helpers multiply on the
// right, so a corner is scaled first, then turned about x, y and z, and moved last. The pair holds
// the rotation in radians first and the translation second, as poseAt returns it. Bits 0, 1 and 2
// of i pick the side on x, y and z: i = 5 is (0.5, -0.5, 0.5).
std::vector<glm::vec2> projectedCorners(cn::CameraInput& cam,
                                        const std::pair<glm::vec3, glm::vec3>& rt, float scale,
                                        double frame) {
  glm::mat4 g = glm::translate(glm::mat4(1.0f), rt.second);
  g = glm::rotate(g, rt.first.z, glm::vec3(0, 0, 1));
  g = glm::rotate(g, rt.first.y, glm::vec3(0, 1, 0));
  g = glm::rotate(g, rt.first.x, glm::vec3(1, 0, 0));
  g = glm::scale(g, glm::vec3(scale));
  const glm::mat4 vp = cam.cameraViewProjMatAt(frame);
  std::vector<glm::vec2> out;
  for (int i = 0; i < 8; ++i) {
    const glm::vec4 p =
        vp * g * glm::vec4(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f, 1.0f);
    out.emplace_back(p.x / p.w, p.y / p.w);
  }
  return out;
}

// Reads both knobs at one frame. Rotation is keyed in degrees and returned in radians, ready for
// glm, and comes first in the pair; swapping the two would compile, as both are vec3.
std::pair<glm::vec3, glm::vec3> poseAt(DD::Image::Knob* t, DD::Image::Knob* r, double frame) {
  glm::vec3 rot, tr;
  for (int c = 0; c < 3; ++c) {
    tr[c] = float(t->get_value_at(frame, c));
    rot[c] = glm::radians(float(r->get_value_at(frame, c)));
  }
  return {rot, tr};
}

TEST_F(ComponentsTest, ScaleChangeKeepsProjectedCornersAtEveryKey) {
  host.connect(node, 1, host.cameraSource([](double frame) {
    ndk::testing::TestCamera c;
    // The camera moves with the frame, so each key has its own centre to scale about. Using one
    // frame's camera for all keys would make the corners of the others drift.
    c.world = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3 * frame, 1, 12)),
                          glm::radians(5.0f), glm::vec3(0, 1, 0));
    return c;
  }));
  const double frames[] = {2, 6, 9};
  for (double f : frames) {
    host.setValue(node, "translate", 0.2 * f, f, 0);
    host.setValue(node, "translate", -0.4, f, 1);
    host.setValue(node, "translate", -1.0 - 0.1 * f, f, 2);
    host.setValue(node, "rotate", 7.0 * f, f, 1);
  }
  // The corners are recorded at scale 1 before the knob changes, because the change rewrites the
  // translate keys they are computed from.
  std::vector<std::vector<glm::vec2>> before;
  for (double f : frames)
    before.push_back(
        projectedCorners(cam(), poseAt(knob("translate"), knob("rotate"), f), 1.0f, f));
  host.setValue(node, "scale", 2.0);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(frames[i]);
    const auto after = projectedCorners(cam(), poseAt(knob("translate"), knob("rotate"), frames[i]),
                                        2.0f, frames[i]);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_LT(glm::length(after[k] - before[i][k]), 1e-3f);
    // The pose itself must have moved. Doubling the size carries the object away from the camera
    // by its old distance, more than 13 units at frame 2, so 0.5 is passed with plenty to spare.
    EXPECT_GT(glm::length(poseAt(knob("translate"), knob("rotate"), frames[i]).second -
                          glm::vec3(0.2 * frames[i], -0.4, -1.0 - 0.1 * frames[i])),
              0.5f);
  }
}

// Frame 3 keys x only: its y and z come from the curves through frame 1's
// keys, and must be read as they were before frame 1 is rewritten.
TEST_F(ComponentsTest, ScaleChangeReadsEveryKeyBeforeWritingAny) {
  host.connect(node, 1, host.cameraSource([](double) {
    ndk::testing::TestCamera c;
    c.world = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 10));
    return c;
  }));
  host.setValue(node, "translate", 1.0, 1.0, 0);
  host.setValue(node, "translate", 0.5, 1.0, 1);
  host.setValue(node, "translate", -2.0, 1.0, 2);
  host.setValue(node, "translate", 0.0, 3.0, 0);
  host.setValue(node, "scale", 2.0);
  // With the camera at (0, 0, 10) and a factor of 2 the new translation is 2t - c. Frame 1 goes
  // from (1, 0.5, -2) to (2, 1, -14). Frame 3 starts from (0, 0.5, -2) and gives (0, 1, -14); read
  // after frame 1 was rewritten, it would start from (0, 1, -14) and end at (0, 2, -38).
  const struct {
    double frame;
    glm::vec3 translation;
  } expected[] = {{1.0, {2, 1, -14}}, {3.0, {0, 1, -14}}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.frame);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(knob("translate")->get_value_at(e.frame, c), e.translation[c], 1e-5) << c;
  }
}

TEST_F(ComponentsTest, ScaleChangeFromZeroOrWithoutKeysWritesNothing) {
  host.setValue(node, "scale", 2.0);  // no keys
  EXPECT_FALSE(knob("translate")->is_animated());
  EXPECT_EQ(knob("translate")->get_value(0), 0.0);
  host.setValue(node, "scale", 0.0);
  host.setValue(node, "translate", 3.0, 4.0, 0);
  // The keys move by the ratio of new to old scale, and 5 / 0 has no value, so the key has to stay
  // at 3.
  host.setValue(node, "scale", 5.0);  // from 0: untouched
  EXPECT_EQ(knob("translate")->get_value_at(4.0, 0), 3.0);
  host.setValue(node, "scale", 10.0);  // 5 -> 10 with the default camera at the origin: doubled
  EXPECT_FLOAT_EQ(knob("translate")->get_value_at(4.0, 0), 6.0f);
}

}  // namespace

namespace {

// Red, green and blue are channels 1 to 3, so c - 1 indexes the weights. Any other channel, alpha
// included, weighs nothing and drops out of the mix.
float greyWeightForTest(DD::Image::Channel c) {
  return c >= DD::Image::Chan_Red && c <= DD::Image::Chan_Blue ? cn::math::RGB_TO_GRAY_COEFFS[c - 1]
                                                               : 0.0f;
}

TEST_F(ImageInputTest, LineByLineGreyEqualsTheWholePlaneLoaderBitForBit) {
  cv::Mat img(37, 53, CV_32FC4);
  cv::randu(img, -0.2, 1.2);
  cn::ImageInput in = input(img);
  for (DD::Image::ChannelSet set :
       {DD::Image::ChannelSet(DD::Image::Mask_RGB), DD::Image::ChannelSet(DD::Image::Mask_RGBA),
        DD::Image::ChannelSet(
            DD::Image::ChannelSetInit(DD::Image::Mask_Green | DD::Image::Mask_Blue))}) {
    SCOPED_TRACE(set.mask());
    cv::Mat_<float> ours(5, 5, 3.0f), whole;  // a buffer of another size is replaced
    ASSERT_TRUE(in.loadBGGrayscaleImageAt(4.0, ours, set));
    ASSERT_TRUE(
        cn::loadMat(dynamic_cast<DD::Image::Iop*>(source->opAt(DD::Image::OutputContext(4.0))), set,
                    greyWeightForTest, whole));
    ASSERT_EQ(ours.size(), whole.size());
    // memcmp reads each matrix as one block, which holds because matrices that OpenCV allocates
    // itself have no gaps between rows. The size check before it keeps the read inside both
    // buffers. Equal bytes are a stricter demand than a zero norm, which cannot tell 0 from -0.
    EXPECT_EQ(std::memcmp(ours.data, whole.data, whole.total() * sizeof(float)), 0);
  }
}

}  // namespace

namespace {

const char* const kFruits = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";

// A photograph as the host holds it: float RGB in [0, 1], row 0 at the
// bottom.
cv::Mat photo() {
  cv::Mat bgr = cv::imread(kFruits, cv::IMREAD_COLOR);
  // An empty matrix means that the file is not there, and the tests that use it skip themselves on
  // that.
  if (bgr.empty()) return {};
  cv::Mat rgb, f;
  // imread gives 8-bit pixels in the order blue, green, red with the top row first. The steps swap
  // the channels, bring 0 to 255 into 0 to 1, and turn the rows over so that row 0 is the bottom
  // one.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(f, CV_32FC3, 1.0 / 255.0);
  cv::flip(f, f, 0);
  return f;
}

TEST_F(ImageInputTest, PhotographGreyIsLumaAndRaisesNoWarning) {
  const cv::Mat img = photo();
  if (img.empty()) GTEST_SKIP() << kFruits << " is missing (opencv-doc)";
  cn::ImageInput in = input(img);
  cv::Mat_<float> grey;
  ASSERT_TRUE(in.loadBGGrayscaleImageAt(9.0, grey, DD::Image::Mask_RGB));
  cv::Mat peer;
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float sum = w[0] + w[1] + w[2];
  // A 1 by 3 matrix makes cv::transform sum the three channels into one, which gives a second
  // opinion on the grey without the plug-in's code. The 1e-6 allows for float sums rounded
  // differently.
  cv::transform(img, peer, cv::Matx13f(w[0] / sum, w[1] / sum, w[2] / sum));
  EXPECT_LT(cv::norm(grey, peer, cv::NORM_INF), 1e-6);
  EXPECT_FALSE(warned());
  cv::Mat_<cv::Vec3f> rgb;
  ASSERT_TRUE(in.loadBgRgbImage(rgb));
  EXPECT_EQ(cv::norm(rgb, img, cv::NORM_INF), 0.0);
}

TEST_F(ComponentsTest, PhotographPassesThroughTheHelperNode) {
  const cv::Mat img = photo();
  if (img.empty()) GTEST_SKIP() << kFruits << " is missing (opencv-doc)";
  host.connect(
      node, 0,
      host.imageSource([img](double) { return img; }, DD::Image::Format(img.cols, img.rows)));
  cv::Mat out = host.imageAt(host.asImage(node), 3.0, DD::Image::Mask_RGB);
  EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
}

TEST_F(ComponentsTest, PseudoNodeMessageOncePerAttempt) {
  host.dialogs().clear();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THROW(host.createNode("Corvanta"), ndk::testing::CreationFailed);
    // The log is not cleared between attempts, so its length must equal the attempt's number: the
    // second try shows the message again, and neither shows it twice.
    EXPECT_EQ(host.dialogs().log().size(), static_cast<std::size_t>(attempt));
  }
  for (DD::Image::Node* n : host.nodes()) EXPECT_NE(n->className(), "Corvanta");
}

}  // namespace

namespace {

// The analysis image is the grey image conditioned for the clip analysis:
// the same bytes as conditioning the whole-plane grey loader's result.
TEST_F(ImageInputTest, PhotographAnalysisImageIsTheConditionedGrey) {
  const cv::Mat img = photo();
  if (img.empty()) GTEST_SKIP() << kFruits << " is missing (opencv-doc)";
  cn::ImageInput in = input(img);
  cv::Mat_<uchar> ours;
  ASSERT_TRUE(in.loadBGGrayscaleEqualizedImageAt(5.0, ours, DD::Image::Mask_RGB));
  cv::Mat_<float> grey;
  // The second route takes the grey from the whole-plane loader at the same frame and conditions
  // it directly, so any difference would lie in how the first route loads or hands over the grey.
  ASSERT_TRUE(
      cn::loadMat(dynamic_cast<DD::Image::Iop*>(source->opAt(DD::Image::OutputContext(5.0))),
                  DD::Image::Mask_RGB, greyWeightForTest, grey));
  cv::Mat_<uchar> direct;
  ::math::preprocessForBetterPrecalc(grey, direct);
  ASSERT_EQ(ours.size(), cv::Size(img.cols, img.rows));
  EXPECT_EQ(cv::norm(ours, direct, cv::NORM_INF), 0.0);
  // Against the grey made by OpenCV alone: at most one grey level apart
  // where the last bit of a float sum tips the rounding.
  cv::Mat peerGrey;
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float sum = w[0] + w[1] + w[2];
  cv::transform(img, peerGrey, cv::Matx13f(w[0] / sum, w[1] / sum, w[2] / sum));
  cv::Mat_<uchar> peer;
  ::math::preprocessForBetterPrecalc(cv::Mat_<float>(peerGrey), peer);
  EXPECT_LE(cv::norm(ours, peer, cv::NORM_INF), 1.0);
  // The conditioning stretched the local contrast over the 8-bit range.
  double lo = 0, hi = 0;
  cv::minMaxLoc(ours, &lo, &hi);
  EXPECT_LT(lo, 30.0);
  EXPECT_GT(hi, 225.0);
  // The photograph was scaled into 0 to 1, so a warning here could only come from checking the
  // wrong values, such as the conditioned bytes.
  EXPECT_FALSE(warned());
  // The form without a frame reads the node's current image: the same.
  cv::Mat_<uchar> current;
  ASSERT_TRUE(in.loadBGGrayscaleEqualizedImage(current, DD::Image::Mask_RGB));
  EXPECT_EQ(cv::norm(current, ours, cv::NORM_INF), 0.0);
}

TEST_F(ImageInputTest, AnalysisImageOfRedIsTheConditionedRedChannel) {
  cv::Mat img(48, 64, CV_32FC3);
  cv::randu(img, 0.0, 1.0);
  cn::ImageInput in = input(img);
  std::vector<cv::Mat> ch;
  cv::split(img, ch);
  cv::Mat_<uchar> ours, direct;
  // Red alone is passed through as it is, so conditioning the split channel, index 0 in RGB order,
  // must give the same bytes.
  ASSERT_TRUE(
      in.loadBGGrayscaleEqualizedImageAt(2.0, ours, DD::Image::ChannelSet(DD::Image::Chan_Red)));
  ::math::preprocessForBetterPrecalc(cv::Mat_<float>(ch[0]), direct);
  EXPECT_EQ(cv::norm(ours, direct, cv::NORM_INF), 0.0);
}

// The warning judges the float grey values, before the conditioning clamps
// them. The value sits in red and the grey is of {red}, which is red
// unscaled, so 1.0000001 reaches the check as it is.
TEST_F(ImageInputTest, AnalysisImageWarnsOfValuesOutsideTheUnitRangeButNotOfNan) {
  struct Case {
    float value;
    bool warns;
  } cases[] = {{1.0000001f, true}, {-1e-7f, true}, {2.0f, true},
               {0.0f, false},      {1.0f, false},  {std::nanf(""), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cv::Mat img(20, 20, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    img.at<cv::Vec3f>(7, 9)[0] = c.value;
    cn::ImageInput in = input(img);
    adapter->warningsManager().hideWarning("ABNORMAL_IMAGE_VALUES");
    cv::Mat_<uchar> out;
    ASSERT_TRUE(
        in.loadBGGrayscaleEqualizedImageAt(1.0, out, DD::Image::ChannelSet(DD::Image::Chan_Red)));
    // A value that warns, or a NaN, does not stop the load: the call succeeds and the image comes
    // out at full size.
    EXPECT_EQ(out.size(), cv::Size(20, 20));
    EXPECT_EQ(warned(), c.warns);
    if (c.warns) {
      EXPECT_EQ(adapter->warningsManager().activeWarnings().at("ABNORMAL_IMAGE_VALUES").text,
                cn::ABNORMAL_IMAGE_VALUES_TEXT);
    }
  }
}

// The alpha check uses the same test as the grey and RGB ones.
TEST_F(ImageInputTest, AlphaWarnsOfValuesOutsideTheUnitRangeButNotOfNan) {
  struct Case {
    float value;
    bool warns;
  } cases[] = {
      {1.0000001f, true}, {-1e-7f, true}, {0.0f, false}, {1.0f, false}, {std::nanf(""), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cv::Mat img(6, 6, CV_32FC4, cv::Scalar(0.5, 0.5, 0.5, 0.5));
    // Only the fourth channel carries the odd value and the colours stay at 0.5, so a warning can
    // come from alpha alone.
    img.at<cv::Vec4f>(2, 3)[3] = c.value;
    cn::ImageInput in = input(img);
    adapter->warningsManager().hideWarning("ABNORMAL_IMAGE_VALUES");
    cv::Mat_<float> alpha;
    ASSERT_TRUE(in.loadBGAlpfaAt(1.0, alpha));
    EXPECT_EQ(warned(), c.warns);
  }
}

TEST_F(ImageInputTest, AnalysisImageOfNoColourChannelLeavesTheMatrixAlone) {
  cv::Mat img(4, 4, CV_32FC4, cv::Scalar(0.2, 0.3, 0.4, 0.5));
  cn::ImageInput in = input(img);
  // A marked matrix, 3 rows of 5 sevens, goes in as the output. A refusal must come before
  // anything is written to it: the same data pointer rules out a new buffer, and the size and the
  // sevens rule out a change in place.
  cv::Mat_<uchar> out(3, 5, uchar(7));
  const uchar* before = out.data;
  EXPECT_FALSE(in.loadBGGrayscaleEqualizedImage(out, DD::Image::ChannelSet(DD::Image::Chan_Alpha)));
  EXPECT_EQ(adapter->warningsManager().activeWarnings().count(cn::NO_COLOUR_CHANNELS_KEY), 1u);
  EXPECT_EQ(out.data, before);
  // cv::Size is width first, so 3 rows of 5 read as (5, 3).
  EXPECT_EQ(out.size(), cv::Size(5, 3));
  EXPECT_EQ(cv::countNonZero(out != 7), 0);
}

}  // namespace
