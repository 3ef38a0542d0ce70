#include "core/utils/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace logging {
namespace {

// spdlog knows no FATAL or VERB: the six severities map onto its six levels
// one to one, and anything else onto `off`, which prints as NONE.
spdlog::level::level_enum toSpdlogLevel(Severity severity) {
  switch (severity) {
    case Severity::Fatal:
      return spdlog::level::critical;
    case Severity::Error:
      return spdlog::level::err;
    case Severity::Warn:
      return spdlog::level::warn;
    case Severity::Info:
      return spdlog::level::info;
    case Severity::Debug:
      return spdlog::level::debug;
    case Severity::Verb:
      return spdlog::level::trace;
    default:
      return spdlog::level::off;
  }
}

const char* levelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "FATAL";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
      return "VERB";
    default:
      return "NONE";
  }
}

// The %* flag of the pattern: our severity name.
class SeverityFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = levelName(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<SeverityFlag>();
  }
};

// Year as many digits as it has; month, day, hour, minute, second 2 digits;
// milliseconds 3; thread id unpadded; local time.
std::unique_ptr<spdlog::formatter> makeFormatter() {
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  formatter->add_flag<SeverityFlag>('*');
  formatter->set_pattern("[%Y-%m-%d %H:%M:%S.%e][%*][%t] %v");
  return formatter;
}

// Writes each formatted line to standard output and flushes it, or appends
// it to the active capture. base_sink holds its mutex around sink_it_, so
// lines from different threads never interleave.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void setCapture(std::string* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_ = capture;
  }
  std::string captured(const std::string& capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (capture_) {
      capture_->append(line.data(), line.size());
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  std::string* capture_ = nullptr;
};

struct Log {
  std::shared_ptr<ConsoleSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// Made once and never destroyed, so that code running in static destructors
// may still log. Kept out of spdlog's global registry: the host process may
// use spdlog too.
Log& theLog() {
  static Log* log = [] {
    auto* made = new Log;
    made->sink = std::make_shared<ConsoleSink>();
    made->sink->set_formatter(makeFormatter());
    made->logger = std::make_shared<spdlog::logger>("corvanta", made->sink);
    made->logger->set_level(spdlog::level::trace);  // filtered by isEnabled
    return made;
  }();
  return *log;
}

std::atomic<int> gMaxSeverity{static_cast<int>(Severity::Error)};

// The sink exists from load on.
const bool kLogReady = (theLog(), true);

}  // namespace

const char* severityName(Severity severity) { return levelName(toSpdlogLevel(severity)); }

void setMaxSeverity(Severity severity) { gMaxSeverity.store(static_cast<int>(severity)); }

Severity maxSeverity() { return static_cast<Severity>(gMaxSeverity.load()); }

bool isEnabled(Severity severity) {
  const int value = static_cast<int>(severity);
  return value >= static_cast<int>(Severity::Fatal) && value <= static_cast<int>(Severity::Verb) &&
         value <= gMaxSeverity.load(std::memory_order_relaxed);
}

void log(Severity severity, std::string_view message) {
  if (!isEnabled(severity)) return;
  (void)kLogReady;
  theLog().logger->log(toSpdlogLevel(severity),
                       spdlog::string_view_t(message.data(), message.size()));
}

std::string CorvantaLoggingFormatter::format(const Record& record) {
  spdlog::details::log_msg msg(
      std::chrono::time_point_cast<spdlog::log_clock::duration>(record.time), spdlog::source_loc{},
      "corvanta", toSpdlogLevel(record.severity),
      spdlog::string_view_t(record.message.data(), record.message.size()));
  msg.thread_id = static_cast<std::size_t>(record.threadId);
  spdlog::memory_buf_t line;
  makeFormatter()->format(msg, line);
  return std::string(line.data(), line.size());
}

struct ScopedLogCapture::Impl {
  std::string text;
};

ScopedLogCapture::ScopedLogCapture() : impl_(std::make_unique<Impl>()) {
  theLog().sink->setCapture(&impl_->text);
}

ScopedLogCapture::~ScopedLogCapture() { theLog().sink->setCapture(nullptr); }

std::string ScopedLogCapture::text() const { return theLog().sink->captured(impl_->text); }

}  // namespace logging
