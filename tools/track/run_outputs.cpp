#include "tools/track/run_outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include "tools/track/track_types.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// Staging folders are named ".corvanta-partial-<pid>-XXXXXX": hidden, the
// process id only telling a reader whose it was. Whether a run is still
// under way is told by the folder's lock, never by that number, which
// another PID namespace or a later process may reuse.
const std::string kStagingPrefix = ".corvanta-partial-";
const std::string kLockName = ".corvanta-lock";
// Every hidden file and folder of the runs begins so; no target may.
const std::string kRunsOwnPrefix = ".corvanta";
// The record of the set's files a run put into a folder: the header, then
// a file a line, "<inode> <size> <mtime ns> <name>" (the name escaped, see
// escaped()). Earlier versions wrote version 1: the header, then a name a
// line, as it is.
const std::string kRecordName = ".corvanta-files";
const std::string kRecordHeader = "corvanta run files 2";
const std::string kRecordHeaderNamesOnly = "corvanta run files 1";
// A record longer than this (a million overlays' names) is none of ours.
constexpr std::size_t kRecordMaxBytes = 32u << 20;
// In a staging folder: the earlier files a commit replaces or removes,
// until every move is done.
const std::string kAsideName = ".corvanta-earlier";
// In a staging folder: the journal of a commit's moves, written and synced
// before the first one (the header, a move a line, "aside|place <inode>
// <name>", then the end line, so that a journal cut short is told apart),
// and the mark that every move of the commit is done, made after the last.
const std::string kJournalName = ".corvanta-commit";
const std::string kJournalHeader = "corvanta commit 1";
const std::string kJournalEnd = "end";
const std::string kDoneName = ".corvanta-committed";
// Beside the staging folders: the earlier files of a commit that failed
// or was killed and could not all be put back, kept for the user (never
// removed).
const std::string kKeptPrefix = ".corvanta-kept-";

std::string reason(int error) { return std::strerror(error); }

// The folder as one spelling: absolute, symbolic links and ".." resolved
// as far as the path exists, no trailing separator. Never throws for a
// path the system cannot look at (a link loop, a name too long): the rest
// is then spelled as given, and making or opening the folder says why.
std::string folderKey(const std::string& folder) {
  const fs::path spelled = folder.empty() ? fs::path(".") : fs::path(folder);
  std::error_code ec;
  fs::path given = fs::absolute(spelled, ec);
  if (ec) given = spelled;
  fs::path p = fs::weakly_canonical(given, ec);
  if (ec) p = given.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

std::string parentKey(const std::string& target) {
  return folderKey(fs::path(target).parent_path().string());
}

// Whether anything (a file, a folder, a link) is at `path`; a path that
// cannot be looked at counts as taken.
bool taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether `path` is a regular file itself (a symbolic link is not).
bool isPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the folder `path` holds anything; one that cannot be read
// counts as holding something, one that is not there as empty.
bool holdsEntries(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

// A name that can only mean a file in the folder itself, and none of the
// hidden files of runs.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.rfind(kRunsOwnPrefix, 0) != 0;
}

// What tells the file a run wrote from another saved under its name, or
// from itself modified since: inode, size and modification time.
struct FileId {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileId& o) const {
    return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
  }
};

// The identity of the regular file at `path` itself (not a link's target).
std::optional<FileId> regularFileId(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<std::uint64_t> inodeAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t(st.st_ino);
}

// A name on a line of its own: backslash and newline escaped.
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

// The name escaped() wrote; nullopt for a text it cannot have written.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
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

// The leading number of `text` and the space after it, taken off; nullopt
// when there is none.
template <typename Int>
std::optional<Int> takeNumber(std::string_view& text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ')
    return std::nullopt;
  text.remove_prefix(std::size_t(end - text.data()) + 1);
  return value;
}

// The text of the regular file `path` itself, up to `maxBytes`; nullopt
// when it is missing, a link, not a regular file, longer or unreadable.
// `mtimeNs`, when given, gets its modification time.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         std::int64_t* mtimeNs = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= maxBytes) {
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got == bytes.size()) text = std::move(bytes);
    if (mtimeNs != nullptr)
      *mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  ::close(fd);
  return text;
}

