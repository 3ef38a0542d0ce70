/*
 * Writes nodes as a text script and reads such text back into plain ScriptNode records, creating
 * no nodes. Both directions rest on nextToken, which takes one word at a time off the text:
 * readScript runs its grammar on it, and writeScript uses it to test whether a knob's quoted
 * output would come back as a single word. Output that fails the test is written with a byte count
 * in front, which needs no quoting. Reading stops with an exception at the first error, so a
 * caller gets all the nodes or none.
 */
#include "ndk/Script.h"

#include <cctype>
#include <sstream>

#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/detail/format.h"

namespace ndk {
namespace {

struct Token {
  std::string text;
  size_t end = 0;  // offset just past the token
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one word at `pos` (after blanks): a length-prefixed raw word
// @<n>:<bytes>, a {braced} word, a "quoted" word or a bare word. Returns
// false at the end of the text; throws on malformed words.
bool nextToken(const std::string& s, size_t& pos, Token& out) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
  if (pos >= s.size()) return false;
  const size_t start = pos;
  std::string word;
  if (s[pos] == '@' && pos + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + 1]))) {
    size_t p = pos + 1;
    size_t n = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      n = n * 10 + static_cast<size_t>(s[p] - '0');
      // Checked at each digit, so a long run of digits cannot overflow n.
      if (n > s.size()) throw ScriptError("length-prefixed word at offset " + std::to_string(start) + " is longer than the script");
      ++p;
    }
    // For "@3:a}b" the colon is at 2 and n is 3, so the word is a}b and the next read starts at 6.
    // The bytes are taken as they are, blanks and braces included.
    if (p >= s.size() || s[p] != ':' || p + 1 + n > s.size())
      throw ScriptError("malformed length-prefixed word at offset " + std::to_string(start));
    out.text = s.substr(p + 1, n);
    pos = p + 1 + n;
    out.end = pos;
    return true;
  }
  // Everything else is one word of the knob script syntax: find where it
  // ends, then let Script_List take it apart.
  size_t p = pos;
  if (s[p] == '{') {
    // Ends at the brace that brings the depth back to 0. In {a {b} \} c} the depth goes 1, 2, 1,
    // the escaped brace is stepped over, and the last one closes the word.
    int depth = 0;
    for (; p < s.size(); ++p) {
      if (s[p] == '\\' && p + 1 < s.size()) {
        ++p;
        continue;
      }
      if (s[p] == '{') ++depth;
      if (s[p] == '}' && --depth == 0) break;
    }
    if (p >= s.size()) throw ScriptError("unbalanced braces from offset " + std::to_string(start));
    ++p;
  } else if (s[p] == '"') {
    // A backslash at the very end carries p past the text, which the check below reports as an
    // unterminated quote.
    for (++p; p < s.size() && s[p] != '"'; ++p)
      if (s[p] == '\\') ++p;
    if (p >= s.size()) throw ScriptError("unterminated quote from offset " + std::to_string(start));
    ++p;
  } else {
    while (p < s.size() && !isBlank(s[p])) {
      if (s[p] == '\\') ++p;
      ++p;
    }
    // A trailing backslash makes the loop step one too far: for a three-character word ending in
    // one, p becomes 4 and is brought back to 3.
    p = std::min(p, s.size());
  }
  DD::Image::Knob::Script_List list(s.substr(pos, p - pos).c_str());
  if (list.size() != 1) throw ScriptError("unreadable word at offset " + std::to_string(start));
  out.text = list[0];
  pos = p;
  out.end = p;
  return true;
}

// True when the text holds one word and nothing but blanks after it: {1 2} passes, while 1 2 and
// an empty text do not.
bool readsAsOneWord(const std::string& text) {
  try {
    size_t pos = 0;
    Token t;
    if (!nextToken(text, pos, t)) return false;
    // A leading @ is refused even if it parses, since the reader could take the value's own
    // characters for a length prefix.
    if (!text.empty() && text[0] == '@') return false;
    Token extra;
    return !nextToken(text, pos, extra);
  } catch (const ScriptError&) {
    return false;
  }
}

