#pragma once

#include <exception>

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

}  // namespace cn
