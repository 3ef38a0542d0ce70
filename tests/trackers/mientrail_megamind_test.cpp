// The face tracker on a real clip: Megamind.avi of opencv-doc, frames 200 to
// 269 (one close-up shot). The face is the head of the "Mienmold" real-head
// test (pinned at dlib's landmarks on frames 200, 230 and 260); a user
// connects it to a "Mientrail" node over the clip, analyses frames 200-269,
// pins the face at frame 200 at dlib's landmarks and tracks to the end.
// dlib's landmarks on every frame judge the tracking: the generator head's
// landmark points, shown by each frame's tracked pose and expression, are
// to stay near them. The same character's earlier shot at the table (frames
// 98-153, the face about half as wide; dlib finds it on every frame) is
// tracked the same way from its first frame with the same face, so that a
// change to the tracking is judged on a shot it was not tuned on.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <opencv2/imgproc.hpp>

#include "facetool/node/mienmold_node.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/support/face_landmarks.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "tests/trackers/support/mientrail_scene.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "tools/datagen/face_data_generator.h"
#include "tools/session/sources.h"
#include "trackers/mientrail_node.h"
#include "trackers/mientrail_node_adapters.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using trackers::MientrailNode;

// One shot of the clip: its first (the keyframe) and last frame.
struct Shot {
  int first;
  int last;
  int frames() const { return last - first + 1; }
};
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build tracks the first 20 frames of a shot (a minute
// there): the whole close-up would take it about three, most of it in the
// analysis with the plug-in's settings, and what it checks is the same on
// every frame.
constexpr Shot kCloseUp{200, 219};
constexpr Shot kAtTheTable{98, 117};
#else
constexpr Shot kCloseUp{200, 269};
constexpr Shot kAtTheTable{98, 153};
#endif
// The face's photographs: three frames of the close-up.
const std::vector<int> kFacePhotos = {200, 230, 260};
// The landmark points the tracking must keep near dlib's, over the
// keyframe's own fit, on at least 90 % of the frames.
constexpr double kSlackPx = 3.0;
int framesWithinGoal(const Shot& shot) { return (9 * shot.frames() + 9) / 10; }

std::vector<int> clipFrames(const Shot& shot) {
  std::vector<int> frames;
  for (int f = shot.first; f <= shot.last; ++f) frames.push_back(f);
  return frames;
}

// The generator head's landmarks that dlib's layout names, in the order of
// facetest::landmarkPinTargets (the head's left before its right).
const char* const kLandmarkNames[] = {"chin",    "mouth",  "mouth L", "mouth R",
                                      "brow L",  "brow R", "lid L",   "lid R"};

// {point of the head's mesh, dlib's landmark in host rows} per frame.
using Targets = std::vector<std::pair<std::size_t, glm::vec2>>;

// Mean and worst distance in pixels between the targets and the points
// of the node's face shown at `frame`.
std::pair<double, double> landmarkFit(MientrailNode& op, int frame, const Targets& targets) {
  const rg::Mesh& mesh = op.transformRiggedGeo().transformedGeoAt(frame).mesh(0);
  double sum = 0.0, worst = 0.0;
  for (const auto& [vertex, target] : targets) {
    const double d = glm::length(trackers::test::projectAt(op, frame, mesh.point(vertex)) - target);
    sum += d;
    worst = std::max(worst, d);
  }
  return {sum / double(targets.size()), worst};
}

class MegamindShot : public ::testing::Test {
 protected:
  explicit MegamindShot(Shot shot) : shot(shot), clip{clipFrames(shot)} {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
  }
  void SetUp() override {
    std::string why;
    if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
    if (!clip.readable() || !photos.readable())
      GTEST_SKIP() << "opencv-doc's Megamind.avi cannot be read";
    dir = trackers::test::makeTestDir("corvanta_mientrail_megamind");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The user's session up to "track_to_end"; fills truth, node, analysis
  // and the keyframe's fits. Failures are the test's.
  void trackTheShot() {
    const mn::datagen::HeadMesh head =
        mn::datagen::makeHeadMesh(facetest::mienmoldFaceDataOptions());
    const int w = clip.width();
    const int h = clip.height();

    // dlib on every frame of the shot: the judge.
    for (int k = 0; k < shot.frames(); ++k) {
      const auto landmarks = test::detectLandmarks(clip.frame(std::size_t(k)));
      ASSERT_TRUE(landmarks) << "dlib finds no face in clip frame " << shot.first + k;
      truth.push_back(facetest::landmarkPinTargets(*landmarks, head, h));
    }

    // The face, built in a "Mienmold" node from three photographs.
    const NodeRef face = photos.createNode(host);
    std::vector<std::string> problems;
    EXPECT_EQ(facetest::pinAtLandmarks(host, face, photos, head, &problems),
              std::vector<int>(kFacePhotos.size(), 8));
    for (const std::string& p : problems) ADD_FAILURE() << "face: " << p;
    host.openPanel(face, false);
    host.select(face, false);

    // The tracker: the clip on "bg", the face on "geo", no camera (the
    // host's default, as the face node had).
    const NodeRef bg = clip.imageSource(host, shot.first);
    node = host.createNode("Mientrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, face);
    analysis = (dir / "megamind.zip").string();
    host.setText(node, "analysis_file_name", analysis);
    host.setFrame(shot.first);
    host.openPanel(node, true);
    host.select(node, true);
    host.geometryAt(node, shot.first);
    MientrailNode& op = trackers::test::mientrailOp(node);
    ASSERT_EQ(op.faceInput().inputFaceGeometry().pointsCount(), head.points.size());

    const std::string range = std::to_string(shot.first) + "-" + std::to_string(shot.last);
    ot::session::answerAnalysisPrompt(host, [range](NodeRef) { return range; });
    host.press(node, "analyse");
    for (const auto& d : host.dialogs().log())
      ADD_FAILURE() << "analyse: " << d.type << " " << d.text;
    ASSERT_TRUE(fs::exists(analysis));

    // The keyframe. The head starts where the face node has it on the
    // close-up's first photograph (its pose copied over): from the centred
    // head that "center_geo" gives, the face solve of the pins stops in a
    // local minimum on the close-up, 15 px off dlib's landmarks on average
    // against 4 px from here. The pins are to hold the face at the
    // landmarks together, so their springing back to the face after each
    // drag goes off first.
    op.transformRiggedGeo().setGlobalTransformationMatAt(
        shot.first, facetest::mienmold(face).transformRiggedGeo().globalTransformationMatAt(1));
    startFit = landmarkFit(op, shot.first, truth[0]).first;
    host.setValue(node, "spring_pins_back", 0.0);
    EXPECT_EQ(facetest::pinFaceAt(host, node, trackers::test::mientrailPinView(node), shot.first,
                                  w, h, truth[0], &problems),
              8);
    for (const std::string& p : problems) ADD_FAILURE() << "keyframe: " << p;
    if (op.keyframesComponent().allKeyFrames() != std::vector<double>{double(shot.first)})
      host.metaKey(node, TestHost::MetaKey::Add, shot.first);
    EXPECT_EQ(op.keyframesComponent().allKeyFrames(), std::vector<double>{double(shot.first)});

    // The rigidity the pins' solve found stays fixed, so that the engine
    // alone can be given the same residual weights.
    host.setValue(node, "auto_rigidity", 0.0);
    host.setFrame(shot.first);
    host.dialogs().clear();
    host.press(node, "track_to_end");
    for (const auto& d : host.dialogs().log())
      ADD_FAILURE() << "track: " << d.type << " " << d.text;
  }

  // Per frame, the landmark fit and each landmark's offset (the tracked
  // point minus dlib's, in host pixels, y up); prints them and returns how
  // many frames stay within the keyframe's mean plus the slack.
  int printLandmarkFits() {
    MientrailNode& op = trackers::test::mientrailOp(node);
    const double bound = landmarkFit(op, shot.first, truth[0]).first + kSlackPx;
    int within = 0;
    for (int k = 0; k < shot.frames(); ++k) {
      const int frame = shot.first + k;
      const Targets& targets = truth[std::size_t(k)];
      const auto [mean, worst] = landmarkFit(op, frame, targets);
      within += mean <= bound;
      std::printf("[ megamind ] frame %d: landmarks %.2f px mean, %.2f px worst off dlib's%s\n",
                  frame, mean, worst, mean <= bound ? "" : "  (over)");
      const rg::Mesh& mesh = op.transformRiggedGeo().transformedGeoAt(frame).mesh(0);
      std::printf("[ megamind ]   offsets:");
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const glm::vec2 d =
            trackers::test::projectAt(op, frame, mesh.point(targets[i].first)) - targets[i].second;
        std::printf(" %s (%.1f, %.1f)", i < std::size(kLandmarkNames) ? kLandmarkNames[i] : "?",
                    d.x, d.y);
      }
      std::printf("\n");
    }
    std::printf("[ megamind ] %d of %d frames within %.2f px (the keyframe's %.2f + %.0f)%s\n",
                within, shot.frames(), bound, bound - kSlackPx, kSlackPx,
                within >= framesWithinGoal(shot) ? "" : "; the goal of 90 % is NOT met");
    return within;
  }

  const Shot shot;
  TestHost host;
  const facetest::MegamindPlate clip;
  const facetest::MegamindPlate photos{kFacePhotos};
  fs::path dir;
  std::vector<Targets> truth;
  NodeRef node = nullptr;
  std::string analysis;
  double startFit = 0.0;
};

class MientrailMegamind : public MegamindShot {
 protected:
  MientrailMegamind() : MegamindShot(kCloseUp) {}
};

class MientrailMegamindAtTheTable : public MegamindShot {
 protected:
  MientrailMegamindAtTheTable() : MegamindShot(kAtTheTable) {}
};

// What holds on this shot: the keyframe's pins fit the face at least as
// well as the pose it started from, every frame is keyed, and the node keys
// exactly what the tracking engine alone finds on the same analysis file
// with the node's camera, keyframe, face and settings. The landmark fit of
// each frame is printed.
TEST_F(MientrailMegamind, KeysTheEnginesTrackOfTheShot) {
  ASSERT_NO_FATAL_FAILURE(trackTheShot());
  MientrailNode& op = trackers::test::mientrailOp(node);
  const double keyframeFit = landmarkFit(op, shot.first, truth[0]).first;
  std::printf("[ megamind ] keyframe: landmarks %.2f px mean off dlib's, %.2f px at the start\n",
              keyframeFit, startFit);
  EXPECT_LE(keyframeFit, startFit);

  // The engine alone from the node's keyframe; the clip's stand-in gives
  // the engine client the image size and the keyframe's expression.
  ot::tracking::test::FaceClip stand;
  stand.width = clip.width();
  stand.height = clip.height();
  stand.args = {op.faceGeo().modelArgsAt(shot.first)};
  stand.models = {op.transformRiggedGeo().globalTransformationMatAt(shot.first)};
  stand.projection = op.cameraInputComponent().cameraProjMatAt(shot.first);
  // The frames' grey levels as the node reads them from its plate.
  stand.greyFrames.resize(std::size_t(shot.last) + 1);
  for (int k = 0; k < shot.frames(); ++k) {
    cv::Mat grey;
    cv::cvtColor(facetest::toHostImage(clip.frame(std::size_t(k))), grey, cv::COLOR_RGB2GRAY);
    stand.greyFrames[std::size_t(shot.first + k)] = grey;
  }
  const trackers::test::EngineRun alone =
      trackers::test::trackWithTheEngineAlone(op, stand, analysis, shot.first, shot.last + 1);
  ASSERT_TRUE(alone.completed);
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op);
  for (int frame = shot.first + 1; frame <= shot.last; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(op.transformRiggedGeo().isGlobalTransformationKeyAt(frame));
    ASSERT_TRUE(op.faceGeo().isModelArgsKeyAt(frame));
    ASSERT_EQ(alone.results.count(frame), 1u);
    const ot::tracking::ExecutorResult& engine = alone.results.at(frame);
    ASSERT_EQ(engine.transforms.size(), 1u);
    // The rotation knob's round trip through degrees may move the last bit.
    const std::pair<glm::vec3, glm::vec3> keyed = tracker.globalTransformationAt(frame);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(keyed.first[c], engine.transforms[0].first[c], 1e-6f) << "rotation " << c;
    EXPECT_EQ(keyed.second, engine.transforms[0].second);
    EXPECT_EQ(op.faceGeo().modelArgsAt(frame), engine.modelArgs);
  }
  printLandmarkFits();
}

// The goal for this shot: the tracked landmark points within the
// keyframe's fit + 3 px of dlib's on at least 90 % of the frames. Not met
// (36 of 70 frames within 7.49 px): the fit stays at 4.5-6.9 px up to
// frame 225; then the character blinks (226-231), squints and smiles, and
// the fit drifts to 6-13 px over frames 226-269. The offsets say what
// leaves: at 226-227 the brows and eyelids (dlib's up to 17-19 px lower:
// the eyes shut, while every feature still agrees with the solve); from
// 232 the brows and eyelids to one side of dlib's and the tracked mouth off
// the smiling one; late in the shot the brows and eyelids above dlib's.
// With the pose held to the keyframe's look and the keyframe's corners on
// the parts the expression moves held the same way, the chin and brows
// average 7.4 px and the eyelids 9.0 over frames 226-269, the mouth 10.5
// (the corners help the chin, brows and eyelids, not the mouth). From the
// blink on, most of the keyframe's points no longer look as they did
// (10-30 of 120 on the moving parts are found), so the expression rests on
// the frame-to-frame features there.
// The count is sensitive: one feature point more or fewer among the
// keyframe's points moves it by up to 4 frames either way (mean fit 7.7-8.2
// px over the shot).
// The node is not the cause: it keys the engine's results exactly (the
// test above); nor is the face: pinned at dlib's landmarks, it fits 67 of
// the 70 frames within the bound (the test below). Left disabled, unmet,
// until the tracking follows such a shot.
TEST_F(MientrailMegamind, DISABLED_TrackedLandmarksStayNearDlibsLandmarks) {
  ASSERT_NO_FATAL_FAILURE(trackTheShot());
  EXPECT_GE(printLandmarkFits(), framesWithinGoal(shot));
}

// What the face itself allows: after tracking, the face pinned at dlib's
// landmarks on every frame in turn, as the keyframe was (each of the
// keyframe's pins, shown on its point of the tracked face, dragged to its
// landmark: the same pin solve of pose and expression, started from the
// tracked pose). A frame whose pinned fit stays over the goal's bound is
// beyond any tracking of this face. Prints per frame the pinned and the
// tracked fit, the angle between the two poses and how many expression
// arguments each holds at a bound of their range.
// Measured: pinned within 7.49 px on 67 of 70 frames (4.0-7.5 px from the
// blink on, but for 8.4 px at its deepest, 229, 8.0 at 245 and 7.6 at
// 256), tracked on 36. The tracked pose is 0.7-4.1 degrees off the pinned
// one up to frame 225 (median 1.7: eight landmarks pin a pose only so
// well), 1.7-6.4 from the blink (226) on (median 4.3); from 229 on, up to
// four tracked expression arguments sit at a bound of their range on 19
// frames, no pinned one on any. The face can follow the shot: the
// tracking's solve, not the model, leaves it.
TEST_F(MientrailMegamind, DISABLED_PinnedOnEveryFrameTheFaceFitsDlibsLandmarks) {
  ASSERT_NO_FATAL_FAILURE(trackTheShot());
  MientrailNode& op = trackers::test::mientrailOp(node);
  const double bound = landmarkFit(op, shot.first, truth[0]).first + kSlackPx;
  struct Solved {
    double fit;
    glm::mat4 model;
    std::vector<double> args;
  };
  const auto solvedAt = [&op, this](int k) {
    const int frame = shot.first + k;
    return Solved{landmarkFit(op, frame, truth[std::size_t(k)]).first,
                  op.transformRiggedGeo().globalTransformationMatAt(frame),
                  op.faceGeo().modelArgsAt(frame)};
  };
  const auto atBound = [](const std::vector<double>& args) {
    return std::count_if(args.begin(), args.end(), [](double a) { return std::fabs(a) >= 0.999; });
  };
  std::vector<Solved> tracked;
  for (int k = 0; k < shot.frames(); ++k) tracked.push_back(solvedAt(k));
  int pinnedWithin = 0, trackedWithin = 0;
  for (int k = 0; k < shot.frames(); ++k) {
    const int frame = shot.first + k;
    if (k > 0) {
      host.setFrame(frame);
      ndk::testing::Viewer& viewer = facetest::imageViewer(host, node, clip.width(), clip.height());
      const facetest::FacePinView view = trackers::test::mientrailPinView(node);
      const Targets& targets = truth[std::size_t(k)];
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::vector<glm::vec2> pins = view.pins(frame);
        ASSERT_LT(i, pins.size()) << "frame " << frame;
        ASSERT_TRUE(facetest::dragNewPin(viewer, clip.height(), pins[i], targets[i].second, 4))
            << "frame " << frame << ", pin " << i;
      }
    }
    const Solved pinned = solvedAt(k);
    const Solved& t = tracked[std::size_t(k)];
    // The heads' rotations, without their scale.
    const auto rotation = [](const glm::mat4& m) {
      return glm::mat4(glm::mat3(m) / glm::length(glm::vec3(m[0])));
    };
    const double apartDeg = test::rotationErrorDeg(rotation(t.model), rotation(pinned.model));
    pinnedWithin += pinned.fit <= bound;
    trackedWithin += t.fit <= bound;
    std::printf("[ megamind ] frame %d: pinned %.2f px%s, tracked %.2f px%s; poses %.2f deg apart; "
                "arguments at a bound: pinned %d, tracked %d\n",
                frame, pinned.fit, pinned.fit <= bound ? "" : " (over)", t.fit,
                t.fit <= bound ? "" : " (over)", apartDeg,
                int(atBound(pinned.args)), int(atBound(t.args)));
  }
  std::printf("[ megamind ] within %.2f px: pinned on %d, tracked on %d of %d frames\n", bound,
              pinnedWithin, trackedWithin, shot.frames());
  EXPECT_GE(pinnedWithin, framesWithinGoal(shot));
}

// The same goal on the shot at the table, keyframe 98. Not met either (24
// of 56 frames within 6.23 px, the keyframe's 3.23 + 3): the brows rise at
// 119-120 and the jaw opens as he speaks from 141 on (dlib's chin up to 20
// px below the tracked one), and the fit stays at 6.3-10.5 px over most of
// frames 119-153. The count swings with small changes to the tracking or
// the face model (23 to 32 frames). A tracking change that helps the
// close-up is to help here too, or it is tuned on the close-up.
TEST_F(MientrailMegamindAtTheTable, DISABLED_TrackedLandmarksStayNearDlibsLandmarks) {
  ASSERT_NO_FATAL_FAILURE(trackTheShot());
  EXPECT_GE(printLandmarkFits(), framesWithinGoal(shot));
}

}  // namespace
