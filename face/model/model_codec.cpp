/*
 * Turns the payload of a model file into a matrix of floats and back, and scrambles short runs of
 * header words. On the way in, decryptModel yields a raw zfp stream that decompress expands; on
 * the way out, compress makes the stream and encryptModel enciphers it. The stream carries neither
 * its dimensions nor its tolerance, so a reader has to bring the same nx, ny and tolerance the
 * writer used. Size checks come before allocations, because the dimensions may stem from a file
 * header. No state is kept between calls; key material is fetched afresh from the environment or
 * the built-in defaults.
 */
#include "face/model/model_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zfp.h>

#include "core/codec/blowfish_cbc.h"
#include "core/codec/hex.h"
#include "face/model/hmodel_exception.h"

namespace mn {
namespace {

// Built-in key material of the face-data files.
constexpr std::uint32_t DEFAULT_SCRAMBLER_SEED = 0x5A17C3E9u;
constexpr std::uint32_t DEFAULT_SCRAMBLER_MULTIPLIER = 0x2C9277B5u;  // = 1 mod 4: full period
constexpr std::uint32_t DEFAULT_SCRAMBLER_INCREMENT = 0x6F4A7C15u;   // odd: full period
constexpr std::array<std::uint8_t, 16> DEFAULT_KEY = {0x3B, 0xD1, 0x7E, 0x90, 0x2C, 0x5F,
                                                      0xA8, 0x61, 0xE4, 0x0D, 0x97, 0x4A,
                                                      0xC6, 0x13, 0xB2, 0x58};
constexpr std::array<std::uint8_t, 8> DEFAULT_IV = {0x71, 0x0E, 0xA5, 0x3C,
                                                    0xD8, 0x26, 0x9F, 0x44};

// Absolute error bound of a stored value. compress and decompress both set it through ZfpStream,
// and since the stream does not record it, a changed value makes existing files decode wrongly.
constexpr double ZFP_TOLERANCE = 1e-4;

// N is deduced from the fallback, so one template asks for 32 digits for the key and 16 for the
// initialisation vector. An unset variable and an empty one both select the fallback; other text
// must parse or the call throws.
template <std::size_t N>
std::array<std::uint8_t, N> keyBytes(const char* variable, const std::array<std::uint8_t, N>& fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  std::array<std::uint8_t, N> bytes{};
  if (!cn::codec::fromHex(value, bytes))
    throw HModelException(std::string(variable) + " must hold " + std::to_string(2 * N) +
                          " hexadecimal digits");
  return bytes;
}

// Both cipher directions take their key here, so under an unchanged environment they agree.
cn::codec::BlowfishKey modelKey() {
  return {keyBytes("CORVANTA_MODEL_KEY", DEFAULT_KEY), keyBytes("CORVANTA_MODEL_IV", DEFAULT_IV)};
}

struct Scrambler {
  std::uint32_t seed = DEFAULT_SCRAMBLER_SEED;
  std::uint32_t multiplier = DEFAULT_SCRAMBLER_MULTIPLIER;
  std::uint32_t increment = DEFAULT_SCRAMBLER_INCREMENT;
};

// Starts from the built-in constants and replaces them only as a complete set of three words,
// never one alone.
Scrambler scrambler() {
  Scrambler result;
  const char* value = std::getenv("CORVANTA_MODEL_SCRAMBLER");
  if (value == nullptr || *value == '\0') return result;
  const std::string text(value);
  std::array<std::uint8_t, 4> words[3];
  // 26 characters are three words of 8 digits plus two colons, at positions 8 and 17. The length
  // is tested first, so the indexing and the substr calls after it stay in range.
  if (text.size() != 26 || text[8] != ':' || text[17] != ':' ||
      !cn::codec::fromHex(text.substr(0, 8), words[0]) ||
      !cn::codec::fromHex(text.substr(9, 8), words[1]) ||
      !cn::codec::fromHex(text.substr(18, 8), words[2]))
    throw HModelException(
        "CORVANTA_MODEL_SCRAMBLER must hold three 8-digit hexadecimal words separated by ':'");
  // The first byte is the most significant, so the text reads like an ordinary hexadecimal number:
  // bytes 00 00 01 02 give 0x102, whatever the byte order of the host.
  auto word = [](const std::array<std::uint8_t, 4>& b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  };
  result.seed = word(words[0]);
  result.multiplier = word(words[1]);
  result.increment = word(words[2]);
  return result;
}

// Owns the bit stream and the zfp stream on top of it, but not the buffer, which must outlive this
// object.
struct ZfpStream {
  ZfpStream(void* buffer, std::size_t bytes) {
    stream = stream_open(buffer, bytes);
    zfp = zfp_stream_open(stream);
    // The destructor does not run when a constructor throws, so whichever half was opened is
    // released by hand here.
    if (stream == nullptr || zfp == nullptr) {
      close();
      throw HModelException("failed to set up the zfp stream");
    }
    zfp_stream_set_accuracy(zfp, ZFP_TOLERANCE);
    // Puts the position at the start of the buffer, ready for either coding or decoding.
    zfp_stream_rewind(zfp);
  }
  ~ZfpStream() { close(); }
  // A copy would close the same two handles a second time.
  ZfpStream(const ZfpStream&) = delete;
  ZfpStream& operator=(const ZfpStream&) = delete;

