/*
 * Represents a set of image channels as a bit mask and lets it be walked with a range-based for
 * loop. Channel numbers start at 1 and bit positions at 0, and the private bit() converts between
 * them for the constructor, tests and updates. The iterator steps through channel numbers and
 * skips those whose bit is clear.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace DD::Image {

// Image channels in channel order. Chan_Black is "no channel".
enum Channel : int {
  Chan_Black = 0,
  Chan_Red = 1,
  Chan_Green = 2,
  Chan_Blue = 3,
  Chan_Alpha = 4,
  Chan_Forward_U = 5,
  Chan_Forward_V = 6,
  // Bounds the iteration, so it must move along with the highest channel.
  Chan_Last = 6,
};

// Channel c is bit 1 << (c - 1): red 1, green 2, blue 4, so RGB is 7.
enum ChannelSetInit : uint32_t {
  Mask_None = 0,
  Mask_Red = 1u << 0,
  Mask_Green = 1u << 1,
  Mask_Blue = 1u << 2,
  Mask_Alpha = 1u << 3,
  Mask_Forward_U = 1u << 4,
  Mask_Forward_V = 1u << 5,
  Mask_RGB = Mask_Red | Mask_Green | Mask_Blue,
  Mask_RGBA = Mask_RGB | Mask_Alpha,
  Mask_UV = Mask_Forward_U | Mask_Forward_V,
};

// A set of channels, iterated in channel order:
//   for (Channel c : set) ...
class ChannelSet {
 public:
  ChannelSet() = default;
  ChannelSet(ChannelSetInit mask) : mask_(mask) {}  // NOLINT: implicit, like a mask literal
  // A channel number is not a mask: Chan_Blue is 3 but its bit is 4, while mask 3 means red and
  // green.
  explicit ChannelSet(Channel c) : mask_(bit(c)) {}

  uint32_t mask() const { return mask_; }
  bool empty() const { return mask_ == 0; }
  bool contains(Channel c) const { return c != Chan_Black && (mask_ & bit(c)) != 0; }
  // True when every channel of o is present, so an empty o is contained in any set.
  bool contains(const ChannelSet& o) const { return (mask_ & o.mask_) == o.mask_; }
  unsigned size() const {
    unsigned n = 0;
    // Each pass clears the lowest set bit: 7, 6, 4, 0 counts three.
    for (uint32_t m = mask_; m; m &= m - 1) ++n;
    return n;
  }

  ChannelSet& operator+=(Channel c) { mask_ |= bit(c); return *this; }
  ChannelSet& operator+=(const ChannelSet& o) { mask_ |= o.mask_; return *this; }
  ChannelSet& operator-=(Channel c) { mask_ &= ~bit(c); return *this; }
  bool operator==(const ChannelSet& o) const { return mask_ == o.mask_; }
  bool operator!=(const ChannelSet& o) const { return mask_ != o.mask_; }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Channel;
    using difference_type = std::ptrdiff_t;
    using pointer = const Channel*;
    using reference = Channel;
    iterator(uint32_t mask, int c) : mask_(mask), c_(c) { skip(); }
    Channel operator*() const { return static_cast<Channel>(c_); }
    iterator& operator++() { ++c_; skip(); return *this; }
    bool operator!=(const iterator& o) const { return c_ != o.c_; }
    bool operator==(const iterator& o) const { return c_ == o.c_; }

   private:
    // For red and blue (mask 5) it stops at 1, then 3, then 7, which equals end(). An empty set
    // goes straight to 7.
    void skip() { while (c_ <= Chan_Last && !(mask_ & (1u << (c_ - 1)))) ++c_; }
    uint32_t mask_;
    int c_;
  };
  iterator begin() const { return iterator(mask_, 1); }
  iterator end() const { return iterator(mask_, Chan_Last + 1); }

 private:
  // Chan_Black needs its own case because 1u << -1 is undefined; adding or removing it changes
  // nothing.
  static uint32_t bit(Channel c) { return c == Chan_Black ? 0u : 1u << (c - 1); }
  uint32_t mask_ = 0;
};

}  // namespace DD::Image
