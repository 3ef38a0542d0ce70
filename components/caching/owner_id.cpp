#include "components/caching/owner_id.h"

#include <map>
#include <vector>

namespace cn::caching {
namespace {

// Both registries are never destroyed: a node the host deletes during
// process exit may release its lease after static destruction began.
std::map<OwnerId, std::size_t>& leaseCounts() {
  static auto* counts = new std::map<OwnerId, std::size_t>;
  return *counts;
}

std::vector<void (*)(OwnerId)>& droppers() {
  static auto* list = new std::vector<void (*)(OwnerId)>;
  return *list;
}

}  // namespace

namespace details {
void registerOwnerDropper(void (*drop)(OwnerId)) { droppers().push_back(drop); }
}  // namespace details

OwnerLease::OwnerLease(OwnerId owner) : owner_(owner), held_(true) { ++leaseCounts()[owner]; }

OwnerLease::~OwnerLease() { release(); }

OwnerLease::OwnerLease(OwnerLease&& other) noexcept : owner_(other.owner_), held_(other.held_) {
  other.held_ = false;
}

OwnerLease& OwnerLease::operator=(OwnerLease&& other) noexcept {
  if (this != &other) {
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
  for (auto* drop : droppers()) drop(owner_);
}

}  // namespace cn::caching
