// The text archives of the pin storages: golden texts built by hand from the
// archive layout, round trips (also under a comma-decimal global locale and
// through the braces of a host script), texts written by Boost itself, every
// refusal leaving the storage unchanged, and corrupted archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pins_storage.h"
#include "core/hx/text_archive.h"
#include "tests/core/hx/boost_archives.h"
#include "tests/core/hx/printers.h"
#include "tests/support/random.h"

namespace hx::detail {

namespace {

// Floats are archived with 8 significant digits, which is not always enough
// to tell two neighbouring floats apart: a loaded value may be one unit in
// the last place away from the saved one.
bool nearlyEqual(float a, float b) {
  // The equality test comes first so that two zeros match. The relative bound is just above 2^-23
  // (about 1.19e-7), the largest relative gap between neighbouring normal floats: 1 and 1.0000001
  // pass, 1 and 1.000001 do not.
  return a == b || std::fabs(a - b) <= 1.2e-7f * std::max(std::fabs(a), std::fabs(b));
}
bool nearlyEqual(const glm::vec2& a, const glm::vec2& b) {
  return nearlyEqual(a.x, b.x) && nearlyEqual(a.y, b.y);
}
// Indices are integers and must survive exactly; the tolerance is for the weights alone.
bool nearlyEqual(const SurfacePoint& a, const SurfacePoint& b) {
  return a.pointIdxs == b.pointIdxs && nearlyEqual(a.barycentric.x, b.barycentric.x) &&
         nearlyEqual(a.barycentric.y, b.barycentric.y) &&
         nearlyEqual(a.barycentric.z, b.barycentric.z);
}
bool nearlyEqual(const PinsStorage& a, const PinsStorage& b) {
  // The keyframe lists are compared first, so the loop can ask both storages for the same
  // keyframes and pin indices.
  if (a.keyframes() != b.keyframes()) return false;
  for (const int keyframe : a.keyframes()) {
    if (a.pinsCount(keyframe) != b.pinsCount(keyframe)) return false;
    for (std::size_t i = 0; i < a.pinsCount(keyframe); ++i) {
      const Pin p = a.pin(keyframe, i);
      const Pin q = b.pin(keyframe, i);
      if (!nearlyEqual(p.imgPos(), q.imgPos()) ||
          !nearlyEqual(p.surfacePoint(), q.surfacePoint()) || p.enabled() != q.enabled())
        return false;
    }
  }
  return true;
}
bool nearlyEqual(const AnimatedPinsStorage& a, const AnimatedPinsStorage& b) {
  if (a.keyframePins() != b.keyframePins() || a.pinsCount() != b.pinsCount()) return false;
  for (std::size_t i = 0; i < a.pinsCount(); ++i) {
    const auto& p = a.pins()[i];
    const auto& q = b.pins()[i];
    if (!nearlyEqual(p.surfacePoint(), q.surfacePoint()) || p.frames().size() != q.frames().size())
      return false;
    // Both iterators advance together and only the first is checked against its end, which relies
    // on the equal sizes established above.
    for (auto it = p.frames().begin(), jt = q.frames().begin(); it != p.frames().end(); ++it, ++jt) {
      if (it->first != jt->first || it->second.enabled() != jt->second.enabled() ||
          it->second.imgPos().has_value() != jt->second.imgPos().has_value())
        return false;
      // The check above made sure that both positions are present or both absent, so testing one
      // allows both to be dereferenced.
      if (it->second.imgPos() && !nearlyEqual(*it->second.imgPos(), *jt->second.imgPos()))
        return false;
    }
  }
  return true;
}

SurfacePoint sp(glm::vec3 weights, glm::uvec3 idxs) { return SurfacePoint{weights, idxs}; }

// Keyframes added in the order 10, -3, 4; the archive lists them ascending.
PinsStorage threeKeyframes() {
  PinsStorage storage;
  // The values are chosen for the spelling: 0.3 needs eight digits as 0.30000001, and 4294967295
  // is the largest index that can be stored.
  storage.addPin(10, Pin({1.0f, 2.0f}, sp({0.2f, 0.3f, 0.5f}, {4, 5, 4294967295u}), false));
  storage.addPin(-3, Pin({0.5f, -1.25f}, sp({1.0f, 0.0f, 0.0f}, {0, 1, 2}), true));
  storage.addPin(-3, Pin({0.3f, 1e-7f}, sp(glm::vec3(1.0f / 3.0f), {7, 8, 9}), false));
  storage.addPin(4, Pin({123456.78f, 1e10f}, sp({0.25f, 0.25f, 0.5f}, {3, 7, 12}), true));
  return storage;
}

// A class record appears where its class is first met and not again. The first pin therefore
// carries records before its position, point, weights and indices, while the second pin is nine
// bare numbers. In the same way " 4 1 0" is just the keyframe, its pin count and the item version,
// without the pair and vector records seen at -3.
const std::string kThreeKeyframesText =
    "22 serialization::archive 10"
    " 0 1"          // PinsStorage: tracking 0, class version 1
    " 0 0 3 0"      // map: record, 3 keyframes, item version 0
    " 0 0 -3"       // pair: record, keyframe -3
    " 0 0 2 0"      // vector of pins: record, 2 pins, item version 0
    " 0 0"          // Pin record
    " 0 0 0.5 -1.25"                  // vec2 record, imgPos
    " 0 0 0 0 1 0 0 0 0 0 1 2"        // SurfacePoint, vec3 and uvec3 records and values
    " 1"                              // enabled
    " 0.30000001 1e-07 0.33333334 0.33333334 0.33333334 7 8 9 0"
    " 4 1 0"                          // keyframe 4: one pin
    " 123456.78 1e+10 0.25 0.25 0.5 3 7 12 1"
    " 10 1 0"                         // keyframe 10: one pin
    " 1 2 0.2 0.30000001 0.5 4 5 4294967295 0"
    "\n";

// Pin 0 keyed at 5 with a position; pin 1 keyed at 5 without a position
// (disabled) and at 8 with one; pin 2 without entries.
AnimatedPinsStorage threeAnimatedPins() {
  AnimatedPinsStorage storage;
  storage.addPin(5, Pin({10.0f, 20.0f}, sp({0.5f, 0.25f, 0.25f}, {1, 2, 3}), true));
  storage.addPinNoKeyframes(sp({0.0f, 1.0f, 0.0f}, {4, 5, 6}));
  // This call and the next give pin 1 one entry without a position and one with it, so the archive
  // has to show both forms.
  storage.pinEnable(5, 1, false);
  storage.movePin(8, 1, {1.5f, 2.5f});
  storage.addPinNoKeyframes(sp({0.1f, 0.2f, 0.7f}, {7, 8, 9}));
  return storage;
}

// An absent position is a single 0, followed directly by the enabled flag: in " 5 0 0" the frame
// is 5, the position is absent and the pin is disabled. AnimatedPin has class version 1, which
// shows both in its record and as the item version of the vector.
const std::string kThreeAnimatedPinsText =
    "22 serialization::archive 10"
    " 0 1"                 // AnimatedPinsStorage: tracking 0, class version 1
    " 0 0 3 1"             // vector of pins: record, 3 pins, item version 1
    " 0 1"                 // AnimatedPin record, class version 1
    " 0 0 0 0 0.5 0.25 0.25 0 0 1 2 3"   // SurfacePoint, vec3, uvec3
    " 0 0 1 0"             // frames map: record, 1 frame, item version 0
    " 0 0 5"               // pair record, frame 5
    " 0 0"                 // FrameData record
    " 0 0 1 0 0 10 20"     // optional record, present, vec2 record, value
    " 1"                   // enabled
    " 0 1 0 4 5 6"         // pin 1: surface point
    " 2 0 5 0 0 8 1 1.5 2.5 1"   // frame 5: absent, disabled; frame 8: (1.5, 2.5), enabled
    " 0.1 0.2 0.69999999 7 8 9 0 0"   // pin 2: surface point, no frames
    " 0 0 2 0"             // keyframes map: record, 2 keyframes, item version 0
    " 0 0 5 2 0 0 1"       // pair record, keyframe 5, set {0, 1} (no record)
    " 8 1 0 1"             // keyframe 8, set {1}
    "\n";

// Written by an earlier release: AnimatedPin class version 0 keeps one map
// of positions and one enabled flag for all frames.
const std::string kLegacyAnimatedPinText =
    "22 serialization::archive 10"
    " 0 1"
    " 0 0 1 0"                           // one pin, item version 0
    " 0 0"                               // AnimatedPin record, class version 0
    " 0 0 0 0 0.5 0.5 0 0 0 1 2 3"       // surface point
    " 0 0 2 0"                           // map frame -> position: record, 2, item version
    " 0 0 3 0 0 1 2"                     // pair record, frame 3, vec2 record, (1, 2)
    " 7 3 4"                             // frame 7, (3, 4)
    " 0"                                 // disabled at all frames
    " 0 0 2 0 0 0 3 1 0 0 7 1 0 0"       // keyframes 3 and 7 list pin 0
    "\n";

// A numpunct with a decimal comma and grouping of thousands, installed as
// the global locale for the lifetime of the guard.
class CommaLocale {
 public:
  // std::locale::global() returns the locale it replaces, so one call both installs the new locale
  // and saves the old one. The new locale takes ownership of the facet, so there is no delete.
  CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new Punct))) {}
  ~CommaLocale() { std::locale::global(previous_); }

 private:
  struct Punct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string is one byte of value 3, not the digit: groups of three digits, so 1234.5 is
    // printed as 1.234,5.
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale previous_;
};

