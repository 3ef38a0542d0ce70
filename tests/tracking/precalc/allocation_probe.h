#pragma once

#include <cstddef>

namespace ot::precalc::test {

// The largest single malloc made by this program's own code (the libraries
// it links statically, not shared ones) while a probe lives. The test
// program is linked with malloc wrapped (--wrap=malloc) for it. One probe at
// a time.
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  std::size_t largest() const;
};

}  // namespace ot::precalc::test
