/*
 * Builds an HTML image tag whose path starts from the folder of this library's own file.
 */
#include "host/framework/icon_label.h"

#include "core/utils/module_paths.h"

namespace cn {

namespace detail {

std::string iconLabelText(const std::string& modulePath, const std::string& icon) {
  std::string dir = modulePath;
  auto cut = modulePath.rfind('/');
  // Tried only when the path has no slash at all: C:\p\lib.dll gives C:\p, while a/b\c gives a.
  if (cut == std::string::npos) cut = modulePath.rfind('\\');
  if (cut != std::string::npos) dir = modulePath.substr(0, cut);
  return "<img src =\"" + dir + "/../icons/" + icon + "\">";
}

}  // namespace detail

std::string getIconLabelText(const std::string& icon) {
  return detail::iconLabelText(utils::getCurrentModulePath(), icon);
}

}  // namespace cn