// Writes `text` into the new file `path` and syncs it and its folder, so
// that it is on the disk before anything that relies on it; the system's
// reason when that fails, else "".
std::string writeSynced(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    const int dir =
        ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) error = errno;
    if (dir >= 0) ::close(dir);
  }
  return error == 0 ? "" : reason(error);
}

// Makes the folder `key` (physical, absolute) and those above it that are
// missing, appending each one made to `made` (outermost first); with
// `made` null, makes nothing and only tells whether it could. The
// system's reason when what exists of the path is not a folder or cannot
// be looked at, else "".
std::string makeFolders(const std::string& key, std::vector<std::string>* made) {
  std::vector<std::string> missing;
  for (fs::path p(key);; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return reason(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return reason(errno);
    missing.push_back(p.string());
    if (!p.has_relative_path()) return reason(ENOENT);
  }
  if (made == nullptr) return "";
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0)
      made->push_back(*it);
    else if (errno != EEXIST)
      return reason(errno);
  }
  return "";
}

// Removes the folders in `made` (outermost first) that are still empty.
void removeMadeFolders(const std::vector<std::string>& made) noexcept {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

// flock(LOCK_EX | LOCK_NB) on `fd`: 0, or the system's error.
int lockNow(int fd) {
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

// The folder's lock file open and flock'ed, or -1 with `busy` set when
// another open of the file holds it (a live run, or a script's flock),
// or -1 with `why` saying what failed when the file cannot be made or
// locked, or is not a regular file. A lock file removed by its holder
// between our open and our flock is tried again, so that two runs never
// hold locks on two files of one name.
int lockFile(const std::string& folder, bool& busy, std::string& why) {
  const std::string path = folder + "/" + kLockName;
  const auto notALock = [&](const std::string& what) {
    why = "The lock file " + path + " is " + what +
          ", not a run's lock: remove it, or write elsewhere.";
    return -1;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    const int error = errno;
    // Another user's lock file, left by a run gone: locked all the same.
    if (fd < 0 && error == EACCES)
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat held, named;
    if (fd < 0) {
      if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode))
        return notALock("a symbolic link");
      if (::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode)) return notALock("a folder");
      why = "Cannot write into the folder " + folder + ": " + reason(error) + ".";
      return -1;
    }
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      const bool folderThere = S_ISDIR(held.st_mode);
      ::close(fd);
      return notALock(folderThere ? "a folder" : "not a regular file");
    }
    if (const int failed = lockNow(fd); failed != 0) {
      ::close(fd);
      if (failed == EWOULDBLOCK)
        busy = true;
      else
        why = "Cannot lock the folder " + folder + ": " + reason(failed) + ".";
      return -1;
    }
    if (::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  why = "Cannot lock the folder " + folder + ": its lock file keeps changing.";
  return -1;
}

// The folder locked for the run: the folder itself opened and flock'ed
// (`self`; a user tidying the folder removes its lock file, never the
// folder he tidies), and its lock file, which runs of earlier versions
// and scripts lock. False, with `busy` set when another run holds either,
// or with `why` saying what failed.
bool lockFolder(const std::string& folder, int& self, int& lock, bool& busy, std::string& why) {
  busy = false;
  why.clear();
  lock = -1;
  self = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) {
    why = "Cannot open the folder " + folder + ": " + reason(errno) + ".";
    return false;
  }
  if (const int failed = lockNow(self); failed != 0) {
    if (failed == EWOULDBLOCK)
      busy = true;
    else
      why = "Cannot lock the folder " + folder + ": " + reason(failed) + ".";
  } else {
    lock = lockFile(folder, busy, why);
    if (lock >= 0) return true;
  }
  ::close(self);
  self = -1;
  return false;
}

