/*
 * Checks the text form of a curve in both directions: read() parses it and write() gives back one
 * canonical spelling. Accepted texts are read, compared, written, split as a list item and read
 * once more. Refused texts must leave the curve as it was.
 */
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ndk/Knob.h"

// The one script form of an animatable channel, shared by knobs and table
// cells.
namespace ndktest {
namespace {

using DD::Image::detail::Curve;

Curve constant(double v) {
  Curve c;
  c.value = v;
  return c;
}

// After read(), the value of a curve with keys is that of its earliest key, not of the first one
// written: "curve x5 2 x-1 3" gives 3, from the key at -1.
Curve keyed(std::map<double, double> keys, double value) {
  Curve c;
  c.animated = true;
  c.keys = std::move(keys);
  c.value = value;
  return c;
}

std::string written(const Curve& c) {
  std::ostringstream os;
  c.write(os);
  return os.str();
}

TEST(CurveText, ReadsWritesAndRoundTripsEveryForm) {
  struct Case {
    const char* name;
    const char* text;
    Curve expected;
    const char* canonical;  // what write() gives back
  };
  const Case cases[] = {
      {"constant", "2.5", constant(2.5), "2.5"},
      {"negative, exponent", "-1e-3", constant(-0.001), "-0.001"},
      {"shortest exact double", "0.33333333333333331", constant(1.0 / 3.0), "0.33333333333333331"},
      {"keys", "curve x1 0.1 x5 2.5", keyed({{1, 0.1}, {5, 2.5}}, 0.1), "{curve x1 0.1 x5 2.5}"},
      {"keys out of order", "curve x5 2 x-1 3", keyed({{-1, 3}, {5, 2}}, 3), "{curve x-1 3 x5 2}"},
      {"animated without keys", "curve c7", keyed({}, 7), "{curve c7}"},
      {"repeated key keeps the last", "curve x1 1 x1 2", keyed({{1, 2}}, 2), "{curve x1 2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 99 exposes a read() that reports success without setting the value.
    Curve read = constant(99);
    ASSERT_TRUE(read.read(c.text));
    EXPECT_EQ(read, c.expected);
    EXPECT_EQ(written(read), c.canonical);
    // Written as a list item: read back through the list split.
    const std::string text = written(read);
    // The braces hold a keyed curve together as one word, and the split takes them off. That
    // matters because read() refuses text still in braces.
    DD::Image::Knob::Script_List words(text.c_str());
    ASSERT_EQ(words.size(), 1);
    Curve again;
    ASSERT_TRUE(again.read(words[0]));
    EXPECT_EQ(again, read);
  }
}

TEST(CurveText, RefusesMalformedTextAndKeepsTheCurve) {
  const char* const bad[] = {
      "",           "x",           "1 2",          "nan",       "curve x1",  "curve x1 a",
      "curve xq 1", "curve y1 2",  "curve c",      "curve x",   "curve 1 2", "curve x1 1 x2",
      "{curve x1 1}",  // a list item still in its braces
      "{curve x1 1",
  };
  // Starting with a key and a value shows up a failed read() that cleared or half filled the
  // curve.
  const Curve before = keyed({{3, 4}}, 4);
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Curve c = before;
    EXPECT_FALSE(c.read(text));
    EXPECT_EQ(c, before);
  }
}

}  // namespace
}  // namespace ndktest
