#pragma once

// What the tests of the tracking programs' runs share: a log that acts when
// a text is written to it (a stop raised at a given line, as a Ctrl-C then
// would), and a folder's files with their bytes, to tell that a run left
// them as they were.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace ot::track {

// A log that runs `action` once `trigger` has been written to it.
class ActOnText : public std::stringbuf {
 public:
  ActOnText(std::string trigger, std::function<void()> action)
      : trigger_(std::move(trigger)), action_(std::move(action)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize r = std::stringbuf::xsputn(s, n);
    check();
    return r;
  }
  int_type overflow(int_type c) override {
    const int_type r = std::stringbuf::overflow(c);
    check();
    return r;
  }

 private:
  void check() {
    if (action_ && str().find(trigger_) != std::string::npos) {
      action_();
      action_ = nullptr;
    }
  }
  std::string trigger_;
  std::function<void()> action_;
};

// A log that raises a stop flag once `trigger` has been written to it, as
// a Ctrl-C at that moment would.
class StopOnText : public ActOnText {
 public:
  StopOnText(std::atomic<bool>& stop, std::string trigger)
      : ActOnText(std::move(trigger), [&stop] { stop.store(true); }) {}
};

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file under `dir` (staging folders included) by its path there,
// with a hash of its bytes (so that a failure prints short).
inline std::map<std::string, std::size_t> folderBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::size_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = std::hash<std::string>()(fileBytes(e.path()));
  return out;
}

}  // namespace ot::track
