#pragma once

#include <cstddef>

namespace cn {

// Switches one kind of viewer drawing off while it lives: adds 1 to the
// drawing component's counter on construction and subtracts 1 at the end;
// the component draws that kind only while the counter is 0. Guards on one
// counter nest in any order. Neither copied nor moved, so that each guard
// counts once each way; the counter must outlive it. Host thread only.
class DrawingDisabler {
 public:
  explicit DrawingDisabler(std::size_t& counter) : counter_(counter) { ++counter_; }
  ~DrawingDisabler() { --counter_; }

  DrawingDisabler(const DrawingDisabler&) = delete;
  DrawingDisabler& operator=(const DrawingDisabler&) = delete;

 private:
  std::size_t& counter_;
};

}  // namespace cn
