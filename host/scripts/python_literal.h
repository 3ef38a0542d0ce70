#pragma once

#include <string>

namespace scripts {

// `text` as one single-quoted Python string literal, quotes included:
// backslashes and single quotes are escaped, line feeds, carriage returns
// and tabs become \n, \r and \t, other control bytes \xHH. Well-formed
// UTF-8 sequences pass unchanged (the text stays readable and Python reads
// them as the characters they encode); every other byte from 0x80 up
// becomes \xHH, which Python reads as the character U+00HH (the Latin-1
// reading), so the literal is always valid UTF-8 source. Read back by a
// bytes-level parser, the literal gives exactly the bytes of `text`.
// Whatever `text` holds, the literal neither ends early nor runs as code.
std::string pythonStringLiteral(const std::string& text);

}  // namespace scripts
