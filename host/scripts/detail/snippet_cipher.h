#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/utils/base_exception.h"

// The stored form of the embedded Python snippets: standard Base64 (no line
// breaks) of the Blowfish-CBC ciphertext of the UTF-8 text, padded with
// PKCS #7. Crypto++ stays inside the .cpp.
namespace scripts::detail {

struct CipherKey {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 8> iv{};
};

// A stored text that does not decipher: not Base64, not whole cipher
// blocks, or a wrong key or damaged bytes (bad block filling).
class SnippetDecodeError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

std::string encodeScript(const std::string& plain, const CipherKey& key);
// Throws SnippetDecodeError. The message never contains the key.
std::string decodeScript(const char* stored, const CipherKey& key);

// Parses hexadecimal digits into exactly `out.size()` bytes; false on any
// other text.
template <std::size_t N>
bool parseHexBytes(const std::string& text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace scripts::detail
