// Small parts of the drawn model, each seen whole in the frame, sampled at
// lengths scaled with their size.
#include "tools/track/lock_report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "tests/tools/track/lock/lock_test_support.h"
#include "tools/track/mesh_readers.h"
#include "tests/tools/track/support/scratch.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// Three copies of `one` side by side along x, `apartOfDiagonal` times its
// box's diagonal apart.
PolyMesh threeApart(const PolyMesh& one, double apartOfDiagonal) {
  glm::dvec3 lo(1e300), hi(-1e300);
  for (const glm::dvec3& p : one.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const double apart = apartOfDiagonal * glm::length(hi - lo);
  PolyMesh three;
  for (int c = -1; c <= 1; ++c) {
    const std::uint32_t first = std::uint32_t(three.points.size());
    for (const glm::dvec3& p : one.points) three.points.push_back(p + glm::dvec3(apart * c, 0.0, 0.0));
    for (std::vector<std::uint32_t> f : one.faces) {
      for (std::uint32_t& i : f) i += first;
      three.faces.push_back(std::move(f));
    }
  }
  return three;
}

// Three copies of a part side by side, 1.7 times its box's diagonal apart:
// in the truth clip each is drawn some 40-60 px across, in all some 200 px.
// Each shows its outline whole, as a large part does, though its curves
// turn within a few pixels: the truth locks (5 of 6 frames at least; it
// once locked none, too little of the edges judged), and poses that draw
// the outer parts a few pixels off (turned 5 degrees about the line of
// sight: some 7 px, about 3.5 px on average) or all of them (moved 6 px across
// it) do not.
TEST(LockReportTest, SmallPartsFarApartLockAtTheirTruthOnly) {
  for (const char* part : {kBunnyPath, kRockPath}) {
    SCOPED_TRACE(part);
    if (!fs::exists(part) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc or assimp-testmodels missing";
    const TruthClip clip = truthClipOf(threeApart(loadPolyMesh(part), 1.7), "three_parts.obj", 6);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int truthLocked = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      const auto judged = [&](const Pose& p) { return judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p); };
      const FrameVerdict atTruth = judged(truth);
      EXPECT_FALSE(atTruth.fewSamples) << atTruth.support.samples << " samples";
      truthLocked += atTruth.locked;
      for (const double degrees : {5.0, -5.0}) {
        const FrameVerdict v = judged(turnedAbout(truth, centre, {0.0, 0.0, 1.0}, degrees));
        EXPECT_FALSE(v.locked) << degrees << " degrees about the line of sight: support " << v.support.percent()
                               << "%";
      }
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict v = judged(movedAcross(truth, clip.intrinsics, 6.0, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(v.locked) << "moved 6 px: support " << v.support.percent() << "%";
      }
    }
    std::printf("three small parts (%s): %d of %zu truth poses locked\n", part, truthLocked, clip.frames.size());
    EXPECT_GE(truthLocked, 5);
  }
}

// Three scanned bunnies 1.57 times their size apart, each drawn some 50 px
// across at 640 x 480 (25 px at 320 x 240): the scan's outline reaches the
// verdict as chains of a few pixels, its points shared by the outline's and
// the scan's small creases, and each chain too short to judge is left out.
// The truth and poses drawn 0.3 px beside it lock, at 640 x 480 with 5
// points over the support's threshold, at 320 x 240 at least 97 of 125
// (with the chains judged as they come, 94); poses plainly beside (turned
// 3 degrees about the line of sight, the outer bunnies drawn some 3.5 px
// off at 640 x 480; at 320 x 240 also moved 3 px, the lengths at 640 x
// 480's 6 px) are refused.
TEST(LockReportTest, ScannedSmallPartsClearTheThresholdNearTheirTruth) {
  if (!fs::exists(kBunnyPath) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const PolyMesh three = threeApart(loadPolyMesh(kBunnyPath), 1.57);
  const std::string path = scratch() + "/three_bunnies.obj";
  ASSERT_TRUE(writeObj(three, path));
  for (const int width : {640, 320}) {
    SCOPED_TRACE(std::to_string(width) + " px wide");
    TruthClipOptions o;
    o.mesh = path;
    o.frames = 25;
    o.width = width;
    o.height = width * 3 / 4;
    const TruthClip clip = renderTruthClip(o);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int near = 0, nearLocked = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      const auto judged = [&](const Pose& p) { return judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p); };
      const struct {
        const char* what;
        Pose pose;
        bool locks;
      } poses[] = {
          {"truth", truth, true},
          {"0.3 px right", movedAcross(truth, clip.intrinsics, 0.3, 0.0), true},
          {"0.3 px down", movedAcross(truth, clip.intrinsics, 0.3, M_PI / 2.0), true},
          {"0.3 px left", movedAcross(truth, clip.intrinsics, 0.3, M_PI), true},
          {"0.3 px up", movedAcross(truth, clip.intrinsics, 0.3, -M_PI / 2.0), true},
          {"turned 3 degrees", turnedAbout(truth, centre, {0.0, 0.0, 1.0}, 3.0), false},
          {"turned -3 degrees", turnedAbout(truth, centre, {0.0, 0.0, 1.0}, -3.0), false},
      };
      for (const auto& p : poses) {
        const FrameVerdict v = judged(p.pose);
        if (p.locks) {
          ++near;
          nearLocked += v.locked;
          if (width == 640) {
            EXPECT_TRUE(v.locked) << p.what << ": " << v.why();
            EXPECT_GE(v.support.percent(), kLockSupportPct + 5.0) << p.what;
          }
        } else {
          EXPECT_FALSE(v.locked) << p.what << ": support " << v.support.percent() << "%";
        }
      }
      if (width == 320)
        for (int d = 0; d < 4; ++d) {
          const FrameVerdict v = judged(movedAcross(truth, clip.intrinsics, 3.0, M_PI / 2.0 * d + 0.4));
          EXPECT_FALSE(v.locked) << "moved 3 px: support " << v.support.percent() << "%";
        }
    }
    std::printf("three bunnies at %d px wide: %d of %d poses within 0.3 px locked\n", width, nearLocked, near);
    if (width == 320) {
      EXPECT_GE(nearLocked, 97) << "of " << near;
    }
  }
}

}  // namespace
}  // namespace ot::track
