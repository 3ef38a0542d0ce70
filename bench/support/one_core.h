#pragma once

#include <sched.h>

namespace bench {

// For its lifetime, every thread of the process (the worker pool's and
// OpenCV's included, and the threads they start later) runs on the CPU the
// constructing thread is on, and OpenCV runs its calls on one thread; then
// the previous CPU set and OpenCV thread count come back. For figures "on
// one core" taken in the same program as the all-threads ones.
class OneCore {
 public:
  OneCore();
  ~OneCore();
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

  int cpu() const { return cpu_; }

 private:
  cpu_set_t all_;
  int cpu_ = 0;
  int cvThreads_ = 1;
};

}  // namespace bench
