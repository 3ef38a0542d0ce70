#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

// A bounded, seeded random-mutation driver for the readers of outside data:
// each target turns inputs into a verdict ("" when the reader behaved:
// it read the input or refused it with its documented error and left its
// state intact), and the driver feeds it mutations of a seed corpus. Runs
// are deterministic from the seed, so a finding reproduces.
namespace DD::Image {
class Knob;
}

namespace fuzz {

class Mutator {
 public:
  // `dictionary`: tokens of the format that byte-level changes rarely make
  // (keywords, delimiters, numbers at the edges of their types).
  Mutator(std::uint64_t seed, std::vector<std::string> dictionary);

  // One to five random changes to a random entry of `corpus` (bit flips,
  // interesting bytes and words, erased, inserted and duplicated ranges,
  // dictionary tokens, numbers replaced by edge values, splices with
  // another entry, truncation); at most maxSize bytes.
  std::string mutate(const std::vector<std::string>& corpus, std::size_t maxSize);

 private:
  std::size_t below(std::size_t n);
  void mutateOnce(std::string& data, const std::vector<std::string>& corpus);

  std::mt19937_64 rng_;
  std::vector<std::string> dictionary_;
};

struct Target {
  const char* name;
  std::vector<std::string> corpus;
  std::vector<std::string> dictionary;
  // "" when the reader behaved, else what went wrong. A check counts the
  // inputs the reader accepted in `accepted`, so that a run shows how deep
  // the mutations reach.
  std::function<std::string(const std::string& input)> check;
  int runs = 2000;
  std::size_t maxSize = 1 << 16;
};

// Inputs accepted in the current run (checks increment it).
extern long accepted;

// Runs the target's seeds, then `runs` mutations (scaled by the environment
// variable CORVANTA_FUZZ_SCALE, default 1); reports the first failing input
// (escaped) through GoogleTest and stops there, and prints how many inputs
// ran and how many the reader accepted.
void run(const Target& target, std::uint64_t seed);

// A knob's script value: "" when from_script read `input`, or refused it
// leaving the knob's script text as it was; else what went wrong. Counts
// what it read in `accepted`.
std::string readKnobValue(DD::Image::Knob& knob, const std::string& input);

// The input as C++ string-literal text, for pasting into a regression test.
std::string escaped(const std::string& input, std::size_t limit = 4000);

}  // namespace fuzz
