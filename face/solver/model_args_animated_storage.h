#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace mn::sr {

// Keyed face-model arguments (one vector of doubles per key frame, linear
// interpolation between keys) with the face-model version they belong to,
// and their compact script text:
//
//   <version> <count>[ <frame> <hex>]...        optionally inside "{" "}"
//
// version a signed decimal, count the arguments per key (unsigned decimal),
// then per key in ascending frame order the frame (20 significant digits,
// general notation, '.' as decimal point whatever the locale) and the
// key's vector as hex: its 8 x count bytes in memory order (little-endian
// doubles) scrambled by mn::encodeModel over all bytes at once, two
// upper-case digits per byte, high half first. The reader accepts lower-case
// digits, any whitespace between tokens, surrounding braces, and two legacy
// tags in place of version and count: "mw100" (version 1, 115 arguments,
// entries "<byte count> <hex>" all at frame 0, the first one kept) and
// "mn101" (version 1, 18 arguments, entries as above).
//
// A plain value used from one thread.
class ModelArgsAnimatedStorage {
 public:
  static constexpr double NOT_ANIMATED_DEFAULT_FRAME = 0.0;
  // Largest argument count the reader accepts.
  static constexpr std::uint64_t MAX_ARGS_COUNT = std::uint64_t{1} << 20;

  ModelArgsAnimatedStorage(std::uint64_t argsCount, std::int32_t version);

  std::int32_t version() const { return m_version; }
  std::uint64_t argsCount() const { return m_argsCount; }

  bool isKeyAt(double frame) const;
  std::vector<double> keyFrames() const;
  // The key's vector at an exact key frame; argsCount() zeros without keys;
  // the first (last) key's vector before (after) the keys; otherwise the
  // linear interpolation of the two neighbouring keys, over as many entries
  // as both have.
  std::vector<double> modelArgsAt(double frame) const;
  // Throws mn::solver::SolverException, leaving the storage unchanged,
  // when args does not hold argsCount() values or the frame is not finite
  // (the text form could not be read back).
  void setModelArgsAt(double frame, const std::vector<double>& args);
  // Makes the interpolated values at `frame` a key.
  void setKeyAt(double frame);
  void removeKeyAt(double frame);
  // Removes every key; version and count stay.
  void clear();

  // setModelArgsAt(NOT_ANIMATED_DEFAULT_FRAME, args).
  void setModelArgs(const std::vector<double>& args);
  std::vector<double> modelArgs() const;

  // The keys, by frame, for readers that need every key at once (hashing).
  const std::map<double, std::vector<double>>& keys() const { return m_modelArgs; }

  // Writes the text form; the stream's formatting state is left as it was.
  void serialize(std::ostream& stream, bool braces) const;
  std::string serialize() const;
  // Replaces the storage by the one the text describes and returns true; an
  // empty text removes the keys and keeps version and count. Returns false,
  // leaving the storage exactly as it was, for any malformed text: an
  // unreadable version or count, a count above MAX_ARGS_COUNT, unbalanced
  // braces, an entry cut short, a frame that is not a finite number, a hex
  // text whose length is not 16 x count (or, in the "mw100" form, whose byte
  // count differs from half its length) or that holds a non-hex character.
  // Never throws for bad text.
  bool deserialize(const std::string& text);
  bool deserialize(const char* text);

  // The hex text of one vector (16 x size characters).
  static std::string serialize(const std::vector<double>& args);
  static void serialize(const std::vector<double>& args, std::ostream& stream);
  // Reads one hex text into `args`, whose size gives the expected count.
  // False, with `args` unchanged, for a null text, a length other than
  // 16 x args.size() or a non-hex character.
  static bool deserialize(const char* text, std::vector<double>& args);
  static bool deserialize(const std::string& text, std::vector<double>& args);

 private:
  std::uint64_t m_argsCount;
  std::int32_t m_version;
  std::map<double, std::vector<double>> m_modelArgs;
};

}  // namespace mn::sr
