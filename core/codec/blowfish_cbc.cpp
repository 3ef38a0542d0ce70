/*
 * Runs byte strings through a Crypto++ filter chain, with a fresh cipher object per call so no
 * chaining state carries over. Decryption reports its failures as CipherError.
 */
#include "core/codec/blowfish_cbc.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace cn::codec {

std::string encryptBlowfishCbc(const std::string& plaintext, const BlowfishKey& key) {
  CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption cipher;
  cipher.SetKeyWithIV(key.key.data(), key.key.size(), key.iv.data(), key.iv.size());
  std::string ciphertext;
  // Passing true pumps the whole text inside this constructor, so ciphertext is complete on the
  // next line. The source owns the filter and the filter its sink, hence the bare new. Padding
  // always adds 1 to 8 bytes: 5 bytes become 8, and 8 become 16.
  CryptoPP::StringSource source(
      plaintext, true,
      new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(ciphertext),
                                               CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  return ciphertext;
}

std::string decryptBlowfishCbc(const std::string& ciphertext, const BlowfishKey& key) {
  if (ciphertext.empty() || ciphertext.size() % CryptoPP::Blowfish::BLOCKSIZE != 0)
    throw CipherError("ciphertext of " + std::to_string(ciphertext.size()) +
                      " bytes is not a positive multiple of 8");
  std::string plaintext;
  try {
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Decryption cipher;
    cipher.SetKeyWithIV(key.key.data(), key.key.size(), key.iv.data(), key.iv.size());
    CryptoPP::StringSource source(
        ciphertext, true,
        new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(plaintext),
                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  } catch (const CryptoPP::Exception& e) {
    // Padding is checked at the last block, so plaintext may already hold earlier blocks; throwing
    // discards them.
    throw CipherError(e.what());
  }
  return plaintext;
}

}  // namespace cn::codec
