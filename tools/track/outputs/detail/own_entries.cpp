/*
 * Wraps the system calls by which runs look at, open, write, move and remove entries, mostly
 * through a folder's open handle and a name in it, without following a link at that name. Failures
 * come back as values: an errno, a reason in words, an empty optional or an empty string. What is
 * opened as the user's own is judged by its descriptor after the open, so that a swap of the name
 * cannot change the answer. The text helpers write names so that they fit on one line, and read
 * names and numbers back strictly.
 */
#include "tools/track/outputs/detail/own_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>

namespace ot::track::detail {

std::string reason(int error) { return std::strerror(error); }

// Joins the items for a sentence: "a", "a and b", "a, b and c"; no items give "".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

namespace {
// Folders never get an id. The modification time is put into one count of nanoseconds, so 2 s and
// 5 ns become 2000000005.
std::optional<FileId> idAt(int dir, const std::string& name, bool regularOnly) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
      (regularOnly && !S_ISREG(st.st_mode)))
    return std::nullopt;
  return FileId{std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

std::optional<FileId> fileIdAt(int dir, const std::string& name) { return idAt(dir, name, true); }

std::optional<FileId> entryIdAt(int dir, const std::string& name) {
  return idAt(dir, name, false);
}

bool takenAt(int dir, const std::string& name) {
  struct stat st;
  // Only ENOENT proves a name free; after any other error it counts as taken, so that nothing is
  // moved onto it.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Returns -1 with `why` empty when the name does not exist, and with a reason when something is
// there but refused; makeOwnFolderAt relies on that difference.
int openOwn(int dir, const std::string& name, bool folder, std::string& why) {
  why.clear();
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type check below then
  // refuses it.
  const int fd = ::openat(dir, name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : O_NONBLOCK));
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if (error == ENOENT) return -1;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      why = "a symbolic link";
    else if (error == ENOTDIR)
      why = "not a folder";
    else
      why = "not readable: " + reason(error);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0)
    why = "not readable: " + reason(errno);
  else if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    why = folder ? "not a folder" : "not a regular file";
  else if (st.st_uid != ::geteuid())
    why = "owned by another user, uid " + std::to_string(st.st_uid);
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "writable by other users";
  if (why.empty()) return fd;
  ::close(fd);
  return -1;
}

// Reads the whole file from its start with pread, leaving the descriptor's position alone. A file
// that shrinks meanwhile ends the read early and gives nullopt, not a short text; an empty file
// gives an empty string.
std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes, std::int64_t* mtimeNs) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > maxBytes)
    return std::nullopt;
  std::string bytes(std::size_t(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  if (mtimeNs != nullptr) *mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return bytes;
}

// O_EXCL makes an existing name an error, so no earlier file is overwritten. The file is synced
// before its folder: the first makes the bytes last, the second the name.
std::string writeSyncedAt(int dir, const std::string& name, const std::string& text) {
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return reason(errno);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = errno;
    else
      done += std::size_t(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closed even after an error, but the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::fsync(dir) != 0) error = errno;
  return error == 0 ? "" : reason(error);
}

std::string randomName(const std::string& prefix) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return "";
  std::string name = prefix;
  // sizeof counts the closing NUL, hence the minus one: 62 letters, so a byte of 200 gives index
  // 14, "O".
  for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// Only a name already in use leads to another try. On success the caller owns `fd`; on failure
// `fd` is -1 and the name returned is empty.
std::string makeOwnFolderAt(int dir, const std::string& prefix, int& fd, std::string& why) {
  fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = randomName(prefix);
    if (name.empty()) {
      why = reason(errno);
      return "";
    }
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      why = reason(errno);
      return "";
    }
    // Opened as the runs' own: another user who renames it away and puts
    // something else in its place in the instant between is found out.
    fd = openOwn(dir, name, true, why);
    if (fd >= 0) return name;
    if (why.empty()) why = "it went as it was made";
    return "";
  }
  why = reason(EEXIST);
  return "";
}

int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean the flag or the call is not supported; others, EEXIST among them, are
  // the answer itself.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No RENAME_NOREPLACE on this file system: a look, then the move.
  if (takenAt(toDir, to)) return EEXIST;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

// Goes one level deep: the first pass cannot unlink folders, and the second removes only empty
// ones.
void removeFilesIn(int dir) noexcept {
  try {
    const std::vector<std::string> names = entriesAt(dir);
    for (const std::string& name : names) ::unlinkat(dir, name.c_str(), 0);
    // What is left is a folder, or could not go: only an empty folder goes.
    for (const std::string& name : names) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  } catch (...) {
    // out of memory: what is left stays
  }
}

// The path works only while `fd` stays open. Comparing device and inode makes sure that /proc
// really leads to the same file; without it the result is "".
std::string pathThroughHandle(int fd) {
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  struct stat viaProc, held;
  if (fd >= 0 && ::stat(through.c_str(), &viaProc) == 0 && ::fstat(fd, &held) == 0 &&
      viaProc.st_dev == held.st_dev && viaProc.st_ino == held.st_ino)
    return through;
  return "";
}

std::vector<std::string> entriesAt(int dir) {
  std::vector<std::string> names;
  // Opened anew rather than duplicated: a duplicate would share its reading position with `dir`,
  // and closedir closes the descriptor it was given, which must not be the caller's.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

bool holdsEntriesAt(int dir, const std::string& name) {
  const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Something that cannot be opened as a folder, such as a link, counts as holding entries; only a
  // missing name counts as empty.
  if (sub < 0) return errno != ENOENT;
  const bool holds = !entriesAt(sub).empty();
  ::close(sub);
  return holds;
}

// Doubling backslashes keeps a real newline apart from a backslash followed by "n", so unescaped
// can restore every name exactly.
std::string escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a text ending in a lone backslash is refused,
    // as is any pair escaped does not write.
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\')
      out += '\\';
    else if (text[i] == 'n')
      out += '\n';
    else
      return std::nullopt;
  }
  return out;
}

namespace {
// Takes a number and the one space after it: "42 7 x" gives 42 and leaves "7 x". A number at the
// very end, one out of range or one after a leading space is refused, and `text` then stays as it
// was.
template <typename Int>
std::optional<Int> takeNumber(std::string_view& text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ')
    return std::nullopt;
  text.remove_prefix(std::size_t(end - text.data()) + 1);
  return value;
}
}  // namespace

std::optional<std::uint64_t> takeUnsigned(std::string_view& text) {
  return takeNumber<std::uint64_t>(text);
}
std::optional<std::int64_t> takeSigned(std::string_view& text) {
  return takeNumber<std::int64_t>(text);
}

// Accepts only a single path component, so that a name joined to a folder or used with its handle
// cannot lead out of it, and refuses names under the runs' own prefix.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.rfind(kRunsOwnPrefix, 0) != 0;
}

OpenFd::~OpenFd() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFd& OpenFd::operator=(OpenFd&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

}  // namespace ot::track::detail
