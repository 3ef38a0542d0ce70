/*
 * Turns a tracking run's rows and counters into the text a user reads: the tail of a frame's line,
 * and a closing summary. One pass over the rows sorts their figures into separate lists, from
 * which the medians and extremes are then taken by rank, so a figure that was not measured has to
 * be dropped before it reaches a list. The lock verdict is left to judgeLock, which gets the frame
 * numbers and flags side by side. Both writers change the stream's number format as they go and
 * put back the default float notation at the end, but not the precision.
 */
#include "tools/track/track_summary.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

#include "tools/track/detail/run_common.h"

namespace ot::track {
namespace {

using detail::count;

// Picks by nearest rank from a sorted copy, without interpolating, so the result is a value that
// occurred. With 4 values, q 0.5 gives int(1.5 + 0.5) = 2, the upper of the middle two; q 0 gives
// the smallest and q 1 the largest. An empty list gives NAN. Values must not be NaN, which has no
// place in the sort's ordering.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

// Ends the line it writes to, so whatever comes before these columns must be on the stream
// already. Precision sticks from one number to the next, so each column sets its own; a column put
// in between must do so too.
void writePoseColumns(std::ostream& out, const FrameRow& row, bool withTruth) {
  out << "  edge " << std::fixed << std::setprecision(2) << row.edgeScore << " px  support "
      << std::setprecision(0) << row.edgeSupportPct << "%"
      << (row.locked ? ""
          : row.notLockedWhy.empty() ? " (not locked)"
                                     : " (not locked: " + row.notLockedWhy + ")")
      << "  t ("
      << std::setprecision(4) << row.pose.translation.x << ", " << row.pose.translation.y << ", "
      << row.pose.translation.z << ")  focal " << std::setprecision(1) << row.focal;
  if (row.status != RowStatus::Key) out << "  " << std::setprecision(1) << row.milliseconds << " ms";
  if (withTruth) {
    // With truth in use, an error that is not finite stands for a frame without a truth pose, and
    // the words take the place of the numbers.
    if (std::isfinite(row.rotationErrorDeg))
      out << "  error " << std::setprecision(3) << row.rotationErrorDeg << " deg "
          << std::setprecision(5) << row.translationError;
    else
      out << "  (no truth)";
  }
  out << "\n" << std::defaultfloat;
}

// The two lists run in parallel, one entry per row, lost frames included.
LockReport lockOf(const TrackSummary& s) {
  std::vector<int> numbers;
  std::vector<bool> locked;
  for (const FrameRow& r : s.rows) {
    numbers.push_back(r.frame);
    // A lost row counts as not locked whatever its flag says.
    locked.push_back(r.status != RowStatus::Lost && r.locked);
  }
  return judgeLock(numbers, locked);
}

void writeSummary(std::ostream& out, const TrackSummary& s, const std::string& outDir) {
  std::vector<double> median, edge, support;
  std::vector<int> lost;
  int tracked = 0;
  for (const FrameRow& r : s.rows) {
    if (r.status == RowStatus::Lost) {
      lost.push_back(r.frame);
      continue;
    }
    // Only tracked rows give a feature error, while keyframes still count in the edge score and
    // support lists below.
    if (r.status == RowStatus::Tracked) {
      ++tracked;
      if (std::isfinite(r.medianError)) median.push_back(r.medianError);  // unknown: left out
    }
    edge.push_back(r.edgeScore);
    if (std::isfinite(r.edgeSupportPct)) support.push_back(r.edgeSupportPct);  // else not judged
  }
  // Keyframes are what remains: 100 rows with 95 tracked and 3 lost leave 2. A new row status
  // would be counted here as a keyframe unless it is subtracted as well.
  const int keys = int(s.rows.size()) - tracked - int(lost.size());
  const int first = s.rows.empty() ? 0 : s.rows.front().frame;
  out << std::fixed << std::setprecision(2) << "summary: ";
  // Returning here lets the code below read rows.front() without a check of its own.
  if (s.rows.empty()) {
    out << "stopped while the frames were checked; nothing was written\n" << std::defaultfloat;
    return;
  }
  if (s.analysisStopped) {
    out << "stopped during the analysis (" << count(s.analysedForward, "frame") << " of "
        << s.framesRead << " handed to its forward pass";
    if (s.analysedBackward > 0) out << ", " << s.analysedBackward << " to its backward pass";
    out << "; it starts over on the next run); nothing tracked beyond the start frame "
        << first << "\n";
  } else {
    const int automatic = int(s.keysAutomatic.size());
    const int given = keys - automatic;
    out << count(s.framesRead, "frame") << " from frame " << first << ": "
        << count(given, "keyframe") << " at the given pose" << (given == 1 ? "" : "s");
    // With edge refinement a keyframe's row may hold its refined pose.
    const std::vector<int>& refined = s.keysRefined;
    // When the refined keyframes number at least the given ones, one phrase covers them all.
    // Otherwise the frames are named: 2 given with only frame 0 refined prints ", frame 0's
    // refined on the image's edges".
    if (!refined.empty() && int(refined.size()) >= given) {
      out << " refined on the image's edges";
    } else if (!refined.empty()) {
      out << ", frame";
      for (std::size_t i = 0; i < refined.size(); ++i) out << (i ? ", " : " ") << refined[i];
      out << "'s refined on the image's edges";
    }
    if (automatic > 0) {
      out << ", " << count(automatic, "automatic keyframe") << " (frame" << (automatic == 1 ? "" : "s");
      for (int i = 0; i < automatic; ++i) out << (i ? ", " : " ") << s.keysAutomatic[std::size_t(i)];
      out << ")";
    }
    out << ", " << tracked << " tracked, " << lost.size() << " lost";
    if (!lost.empty()) {
      out << " (frame" << (lost.size() == 1 ? " " : "s ");
      // Ten numbers at most, so a badly failed clip does not flood the line; 12 lost frames print
      // ten and then ", ...".
      for (std::size_t i = 0; i < lost.size() && i < 10; ++i) out << (i ? ", " : "") << lost[i];
      out << (lost.size() > 10 ? ", ...)" : ")");
    }
    if (s.stopped) out << "; stopped before the end, after " << s.rows.size() << " of " << s.framesRead << " frames";
    out << "\n";
  }
  if (!median.empty())
    out << "feature error median " << percentile(median, 0.5) << " px, max "
        << percentile(median, 1.0) << " px\n"
        << "  (how far the tracked features lie from where the pose puts them, plus the error\n"
           "  each feature carried over from the frame where it was first found; it grows on\n"
           "  long turns even while the overlays stay aligned: judge the fit by the edge support)\n"
        << (s.betweenKeys ? "  (between two keyframes, each frame's is that of the pass trusted more there)\n"
                          : "");
  if (!edge.empty()) {
    const double edge0 = s.rows.front().edgeScore;
    out << "edge score (mean distance from the drawn model edges to the image's edges) frame "
        << first << " " << edge0 << " px";
    if (edge.size() > 1)
      out << ", median " << percentile(edge, 0.5) << " px, max " << percentile(edge, 1.0) << " px";
    out << "\n";
  }
  if (!support.empty()) {
    out << "edge support (drawn edges on image edges, less those beside them) ";
    // The first frame is left out when its support was not judged, and the median then opens the
    // list without a comma.
    const bool firstJudged = std::isfinite(s.rows.front().edgeSupportPct);
    out << std::setprecision(0);
    if (firstJudged) out << "frame " << first << " " << s.rows.front().edgeSupportPct << "%";
    // Low support is the bad end, so the extreme shown is the smallest value, not the largest as
    // for the errors above.
    if (support.size() > 1)
      out << (firstJudged ? ", " : "") << "median " << percentile(support, 0.5) << "%, least "
          << percentile(support, 0.0) << "%";
    // Back to two decimals for the seconds printed further down.
    out << "\n" << std::setprecision(2);
  }
  if (!s.rows.empty()) out << lockOf(s).text() << "\n";
  if (s.edgeRefinements > 0) {
    out << "edge refinement: " << count(s.edgeRefinements, "pose") << " refined; the unrefined pose kept on "
        << s.edgeGuardFired << ", where the refinement scored worse\n";
    if (!s.edgeAtFeatureLimit.empty())
      out << "  " << count(int(s.edgeAtFeatureLimit.size()), "refined pose")
          << " taken where the tracked features stopped the search (their error at its limit): "
          << "the image and the features disagree there, and those frames are not locked\n";
    if (s.edgeCapped > 0)
      out << "  " << count(s.edgeCapped, "search") << " ended by the safety cap (--edge-cap): "
          << "those poses may differ from run to run\n";
    if (s.edgeMapsPrepared > 0)
      out << "  the image's edge distances made around the predicted pose "
          << (s.betweenKeys ? count(s.edgeMapsPrepared, "time") + ", grown after the solve " +
                                  count(s.edgeMapsGrown, "time")
                            : "on " + count(s.edgeMapsPrepared, "frame") + ", grown after the solve on " +
                                  std::to_string(s.edgeMapsGrown))
          << "\n";
    // The counts are of refinements, not of frames.
    if (s.betweenKeys)
      out << "  (counted per pass: every frame between the two keyframes is refined in each pass)\n";
  }
  // The time per frame is spread over the rows, lost ones included: 2 s of analysis and 8 s of
  // tracking over 100 rows give 100 ms.
  const int worked = std::max(1, int(s.rows.size()));
  out << "analysis ";
  if (s.analysisReused) out << "reused";
  else out << s.analysisSeconds << " s";
  if (s.analysisStopped) out << " until the stop";
  else
    out << ", tracking " << s.trackingSeconds << " s, "
        << 1000.0 * (s.analysisSeconds + s.trackingSeconds) / worked << " ms per frame in all";
  // Only what was measured: the session's node decodes and writes on its own.
  std::vector<std::string> parts;
  std::ostringstream part;
  part << std::fixed << std::setprecision(2);
  if (std::isfinite(s.trackingOutputSeconds)) {
    part << "rows scored and written " << s.trackingOutputSeconds << " s";
    parts.push_back(part.str());
    // Empties the text but keeps the fixed two-decimal format for the next part.
    part.str("");
  }
  if (std::isfinite(s.trackingDecodeSeconds)) {
    part << "frames decoded " << s.trackingDecodeSeconds << " s on every thread";
    parts.push_back(part.str());
  }
  if (s.trackingSeconds > 0.0 && !parts.empty()) {
    out << " (of the tracking: " << parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out << "; " << parts[i];
    out << ")";
  }
  out << "\n";
  std::vector<double> rot, trans;
  // Both error lists are walked by the rotation list's length, so the translation list must be at
  // least as long.
  for (std::size_t i = 0; i < s.rotationErrorDeg.size(); ++i) {
    if (std::isfinite(s.rotationErrorDeg[i])) rot.push_back(s.rotationErrorDeg[i]);
    if (std::isfinite(s.translationError[i])) trans.push_back(s.translationError[i]);
  }
  // Default notation makes the 4 mean significant digits: a translation error of 0.00123456 prints
  // as 0.001235, where two fixed decimals would show 0.00.
  if (!rot.empty())
    out << std::defaultfloat << std::setprecision(4) << "error against truth over "
        << count(long(rot.size()), "frame") << ": rotation median " << percentile(rot, 0.5)
        << " deg, 95th percentile " << percentile(rot, 0.95) << " deg, max "
        << percentile(rot, 1.0) << " deg; translation median " << percentile(trans, 0.5)
        << ", 95th percentile " << percentile(trans, 0.95) << ", max " << percentile(trans, 1.0)
        << " (mesh units, of the mesh's box centre)\n";
  for (const std::string& w : s.warnings) out << "warning: " << w << "\n";
  // A stopped run moves no files into the output folder, so the list of results is skipped.
  if (s.stopped) {
    out << std::defaultfloat;
    return;
  }
  out << "results in " << outDir << ": track.csv, chart.png"
      << (s.rotationErrorDeg.empty() ? "" : ", error.png") << ", overlay_*.png";
  if (!s.analysisPath.empty()) out << ", " << s.analysisPath;
  out << "\n" << std::defaultfloat;
}

}  // namespace ot::track
