#pragma once

// What the readers of the files a user gives share: a token of a file
// shown in a message, and the check that a path is a file of bounded size.

#include <cstdint>
#include <string>
#include <string_view>

namespace ot::track::detail {

// A token of a file for a message: control bytes shown as '?', and cut
// after 40 bytes.
std::string shown(std::string_view token);

// Throws InputError unless `path` names a regular file (a link to one
// counts) of at most `limit` bytes: a device, a pipe or a folder would be
// read without end or not at all. `what` names the file for the user ("mesh
// file").
void checkRegularFile(const std::string& path, const std::string& what, std::uintmax_t limit,
                      const char* limitText);

}  // namespace ot::track::detail