  // The zfp stream does not own its bit stream, so each is closed separately. Resetting the
  // pointers makes a repeated call harmless.
  void close() {
    if (zfp != nullptr) zfp_stream_close(zfp);
    if (stream != nullptr) stream_close(stream);
    zfp = nullptr;
    stream = nullptr;
  }

  bitstream* stream = nullptr;
  zfp_stream* zfp = nullptr;
};

// The product is bounded by division, so it cannot overflow: with nx = 3 the limit 2^27 / 3 is
// 44739242, and ny = 44739243 is refused. A zero dimension passes, and the nx test keeps it out of
// the division.
void checkFieldSize(std::uint64_t nx, std::uint64_t ny) {
  constexpr std::uint64_t maxDim = 0xFFFFFFFFu;
  if (nx > maxDim || ny > maxDim || (nx != 0 && ny > MAX_MODEL_VALUES / nx))
    throw HModelException("invalid model file: modifier field of " + std::to_string(nx) + " x " +
                          std::to_string(ny) + " values is too large");
}

}  // namespace

// Example: a 9 x 9 field has 3 x 3 = 9 blocks, so one byte (8 bits) is refused and two bytes pass.
// Passing proves only that the stream could suffice; decompress finds out whether it does.
void checkStreamCanFill(std::uint64_t streamBytes, std::uint64_t nx, std::uint64_t ny) {
  checkFieldSize(nx, ny);
  // Sizes below 2^32 each: the block counts and their product stay below 2^60.
  const std::uint64_t blocks = ((nx + 3) / 4) * ((ny + 3) / 4);
  // The first test keeps streamBytes * 8 from overflowing; a stream that long has more bits than
  // the largest possible block count anyway.
  if (streamBytes < UINT64_MAX / 8 && blocks > streamBytes * 8)
    throw HModelException("invalid model file: " + std::to_string(streamBytes) +
                          " compressed bytes cannot hold a modifier field of " +
                          std::to_string(nx) + " x " + std::to_string(ny) + " values");
}

void encodeModel(void* data, std::size_t size) {
  const Scrambler constants = scrambler();
  auto* bytes = static_cast<unsigned char*>(data);
  std::uint32_t state = constants.seed;
  // With size = 10 the words at offsets 0 and 4 are changed and bytes 8 and 9 stay as they are.
  for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
    std::uint32_t word;
    // memcpy lets the data start at any address, aligned for 32-bit access or not.
    std::memcpy(&word, bytes + offset, 4);
    word ^= state;
    std::memcpy(bytes + offset, &word, 4);
    // The next state depends on the constants alone, not on the data, which is why a second pass
    // produces the same sequence and undoes the first. The arithmetic wraps modulo 2^32.
    state = state * constants.multiplier + constants.increment;
  }
}

// Cipher errors are rethrown as HModelException, so callers of the model code have one type to
// catch for a bad payload.
std::string decryptModel(const std::string& ciphertext) {
  const cn::codec::BlowfishKey key = modelKey();
  try {
    return cn::codec::decryptBlowfishCbc(ciphertext, key);
  } catch (const cn::codec::CipherError& e) {
    throw HModelException(std::string("failed to decipher model file: ") + e.what());
  }
}

