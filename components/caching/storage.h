#pragma once

#include <cstddef>
#include <map>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "components/caching/owner_id.h"

namespace cn::caching {

// The process-wide registry of one cache type: each owner (node) has at
// most one cache of the type. Caches are made on first request and dropped
// when the owner's last OwnerLease ends (or by drop()). Users hold the
// shared pointer only for one call; a dropped cache stays valid for a
// holder until it lets go. Host UI thread only; no lock.
template <typename Cache>
class Storage {
 public:
  using Instances = std::map<OwnerId, boost::shared_ptr<Cache>>;

  // The owner's cache, made with `capacity` when the owner has none.
  static boost::shared_ptr<Cache> getOrCreate(OwnerId owner, std::size_t capacity) {
    static const bool registered = (details::registerOwnerDropper(&Storage::drop), true);
    (void)registered;
    auto& map = instances();
    const auto it = map.find(owner);
    if (it != map.end()) return it->second;
    auto cache = boost::make_shared<Cache>(capacity);
    map.emplace(owner, cache);
    return cache;
  }

  // The owner's cache; null when it has none.
  static boost::shared_ptr<Cache> find(OwnerId owner) {
    auto& map = instances();
    const auto it = map.find(owner);
    return it == map.end() ? boost::shared_ptr<Cache>() : it->second;
  }

  static void drop(OwnerId owner) { instances().erase(owner); }

  // The registry. It is never destroyed, so that a node the host deletes
  // during process exit still finds it.
  static Instances& instances() {
    static Instances* map = new Instances;
    return *map;
  }
};

}  // namespace cn::caching
