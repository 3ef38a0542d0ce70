/*
 * Turns clock readings and second counts into plain numbers and readable UTC text. The text path
 * splits a second count into a day number and a time of day, converts the day number to a calendar
 * date with integer arithmetic alone, and prints both parts. Nothing here consults the system time
 * zone or locale database, and no state is kept between calls.
 */
#include "core/utils/time_texts.h"

#include <cstdio>

namespace utils {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days: eras of 400 years, March-based years).
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  // Subtracting 146096 first makes the truncating division round down for negative days: -1 gives
  // era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::int64_t>(days - era * 146097);  // [0, 146096]
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Day 0 becomes 719468, era 4, yearOfEra 369 and dayOfYear 306, so monthIndex is 10: January
  // 1st, 1970.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March = 0
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::int64_t toUnixTimestamp(SystemTimeNs time) {
  // Integer division truncates toward zero.
  return time.time_since_epoch().count() / 1000000000;
}

std::string datetimeStr(std::chrono::duration<std::int64_t> seconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t total = seconds.count();
  // Floor division, so that moments before 1970 fall on the right day.
  std::int64_t days = total / 86400;
  std::int64_t secondOfDay = total % 86400;
  // A total of -1 leaves remainder -1, which becomes 86399 on day -1: 1969-Dec-31 23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%s-%02u %02d:%02d:%02d UTC",
                static_cast<long long>(date.year), kMonths[date.month - 1], date.day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return text;
}

}  // namespace utils
