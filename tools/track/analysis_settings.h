#pragma once

// The settings of corvanta_track's clip analysis for a frame size, and how
// an analysis file's record (what it was made of) differs from the one a
// run wants.

#include <string>

#include "tracking/precalc/precalc.h"

namespace ot::track {

// The program's analysis for frames of a size: corners at least 8 pixels
// apart at 640 x 480 (scaled with the frame's diagonal; at most a sixteenth
// of the plug-in's corner density), a 21-pixel flow window over 4 pyramid
// levels, at most 30 iterations or an update under 0.01 pixels. On the
// ViSP cube this tracks as well as the plug-in's settings (edge score 1.73
// against 1.80 px over 60 frames without edge refinement) at a tenth of the
// time.
ot::precalc::AnalysisSettings analysisSettingsFor(int width, int height);

// How an analysis file's record (`found`, as kept beside the file) differs
// from the record this run's clip and settings would have (`wanted`): which
// of the frames, their size, their pixels and the analysis settings differ,
// each with the file's value and this run's; "" when they agree.
std::string analysisRecordDifference(const std::string& wanted, const std::string& found);

}  // namespace ot::track
