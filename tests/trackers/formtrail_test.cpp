// The tracking controller without engine runs: its knobs, hotkeys,
// focal-length switch, smoothing knobs, debug pass and clearing, through
// the "TrailTest" node.
#include "trackers/formtrail.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "host/framework/hotkeys_knob.h"
#include "host/framework/undo.h"
#include "ndk/Box.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/UndoManager.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "tests/trackers/support/trail_node.h"
#include "trackers/te_clients.h"
#include "tracking/precalc/analysis_file.h"

namespace trackers::test {
namespace {

using DD::Image::Knob;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

// One face on three points is enough geometry here, since these tests exercise the controller and
// never a successful engine run.
rg::Geo triangle() {
  rg::MeshBuilder mb;
  mb.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
  mb.addFace({0, 1, 2});
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  return geo;
}

// Googletest builds a new fixture for each test, so every test starts with its own host and no
// knobs, dialogs or Python calls carry over from another.
class Controller : public ::testing::Test {
 protected:
  // The setup goes into TrailSetup::next() before createNode, because the node is created by its
  // class name and takes no setup argument. A test that needs other values fills
  // TrailSetup::next() itself and calls createNode directly, as the projection test does.
  NodeRef make(bool faceTracking = false) {
    TrailSetup setup;
    setup.geo = triangle();
    setup.projection[0][0] = 100.0f;
    setup.projection[1][1] = 100.0f;
    setup.faceTracking = faceTracking;
    TrailSetup::next() = setup;
    return host.createNode("TrailTest");
  }
  // The op is looked up again on every call instead of being kept. The cast is to a reference, so
  // a node of another class throws std::bad_cast rather than giving a null to check.
  TrailNode& node(NodeRef n) { return dynamic_cast<TrailNode&>(*n->uiOp()); }
  std::vector<std::string> messages(char type) const { return dialogTexts(host, type); }
  std::vector<std::string> progressMessages() { return progressTexts(host); }
  // A key typed in the node's viewer, dispatched by its hotkey knob.
  bool typeKey(NodeRef n, int key) {
    // The event is built by hand and given straight to the hotkey knob's static callback. The
    // result is held in a local so that leaveNode still runs before returning, which keeps
    // enterNode and leaveNode paired for used and unused keys alike.
    DD::Image::ViewerContext ctx;
    ctx.setEvent(DD::Image::KEY);
    ctx.key_ = key;
    host.enterNode(n);
    const bool used =
        cn::HotkeysManagerKnob::keyPressedCallbackCaller(&ctx, host.knob(n, "HotkeysManagerKnob"), 0);
    host.leaveNode(n);
    return used;
  }

