#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Hexadecimal text of bytes: two digits a byte, high nibble first, no
// separators. The reader takes either case; the writer writes upper case.
namespace cn::codec {

// 0 .. 15 for a hexadecimal digit, -1 for any other character.
int hexDigitValue(char c);

// The 2 · size upper-case digits of `size` bytes at `data`.
std::string toHex(const void* data, std::size_t size);

// Reads exactly 2 · size digits into `size` bytes at `out`. False for any
// other length or a character that is not a digit; `out` is then left
// unchanged.
bool fromHex(std::string_view text, void* out, std::size_t size);

template <std::size_t N>
bool fromHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  return fromHex(text, out.data(), N);
}

}  // namespace cn::codec
