#pragma once

// What a tracking run found, frame by frame and in all, and the closing
// lines that tell the user.

#include <cmath>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "tools/track/lock_report.h"
#include "tools/track/track_outputs.h"

namespace ot::track {

struct TrackSummary {
  int width = 0, height = 0;   // of the frames
  int framesRead = 0;
  int framesTracked = 0;       // solved, or given as keyframes; never the lost ones
  int framesLost = 0;          // frames whose solve failed
  bool stopped = false;        // by the stop flag
  bool analysisReused = false; // an earlier analysis file matched the clip
  bool analysisStopped = false;
  // With the analysis stopped: frames handed to it before the stop in its
  // forward pass, then its backward pass (each pass covers the clip).
  int analysedForward = 0, analysedBackward = 0;
  // The output folder by its physical path, as the run wrote into it;
  // empty when stopped while reading the input.
  std::string outDir;
  std::string analysisPath;
  double analysisSeconds = 0.0;
  double trackingSeconds = 0.0;
  // Frames decoded during the tracking (for the refinement and the rows'
  // edge scores), summed over every thread: read ahead (lookAhead), most
  // of it runs beside trackingSeconds rather than within it. And, of
  // trackingSeconds, rows scored and written (edge score, CSV, overlays,
  // log; decoding left out). The rest is the tracking engine's own work,
  // the refinement and its guard included. NaN where not measured.
  double trackingDecodeSeconds = NAN;
  double trackingOutputSeconds = NAN;
  std::vector<FrameRow> rows;  // first frame included; lost frames included as such
  // With truth: per row (NaN where the truth lacks the frame), degrees and
  // mesh units; and the frames of the clip the truth covers.
  std::vector<double> rotationErrorDeg, translationError;
  int truthFrames = 0;
  // Doubts found on the way (e.g. an estimated focal length that wanders),
  // each a sentence; printed as they arise and again in the summary.
  std::vector<std::string> warnings;
  // The edge refinement, when on: frames refined (the keyframes' given poses
  // included), refinements whose pose the image measure (edgeScore) found
  // worse than their start, so that the start stood, and budgeted searches
  // that their safety cap ended.
  int edgeRefinements = 0;
  int edgeGuardFired = 0;
  int edgeCapped = 0;
  // Refined poses taken where the tracked features stopped the search (the
  // pairs' error at the limit it is held to): per such refinement the
  // clip's frame index and the pose. The image and the features disagree
  // there, so such a pose does not lock its frame.
  std::multimap<int, Pose> edgeAtFeatureLimit;
  // Frames whose edge distances were made around the pose predicted for
  // them before their solve, and those of them where a solved or refined
  // pose reached beyond, so that the distances were grown.
  int edgeMapsPrepared = 0;
  int edgeMapsGrown = 0;
  // The keyframes (by frame number) whose given pose the edge refinement
  // replaced; the others' rows hold their given pose.
  std::vector<int> keysRefined;
  // The keyframes (by frame number, ascending) set by the node's automatic
  // keyframe rather than at a given pose.
  std::vector<int> keysAutomatic;
  // Tracked between two keyframes: forward from the first and backward
  // from the last, the passes merged. Every frame between the keys was
  // solved and refined once in each pass, and its row holds the merged
  // pose with the feature error of the pass trusted more there.
  bool betweenKeys = false;
};

// The run's closing lines for the user: frames tracked and lost, the
// measures' medians and maxima, errors against truth, warnings, and the
// files written into `outDir` (none when the run stopped before its end).
void writeSummary(std::ostream& out, const TrackSummary& summary, const std::string& outDir);

// The end of a frame's log line after its status: edge score, edge support
// (and "not locked" where it does not lock), translation, focal length,
// time (not for a keyframe) and, with truth, the errors.
void writePoseColumns(std::ostream& out, const FrameRow& row, bool withTruth);

// Which frames are locked on the object by their own edge support (lost
// frames never are); see lock_report.h.
LockReport lockOf(const TrackSummary& summary);

}  // namespace ot::track
