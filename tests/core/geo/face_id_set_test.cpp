/*
 * Checks the set of face ids as a sorted collection without duplicates, whatever the order of
 * insertion, and checks that the reserved no-face id is left out of the maximum. Sets are built
 * through add and then compared as wholes.
 */
#include "core/geo/face_id_set.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace rg {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

FaceIdSet makeSet(const std::vector<std::size_t>& ids) {
  FaceIdSet set;
  for (std::size_t id : ids) set.add(id);
  return set;
}

TEST(FaceIdSet, FindMaxSkipsTheNoFaceId) {
  EXPECT_EQ(FaceIdSet::kNoFace, kNone);
  // An empty set and one holding only kNone both give 0, the same answer as {0}, so a result of 0
  // does not prove that face 0 is present.
  const std::pair<std::vector<std::size_t>, std::size_t> cases[] = {
      {{}, 0}, {{kNone}, 0}, {{0}, 0}, {{3, 7, kNone}, 7}, {{12, 3}, 12}, {{kNone - 1}, kNone - 1},
  };
  for (const auto& [ids, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    EXPECT_EQ(makeSet(ids).findMax(), expected);
  }
}

TEST(FaceIdSet, HoldsEachIndexOnceInIncreasingOrder) {
  FaceIdSet set = makeSet({9, 2, 5, 2, 9});
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(std::vector<std::size_t>(set.begin(), set.end()), (std::vector<std::size_t>{2, 5, 9}));
  EXPECT_EQ(set, makeSet({5, 9, 2}));
  EXPECT_NE(set, makeSet({5, 9}));
  EXPECT_NE(set, makeSet({5, 9, 3}));
  EXPECT_TRUE(set.contains(5));
  EXPECT_FALSE(set.contains(4));

  set.remove(5);
  set.remove(4);  // absent: no effect
  EXPECT_EQ(set, makeSet({2, 9}));
  set.remove(set.begin());
  EXPECT_EQ(set, makeSet({9}));
  set.clear();
  EXPECT_EQ(set, FaceIdSet());
}

}  // namespace
}  // namespace rg