// Lets go of the folder's locks, removing the lock file while it is still
// held (and still the file locked: one the user put there stays).
void unlockFolder(const std::string& folder, int self, int lock) noexcept {
  if (lock >= 0) {
    const std::string path = folder + "/" + kLockName;
    struct stat held, named;
    if (::fstat(lock, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlink(path.c_str());
    ::close(lock);
  }
  if (self >= 0) ::close(self);
}

// One rename of a commit, in a folder and its staging folder: "aside"
// moves the earlier <folder>/<name> to <staging>/.corvanta-earlier/<name>,
// "place" this run's <staging>/<name> to <folder>/<name>. `inode` is the
// file's, which a rename keeps: the way back moves only that file.
struct Move {
  bool aside = false;
  std::string name;
  std::uint64_t inode = 0;
  std::string from(const std::string& folder, const std::string& staging) const {
    return aside ? folder + "/" + name : staging + "/" + name;
  }
  std::string to(const std::string& folder, const std::string& staging) const {
    return aside ? staging + "/" + kAsideName + "/" + name : folder + "/" + name;
  }
};

std::string journalText(const std::vector<Move>& moves) {
  std::string text = kJournalHeader + "\n";
  for (const Move& m : moves)
    text += std::string(m.aside ? "aside " : "place ") + std::to_string(m.inode) + " " +
            escaped(m.name) + "\n";
  return text + kJournalEnd + "\n";
}

// The moves of the journal in `staging`; nullopt when there is none, or
// it was cut short (then no move of its commit was made).
std::optional<std::vector<Move>> readJournal(const std::string& staging) {
  const std::optional<std::string> text =
      readSmallFile(staging + "/" + kJournalName, kRecordMaxBytes);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  if (!std::getline(lines, line) || line != kJournalHeader) return std::nullopt;
  std::vector<Move> moves;
  while (std::getline(lines, line)) {
    if (line == kJournalEnd) return moves;
    std::string_view rest(line);
    Move m;
    if (rest.rfind("aside ", 0) == 0)
      m.aside = true;
    else if (rest.rfind("place ", 0) != 0)
      return std::nullopt;
    rest.remove_prefix(6);
    const auto inode = takeNumber<std::uint64_t>(rest);
    const auto name = unescaped(rest);
    if (!inode || !name || (!isPlainName(*name) && *name != kRecordName)) return std::nullopt;
    m.inode = *inode;
    m.name = *name;
    moves.push_back(std::move(m));
  }
  return std::nullopt;
}

// Moves the folder of earlier files `aside` (in a staging folder of
// `folder`) to a new hidden folder beside, which no run removes: its
// path, or "" with `why` when it cannot be made or moved there.
std::string keepAside(const std::string& folder, const std::string& aside, std::string& why) {
  std::string kept = folder + "/" + kKeptPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(kept.data()) == nullptr) {
    why = reason(errno);
    return "";
  }
  // Onto the empty folder just made: the rename replaces it.
  if (std::rename(aside.c_str(), kept.c_str()) != 0) {
    why = reason(errno);
    ::rmdir(kept.c_str());
    return "";
  }
  return kept;
}

// Mends what the staging folder `staging` of a run gone left in `folder`
// (whose locks the caller holds), then removes it. A commit it journalled
// and did not mark done is rolled back: each file the journal names is
// moved back where it was, while it is still the file moved (its inode)
// and nothing has taken its place. Earlier files still set aside then (a
// way back the system refuses, a commit marked done but killed while it
// cleared them, a staging folder of an earlier version, which kept no
// journal) are kept beside, never removed; a staging folder they cannot
// leave stays. Says what it did in `notices`.
void mendStaging(const std::string& folder, const std::string& staging,
                 std::vector<std::string>& notices) {
  const std::string aside = staging + "/" + kAsideName;
  const std::optional<std::vector<Move>> journal = readJournal(staging);
  if (journal && !taken(staging + "/" + kDoneName)) {
    bool moved = false;
    for (auto it = journal->rbegin(); it != journal->rend(); ++it) {
      const std::string from = it->from(folder, staging), to = it->to(folder, staging);
      if (inodeAt(to) == it->inode && !taken(from) && std::rename(to.c_str(), from.c_str()) == 0)
        moved = true;
    }
    if (moved)
      notices.push_back("A run that did not finish moving its files into " + folder +
                        " (killed, say) had moved some of them: the earlier files are put back "
                        "as they were.");
  }
  if (holdsEntries(aside)) {
    std::string why;
    const std::string kept = keepAside(folder, aside, why);
    if (kept.empty()) {
      notices.push_back("The earlier files that a run which did not finish in " + folder +
                        " had set aside stay in " + aside + " (they cannot be moved: " + why +
                        "); no run removes them.");
      return;
    }
    notices.push_back("The earlier files that a run which did not finish in " + folder +
                      " had set aside are kept in " + kept + "; no run removes them.");
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
}

// Mends and removes every staging folder in `folder`: called with its
// locks held, so that none of them belongs to a live run.
void mendStagingOfRunsGone(const std::string& folder, std::vector<std::string>& notices) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sc;
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0 && it->is_directory(sc) &&
        !it->is_symlink(sc))
      gone.push_back(it->path());
  }
  for (const fs::path& p : gone) mendStaging(folder, p.string(), notices);
}

