#pragma once

#include <string>

namespace ot::track {

// A folder of this test process's own under the temporary folder (test runs
// of other builds on the same machine must not share files), made on first
// use and removed with what it holds at exit.
const std::string& scratch();

}  // namespace ot::track
