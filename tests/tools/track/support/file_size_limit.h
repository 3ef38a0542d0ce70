#pragma once

// A file size limit for a test's writes, as a shell's `ulimit -f` sets it:
// a disk that runs full at a chosen byte, for the writers' error paths.

#include <sys/resource.h>

#include <csignal>

namespace ot::track {

// While it lives, this process writes no file beyond `bytes`: each write
// past it fails with EFBIG (SIGXFSZ ignored, as a program under such a
// limit must). The limit and the signal's action before are restored at
// its end. Every thread of the process is under it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*signal_)(int) = SIG_DFL;
};

}  // namespace ot::track