// A file an earlier run recorded: its name, and what identified the file
// it wrote (none in a record of an earlier version).
struct RecordEntry {
  std::string name;
  std::optional<FileId> id;
};

// The record of the set's files that an earlier run left in a folder.
struct Record {
  bool found = false;  // a readable record of this kind is there
  std::int64_t mtimeNs = 0;
  std::vector<RecordEntry> entries;
  // Whether the regular file `path`, recorded as `entry`, is still the one
  // the run wrote: the same identity, or, in a record without identities,
  // not modified after the record was written. `now` gets its identity.
  bool stillTheRuns(const RecordEntry& entry, const std::string& path, FileId& now) const {
    const std::optional<FileId> id = regularFileId(path);
    if (!id) return false;
    now = *id;
    return entry.id ? *id == *entry.id : id->mtimeNs <= mtimeNs;
  }
};

// The record in `folder`. A record that is a symbolic link, not a regular
// file, too long or without its header counts as none; a line of it that
// does not read counts as no file.
Record readRecord(const std::string& folder) {
  Record record;
  const std::optional<std::string> text =
      readSmallFile(folder + "/" + kRecordName, kRecordMaxBytes, &record.mtimeNs);
  if (!text) return record;
  std::istringstream lines(*text);
  std::string line;
  if (!std::getline(lines, line)) return record;
  const bool withIds = line == kRecordHeader;
  if (!withIds && line != kRecordHeaderNamesOnly) return record;
  record.found = true;
  while (std::getline(lines, line)) {
    if (!withIds) {
      record.entries.push_back({line, std::nullopt});
      continue;
    }
    std::string_view rest(line);
    const auto inode = takeNumber<std::uint64_t>(rest);
    const auto size = inode ? takeNumber<std::int64_t>(rest) : std::nullopt;
    const auto mtime = size ? takeNumber<std::int64_t>(rest) : std::nullopt;
    const auto name = mtime ? unescaped(rest) : std::nullopt;
    if (name) record.entries.push_back({*name, FileId{*inode, *size, *mtime}});
  }
  return record;
}

std::string recordLine(const std::string& name, const FileId& id) {
  return std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
         std::to_string(id.mtimeNs) + " " + escaped(name) + "\n";
}

std::atomic<bool> gStopRequested{false};
std::atomic<bool> gOutputLost{false};

extern "C" void onStopSignal(int) { gStopRequested.store(true); }

// std::cout's buffer once the stop signals are installed: every write goes
// on to stdout's FILE (so that C and C++ output keep their order and the
// line buffering of flushOutputPerLine holds), and one that fails (EPIPE,
// with SIGPIPE ignored; ENOSPC) asks the run to stop. A write is judged by
// the FILE's error flag as well as by what the call returns: glibc's
// fwrite counts text as written once it is in the buffer, even when the
// flush of a line in it (line buffering) then fails. Nothing is written
// after that: the stream is bad from then on.
class StopOnFailedOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : failed();
    if (std::fputc(traits_type::to_char_type(c), stdout) == EOF || std::ferror(stdout)) return failed();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t written = std::fwrite(s, 1, std::size_t(n), stdout);
    if (written != std::size_t(n) || std::ferror(stdout)) {
      failed();
      return 0;
    }
    return std::streamsize(written);
  }
  int sync() override { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : (failed(), -1); }

 private:
  int_type failed() {
    gOutputLost.store(true);
    gStopRequested.store(true);
    return traits_type::eof();
  }
};

}  // namespace