TEST(PinsStorageArchive, EmptyStorageHasGoldenText) {
  const std::string text = PinsStorage().serialize();
  // After the header come the storage's record (0 1), the map's record (0 0), a count of 0 and the
  // item version 0.
  EXPECT_EQ(text, "22 serialization::archive 10 0 1 0 0 0 0\n");
  // The target starts out full to show that loading replaces the contents and does not add to
  // them.
  PinsStorage loaded = threeKeyframes();
  ASSERT_TRUE(loaded.deserialize(text));
  EXPECT_TRUE(loaded.keyframes().empty());
  EXPECT_EQ(loaded.pinsCount(4), 0u);
}

TEST(PinsStorageArchive, KeyframesAreWrittenAscendingWithClassRecordsOnce) {
  EXPECT_EQ(threeKeyframes().serialize(), kThreeKeyframesText);
}

TEST(PinsStorageArchive, GoldenTextLoadsBackEqual) {
  PinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(kThreeKeyframesText));
  EXPECT_EQ(loaded, threeKeyframes());
  EXPECT_EQ(loaded.keyframes(), (std::vector<int>{-3, 4, 10}));
  // The overload for C strings is used on a storage that is already loaded; a second load must not
  // double the pins.
  EXPECT_TRUE(loaded.deserialize(kThreeKeyframesText.c_str()));
  EXPECT_EQ(loaded, threeKeyframes());
}

