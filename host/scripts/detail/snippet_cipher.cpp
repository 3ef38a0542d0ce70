/*
 * Turns script text into one line of Base64 over Blowfish CBC cipher text and back with the same
 * key, reporting stored text that is empty, not Base64 or not decipherable as SnippetDecodeError.
 */
#include "host/scripts/detail/snippet_cipher.h"

#include <cstring>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace scripts::detail {
namespace {

bool isBase64Text(const char* text) {
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '\n' || c == '\r' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string encodeScript(const std::string& plain, const CipherKey& key) {
  std::string stored;
  // With pumpAll true the constructor does the whole run, so stored is complete after this
  // statement; the filters own the objects passed with new.
  CryptoPP::StringSource source(
      cn::codec::encryptBlowfishCbc(plain, key), true,
      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(stored), /*insertLineBreaks=*/false));
  return stored;
}

std::string decodeScript(const char* stored, const CipherKey& key) {
  if (!stored || !*stored) throw SnippetDecodeError("the stored script is empty");
  // Base64Decoder skips characters outside its alphabet, so foreign text would otherwise decode to
  // something instead of being refused.
  if (!isBase64Text(stored)) throw SnippetDecodeError("the stored script is not Base64 text");
  std::string cipherText;
  CryptoPP::StringSource(stored, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(cipherText)));
  try {
    return cn::codec::decryptBlowfishCbc(cipherText, key);
  } catch (const cn::codec::CipherError& e) {
    throw SnippetDecodeError(std::string("the stored script does not decipher: ") + e.what());
  }
}

}  // namespace scripts::detail