  TestHost host;
};

TEST_F(Controller, ToolbarKnobsCarryTheirTooltipsHotkeysAndNoRerender) {
  const NodeRef n = make();
  struct Case {
    const char* name;
    const char* label;
    std::string tooltip;
  };
  // The rows stand in panel order, and the loop below relies on it: a button moved in the panel
  // has to move here too.
  const Case cases[] = {
      {"track_to_start", "@Tracker/TrackToStart",
       "Track to the previous keyframe or to the first frame if there are no keyframes to the "
       "left. Hotkey: z"},
      {"track_prev", "@Tracker/TrackPrevFrame", "Track to the previous frame. Hotkey: x"},
      {"track_next", "@Tracker/TrackNextFrame", "Track to the next frame. Hotkey: c"},
      {"track_to_end", "@Tracker/TrackToEnd",
       "Track to the next keyframe or to the last frame if there are no keyframes to the right. "
       "Hotkey: v"},
      {"refine", "refine", "Track between keyframes. Hotkey: r"},
      {"refine_all", "refine all", "Track between all keyframes."},
      {"clear_between_keyframes", "@Tracker/ClearActionsRemoveKeyframes",
       "Clear calculated data between keyframes."},
      {"clear_bkwd", "@Tracker/ClearBkwd",
       "Clear calculated data and keyframes backward of the current frame."},
      {"clear_all", "@Tracker/ClearAll", "Clear all calculated data and keyframes."},
      {"clear_fwd", "@Tracker/ClearFwd",
       "Clear calculated data and keyframes forward of the current frame."},
  };
  std::vector<std::string> order;
  for (const Knob* k : n->knobs()) order.push_back(k->name());
  // The position is an index into the node's knob list; a name that is not there gives the list's
  // size, past every real knob.
  auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Knob* k = host.knob(n, cases[i].name);
    EXPECT_EQ(k->label(), cases[i].label);
    EXPECT_EQ(k->tooltip(), cases[i].tooltip);
    EXPECT_TRUE(k->flag(Knob::NO_RERENDER));
    // Comparing each button with the one before it is enough to fix the whole order, since the
    // comparisons chain from the first row to the last.
    if (i > 0) {
      EXPECT_LT(position(cases[i - 1].name), position(cases[i].name));
    }
  }
  EXPECT_LT(position("clear_fwd"), position("HotkeysManagerKnob"));
}

TEST_F(Controller, HotkeyPressesTheButtonThroughPythonAndReleasesTheScriptLock) {
  const NodeRef n = make();
  const struct {
    int key;
    const char* button;
  } cases[] = {{'z', "track_to_start"}, {'x', "track_prev"}, {'c', "track_next"},
               {'v', "track_to_end"},   {'r', "refine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // Both logs are emptied for each key, so the counts of one call and one error below belong to
    // this press alone.
    host.python().clearCalls();
    host.dialogs().clear();
    ASSERT_TRUE(typeKey(n, c.key));
    ASSERT_EQ(host.python().calls().size(), 1u);
    EXPECT_EQ(host.python().calls()[0].text,
              std::string("nuke.thisNode()['") + c.button + "'].execute()");
    EXPECT_EQ(host.scriptLockDepth(), 0);
    // The press reached knob_changed: without an analysis file the button
    // reports the reader's failure.
    const auto errors = messages('!');
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start of the text, so this is a prefix test; the
    // rest of the message is left free.
    EXPECT_EQ(errors[0].rfind("Failed to load analysis file: ", 0), 0u) << errors[0];
  }
  // A key with no shortcut must be reported as unused.
  EXPECT_FALSE(typeKey(n, 'q'));
}

TEST_F(Controller, EscapeAbortsAndCancelsTheNode) {
  const NodeRef n = make();
  EXPECT_FALSE(n->cancelledFlag());
  // The code for Escape lies far above the character range, so it cannot be written as a character
  // literal like the letter keys.
  ASSERT_TRUE(typeKey(n, 0x1000000));
  EXPECT_TRUE(n->cancelledFlag());
  EXPECT_TRUE(n->abortedFlag());
}

TEST_F(Controller, ASecondKnobPassBindsNoMoreShortcuts) {
  const NodeRef n = make();
  auto* hotkeys = dynamic_cast<cn::HotkeysManagerKnob*>(host.knob(n, "HotkeysManagerKnob"));
  ASSERT_NE(hotkeys, nullptr);
  ASSERT_TRUE(hotkeys->isInitialized());
  // Another op copy runs the knobs again: its controller finds the knob
  // initialised, so the keys still press the buttons once each.
  n->makeCopy(DD::Image::OutputContext(3.0));
  host.python().clearCalls();
  ASSERT_TRUE(typeKey(n, 'v'));
  EXPECT_EQ(host.python().calls().size(), 1u);
}

// A rigid and a face node go through the same sequence: the switch starts disabled and off, can be
// turned on in varying mode, and is forced off and disabled again on leaving it.
TEST_F(Controller, FocalSwitchFollowsTheFocalLengthMode) {
  for (const bool face : {false, true}) {
    SCOPED_TRACE(face ? "face tracker" : "rigid tracker");
    const NodeRef n = make(face);
    Knob* k = host.knob(n, "track_with_focal_length_estimation");
    const Knob::FlagMask mask = Knob::DISABLED | Knob::NO_ANIMATION | Knob::NO_RERENDER |
                                Knob::HIDDEN | Knob::INVISIBLE;
    // The two expected values differ by the single bit 0x40000, so the face node's switch carries
    // one more of the masked flags than the rigid node's. Flags outside the mask are not compared.
    EXPECT_EQ(k->flags() & mask, face ? 0x44180u : 0x4180u);
    EXPECT_EQ(n->knob("face_model_smoothing") != nullptr, face);
    EXPECT_FALSE(node(n).controller.focalLengthEstimation());

    host.setEnum(n, "focal_length_mode", "varying");
    EXPECT_FALSE(k->flag(Knob::DISABLED));
    EXPECT_EQ(k->get_value(), 0.0);  // entering mode 2 leaves it off
    host.setValue(n, "track_with_focal_length_estimation", 1.0);
    EXPECT_TRUE(node(n).controller.focalLengthEstimation());

    // The switch was left on just above, so this shows that changing the mode resets its value as
    // well as disabling it; a stale 1 would otherwise come back with the next varying mode.
    host.setEnum(n, "focal_length_mode", "constant");
    EXPECT_TRUE(k->flag(Knob::DISABLED));
    EXPECT_EQ(k->get_value(), 0.0);
    EXPECT_FALSE(node(n).controller.focalLengthEstimation());
  }
}

TEST_F(Controller, FocalSwitchIsWrittenOnlyWhenItChanges) {
  const NodeRef n = make();
  Knob* other = host.knob(n, "rotations_smoothing");
  const std::string focalId = n->name() + ".track_with_focal_length_estimation";
  // Sends the controller a change of an unrelated knob and tells whether it wrote the focal switch
  // in response. The inner scope ends the change group before the recorded groups are read, and
  // the old groups are cleared first so that back() cannot be one from an earlier step.
  auto writesSwitch = [&] {
    ndk::clearChangeGroups();
    {
      DD::Image::KnobChangeGroup group;
      node(n).controller.knob_changed(other);
    }
    const auto& groups = ndk::changeGroups();
    return !groups.empty() && std::find(groups.back().knobs.begin(), groups.back().knobs.end(),
                                        focalId) != groups.back().knobs.end();
  };
  EXPECT_FALSE(writesSwitch());  // mode 0, already off and disabled
  host.setEnum(n, "focal_length_mode", "varying");
  host.setValue(n, "track_with_focal_length_estimation", 1.0);
  EXPECT_FALSE(writesSwitch());  // mode 2, on and enabled
  // The mode is set on the knob itself, not with host.setEnum, so the controller's reaction is
  // left to the knob_changed call inside the lambda. Had it reacted already, the next check would
  // find nothing to write.
  host.knob(n, "focal_length_mode")->set_value(0.0);
  EXPECT_TRUE(writesSwitch());   // leaving mode 2 turns it off once
  EXPECT_FALSE(writesSwitch());
}

TEST_F(Controller, SmoothingKnobsAreBoundInTheEngineOrderAndBoneKnobsFollowTheScene) {
  const NodeRef n = make(true);
  const char* names[] = {"z_translation_smoothing", "xy_translations_smoothing",
                         "rotations_smoothing",     "focal_length_smoothing",
                         "face_model_smoothing",    "bones_rotations_smoothing",
                         "bones_translations_smoothing"};
  // Seven different values, 0.1 to 0.7, so two knobs bound to each other's coefficient would show
  // up as a mismatch.
  for (int i = 0; i < 7; ++i) host.setValue(n, names[i], 0.1 * (i + 1));
  const ot::tracking::SmoothingCoeffs& s = node(n).controller.smoothingCoeffs();
  // The fields are listed in the same order as the names above; the index i ties a knob to its
  // coefficient.
  const float got[] = {s.zTranslation, s.xyTranslations, s.rotations,      s.focalLength,
                       s.faceModelArgs, s.boneRotations, s.boneTranslations};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FLOAT_EQ(got[i], 0.1f * float(i + 1));
    const Knob* k = host.knob(n, names[i]);
    EXPECT_TRUE(k->flag(Knob::FORCE_RANGE | Knob::LOG_SLIDER | Knob::NO_ANIMATION | Knob::NO_RERENDER));
    EXPECT_EQ(k->rangeMin(), 0.0);
    EXPECT_EQ(k->rangeMax(), 1.0);
  }
  // The bone knobs exist on the face node throughout; it is their visibility that follows the bone
  // count, in both directions.
  node(n).setBones(2);
  EXPECT_TRUE(host.knob(n, "bones_rotations_smoothing")->isVisible());
  EXPECT_TRUE(host.knob(n, "bones_translations_smoothing")->isVisible());
  node(n).setBones(0);
  EXPECT_FALSE(host.knob(n, "bones_rotations_smoothing")->isVisible());
  EXPECT_FALSE(host.knob(n, "bones_translations_smoothing")->isVisible());
}

TEST_F(Controller, DebugPassRoundsTheFrameHalfAwayFromZeroAndDrawsNothingWhenEmpty) {
  const NodeRef n = make();
  TrailNode& t = node(n);
  std::vector<int> frames;
  // The stored renderer records the frame it is given and ignores both matrices, so the vector
  // shows how often the pass drew and with which rounded frame.
  node(n).store->set(Formtrail::ZR_DEBUG_RENDER_PASS_KEY,
                     Formtrail::DebugRenderer(
                         [&](int f, const glm::mat4&, const glm::mat4&) { frames.push_back(f); }));
  // The negative half tells the rounding rules apart: floor(x + 0.5) would turn -2.5 into -2, and
  // rounding half to even would give 2 and -2 for the first two frames. 2.4 checks that ordinary
  // values still go to the nearest frame.
  for (const double f : {2.5, -2.5, 2.4}) {
    host.setFrame(f);
    t.controller.doDebugRenderPass();
  }
  EXPECT_EQ(frames, (std::vector<int>{3, -3, 2}));
  frames.clear();
  host.press(n, "track_to_end");  // fails (no analysis file): the renderer stays
  t.controller.doDebugRenderPass();
  EXPECT_EQ(frames.size(), 1u);
}

// The tracking engine pairs projected points with the bg as loaded (the
// format's area from its corner); the node's projection and its user
// tracks count the host's pixels, where a format may start off the origin.
TEST_F(Controller, EngineClientsMoveProjectionAndUserTracksOntoTheLoadedImage) {
  // Both areas are 64 x 48 (94 - 30 and 28 + 20), so the corner is the one thing that differs
  // between the cases.
  const struct {
    const char* name;
    DD::Image::Box area;
  } cases[] = {{"format at the origin", {0, 0, 64, 48}},
               {"format off the origin", {30, -20, 94, 28}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrailSetup setup;
    setup.geo = triangle();
    setup.format = DD::Image::Format(c.area);
    // Focal 100 px, the principal point 3 px right of the area's centre.
    glm::mat4 p(0.0f);
    // GLM indexes by column first, so p[2][0] and p[2][1] multiply z, and p[2][3] = -1 makes w
    // equal to -z. After the division the point lands at 100 * x / -z plus the principal point, in
    // host pixels.
    p[0][0] = p[1][1] = 100.0f;
    p[2][0] = -float(c.area.x + 35);
    p[2][1] = -float(c.area.y + 24);
    p[2][2] = -1.0f;
    p[2][3] = -1.0f;
    p[3][2] = -0.2f;
    setup.projection = p;
    ot::Helper track;
    // These fractions are exact in binary floating point, which lets the check at the end compare
    // with == after the corner is subtracted. For the second area the host point is (40.5,
    // -12.75).
    track.imagePoint = glm::vec2(float(c.area.x) + 10.5f, float(c.area.y) + 7.25f);
    setup.helpers = {track};
    TrailSetup::next() = setup;
    const NodeRef n = host.createNode("TrailTest");
    cn::Undo undo;
    Formtrail::TrackingTEClient client(node(n).controller, undo, 0, 5);
    // For the first point and the area at (30, -20), the host pixel is x = (30 + 65 * 2) / 2 = 80
    // and y = (-20 + 4 * 2) / 2 = -6. Taking off the corner gives (50, 14), the same pixel as with
    // the format at the origin.
    for (const glm::vec4 x : {glm::vec4(0.3f, -0.2f, -2.0f, 1.0f), glm::vec4(-1.0f, 0.5f, -4.0f, 1.0f)}) {
      const glm::vec4 onHost = node(n).adapter->cameraProjMatAt(0) * x;
      const glm::vec4 onImage = client.projectionMatAt(0) * x;
      EXPECT_NEAR(onImage.x / onImage.w, onHost.x / onHost.w - float(c.area.x), 1e-4);
      EXPECT_NEAR(onImage.y / onImage.w, onHost.y / onHost.w - float(c.area.y), 1e-4);
    }
    EXPECT_EQ(client.projectionMatAt(0)[0][0], 100.0f);  // the focal value stays
    const std::vector<ot::Helper> tracks = client.loadHelpers(0, 5);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].imagePoint, glm::vec2(10.5f, 7.25f));
  }
}

