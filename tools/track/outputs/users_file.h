#pragma once

// A file a run reads from an output folder (the analysis file and its
// record), where another account may have put something in its place: a
// link, a FIFO, a device, a file of its own.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ot::track {

// `path` opened once to be read, and checked on the file opened, never by
// its name again: opened without blocking (a FIFO cannot hold the run) and,
// with `ownOnly`, without following a link at its name; then it must be a
// regular file of at most `limit` bytes and, with `ownOnly`, owned by the
// effective user. Readers read it through readPath(), which names the file
// opened whatever is at `path` by then. Not copyable; the descriptor is
// closed when it goes.
class UsersFile {
 public:
  UsersFile(const std::string& path, bool ownOnly,
            std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());
  ~UsersFile();
  UsersFile(const UsersFile&) = delete;
  UsersFile& operator=(const UsersFile&) = delete;

  // Whether anything is at the path (a link, a FIFO, a file).
  bool exists() const { return exists_; }
  // Why the file cannot be read as one of the user's: "a symbolic link",
  // "not a regular file", "owned by another user, uid 65534", "larger than
  // 65536 bytes", "not readable: <reason>"; "" when it can (or nothing is there).
  const std::string& why() const { return why_; }
  // A path that reads the file opened (/proc/self/fd/<fd>), never the path
  // given: "" when it cannot be read, or when the system shows no
  // /proc/self/fd (the reader then has nothing to open, and the file counts
  // as unreadable). The analysis reader (precalc::Loader) takes such a path
  // as the descriptor's own file: it neither follows a link nor blocks.
  std::string readPath() const;
  // The whole file, read through the handle; nullopt when it cannot be (a
  // file cut short or grown past the limit since it was opened).
  std::optional<std::string> text() const;

 private:
  std::string path_;
  std::uintmax_t limit_;
  int fd_ = -1;
  bool exists_ = false;
  std::string why_;
};

}  // namespace ot::track
