/*
 * Checks two time conversions against fixed tables: nanoseconds since the Unix epoch to whole
 * seconds, and seconds to a UTC text with a short month name. Both tables include times before
 * 1970.
 */
#include "core/utils/time_texts.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ToUnixTimestamp, TruncatesTowardZero) {
  // The fraction is dropped toward zero: -1.5 s gives -1 and -0.999999999 s gives 0, where
  // rounding down would give -2 and -1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-1500000000, -1},
                                                         {1999999999, 1},
                                                         {0, 0},
                                                         {-999999999, 0},
                                                         {1767603787045000000, 1767603787}};
  for (const auto& [nanos, seconds] : cases) {
    SCOPED_TRACE(nanos);
    EXPECT_EQ(toUnixTimestamp(SystemTimeNs(std::chrono::nanoseconds(nanos))), seconds);
  }
}

TEST(DatetimeStr, WritesUtcDatesIncludingAfter2038) {
  // The rows sit on calendar edges. 951782400 is 11016 whole days and lands on 29 February, since
  // 2000 divides by 400; -1 has to step back into 1969.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-Jan-01 00:00:00 UTC"},
      {86400, "1970-Jan-02 00:00:00 UTC"},
      {951782400, "2000-Feb-29 00:00:00 UTC"},
      {1767603787, "2026-Jan-05 09:03:07 UTC"},
      {2147483647, "2038-Jan-19 03:14:07 UTC"},
      {2147483648, "2038-Jan-19 03:14:08 UTC"},  // past the 32-bit limit
      {4102444799, "2099-Dec-31 23:59:59 UTC"},
      {4107542400, "2100-Mar-01 00:00:00 UTC"},  // 2100 is no leap year
      {-1, "1969-Dec-31 23:59:59 UTC"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(datetimeStr(std::chrono::duration<std::int64_t>(seconds)), text);
  }
}

}  // namespace
}  // namespace utils
