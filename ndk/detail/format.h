#pragma once

#include <cstdarg>
#include <string>

namespace ndk::detail {

// printf-style formatting into a string.
std::string vformat(const char* fmt, va_list args);
std::string format(const char* fmt, ...);
// The shortest of %.15g and %.17g that reads back as the same double.
std::string formatNumber(double v);
// Quotes text as one script word that reads back unchanged.
std::string quoteWord(const std::string& text);
// Whether static_cast<int> (truncation toward zero) of v is defined: v is
// finite and its integral part lies in int's range.
bool fitsInt(double v);
// The same for a conversion to a 32-bit unsigned channel mask.
bool fitsUint32(double v);

}  // namespace ndk::detail
