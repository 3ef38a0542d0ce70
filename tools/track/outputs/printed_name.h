#pragma once

// A name a run did not make (an entry another account put in an output
// folder, a path through a link of theirs) as a run prints it: on one line,
// and unable to steer the terminal it is printed on.

#include <string>
#include <string_view>

namespace ot::track {

// `text` with every control character escaped: ESC as "\e", newline as
// "\n", carriage return as "\r", tab as "\t", every other byte under 0x20,
// DEL (0x7f) and the C1 controls in UTF-8 (U+0080 to U+009F, which some
// terminals take as ESC sequences) as "\xNN" per byte, and a backslash as
// "\\", so that a printed "\n" can only stand for a newline. Other bytes
// (UTF-8 letters) are kept as they are.
std::string printedName(std::string_view text);

}  // namespace ot::track
