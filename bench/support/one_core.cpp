/*
 * Pins the threads listed in /proc/self/task to one CPU and limits OpenCV to one thread, until the
 * destructor applies the saved mask and count.
 */
#include "bench/support/one_core.h"

#include <dirent.h>

#include <cstdlib>

#include <opencv2/core.hpp>

namespace bench {
namespace {

void setEveryThread(const cpu_set_t& set) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (const dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    // atoi gives 0 for "." and "..", and 0 would mean the calling thread.
    if (tid > 0) sched_setaffinity(tid, sizeof(set), &set);
  }
  closedir(tasks);
}

}  // namespace

OneCore::OneCore() {
  CPU_ZERO(&all_);
  sched_getaffinity(0, sizeof(all_), &all_);
  cpu_ = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu_, &one);
  setEveryThread(one);
  cvThreads_ = cv::getNumThreads();
  cv::setNumThreads(1);
}

OneCore::~OneCore() {
  cv::setNumThreads(cvThreads_);
  setEveryThread(all_);
}

}  // namespace bench
