/*
 * Checks the hex writer and reader with fixed texts and with a round trip over the 256 byte
 * values. The parser is given both the target buffer and its size, so a text passes only if it
 * holds exactly two digits for each target byte, and a refused text must leave the target as it
 * was.
 */
#include "core/codec/hex.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cn::codec {
namespace {

TEST(Hex, WritesUpperCaseAndReadsEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xAB, 0xF0, 0xFF};
  EXPECT_EQ(toHex(bytes.data(), bytes.size()), "00090A7F80ABF0FF");
  EXPECT_EQ(toHex(nullptr, 0), "");

  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::array<std::uint8_t, 4> expected;
  };
  // The target has 4 bytes, so only 8 digits fit: "DEADBEE" has 7 and "DEADBEEF00" has 10, and
  // both are refused.
  const Case cases[] = {
      {"upper case", "DEADBEEF", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"lower case", "deadbeef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"mixed case and digits", "0aB19f00", true, {0x0A, 0xB1, 0x9F, 0x00}},
      {"one digit short", "DEADBEE", false, {}},
      {"one digit long", "DEADBEEF0", false, {}},
      {"one byte long", "DEADBEEF00", false, {}},
      {"empty", "", false, {}},
      {"letter past f", "DEADBEEG", false, {}},
      {"blank inside", "DEAD BEE", false, {}},
      {"sign", "+EADBEEF", false, {}},
      {"NUL byte", std::string("DEAD\0EEF", 8), false, {}},
      {"byte 0xC3 (UTF-8 lead)", "DEADBE\xC3\xA9", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Distinct non-zero start values reveal a partial write, such as 0xDE stored before a bad
    // digit further on was met.
    std::array<std::uint8_t, 4> out = {1, 2, 3, 4};
    ASSERT_EQ(fromHex(c.text, out), c.ok);
    const std::array<std::uint8_t, 4> expected =
        c.ok ? c.expected : std::array<std::uint8_t, 4>{1, 2, 3, 4};  // untouched on failure
    EXPECT_EQ(out, expected);
  }
}

TEST(Hex, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = toHex(bytes.data(), bytes.size());
  std::vector<std::uint8_t> back(256, 0x55);
  ASSERT_TRUE(fromHex(text, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
  // Stopping at 126 keeps ++c from overflowing a signed char.
  for (char c = 0; c >= 0 && c < 127; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(hexDigitValue(c) >= 0, digit) << int(c);
  }
}

}  // namespace
}  // namespace cn::codec
