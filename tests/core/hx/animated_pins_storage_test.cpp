/*
 * Tests the storage that keeps pins keyed at animation frames. A pin's image position is stored at
 * the frames where it was set; at other frames the caller's projection computes it from the
 * surface point, and CountingProjection makes those calls visible. The tests build a small storage
 * through its editing calls, then compare the pins' own entries with the index from frame to pin
 * numbers, which isValidState() checks for agreement. The last test applies long random edit
 * sequences to look for one that breaks this agreement.
 */
#include "core/hx/animated_pins_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/hx/exceptions.h"
#include "tests/core/hx/printers.h"

namespace hx::detail {
namespace {

// All the weight lies on the first vertex and the three indices are equal, so the number
// identifies the pin. pointOn(3) is projected by CountingProjection to (103, 200).
SurfacePoint pointOn(unsigned idx) { return SurfacePoint{{1.0f, 0.0f, 0.0f}, {idx, idx, idx}}; }

// Projects a surface point to (100 + first index, 200), counting calls.
struct CountingProjection {
  // The count lives outside the functor, so copies made while it is passed along share one
  // counter, and the const call operator can still increment it.
  int* calls;
  glm::vec2 operator()(const SurfacePoint& p) const {
    ++*calls;
    return {100.0f + static_cast<float>(p.pointIdxs.x), 200.0f};
  }
};

TEST(AnimatedPinsStorage, StoredPositionOnlyAtItsFrame) {
  AnimatedPinsStorage storage;
  storage.addPin(10, Pin({1.0f, 2.0f}, pointOn(3), true));
  int calls = 0;
  const CountingProjection projection{&calls};
  EXPECT_EQ(storage.getImgPoint(0, 10, projection), glm::vec2(1.0f, 2.0f));
  EXPECT_EQ(calls, 0);
  // Frame 11 has no entry for the pin, so the projection is called once and gives 100 + 3 = 103
  // for x. The position stored at frame 10 is not carried over.
  EXPECT_EQ(storage.getImgPoint(0, 11, projection), glm::vec2(103.0f, 200.0f));
  EXPECT_EQ(calls, 1);
  // Mind the argument order: pin() takes the frame first and then the pin index, while
  // getImgPoint() takes the index first.
  EXPECT_EQ(storage.pin(12, 0, projection).enabled(), true);
  EXPECT_EQ(storage.pin(12, 0, projection).surfacePoint(), pointOn(3));
  EXPECT_EQ(storage.keyframes(), std::vector<int>{10});
  EXPECT_TRUE(storage.isValidState());
}

TEST(AnimatedPinsStorage, EnableWithoutPositionKeepsFollowingTheGeometry) {
  AnimatedPinsStorage storage;
  // A pin may exist without being keyed at a frame; it then adds nothing to the keyframes.
  storage.addPinNoKeyframes(pointOn(1));
  EXPECT_EQ(storage.keyframesCount(), 0u);
  // This creates an entry at frame 4 that holds a flag but no position, so frame 4 becomes a
  // keyframe while the position still comes from the projection.
  storage.pinEnable(4, 0, false);
  int calls = 0;
  const Pin pin = storage.pin(4, 0, CountingProjection{&calls});
  EXPECT_FALSE(pin.enabled());
  EXPECT_EQ(pin.imgPos(), glm::vec2(101.0f, 200.0f));
  EXPECT_EQ(storage.keyframes(), std::vector<int>{4});
  // Moving a pin disabled at that frame keeps it disabled.
  storage.movePin(4, 0, {5.0f, 6.0f});
  EXPECT_FALSE(storage.pins()[0].enabledAt(4));
  // The stored position now wins over the projected one, which would be (101, 200).
  EXPECT_EQ(storage.getImgPoint(0, 4, CountingProjection{&calls}), glm::vec2(5.0f, 6.0f));
  EXPECT_TRUE(storage.isValidState());
}

TEST(AnimatedPinsStorage, SpringBackDropsPositionsButKeepsKeyframes) {
  AnimatedPinsStorage storage;
  storage.addPin(3, Pin({1.0f, 1.0f}, pointOn(0), false));
  storage.addPin(4, Pin({2.0f, 2.0f}, pointOn(1), true));
  storage.springPinsBack(3);
  int calls = 0;
  // The entry at frame 3 lost its position, so pin 0 is projected to (100 + 0, 200) instead of the
  // stored (1, 1).
  EXPECT_EQ(storage.getImgPoint(0, 3, CountingProjection{&calls}), glm::vec2(100.0f, 200.0f));
  // The entry itself survives, and with it the disabled flag; frame 3 therefore stays a keyframe.
  EXPECT_FALSE(storage.pins()[0].enabledAt(3));
  EXPECT_EQ(storage.getImgPoint(1, 4, CountingProjection{&calls}), glm::vec2(2.0f, 2.0f));
  EXPECT_EQ(storage.keyframes(), (std::vector<int>{3, 4}));
  EXPECT_TRUE(storage.isValidState());
}

TEST(AnimatedPinsStorage, RemovePinRenumbersAndDropsEmptyKeyframes) {
  AnimatedPinsStorage storage;
  for (unsigned i = 0; i < 3; ++i) storage.addPin(5, Pin({0.0f, 0.0f}, pointOn(i), true));
  // Frame 8 now lists pin 1 alone. Removing that pin empties the frame, which must then disappear
  // from the keyframes.
  storage.movePin(8, 1, {1.0f, 1.0f});
  storage.removePin(1);
  EXPECT_EQ(storage.pinsCount(), 2u);
  EXPECT_EQ(storage.keyframes(), std::vector<int>{5});
  // Pins after the removed one move down by one, and the index must follow: {0, 1, 2} becomes {0,
  // 1}, where 1 is the former pin 2.
  EXPECT_EQ(storage.keyframePins().at(5), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(storage.pins()[1].surfacePoint(), pointOn(2));
  EXPECT_TRUE(storage.isValidState());
  storage.removePins();
  EXPECT_EQ(storage, AnimatedPinsStorage());
}

TEST(AnimatedPinsStorage, FixateKeysEveryPinAndKeepsStoredPositions) {
  AnimatedPinsStorage empty;
  int calls = 0;
  // With no pins there is nothing to key, so no empty keyframe may appear at frame 7.
  empty.fixate(7, CountingProjection{&calls});
  EXPECT_EQ(empty.keyframesCount(), 0u);
  empty.fixate(7, AnimatedPinsStorage::Projection());  // nothing to project
  EXPECT_EQ(empty.keyframesCount(), 0u);

  AnimatedPinsStorage storage;
  storage.addPin(7, Pin({1.0f, 2.0f}, pointOn(0), true));
  storage.addPinNoKeyframes(pointOn(1));
  storage.addPin(2, Pin({3.0f, 4.0f}, pointOn(2), true));
  // Pin 2 gets an entry at frame 7 without a position, so all three cases meet there: pin 0 has a
  // position, pin 1 has no entry, pin 2 has only a flag.
  storage.pinEnable(7, 2, false);
  storage.fixate(7, CountingProjection{&calls});
  // Pins 1 and 2 are projected; pin 0 already has a position at frame 7 and keeps it.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(storage.keyframePins().at(7), (std::set<std::size_t>{0, 1, 2}));
  // An empty projection throws when it is needed, so these reads also prove that the positions are
  // now stored.
  EXPECT_EQ(storage.getImgPoint(0, 7, nullptr), glm::vec2(1.0f, 2.0f));
  EXPECT_EQ(storage.getImgPoint(1, 7, nullptr), glm::vec2(101.0f, 200.0f));
  EXPECT_EQ(storage.getImgPoint(2, 7, nullptr), glm::vec2(102.0f, 200.0f));
  EXPECT_FALSE(storage.pins()[2].enabledAt(7));
  EXPECT_TRUE(storage.isValidState());
  // Once every pin has a position, fixating again needs no projection.
  const AnimatedPinsStorage fixated = storage;
  storage.fixate(7, AnimatedPinsStorage::Projection());
  EXPECT_EQ(storage, fixated);
}

TEST(AnimatedPinsStorage, FixateFailuresLeaveTheStorageIntact) {
  AnimatedPinsStorage storage;
  for (unsigned i = 0; i < 3; ++i) storage.addPin(1, Pin({0.0f, 0.0f}, pointOn(i), true));
  const AnimatedPinsStorage before = storage;
  // Here an empty projection gives hx::BaseException, unlike getImgPoint(), which lets
  // std::bad_function_call through.
  EXPECT_THROW(storage.fixate(2, AnimatedPinsStorage::Projection()), hx::BaseException);
  EXPECT_EQ(storage, before);
  int calls = 0;
  // Two projections succeed before the third fails. Writing positions while projecting would leave
  // pins 0 and 1 keyed at frame 2, which the comparison with the earlier copy would show.
  const auto throwsOnThird = [&calls](const SurfacePoint& p) {
    if (++calls == 3) throw std::runtime_error("no camera");
    return glm::vec2(static_cast<float>(p.pointIdxs.x), 0.0f);
  };
  EXPECT_THROW(storage.fixate(2, throwsOnThird), std::runtime_error);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(storage, before);
}

TEST(AnimatedPinsStorage, EmptyProjectionIsReportedWhenAPositionIsNeeded) {
  AnimatedPinsStorage storage;
  storage.addPin(1, Pin({0.0f, 0.0f}, pointOn(0), true));
  EXPECT_EQ(storage.getImgPoint(0, 1, nullptr), glm::vec2(0.0f, 0.0f));
  // Frame 2 has no stored position, so the empty projection is really called.
  EXPECT_THROW(storage.getImgPoint(0, 2, nullptr), std::bad_function_call);
  EXPECT_THROW(storage.pin(2, 0, nullptr), std::bad_function_call);
}

TEST(AnimatedPinsStorage, AllPinsDisabledNeedsADisabledEntryForEveryPin) {
  AnimatedPinsStorage storage;
  // With no pins the answer is true, since no pin is enabled.
  EXPECT_TRUE(storage.allPinsDisabled(0));
  storage.addPin(0, Pin({0.0f, 0.0f}, pointOn(0), false));
  EXPECT_TRUE(storage.allPinsDisabled(0));
  // A pin without an entry at the frame counts as enabled, so adding it turns the answer to false.
  storage.addPinNoKeyframes(pointOn(1));
  EXPECT_FALSE(storage.allPinsDisabled(0));
  storage.pinEnable(0, 1, false);
  EXPECT_TRUE(storage.allPinsDisabled(0));
  EXPECT_FALSE(storage.allPinsDisabled(1));
}

TEST(AnimatedPinsStorage, PinIndexOutOfRangeThrowsAndChangesNothing) {
  AnimatedPinsStorage storage;
  storage.addPin(0, Pin({0.0f, 0.0f}, pointOn(0), true));
  const AnimatedPinsStorage before = storage;
  int calls = 0;
  // One pin is stored, so index 1 is the first invalid one. The calls below share this bound.
  EXPECT_THROW(storage.movePin(0, 1, {1.0f, 1.0f}), hx::BaseException);
  EXPECT_THROW(storage.pinEnable(0, 1, false), hx::BaseException);
  EXPECT_THROW(storage.removePin(1), hx::BaseException);
  EXPECT_THROW(storage.getImgPoint(1, 0, CountingProjection{&calls}), hx::BaseException);
  EXPECT_THROW(storage.pin(0, 1, CountingProjection{&calls}), hx::BaseException);
  EXPECT_EQ(storage, before);
}

// Every editing operation, applied at random, keeps the invariant.
TEST(AnimatedPinsStorage, EditsKeepTheInvariant) {
  AnimatedPinsStorage storage;
  // The fixed seed replays the same edits on the next run; unsigned arithmetic wraps without
  // undefined behaviour.
  unsigned seed = 12345;
  const auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    // The lowest bits of this kind of generator repeat after short periods, so they are shifted
    // out before the remainder is taken.
    return (seed >> 8) % n;
  };
  int calls = 0;
  for (int step = 0; step < 2000; ++step) {
    const int frame = static_cast<int>(next(6));
    const std::size_t count = storage.pinsCount();
    // Without pins only the two adding cases may be drawn: the others pick an index with
    // next(count), which would divide by zero.
    switch (next(count == 0 ? 2 : 8)) {
      case 0:
        storage.addPin(frame, Pin({1.0f, 1.0f}, pointOn(next(9)), next(2) == 0));
        break;
      case 1:
        storage.addPinNoKeyframes(pointOn(next(9)));
        break;
      case 2:
        storage.movePin(frame, next(count), {2.0f, 2.0f});
        break;
      case 3:
        storage.pinEnable(frame, next(count), next(2) == 0);
        break;
      case 4:
        storage.removePin(next(count));
        break;
      case 5:
        storage.springPinsBack(frame);
        break;
      case 6:
        storage.fixate(frame, CountingProjection{&calls});
        break;
      default:
        // Clearing happens in about one step of eighty (1/8 times 1/10), so the storage has time
        // to grow between clearings.
        if (next(10) == 0) storage.removePins();
        break;
    }
    ASSERT_TRUE(storage.isValidState()) << "step " << step;
  }
}

}  // namespace
}  // namespace hx::detail
