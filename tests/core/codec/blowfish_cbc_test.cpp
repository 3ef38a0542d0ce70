#include "core/codec/blowfish_cbc.h"

#include <string>

#include <gtest/gtest.h>

#include "core/codec/hex.h"

namespace cn::codec {
namespace {

std::string bytesOf(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  EXPECT_TRUE(fromHex(hex, bytes.data(), bytes.size()));
  return bytes;
}

// Eric Young's Blowfish-CBC test vector: key 0123456789ABCDEFF0E1D2C3B4A59687,
// IV FEDCBA9876543210, the 29 bytes "7654321 Now is the time for " and a
// NUL. Its first three blocks are the published ones; the last block holds
// the PKCS #7 padding (3 bytes of 3).
BlowfishKey vectorKey() {
  BlowfishKey key;
  EXPECT_TRUE(fromHex("0123456789ABCDEFF0E1D2C3B4A59687", key.key));
  EXPECT_TRUE(fromHex("FEDCBA9876543210", key.iv));
  return key;
}

const std::string kVectorPlain = std::string("7654321 Now is the time for ") + '\0';
const char* const kVectorCipher =
    "6B77B4D63006DEE605B156E27403979358DEB9E7154616D9749DECBEC05D264B";

TEST(BlowfishCbc, MatchesTheKnownAnswerAndRoundTrips) {
  const BlowfishKey key = vectorKey();
  const std::string cipher = encryptBlowfishCbc(kVectorPlain, key);
  EXPECT_EQ(toHex(cipher.data(), cipher.size()), kVectorCipher);
  EXPECT_EQ(decryptBlowfishCbc(cipher, key), kVectorPlain);

  // Padding always adds 1 .. 8 bytes, so block-sized text grows a block.
  for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string plain(size, '\xA5');
    const std::string c = encryptBlowfishCbc(plain, key);
    EXPECT_EQ(c.size(), (size / 8 + 1) * 8);
    EXPECT_EQ(decryptBlowfishCbc(c, key), plain);
  }
}

TEST(BlowfishCbc, RefusesCiphertextThatDoesNotDecipher) {
  const BlowfishKey key = vectorKey();
  const std::string good = bytesOf(kVectorCipher);
  BlowfishKey wrongKey = key;
  wrongKey.key[0] ^= 0x5A;
  std::string badPadding = good;
  badPadding.back() ^= 0x5A;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one block short of whole", good.substr(0, 31)},
      {"a byte over a block", good + "x"},
      {"bad padding", badPadding},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decryptBlowfishCbc(text, key), CipherError);
  }
  EXPECT_THROW(decryptBlowfishCbc(good, wrongKey), CipherError);
}

}  // namespace
}  // namespace cn::codec
