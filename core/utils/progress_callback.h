#pragma once

#include <mutex>

namespace utils {

// How a long computation reports the fraction done (0 to 1) and learns
// whether it is to stop. When setProgressAndCheckAbort returns true the
// computation ends early by its own rules.
class ProgressCallback {
 public:
  virtual bool setProgressAndCheckAbort(double fraction) = 0;
  virtual ~ProgressCallback() = default;
};

// A callback that a worker reports into while another thread watches it:
// the watcher reads currentProgress() and may call setAborted(). Progress
// never goes back; once aborted it stays aborted. Every member is safe to
// call from any thread.
class CrossThreadProgressCallback : public ProgressCallback {
 public:
  CrossThreadProgressCallback() = default;
  CrossThreadProgressCallback(const CrossThreadProgressCallback&) = delete;
  CrossThreadProgressCallback& operator=(const CrossThreadProgressCallback&) = delete;

  // For the worker: raises the progress to `fraction` when that is larger;
  // returns whether the watcher asked for the stop.
  bool setProgressAndCheckAbort(double fraction) override;

  // For the watcher: from now on every report returns true.
  void setAborted();
  double currentProgress() const;

 private:
  mutable std::mutex mutex_;
  double progress_ = 0.0;
  bool aborted_ = false;
};

// Maps a sub-step's progress onto [start, end] of an outer callback:
// fraction f is forwarded as start + (end - start) * f, unclamped, and the
// outer answer is passed through. `inner` must outlive the wrapper.
class ProgressIntervalWrapper : public ProgressCallback {
 public:
  ProgressIntervalWrapper(ProgressCallback& inner, double start, double end);
  ProgressIntervalWrapper(const ProgressIntervalWrapper&) = delete;
  ProgressIntervalWrapper& operator=(const ProgressIntervalWrapper&) = delete;

  bool setProgressAndCheckAbort(double fraction) override;

 private:
  ProgressCallback& inner_;
  double start_;
  double end_;
};

}  // namespace utils
