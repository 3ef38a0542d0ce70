/*
 * Creates one temporary folder per process, told apart by process id, and returns the same path on
 * each call.
 */
#include "tests/tools/track/support/scratch.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace ot::track {
namespace {

struct Scratch {
  std::string dir = testing::TempDir() + "/corvanta_track_tests_" + std::to_string(::getpid());
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

const std::string& scratch() {
  static const Scratch folder;
  return folder.dir;
}

}  // namespace ot::track
