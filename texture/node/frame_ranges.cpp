/*
 * Turns frame-range text into a flat list of frame numbers in two passes. The first cuts the text
 * into words and parses each into a Word; the second expands the words up to the frame limit.
 * Numbers are held in 64 bits, so that the arithmetic on the ends of an int range cannot overflow.
 */
#include "texture/node/frame_ranges.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace cn {
namespace {

struct Word {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t step = 1;
  bool range = false;
};

// Reads an optionally negative decimal integer of int's range at text[p],
// moving p past it.
bool readNumber(const std::string& w, std::size_t& p, bool allowSign, std::int64_t& out) {
  bool negative = false;
  if (allowSign && p < w.size() && w[p] == '-') {
    negative = true;
    ++p;
  }
  const std::size_t start = p;
  std::int64_t value = 0;
  while (p < w.size() && std::isdigit(static_cast<unsigned char>(w[p]))) {
    value = value * 10 + (w[p] - '0');
    // Stopping one above INT_MAX keeps value far from overflow however many digits follow, yet
    // lets 2147483648 through for the negative case, as INT_MIN needs it. The return line refuses
    // it when positive.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) return false;
    ++p;
  }
  if (p == start) return false;
  out = negative ? -value : value;
  return out >= INT_MIN && out <= INT_MAX;
}

bool parseWord(const std::string& w, Word& out) {
  std::size_t p = 0;
  if (!readNumber(w, p, true, out.first)) return false;
  if (p == w.size()) {
    out.last = out.first;
    return true;
  }
  // After the first number a '-' is always the range mark, and any further one is a sign: "-2--1"
  // splits into -2, the mark and -1.
  if (w[p] != '-') return false;
  ++p;
  if (!readNumber(w, p, true, out.last)) return false;
  out.range = true;
  if (p == w.size()) return true;
  if (w[p] != 'x') return false;
  ++p;
  if (!readNumber(w, p, false, out.step) || out.step < 1) return false;
  return p == w.size();
}

// The cast matters because isspace() is undefined for negative char values, which non-ASCII text
// can produce.
bool isSeparator(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ','; }

}  // namespace

FrameRangesResult parseFrameRanges(const std::string& text, std::size_t maxFrames) {
  FrameRangesResult result;
  std::vector<Word> words;
  std::size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && isSeparator(text[p])) ++p;
    if (p >= text.size()) break;
    std::size_t q = p;
    while (q < text.size() && !isSeparator(text[q])) ++q;
    const std::string w = text.substr(p, q - p);
    p = q;
    Word word;
    if (!parseWord(w, word)) {
      result.status = FrameRangesResult::Status::Malformed;
      result.error = "invalid frame range \"" + w + "\"";
      return result;
    }
    words.push_back(word);
  }
  for (const Word& w : words) {
    const std::int64_t direction = w.first <= w.last ? 1 : -1;
    // For "10-1x4" the direction is -1 and the count 9 / 4 + 1 = 3, giving 10, 6, 2. The division
    // rounds down, so a range never steps past its last number.
    const std::int64_t count = (w.last - w.first) * direction / w.step + 1;
    for (std::int64_t k = 0; k < count; ++k) {
      if (result.frames.size() >= maxFrames) {
        result.status = FrameRangesResult::Status::TooMany;
        return result;
      }
      result.frames.push_back(static_cast<int>(w.first + direction * k * w.step));
    }
  }
  return result;
}

}  // namespace cn
