/*
 * Drops each reported fraction and answers false, so work continues.
 */
#include "api/no_progress_callback.h"

namespace utils {

bool NoProgressCallback::setProgressAndCheckAbort(double /*fraction*/) { return false; }

NoProgressCallback::~NoProgressCallback() = default;

}  // namespace utils
