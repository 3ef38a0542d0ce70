#pragma once

// The run's analysis: the settings chosen, the record kept beside an
// analysis file, whether an existing file serves, and the analysis made.

#include <atomic>
#include <iosfwd>
#include <memory>
#include <string>

#include "tools/track/detail/run_input.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_run.h"
#include "tools/track/outputs/users_file.h"
#include "tracking/precalc/precalc.h"

namespace ot::track::detail {

// The analysis settings: the plug-in's or the frame size's, with the
// options' non-zero fields over them.
ot::precalc::AnalysisSettings chosenSettings(const TrackOptions& o, int width, int height);

// What an analysis file was made of, as kept in the record beside it.
std::string analysisRecord(const Input& in, const ot::precalc::AnalysisSettings& s);

// Whether the analysis file there serves as it is, or why it is made anew.
struct AnalysisPlan {
  bool reuse = false;
  std::string why;  // why an existing file is made anew; empty when there is none
  // The file reused, held open from its check on: the tracking reads the
  // file checked, whatever is at its name by then.
  std::shared_ptr<UsersFile> file;
};

// Throws InputError for an analysis file the user named (--analysis) that
// does not fit the clip, unless asked to make it anew (--reanalyse): a
// file one names is not replaced unasked. The program's own analysis.zip
// in the output folder is made anew when it does not fit, and when it or
// its record is not a regular file of the user's own (another account's
// in a shared folder, a link, a FIFO), saying why. Both are read through
// the handles they were checked by (UsersFile).
AnalysisPlan planAnalysis(const TrackOptions& o, const Input& in, const std::string& record);

// Analyses the clip into the analysis file, staged in `files` (moved into
// place with the run's other files when it ends), or reuses the file there
// as `plan` says. Returns the path the tracking reads the analysis from;
// empty when stopped.
std::string analyse(const TrackOptions& o, const Input& in, const AnalysisPlan& plan,
                    const std::string& record, StagedFiles& files, std::ostream& log,
                    const std::atomic<bool>* stop, TrackSummary& summary);

}  // namespace ot::track::detail
