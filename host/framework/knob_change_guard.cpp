/*
 * Sends a failure's text to the log and to the user, as a dialog for knob changes and as the
 * node's error for callbacks.
 */
#include "host/framework/knob_change_guard.h"

#include "core/utils/logging.h"
#include "ndk/Op.h"

namespace cn {

void reportKnobChangeFailure(const char* node, const char* what) {
  if (what) {
    CN_LOG_ERROR << node << ": " << what;
    // Passed as an argument of "%s", so a percent sign in the text is not read as a directive.
    DD::Image::Op::message_f('!', "%s", what);
  } else {
    CN_LOG_ERROR << node << ": unknown error";
    DD::Image::Op::message_f('!', "%s", "Unknown error.");
  }
}

void reportCallbackFailure(DD::Image::Op& op, const char* what) {
  const char* text = what ? what : "Unknown error.";
  CN_LOG_ERROR << op.Class() << ": " << text;
  op.error("%s", text);
}

}  // namespace cn
