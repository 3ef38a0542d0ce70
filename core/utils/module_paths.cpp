#include "core/utils/module_paths.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace utils {
namespace {

namespace fs = std::filesystem;

const char* const DATA_PATH_ENV_VAR_NAME = "CORVANTA_DATA_PATH";

// Where the loader found the object that holds `address`. The main program's
// name is what it was started as (often relative), so it is taken from
// /proc/self/exe instead; a relative name of a library is relative to the
// working directory at load, which is the best guess left.
std::string findModulePath(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  std::error_code ec;
  const bool isMainProgram = map != nullptr && map->l_prev == nullptr;
  if (isMainProgram) {
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.string();
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  const fs::path name(info.dli_fname);
  if (name.is_absolute()) return name.string();
  const fs::path absolute = fs::absolute(name, ec);
  return ec ? name.string() : absolute.string();
}

const fs::path& moduleDir() {
  static const fs::path pluginLibsPath = fs::path(getCurrentModulePath()).parent_path();
  return pluginLibsPath;
}

}  // namespace

const std::string& getCurrentModulePath() {
  static const std::string sharedLibPath =
      findModulePath(reinterpret_cast<const void*>(&findModulePath));
  return sharedLibPath;
}

const std::string& getCurrentModuleDirPath() {
  static const std::string pluginLibsPathStr = moduleDir().string();
  return pluginLibsPathStr;
}

bool readEnvVar(const std::string& name, std::string& value) {
  const char* text = std::getenv(name.c_str());
  if (text == nullptr) return false;
  value = text;
  return true;
}

std::string getCurrentDataPath() {
  static const fs::path DEFAULT_DATA_PATH = moduleDir() / ".." / "data";
  std::string value;
  if (readEnvVar(DATA_PATH_ENV_VAR_NAME, value) && !value.empty()) {
    const fs::path path(value);
    if (path.has_root_directory()) return value;
    return (moduleDir() / path).string();
  }
  return DEFAULT_DATA_PATH.string();
}

}  // namespace utils
