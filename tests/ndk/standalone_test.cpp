#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ndk/Exception.h"
#include "ndk/Op.h"

namespace ndktest {
namespace {

// The layer stands in for the host's SDK: it includes nothing of the system
// built on it, so none of the system's types can leak into it.
TEST(NdkStandsAlone, IncludesNothingFromTheSystem) {
  const std::filesystem::path root = NDK_SOURCE_DIR;
  const std::regex foreign(R"(#\s*include\s*["<](core|host|face|solvers|adjust|tracking|tools)/)");
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      EXPECT_FALSE(std::regex_search(line, foreign)) << entry.path() << ":" << n << ": " << line;
    }
  }
  EXPECT_GT(files, 30);
}

TEST(NdkStandsAlone, ItsExceptionsAreItsOwn) {
  static_assert(std::is_base_of_v<std::exception, ndk::Exception>);
  // The layer's library exports none of the system's symbols.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&DD::Image::script_unlock), &info), 0);
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr) << info.dli_fname;
  const char* systemSymbol =
      "_ZN5utils20getCurrentModulePathB5cxx11Ev";  // utils::getCurrentModulePath()
  EXPECT_EQ(dlsym(self, systemSymbol), nullptr);
  dlclose(self);
  // The test plug-in, which is system code, does carry it.
  void* plugin = dlopen(NDK_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr);
  EXPECT_NE(dlsym(plugin, systemSymbol), nullptr);
  dlclose(plugin);
}

}  // namespace
}  // namespace ndktest