StagedFiles::~StagedFiles() { discard(); }

const StagedFiles::Folder& StagedFiles::folder(const std::string& path, bool underWay) {
  const std::string key = folderKey(path);
  for (const Folder& f : folders_)
    if (f.path == key) return f;
  // Before any work a folder one cannot use is bad input, refused; once
  // the run is under way it is an output that could not be written.
  const auto refuse = [underWay](const std::string& why) {
    if (underWay) throw OutputError(why);
    throw InputError(why);
  };
  Folder f;
  f.path = key;
  const std::string cannot = makeFolders(key, &f.made);
  if (!cannot.empty()) {
    removeMadeFolders(f.made);
    refuse("Cannot create the folder " + key + ": " + cannot + ".");
  }
  bool busy = false;
  std::string why;
  if (!lockFolder(key, f.self, f.lock, busy, why)) {
    removeMadeFolders(f.made);
    if (busy)
      refuse("Another run is writing into " + key + ": wait for it to end, or write elsewhere.");
    refuse(why);
  }
  mendStagingOfRunsGone(key, notices_);
  f.staging = key + "/" + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(f.staging.data()) == nullptr) {
    const int error = errno;
    unlockFolder(key, f.self, f.lock);
    removeMadeFolders(f.made);
    refuse("Cannot write into the folder " + key + ": " + reason(error) + ".");
  }
  folders_.push_back(std::move(f));
  return folders_.back();
}

void StagedFiles::addSet(const std::string& path, std::function<bool(const std::string&)> member) {
  sets_.emplace_back(folder(path, false).path, std::move(member));
}

void StagedFiles::addFolder(const std::string& path) { folder(path, false); }

std::vector<std::string> StagedFiles::takeNotices() {
  std::vector<std::string> taken;
  taken.swap(notices_);
  return taken;
}

std::string StagedFiles::stage(const std::string& target) {
  const std::string name = fs::path(target).filename().string();
  if (name.rfind(kRunsOwnPrefix, 0) == 0)
    throw InputError("Cannot write " + target + ": names beginning \"" + kRunsOwnPrefix +
                     "\" are the runs' own hidden files.");
  return stageAny(target);
}

std::string StagedFiles::stageAny(const std::string& target) {
  const std::string existing = stagedPath(target);
  if (!existing.empty()) return existing;
  const std::string name = fs::path(target).filename().string();
  if (name.empty() || name == "." || name == "..") throw InputError("No file name in " + target + ".");
  const Folder& f = folder(parentKey(target), true);
  const std::string path = f.staging + "/" + name;
  staged_.emplace_back(f.path + "/" + name, path);
  return path;
}

std::string StagedFiles::stagedPath(const std::string& target) const {
  const std::string name = fs::path(target).filename().string();
  const std::string key = parentKey(target) + "/" + name;
  for (const auto& [t, path] : staged_)
    if (t == key) return path;
  return "";
}

std::string StagedFiles::withTargetNames(const std::string& text) const {
  // A staged path that begins another ("pic_1" of "pic_10") lies in the
  // same staging folder, its target in the same folder too: naming either
  // first gives the same text.
  std::string named = text;
  for (const auto& [target, path] : staged_)
    for (std::size_t at = named.find(path); at != std::string::npos;
         at = named.find(path, at + target.size()))
      named.replace(at, path.size(), target);
  return named;
}

