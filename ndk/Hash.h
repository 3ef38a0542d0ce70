#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace DD::Image {

// A 64-bit key that summarises the inputs of a computation. Callers compare
// keys for equality only: a changed key means "recompute". Values are mixed
// with FNV-1a 64 over their native bytes, so keys are stable within one
// build on one machine, not across platforms. A string adds its length
// before its characters, so ("ab", "c") and ("a", "bc") differ.
// Header-only: usable without linking the ndk library.
class Hash {
 public:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  Hash() = default;
  explicit Hash(uint64_t start) : value_(start) {}

  uint64_t value() const { return value_; }
  void reset(uint64_t start = kEmpty) { value_ = start; }

  void append(const void* bytes, size_t size) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) {
      value_ ^= p[i];
      value_ *= kPrime;
    }
  }
  void append(bool v) { appendRaw(v); }
  void append(int v) { appendRaw(v); }
  void append(unsigned int v) { appendRaw(v); }
  void append(long v) { appendRaw(v); }
  void append(unsigned long v) { appendRaw(v); }
  void append(long long v) { appendRaw(v); }
  void append(unsigned long long v) { appendRaw(v); }
  void append(float v) { appendRaw(v); }
  void append(double v) { appendRaw(v); }
  void append(const std::string& s) {
    append(static_cast<uint64_t>(s.size()));
    append(s.data(), s.size());
  }
  // A null pointer appends as the empty string.
  void append(const char* s) {
    const size_t n = s ? std::strlen(s) : 0;
    append(static_cast<uint64_t>(n));
    append(s, n);
  }
  void append(const Hash& h) { appendRaw(h.value_); }

  bool operator==(const Hash& o) const { return value_ == o.value_; }
  bool operator!=(const Hash& o) const { return value_ != o.value_; }
  bool operator<(const Hash& o) const { return value_ < o.value_; }

 private:
  template <typename T>
  void appendRaw(const T& v) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    append(bytes, sizeof(T));
  }

  uint64_t value_ = kEmpty;
};

}  // namespace DD::Image
