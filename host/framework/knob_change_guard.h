#pragma once

#include <exception>

namespace DD::Image {
class Op;
}  // namespace DD::Image

namespace cn {

// Shows the failure of a knob change on `node` as one error dialog and logs
// it; `what` null for a failure that is no std::exception.
void reportKnobChangeFailure(const char* node, const char* what);

// Runs a node's offer of a knob change to its components so that nothing
// escapes into the host: an exception becomes one error dialog (the
// components write inside their own undo steps, which close as it unwinds
// through them) and counts as handled. Returns what the offer returned.
template <typename Offer>
bool guardedKnobChange(const char* node, Offer&& offer) {
  try {
    return offer();
  } catch (const std::exception& e) {
    reportKnobChangeFailure(node, e.what());
  } catch (...) {
    reportKnobChangeFailure(node, nullptr);
  }
  return true;
}

// Shows the failure of a host callback (drawing, handles, geometry) as the
// error of `op`'s node and logs it; `what` null for a failure that is no
// std::exception. No dialog: the host calls these on every redraw.
void reportCallbackFailure(DD::Image::Op& op, const char* what);

// Runs a callback the host makes into a node (a draw callback, building the
// viewer handles, building the geometry) so that nothing escapes into the
// host: an exception becomes the node's error. Returns false then, and the
// caller draws or writes nothing more.
template <typename Callback>
bool guardedHostCallback(DD::Image::Op& op, Callback&& callback) {
  try {
    callback();
    return true;
  } catch (const std::exception& e) {
    reportCallbackFailure(op, e.what());
  } catch (...) {
    reportCallbackFailure(op, nullptr);
  }
  return false;
}

}  // namespace cn
