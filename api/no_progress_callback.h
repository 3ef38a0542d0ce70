#pragma once

#include "core/utils/progress_callback.h"

namespace utils {

// Progress for work nobody watches: reports are dropped and the work is
// never asked to stop.
class NoProgressCallback : public ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double fraction) override;
  ~NoProgressCallback() override;
};

}  // namespace utils
