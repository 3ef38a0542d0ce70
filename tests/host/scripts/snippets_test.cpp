/*
 * Checks how embedded Python snippets are stored, read and run. Text is encoded and decoded with a
 * test key first, including damaged input. The accessors are then checked for caching and for the
 * functions their Python must define, and a snippet that cannot be read has to turn into a Python
 * statement that raises. Finally the snippets are run through runScript() on a node in a test
 * host, whose fake Python records the calls and whose script lock must be released afterwards.
 */
#include "host/scripts/snippets.h"

#include <gtest/gtest.h>

#include "core/utils/logging.h"
#include "host/scripts/detail/snippet_cipher.h"
#include "host/scripts/detail/stored_snippets.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/testing/TestHost.h"

namespace scripts {
namespace {

using detail::CipherKey;

// A fixed test key, so that the cipher tests do not depend on the built-in one. The key bytes run
// 1, 4, 7 and so on, and the vector counts down from 200.
CipherKey someKey() {
  CipherKey k;
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(3 * i + 1);
  for (size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(200 - i);
  return k;
}

// The cipher itself is tested with core/codec; these check the Base64 layer
// and that cipher failures come out as the snippet's own exception.
TEST(SnippetCipher, RoundTripsAsOneLineOfBase64) {
  const CipherKey key = someKey();
  for (const std::string& text : {std::string(), std::string("import nuke\nprint('\xc3\xa9')\n")}) {
    SCOPED_TRACE(text.size());
    const std::string stored = detail::encodeScript(text, key);
    // The second script contains line feeds of its own, so this shows that they are encoded and
    // that the Base64 is not wrapped.
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(detail::decodeScript(stored.c_str(), key), text);
  }
}

TEST(SnippetCipher, DamagedTextFailsWithItsOwnException) {
  const CipherKey key = someKey();
  const std::string stored = detail::encodeScript("print('hello world, a longer snippet')", key);
  // The cases fail at different depths. "%%%%" is outside the Base64 alphabet, the truncated text
  // loses one whole group of four characters, and the last one keeps its length but ends in
  // different data.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not base64", "%%%%"},
      {"truncated", stored.substr(0, stored.size() - 4)},
      {"last block damaged", stored.substr(0, stored.size() - 6) + "AAAA=="},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(detail::decodeScript(text.c_str(), key), detail::SnippetDecodeError);
  }
}

TEST(Snippets, StoredSnippetsDecipherOnceIntoTheirPython) {
  const struct {
    const char* (*accessor)();
    const char* mustHold;
  } cases[] = {
      {utils, "def copy_expression(text)"},
      {updating, "def check_for_updates(node, product, version)"},
      {trackerImport, "_begin_helpers_import_undo"},
      {exportScript, "class CorvantaExportingUtils"},
      {analysis, "['_run_analysis'].execute()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mustHold);
    const char* text = c.accessor();
    // The same pointer on the second call shows that the text is kept rather than deciphered
    // again, and that callers may hold on to it.
    EXPECT_EQ(c.accessor(), text);
    EXPECT_NE(std::string(text).find(c.mustHold), std::string::npos);
    // rfind() from position 0 tests only the beginning. A snippet that could not be read starts
    // with this statement, while a raise further down is allowed.
    EXPECT_EQ(std::string(text).rfind("raise RuntimeError", 0), std::string::npos);
  }
  // The parenthesis closes the name, so "def skip_update(" is not satisfied by a longer name that
  // begins the same way.
  for (const char* name : {"open_update_page", "show_update_later", "skip_update"})
    EXPECT_NE(std::string(updating()).find(std::string("def ") + name + "("), std::string::npos) << name;
  for (const char* name : {"export_transform_geo", "export_axis", "export_transform_rigged_geo", "export_camera",
                           "export_tracked_camera", "export_transforms_as_transform_geo"})
    EXPECT_NE(std::string(exportScript()).find(std::string("def ") + name + "("), std::string::npos) << name;
  // Nothing reaches out of the host: no network or process calls.
  for (const char* word : {"urllib", "http", "socket", "subprocess"})
    EXPECT_EQ(std::string(updating()).find(word), std::string::npos) << word;
}

TEST(Snippets, UndecipherableSnippetIsLoggedAndRunsAsAFailingStatement) {
  // The capture has to be in place before the load, which logs the failure while it runs.
  logging::ScopedLogCapture capture;
  const std::string text = detail::loadSnippet("broken", "AAAAAAAAAAA=");
  // The loader reports failure through its return value: the caller gets Python that raises an
  // error naming the snippet, and no C++ exception reaches it.
  EXPECT_EQ(text.rfind("raise RuntimeError('The embedded script \"broken\"", 0), 0u) << text;
  EXPECT_NE(capture.text().find("\"broken\" cannot be read"), std::string::npos) << capture.text();
  std::string keyHex;
  for (auto b : detail::builtInKey().key) keyHex += "0123456789abcdef"[b >> 4];
  EXPECT_EQ(capture.text().find(keyHex), std::string::npos);
}

// A node whose op the runner is given.
class RunnerOp : public DD::Image::Op {
 public:
  explicit RunnerOp(DD::Image::Node* n) : Op(n) {}
  const char* Class() const override { return "HostScriptsRunner"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
};
DD::Image::Op* makeRunner(DD::Image::Node* n) { return new RunnerOp(n); }
// Constructing this static object registers the op class, which is how createNode() finds it. The
// name must match Class() and the name used in the tests.
const DD::Image::Op::Description runnerDescription("HostScriptsRunner", "test", makeRunner);

// Every module the plug-in sends runs in the test host's Python: each one
// only defines things and calls what it defined.
TEST(RunScript, EveryModuleRunsInTheTestHostsPython) {
  ndk::testing::TestHost host;
  auto n = host.createNode("HostScriptsRunner");
  const struct {
    const char* name;
    const char* text;
  } modules[] = {{"utils", utils()},
                 {"export", exportScript()},
                 {"updating", updating()},
                 {"analysis", analysis()},
                 {"tracker import", trackerImport()}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.name);
    // The last recorded call carries Python's own message, which is shown when a module fails.
    EXPECT_TRUE(runScript(*n->uiOp(), m.text, nullptr, false)) << host.python().calls().back().result;
  }
}

TEST(RunScript, ReturnsTheResultOnSuccessAndAlwaysUnlocks) {
  ndk::testing::TestHost host;
  auto n = host.createNode("HostScriptsRunner");
  host.python().on("^fails", ndk::testing::FakePython::Result{false, "boom"});
  host.python().on("^answer", ndk::testing::FakePython::Result{true, "42"});
  // A failing script must leave the caller's string as it was, so it starts with a recognizable
  // value.
  std::string result = "untouched";
  EXPECT_FALSE(runScript(*n->uiOp(), "fails()", &result, true));
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(runScript(*n->uiOp(), "answer()", &result, true));
  EXPECT_EQ(result, "42");
  EXPECT_TRUE(runScript(*n->uiOp(), utils(), nullptr, false));
  // Three calls must exist before entries 1 and 2 are read. Entry 1 is answer(), sent with the
  // last argument true and so evaluated; entry 2 is the utils module, sent with false and
  // executed.
  ASSERT_EQ(host.python().calls().size(), 3u);
  EXPECT_TRUE(host.python().calls()[1].eval);
  EXPECT_FALSE(host.python().calls()[2].eval);
  // One failed and two successful runs came before, so a depth of zero shows that the failure path
  // unlocks too.
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

}  // namespace
}  // namespace scripts
