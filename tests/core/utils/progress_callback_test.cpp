/*
 * Checks progress reporting, in which each report is answered with whether to abort, and two small
 * helpers. The cross-thread callback is driven first from one thread and then by a worker with the
 * test as its watcher. RecordingCallback stands behind the interval wrapper to show what arrives
 * there. The last tests cover picking elements by index and a guard that counts how many of its
 * kind are alive.
 */
#include "core/utils/progress_callback.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils/drawing_disabler.h"
#include "core/utils/select_elements.h"

namespace utils {
namespace {

// Records what it is given and answers with `abort`.
class RecordingCallback : public ProgressCallback {
 public:
  // Stores the fraction unchanged, so a test can also see values beyond 1.
  bool setProgressAndCheckAbort(double fraction) override {
    received.push_back(fraction);
    return abort;
  }
  std::vector<double> received;
  bool abort = false;
};

TEST(CrossThreadProgressCallback, ProgressNeverGoesBackAndAbortSticks) {
  CrossThreadProgressCallback callback;
  EXPECT_EQ(callback.currentProgress(), 0.0);
  EXPECT_FALSE(callback.setProgressAndCheckAbort(0.5));
  // A lower report is accepted but does not replace the stored 0.5.
  EXPECT_FALSE(callback.setProgressAndCheckAbort(0.3));
  EXPECT_EQ(callback.currentProgress(), 0.5);

  callback.setAborted();
  EXPECT_TRUE(callback.setProgressAndCheckAbort(0.1));
  EXPECT_TRUE(callback.setProgressAndCheckAbort(0.8));
  EXPECT_EQ(callback.currentProgress(), 0.8);  // still raised after the abort
}

TEST(CrossThreadProgressCallback, WorkerSeesTheWatchersAbort) {
  CrossThreadProgressCallback callback;
  std::atomic<bool> stopped{false};
  std::thread worker([&] {
    // The fraction is capped at 1, so only the abort ends this loop. Step 0 reports 0, so the
    // watcher below waits at least until step 1.
    for (int step = 0; !stopped; ++step)
      stopped = callback.setProgressAndCheckAbort(std::min(1.0, step * 1e-6));
  });
  while (callback.currentProgress() <= 0.0) std::this_thread::yield();
  // Reached only after the worker has reported a positive fraction, so the abort arrives while it
  // is running.
  callback.setAborted();
  worker.join();
  EXPECT_TRUE(stopped);
}

TEST(ProgressIntervalWrapper, MapsOntoItsIntervalAndPassesTheAnswerThrough) {
  RecordingCallback outer;
  // A fraction f becomes 0.2 + f * (0.6 - 0.2): 0.5 gives 0.4, and 1.5 gives 0.8, beyond the
  // interval's end.
  ProgressIntervalWrapper wrapper(outer, 0.2, 0.6);
  EXPECT_FALSE(wrapper.setProgressAndCheckAbort(0.5));
  EXPECT_FALSE(wrapper.setProgressAndCheckAbort(0.0));
  EXPECT_FALSE(wrapper.setProgressAndCheckAbort(1.0));
  outer.abort = true;
  EXPECT_TRUE(wrapper.setProgressAndCheckAbort(1.5));  // not clamped
  ASSERT_EQ(outer.received.size(), 4u);
  EXPECT_DOUBLE_EQ(outer.received[0], 0.4);
  EXPECT_DOUBLE_EQ(outer.received[1], 0.2);
  EXPECT_DOUBLE_EQ(outer.received[2], 0.6);
  EXPECT_DOUBLE_EQ(outer.received[3], 0.8);
}

TEST(SelectElements, PicksInIndexOrderWithRepeats) {
  const std::vector<std::string> elements = {"a", "b", "c"};
  EXPECT_EQ(selectElements(elements, {2, 0, 2}), (std::vector<std::string>{"c", "a", "c"}));
  EXPECT_TRUE(selectElements(elements, {}).empty());
}

TEST(DrawingDisabler, DrawingStaysOffUntilEveryGuardHasEnded) {
  std::size_t counter = 0;
  // Held by pointer so that it can end before the guard created after it.
  auto first = std::make_unique<cn::DrawingDisabler>(counter);
  {
    cn::DrawingDisabler second(counter);
    EXPECT_EQ(counter, 2u);
    first.reset();  // guards end in any order
    EXPECT_EQ(counter, 1u);
  }
  EXPECT_EQ(counter, 0u);
}

}  // namespace
}  // namespace utils
