/*
 * Checks that any byte string turned into a Python literal is read back as intended. A table fixes
 * the exact spelling, random bytes go through the strict fake parser, and the last test writes the
 * literals into a program for a real python3. That program decodes the same bytes on its own and
 * reports differences on standard output, which runPython() collects through a pipe. Without a
 * python3 to start, the last test is skipped.
 */
#include "host/scripts/python_literal.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "ndk/testing/FakePython.h"
#include "tests/support/random.h"

namespace scripts {
namespace {

TEST(PythonStringLiteral, QuotesEveryTroublesomeCharacter) {
  // Quotes, backslashes and control characters are escaped, and well-formed UTF-8 passes
  // unchanged. A byte that belongs to no valid sequence is escaped by itself as \xNN. The text
  // with the NUL is given its length, because construction from a plain C string would stop there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"one\ntwo\r\tthree", "'one\\ntwo\\r\\tthree'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"caf\xe9", "'caf\\xe9'"},                  // Latin-1, not UTF-8
      {"\xc3", "'\\xc3'"},                          // a cut sequence
      {"\xc0\xaf", "'\\xc0\\xaf'"},                // overlong
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},       // a UTF-16 surrogate
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // U+1F600 passes
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(pythonStringLiteral(text), literal);
  }
}

TEST(PythonStringLiteral, AnyBytesReadBackExactlyUnderStrictParsing) {
  // The fixed seed repeats the same 500 texts in each run, so a failure can be reproduced.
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

extern "C" char** environ;

// Runs `python3 -c program` and returns what it wrote to standard output;
// nullopt when python3 cannot be started.
std::optional<std::string> runPython(const std::string& program, int& exitStatus) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  // argv needs writable character arrays, so the arguments are copied into strings that live until
  // the spawn.
  std::string name = "python3", flag = "-c", code = program;
  char* argv[] = {name.data(), flag.data(), code.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end, or read() would never see the end of the
  // output.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  // Reads until the end of the output before waiting for the child, which could otherwise block on
  // a full pipe and never exit. An interrupted read is repeated; another error ends the loop.
  while ((n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1.
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string byteList(const std::string& text) {
  std::string out = "[";
  // char may be signed, and Python's bytes() takes only 0 to 255: the byte 0xC3 must be written as
  // 195, not -61. The trailing comma is valid in a Python list.
  for (const char c : text) out += std::to_string(static_cast<unsigned char>(c)) + ",";
  return out + "]";
}

// The literals, read by real Python 3, never fail to decode: well-formed
// UTF-8 gives its characters and every other byte the Latin-1 character of
// the same value, which is what Python's own decoder gives with an error
// handler that reads each offending byte as Latin-1.
TEST(PythonStringLiteral, RealPythonReadsEveryLiteral) {
  // The second string lists the expected code points. In "\xc3\x28" the first byte announces a
  // continuation that does not follow, so both stand alone as 195 and 40. The euro sign followed
  // by a cut sequence gives 8364 and then 226 and 130.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xc3\xa9", "99 97 102 233"},
      {"caf\xe9", "99 97 102 233"},
      {"\xc3\x28", "195 40"},
      {"\xc0\xaf", "192 175"},
      {"\xed\xa0\x80", "237 160 128"},
      {"\xf4\x90\x80\x80", "244 144 128 128"},
      {"\xf0\x9f\x98\x80", "128512"},
      {"\xe2\x82\xac\xe2\x82", "8364 226 130"},
      {"\xff\xfe'\\\n", "255 254 39 92 10"},
  };
  test::Rng rng(17);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const auto size = rng.uniformInt(0, 24);
    // About three in four bytes are 128 or above, which makes multi-byte sequences, whole and
    // broken, frequent.
    for (int64_t k = 0; k < size; ++k)
      text += static_cast<char>(rng.uniformInt(0, 3) == 0 ? rng.uniformInt(0, 127) : rng.uniformInt(128, 255));
    // An empty expectation makes the program skip the code point comparison; the comparison with
    // Python's own decoding still applies.
    cases.emplace_back(text, "");
  }
  std::ostringstream program;
  program << "import codecs\n"
             "codecs.register_error('latin', lambda e: (e.object[e.start:e.end].decode('latin-1'), e.end))\n"
             "cases = [\n";
  for (const auto& [text, expected] : cases)
    program << " (" << pythonStringLiteral(text) << ", bytes(" << byteList(text) << "), '" << expected << "'),\n";
  program << "]\n"
             "for s, b, expected in cases:\n"
             "    got = ' '.join(str(ord(c)) for c in s)\n"
             "    if s != b.decode('utf-8', 'latin') or (expected and got != expected):\n"
             "        print('mismatch', list(b), got)\n"
             "print('done', len(cases))\n";
  int status = 0;
  const std::optional<std::string> out = runPython(program.str(), status);
  if (!out) GTEST_SKIP() << "python3 cannot be run here; the literals are checked against the fake parser only";
  EXPECT_EQ(status, 0);
  // A mismatch does not change the exit status but prints a line ahead of the final one, so the
  // whole output is compared.
  EXPECT_EQ(*out, "done " + std::to_string(cases.size()) + "\n");
}

}  // namespace
}  // namespace scripts
