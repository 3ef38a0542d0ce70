#pragma once

#include <string>

namespace scripts {

// `text` as one single-quoted Python string literal, quotes included, that
// evaluates to exactly the bytes of `text`: backslashes and single quotes
// are escaped, line feeds, carriage returns and tabs become \n, \r and \t,
// other control bytes \xHH. Bytes from 0x80 up pass unchanged (UTF-8 text
// stays readable). Whatever `text` holds, the literal neither ends early
// nor runs as code.
std::string pythonStringLiteral(const std::string& text);

}  // namespace scripts