// ---- clearing ----

class Clearing : public Controller {
 protected:
  // Googletest runs this before each test, and the table tests call it again for each case. It
  // makes a new node every time, so what one case removed cannot affect the next.
  void SetUp() override {
    n = make();
    TrailNode& t = node(n);
    // Results at 1..9, keyframes at 3 and 7, a focal-only key at 12 and an
    // expression-only key at 14 (no transform key there).
    host.setEnum(n, "focal_length_mode", "varying");
    for (int f = 1; f <= 9; ++f) {
      cn::Undo undo;
      t.adapter->setGlobalTransformationAt(f, glm::vec3(0.1f * f), glm::vec3(f), undo);
    }
    t.addKeyframe(3, glm::mat4(1.0f));
    t.addKeyframe(7, glm::mat4(1.0f));
    {
      cn::Undo undo;
      t.adapter->setCameraFocalLengthAt(12, 90.0f, undo);
      t.adapter->setFaceModelArgsAt(14, {0.5, 0.25}, undo);
    }
    // Building the scene went through the same adapter, so its call log is emptied here; cancel
    // rules from an earlier run are dropped too. Tests then start on frame 5, between the two
    // keyframes.
    t.adapter->calls.clear();
    host.progress().clearRules();
    host.setFrame(5);
  }
  // Keeps the adapter's calls whose text starts with "remove", in the order they were made, so the
  // tests check the visiting order as well as the frames.
  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    for (const auto& c : node(n).adapter->calls)
      if (c.rfind("remove", 0) == 0) out.push_back(c);
    return out;
  }
  // Hides the base class's node(), which is not const and so could not be called from removals().
  TrailNode& node(NodeRef r) const { return dynamic_cast<TrailNode&>(*r->uiOp()); }
  NodeRef n = nullptr;
};

