#include "host/scripts/detail/snippet_cipher.h"

#include <cstring>

#include <cryptopp/base64.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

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
  CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption cipher;
  cipher.SetKeyWithIV(key.key.data(), key.key.size(), key.iv.data(), key.iv.size());
  std::string stored;
  CryptoPP::StringSource source(
      plain, true,
      new CryptoPP::StreamTransformationFilter(
          cipher, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(stored), /*insertLineBreaks=*/false),
          CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  return stored;
}

std::string decodeScript(const char* stored, const CipherKey& key) {
  if (!stored || !*stored) throw SnippetDecodeError("the stored script is empty");
  if (!isBase64Text(stored)) throw SnippetDecodeError("the stored script is not Base64 text");
  std::string cipherText;
  CryptoPP::StringSource(stored, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(cipherText)));
  if (cipherText.empty() || cipherText.size() % CryptoPP::Blowfish::BLOCKSIZE != 0)
    throw SnippetDecodeError("the stored script is not a whole number of cipher blocks (" +
                             std::to_string(cipherText.size()) + " bytes)");
  try {
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Decryption cipher;
    cipher.SetKeyWithIV(key.key.data(), key.key.size(), key.iv.data(), key.iv.size());
    std::string plain;
    CryptoPP::StringSource source(
        cipherText, true,
        new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(plain),
                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    return plain;
  } catch (const CryptoPP::Exception& e) {
    throw SnippetDecodeError(std::string("the stored script does not decipher: ") + e.what());
  }
}

}  // namespace scripts::detail
