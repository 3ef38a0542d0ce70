#pragma once

#include <string>

#include "tests/tracking/executor/support/rendered_clip.h"

namespace trackers::test {

// The rendered duck clip of the tracking tests, frames 0 .. 30 at 192 x 144,
// turning 25 degrees, analysed once per process into a temporary file.
struct DuckClip {
  ot::tracking::test::RenderedClip clip;
  std::string analysisPath;
};
const DuckClip& duckClip();

}  // namespace trackers::test
