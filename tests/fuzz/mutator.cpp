/*
 * Drives a check function with random edits of sample inputs and stops at the first one it
 * rejects. run() first checks the corpus entries as they are, then has a Mutator copy an entry,
 * edit it and pass it to the check, where an empty string means success. All random choices come
 * from one generator through below(), so a change in the number or order of draws changes every
 * later input. The checks and run() share the counter `accepted`, which run() clears before the
 * first check.
 */
#include "tests/fuzz/mutator.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "ndk/Knob.h"

namespace fuzz {

// Takes the knob's script text before the read as its reference state. Only a refusal is compared
// with it, since a successful read may change the value. An exception derived from std::exception
// is a verdict of its own, without that comparison.
std::string readKnobValue(DD::Image::Knob& k, const std::string& input) {
  std::ostringstream before;
  k.to_script(before, nullptr, false);
  try {
    if (k.from_script(input.c_str())) {
      ++accepted;
      return {};
    }
  } catch (const std::exception& e) {
    return k.name() + " threw: " + e.what();
  }
  std::ostringstream after;
  k.to_script(after, nullptr, false);
  return after.str() == before.str() ? "" : k.name() + " refused the text but changed";
}
namespace {

const unsigned char INTERESTING_BYTES[] = {0, 1, 0x7f, 0x80, 0xff, '-', '9', '{', '}', '"', ' ', '\n', '\\', '@', ',', '.'};
const std::uint32_t INTERESTING_WORDS[] = {0, 1, 2, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0xffffu, 0x10000u, 1000000u, 0x40000000u};
// Text counterparts of the binary words above, put in place of digits by case 9. Several lie just
// outside an integer type: 2147483648 is one more than a signed 32-bit int holds.
const char* const EDGE_NUMBERS[] = {"0", "-1", "1e30", "-1e30", "nan", "inf", "2147483648", "-2147483649",
                                    "4294967296", "99999999999999999999", "-0", "1e-310", "1.5", "18446744073709551615"};

}  // namespace

long accepted = 0;

Mutator::Mutator(std::uint64_t seed, std::vector<std::string> dictionary)
    : rng_(seed), dictionary_(std::move(dictionary)) {}

// Returns a value in 0..n-1. For n == 0 it returns 0 without drawing, so callers must rule out
// empty containers before indexing with it.
std::size_t Mutator::below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

void Mutator::mutateOnce(std::string& data, const std::vector<std::string>& corpus) {
  const std::size_t size = data.size();
  switch (below(12)) {
    case 0:  // flip a bit
      if (size) data[below(size)] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // a random byte
      if (size) data[below(size)] = static_cast<char>(below(256));
      break;
    case 2:  // an interesting byte
      if (size) data[below(size)] = static_cast<char>(INTERESTING_BYTES[below(sizeof(INTERESTING_BYTES))]);
      break;
    case 3: {  // an interesting 32-bit word, little-endian
      if (size < 4) break;
      std::uint32_t word = INTERESTING_WORDS[below(std::size(INTERESTING_WORDS))];
      // One time in four the word is a multiple of the input's own size instead: 100 bytes give
      // 100, 200 and so on up to 200000.
      if (below(4) == 0) word = static_cast<std::uint32_t>(size * (1 + below(2000)));
      // The offset is at most size - 4, so the four bytes stay inside the string.
      std::memcpy(data.data() + below(size - 3), &word, 4);
      break;
    }
    case 4:  // erase a range
      if (size) {
        const std::size_t at = below(size);
        // Erases at least one byte and never past the end: with size 10 and at 7, the length is 1
        // to 3.
        data.erase(at, 1 + below(std::min<std::size_t>(size - at, 64)));
      }
      break;
    case 5: {  // insert random bytes
      std::string bytes(1 + below(16), '\0');
      for (char& c : bytes) c = static_cast<char>(below(256));
      data.insert(below(size + 1), bytes);
      break;
    }
    case 6:  // duplicate a range elsewhere
      if (size) {
        const std::size_t from = below(size);
        const std::string chunk = data.substr(from, 1 + below(std::min<std::size_t>(size - from, 256)));
        data.insert(below(size + 1), chunk);
      }
      break;
    case 7:  // truncate
      data.resize(below(size + 1));
      break;
    case 8:  // a dictionary token, inserted or overwriting
      if (!dictionary_.empty()) {
        const std::string& token = dictionary_[below(dictionary_.size())];
        const std::size_t at = below(size + 1);
        // A token that would run past the end is inserted even when overwriting was drawn, so
        // replace() always has token.size() bytes to overwrite.
        if (below(2) == 0 || at + token.size() > size) data.insert(at, token);
        else data.replace(at, token.size(), token);
      }
      break;
    case 9: {  // a run of digits becomes an edge value
      if (!size) break;
      const std::size_t start = below(size);
      // The search starts at a random offset, so it can land inside a number: in "1234" with start
      // 2, only "34" is replaced. A minus sign before the first digit stays.
      std::size_t from = data.find_first_of("0123456789", start);
      if (from == std::string::npos) break;
      std::size_t to = data.find_first_not_of("0123456789.eE+-", from);
      if (to == std::string::npos) to = size;
      data.replace(from, to - from, EDGE_NUMBERS[below(std::size(EDGE_NUMBERS))]);
      break;
    }
    case 10: {  // splice with another corpus entry
      // Needs a corpus with at least one entry. The draw may pick the entry that `data` came from.
      const std::string& other = corpus[below(corpus.size())];
      data = data.substr(0, below(size + 1)) + other.substr(below(other.size() + 1));
      break;
    }
    default: {  // swap two bytes
      if (size < 2) break;
      std::swap(data[below(size)], data[below(size)]);
      break;
    }
  }
}

std::string Mutator::mutate(const std::vector<std::string>& corpus, std::size_t maxSize) {
  std::string data = corpus[below(corpus.size())];
  // Mostly one or two changes: most inputs then get past the first checks
  // and reach the deeper parts of the reader.
  const std::size_t roll = below(8);
  // Rolls 0-3 give one change, 4-5 give two, and 6-7 give three to five.
  const std::size_t changes = roll < 4 ? 1 : roll < 6 ? 2 : 3 + below(3);
  for (std::size_t i = 0; i < changes; ++i) mutateOnce(data, corpus);
  // The limit applies only after the last change, so the string may be longer in between.
  if (data.size() > maxSize) data.resize(maxSize);
  return data;
}

std::string escaped(const std::string& input, std::size_t limit) {
  std::string out = "\"";
  const std::size_t n = std::min(input.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative and give a
    // wrong index into HEX.
    const auto u = static_cast<unsigned char>(input[i]);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u == '\n') {
      out += "\\n";
    } else if (u >= 0x20 && u < 0x7f) {
      out += static_cast<char>(u);
    } else {
      static const char* const HEX = "0123456789abcdef";
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 15];
      // A hex escape takes in every hex digit after it, so byte 1 followed by 'a' would read as
      // \x01a. Closing and reopening the literal gives \x01""a, which the compiler joins again.
      out += "\"\"";  // ends the hex escape
    }
  }
  out += '"';
  if (n < input.size()) out += " ... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