// Clearing backward or forward spares the current frame 5, while clearing between keyframes
// includes it, since 5 lies inside the open interval from 3 to 7. Keyframes go through removeKey
// and other frames through removeResults; frames without data, such as 10, 11 and 13, get no call.
TEST_F(Clearing, ButtonsVisitTheirFramesAndNeverTheCurrentOne) {
  struct Case {
    const char* button;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"clear_bkwd", {"removeResults 1", "removeResults 2", "removeKey 3", "removeResults 4"}},
      {"clear_fwd",
       {"removeResults 6", "removeKey 7", "removeResults 8", "removeResults 9",
        "removeResults 12", "removeResults 14"}},
      // The open interval between the keyframes around 5.
      {"clear_between_keyframes", {"removeResults 4", "removeResults 5", "removeResults 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    SetUp();
    host.press(n, c.button);
    EXPECT_EQ(removals(), c.removed);
  }
}

// On a keyframe the open interval between its neighbouring keyframes is
// cleared, the keyframe itself included; without a neighbour on one side
// the interval runs to that end of int.
TEST_F(Clearing, BetweenKeyframesOnAKeyframeClearsItAndBothSidesUpToTheNeighbours) {
  struct Case {
    double frame;
    bool addKeyframe;  // 3 and 7 are keyframes already
    std::vector<std::string> removed;
  };
  // With 5 made a keyframe, its neighbours are 3 and 7, so 4 to 6 go. From 7 the left neighbour is
  // 3 and there is none on the right, so clearing runs from 4 past the last transform key to the
  // results at 12 and 14.
  const Case cases[] = {
      {5, true, {"removeResults 4", "removeKey 5", "removeResults 6"}},
      {7,
       false,
       {"removeResults 4", "removeResults 5", "removeResults 6", "removeKey 7", "removeResults 8",
        "removeResults 9", "removeResults 12", "removeResults 14"}},
      {3,
       false,
       {"removeResults 1", "removeResults 2", "removeKey 3", "removeResults 4", "removeResults 5",
        "removeResults 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    SetUp();
    if (c.addKeyframe) {
      node(n).addKeyframe(c.frame, glm::mat4(1.0f));
      // Adding the keyframe may log calls of its own, so the log is emptied again before the
      // button is pressed.
      node(n).adapter->calls.clear();
    }
    host.setFrame(c.frame);
    host.press(n, "clear_between_keyframes");
    EXPECT_EQ(removals(), c.removed);
  }
}

TEST_F(Clearing, ClearAllAsksAndRemovesEveryResultIncludingFocalAndExpressionOnlyKeys) {
  // Answering no comes first, while there is still everything to lose: the question must be asked
  // and nothing removed.
  host.dialogs().answer('?', {false});
  host.press(n, "clear_all");
  EXPECT_EQ(messages('?'), std::vector<std::string>{"Are you sure?"});
  EXPECT_TRUE(removals().empty());

  host.dialogs().answer('?', {true});
  host.press(n, "clear_all");
  // Eleven frames hold something: 1 to 9, the focal key at 12 and the expression key at 14. The
  // progress text counts them from zero, so the last one reads 10/11.
  EXPECT_EQ(removals().size(), 11u);
  EXPECT_EQ(host.knob(n, "translate")->getKeyCount(0), 0);
  EXPECT_EQ(host.knob(n, "focal_length")->getKeyCount(0), 0);
  EXPECT_EQ(host.knob(n, "ModelEmotionsStorageKnob")->getKeyCount(0), 0);
  EXPECT_TRUE(node(n).keys.allKeyFrames().empty());
  const auto progress = progressMessages();
  ASSERT_EQ(progress.size(), 11u);
  EXPECT_EQ(progress.front(), "Clearing frame 0/11");
  EXPECT_EQ(progress.back(), "Clearing frame 10/11");
  // One undo step brings everything back.
  ASSERT_TRUE(host.undo());
  // The nine transform keys include those at frames 3 and 7, which must also return as keyframes.
  EXPECT_EQ(host.knob(n, "translate")->getKeyCount(0), 9);
  EXPECT_EQ(node(n).keys.allKeyFrames(), (std::vector<double>{3.0, 7.0}));
}

TEST_F(Clearing, CancelKeepsWhatWasRemoved) {
  // The number in the message is a running index, not a frame: index 2 is the third frame visited,
  // frame 3. Its removal still happens, so cancelling takes effect before the fourth frame and the
  // earlier removals stay.
  host.progress().cancelOnMessage("^Clearing frame 2/");
  host.dialogs().answer('?', {true});
  host.press(n, "clear_all");
  EXPECT_EQ(removals(), (std::vector<std::string>{"removeResults 1", "removeResults 2",
                                                   "removeKey 3"}));
}

TEST_F(Clearing, EmptyRangeChangesNothing) {
  TrailNode& t = node(n);
  // The first range lies past the last result at 14. The second is reversed, and must count as
  // empty rather than be swapped, since frames 1 to 9 do hold results.
  t.controller.doClear(20, 30);
  t.controller.doClear(9, 1);
  EXPECT_TRUE(removals().empty());
}

}  // namespace
}  // namespace trackers::test

namespace trackers::test {
namespace {

// An analysis header claiming every int frame, with no frame data: the
// range ends are held inside int and the runs fail with the reader's
// message instead of running away.
TEST_F(Controller, ExtremeAnalysedRangeAndFramesAreHeldInsideInt) {
  const NodeRef n = make();
  // The process id in the name keeps test processes running at the same time from writing each
  // other's file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvanta_trackers_extreme_" + std::to_string(::getpid()) + ".zip"))
                               .string();
  {
    // The saver lives in its own scope, so it is finalized and destroyed before the node is
    // pointed at the file.
    ot::precalc::details::Saver saver(path);
    ASSERT_TRUE(saver.saveInfo(ot::precalc::Info(64, 48, INT_MIN, INT_MAX)));
    ASSERT_TRUE(saver.finalize());
  }
  host.setText(n, "analysis_file_name", path);
  node(n).addKeyframe(5, glm::mat4(1.0f));
  // Frame 5 tests the range ends, where a step past INT_MIN or INT_MAX would overflow. The frames
  // at 1e12 lie far outside int, about 2.1e9 at most, and converting such a double to int without
  // limiting it first is undefined behaviour in C++.
  const struct {
    double frame;
    const char* button;
  } cases[] = {{5, "track_to_end"},   {5, "track_to_start"}, {5, "track_next"},
               {5, "track_prev"},     {5, "refine"},         {1e12, "track_to_end"},
               {-1e12, "track_prev"}, {1e12, "refine"},      {1e12, "clear_between_keyframes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " at " + std::to_string(c.frame));
    host.dialogs().clear();
    host.setFrame(c.frame);
    host.press(n, c.button);
    // A button may report nothing at all; what is required is that an error, if shown, has a text.
    for (const std::string& text : messages('!')) EXPECT_FALSE(text.empty());
    // The guard count has to be back at zero after every press, including the runs that fail.
    EXPECT_EQ(node(n).adapter->guards[0], 0u);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace trackers::test
