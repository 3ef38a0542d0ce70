#include "tools/track/run_outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <iostream>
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
// The record of the set's files a run put into a folder: this line, then
// a name a line.
const std::string kRecordName = ".corvanta-files";
const std::string kRecordHeader = "corvanta run files 1";
// A record longer than this (a million overlays' names) is none of ours.
constexpr std::size_t kRecordMaxBytes = 32u << 20;
// In a staging folder: the earlier files a commit replaces or removes,
// until every move is done.
const std::string kAsideName = ".corvanta-earlier";
// Beside the staging folders: the earlier files of a commit that failed
// and could not put all of them back, kept for the user (never removed).
const std::string kKeptPrefix = ".corvanta-kept-";

std::string reason(int error) { return std::strerror(error); }

// The folder as one spelling: absolute, symbolic links and ".." resolved
// as far as the path exists, no trailing separator.
std::string folderKey(const std::string& folder) {
  const fs::path given = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder));
  std::error_code ec;
  fs::path p = fs::weakly_canonical(given, ec);
  if (ec) p = given.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

std::string parentKey(const std::string& target) {
  return folderKey(fs::path(target).parent_path().string());
}

// Whether `path` is a regular file itself (a symbolic link is not).
bool isPlainFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A name that can only mean a file in the folder itself, and none of the
// hidden files of runs.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.rfind(".corvanta", 0) != 0;
}

// The folder's lock: its lock file open and flock'ed, or -1 with `busy`
// set when another open of the file holds it (a live run: the system
// drops a process's locks when it ends), or -1 with `why` saying what
// failed when the file cannot be made or locked. A lock file removed by
// its holder between our open and our flock is tried again, so that two
// runs never hold locks on two files of one name.
int lockFolder(const std::string& folder, bool& busy, std::string& why) {
  busy = false;
  why.clear();
  const std::string path = folder + "/" + kLockName;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const int error = errno;
    // Another user's lock file, left by a run gone: locked all the same.
    if (fd < 0 && error == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      why = "Cannot write into the folder " + folder + ": " + reason(error) + ".";
      return -1;
    }
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK)
        busy = true;
      else
        why = "Cannot lock the folder " + folder + ": " + reason(error) + ".";
      return -1;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  why = "Cannot lock the folder " + folder + ": its lock file keeps changing.";
  return -1;
}

// Lets go of the folder's lock, removing the lock file while it is still
// held (and still the file locked).
void unlockFolder(const std::string& folder, int fd) noexcept {
  const std::string path = folder + "/" + kLockName;
  struct stat held, named;
  if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlink(path.c_str());
  ::close(fd);
}

// Removes every staging folder in `folder`: called with its lock held, so
// that none of them belongs to a live run.
void removeStagingOfRunsGone(const std::string& folder) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sc;
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0 && it->is_directory(sc) &&
        !it->is_symlink(sc))
      gone.push_back(it->path());
  }
  for (const fs::path& p : gone) {
    std::error_code rc;
    fs::remove_all(p, rc);
  }
}

// The names of the set's files that an earlier run recorded in `folder`;
// `found` tells whether a readable record of this kind is there. A record
// that is a symbolic link, not a regular file, too long or without its
// header counts as none.
std::vector<std::string> readRecord(const std::string& folder, bool& found) {
  found = false;
  const std::string path = folder + "/" + kRecordName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= kRecordMaxBytes) {
    text.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got != text.size()) text.clear();
  }
  ::close(fd);
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kRecordHeader) return {};
  while (std::getline(lines, line)) names.push_back(line);
  found = true;
  return names;
}

// Renames `from` to `to`, appending to `done` for the way back; the
// system's reason when it fails, else "".
std::string moveFile(const std::string& from, const std::string& to,
                     std::vector<std::pair<std::string, std::string>>& done) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return reason(errno);
  done.emplace_back(from, to);
  return "";
}

// Takes back the renames in `done`, last first: the files are where they
// were before the commit. Names those that cannot be put back.
std::string undoMoves(const std::vector<std::pair<std::string, std::string>>& done) noexcept {
  std::string stuck;
  for (auto it = done.rbegin(); it != done.rend(); ++it)
    if (std::rename(it->second.c_str(), it->first.c_str()) != 0)
      stuck += (stuck.empty() ? "" : ", ") + it->first;
  return stuck;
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
  std::error_code ec;
  fs::create_directories(key, ec);
  if (!fs::is_directory(key))
    refuse("Cannot create the folder " + key + (ec ? ": " + ec.message() : std::string()) + ".");
  bool busy = false;
  std::string why;
  const int lock = lockFolder(key, busy, why);
  if (busy) refuse("Another run is writing into " + key + ": wait for it to end, or write elsewhere.");
  if (lock < 0) refuse(why);
  removeStagingOfRunsGone(key);
  std::string staging = key + "/" + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    const int error = errno;
    unlockFolder(key, lock);
    refuse("Cannot write into the folder " + key + ": " + reason(error) + ".");
  }
  folders_.push_back({key, staging, lock});
  return folders_.back();
}

void StagedFiles::addSet(const std::string& path, std::function<bool(const std::string&)> member) {
  sets_.emplace_back(folder(path, false).path, std::move(member));
}

void StagedFiles::addFolder(const std::string& path) { folder(path, false); }

