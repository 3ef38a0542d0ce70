/*
 * Exercises PinsStorage as a map from keyframe numbers to ordered lists of pins, where a pin is
 * addressed by keyframe and index. Each test fills its own storage, changes it through the add,
 * move, enable or remove calls, and reads it back. Where a call must change nothing, the storage
 * is compared whole with a copy taken beforehand.
 */
#include "core/hx/pins_storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hx/exceptions.h"
#include "tests/core/hx/printers.h"

namespace hx::detail {
namespace {

// The surface point depends only on firstIdx, so pins made with different x differ only in image
// position: pinAt(3) sits at (3, 6).
Pin pinAt(float x, unsigned firstIdx = 0, bool enabled = true) {
  return Pin({x, 2.0f * x}, SurfacePoint{{0.2f, 0.3f, 0.5f}, {firstIdx, 1, 2}}, enabled);
}

TEST(PinsStorage, KeyframesAreAscendingAndPinsKeepTheirOrder) {
  PinsStorage storage;
  storage.addPin(10, pinAt(1));
  storage.addPin(-3, pinAt(2));
  storage.addPin(4, pinAt(3));
  // Keyframe -3 already exists, so this pin joins it at index 1: four pins, three keyframes.
  storage.addPin(-3, pinAt(4));
  EXPECT_EQ(storage.keyframes(), (std::vector<int>{-3, 4, 10}));
  EXPECT_EQ(storage.keyframesCount(), 3u);
  EXPECT_EQ(storage.pinsCount(-3), 2u);
  // Counting pins on an absent keyframe gives 0, whereas pin() throws for one.
  EXPECT_EQ(storage.pinsCount(5), 0u);
  EXPECT_EQ(storage.pin(-3, 0), pinAt(2));
  EXPECT_EQ(storage.pin(-3, 1), pinAt(4));
}

TEST(PinsStorage, RemovingTheLastPinKeepsAnEmptyKeyframe) {
  PinsStorage storage;
  storage.addPin(5, pinAt(1));
  storage.addPin(6, pinAt(2));
  storage.removePin(5, 0);
  EXPECT_EQ(storage.keyframes(), (std::vector<int>{5, 6}));
  EXPECT_EQ(storage.pinsCount(5), 0u);
  storage.removePins(5);
  EXPECT_EQ(storage.keyframes(), std::vector<int>{6});
  const PinsStorage before = storage;
  // Clearing an absent keyframe is a no-op, unlike removePin with a bad index, which throws.
  storage.removePins(7);
  EXPECT_EQ(storage, before);
}

TEST(PinsStorage, RemovePinMovesLaterPinsDown) {
  PinsStorage storage;
  for (int i = 0; i < 4; ++i) storage.addPin(1, pinAt(static_cast<float>(i)));
  // Indices held across a removal go stale: pin 2 is now at index 1.
  storage.removePin(1, 1);
  ASSERT_EQ(storage.pinsCount(1), 3u);
  EXPECT_EQ(storage.pin(1, 0), pinAt(0));
  EXPECT_EQ(storage.pin(1, 1), pinAt(2));
  EXPECT_EQ(storage.pin(1, 2), pinAt(3));
}

TEST(PinsStorage, MoveEnablesThePin) {
  PinsStorage storage;
  // Starts disabled, so the enabled check passes only if movePin sets the flag.
  storage.addPin(0, pinAt(1, 0, false));
  storage.movePin(0, 0, {7.0f, 8.0f});
  EXPECT_TRUE(storage.pin(0, 0).enabled());
  EXPECT_EQ(storage.pin(0, 0).imgPos(), glm::vec2(7.0f, 8.0f));
  EXPECT_EQ(storage.pin(0, 0).surfacePoint(), pinAt(1).surfacePoint());
  storage.pinEnable(0, 0, false);
  EXPECT_FALSE(storage.pin(0, 0).enabled());
  EXPECT_EQ(storage.pin(0, 0).imgPos(), glm::vec2(7.0f, 8.0f));
}

TEST(PinsStorage, CopiesAreIndependent) {
  PinsStorage a;
  a.addPin(0, pinAt(1));
  PinsStorage b = a;
  b.movePin(0, 0, {5.0f, 5.0f});
  b.addPin(1, pinAt(2));
  EXPECT_EQ(a.pin(0, 0), pinAt(1));
  EXPECT_EQ(a.keyframesCount(), 1u);
}

TEST(PinsStorage, AddressingAMissingPinThrowsAndChangesNothing) {
  PinsStorage storage;
  storage.addPin(3, pinAt(1));
  const PinsStorage before = storage;
  EXPECT_THROW(storage.pin(4, 0), hx::BaseException);
  // Index 1 is one past the end, the nearest invalid index.
  EXPECT_THROW(storage.pin(3, 1), hx::BaseException);
  EXPECT_THROW(storage.movePin(3, 1, {0.0f, 0.0f}), hx::BaseException);
  EXPECT_THROW(storage.pinEnable(2, 0, false), hx::BaseException);
  EXPECT_THROW(storage.removePin(3, 5), hx::BaseException);
  EXPECT_EQ(storage, before);
}

}  // namespace
}  // namespace hx::detail
