/*
 * The constructor does the checking and leaves one of three states: nothing found (`exists_`
 * false), refused (`why_` set, `fd_` still -1) or open (`fd_` held until destruction). The readers
 * test only `fd_`.
 */
#include "tools/track/outputs/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track {

UsersFile::UsersFile(const std::string& path, bool ownOnly, std::uintmax_t limit)
    : path_(path), limit_(limit) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (ownOnly ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Kept before lstat, which may overwrite errno, so that the message gives the reason open
    // failed.
    const int error = errno;
    struct stat st;
    // lstat looks at the link itself, so a dangling link, which open cannot follow, still counts
    // as existing.
    exists_ = ::lstat(path.c_str(), &st) == 0;
    if (!exists_) return;
    why_ = S_ISLNK(st.st_mode) && ownOnly ? "a symbolic link"
                                          : "not readable: " + std::string(std::strerror(error));
    return;
  }
  exists_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    why_ = "not readable: " + std::string(std::strerror(errno));
  else if (!S_ISREG(st.st_mode))
    why_ = "not a regular file";
  else if (ownOnly && st.st_uid != ::geteuid())
    why_ = "owned by another user, uid " + std::to_string(st.st_uid);
  else if (std::uintmax_t(st.st_size) > limit)
    why_ = "larger than " + std::to_string(limit) + " bytes";
  if (!why_.empty()) {
    ::close(fd);
    return;
  }
  // Reads from here on block as reads of a regular file do.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
}

UsersFile::~UsersFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UsersFile::readPath() const { return fd_ < 0 ? "" : detail::pathThroughHandle(fd_); }

std::optional<std::string> UsersFile::text() const {
  if (fd_ < 0) return std::nullopt;
  // Clamped first: where size_t is narrower than uintmax_t, the cast alone would wrap a large
  // limit to a smaller one.
  return detail::readOpenFile(fd_, std::size_t(std::min<std::uintmax_t>(limit_, SIZE_MAX)));
}

}  // namespace ot::track
