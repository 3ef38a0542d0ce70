#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The coding layers of the modifier files: the header scrambler, the
// Blowfish-CBC cipher of the payload and the zfp compression of the matrix.
// The key material (scrambler seed, multiplier and increment; Blowfish key
// and initialisation vector) has built-in defaults that a data producer can
// override from the environment:
//   CORVANTA_MODEL_SCRAMBLER  "SSSSSSSS:MMMMMMMM:IIIIIIII", three 32-bit
//                             hexadecimal words: seed, multiplier, increment
//   CORVANTA_MODEL_KEY        32 hexadecimal digits (16 key bytes)
//   CORVANTA_MODEL_IV         16 hexadecimal digits (8 bytes)
// The variables are read on every call; a malformed value throws
// mn::HModelException naming the variable (never its value). The key
// material is never logged.
namespace mn {

// Scrambles `size` bytes in place: the data is taken as consecutive 32-bit
// words in memory order (a trailing part of under 4 bytes is left alone);
// each word is XOR-ed with the state of a linear congruential generator
// that restarts at the seed on every call. The same call unscrambles.
void encodeModel(void* data, std::size_t size);

// Blowfish in CBC mode with PKCS #7 padding under the model key and IV.
// decryptModel throws mn::HModelException "failed to decipher model file"
// for a length that is not a positive multiple of 8 or bad padding.
std::string decryptModel(const std::string& ciphertext);
std::string encryptModel(const std::string& plaintext);

// Raw zfp stream (no header) of an nx × ny field of floats, x fastest, in
// fixed-accuracy mode with tolerance 1e-4. decompress returns nx·ny floats
// as nx·ny·4 bytes in native order; it throws mn::HModelException when the
// sizes exceed zfp's 32-bit range or MAX_MODEL_VALUES, when the stream ends
// before the field is complete, or when a decoded value is not finite. It
// never reads beyond `data`.
std::string decompress(const std::string& data, std::uint64_t nx, std::uint64_t ny);
std::string compress(const float* values, std::uint64_t nx, std::uint64_t ny);

// Throws mn::HModelException unless `streamBytes` bytes of zfp stream can
// hold an nx × ny field: zfp spends at least one bit on every 4 × 4 block
// (one bit for a block of zeros), so ceil(nx/4)·ceil(ny/4) blocks need at
// least that many bits. Readers call it before they allocate the field.
void checkStreamCanFill(std::uint64_t streamBytes, std::uint64_t nx, std::uint64_t ny);

// Largest number of modifier values (3 · vertices · arguments) that a model
// file may declare: 2^27 doubles is 1 GiB of matrix.
inline constexpr std::uint64_t MAX_MODEL_VALUES = std::uint64_t{1} << 27;

}  // namespace mn