// Letters, digits, underscores and dots go out bare. An empty name is quoted, so that it still
// takes up a word on its line.
std::string nameWord(const std::string& name) {
  bool plain = !name.empty() && name != "-";
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) plain = false;
  return plain ? name : detail::quoteWord(name);
}

}  // namespace

std::string writeScript(const std::vector<DD::Image::Node*>& nodes, std::vector<std::string>* diagnostics) {
  std::ostringstream os;
  os << "ndkscript 1\n";
  for (DD::Image::Node* n : nodes) {
    os << "node " << nameWord(n->className()) << ' ' << nameWord(n->name()) << '\n';
    os << " inputs {";
    for (int i = 0; i < n->inputCount(); ++i) {
      if (i) os << ' ';
      DD::Image::Node* in = n->input(i);
      os << (in ? nameWord(in->name()) : std::string("-"));
    }
    os << "}\n";
    for (DD::Image::Knob* k : n->knobs()) {
      // A knob without a script form (a store of the session) is never
      // written, whatever not_default() says.
      if (k->name().empty() || k->flag(DD::Image::Knob::DO_NOT_WRITE) || !k->not_default() ||
          !k->hasScriptForm())
        continue;
      std::ostringstream value;
      k->to_script(value, nullptr, true);
      std::string word = value.str();
      if (!readsAsOneWord(word)) {
        std::ostringstream raw;
        // Unquoted this time: the byte count marks the end of the word, and the reader hands
        // exactly these bytes on as the knob value.
        k->to_script(raw, nullptr, false);
        word = "@" + std::to_string(raw.str().size()) + ":" + raw.str();
        if (diagnostics)
          diagnostics->push_back(n->name() + "." + k->name() +
                                 ": script text is not one word; written length-prefixed");
      }
      os << " knob " << nameWord(k->name()) << ' ' << word << '\n';
    }
    os << "end\n";
  }
  return os.str();
}

std::vector<ScriptNode> readScript(const std::string& text) {
  std::vector<ScriptNode> nodes;
  size_t pos = 0;
  Token t;
  // Running out of text is an error here, while the loop over nodes takes it as the normal end. A
  // script cut off inside a node therefore throws.
  auto expect = [&](const char* what) {
    if (!nextToken(text, pos, t)) throw ScriptError(std::string("script ends where ") + what + " was expected");
    return t.text;
  };
  if (expect("the header") != "ndkscript" || expect("the version") != "1")
    throw ScriptError("not an ndkscript of version 1");
  while (nextToken(text, pos, t)) {
    if (t.text != "node") throw ScriptError("expected \"node\", found \"" + t.text + "\"");
    ScriptNode node;
    node.className = expect("a node class");
    node.name = expect("a node name");
    while (true) {
      const std::string key = expect("\"end\"");
      if (key == "end") break;
      if (key == "inputs") {
        // The outer braces are already gone, so this splits the names themselves. "a - b" gives
        // three entries with the middle one empty, which keeps each name at its input's position.
        DD::Image::Knob::Script_List list(expect("the input list").c_str());
        if (list.size() < 0) throw ScriptError("unreadable input list of " + node.name);
        for (int i = 0; i < list.size(); ++i)
          node.inputs.emplace_back(std::string(list[i]) == "-" ? std::string() : std::string(list[i]));
      } else if (key == "knob") {
        // Read in two statements because the order in which a call's arguments are evaluated is
        // not fixed, and the name comes first in the text.
        std::string name = expect("a knob name");
        std::string value = expect("a knob value");
        node.knobs.emplace_back(std::move(name), std::move(value));
      } else {
        throw ScriptError("unexpected \"" + key + "\" in node " + node.name);
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace ndk
