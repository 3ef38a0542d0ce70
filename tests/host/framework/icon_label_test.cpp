/*
 * Checks the image tag built from a library path: the text before the last slash or backslash is
 * kept, or the whole path if it has neither, and "/../icons/" and the icon name follow.
 */
#include "host/framework/icon_label.h"

#include <gtest/gtest.h>

namespace cn {
namespace {

TEST(IconLabel, PointsAtTheIconFolderBesideTheLibrary) {
  const struct {
    const char* module;
    const char* label;
  } cases[] = {
      {"/a/b/lib.dylib", "<img src =\"/a/b/../icons/logo.png\">"},
      {"C:\\plugins\\lib.dll", "<img src =\"C:\\plugins/../icons/logo.png\">"},
      {"lib.so", "<img src =\"lib.so/../icons/logo.png\">"},
      {"/lib.so", "<img src =\"/../icons/logo.png\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(detail::iconLabelText(c.module, "logo.png"), c.label);
  }
}

}  // namespace
}  // namespace cn
