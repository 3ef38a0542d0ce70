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

}  // namespace ndk::detail
