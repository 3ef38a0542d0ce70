// Tracking, refinement and their clients with the real engine, through the
// "TrailTest" node over the rendered duck clip (frames 0 .. 30).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "host/framework/hotkeys_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/duck_clip.h"
#include "tests/trackers/support/trail_node.h"
#include "trackers/te_clients.h"

namespace trackers::test {
namespace {

using DD::Image::Knob;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

// Fixture for runs driven through the node's buttons. A test builds a node with make(), sets the
// current frame, presses a button, then reads what the run did from the adapter's call log through
// tracked(), and from the host's dialogs, progress log and undo entries. The host is shared by all
// nodes of one test, so logs that make() does not clear have to be read from a remembered
// position.
class Runs : public ::testing::Test {
 protected:
  // Skipping here, before the body runs, keeps tests from building the duck clip without its model
  // and photograph.
  void SetUp() override {
    if (!ot::tracking::test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  }
  // A node over the duck clip with keyframes (true poses) at `keys`.
  NodeRef make(const std::vector<int>& keys, bool faceTracking = false,
               const glm::vec3& offset = glm::vec3(0.0f)) {
    // Each key indexes the clip's true poses directly, with no range check, so it must be a frame
    // of the clip.
    const DuckClip& duck = duckClip();
    TrailSetup setup;
    setup.geo = duck.clip.geo;
    // A nonzero offset moves the points by +offset, and the keyframe poses below are multiplied on
    // the right by a translation of -offset. The two cancel: with an offset of 40 in x, pose *
    // T(-40) * (p + 40) equals pose * p, so the object stays where the rendered clip shows it and
    // only its origin changes.
    if (offset != glm::vec3(0.0f)) {
      // The same object with its origin moved away from it.
      rg::Geo moved;
      for (std::size_t m = 0; m < duck.clip.geo.meshesCount(); ++m) {
        // A copy, because the duck clip is shared between tests and its points must not move.
        rg::Mesh mesh = duck.clip.geo.mesh(m);
        for (glm::vec3& p : mesh.points()) p += offset;
        moved.addMesh(mesh);
      }
      setup.geo = moved;
    }
    setup.projection = duck.clip.projections[0];
    setup.format = DD::Image::Format(duck.clip.width, duck.clip.height);
    setup.faceTracking = faceTracking;
    // createNode() is given only a class name, so the setup travels through TrailSetup::next() and
    // has to be stored before the node is created.
    TrailSetup::next() = setup;
    const NodeRef n = host.createNode("TrailTest");
    host.setText(n, "analysis_file_name", duck.analysisPath);
    for (const int k : keys)
      node(n).addKeyframe(k, duck.clip.models[std::size_t(k)] *
                                 glm::translate(glm::mat4(1.0f), -offset));
    // Adding the keyframes goes through the same adapter as a run. Clearing last means that the
    // dialogs and calls a test reads come from its own button press, and that a cancel rule set
    // for an earlier node cannot stop this one. The progress log itself is not cleared here.
    host.dialogs().clear();
    host.progress().clearRules();
    node(n).adapter->calls.clear();
    return n;
  }
  // The cast is to a reference, so a node of another class throws std::bad_cast instead of giving
  // a null pointer.
  TrailNode& node(NodeRef n) { return dynamic_cast<TrailNode&>(*n->uiOp()); }
  // Frames the run keyed (global transform writes), in order.
  std::vector<int> tracked(NodeRef n, const char* what = "setGlobal") {
    // Calls are logged as a name, a space and a frame. The space belongs to the prefix so that
    // only the whole name matches, and stoi stops at the first character after the number:
    // "setGlobal 11" gives 11. Order and repeats are kept, so a frame written twice shows up
    // twice.
    std::vector<int> out;
    const std::string prefix = std::string(what) + " ";
    for (const auto& c : node(n).adapter->calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(std::stoi(c.substr(prefix.size())));
    return out;
  }
  std::vector<std::string> messages(char type) const { return dialogTexts(host, type); }
  std::vector<std::string> progressMessages() { return progressTexts(host); }
  // Both ends are included, and the list counts down when a is above b: range(19, 11) gives the
  // nine frames 19, 18, ... 11, in the order a backward run visits them.
  std::vector<int> range(int a, int b) {
    std::vector<int> out;
    for (int f = a; a <= b ? f <= b : f >= b; f += a <= b ? 1 : -1) out.push_back(f);
    return out;
  }
  // Guards of all four kinds still held. Zero after a run means that each kind was released; the
  // peaks during the run are in maxGuards.
  std::size_t guards(NodeRef n) {
    const auto& g = node(n).adapter->guards;
    return g[0] + g[1] + g[2] + g[3];
  }

  TestHost host;
};

TEST_F(Runs, ButtonsTrackTheFramesUpToTheNeighbouringKeyframeOrRangeEnd) {
  struct Case {
    const char* button;
    double current;
    std::vector<int> keys;
    std::vector<int> expected;  // empty: refused with the range message
  };
  // A keyframe stops the run one frame before it, while the end of the analysed range is itself
  // tracked. From 10 with a keyframe at 12 only 11 is left; from 29 with nothing ahead, 30 is
  // tracked. When no frame is left the button is refused with the range message.
  const Case cases[] = {
      {"track_to_end", 10, {10, 12}, {11}},
      {"track_next", 11, {11, 12}, {}},      // 12 is a keyframe
      {"track_next", 29, {29}, {30}},
      {"track_next", 30, {30}, {}},          // 31 is outside the analysed range
      {"track_to_start", 14, {12, 14}, {13}},
      {"track_prev", 1, {1}, {0}},
      {"track_to_end", 30, {30}, {}},        // the last analysed frame
      {"track_to_end", 29, {29}, {30}},
      // Outside the analysed range nothing runs away from it.
      {"track_to_end", 33, {}, {}},
      {"track_to_start", 33, {}, {}},
      {"track_to_start", -3, {}, {}},
  };
  // Each case gets a fresh node, and make() clears the dialogs, so the messages checked below
  // belong to this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " at " + std::to_string(c.current));
    const NodeRef n = make(c.keys);
    host.setFrame(c.current);
    host.press(n, c.button);
    EXPECT_EQ(tracked(n), c.expected);
    if (c.expected.empty())
      EXPECT_EQ(messages('!'),
                std::vector<std::string>{"Tracking is limited by keyframe or analysed range [0, 30]"});
    else
      EXPECT_TRUE(messages('!').empty()) << messages('!')[0];
  }
}

TEST_F(Runs, TrackingRunKeysEachFrameInItsOwnGroupFollowedByTheViewer) {
  const NodeRef n = make({10, 20});
  host.setFrame(10);
  // The host already holds groups and undo entries from building the node, so the checks below
  // compare differences, not totals.
  const std::size_t groupsBefore = host.changeGroups().size();
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(n, "track_to_end");
  // The streamed operand is evaluated only when the assertion fails, so indexing the first message
  // is not reached with an empty list.
  ASSERT_TRUE(messages('!').empty()) << messages('!')[0];
  EXPECT_EQ(tracked(n), range(11, 19));
  EXPECT_TRUE(tracked(n, "setFocal").empty());
  EXPECT_TRUE(tracked(n, "setArgs").empty());
  // Nine change groups for the nine frames 11 to 19, yet a single undo entry: the frames are
  // published one by one but the user takes the whole run back in one step.
  EXPECT_EQ(host.changeGroups().size() - groupsBefore, 9u);
  EXPECT_EQ(host.undoEntries().size() - undoBefore, 1u);
  const auto progress = progressMessages();
  ASSERT_EQ(progress.size(), 9u);
  // The total is 10, the distance between the keyframes at 10 and 20. Since keyframe 20 is not
  // tracked, the last message stops at 9/10.
  EXPECT_EQ(progress.front(), "Tracking frame 11. 1/10 completed");
  EXPECT_EQ(progress.back(), "Tracking frame 19. 9/10 completed");
  // The viewer follows each frame (evaluated), then rests on the last.
  std::vector<std::string> gotos;
  // Without a trailing space the prefix matches both "goto" and "goto+" calls, which lets the loop
  // below prove that a tracking run uses only the second form.
  for (const auto& c : node(n).adapter->calls)
    if (c.rfind("goto", 0) == 0) gotos.push_back(c);
  // One move to the starting frame 10 and at least one for each of the nine tracked frames.
  ASSERT_GE(gotos.size(), 10u);
  EXPECT_EQ(gotos.front(), "goto+ 10");
  EXPECT_EQ(gotos.back(), "goto+ 19");
  for (const auto& g : gotos) EXPECT_EQ(g.rfind("goto+", 0), 0u);
  EXPECT_EQ(guards(n), 0u);
  EXPECT_EQ(node(n).adapter->maxGuards[0], 1u);  // pins
  EXPECT_EQ(node(n).adapter->maxGuards[1], 1u);  // helpers
  EXPECT_EQ(node(n).adapter->maxGuards[2], 0u);  // wireframe stays
  // The run leaves no debug renderer.
  const boost::any& stored = node(n).store->get(Formtrail::ZR_DEBUG_RENDER_PASS_KEY);
  // The type is asserted first because any_cast to a reference throws when the stored type
  // differs.
  ASSERT_EQ(stored.type(), typeid(Formtrail::DebugRenderer));
  EXPECT_TRUE(boost::any_cast<const Formtrail::DebugRenderer&>(stored).empty());
  // The poses are the clip's, within the drift of a run from one end: many
  // of the duck's faces are smaller than a pixel at this size, and the
  // features on them (kept since features on faces the id render does not
  // draw are hidden only where something covers them) take the worst frame
  // to 1.1 degrees (0.97 without them).
  for (int f = 11; f <= 19; ++f) {
    SCOPED_TRACE(f);
    EXPECT_LT(::test::rotationErrorDeg(node(n).adapter->globalTransformationMatAt(f),
                                       duckClip().clip.models[std::size_t(f)]),
              1.25);
  }
}

TEST_F(Runs, FocalKeysOnlyWithEstimationAndFaceArgumentsOnlyForTheFaceTracker) {
  {
    // With no keyframe after 10 the run goes to the end of the analysed range, so a focal key is
    // expected on each frame from 11 to 30, and still no face arguments.
    const NodeRef n = make({10});
    host.setEnum(n, "focal_length_mode", "varying");
    host.setValue(n, "track_with_focal_length_estimation", 1.0);
    host.setFrame(10);
    host.press(n, "track_to_end");
    ASSERT_TRUE(messages('!').empty()) << messages('!')[0];
    EXPECT_EQ(tracked(n, "setFocal"), range(11, 30));
    EXPECT_TRUE(tracked(n, "setArgs").empty());
  }
  {
    const NodeRef n = make({10}, /*faceTracking=*/true);
    host.setFrame(10);
    // Estimation is left off on this node, so the focal length must come out of the run exactly as
    // it went in.
    const double before = host.knob(n, "focal_length")->get_value();
    host.press(n, "track_next");
    EXPECT_EQ(tracked(n, "setArgs"), std::vector<int>{11});
    EXPECT_TRUE(tracked(n, "setFocal").empty());
    EXPECT_EQ(host.knob(n, "focal_length")->get_value(), before);
  }
}

TEST_F(Runs, BackwardRunEndsBesideItsEndAndACancelKeepsItsKeysInOneUndoStep) {
  {
    const NodeRef n = make({10, 20});
    host.setFrame(20);
    host.press(n, "track_to_start");
    EXPECT_EQ(tracked(n), range(19, 11));
    EXPECT_EQ(node(n).adapter->calls.back(), "goto+ 11");
  }
  // Both ways of stopping act on the message of frame 15 and must leave the same result.
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape from the progress hook" : "cancel button");
    const NodeRef n = make({10, 20});
    host.setFrame(20);
    if (escape) {
      host.progress().onEvent([&](const ndk::testing::Progress::Event& e) {
        // The full stop after the number is part of the match, as in the pattern of the cancel
        // button's rule, so both act on that one frame's message.
        if (!e.isMessage || e.message.rfind("Tracking frame 15.", 0) != 0) return;
        DD::Image::ViewerContext ctx;
        ctx.setEvent(DD::Image::KEY);
        ctx.key_ = 0x1000000;
        cn::HotkeysManagerKnob::keyPressedCallbackCaller(&ctx, host.knob(n, "HotkeysManagerKnob"), 0);
      });
    } else {
      host.progress().cancelOnMessage("^Tracking frame 15\\.");
    }
    host.press(n, "track_to_start");
    // The cancel arrives with the message of frame 15, and that frame is still keyed before the
    // run stops. The keys made so far are kept, not rolled back.
    EXPECT_EQ(tracked(n), range(19, 15));
    EXPECT_NE(node(n).adapter->calls.back(), "goto+ 11");
    EXPECT_TRUE(host.knob(n, "translate")->is_key_at(15));
    EXPECT_EQ(guards(n), 0u);
    // One undo removes the five keys 19 to 15 together, while keyframe 20, which was there before
    // the run, stays.
    ASSERT_TRUE(host.undo());
    for (int f = 15; f <= 19; ++f) EXPECT_FALSE(host.knob(n, "translate")->is_key_at(f)) << f;
    EXPECT_TRUE(host.knob(n, "translate")->is_key_at(20));
    // The rules are cleared while n, which the Escape hook captures by reference, is still in
    // scope.
    host.progress().clearRules();
  }
}

// Frames whose camera is unusable cannot be solved: the run goes on, leaves
// them without a key and says which they are.
TEST_F(Runs, TrackingNamesTheFramesItLostAndKeysTheOthers) {
  const NodeRef n = make({10, 20});
  // Two neighbouring frames and a single one, so that the message has to join 13 and 14 into a
  // range and list 16 separately.
  node(n).adapter->viewBroken = [](int frame) { return frame == 13 || frame == 14 || frame == 16; };
  host.setFrame(10);
  host.press(n, "track_to_end");
  EXPECT_EQ(tracked(n), (std::vector<int>{11, 12, 15, 17, 18, 19}));
  EXPECT_EQ(messages('!'), std::vector<std::string>{
                               "Tracking lost frames 13-14, 16: the pose could not be solved "
                               "there, so they were not keyed."});
  EXPECT_EQ(node(n).adapter->calls.back(), "goto+ 19");  // the run completed
  // A lost frame must have no key at all, rather than one holding a carried-over pose.
  for (const int f : {13, 14, 16}) EXPECT_FALSE(host.knob(n, "translate")->is_key_at(f)) << f;
}

TEST_F(Runs, RefusalsOfTrackingLeaveTheNodeUnchanged) {
  const NodeRef n = make({10});
  TrailNode& t = node(n);
  // None of these ends leaves a whole frame strictly between itself and frame 10, in either
  // direction, so there is nothing to track.
  for (const double to : {11.0, 9.0, 10.5}) {
    host.dialogs().clear();
    t.controller.doTrack(10, to);
    EXPECT_EQ(messages('!'),
              std::vector<std::string>{"Tracking is limited by keyframe or analysed range [0, 30]"});
  }
  // The end of 15 used next does leave frames to track, so here it is the empty scene that causes
  // the refusal.
  t.adapter->scene = rg::SceneHolder();
  host.dialogs().clear();
  t.controller.doTrack(10, 15);
  EXPECT_EQ(messages('!'), std::vector<std::string>{"The geometry is empty.\n"});
  EXPECT_TRUE(tracked(n).empty());
}

TEST_F(Runs, EngineErrorReleasesTheGuardsAndKeepsEarlierKeysInOneStep) {
  const NodeRef n = make({0});
  // Frames 1 to 4 are solved before the exception. Their keys survive it, the guards are released
  // although the run ends by an error, and the keys form one undo step, so a single undo also
  // removes the key at 4.
  node(n).adapter->throwAtFrame = 5;
  host.setFrame(0);
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(n, "track_to_end");
  EXPECT_EQ(messages('!'), std::vector<std::string>{"engine failure at frame 5"});
  EXPECT_EQ(tracked(n), range(1, 4));
  EXPECT_EQ(guards(n), 0u);
  EXPECT_EQ(host.undoEntries().size() - undoBefore, 1u);
  ASSERT_TRUE(host.undo());
  EXPECT_FALSE(host.knob(n, "translate")->is_key_at(4));
}

TEST_F(Runs, UnreadableAnalysisFileIsReported) {
  const NodeRef n = make({0});
  host.setText(n, "analysis_file_name", "/nonexistent/analysis.zip");
  host.setFrame(0);
  host.press(n, "track_to_end");
  const auto errors = messages('!');
  // Stops the test before the first entry is read if the list is empty.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to load analysis file: failed to open the file");
}

// ---- refinement ----

TEST_F(Runs, RefineAroundTheCurrentFrameReportsItsIntervals) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    double current;
    std::vector<std::string> progress;
    std::vector<std::string> errors;
    std::vector<int> written;
  };
  // On a keyframe the intervals on both sides are refined, between keyframes only the surrounding
  // one. The keyframes themselves are never rewritten: keys 4, 8 and 12 at frame 8 give 5 to 7 and
  // 9 to 11. Keys 8 and 9 still count as one interval in the progress, but with no frame between
  // them nothing is written.
  const Case cases[] = {
      {"keyframe with two neighbours", {4, 8, 12}, 8, {"Refinement... 1/2", "Refinement... 2/2"}, {},
       {5, 6, 7, 9, 10, 11}},
      {"keyframe with one neighbour", {4, 8}, 8, {"Refinement... 1/1"}, {}, {5, 6, 7}},
      {"keyframe without neighbours", {8}, 8, {}, {"There are no keyframes around keyframe 8"}, {}},
      {"only neighbour next to it", {8, 9}, 8, {"Refinement... 1/1"}, {}, {}},
      {"between keyframes", {4, 8}, 6, {"Refining..."}, {}, {5, 6, 7}},
      {"one side only", {4}, 6, {},
       {"There should be keyframes around frame 6 in analysed range [0, 30]"}, {}},
      {"after the analysed range", {30}, 31, {}, {"You can only refine in analysed range [0, 30]"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeRef n = make(c.keys);
    host.setFrame(c.current);
    // make() leaves the progress log alone, so the messages of earlier cases are skipped by
    // position.
    const std::size_t progressBefore = host.progress().log().size();
    host.press(n, "refine");
    std::vector<std::string> progress;
    for (std::size_t i = progressBefore; i < host.progress().log().size(); ++i)
      if (host.progress().log()[i].isMessage) progress.push_back(host.progress().log()[i].message);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(messages('!'), c.errors);
    // Only the set of written frames matters here, so the order of writing is sorted away.
    std::vector<int> written = tracked(n);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
    // With nothing to write no engine pass may start. A pass shows itself by "goto " calls; the
    // space keeps "goto+" calls from matching.
    if (c.written.empty()) {
      for (const auto& call : node(n).adapter->calls)
        EXPECT_NE(call.rfind("goto ", 0), 0u) << "an engine pass ran: " << call;
    }
    EXPECT_EQ(guards(n), 0u);
  }
}

TEST_F(Runs, RefinementMovesTheViewerOnSpacedFramesAndReportsOneFraction) {
  const NodeRef n = make({0, 25});
  host.setFrame(10);
  const std::size_t progressBefore = host.progress().log().size();
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(n, "refine");
  ASSERT_TRUE(messages('!').empty()) << messages('!')[0];
  std::vector<int> moved;
  for (const auto& c : node(n).adapter->calls)
    if (c.rfind("goto ", 0) == 0) moved.push_back(std::stoi(c.substr(5)));
  // Both passes move the viewer over the same interval, so repeated frames are removed before
  // comparing.
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  // The two keyframes and every second frame between them: 0, 1, 3, 5, ... 23, 25.
  std::vector<int> expected{0};
  for (int f = 1; f < 25; f += 2) expected.push_back(f);
  expected.push_back(25);
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(node(n).adapter->calls.back(), "goto+ 10");  // back where it started
  std::vector<double> fractions;
  for (std::size_t i = progressBefore; i < host.progress().log().size(); ++i) {
    const auto& e = host.progress().log()[i];
    if (e.isMessage) continue;
    EXPECT_EQ(e.status, 2);
    fractions.push_back(e.fraction);
  }
  // One continue check per tracked frame of either pass (24 each), counted
  // over both passes against 2 (25 - 0).
  ASSERT_EQ(fractions.size(), 48u);
  // Sorted over both passes together: the fraction must not fall back to zero when the second pass
  // begins.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.front(), 0.0);
  // The checks are counted from 0, so the last of the 48 reports 47 out of 2 * 25 = 50.
  EXPECT_NEAR(fractions.back(), 47.0 / 50.0, 1e-12);
  EXPECT_EQ(tracked(n), range(1, 24));
  EXPECT_EQ(host.undoEntries().size() - undoBefore, 1u);
  EXPECT_EQ(node(n).adapter->maxGuards[2], 1u);  // wireframe hidden too
  EXPECT_EQ(node(n).adapter->maxGuards[3], 1u);
  EXPECT_EQ(guards(n), 0u);
}

TEST_F(Runs, RefinedPosesAreNoWorseThanTheWorseOfTheirPasses) {
  // Three nodes with the same keyframes: one tracked from 0 up, one from 25 down, one refined. The
  // first two both cover frames 1 to 24, which makes them comparable frame by frame with the
  // third.
  const NodeRef forward = make({0, 25});
  host.setFrame(0);
  host.press(forward, "track_to_end");
  const NodeRef backward = make({0, 25});
  host.setFrame(25);
  host.press(backward, "track_to_start");
  const NodeRef refined = make({0, 25});
  host.setFrame(10);
  host.press(refined, "refine");
  ASSERT_EQ(tracked(refined).size(), 24u);
  double sumRefined = 0.0, sumPasses = 0.0;
  for (int f = 1; f <= 24; ++f) {
    SCOPED_TRACE(f);
    auto error = [&](NodeRef n) {
      return ::test::rotationErrorDeg(node(n).adapter->globalTransformationMatAt(f),
                                      duckClip().clip.models[std::size_t(f)]);
    };
    // Frame by frame the refined pose is only held to the worse pass, with 0.05 degrees of slack;
    // the stricter comparison with the mean is made on the sums after the loop.
    const double passes = std::max(error(forward), error(backward));
    EXPECT_LT(error(refined), passes + 0.05);
    sumRefined += error(refined);
    sumPasses += 0.5 * (error(forward) + error(backward));
  }
  // The blend follows each pass where it is trusted: on average no worse
  // than the mean of the two.
  EXPECT_LT(sumRefined, sumPasses);
}

TEST_F(Runs, RefineAllRefinesEveryIntervalInOneStep) {
  const NodeRef n = make({2, 6, 9});
  // Frame 0 lies outside the keyframes, which shows that the current frame does not choose the
  // intervals here.
  host.setFrame(0);
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(n, "refine_all");
  EXPECT_EQ(progressMessages(), (std::vector<std::string>{"Refinement... 1/2", "Refinement... 2/2"}));
  std::vector<int> written = tracked(n);
  // Not sorted first, so this also fixes the order: the interval 2 to 6 is written before 6 to 9,
  // each in ascending frames.
  EXPECT_EQ(written, (std::vector<int>{3, 4, 5, 7, 8}));
  EXPECT_EQ(host.undoEntries().size() - undoBefore, 1u);

  const NodeRef one = make({4});
  host.press(one, "refine_all");
  EXPECT_EQ(messages('!'), std::vector<std::string>{"You need at least 2 keyframes to run refine"});
}

TEST_F(Runs, UncenteredModelWarnsAndStillSavesTheRefinement) {
  // The points lie 40 units from the object's origin, but make() compensates in the keyframe
  // poses, so the scene still agrees with the analysed clip.
  const NodeRef n = make({0, 8}, false, glm::vec3(40.0f, 0.0f, 0.0f));
  host.setFrame(4);
  host.press(n, "refine");
  ASSERT_TRUE(messages('!').empty()) << messages('!')[0];
  const auto& active = node(n).warnings().activeWarnings();
  const auto it = active.find("UNCENTERED_FIX_USED");
  // The iterator must be valid before its text is read below.
  ASSERT_NE(it, active.end());
  EXPECT_EQ(it->second.text, "The model is uncentered. Refinement quality may suffer.");
  EXPECT_TRUE(it->second.hasTimeout);
  EXPECT_EQ(tracked(n), range(1, 7));
}

// Frame 4 of the refinement 0 .. 8 cannot be solved in the forward pass,
// in the backward pass or in both (its camera is unusable there). Lost in
// one pass, it takes the other pass's pose; lost in both, it is not keyed
// and named. The other frames are refined as usual.
TEST_F(Runs, RefinementTakesALostFrameFromTheOtherPassAndNamesOneLostInBoth) {
  enum class Lost { Forward, Backward, Both };
  const std::pair<Lost, const char*> cases[] = {
      {Lost::Forward, "lost in the forward pass"},
      {Lost::Backward, "lost in the backward pass"},
      {Lost::Both, "lost in both passes"},
  };
  for (const auto& [lost, name] : cases) {
    SCOPED_TRACE(name);
    const NodeRef n = make({0, 8});
    TrailAdapter& adapter = *node(n).adapter;
    // The backward pass starts by showing its keyframe 8.
    const auto backward = [&adapter] {
      return std::find(adapter.calls.begin(), adapter.calls.end(), "goto 8") != adapter.calls.end();
    };
    // For a one-pass loss the view breaks only while that pass runs: Forward needs backward() to
    // be false, Backward needs it to be true, and Both ignores it. The copy "lost = lost" is there
    // because C++17 does not let a lambda capture a structured binding by name.
    adapter.viewBroken = [&, lost = lost](int frame) {
      return frame == 4 && (lost == Lost::Both || backward() == (lost == Lost::Backward));
    };
    host.setFrame(4);
    host.press(n, "refine");
    // The predicate refers to locals of this iteration and would still break frame 4, so it is
    // removed before the poses are read back.
    adapter.viewBroken = nullptr;

    std::vector<int> written = tracked(n);
    std::sort(written.begin(), written.end());
    std::vector<int> expected = range(1, 7);
    if (lost == Lost::Both) {
      expected.erase(std::find(expected.begin(), expected.end(), 4));
      EXPECT_EQ(messages('!'), std::vector<std::string>{
                                   "Both refinement passes lost frame 4: the pose could not be "
                                   "solved there, so it was not keyed."});
    } else {
      EXPECT_TRUE(messages('!').empty()) << messages('!')[0];
    }
    EXPECT_EQ(written, expected);
    // When only one pass lost frame 4 it is still in this list, so the pose taken from the other
    // pass is held to the same limits as its neighbours.
    for (const int f : expected) {
      SCOPED_TRACE(f);
      const glm::mat4 pose = adapter.globalTransformationMatAt(f);
      const glm::mat4& truth = duckClip().clip.models[std::size_t(f)];
      EXPECT_LT(::test::rotationErrorDeg(pose, truth), 1.0);
      EXPECT_LT(::test::translationError(pose, truth), 0.02);
    }
  }
}

// The passes are merged before anything is written: an interval whose
// merge fails (here the face arguments: the keyframes have one, the solved
// frames none) keeps its frames as they were and the error is shown.
TEST_F(Runs, AnIntervalWhoseMergeFailsWritesNothing) {
  const NodeRef n = make({0, 8}, /*faceTracking=*/true);
  TrailAdapter& adapter = *node(n).adapter;
  adapter.argsKeys[0] = {0.5};
  adapter.argsKeys[8] = {0.5};
  host.setFrame(4);
  host.press(n, "refine");
  EXPECT_EQ(messages('!').size(), 1u);
  EXPECT_TRUE(tracked(n).empty());
  EXPECT_TRUE(tracked(n, "setArgs").empty());
  EXPECT_EQ(guards(n), 0u);
}

TEST_F(Runs, CancelledRefinementWritesNothing) {
  const NodeRef n = make({0, 20});
  host.setFrame(10);
  // With progress counted as in the test above, the 19 frames of the first pass end at 18/40 =
  // 0.45, so 0.6 falls in the second pass. The finished first pass must not be written either.
  host.progress().cancelAtFraction(0.6);
  host.press(n, "refine");
  EXPECT_TRUE(tracked(n).empty());
  EXPECT_EQ(guards(n), 0u);
}

// ---- a refinement pass's client, without the engine ----

TEST_F(Runs, RefineClientRecordsKeyframesAndProjectsWithItsOwnFocal) {
  const NodeRef n = make({3, 9});
  TrailNode& t = node(n);
  host.setEnum(n, "focal_length_mode", "varying");
  {
    // The focal keys must exist before the client is built, because its constructor copies the
    // values at both keyframes into the record.
    cn::Undo undo;
    t.adapter->setCameraFocalLengthAt(3, 150.0f, undo);
    t.adapter->setCameraFocalLengthAt(9, 170.0f, undo);
  }
  int counter = 0;
  Formtrail::RefineTrack record;
  Formtrail::RefineTEClient client(t.controller, 3, 9, counter, record);
  // One slot for each frame from 3 to 9, both keyframes included, so frame f is at index f - 3.
  // Transforms have one track here, the global pose, as the node has no bones.
  ASSERT_EQ(record.measures.size(), 7u);
  ASSERT_EQ(record.transforms.size(), 1u);
  EXPECT_EQ(record.transforms[0][0], t.adapter->globalTransformationMatAt(3));
  EXPECT_EQ(record.transforms[0][6], t.adapter->globalTransformationMatAt(9));
  // The frames between start as identity until the pass reports a result for them.
  EXPECT_EQ(record.transforms[0][3], glm::mat4(1.0f));
  EXPECT_EQ(record.focalLengths.front(), 150.0f);
  EXPECT_EQ(record.focalLengths.back(), 170.0f);
  EXPECT_EQ(record.measures, std::vector<double>(7, 0.0));

  ot::tracking::ExecutorResult result;
  result.transforms = {{glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(1, 2, 3)}};
  result.projectionScale = 123.0f;
  client.onTrackedResultAt(5, result);
  client.onTrackedMetricAt(5, 0.75f);
  // Frame 5 is at index 2. 0.75 is exact in binary, so the value survives the step from float to
  // double and can be compared exactly.
  EXPECT_EQ(record.measures[2], 0.75);
  EXPECT_EQ(record.focalLengths[2], 123.0f);

  // Without estimation the pass projects with the node's matrix.
  const glm::mat4 nodeProjection = t.adapter->cameraProjMatAt(5);
  EXPECT_EQ(client.projectionMatAt(5), nodeProjection);
  host.setValue(n, "track_with_focal_length_estimation", 1.0);
  // With estimation on, the client replaces the horizontal scale by the 123 recorded for frame 5
  // and scales the vertical one by the same factor, which keeps the ratio of the node's two
  // scales.
  const glm::mat4 own = client.projectionMatAt(5);
  EXPECT_EQ(own[0][0], 123.0f);
  EXPECT_FLOAT_EQ(own[1][1], 123.0f / nodeProjection[0][0] * nodeProjection[1][1]);
  // No bones: the node's scene geometry at every frame.
  EXPECT_EQ(&client.transformedGeoAt(5), &t.adapter->scene.transformedGeo());
}

// A frame the pass loses keeps the values of the frame the pass came from,
// whichever way it runs: its pose, focal value and face arguments (the
// merge needs arguments at every frame), with the worst measure, so that
// the merge takes the other pass there. Where the engine's features ran
// out (it throws FeaturesRunOut at the frame), the pass loses that frame
// and every frame after it up to the other keyframe, alike; the frames
// before and both keyframes keep theirs.
TEST_F(Runs, RefineClientGivesALostFrameTheValuesOfTheFrameThePassCameFrom) {
  for (const bool ranOut : {false, true}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(forward ? "forward pass, " : "backward pass, ") +
                   (ranOut ? "features ran out at frame 6" : "frame 6 lost"));
      const NodeRef n = make({3, 9}, /*faceTracking=*/true);
      TrailNode& t = node(n);
      int counter = 0;
      Formtrail::RefineTrack record;
      Formtrail::RefineTEClient client(t.controller, 3, 9, counter, record);
      // Copied before the client is driven, so that the end of the test can prove the keyframe
      // poses were not touched.
      const std::vector<glm::mat4> keys = {record.transforms[0].front(), record.transforms[0].back()};
      // The constructor arguments are the same for both directions. The client can tell them apart
      // only by the frame it solved first: 5 when coming from keyframe 3, 7 when coming from
      // keyframe 9.
      const int before = forward ? 5 : 7;
      ot::tracking::ExecutorResult solved;
      solved.transforms = {{glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(1, 2, 3)}};
      solved.projectionScale = 123.0f;
      solved.modelArgs = {0.25, -0.5};
      client.onTrackedResultAt(before, solved);
      client.onTrackedMetricAt(before, 0.75f);
      ASSERT_TRUE(client.shouldContinueTracking(before));
      if (ranOut) {
        client.loseFrom(6);
      } else {
        // What the engine carries on from: not fitted to the frame.
        ot::tracking::ExecutorResult carried;
        carried.transforms = {{glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, 9.0f)}};
        carried.projectionScale = 99.0f;
        carried.status = ot::tracking::FrameStatus::Lost;
        client.onLostAt(6, carried);
      }
      for (int f = 3; f <= 9; ++f) {
        SCOPED_TRACE(f);
        const std::size_t i = std::size_t(f - 3);
        // When the features ran out, the loss spreads away from the solved frame: 6, 7 and 8 going
        // forward, 6, 5 and 4 going backward. Otherwise only frame 6 is lost.
        const bool lost = f == 6 || (ranOut && (forward ? f > 6 && f < 9 : f < 6 && f > 3));
        EXPECT_EQ(bool(record.lost[i]), lost);
        if (!lost) continue;
        // The pose must be the one solved at the frame before, not the engine's carried one, which
        // has a different translation and a scale of 99 instead of 123.
        EXPECT_EQ(record.transforms[0][i], record.transforms[0][std::size_t(before - 3)]);
        EXPECT_EQ(record.focalLengths[i], 123.0f);
        EXPECT_EQ(record.modelArgs[i], solved.modelArgs);
        EXPECT_EQ(record.measures[i], std::numeric_limits<double>::infinity());
      }
      EXPECT_EQ(record.measures[std::size_t(before - 3)], 0.75);
      EXPECT_EQ(record.transforms[0].front(), keys[0]);
      EXPECT_EQ(record.transforms[0].back(), keys[1]);
    }
  }
}