TEST(PinsStorageArchive, EmptyKeyframeEntrySurvivesRoundTrip) {
  PinsStorage storage = threeKeyframes();
  // Keyframe 4 has this one pin. Unlike the animated storage, this one keeps a keyframe whose last
  // pin was removed, and the archive must keep it too.
  storage.removePin(4, 0);
  const std::string text = storage.serialize();
  // The pattern is keyframe 4, a pin count of 0 and the item version 0, followed directly by
  // keyframe 10.
  EXPECT_NE(text.find(" 4 0 0 10 "), std::string::npos) << text;
  PinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(text));
  EXPECT_EQ(loaded.keyframes(), (std::vector<int>{-3, 4, 10}));
  EXPECT_EQ(loaded, storage);
}

TEST(AnimatedPinsStorageArchive, EmptyStorageHasGoldenText) {
  const std::string text = AnimatedPinsStorage().serialize();
  // The empty pin vector still states its item version 1; the empty keyframe map that follows has
  // record 0 0, count 0 and item version 0.
  EXPECT_EQ(text, "22 serialization::archive 10 0 1 0 0 0 1 0 0 0 0\n");
  AnimatedPinsStorage loaded = threeAnimatedPins();
  ASSERT_TRUE(loaded.deserialize(text));
  EXPECT_EQ(loaded, AnimatedPinsStorage());
}

TEST(AnimatedPinsStorageArchive, AbsentPositionsAndEmptyPinsHaveGoldenText) {
  const AnimatedPinsStorage storage = threeAnimatedPins();
  ASSERT_TRUE(storage.isValidState());
  EXPECT_EQ(storage.serialize(), kThreeAnimatedPinsText);
  AnimatedPinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(kThreeAnimatedPinsText));
  EXPECT_EQ(loaded, storage);
  EXPECT_FALSE(loaded.pins()[1].frames().at(5).imgPos().has_value());
}

TEST(AnimatedPinsStorageArchive, LoadsEarlierPinVersionWithOneFlagForAllFrames) {
  AnimatedPinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(kLegacyAnimatedPinText));
  ASSERT_EQ(loaded.pinsCount(), 1u);
  EXPECT_EQ(loaded.keyframes(), (std::vector<int>{3, 7}));
  const auto& frames = loaded.pins()[0].frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.at(3).imgPos(), std::optional<glm::vec2>(glm::vec2(1.0f, 2.0f)));
  EXPECT_EQ(frames.at(7).imgPos(), std::optional<glm::vec2>(glm::vec2(3.0f, 4.0f)));
  // The old form has a single flag, here 0, which the reader copies to both frames that have a
  // position.
  EXPECT_FALSE(frames.at(3).enabled());
  EXPECT_FALSE(frames.at(7).enabled());
  EXPECT_EQ(loaded.pins()[0].surfacePoint(), sp({0.5f, 0.5f, 0.0f}, {1, 2, 3}));
  // Saved again, the pin takes the current version.
  AnimatedPinsStorage again;
  ASSERT_TRUE(again.deserialize(loaded.serialize()));
  EXPECT_EQ(again, loaded);
}

