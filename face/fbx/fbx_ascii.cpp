// ASCII FBX: "Name: value, value, ... {" records, one per line, with
// children in braces; ';' starts a comment. Values are numbers, quoted
// strings or bare words; a value list may continue on the next line after a
// comma. FBX 7 writes arrays as "*N { a: v, v, ... }".
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "face/fbx/detail/fbx_io.h"
#include "face/fbx/fbx_document.h"

namespace mn::fbx::detail {
namespace {

// Bounds the recursion between readNodes and readNode, so deeply nested braces end in an FbxError
// instead of exhausting the stack.
constexpr std::size_t MAX_DEPTH = 64;

// Key is a word with ':' directly after it, and Count is '*' with its digits. Newline is a token
// of its own because the end of a line can end a value list.
enum class TokenKind { End, Newline, Key, Word, String, Comma, Open, Close, Count };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;
  std::size_t line = 0;
};

// Splits the text into tokens on demand with one token of lookahead. It keeps a reference to the
// text, so the string must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  // The reference points at the single lookahead slot, so the token it shows is gone after next()
  // and replaced by the following peek(). Copy the kind or take the token before moving on.
  const Token& peek() {
    if (!hasPeeked_) {
      peeked_ = lex();
      hasPeeked_ = true;
    }
    return peeked_;
  }

  Token next() {
    peek();
    hasPeeked_ = false;
    return std::move(peeked_);
  }

  void skipNewlines() {
    while (peek().kind == TokenKind::Newline) next();
  }

 private:
  // The cast to unsigned char is needed because std::isspace is undefined for negative values,
  // which bytes of UTF-8 text can have where char is signed.
  static bool isWordChar(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != ',' && c != '{' && c != '}' &&
           c != ':' && c != '"' && c != ';';
  }

  Token lex() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '\n') {
        ++pos_;
        // The token carries the number of the line it ends; the counter moves on afterwards.
        return {TokenKind::Newline, {}, line_++};
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
    if (pos_ >= text_.size()) return {TokenKind::End, {}, line_};
    const char c = text_[pos_];
    if (c == ',') return ++pos_, Token{TokenKind::Comma, ",", line_};
    if (c == '{') return ++pos_, Token{TokenKind::Open, "{", line_};
    if (c == '}') return ++pos_, Token{TokenKind::Close, "}", line_};
    if (c == '"') {
      // There are no escape sequences: the next quote ends the string. A string may span lines, so
      // its newlines are counted below to keep later error messages right, while the token keeps
      // the line where it opened.
      const std::size_t end = text_.find('"', pos_ + 1);
      if (end == std::string::npos) throw FbxError("unterminated string on line " + std::to_string(line_));
      Token token{TokenKind::String, text_.substr(pos_ + 1, end - pos_ - 1), line_};
      for (std::size_t i = pos_; i < end; ++i)
        if (text_[i] == '\n') ++line_;
      pos_ = end + 1;
      return token;
    }
    if (c == '*') {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
      // The text holds the digits without '*' and may be empty; readArray rejects that case.
      Token token{TokenKind::Count, text_.substr(pos_ + 1, end - pos_ - 1), line_};
      pos_ = end;
      return token;
    }
    if (c == ':') throw FbxError("unexpected ':' on line " + std::to_string(line_));
    std::size_t end = pos_;
    while (end < text_.size() && isWordChar(text_[end])) ++end;
    Token token{TokenKind::Word, text_.substr(pos_, end - pos_), line_};
    pos_ = end;
    // The colon must touch the word. In "a :" the word ends at the space, and the lone colon then
    // throws on the next call.
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      token.kind = TokenKind::Key;
    }
    return token;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  bool hasPeeked_ = false;
  Token peeked_;
};

[[noreturn]] void unexpected(const Token& token, const char* expected) {
  throw FbxError(std::string("expected ") + expected + " on line " + std::to_string(token.line) +
                 (token.text.empty() ? std::string() : ", found '" + token.text + "'"));
}

// A number when the whole word is one; integral values also fill `ints`.
bool parseNumber(const std::string& word, Property& p) {
  const char* first = word.data();
  const char* last = word.data() + word.size();
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over.
  if (first != last && *first == '+') ++first;
  std::int64_t integer = 0;
  // Integers are tried first so that 64-bit ids stay exact. "12" fills both lists, while "1.5"
  // stops at the dot, fails the end check and is parsed again as a double. An integer too large
  // for 64 bits also ends up as a double.
  auto [intEnd, intEc] = std::from_chars(first, last, integer);
  if (intEc == std::errc() && intEnd == last) {
    p.type = 'L';
    p.ints.push_back(integer);
    p.reals.push_back(static_cast<double>(integer));
    return true;
  }
  double real = 0.0;
  auto [realEnd, realEc] = std::from_chars(first, last, real);
  if (realEc == std::errc() && realEnd == last) {
    p.type = 'D';
    p.reals.push_back(real);
    return true;
  }
  return false;
}

// Recursive descent over the tokens: readNodes collects a list of records, and readNode reads one
// record and calls readNodes for the braces after it.
class Parser {
 public:
  explicit Parser(const std::string& text) : lexer_(text) {}