TEST_F(Runs, RefineClientWithBonesPosesItsOwnSceneCopy) {
  const NodeRef n = make({3, 9});
  TrailNode& t = node(n);
  // The bone has to exist before its key is set and before the client is built, since the record
  // gets one track per bone.
  t.setBones(1);
  const glm::mat4 keyBone = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.5f, 0.0f));
  {
    cn::Undo undo;
    t.adapter->setBoneTransformationMatAt(3, 0, keyBone, undo);
  }
  int counter = 0;
  Formtrail::RefineTrack record;
  Formtrail::RefineTEClient client(t.controller, 3, 9, counter, record);
  // Track 0 is the global pose and track 1 is bone 0, the same order as in the engine's result
  // below.
  ASSERT_EQ(record.transforms.size(), 2u);
  EXPECT_EQ(record.transforms[1][0], keyBone);
  ot::tracking::ExecutorResult result;
  const glm::vec3 shift(0.0f, 0.0f, 2.0f);
  // Only the bone's entry has a translation, so any movement of the geometry comes from the bone.
  // The point must end 2 units further along z than in the node's own scene.
  result.transforms = {{glm::vec3(0.0f), glm::vec3(0.0f)}, {glm::vec3(0.0f), shift}};
  client.onTrackedResultAt(5, result);
  const rg::Geo& posed = client.transformedGeoAt(5);
  // Unlike the case without bones, the geometry must be a different object from the node's,
  // because posing the bone changes the points.
  EXPECT_NE(&posed, &t.adapter->scene.transformedGeo());
  const glm::vec3 p = posed.mesh(0).point(0);
  const glm::vec3 rest = t.adapter->scene.transformedGeo().mesh(0).point(0);
  EXPECT_NEAR(p.z - rest.z, 2.0f, 1e-4f);
  EXPECT_EQ(t.adapter->scene.getBoneLocalTransform(0), glm::mat4(1.0f));  // the node's is untouched
}

}  // namespace
}  // namespace trackers::test
