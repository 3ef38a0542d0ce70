#include "tools/track/run_outputs.h"

#include <signal.h>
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
#include <streambuf>
#include <system_error>

#include "tools/track/track_io.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// Staging folders are named ".corvanta-partial-<pid>-XXXXXX": hidden, and
// telling whose they are, so that a later run can remove those of runs no
// longer under way.
const std::string kStagingPrefix = ".corvanta-partial-";

// The folder as one spelling: absolute, normalised, no trailing separator.
std::string folderKey(const std::string& folder) {
  fs::path p = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder)).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

std::string parentKey(const std::string& target) {
  return folderKey(fs::path(target).parent_path().string());
}

std::string reason(int error) { return std::strerror(error); }

// Removes the staging folders in `folder` whose process no longer runs.
void removeStaleStaging(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + kStagingPrefix.size(), nullptr, 10);
    if (pid <= 0 || pid == long(::getpid())) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to tell
    std::error_code rc;
    fs::remove_all(it->path(), rc);
  }
}

std::atomic<bool> gStopRequested{false};
std::atomic<bool> gOutputLost{false};

extern "C" void onStopSignal(int) { gStopRequested.store(true); }

// std::cout's buffer once the stop signals are installed: every write goes
// on to stdout's FILE (so that C and C++ output keep their order and the
// line buffering of flushOutputPerLine holds), and one that fails (EPIPE,
// with SIGPIPE ignored) asks the run to stop. Nothing is written after
// that: the stream is bad from then on.
class StopOnFailedOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : failed();
    if (std::fputc(traits_type::to_char_type(c), stdout) == EOF) return failed();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t written = std::fwrite(s, 1, std::size_t(n), stdout);
    if (written != std::size_t(n)) failed();
    return std::streamsize(written);
  }
  int sync() override { return std::fflush(stdout) == 0 ? 0 : (failed(), -1); }

 private:
  int_type failed() {
    gOutputLost.store(true);
    gStopRequested.store(true);
    return traits_type::eof();
  }
};

}  // namespace

StagedFiles::~StagedFiles() { discard(); }

const std::string& StagedFiles::stagingFolder(const std::string& folder) {
  const std::string key = folderKey(folder);
  for (const auto& [f, staging] : staging_)
    if (f == key) return staging;
  std::error_code ec;
  fs::create_directories(key, ec);
  if (!fs::is_directory(key)) throw InputError("Cannot create the folder " + key + ".");
  removeStaleStaging(key);
  std::string pattern = key + "/" + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw InputError("Cannot write into the folder " + key + ": " + reason(errno) + ".");
  staging_.emplace_back(key, pattern);
  return staging_.back().second;
}

void StagedFiles::addSet(const std::string& folder, std::function<bool(const std::string&)> member) {
  stagingFolder(folder);
  sets_.emplace_back(folderKey(folder), std::move(member));
}

std::string StagedFiles::stage(const std::string& target) {
  const std::string existing = stagedPath(target);
  if (!existing.empty()) return existing;
  const std::string name = fs::path(target).filename().string();
  if (name.empty() || name == "." || name == "..") throw InputError("No file name in " + target + ".");
  const std::string path = stagingFolder(parentKey(target)) + "/" + name;
  staged_.emplace_back(parentKey(target) + "/" + name, path);
  return path;
}

std::string StagedFiles::stagedPath(const std::string& target) const {
  const std::string name = fs::path(target).filename().string();
  const std::string key = parentKey(target) + "/" + name;
  for (const auto& [t, path] : staged_)
    if (t == key) return path;
  return "";
}

void StagedFiles::commit() {
  // A file staged but never written is not this run's: the earlier one of
  // a set goes like any other it did not write.
  std::vector<std::string> written;
  for (const auto& [target, path] : staged_) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    if (std::rename(path.c_str(), target.c_str()) != 0)
      throw OutputError("Cannot move " + path + " to " + target + ": " + reason(errno) + ".");
    written.push_back(target);
  }
  for (const auto& [folder, member] : sets_) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code fc;
      if (!it->is_regular_file(fc) || !member(name)) continue;
      if (std::find(written.begin(), written.end(), folder + "/" + name) != written.end()) continue;
      std::error_code rc;
      if (!fs::remove(it->path(), rc) && rc)
        throw OutputError("Cannot remove the earlier " + it->path().string() + ": " + rc.message() + ".");
    }
  }
  staged_.clear();
  discard();
}

void StagedFiles::discard() noexcept {
  for (const auto& [folder, staging] : staging_) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  staging_.clear();
  staged_.clear();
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
