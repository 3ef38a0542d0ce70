/*
 * Tests the text form of pins and surface points: image position, three weights, three point
 * indices and the enabled flag, separated by blanks. Writing takes its precision from the stream,
 * and bad input is reported through the stream's state. Further tests hold the indices to 32 bits,
 * both in conversion from the rg type and in reading.
 */
#include "core/hx/pin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/hx/surface_point.h"

namespace hx {
namespace {

TEST(Pin, ReadsNineNumbers) {
  std::istringstream is("1 2 0.2 0.3 0.5 4 5 6 0");
  Pin pin;
  ASSERT_TRUE(is >> pin);
  EXPECT_EQ(pin, Pin({1.0f, 2.0f}, SurfacePoint{{0.2f, 0.3f, 0.5f}, {4, 5, 6}}, false));
}

TEST(Pin, TextRoundTripsAtTheStreamsPrecision) {
  // These fractions have exact short decimal forms, so the default six digits lose nothing.
  // 4294967295 is the largest 32-bit index.
  const Pin pin({1.5f, -2.25f}, SurfacePoint{{0.25f, 0.25f, 0.5f}, {3, 7, 4294967295u}}, true);
  std::ostringstream os;
  os << pin;
  EXPECT_EQ(os.str(), "1.5 -2.25 0.25 0.25 0.5 3 7 4294967295 1");
  std::istringstream is(os.str());
  Pin read;
  ASSERT_TRUE(is >> read);
  EXPECT_EQ(read, pin);

  const Pin third({1.0f / 3.0f, 0.0f}, SurfacePoint{glm::vec3(1.0f / 3.0f), {0, 1, 2}}, false);
  std::ostringstream precise;
  // Nine significant digits identify a float uniquely; with the default six, 1/3 would come back
  // as a different value.
  precise.precision(9);
  precise << third;
  std::istringstream back(precise.str());
  ASSERT_TRUE(back >> read);
  EXPECT_EQ(read, third);
}

TEST(Pin, MalformedTextFailsTheStream) {
  // The texts are empty, cut off after two indices, broken by a letter in a weight, and broken by
  // a letter inside an index.
  const char* cases[] = {"", "1 2 0.2 0.3 0.5 4 5", "1 2 x 0.3 0.5 4 5 6 1", "1 2 0.2 0.3 0.5 4 -5x 6 1"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::istringstream is(text);
    Pin pin({9.0f, 9.0f}, SurfacePoint{}, true);
    EXPECT_FALSE(is >> pin);
  }
}

TEST(SurfacePoint, TextFormIsTheGeometryModels) {
  std::ostringstream os;
  os << SurfacePoint{{0.25f, 0.25f, 0.5f}, {3, 7, 12}};
  EXPECT_EQ(os.str(), "0.25 0.25 0.5 3 7 12");
}

TEST(SurfacePoint, IndicesBeyond32BitsAreRefused) {
  rg::SurfacePoint wide;
  wide.barycentric = {0.5f, 0.5f, 0.0f};
  // 2^32 would become 0 if it were simply narrowed, and the pin would silently refer to another
  // point.
  wide.pointIdxs = {1, std::size_t{1} << 32, 2};
  EXPECT_THROW(detail::convert(wide), hx::BaseException);
  wide.pointIdxs = {1, 4294967295u, 2};
  const SurfacePoint narrow = detail::convert(wide);
  EXPECT_EQ(narrow.pointIdxs, glm::uvec3(1, 4294967295u, 2));
  EXPECT_EQ(detail::convert(narrow), wide);

  std::istringstream is("0.5 0.5 0 1 4294967296 2");
  SurfacePoint read{{1.0f, 1.0f, 1.0f}, {9, 9, 9}};
  EXPECT_FALSE(is >> read);
  // A failed read must leave the target as it was, not half filled with the weights that were read
  // before the bad index.
  EXPECT_EQ(read, (SurfacePoint{{1.0f, 1.0f, 1.0f}, {9, 9, 9}}));
}

}  // namespace
}  // namespace hx
