/*
 * Checks how caches are shared by owner and how long they live. An owner is named by an address;
 * getOrCreate returns the one cache of a given type for that owner, and find reports whether it
 * exists. Leases count the users of an owner, and when the count falls to zero its caches of both
 * tested types go, while other owners' caches stay.
 */
#include "components/caching/storage.h"

#include <gtest/gtest.h>

#include "components/caching/lru_cache.h"

namespace cn::caching {
namespace {

using IntCache = LruCache<int, int>;
using OtherCache = LruCache<int, double>;

int nodeA = 0, nodeB = 0;  // two addresses standing for two nodes

TEST(Storage, OneCachePerOwnerAndKindSharedByItsUsers) {
  OwnerLease leaseA{OwnerId(&nodeA)}, leaseB{OwnerId(&nodeB)};
  const auto a1 = Storage<IntCache>::getOrCreate(OwnerId(&nodeA), 3);
  const auto a2 = Storage<IntCache>::getOrCreate(OwnerId(&nodeA), 50);
  const auto b = Storage<IntCache>::getOrCreate(OwnerId(&nodeB), 3);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(a2->capacity(), 3u);  // the first request made it
  EXPECT_NE(a1, b);
  a1->store(1, 10);
  EXPECT_FALSE(b->contains(1));
  EXPECT_NE(static_cast<void*>(Storage<OtherCache>::getOrCreate(OwnerId(&nodeA), 3).get()),
            static_cast<void*>(a1.get()));
}

TEST(Storage, TheLastLeaseDropsTheOwnersCachesOfEveryKind) {
  const OwnerId owner(&nodeA);
  auto first = std::make_unique<OwnerLease>(owner);
  Storage<IntCache>::getOrCreate(owner, 3)->store(1, 1);
  Storage<OtherCache>::getOrCreate(owner, 3)->store(1, 1.0);
  {
    OwnerLease second(owner);
    EXPECT_EQ(OwnerLease::count(owner), 2u);
  }
  EXPECT_TRUE(Storage<IntCache>::find(owner));
  // Moving hands the lease on without adding one, so destroying the emptied first leaves the count
  // at 1 and the caches in place.
  OwnerLease moved(std::move(*first));
  first.reset();
  EXPECT_TRUE(Storage<IntCache>::find(owner));
  EXPECT_EQ(OwnerLease::count(owner), 1u);
  // Assigning an empty lease gives up the last real one; the count reaches 0 and both caches are
  // gone.
  moved = OwnerLease();
  EXPECT_EQ(OwnerLease::count(owner), 0u);
  EXPECT_FALSE(Storage<IntCache>::find(owner));
  EXPECT_FALSE(Storage<OtherCache>::find(owner));
  // A new owner at the same address starts empty.
  OwnerLease again(owner);
  EXPECT_FALSE(Storage<IntCache>::getOrCreate(owner, 3)->contains(1));
}

TEST(Storage, OtherOwnersKeepTheirCaches) {
  OwnerLease keep{OwnerId(&nodeB)};
  Storage<IntCache>::getOrCreate(OwnerId(&nodeB), 3)->store(2, 2);
  {
    OwnerLease gone{OwnerId(&nodeA)};
    Storage<IntCache>::getOrCreate(OwnerId(&nodeA), 3);
  }
  EXPECT_FALSE(Storage<IntCache>::find(OwnerId(&nodeA)));
  ASSERT_TRUE(Storage<IntCache>::find(OwnerId(&nodeB)));
  EXPECT_TRUE(Storage<IntCache>::find(OwnerId(&nodeB))->contains(2));
}

}  // namespace
}  // namespace cn::caching
