/*
 * Checks which keys a least-recently-used cache keeps, drops and hands back, using its public
 * calls alone. Each test fills a cache of its own with store, touches keys with get, then asks
 * size, contains or get what is left. Two rules run through them: a get that hits renews a key,
 * while storing a key again neither renews nor overwrites it.
 */
#include "components/caching/lru_cache.h"

#include <memory>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace cn::caching {
namespace {

TEST(LruCache, GetRefreshesRecencySoTheLeastRecentlyUsedIsEvicted) {
  LruCache<std::string, int> cache(3);
  EXPECT_TRUE(cache.store("A", 1));
  EXPECT_TRUE(cache.store("B", 2));
  EXPECT_TRUE(cache.store("C", 3));
  // Reading A leaves B as the oldest of the three, so storing D into the full cache drops B and
  // not A, which came first.
  ASSERT_EQ(cache.get("A"), boost::optional<int>(1));
  EXPECT_TRUE(cache.store("D", 4));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("B"));
  EXPECT_EQ(cache.get("A"), boost::optional<int>(1));
  EXPECT_EQ(cache.get("C"), boost::optional<int>(3));
  EXPECT_EQ(cache.get("D"), boost::optional<int>(4));
}

TEST(LruCache, EvictionOrderFollowsEveryAccess) {
  // Each row: the accesses after storing 1, 2, 3 (g = get, s = store) and
  // the key that storing 9 then evicts.
  const struct {
    const char* name;
    std::vector<std::pair<char, int>> accesses;
    int evicted;
  } cases[] = {
      {"no access", {}, 1},
      {"oldest read", {{'g', 1}}, 2},
      {"two read", {{'g', 1}, {'g', 2}}, 3},
      {"re-store does not refresh", {{'s', 1}}, 1},
      {"miss changes nothing", {{'g', 7}}, 1},
      {"newest read", {{'g', 3}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LruCache<int, int> cache(3);
    for (int k = 1; k <= 3; ++k) cache.store(k, 10 * k);
    // Reading 1 and then 2 gives the order 3, 1, 2 from the oldest, so 9 pushes out 3.
    for (const auto& [op, key] : c.accesses) {
      if (op == 'g')
        cache.get(key);
      else
        cache.store(key, -1);
    }
    cache.store(9, 90);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(cache.contains(k), k != c.evicted) << k;
    EXPECT_TRUE(cache.contains(9));
  }
}

TEST(LruCache, StoringAnExistingKeyAnswersFalseAndKeepsTheOldValue) {
  LruCache<int, std::string> cache(2);
  EXPECT_TRUE(cache.store(1, "old"));
  EXPECT_FALSE(cache.store(1, "new"));
  EXPECT_EQ(cache.get(1), boost::optional<std::string>("old"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LruCache, ValuesAreCopiesButSharedPointersShareTheirTarget) {
  LruCache<int, std::shared_ptr<int>> cache(1);
  const auto value = std::make_shared<int>(5);
  cache.store(1, value);
  const auto got = cache.get(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), value.get());
  EXPECT_EQ(value.use_count(), 3);  // ours, the cache's, the copy handed out
}

TEST(LruCache, CapacityOneAndZero) {
  LruCache<int, int> one(1);
  one.store(1, 1);
  one.store(2, 2);
  EXPECT_FALSE(one.contains(1));
  EXPECT_EQ(one.get(2), boost::optional<int>(2));

  LruCache<int, int> none(0);
  // True says that the store was accepted, not that the value was kept: at capacity zero the cache
  // stays empty.
  EXPECT_TRUE(none.store(1, 1));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.get(1));
}

}  // namespace
}  // namespace cn::caching