// Draws up to 12 pins over 101 keyframes, so a storage may get no random pins and several pins may
// share a keyframe. The first index covers the whole 32-bit range.
PinsStorage randomPinsStorage(test::Rng& rng) {
  PinsStorage storage;
  const int pins = static_cast<int>(rng.uniformInt(0, 12));
  for (int i = 0; i < pins; ++i) {
    const int keyframe = static_cast<int>(rng.uniformInt(-50, 50));
    const glm::uvec3 idxs(static_cast<unsigned>(rng.uniformInt(0, 4294967295LL)),
                          static_cast<unsigned>(rng.uniformInt(0, 100)),
                          static_cast<unsigned>(rng.uniformInt(0, 100000)));
    storage.addPin(keyframe, Pin(rng.uniformVec2(-5000.0f, 5000.0f),
                                 sp(rng.uniformVec3(-1.0f, 2.0f), idxs), rng.uniform() < 0.5));
  }
  // Some tiny and huge magnitudes, and an emptied keyframe.
  storage.addPin(7, Pin({1e-38f, -3.4e38f}, sp({1e-45f, -0.0f, 1e30f}, {0, 0, 0}), true));
  // Keyframe 99 lies outside the drawn range of -50 to 50, so index 0 is certain to be the pin
  // just added, and removing it leaves an empty keyframe.
  storage.addPin(99, Pin());
  storage.removePin(99, 0);
  return storage;
}

// Builds the animated storage through its public edits only, so the result keeps the invariant by
// the same code that is used elsewhere. About three pins in ten start without a keyframe.
AnimatedPinsStorage randomAnimatedStorage(test::Rng& rng) {
  AnimatedPinsStorage storage;
  const int pins = static_cast<int>(rng.uniformInt(0, 8));
  for (int i = 0; i < pins; ++i) {
    const SurfacePoint point = sp(rng.uniformVec3(0.0f, 1.0f),
                                  {static_cast<unsigned>(rng.uniformInt(0, 1000)), 1u, 2u});
    if (rng.uniform() < 0.3)
      storage.addPinNoKeyframes(point);
    else
      storage.addPin(static_cast<int>(rng.uniformInt(-20, 20)),
                     Pin(rng.uniformVec2(-100.0f, 3000.0f), point, rng.uniform() < 0.7));
  }
  // Without pins there is no valid index to draw: the range 0 to pins - 1 would be empty.
  const int edits = pins == 0 ? 0 : static_cast<int>(rng.uniformInt(0, 20));
  for (int e = 0; e < edits; ++e) {
    const auto index = static_cast<std::size_t>(rng.uniformInt(0, pins - 1));
    // The range equals the one used for adding pins, so edits fall both on existing entries and on
    // new frames.
    const int frame = static_cast<int>(rng.uniformInt(-20, 20));
    switch (rng.uniformInt(0, 2)) {
      case 0:
        storage.movePin(frame, index, rng.uniformVec2(0.0f, 1920.0f));
        break;
      case 1:
        storage.pinEnable(frame, index, rng.uniform() < 0.5);
        break;
      // Springing back leaves entries with a flag but no position, a form the archive has to
      // carry.
      default:
        storage.springPinsBack(frame);
        break;
    }
  }
  return storage;
}

// A loaded storage is within one unit in the last place of the saved one,
// writes the same text again, and from then on round-trips exactly.
TEST(PinsStorageArchive, RandomStoragesRoundTrip) {
  // A fixed seed makes a failing round repeatable; the trace names the round.
  test::Rng rng(140);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const PinsStorage storage = randomPinsStorage(rng);
    const std::string text = storage.serialize();
    PinsStorage loaded;
    ASSERT_TRUE(loaded.deserialize(text));
    EXPECT_TRUE(nearlyEqual(loaded, storage)) << text;
    // Near equality allows for the eight written digits, but those digits must come out the same
    // when the loaded values are written again.
    EXPECT_EQ(loaded.serialize(), text);
    PinsStorage again;
    ASSERT_TRUE(again.deserialize(loaded.serialize()));
    EXPECT_EQ(again, loaded);
  }
}

TEST(AnimatedPinsStorageArchive, RandomStoragesRoundTrip) {
  test::Rng rng(141);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const AnimatedPinsStorage storage = randomAnimatedStorage(rng);
    // The generated storage is checked first, so a faulty edit is not mistaken for an archive
    // error.
    ASSERT_TRUE(storage.isValidState());
    const std::string text = storage.serialize();
    AnimatedPinsStorage loaded;
    ASSERT_TRUE(loaded.deserialize(text));
    EXPECT_TRUE(nearlyEqual(loaded, storage)) << text;
    EXPECT_EQ(loaded.serialize(), text);
    AnimatedPinsStorage again;
    ASSERT_TRUE(again.deserialize(loaded.serialize()));
    EXPECT_EQ(again, loaded);
  }
}

