/*
 * Converts bytes to hexadecimal text and back; the reader checks length and digits before it
 * writes to the caller's buffer.
 */
#include "core/codec/hex.h"

#include <cstring>
#include <vector>

namespace cn::codec {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool fromHex(std::string_view text, void* out, std::size_t size) {
  // Halving the text length avoids overflow in 2 * size; the parity test is still needed, since 5
  // / 2 equals 2.
  if (text.size() / 2 != size || text.size() % 2 != 0) return false;
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = hexDigitValue(text[2 * i]);
    const int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "3A", hi is 3 and lo is 10, giving 58.
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (size != 0) std::memcpy(out, bytes.data(), size);
  return true;
}

}  // namespace cn::codec
