/*
 * Tests the update protocol of StateWatcher through a small subclass: createState supplies a key,
 * and makeUpdating runs only when that key differs from the stored one or none is stored. The new
 * key is stored only after a rebuild succeeds, so a failure is retried on the next update.
 */
#include "host/render/state_watcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "ndk/Hash.h"

namespace rendertest {
namespace {

struct Source {
  DD::Image::Hash key;
  bool fail = false;
};

class CountingWatcher : public cn::StateWatcher<DD::Image::Hash, Source&> {
 public:
  int rebuilds = 0;

 protected:
  void makeUpdating(Source& s) override {
    // Throwing before the increment means rebuilds counts completed rebuilds only.
    if (s.fail) throw std::runtime_error("rebuild failed");
    ++rebuilds;
  }
  DD::Image::Hash createState(Source& s) const override { return s.key; }
};

TEST(StateWatcher, RebuildsOnlyWhenTheKeyChanges) {
  CountingWatcher w;
  Source s;  // the hash's default value: still a first build
  w.update(s);
  EXPECT_EQ(w.rebuilds, 1);
  w.update(s);
  EXPECT_EQ(w.rebuilds, 1);
  s.key = DD::Image::Hash(5);
  w.update(s);
  w.update(s);
  EXPECT_EQ(w.rebuilds, 2);
}

TEST(StateWatcher, FailedRebuildKeepsTheOldKeyAndIsRetried) {
  CountingWatcher w;
  Source s{DD::Image::Hash(1)};
  w.update(s);
  s.key = DD::Image::Hash(2);
  s.fail = true;
  EXPECT_THROW(w.update(s), std::runtime_error);
  ASSERT_TRUE(w.storedState());
  EXPECT_EQ(*w.storedState(), DD::Image::Hash(1));
  s.fail = false;
  w.update(s);
  // The first build and the successful retry make two; the failed attempt isn't counted.
  EXPECT_EQ(w.rebuilds, 2);
  EXPECT_EQ(*w.storedState(), DD::Image::Hash(2));
}

TEST(StateWatcher, ClearingTheStateForcesARebuild) {
  CountingWatcher w;
  Source s{DD::Image::Hash(1)};
  w.update(s);
  w.clearState();
  w.update(s);
  EXPECT_EQ(w.rebuilds, 2);
}

}  // namespace
}  // namespace rendertest
