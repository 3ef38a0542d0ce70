/*
 * Stores one argument vector per key frame in an ordered map and converts the whole set to and
 * from text. Each way of adding a key by hand ends in setModelArgsAt, which refuses a wrong size
 * or a non-finite frame, while reading text replaces the map as a whole. The text reader splits
 * the input into words, strips braces, settles version and count from the header, then decodes the
 * entries into a local map that is swapped in only when all of them were valid. Writing and
 * reading both run the bytes through encodeModel, so a round trip relies on that call undoing
 * itself.
 */
#include "face/solver/model_args_animated_storage.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <string_view>

#include "core/codec/hex.h"
#include "face/model/model_codec.h"
#include "face/solver/solver_exception.h"

namespace mn::sr {
namespace {

constexpr const char* MW100_TAG = "mw100";
constexpr const char* MN101_TAG = "mn101";
// A tagged text carries no count, so these decide how long its hex words must be: 115 x 16 = 1840
// characters for mw100 and 18 x 16 = 288 for mn101.
constexpr std::uint64_t MW100_ARGS_COUNT = 115;
constexpr std::uint64_t MN101_ARGS_COUNT = 18;

// Decodes 16 x values.size() hex characters into values (unscrambled).
// False, with values unchanged, for a wrong length or a non-hex character.
bool decodeHex(const char* text, std::size_t length, std::vector<double>& values) {
  // The remainder test is needed beside the division: 17 characters for one value would pass 17 /
  // 16 == 1. Dividing the length, rather than multiplying the size by 16, also avoids an overflow.
  if (length % 16 != 0 || length / 16 != values.size()) return false;
  std::vector<double> decoded(values.size());
  if (!cn::codec::fromHex(std::string_view(text, length), decoded.data(),
                          decoded.size() * sizeof(double)))
    return false;
  // Must cover the whole buffer in one call, as the writer does, not value by value.
  encodeModel(decoded.data(), decoded.size() * sizeof(double));
  values.swap(decoded);
  return true;
}

// Never yields an empty word, which deserialize relies on when it looks at the first and last
// character of a word. The casts are needed because std::isspace is undefined for negative char
// values.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // With trailing whitespace the skip loop ends at the end of the text, start equals i and
    // nothing is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A whole word of decimal digits with an optional sign (unsigned: only '+'),
// within the type's range.
bool parseSigned32(const std::string& word, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  // Refuses an empty word and a lone sign.
  if (i == word.size()) return false;
  std::int64_t value = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    value = value * 10 + (word[i] - '0');
    // Stopping at the first excess keeps the 64-bit value from overflowing on long digit strings.
    // The bound is 2^31, one above the largest int32, so that -2147483648 gets through; a positive
    // 2147483648 is caught by the range check below.
    if (value > std::int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// out is written only after the last digit has passed. The limit itself is allowed: with
// MAX_ARGS_COUNT, 1048576 is accepted and 1048577 refused.
bool parseUnsigned(const std::string& word, std::uint64_t limit, std::uint64_t& out) {
  std::size_t i = 0;
  if (i < word.size() && word[i] == '+') ++i;
  if (i == word.size()) return false;
  std::uint64_t value = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(word[i] - '0');
    if (value > limit) return false;
  }
  out = value;
  return true;
}

// A whole word as a finite double, independent of the global locale.
bool parseFrame(const std::string& word, double& out) {
  std::istringstream in(word);
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  // A number too large for a double, such as 1e999, sets the fail state and is refused here.
  if (in.fail() || !std::isfinite(value)) return false;
  // Extraction stops at the first character that cannot belong to the number. Peeking reaches the
  // end only if nothing is left, so "12x" is refused although 12 was read.
  in.peek();
  if (!in.eof()) return false;
  out = value;
  return true;
}

// 17 significant digits are enough to restore a double exactly, so with 20 the frame read back
// equals the stored key. 12 is written as "12", 0.1 as "0.10000000000000000555".
std::string formatFrame(double frame) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(20);
  out << frame;
  return out.str();
}

}  // namespace

ModelArgsAnimatedStorage::ModelArgsAnimatedStorage(std::uint64_t argsCount, std::int32_t version)
    : m_argsCount(argsCount), m_version(version) {}

bool ModelArgsAnimatedStorage::isKeyAt(double frame) const {
  return m_modelArgs.find(frame) != m_modelArgs.end();
}

std::vector<double> ModelArgsAnimatedStorage::keyFrames() const {
  std::vector<double> frames;
  frames.reserve(m_modelArgs.size());
  for (const auto& entry : m_modelArgs) frames.push_back(entry.first);
  return frames;
}

// The exact lookup comes first, so past it the neighbours lie strictly on either side of the frame
// and the divisor below cannot be zero. With keys at 10 and 20, frame 12.5 gives a = 0.25, hence
// 0.75 of the first vector plus 0.25 of the second.
std::vector<double> ModelArgsAnimatedStorage::modelArgsAt(double frame) const {
  const auto exact = m_modelArgs.find(frame);
  if (exact != m_modelArgs.end()) return exact->second;
  if (m_modelArgs.empty()) return std::vector<double>(m_argsCount, 0.0);
  const auto after = m_modelArgs.upper_bound(frame);
  if (after == m_modelArgs.begin()) return after->second;
  if (after == m_modelArgs.end()) return std::prev(after)->second;
  const auto before = std::prev(after);
  const double a = (frame - before->first) / (after->first - before->first);
  const std::vector<double>& p = before->second;
  const std::vector<double>& q = after->second;
  std::vector<double> result(p.size() < q.size() ? p.size() : q.size());
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = (1.0 - a) * p[i] + a * q[i];
  return result;
}

void ModelArgsAnimatedStorage::setModelArgsAt(double frame, const std::vector<double>& args) {
  // The text form holds exactly argsCount() values per key at finite
  // frames; anything else would be written and then refused on reading.
  if (args.size() != m_argsCount)
    throw solver::SolverException("model arguments: " + std::to_string(args.size()) +
                                  " values given, the storage holds " + std::to_string(m_argsCount) +
                                  " per key");
  if (!std::isfinite(frame))
    throw solver::SolverException("model arguments: key frame " + std::to_string(frame) +
                                  " is not finite");
  m_modelArgs[frame] = args;
}

// The values are computed before the key is inserted, so the new key does not influence them.
// Without keys this stores zeros, beyond the ends a copy of the end key, and on an existing key it
// changes nothing.
void ModelArgsAnimatedStorage::setKeyAt(double frame) { setModelArgsAt(frame, modelArgsAt(frame)); }

void ModelArgsAnimatedStorage::removeKeyAt(double frame) { m_modelArgs.erase(frame); }

void ModelArgsAnimatedStorage::clear() { m_modelArgs.clear(); }

void ModelArgsAnimatedStorage::setModelArgs(const std::vector<double>& args) {
  setModelArgsAt(NOT_ANIMATED_DEFAULT_FRAME, args);
}

// In a storage with other keys but none at the default frame, this returns an interpolated or end
// value rather than a stored one.
std::vector<double> ModelArgsAnimatedStorage::modelArgs() const {
  return modelArgsAt(NOT_ANIMATED_DEFAULT_FRAME);
}

void ModelArgsAnimatedStorage::serialize(std::ostream& stream, bool braces) const {
  // Built apart from the caller's stream, so that its locale and formatting
  // neither shape the text nor change.
  std::string text;
  if (braces) text += '{';
  text += std::to_string(m_version);
  text += ' ';
  text += std::to_string(m_argsCount);
  for (const auto& [frame, args] : m_modelArgs) {
    text += ' ';
    text += formatFrame(frame);
    text += ' ';
    text += serialize(args);
  }
  if (braces) text += '}';
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string ModelArgsAnimatedStorage::serialize() const {
  std::ostringstream out;
  serialize(out, false);
  return out.str();
}

bool ModelArgsAnimatedStorage::deserialize(const char* text) {
  // Building a std::string from a null pointer is undefined, so null is turned away first.
  if (text == nullptr) return false;
  return deserialize(std::string(text));
}

bool ModelArgsAnimatedStorage::deserialize(const std::string& rawText) {
  std::vector<std::string> words = splitWords(rawText);
  // Braces around the whole text, possibly touching its first and last word.
  if (!words.empty() && words.front().front() == '{') {
    if (words.back().back() != '}') return false;
    words.front().erase(0, 1);
    words.back().pop_back();
    // The first and last word may be the same one. "{}" becomes "}" and then an empty word, which
    // is dropped here; "{ }" leaves two empty words, one dropped here and one below. The emptiness
    // check below is needed because the list may have no words by then.
    if (words.back().empty()) words.pop_back();
    if (!words.empty() && words.front().empty()) words.erase(words.begin());
  } else if (!words.empty() && words.back().back() == '}') {
    return false;
  }
  if (words.empty()) {
    m_modelArgs.clear();
    return true;
  }

  std::int32_t version = 0;
  std::uint64_t count = 0;
  bool byteCountForm = false;
  // Index of the first entry word: 1 after a tag, 2 after a separate version and count.
  std::size_t next = 1;
  if (words[0] == MW100_TAG) {
    version = 1;
    count = MW100_ARGS_COUNT;
    byteCountForm = true;
  } else if (words[0] == MN101_TAG) {
    version = 1;
    count = MN101_ARGS_COUNT;
  } else {
    if (!parseSigned32(words[0], version)) return false;
    if (words.size() < 2 || !parseUnsigned(words[1], MAX_ARGS_COUNT, count)) return false;
    next = 2;
  }
  if ((words.size() - next) % 2 != 0) return false;  // an entry cut short

  std::map<double, std::vector<double>> keys;
  // The parity check above guarantees that words[i + 1] exists.
  for (std::size_t i = next; i < words.size(); i += 2) {
    double frame = 0.0;
    const std::string& hex = words[i + 1];
    if (byteCountForm) {
      std::uint64_t bytes = 0;
      // Capping the number at half the type's range keeps bytes * 2 from wrapping. frame stays 0
      // in this form, so later entries collide with the first. Since decodeHex also checks the
      // length, only a byte count of 920 can succeed.
      if (!parseUnsigned(words[i], std::numeric_limits<std::uint64_t>::max() / 2, bytes) ||
          bytes * 2 != hex.size())
        return false;
    } else if (!parseFrame(words[i], frame)) {
      return false;
    }
    // The size tells decodeHex how many values to expect. MAX_ARGS_COUNT bounds this allocation to
    // 8 MiB per entry.
    std::vector<double> values(count);
    if (!decodeHex(hex.data(), hex.size(), values)) return false;
    keys.emplace(frame, std::move(values));  // the first entry of a frame stays
  }
  // Nothing can be refused from here on; the members must not change earlier, or a malformed text
  // would leave a half-replaced storage.
  m_version = version;
  m_argsCount = count;
  m_modelArgs.swap(keys);
  return true;
}

std::string ModelArgsAnimatedStorage::serialize(const std::vector<double>& args) {
  // encodeModel works in place, so it gets a copy and the caller's values stay readable.
  std::vector<double> scrambled = args;
  encodeModel(scrambled.data(), scrambled.size() * sizeof(double));
  return cn::codec::toHex(scrambled.data(), scrambled.size() * sizeof(double));
}

void ModelArgsAnimatedStorage::serialize(const std::vector<double>& args, std::ostream& stream) {
  const std::string hex = serialize(args);
  stream.write(hex.data(), static_cast<std::streamsize>(hex.size()));
}

bool ModelArgsAnimatedStorage::deserialize(const char* text, std::vector<double>& args) {
  if (text == nullptr) return false;
  return decodeHex(text, std::strlen(text), args);
}

bool ModelArgsAnimatedStorage::deserialize(const std::string& text, std::vector<double>& args) {
  return decodeHex(text.data(), text.size(), args);
}

}  // namespace mn::sr
