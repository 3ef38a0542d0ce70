/*
 * Keeps two process-wide tables, live leases per owner and caches per type and owner, and ties the
 * lifetime of the second to the first. When release() takes an owner's count to zero, it removes
 * the count and dropOwner erases that owner under every cache type. Storage reaches the cache
 * table through the type-erased functions in details. Neither table has a lock, so all calls
 * belong on one thread.
 */
#include "components/caching/owner_id.h"

#include <map>
#include <typeindex>

#include "components/caching/storage.h"

namespace cn::caching {
namespace {

// Both registries are never destroyed: a node the host deletes during
// process exit may release its lease after static destruction began.
std::map<OwnerId, std::size_t>& leaseCounts() {
  static auto* counts = new std::map<OwnerId, std::size_t>;
  return *counts;
}

using Caches = std::map<std::type_index, std::map<OwnerId, boost::shared_ptr<void>>>;

Caches& caches() {
  static auto* all = new Caches;
  return *all;
}

}  // namespace

namespace details {

boost::shared_ptr<void> findCache(const std::type_info& kind, OwnerId owner) {
  const Caches& all = caches();
  const auto byKind = all.find(std::type_index(kind));
  // Looking up with find rather than operator[] keeps a miss from adding empty entries.
  if (byKind == all.end()) return {};
  const auto it = byKind->second.find(owner);
  return it == byKind->second.end() ? boost::shared_ptr<void>() : it->second;
}

void insertCache(const std::type_info& kind, OwnerId owner, const boost::shared_ptr<void>& cache) {
  caches()[std::type_index(kind)][owner] = cache;
}

void dropCache(const std::type_info& kind, OwnerId owner) {
  Caches& all = caches();
  const auto byKind = all.find(std::type_index(kind));
  if (byKind != all.end()) byKind->second.erase(owner);
}

void dropOwner(OwnerId owner) {
  for (auto& [kind, owners] : caches()) owners.erase(owner);
}

}  // namespace details

OwnerLease::OwnerLease(OwnerId owner) : owner_(owner), held_(true) { ++leaseCounts()[owner]; }

OwnerLease::~OwnerLease() { release(); }

OwnerLease::OwnerLease(OwnerLease&& other) noexcept : owner_(other.owner_), held_(other.held_) {
  // The claim changes hands without touching the count; clearing the flag stops the source's
  // destructor from releasing it again.
  other.held_ = false;
}

OwnerLease& OwnerLease::operator=(OwnerLease&& other) noexcept {
  if (this != &other) {
    // The old claim must end before owner_ is overwritten, since release() looks up the count by
    // owner_.
    release();
    owner_ = other.owner_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

std::size_t OwnerLease::count(OwnerId owner) {
  const auto& counts = leaseCounts();
  const auto it = counts.find(owner);
  return it == counts.end() ? 0 : it->second;
}

void OwnerLease::release() {
  if (!held_) return;
  held_ = false;
  auto& counts = leaseCounts();
  const auto it = counts.find(owner_);
  if (it == counts.end()) return;
  if (--it->second != 0) return;
  counts.erase(it);
  details::dropOwner(owner_);
}

}  // namespace cn::caching
