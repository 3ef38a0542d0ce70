/*
 * Takes the place of the host script behind the "analyse" button: a handler for the script's
 * command is registered first, then the press lets it fill the range knobs and start the run.
 */
#include "tests/trackers/support/analyse_button.h"

#include <string>

#include "ndk/Knob.h"
#include "ndk/testing/FakePython.h"

namespace trackers::test {

void pressAnalyse(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int first, int last) {
  host.python().on("_corvanta_run_analysis", [&host, first, last](const std::string&,
                                                                  const std::smatch&) {
    // The node comes from the host's script context, as a real button script finds it.
    ndk::testing::NodeRef n = host.thisNode();
    host.knob(n, "_analysis_first_frame")->set_value(first);
    host.knob(n, "_analysis_last_frame")->set_value(last);
    host.pressFromScript(n, "_run_analysis");
    return ndk::testing::FakePython::Result{true, ""};
  });
  host.press(node, "analyse");
}

}  // namespace trackers::test
