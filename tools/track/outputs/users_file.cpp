#include "tools/track/outputs/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track {

UsersFile::UsersFile(const std::string& path, bool ownOnly, std::uintmax_t limit)
    : path_(path), limit_(limit) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (ownOnly ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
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

std::string UsersFile::readPath() const {
  return fd_ < 0 ? "" : detail::pathThroughHandle(fd_, path_);
}

std::optional<std::string> UsersFile::text() const {
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || std::uintmax_t(st.st_size) > limit_) return std::nullopt;
  std::string bytes(std::size_t(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // cut short since: what is there
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace ot::track