void StagedFiles::commit() {
  // A file staged but never written is not this run's: the earlier one of
  // a set goes like any other it did not write.
  std::vector<std::pair<std::string, std::string>> moves;  // staged path, target
  for (const auto& [target, path] : staged_)
    if (isPlainFile(path)) moves.emplace_back(path, target);

  // Per folder with a set: the earlier files recorded there that this run
  // does not write again, and that are still the ones an earlier run
  // wrote, go; the record names what this run wrote (and what it keeps of
  // another set's, still there), with what identifies each file.
  std::vector<std::pair<std::string, FileId>> gone;  // file, its identity
  std::vector<std::string> recorded;                 // folders done
  for (const auto& set : sets_) {
    const std::string& dir = set.first;
    if (std::find(recorded.begin(), recorded.end(), dir) != recorded.end()) continue;
    recorded.push_back(dir);
    const auto member = [&](const std::string& name) {
      for (const auto& [f, accepts] : sets_)
        if (f == dir && accepts(name)) return true;
      return false;
    };
    std::vector<std::pair<std::string, FileId>> written, names;
    for (const auto& [path, target] : moves) {
      const fs::path t(target);
      const std::string name = t.filename().string();
      if (t.parent_path().string() != dir || !member(name)) continue;
      // A rename keeps the inode, size and modification time.
      if (const std::optional<FileId> id = regularFileId(path)) written.emplace_back(name, *id);
    }
    const Record record = readRecord(dir);
    for (const RecordEntry& entry : record.entries) {
      FileId now;
      if (!isPlainName(entry.name) || !record.stillTheRuns(entry, dir + "/" + entry.name, now))
        continue;
      if (!member(entry.name))
        names.emplace_back(entry.name, now);  // another set's, kept on record
      else if (std::none_of(written.begin(), written.end(),
                            [&](const auto& w) { return w.first == entry.name; }))
        gone.emplace_back(dir + "/" + entry.name, now);
    }
    if (!record.found && written.empty()) continue;
    names.insert(names.end(), written.begin(), written.end());
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                names.end());
    std::string text = kRecordHeader + "\n";
    for (const auto& [name, id] : names) text += recordLine(name, id);
    const std::string path = stageAny(dir + "/" + kRecordName);
    writeFile(path, text);
    moves.emplace_back(path, dir + "/" + kRecordName);
  }

  // The renames, per folder: every earlier file a move replaces or removes
  // is first set aside in the staging folder of its folder, so that a
  // failed move can put the earlier files back as they were. Every file
  // moved is a target or a set's file, named by its folder's own path:
  // that folder's entry, taken before.
  const auto folderOf = [&](const std::string& file) {
    const std::string dir = fs::path(file).parent_path().string();
    for (std::size_t i = 0; i < folders_.size(); ++i)
      if (folders_[i].path == dir) return i;
    throw std::logic_error("StagedFiles: " + file + " lies in no folder of the run");
  };
  std::vector<std::pair<std::size_t, Move>> steps;  // folder, move
  for (const auto& [path, target] : moves) {
    const std::size_t f = folderOf(target);
    const std::string name = fs::path(target).filename().string();
    struct stat earlier, staged;
    // A folder in a file's place is not moved: the move below fails.
    if (::lstat(target.c_str(), &earlier) == 0 && !S_ISDIR(earlier.st_mode))
      steps.push_back({f, {true, name, std::uint64_t(earlier.st_ino)}});
    if (::lstat(path.c_str(), &staged) == 0)
      steps.push_back({f, {false, name, std::uint64_t(staged.st_ino)}});
  }
  for (const auto& [file, id] : gone)
    steps.push_back({folderOf(file), {true, fs::path(file).filename().string(), id.inode}});

  // Before the first rename, each folder's journal of its renames, on the
  // disk: a commit killed in its midst is rolled back from it by the next
  // run into the folder.
  std::vector<bool> moving(folders_.size(), false);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    std::vector<Move> journal;
    bool asides = false;
    for (const auto& [f, move] : steps)
      if (f == i) {
        journal.push_back(move);
        asides = asides || move.aside;
      }
    if (journal.empty()) continue;
    moving[i] = true;
    const Folder& f = folders_[i];
    const std::string aside = f.staging + "/" + kAsideName;
    std::string why;
    if (asides && ::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) why = reason(errno);
    if (why.empty()) why = writeSynced(f.staging + "/" + kJournalName, journalText(journal));
    if (!why.empty())
      throw OutputError("Cannot move this run's files into " + f.path + ": " + why + ".");
  }

  struct Done {
    std::string from, to;
    bool aside;
    std::string target;  // the file in the folder that the rename concerns
  };
  std::vector<Done> done;
  std::vector<std::string> marks;  // the done marks made
  const auto fail = [&](const std::string& what, const std::string& why) {
    for (const std::string& mark : marks) ::unlink(mark.c_str());
    // Back the way the renames came, last first. An earlier file put back
    // over a file of this run that could not be moved out replaces it.
    std::vector<std::string> notBack, notOut;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const bool back = std::rename(it->to.c_str(), it->from.c_str()) == 0;
      if (back && it->aside)
        notOut.erase(std::remove(notOut.begin(), notOut.end(), it->target), notOut.end());
      if (!back) (it->aside ? notBack : notOut).push_back(it->target);
    }
    if (notBack.empty() && notOut.empty()) throw OutputError(what + ": " + why + ".");
    const auto list = [](const std::vector<std::string>& files) {
      std::string text;
      for (const std::string& file : files) text += (text.empty() ? "" : ", ") + file;
      return text;
    };
    std::string text = what + ": " + why + ".";
    if (!notBack.empty()) {
      // The earlier files not put back are still set aside in a staging
      // folder, which goes when the run ends: they are moved where no run
      // removes anything, or, when they cannot be, their staging folder
      // stays; either way named.
      std::string keptIn;
      for (Folder& f : folders_) {
        const std::string aside = f.staging + "/" + kAsideName;
        if (!holdsEntries(aside)) continue;
        std::string cannot;
        std::string kept = keepAside(f.path, aside, cannot);
        if (kept.empty()) {
          f.keepStaging = true;
          kept = aside + " (left there, as it cannot be moved: " + cannot + "; no run removes it)";
        }
        keptIn += (keptIn.empty() ? "" : ", ") + kept;
      }
      text += " These could not be put back as they were: " + list(notBack) +
              (keptIn.empty() ? "" : "; the earlier files set aside are in " + keptIn) + ".";
    }
    if (!notOut.empty()) {
      // The staging folders stay with their journals: the next run into
      // the folder moves these out again while they are still this run's.
      for (std::size_t i = 0; i < folders_.size(); ++i) folders_[i].keepStaging |= moving[i];
      text +=
          " This run's files that could not be moved out again, and stay until a later run "
          "into the folder moves them out: " +
          list(notOut) + ".";
    }
    throw EarlierFilesNotRestored(text);
  };
  for (const auto& [i, move] : steps) {
    const Folder& f = folders_[i];
    const std::string from = move.from(f.path, f.staging), to = move.to(f.path, f.staging);
    const std::string target = f.path + "/" + move.name;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      const std::string why = reason(errno);
      if (!move.aside) fail("Cannot move this run's file to " + target, why);
      const bool replaced = std::any_of(moves.begin(), moves.end(),
                                        [&](const auto& m) { return m.second == target; });
      fail(replaced ? "Cannot move the earlier " + target + " aside"
                    : "Cannot remove the earlier " + target,
           why);
    }
    done.push_back({from, to, move.aside, target});
  }
  // Every rename made: the mark that the commit is done, on the disk, so
  // that a kill from here on leaves the new files in place.
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (!moving[i]) continue;
    const std::string mark = folders_[i].staging + "/" + kDoneName;
    const std::string why = writeSynced(mark, "");
    if (!why.empty()) fail("Cannot move this run's files into " + folders_[i].path, why);
    marks.push_back(mark);
  }
  // Done: the earlier files set aside go first, then the journal, so that
  // a kill while they go leaves no journal of a commit to roll back
  // without the files to roll it back with.
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (!moving[i]) continue;
    std::error_code ec;
    fs::remove_all(folders_[i].staging + "/" + kAsideName, ec);
    ::unlink((folders_[i].staging + "/" + kJournalName).c_str());
  }
  staged_.clear();
  for (Folder& f : folders_) f.made.clear();  // they hold the run's files
  discard();
}

