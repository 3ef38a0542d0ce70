#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

// The system's one log: every line goes to standard output as
//   [2026-01-05 09:03:07.045][ERROR][1234] abc
// (local date and time with milliseconds, severity, thread id, message).
// Only FATAL and ERROR are written unless setMaxSeverity says otherwise; the
// lines are written whole and flushed, from any thread.
//
//   CN_LOG_ERROR << "cannot open " << path;
//   logging::log(logging::Severity::Warn, "slow frame");
namespace logging {

enum class Severity : int {
  None = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Verb = 6,
};

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; "NONE" for any other value.
const char* severityName(Severity severity);

// Records of severities 1 to `severity` are written (Error at load).
void setMaxSeverity(Severity severity);
Severity maxSeverity();
bool isEnabled(Severity severity);

// Writes one line when the severity is enabled. Thread-safe.
void log(Severity severity, std::string_view message);

// One record as the formatter sees it.
struct Record {
  std::chrono::system_clock::time_point time;
  Severity severity = Severity::None;
  std::uint64_t threadId = 0;  // the OS thread id on Linux
  std::string message;
};

// The line layout of the log. format() gives exactly what the sink writes,
// line end included; the time is broken down in local time. Thread-safe.
class CorvantaLoggingFormatter {
 public:
  static std::string header() { return {}; }
  static std::string format(const Record& record);
};

// While it lives, the log's lines are collected here instead of going to
// standard output (tests, tools). One capture at a time; not to be nested.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Collects one streamed message and logs it when the statement ends.
class LineBuilder {
 public:
  explicit LineBuilder(Severity severity) : severity_(severity) {}
  ~LineBuilder() { log(severity_, stream_.str()); }
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;

  std::ostringstream& stream() { return stream_; }

 private:
  Severity severity_;
  std::ostringstream stream_;
};

}  // namespace detail
}  // namespace logging

// Stream-style logging; the message is only built when the severity is
// enabled.
#define CN_LOG(severity)                 \
  if (!::logging::isEnabled(severity)) { \
  } else                                 \
    ::logging::detail::LineBuilder(severity).stream()

#define CN_LOG_FATAL CN_LOG(::logging::Severity::Fatal)
#define CN_LOG_ERROR CN_LOG(::logging::Severity::Error)
#define CN_LOG_WARN CN_LOG(::logging::Severity::Warn)
#define CN_LOG_INFO CN_LOG(::logging::Severity::Info)
#define CN_LOG_DEBUG CN_LOG(::logging::Severity::Debug)
#define CN_LOG_VERB CN_LOG(::logging::Severity::Verb)
