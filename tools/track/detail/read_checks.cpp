/*
 * Guards the readers of user files: one function makes a token fit to print, the other refuses a
 * path by throwing InputError before it is opened for reading.
 */
#include "tools/track/detail/read_checks.h"

#include <filesystem>
#include <system_error>

#include "tools/track/track_types.h"

namespace ot::track::detail {

std::string shown(std::string_view token) {
  constexpr std::size_t kShown = 40;
  std::string s(token.substr(0, kShown));
  // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into '?'.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return token.size() > kShown ? s + "..." : s;
}

void checkRegularFile(const std::string& path, const std::string& what, std::uintmax_t limit,
                      const char* limitText) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw InputError("Cannot open the " + what + " " + path + ".");
  if (!fs::is_regular_file(status))
    throw InputError("The " + what + " " + path + " is not a regular file.");
  const std::uintmax_t size = fs::file_size(path, ec);
  // Must come before the size test: a failed file_size returns the largest value, which would read
  // as too large.
  if (ec) throw InputError("Cannot open the " + what + " " + path + ".");
  if (size > limit)
    throw InputError("The " + what + " " + path + " is larger than " + limitText +
                     ", the most read here.");
}

}  // namespace ot::track::detail
