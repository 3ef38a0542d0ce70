/*
 * Serves the version, with its string derived from version(), and the date and time at which this
 * file was compiled.
 */
#include "core/hx/version.h"

namespace hx {

Version version() { return Version{1, 5, 6}; }

std::string versionString() {
  const Version v = version();
  return std::to_string(v.majorNumber) + "." + std::to_string(v.minorNumber) + "." +
         std::to_string(v.patchNumber);
}

std::string buildTimestampString() { return std::string(__DATE__) + ", " + __TIME__; }

}  // namespace hx
