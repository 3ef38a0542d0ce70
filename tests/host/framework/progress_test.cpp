/*
 * Checks what OpProgressCallback passes on to the host's progress display and when it tells its
 * caller to stop. Each test builds a callback on a node's op, then reads the answers of
 * setProgressAndCheckAbort and the host's log.
 */
#include "host/framework/op_progress_callback.h"

#include "ndk/Op.h"
#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

using Progress = HostFixture;

TEST_F(Progress, FractionsReachTheHostUntilCancelThenStopWithoutReporting) {
  auto n = host.createNode("HostFramework");
  host.progress().cancelAtFraction(0.5);
  cn::OpProgressCallback callback(*ui(n), true, "Detecting 100% of %d frames");
  EXPECT_FALSE(callback.setProgressAndCheckAbort(0.25));
  EXPECT_FALSE(callback.setProgressAndCheckAbort(0.5));  // the host cancels while showing it
  EXPECT_TRUE(callback.setProgressAndCheckAbort(0.75));
  const auto& log = host.progress().log();
  // The message, 0.25 and 0.5 make three entries. The call with 0.75 found the cancel already set
  // and returned true without reporting.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].isMessage);
  // The percent signs must arrive as written, so the message cannot be used as a format string.
  EXPECT_EQ(log[0].message, "Detecting 100% of %d frames");
  EXPECT_EQ(log[1].fraction, 0.25);
  EXPECT_EQ(log[2].fraction, 0.5);
  EXPECT_EQ(log[2].status, 0);
}

TEST_F(Progress, AbortStopsLikeCancel) {
  auto n = host.createNode("HostFramework");
  cn::OpProgressCallback callback(*ui(n), true, "");
  // An empty message adds no log entry.
  EXPECT_TRUE(host.progress().log().empty());
  ui(n)->abort();
  EXPECT_TRUE(callback.setProgressAndCheckAbort(0.1));
  EXPECT_TRUE(host.progress().log().empty());
}

TEST_F(Progress, HiddenProgressShowsNothingButStillAnswersCancel) {
  auto n = host.createNode("HostFramework");
  cn::OpProgressCallback callback(*ui(n), false, "Working");
  EXPECT_FALSE(callback.setProgressAndCheckAbort(0.3));
  ui(n)->cancel();
  EXPECT_TRUE(callback.setProgressAndCheckAbort(0.6));
  EXPECT_TRUE(host.progress().log().empty());
}

}  // namespace
}  // namespace hosttest
