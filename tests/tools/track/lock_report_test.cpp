// The lock report judges every frame by its own edge score.
#include "tools/track/lock_report.h"

#include <cmath>

#include <gtest/gtest.h>

namespace ot::track {
namespace {

TEST(LockReportTest, EveryFrameByItsOwnScore) {
  EXPECT_DOUBLE_EQ(lockThreshold(640, 480, 5.0), 5.0);
  EXPECT_DOUBLE_EQ(lockThreshold(1280, 960, 5.0), 10.0);
  const struct {
    const char* name;
    std::vector<double> scores;
    int locked;
    bool first;
    const char* text;
  } cases[] = {
      {"all locked", {1.0, 2.0, 5.0}, 3, true, "locked: 3 of 3 frames (edge score at most 5.00 px)"},
      // A bad start is no reference: later frames as bad as it are not locked.
      {"bad start", {9.0, 9.5, 1.0}, 1, false,
       "locked: 1 of 3 frames (edge score at most 5.00 px); not locked: frames 10, 11; the first "
       "frame already fails: the start pose (or the model) does not fit the image"},
      {"a frame without a pose", {1.0, NAN, 1.0}, 2, true,
       "locked: 2 of 3 frames (edge score at most 5.00 px); not locked: frame 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LockReport r = judgeLock({10, 11, 12}, c.scores, 5.0);
    EXPECT_EQ(r.locked, c.locked);
    EXPECT_EQ(r.firstLocked, c.first);
    EXPECT_EQ(r.allLocked(), c.locked == 3);
    EXPECT_EQ(r.text(), c.text);
  }
  EXPECT_FALSE(judgeLock({}, {}, 5.0).allLocked());
}

}  // namespace
}  // namespace ot::track
