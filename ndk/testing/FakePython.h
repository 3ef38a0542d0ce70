#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ndk/Backend.h"

namespace ndk::testing {

class TestHost;

// Parses Python's single-quoted string literal exactly (escapes \\ \' \"
// \n \t \r \0 and \xHH; unknown escapes keep their backslash). The whole
// text must be one literal. Returns false on anything else: an unescaped
// quote inside, a raw line break, a missing closing quote.
bool parsePythonStringLiteral(const std::string& text, std::string& out);

// Expands frame ranges: blank-separated words N, A-B or A-BxS (negative
// numbers allowed: "-1-1" is -1, 0, 1; "-2--1" is -2, -1), in order, with
// repeats kept. A range runs from A towards B in steps of S (default 1).
// Returns false on a malformed word, a step of 0, a number outside int's
// range, or more than a million frames in all.
bool parseFrameRanges(const std::string& text, std::vector<int>& frames);

// The host's Python as far as the nodes use it. Built-in forms:
//   nuke.thisNode()['k'].execute()         a re-entrant user press of k
//   nuke.thisNode()['k'].setValue('text')  strict literal; sets k's text
//   nuke.FrameRanges('...').toFrameList()  "[1, 4, 7]"
//   CorvantaUtils.copy_expression('T') / paste_expression()  a clipboard
//   anything else runs as a module of top-level statements: imports,
//   definitions, deletions and assignments; calls of functions the text
//   defines; hx_updater.f(nuke.thisNode(), 'product', (1, 2, 3)) and the
//   export calls CorvantaExportingUtils.export_*(nuke.thisNode(), True|False)
//   and .export_transforms_as_transform_geo(nuke.thisNode(), 'curves').
//   Any other statement fails (a NameError), as does an empty text, so a
//   wrong command shows in a test.
// Rules added with on() are tried first, newest first.
class FakePython {
 public:
  using Result = Backend::ScriptResult;
  using Rule = std::function<Result(const std::string& text, const std::smatch& match)>;
  struct Call {
    std::string text;
    std::string node;  // nuke.thisNode() at the time, "" for none
    bool python = true;
    bool eval = true;
    bool ok = false;
    std::string result;
  };

  explicit FakePython(TestHost& host) : host_(host) {}

  FakePython& on(const std::string& regex, Rule rule);
  FakePython& on(const std::string& regex, Result fixed);
  const std::vector<Call>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  const std::string& clipboard() const { return clipboard_; }
  void setClipboard(const std::string& text) { clipboard_ = text; }

  // Runs one command (the backend's entry point).
  Result run(const std::string& text, bool python, bool eval);

 private:
  Result builtin(const std::string& text);
  Result runModule(const std::string& text);

  TestHost& host_;
  std::vector<std::pair<std::regex, Rule>> rules_;
  std::vector<Call> calls_;
  std::string clipboard_;
};

}  // namespace ndk::testing
