#pragma once

#include <string>

#include "core/codec/blowfish_cbc.h"
#include "core/utils/base_exception.h"

// The stored form of the embedded Python snippets: standard Base64 (no line
// breaks) of the Blowfish-CBC ciphertext of the UTF-8 text, padded with
// PKCS #7. Crypto++ stays inside the .cpp.
namespace scripts::detail {

using CipherKey = cn::codec::BlowfishKey;

// A stored text that does not decipher: not Base64, not whole cipher
// blocks, or a wrong key or damaged bytes (bad block filling).
class SnippetDecodeError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

std::string encodeScript(const std::string& plain, const CipherKey& key);
// Throws SnippetDecodeError. The message never contains the key.
std::string decodeScript(const char* stored, const CipherKey& key);

}  // namespace scripts::detail