void run(const Target& target, std::uint64_t seed) {
  double scale = 1.0;
  if (const char* text = std::getenv("CORVANTA_FUZZ_SCALE")) {
    const double value = std::atof(text);
    // atof gives 0 for text that is not a number, so such a setting, like zero or a negative one,
    // keeps the scale at 1.
    if (value > 0.0) scale = value;
  }
  accepted = 0;
  // An unedited entry that fails ends the run here, before any mutation, and is reported by its
  // index.
  for (std::size_t i = 0; i < target.corpus.size(); ++i) {
    const std::string verdict = target.check(target.corpus[i]);
    if (!verdict.empty()) {
      ADD_FAILURE() << target.name << ": seed " << i << ": " << verdict;
      return;
    }
  }
  Mutator mutator(seed, target.dictionary);
  // The fraction is dropped: 600 runs at scale 0.001 become 0, and only the corpus entries are
  // checked.
  const auto runs = static_cast<long>(target.runs * scale);
  for (long i = 0; i < runs; ++i) {
    const std::string input = mutator.mutate(target.corpus, target.maxSize);
    const std::string verdict = target.check(input);
    if (!verdict.empty()) {
      // Run i depends on all the draws before it, so repeating it from the seed means replaying
      // the runs from 0 with the same corpus and dictionary.
      ADD_FAILURE() << target.name << ": run " << i << " (seed " << seed << "): " << verdict
                    << "\ninput: " << escaped(input);
      return;
    }
  }
  std::cout << "[ fuzz     ] " << target.name << ": " << target.corpus.size() + static_cast<std::size_t>(runs)
            << " inputs, " << accepted << " accepted\n";
}

}  // namespace fuzz