TEST(PinsStorageArchive, TextDoesNotDependOnTheGlobalLocale) {
  test::Rng rng(142);
  const PinsStorage storage = randomPinsStorage(rng);
  const AnimatedPinsStorage animated = threeAnimatedPins();
  // The reference text is taken before the comma locale is installed. The guard then stays in
  // force until the test ends, so the writing and reading below both run under it.
  const std::string classicText = storage.serialize();
  CommaLocale comma;
  // A stream takes the global locale when it is constructed, so the probe has to be created after
  // the guard.
  std::ostringstream probe;
  probe << 1234.5;
  ASSERT_EQ(probe.str(), "1.234,5");  // the locale is in force
  EXPECT_EQ(storage.serialize(), classicText);
  EXPECT_EQ(threeKeyframes().serialize(), kThreeKeyframesText);
  EXPECT_EQ(animated.serialize(), kThreeAnimatedPinsText);
  PinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(classicText));
  EXPECT_TRUE(nearlyEqual(loaded, storage));
  EXPECT_EQ(loaded.serialize(), classicText);
  AnimatedPinsStorage loadedAnimated;
  ASSERT_TRUE(loadedAnimated.deserialize(kThreeAnimatedPinsText));
  EXPECT_EQ(loadedAnimated, animated);
}

// The host script keeps the text between braces: "{" + text + "}".
TEST(PinsStorageArchive, RoundTripsThroughScriptBraces) {
  const std::string script = "{" + threeKeyframes().serialize() + "}";
  ASSERT_EQ(script.front(), '{');
  ASSERT_EQ(script.back(), '}');
  PinsStorage loaded;
  // Length minus 2 removes both braces and leaves the archive with its closing newline.
  ASSERT_TRUE(loaded.deserialize(script.substr(1, script.size() - 2)));
  EXPECT_EQ(loaded, threeKeyframes());
  // A closing brace left behind the archive is text after its end.
  PinsStorage withBrace;
  ASSERT_TRUE(withBrace.deserialize(script.substr(1)));
  EXPECT_EQ(withBrace, threeKeyframes());
  AnimatedPinsStorage animated;
  // Here the brace replaces the newline and touches the last number, so the reader must end that
  // number at the brace without failing.
  ASSERT_TRUE(animated.deserialize(kThreeAnimatedPinsText.substr(0, kThreeAnimatedPinsText.size() - 1) + "}"));
  EXPECT_EQ(animated, threeAnimatedPins());
}

TEST(PinsStorageArchive, NullTextIsRefused) {
  PinsStorage storage = threeKeyframes();
  // A null pointer is answered with false, and the storage keeps its pins.
  EXPECT_FALSE(storage.deserialize(static_cast<const char*>(nullptr)));
  EXPECT_EQ(storage, threeKeyframes());
  AnimatedPinsStorage animated = threeAnimatedPins();
  EXPECT_FALSE(animated.deserialize(static_cast<const char*>(nullptr)));
  EXPECT_EQ(animated, threeAnimatedPins());
}

TEST(PinsStorageArchive, IgnoresTextAfterTheArchive) {
  PinsStorage loaded;
  ASSERT_TRUE(loaded.deserialize(kThreeKeyframesText + "garbage 22 serialization::archive"));
  EXPECT_EQ(loaded, threeKeyframes());
}

// Boost of the build machines writes its own archive library version and
// floats in scientific notation with 9 digits.
TEST(PinsStorageArchive, LoadsArchivesWrittenByBoost) {
  test::Rng rng(143);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The first round uses the fixed storage, so its particular values are covered whatever the
    // generator draws.
    const PinsStorage storage = round == 0 ? threeKeyframes() : randomPinsStorage(rng);
    const std::string text = test::boostPinsStorageArchive(storage);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind("22 serialization::archive ", 0), 0u) << text;
    PinsStorage loaded;
    ASSERT_TRUE(loaded.deserialize(text)) << text;
    // Exact equality can be asked here: nine significant digits identify a float, whereas the
    // eight digits of our own writer require nearlyEqual().
    EXPECT_EQ(loaded, storage);
  }
}

TEST(AnimatedPinsStorageArchive, LoadsArchivesWrittenByBoost) {
  test::Rng rng(144);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const AnimatedPinsStorage storage = round == 0 ? threeAnimatedPins() : randomAnimatedStorage(rng);
    const std::string text = test::boostAnimatedPinsStorageArchive(storage);
    AnimatedPinsStorage loaded;
    ASSERT_TRUE(loaded.deserialize(text)) << text;
    // As for the plain pins, Boost's digits are enough for exact equality, absent positions
    // included.
    EXPECT_EQ(loaded, storage);
  }
}

