#include "host/scripts/python_literal.h"

#include <gtest/gtest.h>

#include "ndk/testing/FakePython.h"
#include "tests/support/random.h"

namespace scripts {
namespace {

TEST(PythonStringLiteral, QuotesEveryTroublesomeCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"one\ntwo\r\tthree", "'one\\ntwo\\r\\tthree'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(pythonStringLiteral(text), literal);
  }
}

TEST(PythonStringLiteral, AnyBytesReadBackExactlyUnderStrictParsing) {
  test::Rng rng(3);
  for (int i = 0; i < 500; ++i) {
    std::string text;
    const auto size = rng.uniformInt(0, 40);
    for (int64_t k = 0; k < size; ++k) text += static_cast<char>(rng.uniformInt(0, 255));
    std::string parsed;
    ASSERT_TRUE(ndk::testing::parsePythonStringLiteral(pythonStringLiteral(text), parsed));
    EXPECT_EQ(parsed, text);
  }
}

}  // namespace
}  // namespace scripts
