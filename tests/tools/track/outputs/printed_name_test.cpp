#include "tools/track/outputs/printed_name.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace ot::track {
namespace {

// Each control character a terminal acts on is escaped, and a backslash
// too, so that the text printed reads back one way; letters of any script
// stay as they are.
TEST(PrintedName, EscapesWhatATerminalActsOnAndKeepsLetters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.png", "plain/name.png"},
      {"\x1b[2Jcleared", "\\e[2Jcleared"},
      {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
      {std::string("bell\x07nul\0end", 12), "bell\\x07nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"a\\nb", "a\\\\nb"},
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},        // U+009B, a C1 control
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // é and 日 kept
      {"cut\xc2", "cut\xc2"},                          // a lone lead byte, no control
  };
  for (const auto& [name, printed] : cases) {
    SCOPED_TRACE(printed);
    EXPECT_EQ(printedName(name), printed);
  }
}

}  // namespace
}  // namespace ot::track
