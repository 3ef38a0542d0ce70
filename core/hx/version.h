#pragma once

#include <string>

namespace hx {

struct Version {
  int majorNumber = 0;
  int minorNumber = 0;
  int patchNumber = 0;
};

// The library's version: 1.5.6.
Version version();
// "1.5.6".
std::string versionString();
// When this library was built: the compiler's date text, a comma and a
// blank, and its time text, e.g. "Nov 13 2019, 17:55:05".
std::string buildTimestampString();

}  // namespace hx
