/*
 * Passes an optional message and progress fractions to a host op, and turns the op's cancelled or
 * aborted state into the stop answer for the caller.
 */
#include "host/framework/op_progress_callback.h"

#include "ndk/Op.h"

namespace cn {

OpProgressCallback::OpProgressCallback(DD::Image::Op& op, bool showProgress, const std::string& message)
    : op_(op), showProgress_(showProgress) {
  if (showProgress_ && !message.empty()) op_.progressMessage("%s", message.c_str());
}

bool OpProgressCallback::setProgressAndCheckAbort(double fraction) {
  if (op_.cancelled()) return true;
  if (op_.aborted()) return true;
  if (showProgress_) op_.progressFraction(fraction, 0);
  return false;
}

}  // namespace cn