void StagedFiles::discard() noexcept {
  for (const Folder& f : folders_) {
    std::error_code ec;
    if (!f.keepStaging) fs::remove_all(f.staging, ec);
    unlockFolder(f.path, f.self, f.lock);
    removeMadeFolders(f.made);
  }
  folders_.clear();
  staged_.clear();
  sets_.clear();
}

std::string physicalPath(const std::string& folder) noexcept {
  try {
    return folderKey(folder);
  } catch (...) {
    return folder;  // out of memory
  }
}

std::string outputFolder(const std::string& folder) {
  const std::string given = folder.empty() ? "." : folder;
  const std::string key = folderKey(given);
  const std::string why = makeFolders(key, nullptr);
  if (!why.empty()) throw InputError("Cannot create the output folder " + given + ": " + why + ".");
  return key;
}

std::string overlayFileName(int frame) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "overlay_%05d.png", frame);
  return buf;
}

bool isNumberedFile(const std::string& name, const std::string& prefix, std::size_t digits,
                    const std::string& suffix) {
  if (name.size() < prefix.size() + digits + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()),
                     name.end() - std::ptrdiff_t(suffix.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void checkOverlayEvery(int every) {
  if (every < 0)
    throw InputError("--overlay-every takes 0 (the first and last frames only) or a positive "
                     "number of frames, not " + std::to_string(every) + ".");
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw OutputError("Cannot write " + path + ": " + reason(errno) + ".");
  int error = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = errno;
  if (std::fflush(file) != 0 && error == 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) throw OutputError("Cannot write " + path + ": " + reason(error) + ".");
}

ProgressLog::ProgressLog(std::ostream& out, std::string what, bool inPlace)
    : out_(out), what_(std::move(what)), inPlace_(inPlace) {}

void ProgressLog::update(double fraction, const std::string& detail) {
  if (!(fraction >= 0.0)) fraction = 0.0;
  fraction = std::min(fraction, 1.0);
  const int percent = int(std::floor(100.0 * fraction + 1e-9));
  std::string text = what_ + " " + std::to_string(percent) + "%";
  if (!detail.empty()) text += " (" + detail + ")";
  if (inPlace_) {
    draw(text);
    return;
  }
  // Tenths 1 to 9: the step's end says it is done (a host's progress bar
  // is set full when a step ends, even when it was cancelled).
  const int tenths = percent / 10;
  if (tenths <= tenths_ || tenths >= 10) return;
  tenths_ = tenths;
  out_ << text << std::endl;
}

void ProgressLog::draw(const std::string& text) {
  out_ << '\r' << text;
  if (text.size() < drawn_) out_ << std::string(drawn_ - text.size(), ' ');
  out_ << std::flush;
  drawn_ = std::max<std::size_t>(text.size(), 1);
}

void ProgressLog::breakLine() {
  if (drawn_ == 0) return;
  out_ << std::endl;
  drawn_ = 0;
}

void ProgressLog::done(const std::string& text) {
  if (drawn_ > 0) draw(text);
  else out_ << text;
  out_ << std::endl;
  drawn_ = 0;
}

const std::atomic<bool>& stopOnInterrupt() {
  static const bool installed = [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second signal ends the process
    for (const int signal : {SIGINT, SIGTERM}) {
      // A signal the process was started ignoring (a shell's background
      // job, nohup) stays ignored.
      struct sigaction before;
      if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      sigaction(signal, &action, nullptr);
    }
    // A write into a pipe whose reader is gone fails with EPIPE instead of
    // killing the process; std::cout turns that into a stop. The buffer
    // lives as long as the process: std::cout is flushed at exit, after
    // every static object of ours is gone.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout.flush();
    std::cout.rdbuf(new StopOnFailedOutput);
    return true;
  }();
  (void)installed;
  return gStopRequested;
}

void flushOutputPerLine() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

std::ostream& closingOutput() { return gOutputLost.load() ? std::cerr : std::cout; }

std::string interruptedText(const std::string& folder, const std::string& during,
                            const std::vector<KeptResults>& kept) {
  bool files = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !files; it.increment(ec)) {
    // The runs' own hidden files (a lock file) are no results.
    std::error_code fc;
    files = it->is_regular_file(fc) && it->path().filename().string().rfind(kRunsOwnPrefix, 0) != 0;
  }
  std::string text = during.empty() ? "interrupted: " : "interrupted during " + during + ": ";
  for (const KeptResults& k : kept) {
    text += k.what + "'s results from this run are kept in ";
    for (std::size_t i = 0; i < k.folders.size(); ++i)
      text += (i == 0 ? "" : i + 1 == k.folders.size() ? " and " : ", ") + k.folders[i];
    text += "; ";
  }
  return text + (files ? "the earlier results in " + folder + " are untouched"
                       : "nothing was written to " + folder);
}

}  // namespace ot::track
