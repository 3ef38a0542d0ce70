/*
 * Checks how the program finds its own binary and data directory and how it reads environment
 * variables. ScopedEnv sets or clears one variable for a block and then restores the earlier
 * state, so no case leaks into the next. Expected data paths are built from
 * getCurrentModuleDirPath(), so they hold wherever the test binary lies.
 */
#include "core/utils/module_paths.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace utils {
namespace {

// Sets or unsets an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, because either call may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ModulePath, IsTheAbsolutePathOfThisProgram) {
  const std::string& path = getCurrentModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
  EXPECT_EQ(getCurrentModuleDirPath(), std::filesystem::path(path).parent_path().string());
  // Equal addresses show that both calls return a reference to one stored string.
  EXPECT_EQ(&getCurrentModulePath(), &getCurrentModulePath());
}

TEST(DataPath, FollowsTheEnvironmentVariable) {
  const std::string dir = getCurrentModuleDirPath();
  // A relative value is joined to the module's directory, and an empty value counts as unset.
  const std::pair<const char*, std::string> cases[] = {
      {"/opt/d", "/opt/d"},
      {"mydata", dir + "/mydata"},
      {"", dir + "/../data"},
      {nullptr, dir + "/../data"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv env("CORVANTA_DATA_PATH", value);
    EXPECT_EQ(getCurrentDataPath(), expected);
  }
}

TEST(ReadEnvVar, TellsUnsetFromEmpty) {
  // This start value has to survive the first block: a failed read must leave its output alone.
  std::string value = "untouched";
  {
    ScopedEnv env("CORVANTA_TEST_VARIABLE", nullptr);
    EXPECT_FALSE(readEnvVar("CORVANTA_TEST_VARIABLE", value));
    EXPECT_EQ(value, "untouched");
  }
  {
    ScopedEnv env("CORVANTA_TEST_VARIABLE", "");
    EXPECT_TRUE(readEnvVar("CORVANTA_TEST_VARIABLE", value));
    EXPECT_EQ(value, "");
  }
  {
    ScopedEnv env("CORVANTA_TEST_VARIABLE", "x y");
    EXPECT_TRUE(readEnvVar("CORVANTA_TEST_VARIABLE", value));
    EXPECT_EQ(value, "x y");
  }
}

}  // namespace
}  // namespace utils
