/*
 * Exercises a store of model argument vectors keyed by frame: setting and removing keys,
 * interpolating between them, and saving to and loading from text. The text holds a version, an
 * argument count and then pairs of a frame number and a hex block, with 16 digits per double.
 * referenceHex produces the expected blocks without calling the storage, and sameStorage compares
 * two stores. A refused edit or a failed load must leave the target as it was, which the failure
 * tests check against an earlier snapshot or copy.
 */
#include "face/solver/model_args_animated_storage.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "face/model/model_codec.h"
#include "face/solver/solver_exception.h"

namespace mn::sr {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The hex text of values, built independently of the storage: scramble the
// bytes, then two upper-case digits per byte.
std::string referenceHex(std::vector<double> values) {
  // The bytes are scrambled in place, which is why the vector is taken by value.
  encodeModel(values.data(), values.size() * sizeof(double));
  std::string hex;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < values.size() * sizeof(double); ++i) {
    static const char digits[] = "0123456789ABCDEF";
    // The high half of the byte comes first, so 0x3F becomes "3F". Bytes follow their order in
    // memory, not their numeric weight.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

// Makes a stream print 12.5 as 12,5, to show that the saved text does not depend on the stream's
// locale.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// The frame lists are compared first, so walking the frames of a also covers those of b. Values
// must be exactly equal, with no tolerance.
bool sameStorage(const ModelArgsAnimatedStorage& a, const ModelArgsAnimatedStorage& b) {
  if (a.version() != b.version() || a.argsCount() != b.argsCount() || a.keyFrames() != b.keyFrames())
    return false;
  for (const double f : a.keyFrames())
    if (a.modelArgsAt(f) != b.modelArgsAt(f)) return false;
  return true;
}

// A storage given keys its text form cannot hold would save a script it
// cannot load: the setter refuses them and keeps what it had.
TEST(ModelArgsAnimatedStorage, SetterRefusesWhatTheTextCannotHold) {
  ModelArgsAnimatedStorage storage(3, 4);
  storage.setModelArgsAt(1.0, {1.0, 2.0, 3.0});
  // The text covers version, count, frames and values, so comparing it after a refusal shows that
  // nothing was partly changed.
  const std::string before = storage.serialize();
  const std::pair<const char*, std::pair<double, std::vector<double>>> cases[] = {
      {"too few", {2.0, {1.0, 2.0}}},
      {"too many", {2.0, {1.0, 2.0, 3.0, 4.0}}},
      {"none", {2.0, {}}},
      {"replacing a key with too few", {1.0, {1.0}}},
      {"NaN frame", {std::nan(""), {1.0, 2.0, 3.0}}},
      {"infinite frame", {HUGE_VAL, {1.0, 2.0, 3.0}}},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(storage.setModelArgsAt(key.first, key.second), mn::solver::SolverException);
    EXPECT_EQ(storage.serialize(), before);
  }
  // The overload without a frame enforces the same count.
  EXPECT_THROW(storage.setModelArgs({1.0}), mn::solver::SolverException);
  ModelArgsAnimatedStorage read(0, 0);
  ASSERT_TRUE(read.deserialize(before));
  EXPECT_EQ(read.modelArgsAt(1.0), (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(ModelArgsAnimatedStorage, InterpolatesBetweenKeys) {
  ModelArgsAnimatedStorage storage(3, 4);
  // Without keys the result is still a vector of argsCount zeros, not an empty one.
  EXPECT_EQ(storage.modelArgsAt(7.0), std::vector<double>(3, 0.0));
  EXPECT_TRUE(storage.keyFrames().empty());
  storage.setModelArgsAt(10.0, {0.0, 0.0, 0.0});
  storage.setModelArgsAt(20.0, {1.0, 1.0, 1.0});
  // Halfway from 10 to 20 the weight is (15 - 10) / (20 - 10) = 0.5. Outside the keys the nearest
  // key's values are held, not extrapolated.
  EXPECT_EQ(storage.modelArgsAt(15.0), std::vector<double>(3, 0.5));
  EXPECT_EQ(storage.modelArgsAt(5.0), std::vector<double>(3, 0.0));
  EXPECT_EQ(storage.modelArgsAt(25.0), std::vector<double>(3, 1.0));
  // An interpolated value does not count as a key until setKeyAt makes one.
  EXPECT_FALSE(storage.isKeyAt(15.0));
  storage.setKeyAt(15.0);
  EXPECT_TRUE(storage.isKeyAt(15.0));
  // Removal needs the frame of a key; a near miss such as 14.999 does nothing.
  storage.removeKeyAt(14.999);
  EXPECT_EQ(storage.keyFrames(), (std::vector<double>{10.0, 15.0, 20.0}));
  storage.removeKeyAt(15.0);
  storage.clear();
  EXPECT_TRUE(storage.keyFrames().empty());
  EXPECT_EQ(storage.version(), 4);
  EXPECT_EQ(storage.argsCount(), 3u);
  // On a store without keys, setting arguments without a frame creates a key at frame 0.
  storage.setModelArgs({1.5, 2.5, 3.5});
  EXPECT_EQ(storage.keyFrames(), std::vector<double>{0.0});
  EXPECT_EQ(storage.modelArgs(), (std::vector<double>{1.5, 2.5, 3.5}));
}

TEST(ModelArgsAnimatedStorage, WritesTheDocumentedForm) {
  ModelArgsAnimatedStorage storage(2, 4);
  EXPECT_EQ(storage.serialize(), "4 2");
  // The later frame is set first on purpose: the text lists keys by ascending frame, not by order
  // of insertion.
  storage.setModelArgsAt(12.5, {-0.25, 1e-300});
  storage.setModelArgsAt(1.0, {0.5, 3.0});
  const std::string expected =
      "4 2 1 " + referenceHex({0.5, 3.0}) + " 12.5 " + referenceHex({-0.25, 1e-300});
  EXPECT_EQ(storage.serialize(), expected);
  // Two doubles of 8 bytes with two digits per byte make 32 characters.
  EXPECT_EQ(referenceHex({0.5, 3.0}).size(), 32u);

  // Braces; a comma-decimal stream gets the same text and keeps its
  // precision.
  std::ostringstream out;
  out.precision(3);
  // The locale takes ownership of the facet, so it is not deleted here.
  out.imbue(std::locale(out.getloc(), new CommaDecimal()));
  storage.serialize(out, true);
  EXPECT_EQ(out.str(), "{" + expected + "}");
  EXPECT_EQ(out.precision(), 3);

  // Frames are written with 20 significant digits and read back bit for bit.
  ModelArgsAnimatedStorage frames(1, -3);
  frames.setModelArgsAt(0.1, {1.0});
  frames.setModelArgsAt(1e25, {2.0});
  frames.setModelArgsAt(-7.0 / 3.0, {3.0});
  ModelArgsAnimatedStorage read(0, 0);
  ASSERT_TRUE(read.deserialize(frames.serialize()));
  EXPECT_TRUE(sameStorage(read, frames));
  // 0.1 has no exact binary form, and 20 digits show the stored value. A double needs 17
  // significant digits to survive the round trip.
  EXPECT_NE(frames.serialize().find(" 0.10000000000000000555 "), std::string::npos);
}

TEST(ModelArgsAnimatedStorage, ReadsEveryAcceptedForm) {
  ModelArgsAnimatedStorage original(2, 4);
  original.setModelArgsAt(1.0, {0.5, -3.0});
  original.setModelArgsAt(12.5, {1e-3, 42.0});
  const std::string text = original.serialize();
  const std::string hex1 = referenceHex({0.5, -3.0});
  // The tagged forms carry no argument count; the tag implies it, 18 for mn101 and 115 for mw100.
  const std::string hex18 = referenceHex(std::vector<double>(18, 0.25));
  const std::string hex115 = referenceHex(std::vector<double>(115, -0.5));
  struct Case {
    const char* name;
    std::string text;
    std::int32_t version;
    std::uint64_t count;
    std::vector<double> frames;
  };
  // An mw100 entry starts with its size in bytes, 115 * 8 = 920, instead of a frame number. Both
  // entries therefore land on frame 0 and leave a single key.
  const Case cases[] = {
      {"written form", text, 4, 2, {1.0, 12.5}},
      {"lower-case hex", lower(text), 4, 2, {1.0, 12.5}},
      {"braces", "{" + text + "}", 4, 2, {1.0, 12.5}},
      {"extra whitespace", "  4\t2  1 " + hex1 + " \n", 4, 2, {1.0}},
      {"version and count only", "-7 5", -7, 5, {}},
      {"signed version", "+3 2 1 " + hex1, 3, 2, {1.0}},
      {"duplicate frame keeps the first", "4 2 1 " + hex1 + " 1 " + referenceHex({9.0, 9.0}), 4, 2,
       {1.0}},
      {"mn101 tag", "mn101 3 " + hex18 + " 8 " + hex18, 1, 18, {3.0, 8.0}},
      {"mn101 tag alone", "mn101", 1, 18, {}},
      {"mw100 tag", "mw100 920 " + hex115 + " 920 " + referenceHex(std::vector<double>(115, 1.0)),
       1, 115, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store starts with another version, count and key, so anything left over from before the
    // load would show up.
    ModelArgsAnimatedStorage storage(9, 9);
    storage.setModelArgsAt(77.0, std::vector<double>(9, 1.0));
    ASSERT_TRUE(storage.deserialize(c.text));
    EXPECT_EQ(storage.version(), c.version);
    EXPECT_EQ(storage.argsCount(), c.count);
    EXPECT_EQ(storage.keyFrames(), c.frames);
  }
  ModelArgsAnimatedStorage read(0, 0);
  ASSERT_TRUE(read.deserialize(lower(text).c_str()));
  EXPECT_TRUE(sameStorage(read, original));
  ASSERT_TRUE(read.deserialize("mw100 920 " + hex115));
  EXPECT_EQ(read.modelArgsAt(0.0), std::vector<double>(115, -0.5));
  ASSERT_TRUE(read.deserialize("mn101 2.5 " + hex18));
  EXPECT_EQ(read.modelArgsAt(2.5), std::vector<double>(18, 0.25));

  // An empty text removes the keys and keeps version and count.
  ASSERT_TRUE(read.deserialize(""));
  EXPECT_EQ(read.version(), 1);
  EXPECT_EQ(read.argsCount(), 18u);
  EXPECT_TRUE(read.keyFrames().empty());
}

TEST(ModelArgsAnimatedStorage, RejectsMalformedTextAndKeepsItsState) {
  ModelArgsAnimatedStorage original(2, 4);
  original.setModelArgsAt(1.0, {0.5, -3.0});
  const std::string hex = referenceHex({0.5, -3.0});
  const std::string cases[] = {
      "abc 2 1 " + hex,                       // a word that is neither number nor tag
      "4x 2",                                 // trailing garbage in the version
      "99999999999 2",                        // version beyond 32 bits
      "4",                                    // no count
      "4 -2",                                 // negative count
      "4 2 1",                                // frame without hex text
      "4 2 1 " + hex + " 3",                  // second entry cut short
      "4 2 1 " + hex.substr(0, 31),           // hex one digit short
      "4 2 1 " + hex + "00",                  // hex longer than 16 x count
      "4 3 1 " + hex,                         // hex for 2 values, count 3
      "4 2 1 " + hex.substr(0, 30) + "G0",    // not a hex digit
      "4 2 x1 " + hex,                        // frame not a number
      "4 2 nan " + hex,                       // frame not finite
      "4 2 1,5 " + hex,                       // comma decimal
      "{4 2 1 " + hex,                        // unbalanced braces
      "4 2 1 " + hex + "}",
      "mw100 16 " + hex,                      // 115 values expected
      "mw100 10 " + referenceHex(std::vector<double>(115, 0.0)),  // byte count disagrees
      "mn101 1 " + hex,                       // 18 values expected
      "4 99999999999999 1 " + hex,            // absurd count
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    ModelArgsAnimatedStorage storage = original;
    // Bad text is reported by returning false, never by an exception. This matters for the absurd
    // count, which must be refused without a failed allocation escaping.
    EXPECT_NO_THROW(EXPECT_FALSE(storage.deserialize(text)));
    EXPECT_TRUE(sameStorage(storage, original));
  }
  ModelArgsAnimatedStorage storage = original;
  EXPECT_FALSE(storage.deserialize(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(sameStorage(storage, original));
}

TEST(ModelArgsAnimatedStorage, OneVectorHexRoundTrip) {
  // -0.0 compares equal to 0.0, so the round trip below is checked with memcmp, which sees the
  // sign bit.
  const std::vector<double> values = {0.0, -1.5, 3.25e-7, 1e300, -0.0};
  const std::string hex = ModelArgsAnimatedStorage::serialize(values);
  ASSERT_EQ(hex.size(), 16 * values.size());
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(hex, referenceHex(values));
  std::ostringstream out;
  ModelArgsAnimatedStorage::serialize(values, out);
  EXPECT_EQ(out.str(), hex);

  // The size of the target vector tells the reader how many values to expect; the 9.0 filling
  // makes untouched entries visible.
  std::vector<double> read(values.size(), 9.0);
  ASSERT_TRUE(ModelArgsAnimatedStorage::deserialize(hex, read));
  EXPECT_EQ(std::memcmp(read.data(), values.data(), values.size() * sizeof(double)), 0);
  std::vector<double> readLower(values.size(), 9.0);
  ASSERT_TRUE(ModelArgsAnimatedStorage::deserialize(lower(hex).c_str(), readLower));
  EXPECT_EQ(std::memcmp(readLower.data(), values.data(), values.size() * sizeof(double)), 0);

  // Wrong length, bad digit, null: false and the vector untouched.
  const std::vector<double> untouched(values.size(), 9.0);
  std::string bad = hex;
  // Digit 17 lies in the second value, so the first one is valid before the error is met. Writing
  // values straight into the target would leave it half changed.
  bad[17] = 'z';
  // In turn: one value too few, one too many, an odd number of digits, and the invalid digit.
  for (const std::string& text : {hex.substr(0, hex.size() - 16), hex + "0000000000000000",
                                  hex.substr(1), bad}) {
    std::vector<double> args = untouched;
    EXPECT_FALSE(ModelArgsAnimatedStorage::deserialize(text, args));
    EXPECT_EQ(args, untouched);
  }
  std::vector<double> args = untouched;
  EXPECT_FALSE(ModelArgsAnimatedStorage::deserialize(static_cast<const char*>(nullptr), args));
  EXPECT_EQ(args, untouched);
}

}  // namespace
}  // namespace mn::sr
