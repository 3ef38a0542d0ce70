/*
 * Checks the command-line processor by running it on hand-built argument lists and comparing the
 * pair it returns: whether to stop, and the exit code. Args owns both the strings and the pointers
 * into them, so it must stay alive during process(). Printed text is captured from just before
 * that call until just after it.
 */
#include "core/utils/opt_processor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/program_options/value_semantic.hpp>

namespace utils {
namespace {

// argv as the program gets it.
struct Args {
  // The pointers refer to the buffers in strings, so strings must not change afterwards, and a
  // copied Args would still point into the original. The closing null follows the C rule that
  // argv[argc] is null.
  explicit Args(std::vector<std::string> args) : strings(std::move(args)) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

TEST(OptProcessor, HelpPrintsTheOptionsAndStops) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    OptProcessor processor;
    Args args({"tool", flag});
    testing::internal::CaptureStdout();
    const auto result = processor.process(args.argc(), args.argv());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, std::make_pair(true, 0));
    EXPECT_NE(out.find("Options:"), std::string::npos);
    EXPECT_NE(out.find("Print usage"), std::string::npos);
  }
}

TEST(OptProcessor, BadArgumentsReportAndReturnMinusTwo) {
  int frames = 0;
  // One case names an undeclared option, the other gives a value that does not convert to int.
  const std::vector<std::string> cases[] = {{"tool", "--unknown"}, {"tool", "--frames", "abc"}};
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv[1]);
    OptProcessor processor;
    processor.addOptions()("frames,f", boost::program_options::value<int>(&frames), "Frame count");
    Args args(argv);
    testing::internal::CaptureStderr();
    const auto result = processor.process(args.argc(), args.argv());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, std::make_pair(true, -2));
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("Argument parsing error: ", 0), 0u) << err;
  }
}

TEST(OptProcessor, DeclaredOptionsReachTheirNotifiers) {
  OptProcessor processor;
  int frames = 0;
  processor.addOptions()("frames,f", boost::program_options::value<int>(&frames), "Frame count");
  Args none({"tool"});
  EXPECT_EQ(processor.process(none.argc(), none.argv()), std::make_pair(false, 0));
  Args some({"tool", "-f", "12"});
  // The same processor has to accept a second run; the short name -f writes 12 through the pointer
  // given to value<int>.
  EXPECT_EQ(processor.process(some.argc(), some.argv()), std::make_pair(false, 0));
  EXPECT_EQ(frames, 12);
}

}  // namespace
}  // namespace utils