std::string StagedFiles::stage(const std::string& target) {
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
  // does not write again go, and the record names what this run wrote
  // (and what it keeps of another set's, still there).
  std::vector<std::string> gone;
  std::vector<std::string> recorded;  // folders done
  for (const auto& set : sets_) {
    const std::string& dir = set.first;
    if (std::find(recorded.begin(), recorded.end(), dir) != recorded.end()) continue;
    recorded.push_back(dir);
    const auto member = [&](const std::string& name) {
      for (const auto& [f, accepts] : sets_)
        if (f == dir && accepts(name)) return true;
      return false;
    };
    std::vector<std::string> written, names;
    for (const auto& [path, target] : moves) {
      const fs::path t(target);
      const std::string name = t.filename().string();
      if (t.parent_path().string() == dir && member(name)) written.push_back(name);
    }
    bool found = false;
    for (const std::string& name : readRecord(dir, found)) {
      if (!isPlainName(name) || !isPlainFile(dir + "/" + name)) continue;
      if (!member(name))
        names.push_back(name);  // another set's, kept on record
      else if (std::find(written.begin(), written.end(), name) == written.end())
        gone.push_back(dir + "/" + name);
    }
    if (!found && written.empty()) continue;
    for (const std::string& name : written)
      if (name.find('\n') == std::string::npos) names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text = kRecordHeader + "\n";
    for (const std::string& name : names) text += name + "\n";
    const std::string path = stage(dir + "/" + kRecordName);
    writeFile(path, text);
    moves.emplace_back(path, dir + "/" + kRecordName);
  }

  // Every earlier file a move replaces or removes is first set aside in
  // the staging folder of its folder, so that a failed move can put the
  // earlier files back as they were.
  std::vector<std::pair<std::string, std::string>> done;
  std::vector<std::string> asides;
  // Every file moved is a target or a set's file, named by its folder's
  // own path: that folder's entry, taken before.
  const auto folderOf = [&](const std::string& file) -> const Folder& {
    const std::string dir = fs::path(file).parent_path().string();
    for (const Folder& f : folders_)
      if (f.path == dir) return f;
    throw std::logic_error("StagedFiles: " + file + " lies in no folder of the run");
  };
  const auto aside = [&](const std::string& file, std::string& why) {
    const std::string place = folderOf(file).staging + "/" + kAsideName;
    if (std::find(asides.begin(), asides.end(), place) == asides.end()) {
      if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) {
        why = reason(errno);
        return false;
      }
      asides.push_back(place);
    }
    why = moveFile(file, place + "/" + fs::path(file).filename().string(), done);
    return why.empty();
  };
  const auto fail = [&](const std::string& what, const std::string& why) {
    const std::string stuck = undoMoves(done);
    if (stuck.empty()) throw OutputError(what + ": " + why + ".");
    // An earlier file that could not be put back is still set aside in a
    // staging folder, which goes when the run ends: the set-aside files
    // are moved where no run removes anything, and named.
    std::string keptIn;
    for (const std::string& place : asides) {
      const std::string dir = fs::path(place).parent_path().parent_path().string();
      std::string kept = dir + "/" + kKeptPrefix + std::to_string(::getpid()) + "-XXXXXX";
      if (::mkdtemp(kept.data()) == nullptr || std::rename(place.c_str(), kept.c_str()) != 0)
        kept = place;  // not movable: left where it is, and said
      keptIn += (keptIn.empty() ? "" : ", ") + kept;
    }
    throw OutputError(what + ": " + why + ". These could not be put back as they were: " + stuck +
                      (keptIn.empty() ? "" : "; the earlier files set aside are in " + keptIn) +
                      ".");
  };
  std::string why;
  for (const auto& [path, target] : moves) {
    std::error_code ec;
    const fs::file_status earlier = fs::symlink_status(target, ec);
    // A folder in a file's place is not moved: the move below fails.
    if (fs::exists(earlier) && !fs::is_directory(earlier) && !aside(target, why))
      fail("Cannot move the earlier " + target + " aside", why);
    why = moveFile(path, target, done);
    if (!why.empty()) fail("Cannot move this run's file to " + target, why);
  }
  for (const std::string& file : gone)
    if (!aside(file, why)) fail("Cannot remove the earlier " + file, why);
  staged_.clear();
  discard();
}

void StagedFiles::discard() noexcept {
  for (const Folder& f : folders_) {
    std::error_code ec;
    fs::remove_all(f.staging, ec);
    unlockFolder(f.path, f.lock);
  }
  folders_.clear();
  staged_.clear();
  sets_.clear();
}

std::string physicalPath(const std::string& folder) noexcept {
  try {
    return folderKey(folder);
  } catch (...) {
    return folder;  // no working folder to resolve it against
  }
}

std::string outputFolder(const std::string& folder) {
  const std::string given = folder.empty() ? "." : folder;
  std::error_code ec;
  fs::create_directories(given, ec);
  if (!fs::is_directory(given))
    throw InputError("Cannot create the output folder " + given +
                     (ec ? ": " + ec.message() : std::string()) + ".");
  const fs::path physical = fs::canonical(given, ec);
  if (ec) throw InputError("Cannot resolve the output folder " + given + ": " + ec.message() + ".");
  return physical.string();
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
    std::error_code fc;
    files = it->is_regular_file(fc);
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
