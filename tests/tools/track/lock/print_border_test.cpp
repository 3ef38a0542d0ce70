// A print's lines inside its faint border are the print's own, not the
// outline drawn beside it.
#include "tools/track/lock_report.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/track/lock/lock_test_support.h"
#include "tests/tools/track/support/open_surfaces.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// A terrain patch (an open surface, drawn on both sides) printed with the
// baboon photograph, whose grey near the patch's border is much the
// background's: the border is faint, and the print's strong lines a few
// pixels inside it once looked to three stretches of the outline like
// their line drawn beside them (frames 3, 5, 6 and 23 of 25 were refused
// at the truth). The print varies along a stretch where the background
// does not, on both sides of such a line: the truth locks on every frame,
// written either way round, while poses moved 6 px across the line of
// sight or turned 5 degrees about it do not.
TEST(LockReportTest, APrintsLinesInsideAFaintBorderKeepTheTruthLocked) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  for (const auto& [name, terrain] : {std::pair{"as written", terrainPatch(8)},
                                      std::pair{"turned round", turnedRound(terrainPatch(8))}}) {
    SCOPED_TRACE(name);
    const TruthClip clip = truthClipOf(terrain, "printed_terrain.obj", 25);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const auto judged = [&](const Pose& p) { return judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p); };
      const FrameVerdict atTruth = judged(clip.poses[i]);
      EXPECT_TRUE(atTruth.locked) << atTruth.why();
      if (i % 4 != 0) continue;
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict v = judged(movedAcross(clip.poses[i], clip.intrinsics, 6.0, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(v.locked) << "moved 6 px: support " << v.support.percent() << "%";
      }
      for (const double degrees : {5.0, -5.0}) {
        const FrameVerdict v = judged(turnedAbout(clip.poses[i], centre, {0.0, 0.0, 1.0}, degrees));
        EXPECT_FALSE(v.locked) << degrees << " degrees about the line of sight: support " << v.support.percent()
                               << "%";
      }
    }
  }
}

}  // namespace
}  // namespace ot::track
