#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/utils/base_exception.h"

// Blowfish in CBC mode with PKCS #7 padding: the cipher of the face-model
// data files and of the embedded Python snippets. Text in and out is raw
// bytes in std::string. Crypto++ stays inside the .cpp.
namespace cn::codec {

// A 128-bit key and the 64-bit initialisation vector.
struct BlowfishKey {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 8> iv{};
};

// Ciphertext that does not decipher: empty, not a whole number of 8-byte
// blocks, or bad padding (a wrong key or damaged bytes). The message never
// contains key material.
class CipherError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// Always a positive multiple of 8 bytes (an empty text gives one block).
std::string encryptBlowfishCbc(const std::string& plaintext, const BlowfishKey& key);
// Throws CipherError.
std::string decryptBlowfishCbc(const std::string& ciphertext, const BlowfishKey& key);

}  // namespace cn::codec
