#pragma once

#include <string>

#include "core/utils/progress_callback.h"

namespace DD::Image {
class Op;
}  // namespace DD::Image

namespace cn {

// A progress callback over a host op: fractions go to the op's progress
// bar, and the answer is "stop" when the user pressed cancel or the host
// aborted the op. With showProgress false nothing is shown, but cancelling
// is still answered. Call it on the thread that runs the op's callback.
class OpProgressCallback : public utils::ProgressCallback {
 public:
  // Shows `message` literally (no format directives) as the op's progress
  // message when it is not empty and showProgress is on.
  OpProgressCallback(DD::Image::Op& op, bool showProgress, const std::string& message);

  // Cancel and abort are tested first: a stopped call reports no fraction.
  bool setProgressAndCheckAbort(double fraction) override;

 private:
  DD::Image::Op& op_;
  bool showProgress_;
};

}  // namespace cn