// Token by token, Boost's text and ours differ only in the header's library
// version and in how the same float values are spelled.
TEST(PinsStorageArchive, LayoutMatchesBoostTokenForToken) {
  const auto tokens = [](const std::string& text) {
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    std::vector<std::string> result;
    for (std::string token; is >> token;) result.push_back(token);
    return result;
  };
  const auto sameNumber = [](const std::string& a, const std::string& b) {
    // Numbers are compared by value because the spellings differ, as 0.5 and 5.000000000e-01 do.
    // std::stof throws on text that is not a number, but it is reached only for tokens that are
    // not identical, so the signature does not get here.
    return std::stof(a) == std::stof(b);  // the same float
  };
  const std::pair<std::string, std::string> cases[] = {
      {threeKeyframes().serialize(), test::boostPinsStorageArchive(threeKeyframes())},
      {threeAnimatedPins().serialize(), test::boostAnimatedPinsStorageArchive(threeAnimatedPins())},
  };
  for (const auto& [ours, boosts] : cases) {
    const auto a = tokens(ours);
    const auto b = tokens(boosts);
    // The counts must agree before the loop indexes both lists with the same i. A missing or extra
    // class record would already show up here.
    ASSERT_EQ(a.size(), b.size()) << ours << "\n" << boosts;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i == 2) continue;  // archive library version
      EXPECT_TRUE(a[i] == b[i] || sameNumber(a[i], b[i])) << i << ": " << a[i] << " vs " << b[i];
    }
    EXPECT_EQ(boosts.back(), '\n');
  }
}

// Replaces the first occurrence only. A pattern that is not found fails the test, since a case
// would otherwise run on unchanged text; EXPECT is used because ASSERT cannot return from a
// function with a result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PinsStorageArchive, RefusedTextLeavesStorageUnchanged) {
  const std::string& good = kThreeKeyframesText;
  // Each text differs from the good one in a single respect. Several sit at a limit:
  // 18446744073709551615 still fits a 64-bit count but promises more items than the text has,
  // while one more does not fit; -1.25e39 exceeds the float range; 2147483648 is one above the
  // largest int. Removing the last two characters drops the newline and the final flag.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"wrong signature", replaced(good, "serialization::archive", "serialization::archivf")},
      {"signature length", replaced(good, "22 serialization", "21 serialization")},
      {"newer library version", replaced(good, "archive 10 ", "archive 20 ")},
      {"storage version 0", replaced(good, "archive 10 0 1 ", "archive 10 0 0 ")},
      {"storage version 2", replaced(good, "archive 10 0 1 ", "archive 10 0 2 ")},
      {"tracked storage", replaced(good, "archive 10 0 1 ", "archive 10 1 1 ")},
      {"tracking flag 2", replaced(good, "archive 10 0 1 ", "archive 10 2 1 ")},
      {"truncated in the header", good.substr(0, 20)},
      {"truncated in the pins", good.substr(0, good.size() / 2)},
      {"last token missing", good.substr(0, good.size() - 2)},
      {"flag 2", replaced(good, " 1 0.30000001", " 2 0.30000001")},
      {"negative count", replaced(good, " 0 0 3 0 ", " 0 0 -3 0 ")},
      {"count beyond the text", replaced(good, " 0 0 3 0 ", " 0 0 18446744073709551615 0 ")},
      {"count overflows", replaced(good, " 0 0 3 0 ", " 0 0 18446744073709551616 0 ")},
      {"float out of range", replaced(good, "0.5 -1.25", "0.5 -1.25e39")},
      {"index beyond 32 bits", replaced(good, "4294967295", "4294967296")},
      {"keyframe beyond int", replaced(good, " 10 1 0", " 2147483648 1 0")},
      {"letter in a number", replaced(good, "123456.78", "123x56.78")},
      {"comma decimal", replaced(good, "123456.78", "123456,78")},
      // Non-finite values would reach the solvers (found by fuzzing).
      {"NaN weight", replaced(good, "0.2 0.30000001 0.5", "0.2 0.30000001 nan")},
      {"infinite weight", replaced(good, "0.2 0.30000001 0.5", "0.2 inf 0.5")},
      {"NaN image position", replaced(good, "123456.78 1e+10", "nan 1e+10")},
      {"infinite image position", replaced(good, "0.5 -1.25", "0.5 -inf")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    PinsStorage storage = threeKeyframes();
    // Without keyframe 10 the storage differs from the one the good text describes, so a load that
    // stored its result before failing would be noticed.
    storage.removePins(10);
    const PinsStorage before = storage;
    EXPECT_FALSE(storage.deserialize(text));
    EXPECT_EQ(storage, before);
  }
}

