#pragma once

#include <cstddef>
#include <typeinfo>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "components/caching/owner_id.h"

namespace cn::caching {

namespace details {
// The process-wide registry behind every Storage: per cache kind (the
// cache type), a map from owner to that owner's cache. One registry for
// all kinds, so that an owner's last lease drops its caches of every kind.
boost::shared_ptr<void> findCache(const std::type_info& kind, OwnerId owner);
void insertCache(const std::type_info& kind, OwnerId owner, const boost::shared_ptr<void>& cache);
void dropCache(const std::type_info& kind, OwnerId owner);
// Drops the owner's caches of every kind.
void dropOwner(OwnerId owner);
}  // namespace details

// The registry of one cache type: each owner (node) has at most one cache
// of the type. Caches are made on first request and dropped when the
// owner's last OwnerLease ends (or by drop()). Users hold the shared
// pointer only for one call; a dropped cache stays valid for a holder until
// it lets go. Host UI thread only; no lock.
template <typename Cache>
class Storage {
 public:
  // The owner's cache, made with `capacity` when the owner has none.
  static boost::shared_ptr<Cache> getOrCreate(OwnerId owner, std::size_t capacity) {
    if (auto cache = find(owner)) return cache;
    auto cache = boost::make_shared<Cache>(capacity);
    details::insertCache(typeid(Cache), owner, cache);
    return cache;
  }

  // The owner's cache; null when it has none.
  static boost::shared_ptr<Cache> find(OwnerId owner) {
    return boost::static_pointer_cast<Cache>(details::findCache(typeid(Cache), owner));
  }

  static void drop(OwnerId owner) { details::dropCache(typeid(Cache), owner); }
};

}  // namespace cn::caching
