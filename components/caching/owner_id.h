#pragma once

#include <cstddef>
#include <cstdint>

// Identity of the node whose caches a component uses, and the reference
// count that drops a node's caches with its last user.
namespace cn::caching {

// The identity of a host node (its DD::Image::Node*, which all op copies
// of the node share), ordered by address. Only compared, never followed.
class OwnerId {
 public:
  OwnerId() = default;
  explicit OwnerId(const void* node) : value_(reinterpret_cast<std::uintptr_t>(node)) {}

  std::uintptr_t value() const { return value_; }
  bool operator<(const OwnerId& o) const { return value_ < o.value_; }
  bool operator==(const OwnerId& o) const { return value_ == o.value_; }
  bool operator!=(const OwnerId& o) const { return value_ != o.value_; }

 private:
  std::uintptr_t value_ = 0;
};

// A counted claim on an owner's caches. While one lease of an owner exists
// its caches in every Storage stay; when the last one ends, every Storage
// drops that owner's caches (memory only: host disk-cache files stay). A
// node address the host reuses for a new node thus never inherits entries.
// Not copyable; movable. Host UI thread only.
class OwnerLease {
 public:
  OwnerLease() = default;
  explicit OwnerLease(OwnerId owner);
  ~OwnerLease();
  OwnerLease(OwnerLease&& other) noexcept;
  OwnerLease& operator=(OwnerLease&& other) noexcept;
  OwnerLease(const OwnerLease&) = delete;
  OwnerLease& operator=(const OwnerLease&) = delete;

  // How many leases hold the owner now.
  static std::size_t count(OwnerId owner);

 private:
  void release();

  OwnerId owner_;
  bool held_ = false;
};

}  // namespace cn::caching
