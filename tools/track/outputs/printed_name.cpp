/*
 * Copies text byte by byte in one pass, turning control characters into visible escapes and
 * looking one byte ahead for those that take two bytes.
 */
#include "tools/track/outputs/printed_name.h"

#include <cstdio>

namespace ot::track {
namespace {

void appendHex(std::string& out, unsigned char byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", byte);
  out += hex;
}

}  // namespace

std::string printedName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\\')
      out += "\\\\";
    else if (c == 0x1b)
      out += "\\e";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      appendHex(out, c);
    else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      appendHex(out, c);
      appendHex(out, next);
      // The second byte is already written: U+009B, bytes c2 9b, gives \xc2\x9b, and without this
      // step 9b would follow raw.
      ++i;
    } else
      out += char(c);
  }
  return out;
}

}  // namespace ot::track