TEST(AnimatedPinsStorageArchive, RefusedTextLeavesStorageUnchanged) {
  const std::string& good = kThreeAnimatedPinsText;
  // The last four cases are well-formed texts with contradicting contents: keyframe 8 lists pin 3,
  // which does not exist; it lists pin 0, which has no entry there; pin 1 has an entry at 8 but
  // that keyframe is gone; keyframe 9 lists no pin. In the last case the offset found in the good
  // text still holds, because the first replacement changes only the tail behind it, and 14 is the
  // length of the pattern.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"storage version 0", replaced(good, "archive 10 0 1 ", "archive 10 0 0 ")},
      {"storage version 2", replaced(good, "archive 10 0 1 ", "archive 10 0 2 ")},
      {"newer library version", replaced(good, "archive 10 ", "archive 4294967296 ")},
      {"truncated", good.substr(0, good.size() * 2 / 3)},
      {"presence flag 2", replaced(good, " 0 0 1 0 0 10 20", " 0 0 2 0 0 10 20")},
      {"NaN image position", replaced(good, " 0 0 1 0 0 10 20", " 0 0 1 0 0 nan 20")},
      {"NaN weight", replaced(good, "0.1 0.2 0.69999999", "0.1 nan 0.69999999")},
      {"NaN position of the earlier form", replaced(kLegacyAnimatedPinText, " 7 3 4", " 7 3 nan")},
      // Texts that parse but break the invariant.
      {"keyframe lists a missing pin", replaced(good, " 8 1 0 1\n", " 8 2 0 1 3\n")},
      {"keyframe lists a pin without entry", replaced(good, " 8 1 0 1\n", " 8 2 0 0 1\n")},
      {"entry without keyframe", replaced(good, " 0 0 2 0 0 0 5 2 0 0 1 8 1 0 1\n",
                                          " 0 0 1 0 0 0 5 2 0 0 1\n")},
      {"empty keyframe", replaced(good, " 8 1 0 1\n", " 8 1 0 1 9 0 0\n")
                             .replace(good.find(" 0 0 2 0 0 0 5"), 14, " 0 0 3 0 0 0 5")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    AnimatedPinsStorage storage;
    // The old content is one pin at frame 1, unlike anything in the texts, so any trace of a
    // partial load would break the comparison.
    storage.addPin(1, Pin({3.0f, 4.0f}, sp({1.0f, 0.0f, 0.0f}, {0, 0, 0}), true));
    const AnimatedPinsStorage before = storage;
    EXPECT_FALSE(storage.deserialize(text));
    EXPECT_EQ(storage, before);
  }
}

TEST(TextArchive, ReadsOldLibraryVersionsWithoutItemVersions) {
  // Library versions up to 3 wrote collections without an item version.
  PinsStorage loaded;
  // The map's count 1 is followed directly by the pair record 0 0 and keyframe 5, and the vector's
  // count 1 by the pin's record. A reader that expected an item version would take one of those
  // zeros for it and lose its place.
  ASSERT_TRUE(loaded.deserialize("22 serialization::archive 3 0 1 0 0 1 0 0 5 0 0 1"
                                 " 0 0 0 0 1 2 0 0 0 0 0 1 0 0 0 1 2 3 1\n"));
  ASSERT_EQ(loaded.keyframes(), std::vector<int>{5});
  EXPECT_EQ(loaded.pin(5, 0), Pin({1.0f, 2.0f}, sp({0.0f, 1.0f, 0.0f}, {1, 2, 3}), true));
}

TEST(TextArchive, DeserializeReportsClassRefusalAndParseErrorsOnly) {
  // The two numbers after the library version are the storage's tracking flag and class version,
  // so this text claims class version 0.
  std::istringstream refused("22 serialization::archive 10 0 0 0 0 0 0\n");
  PinsStorage storage;
  // The free function turns the refusal into false, where the archive classes used below throw.
  EXPECT_FALSE(deserialize(refused, storage));
  try {
    // The previous call has consumed the start of the stream, so no header is found and the
    // constructor itself throws.
    TextIArchive ar(refused);
    FAIL() << "the stream is spent";
  } catch (const ArchiveException& e) {
    EXPECT_NE(std::string(e.what()).find("archive"), std::string::npos);
  }
  std::istringstream versionZero("22 serialization::archive 10 0 0 0 0 0 0\n");
  // A fresh stream with the same text passes the header check. The refusal comes only when the
  // storage is read, with an exception that carries the refused version.
  TextIArchive ar(versionZero);
  try {
    ar >> storage;
    FAIL() << "class version 0 must be refused";
  } catch (const SerializationException& e) {
    EXPECT_EQ(e.version(), 0);
    EXPECT_EQ(e.errorMessage(), "unsupported version");
  }
}

