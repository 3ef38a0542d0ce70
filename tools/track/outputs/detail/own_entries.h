#pragma once

// The hidden entries that runs leave in an output folder, reached only
// through open folder handles: nothing here resolves a path from the root
// or follows a symbolic link, so that an entry another user put in a
// shared folder can neither redirect a move nor pass for a run's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::track::detail {

// Every hidden file and folder of the runs begins so; no target may.
inline const std::string kRunsOwnPrefix = ".corvanta";

std::string reason(int error);

// "a, b and c".
std::string listed(const std::vector<std::string>& items);

// What tells the file a run wrote from another saved under its name, or
// from itself modified since: inode, size and modification time (ns).
struct FileId {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileId& o) const {
    return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
  }
};

// The identity of the regular file `name` in the folder `dir` itself (not
// a link's target); nullopt for anything else or nothing.
std::optional<FileId> fileIdAt(int dir, const std::string& name);

// The identity of the entry `name` in `dir` itself when it is no folder (a
// regular file, a link, a device); nullopt for a folder or nothing.
std::optional<FileId> entryIdAt(int dir, const std::string& name);

// Whether anything (a file, a folder, a link) is `name` in `dir`; an entry
// that cannot be looked at counts as there.
bool takenAt(int dir, const std::string& name);

// An entry opened as one of the running user's runs' own: `name` in `dir`,
// not a symbolic link, a folder (`folder`) or a regular file, owned by the
// effective uid and writable by no group or other user (as mkdtemp and the
// runs make theirs). The descriptor (close-on-exec, the caller's to
// close), or -1: with `why` "" when nothing is there, else what the entry
// is instead ("a symbolic link", "owned by another user, uid 65534").
int openOwn(int dir, const std::string& name, bool folder, std::string& why);

// The text of the file open as `fd`, up to `maxBytes`; nullopt when it is
// longer or cannot be read. `mtimeNs`, when given, gets its modification
// time.
std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes,
                                        std::int64_t* mtimeNs = nullptr);

// Writes `text` into the new file `name` in `dir` (mode 0644, whatever the
// umask adds) and syncs it and the folder, so that it is on the disk
// before anything that relies on it: "", or the system's reason.
std::string writeSyncedAt(int dir, const std::string& name, const std::string& text);

// "<prefix>XXXXXX", six random letters and digits; "" when the system
// gives no random bytes.
std::string randomName(const std::string& prefix);

// Makes a folder "<prefix>XXXXXX" (mode 0700, a fresh random suffix) in
// `dir` and opens it: its name and descriptor, or "" with `why`.
std::string makeOwnFolderAt(int dir, const std::string& prefix, int& fd, std::string& why);

// Moves `from` in `fromDir` to `to` in `toDir` only while nothing is at
// `to` (renameat2 with RENAME_NOREPLACE; on a file system without it, a
// look first): 0, or the system's error (EEXIST when `to` is taken). A
// file another process saves at `to` meanwhile is never replaced.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Removes the files directly in the folder open as `dir` (by that handle:
// unlinkat of each name, never a folder's contents), and then the folders
// in it that are empty. For a folder only runs write into.
void removeFilesIn(int dir) noexcept;

// A path that names what is open as `fd` (/proc/self/fd/<fd>), whatever
// is at its name by now: for the writers and readers that take paths.
// "" when the system shows no such path (no /proc mounted, as in a chroot
// or a container without it): never the entry's name, which another
// account may have swapped since it was opened.
std::string pathThroughHandle(int fd);

// The names in the folder open as `dir` ("." and ".." left out).
std::vector<std::string> entriesAt(int dir);

// Whether the folder `name` in `dir` holds anything; one that cannot be
// read counts as holding something, one that is not there as empty.
bool holdsEntriesAt(int dir, const std::string& name);

// A name on a line of its own: backslash and newline escaped, and back.
std::string escaped(const std::string& name);
std::optional<std::string> unescaped(std::string_view text);  // nullopt: not escaped()'s

// The leading number of `text` and the space after it, taken off; nullopt
// when there is none.
std::optional<std::uint64_t> takeUnsigned(std::string_view& text);
std::optional<std::int64_t> takeSigned(std::string_view& text);

// A name that can only mean a file in the folder itself, and none of the
// hidden files of runs.
bool isPlainName(const std::string& name);

// An open descriptor, closed when it goes.
class OpenFd {
 public:
  explicit OpenFd(int fd = -1) : fd_(fd) {}
  ~OpenFd();
  OpenFd(OpenFd&& o) noexcept : fd_(o.release()) {}
  OpenFd& operator=(OpenFd&& o) noexcept;
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace ot::track::detail