  // Records until '}' (consumed by the caller) or the end of the text.
  void readNodes(std::vector<Node>& out, std::size_t depth, bool nested) {
    if (depth > MAX_DEPTH) throw FbxError("nodes nested deeper than " + std::to_string(MAX_DEPTH));
    while (true) {
      lexer_.skipNewlines();
      const Token& token = lexer_.peek();
      if (token.kind == TokenKind::End) {
        if (nested) throw FbxError("unexpected end of file inside a node");
        return;
      }
      if (token.kind == TokenKind::Close) {
        if (!nested) unexpected(token, "a node name");
        return;
      }
      if (token.kind != TokenKind::Key) unexpected(token, "a node name");
      out.push_back(readNode(depth));
    }
  }

 private:
  Node readNode(std::size_t depth) {
    Node node;
    // readNodes has already checked that this token is a Key.
    node.name = lexer_.next().text;
    // Values separated by commas; a list may continue on the next line after
    // a comma, and FBX 6 (and embedded content) starts continuation lines
    // with the comma. Empty values between commas are skipped.
    while (true) {
      // A Key also ends the list, so another record may start on the same line. The kind is copied
      // because the calls below overwrite the lookahead token.
      const TokenKind kind = lexer_.peek().kind;
      if (kind == TokenKind::Comma) {
        lexer_.next();
        lexer_.skipNewlines();
        continue;
      }
      if (kind == TokenKind::Newline || kind == TokenKind::Open || kind == TokenKind::Close ||
          kind == TokenKind::End || kind == TokenKind::Key)
        break;
      node.properties.push_back(readValue());
      // Looking past the line end finds a continuation that starts with a comma, or an opening
      // brace on the next line. Newlines consumed in vain do no harm, since readNodes skips them
      // between records anyway.
      lexer_.skipNewlines();
      if (lexer_.peek().kind != TokenKind::Comma) break;
    }
    if (lexer_.peek().kind == TokenKind::Open) {
      lexer_.next();
      readNodes(node.children, depth + 1, true);
      // A nested readNodes returns only with '}' as the next token and throws at the end of the
      // text, so this always takes the brace.
      lexer_.next();  // '}'
    }
    return node;
  }

  Property readValue() {
    Token token = lexer_.next();
    Property p;
    switch (token.kind) {
      case TokenKind::String:
        p.type = 'S';
        p.text = std::move(token.text);
        return p;
      case TokenKind::Word:
        // A bare word that is no number is kept as a string property, just like quoted text.
        if (!parseNumber(token.text, p)) {
          p = Property();
          p.type = 'S';
          p.text = std::move(token.text);
        }
        return p;
      case TokenKind::Count:
        return readArray(token);
      default:
        unexpected(token, "a value");
    }
  }

  // "*N { a: v, v, ... }": exactly N values.
  Property readArray(const Token& countToken) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(countToken.text.data(),
                                           countToken.text.data() + countToken.text.size(), declared);
    if (countToken.text.empty() || ec != std::errc() || end != countToken.text.data() + countToken.text.size())
      unexpected(countToken, "an array length");
    lexer_.skipNewlines();
    if (lexer_.peek().kind != TokenKind::Open) unexpected(lexer_.peek(), "'{' after an array length");
    lexer_.next();
    lexer_.skipNewlines();
    Property p;
    // Every ASCII array gets this type, even one of whole numbers; the integer copy in `ints` is
    // what keeps large ids exact.
    p.type = 'd';
    bool integral = true;
    if (lexer_.peek().kind == TokenKind::Key) {
      const Token key = lexer_.next();
      if (key.text != "a") unexpected(key, "'a:' in an array");
      lexer_.skipNewlines();
      while (lexer_.peek().kind == TokenKind::Word) {
        const Token word = lexer_.next();
        Property value;
        if (!parseNumber(word.text, value)) unexpected(word, "a number in an array");
        p.reals.push_back(value.reals.front());
        // Integers are collected until the end even after a real value has turned up; the list is
        // dropped as a whole below.
        if (value.ints.empty()) integral = false;
        else p.ints.push_back(value.ints.front());
        lexer_.skipNewlines();
        if (lexer_.peek().kind != TokenKind::Comma) break;
        lexer_.next();
        lexer_.skipNewlines();
      }
    }
    lexer_.skipNewlines();
    if (lexer_.peek().kind != TokenKind::Close) unexpected(lexer_.peek(), "'}' closing an array");
    const std::size_t line = lexer_.next().line;
    // The declared length is only compared after reading and never used to reserve memory, so a
    // huge number in the text allocates nothing.
    if (p.reals.size() != declared)
      throw FbxError("array on line " + std::to_string(line) + " declares " +
                     std::to_string(declared) + " values and holds " +
                     std::to_string(p.reals.size()));
    // For "1,2.5" `ints` would hold just the 1, and Property::toInts would return that short list.
    // With it cleared, toInts goes through the reals and reports 2.5 as not an integer.
    if (!integral) p.ints.clear();
    return p;
  }

  Lexer lexer_;
};

}  // namespace

// Reads the whole text as one top-level list, then looks up the version in the tree. Without a
// whole-number FBXVersion under FBXHeaderExtension, the document keeps its initial version.
Document parseAscii(const std::string& text) {
  Document document;
  Parser(text).readNodes(document.nodes, 0, false);
  for (const Node& node : document.nodes) {
    if (node.name != "FBXHeaderExtension") continue;
    if (const Node* version = node.child("FBXVersion"); version && !version->properties.empty() &&
                                                        !version->properties[0].ints.empty())
      document.version = static_cast<std::uint32_t>(version->properties[0].ints[0]);
  }
  return document;
}

}  // namespace mn::fbx::detail
