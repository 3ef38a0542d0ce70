// The outline's stretches judged each on its own: a limb drawn beside the
// figure is seen, a fold the pose draws beside a weak outline is the
// object's own, and the stretches are drawn at 640 x 480's scale on smaller
// frames.
#include "tools/track/lock_report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/track/lock/lock_test_support.h"
#include "tests/tools/track/support/outline_distance.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// The low-texture parts turned through the middle of the clip: the tall
// part's left outline, weak against the floor, runs some 10 px beside the
// fold between two of its faces, whose shading makes a far stronger line.
// That line is the model's own crease, drawn there by the pose: the truth
// locks, as do the triangulated mesh's, while the truth turned 3 degrees
// about the line of sight does not.
TEST(LockReportTest, AFoldBesideAWeakOutlineKeepsTheTruthLocked) {
  if (!truthDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions o;
  o.scene = TruthScene::LowTextureParts;
  o.frames = 100;
  o.rotationDeg = 60.0;
  const TruthClip clip = renderTruthClip(o);
  const glm::dvec3 centre = boxCentre(clip.mesh);
  for (const auto& [meshName, mesh] : polygonsAndTriangles(clip.mesh)) {
    SCOPED_TRACE(meshName);
    for (std::size_t i = 32; i <= 42; i += 2) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const FrameVerdict v = judgeFrame(clip.frames[i], mesh, clip.intrinsics, clip.poses[i]);
      EXPECT_TRUE(v.locked) << v.why();
      const FrameVerdict turned =
          judgeFrame(clip.frames[i], mesh, clip.intrinsics, turnedAbout(clip.poses[i], centre, {0.0, 0.0, 1.0}, 3.0));
      EXPECT_FALSE(turned.locked);
    }
  }
}

// assimp-testmodels' thin, articulated figure (Collada human.zae) and
// spider: turned 10 and 15 degrees off the truth about four axes, a pose
// can draw half its outline on the figure while a leg or an arm lies a
// few pixels beside it. No pose whose outline lies on average more than
// 2 px from the figure's (outlineDistancePx, a measure of its own) is
// locked; the truth is, but on a few of the spider's frames, whose legs'
// shading makes a stretch of an outline look beside itself. (The human
// turned 15 degrees about the camera's x axis on frame 0, 2.4 px off,
// shows only two stretches beside, apart on its outline and shifted alike.)
TEST(LockReportTest, AnArticulatedFiguresPoseBesideItIsNotLocked) {
  const std::string models = "/usr/share/assimp/models/";
  const struct {
    const char* name;
    std::string path;
    int truthLockedAtLeast;  // of the frames judged
  } figures[] = {{"human", models + "Collada/human.zae", 3}, {"spider", models + "OBJ/spider.obj", 2}};
  for (const auto& figure : figures) {
    SCOPED_TRACE(figure.name);
    if (!fs::exists(figure.path) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
    TruthClipOptions o;
    o.mesh = figure.path;
    o.frames = 30;
    const TruthClip clip = renderTruthClip(o);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int truthLocked = 0, judged = 0, farLocked = 0, far = 0;
    for (const std::size_t i : {std::size_t(0), std::size_t(10), std::size_t(20)}) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      truthLocked += judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, truth).locked;
      ++judged;
      for (const double degrees : {10.0, 15.0})
        for (const glm::dvec3& axis : {glm::dvec3(1.0, -1.0, 0.5), glm::dvec3(0.0, 0.0, 1.0),
                                       glm::dvec3(1.0, 0.0, 0.0), glm::dvec3(0.0, 1.0, 0.0)}) {
          const Pose off = turnedAbout(truth, centre, axis, degrees);
          const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, off, truth, 640, 480);
          if (apart <= 2.0) continue;
          ++far;
          const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, off);
          farLocked += v.locked;
          EXPECT_FALSE(v.locked) << degrees << " degrees about (" << axis.x << ", " << axis.y << ", " << axis.z
                                 << "): outline " << apart << " px off, support " << v.support.percent() << "%";
        }
    }
    if (std::string(figure.name) == "human") {
      // The pose the edge refinement once found from 15 degrees off about
      // (1, -1, 0.5) on frame 0: 25.7 degrees off, a leg drawn across the
      // body, the outline 3.5 px off on average.
      Pose across;
      across.translation = {-0.0605603419, -0.866591752, 4.03159571};
      across.rotation = {0.295374613, -1.02571082, 0.0427349813};
      const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, across, clip.poses[0], 640, 480);
      EXPECT_GT(apart, 3.0);
      const FrameVerdict v = judgeFrame(clip.frames[0], clip.mesh, clip.intrinsics, across);
      EXPECT_FALSE(v.locked) << "a leg across the body: support " << v.support.percent() << "%";
    }
    if (std::string(figure.name) == "spider") {
      // The pose the engine program tracked on frame 10 from the truth
      // turned 10 degrees about the camera's x axis, by features alone: 10.3
      // degrees off, its outline 2.3 px off on average, its abdomen drawn
      // several pixels beside the image's while the legs lie within a pixel
      // or two of theirs (edge support 77%). The outline's contrast rises
      // moved half a step and again a whole step towards the abdomen, by
      // less than the grid's margins ask: it was locked.
      Pose tracked;
      tracked.translation = {-1.0207361, -12.3482151, 567.300232};
      tracked.rotation = {0.679672235, -0.303581795, -0.0251501855};
      const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, tracked, clip.poses[10], 640, 480);
      EXPECT_GT(apart, 2.0);
      const FrameVerdict v = judgeFrame(clip.frames[10], clip.mesh, clip.intrinsics, tracked);
      EXPECT_FALSE(v.locked) << "the abdomen beside the image's: support " << v.support.percent() << "%";
      EXPECT_TRUE(v.outline.beside()) << v.why();
    }
    std::printf("%s: %d of %d truth poses locked, %d of %d poses drawn more than 2 px off\n", figure.name,
                truthLocked, judged, farLocked, far);
    EXPECT_GE(truthLocked, figure.truthLockedAtLeast);
    EXPECT_GT(far, 10);
  }
}

// The bunny's truth clip at 320 x 240 and at 1280 x 960: the verdict's
// lengths follow the frame's size, its outline's stretches too, so that the
// truth locks on every frame at either size (at 320 x 240 stretches drawn
// in whole pixels of the frame, twice those at 640 x 480, once showed
// their line beside them on some frames), while poses moved 6 px across
// the line of sight (at 640 x 480, scaled with the frame) do not.
TEST(LockReportTest, TheTruthLocksOnSmallAndLargeFramesAlike) {
  if (!fs::exists(kBunnyPath) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const struct {
    int width, height, frames;
  } sizes[] = {{320, 240, 25}, {1280, 960, 4}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    TruthClipOptions o;
    o.mesh = kBunnyPath;
    o.width = size.width;
    o.height = size.height;
    o.frames = size.frames;
    const TruthClip clip = renderTruthClip(o);
    const double moved = lockThreshold(size.width, size.height, 6.0);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, clip.poses[i]);
      EXPECT_TRUE(v.locked) << v.why();
      if (i % 3 != 0) continue;
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict w = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics,
                                          movedAcross(clip.poses[i], clip.intrinsics, moved, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(w.locked) << "moved " << moved << " px: support " << w.support.percent() << "%";
      }
    }
  }
}

}  // namespace
}  // namespace ot::track
