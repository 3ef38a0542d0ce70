#pragma once

#include <string>

namespace cn {

// The HTML label that shows an icon of the plug-in's icon folder:
// <img src ="<library dir>/../icons/<icon>">, where the library dir is the
// path of this library's own file cut before its last "/" (else before its
// last backslash, else the whole path).
std::string getIconLabelText(const std::string& icon);

namespace detail {
// The same for a given library path.
std::string iconLabelText(const std::string& modulePath, const std::string& icon);
}  // namespace detail

}  // namespace cn
