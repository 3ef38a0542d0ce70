#include "tools/track/outputs/run_outputs.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "tools/track/outputs/detail/commit_journal.h"
#include "tools/track/outputs/detail/own_entries.h"
#include "tools/track/outputs/printed_name.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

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
    files = it->is_regular_file(fc) && it->path().filename().string().rfind(detail::kRunsOwnPrefix, 0) != 0;
  }
  std::string text = during.empty() ? "interrupted: " : "interrupted during " + during + ": ";
  for (const KeptResults& k : kept) {
    text += k.what + "'s results from this run are kept in ";
    for (std::size_t i = 0; i < k.folders.size(); ++i)
      text += (i == 0 ? "" : i + 1 == k.folders.size() ? " and " : ", ") + k.folders[i];
    text += "; ";
  }
  // A commit killed there that a run could not roll back: the folder
  // holds some of its files, the earlier ones are set aside.
  const std::vector<std::string> left = detail::rollBacksLeftUndone(folder);
  if (!left.empty()) {
    text += "the earlier results in " + folder + " are not all as they were: ";
    for (std::size_t i = 0; i < left.size(); ++i) text += (i == 0 ? "" : "; ") + left[i];
    return printedName(text);
  }
  return printedName(text + (files ? "the earlier results in " + folder + " are untouched"
                                   : "nothing was written to " + folder));
}

}  // namespace ot::track
