#include "host/scripts/python_literal.h"

#include <cstdio>

namespace scripts {
namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0
// when none does: overlong forms, UTF-16 surrogates (U+D800..U+DFFF), code
// points above U+10FFFF and cut sequences are ill-formed (RFC 3629, the
// rules Python's source decoder applies).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return length;
}

void appendHexEscape(std::string& out, unsigned char u) {
  char buffer[5];
  std::snprintf(buffer, sizeof(buffer), "\\x%02x", u);
  out += buffer;
}

}  // namespace

std::string pythonStringLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          appendHexEscape(out, u);
        } else if (u < 0x80) {
          out += c;
        } else if (const std::size_t length = utf8SequenceLength(text, i)) {
          out.append(text, i, length);
          i += length - 1;
        } else {
          appendHexEscape(out, u);
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace scripts