TEST(TextArchive, PrimitivesRoundTripIncludingStringsAndDoubles) {
  std::stringstream stream;
  {
    // The archive is closed and destroyed before the text is compared.
    TextOArchive ar(stream);
    ar << std::string("two words") << 0.1 << -7LL << std::uint64_t{18446744073709551615ULL}
       << std::string() << 1e-300 << std::vector<double>{1.5, -2.25};
    ar.close();
  }
  // A string is written as its length, a blank and its raw characters, so blanks inside it are
  // harmless. The empty string is a 0 with its blank and nothing after it, hence two blanks before
  // 1e-300. Doubles take up to 17 digits, and the vector adds its record 0 0, count 2 and item
  // version 0.
  EXPECT_EQ(stream.str(),
            "22 serialization::archive 10 9 two words 0.10000000000000001 -7 "
            "18446744073709551615 0  1e-300 0 0 2 0 1.5 -2.25\n");
  TextIArchive ar(stream);
  std::string words, empty;
  double tenth = 0, tiny = 0;
  long long negative = 0;
  std::uint64_t big = 0;
  std::vector<double> list;
  // The text does not mark the types of plain values, so they must be read in the order and with
  // the types in which they were written.
  ar >> words >> tenth >> negative >> big >> empty >> tiny >> list;
  EXPECT_EQ(words, "two words");
  EXPECT_EQ(tenth, 0.1);
  EXPECT_EQ(negative, -7);
  EXPECT_EQ(big, 18446744073709551615ULL);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(tiny, 1e-300);
  EXPECT_EQ(list, (std::vector<double>{1.5, -2.25}));
}

// Random truncations, byte changes, insertions and deletions of valid
// archives: every text either loads a storage that round-trips (and, for
// the animated storage, keeps the invariant) or is refused with the old
// storage intact. Bounded so that it stays quick under the sanitizers.
template <class Storage>
void fuzz(const std::vector<std::string>& seeds, const Storage& original, std::uint64_t seed) {
  test::Rng rng(seed);
  // These are characters that occur in numbers, in the layout or around it, so a fair share of the
  // edited texts still parses and gets past the header.
  const char alphabet[] = "0123456789 -+.e\n}{xn";
  int loaded = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(rng.uniformInt(0, seeds.size() - 1))];
    const int edits = static_cast<int>(rng.uniformInt(1, 3));
    // The loop stops once the text is empty, because text.size() - 1 would wrap around to a huge
    // range.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const auto at = static_cast<std::size_t>(rng.uniformInt(0, text.size() - 1));
      switch (rng.uniformInt(0, 4)) {
        case 0:
          text.resize(at);
          break;
        case 1:
          // Flipping one of the eight bits can also produce bytes outside ASCII.
          text[at] = static_cast<char>(text[at] ^ (1 << rng.uniformInt(0, 7)));
          break;
        case 2:
          // sizeof counts the terminating zero and the drawn range includes its upper end, so the
          // last real character is at sizeof alphabet - 2.
          text[at] = alphabet[rng.uniformInt(0, sizeof alphabet - 2)];
          break;
        case 3:
          text.insert(at, 1, alphabet[rng.uniformInt(0, sizeof alphabet - 2)]);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    // Each round loads into a fresh copy, so a refusal can be compared with the original and
    // earlier rounds have no influence.
    Storage storage = original;
    if (storage.deserialize(text)) {
      if constexpr (std::is_same_v<Storage, AnimatedPinsStorage>) {
        ASSERT_TRUE(storage.isValidState()) << text;
      }
      Storage again;
      ASSERT_TRUE(again.deserialize(storage.serialize())) << text;
      // An edited text may hold a float with more digits than the writer gives, so the first trip
      // may shift it slightly. From then on the values must be stable, which the exact comparison
      // of third and again checks.
      ASSERT_TRUE(nearlyEqual(again, storage)) << text;
      Storage third;
      ASSERT_TRUE(third.deserialize(again.serialize())) << text;
      ASSERT_EQ(third, again) << text;
      ++loaded;
    } else {
      ASSERT_EQ(storage, original) << text;
      ++refused;
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(loaded, 100);
  // Were nearly all texts refused, or nearly all loaded, one branch above would hardly be tested;
  // the bounds catch such a drift in the edits or seeds.
  EXPECT_GT(refused, 100);
}

TEST(PinsStorageArchive, CorruptedArchivesLoadOrAreRefusedCleanly) {
  test::Rng rng(145);
  // The seeds include a text from Boost, so its scientific notation is corrupted as well as our
  // own spelling.
  fuzz<PinsStorage>({kThreeKeyframesText, randomPinsStorage(rng).serialize(),
                     test::boostPinsStorageArchive(threeKeyframes())},
                    threeKeyframes(), 146);
}

TEST(AnimatedPinsStorageArchive, CorruptedArchivesLoadOrAreRefusedCleanly) {
  test::Rng rng(147);
  // The text of the earlier pin version is among the seeds, so the reader's path for the old form
  // meets damaged input too.
  fuzz<AnimatedPinsStorage>({kThreeAnimatedPinsText, kLegacyAnimatedPinText,
                             randomAnimatedStorage(rng).serialize()},
                            threeAnimatedPins(), 148);
}

}  // namespace
}  // namespace hx::detail
