#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ndk/Exception.h"

namespace DD::Image {
class Node;
}

namespace ndk {

// A saved script that cannot be read.
class ScriptError : public Exception {
 public:
  using Exception::Exception;
};

// One node of a saved script: class, name, input node names ("" for none)
// and the knob texts in file order, each as its from_script argument.
struct ScriptNode {
  std::string className;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::string>> knobs;
};

// Writes the whole-node script of `nodes`:
//   ndkscript 1
//   node <class> <name>
//    inputs {<name or -> ...}
//    knob <name> <word>
//   end
// Every knob with not_default() and without DO_NOT_WRITE is written with
// to_script(quote = true). Output that does not read back as one word is
// written as @<n>:<the n bytes of to_script(quote = false)> and reported
// in `diagnostics`.
std::string writeScript(const std::vector<DD::Image::Node*>& nodes,
                        std::vector<std::string>* diagnostics = nullptr);

// Parses a script written by writeScript. Throws ScriptError naming the
// place at fault.
std::vector<ScriptNode> readScript(const std::string& text);

}  // namespace ndk
