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
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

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
    const PolyMesh one = loadPolyMesh(part);
    glm::dvec3 lo(1e300), hi(-1e300);
    for (const glm::dvec3& p : one.points) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
    const double apart = 1.7 * glm::length(hi - lo);
    PolyMesh three;
    for (int c = -1; c <= 1; ++c) {
      const std::uint32_t first = std::uint32_t(three.points.size());
      for (const glm::dvec3& p : one.points) three.points.push_back(p + glm::dvec3(apart * c, 0.0, 0.0));
      for (std::vector<std::uint32_t> f : one.faces) {
        for (std::uint32_t& i : f) i += first;
        three.faces.push_back(std::move(f));
      }
    }
    const TruthClip clip = truthClipOf(three, "three_parts.obj", 6);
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

}  // namespace
}  // namespace ot::track