// Padding makes the result longer than the input: 16 bytes become 24, and an empty plaintext still
// becomes one block of 8.
std::string encryptModel(const std::string& plaintext) {
  return cn::codec::encryptBlowfishCbc(plaintext, modelKey());
}

std::string decompress(const std::string& data, std::uint64_t nx, std::uint64_t ny) {
  checkFieldSize(nx, ny);
  checkStreamCanFill(data.size(), nx, ny);
  std::vector<float> values(nx * ny);
  if (!values.empty()) {
    // One block never reads more than ZFP_MAX_BITS; padding the copy of the
    // stream by that much lets every block decode inside the buffer, and
    // the position check after each block catches a stream that is too
    // short before the next block starts.
    std::vector<std::uint64_t> words((data.size() + 7) / 8 + ZFP_MAX_BITS / 64 + 2, 0);
    // There is at least one byte to copy: a non-empty field has a block, and checkStreamCanFill
    // has refused a stream of zero bytes for it.
    std::memcpy(words.data(), data.data(), data.size());
    ZfpStream zs(words.data(), words.size() * sizeof(std::uint64_t));
    // The end of the real data in bits, without the padding: 10 bytes give 80, and a block that
    // ends at bit 81 is refused below.
    const std::uint64_t limitBits = std::uint64_t{data.size()} * 8;
    const std::ptrdiff_t sx = 1;
    const auto sy = static_cast<std::ptrdiff_t>(nx);
    // The block order of zfp's serial 2D decompressor: rows of blocks,
    // x fastest, partial blocks at the far edges.
    for (std::uint64_t y = 0; y < ny; y += 4) {
      for (std::uint64_t x = 0; x < nx; x += 4) {
        float* p = values.data() + x + nx * y;
        // A field 5 wide has blocks at x = 0 and x = 4, the second with one column. Decoding that
        // one as a full block would write over the neighbouring row or past the end of the vector.
        if (nx - x < 4 || ny - y < 4)
          zfp_decode_partial_block_strided_float_2(zs.zfp, p, std::min<std::uint64_t>(nx - x, 4),
                                                   std::min<std::uint64_t>(ny - y, 4), sx, sy);
        else
          zfp_decode_block_strided_float_2(zs.zfp, p, sx, sy);
        if (stream_rtell(zs.stream) > limitBits)
          throw HModelException("invalid model file: compressed modifiers end early");
      }
    }
    for (const float v : values)
      if (!std::isfinite(v)) throw HModelException("invalid model file: modifier is not finite");
  }
  std::string out(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// An empty field gives an empty string, which decompress accepts for the same dimensions.
std::string compress(const float* values, std::uint64_t nx, std::uint64_t ny) {
  checkFieldSize(nx, ny);
  if (nx == 0 || ny == 0) return {};
  zfp_field* field = zfp_field_2d(const_cast<float*>(values), zfp_type_float, nx, ny);
  // The worst-case size depends on the field and the accuracy but not on a bit stream, so a zfp
  // stream without one can tell how large a buffer to allocate.
  zfp_stream* probe = zfp_stream_open(nullptr);
  zfp_stream_set_accuracy(probe, ZFP_TOLERANCE);
  const std::size_t maxBytes = zfp_stream_maximum_size(probe, field);
  zfp_stream_close(probe);
  // Rounds up to whole 64-bit words: 20 bytes give 3 words, or 24 bytes.
  std::vector<std::uint64_t> words(maxBytes / 8 + 1, 0);
  std::size_t bytes = 0;
  {
    ZfpStream zs(words.data(), words.size() * sizeof(std::uint64_t));
    bytes = zfp_compress(zs.zfp, field);
  }
  // Frees only the description of the field, since the values belong to the caller. It comes
  // before the size test so that a failed compression releases it too.
  zfp_field_free(field);
  if (bytes == 0) throw HModelException("failed to compress model modifiers");
  return std::string(reinterpret_cast<const char*>(words.data()), bytes);
}

}  // namespace mn
