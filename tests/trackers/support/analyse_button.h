#pragma once

#include "ndk/testing/TestHost.h"

namespace trackers::test {

// Presses a tracker node's "analyse" button as a user would. The button's
// host script asks the user for a frame range; the emulated user answers
// first .. last, and the script leaves the range in the node's range knobs
// and presses the hidden run button, which analyses the "bg" input into
// the file named by "analysis_file_name".
void pressAnalyse(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int first, int last);

}  // namespace trackers::test
