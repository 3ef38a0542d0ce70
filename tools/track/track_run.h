#pragma once

// The tracking job of corvanta_track: reads a clip, analyses it, tracks a
// rigid mesh through it from the first frame's pose and writes the results.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/track/track_summary.h"
#include "tools/track/track_types.h"
#include "tracking/precalc/precalc.h"

namespace ot::track {

struct TrackOptions {
  // An image-file pattern with one printf integer field ("image%04d.pgm"),
  // or a video file OpenCV reads.
  std::string frames;
  int first = 0;        // first frame number of a pattern
  int last = -1;        // last frame number (inclusive); -1: up to the last file
  // A pattern's frames end at the first missing file. Without it, a missing
  // file followed by further frames is refused (a gap, not the clip's end).
  bool stopAtGap = false;
  Intrinsics intrinsics;
  bool estimateFocal = false;  // fx is the start value; fy follows fx's ratio
  bool centreWhenNegative = false;  // cx, cy < 0: the frame's centre
  bool edgeRefine = false;     // refine each solved pose on the image's edges
  // Seconds of the edge refinement's search per frame: the first stage
  // runs at least edgeTime (then ends on its own criteria), and all of it
  // ends by 5 edgeTime. The plug-in gives 0.2; on the ViSP cube and the
  // truth clip (640 x 480) 0.002 aligns as well as 0.02 (edge score median
  // 1.13 px either way): the search's local steps converge within it.
  double edgeTime = 0.002;
  // Hops of the refinement's first stage per frame (25 times as many for a
  // keyframe's given pose): the search then ends on hops, not on the clock,
  // and the same input gives the same poses at any load; edgeCap seconds
  // only stop a runaway search (counted in TrackSummary::edgeCapped). 0:
  // the timed search of edgeTime.
  std::uint64_t edgeHops = 8;
  // The refinement by Gauss-Newton on the edge samples
  // (edges::edjustModelGaussNewton: fixed iterations, no clock) instead of
  // the basin hopping that edgeHops and edgeTime steer.
  bool edgeGaussNewton = true;
  // The borders of open surfaces (edges of one polygon) count as edges of
  // the object (edges::details::MeshOptions::boundaryEdges): a polygon
  // model of separate parts has most of its edges there.
  bool boundaryEdges = true;
  // The refinement's samples leave out what a nearer face of the model
  // hides at the pose being scored (edges::details::MeshOptions::occlusion),
  // as the overlays and the edge score do.
  bool occlusion = true;
  double edgeCap = 1.0;
  // Bytes the edge refinement may take (checkEdgeRefineMemory): a mesh
  // whose refinement needs more is refused before any work. 0: the memory
  // the system has available when the run starts.
  std::uint64_t edgeMemoryBudget = 0;
  // With edge refinement: while a frame's features are solved, its edge
  // distances are made and the next frames read on other threads (not
  // when the process may run on one CPU only). Off, all of it runs in turn
  // on the calling thread; the results are the same.
  bool lookAhead = true;
  std::string mesh;
  Pose start;                  // of the first frame
  // The pose of the last frame, making it a second keyframe: the clip is
  // then tracked forward from the first frame and backward from the last,
  // and the passes merged (each trusted where its reprojection errors are
  // small, handed over smoothly). Refined on the edges like the start.
  std::optional<Pose> endPose;
  std::string outDir;          // analysis.zip, track.csv, overlays, chart.png
  // The analysis file; empty: analysis.zip in outDir. An existing one is
  // reused when the record beside it (<file>.txt) shows it was made of the
  // same frames (count, numbers, size, pixels) with the same settings, and
  // its entries all read; with `reanalyse` it is made anew. Otherwise
  // analysis.zip in outDir is made anew, and a file named here is refused
  // (InputError, saying what differs): it is not replaced unasked.
  std::string analysisFile;
  bool reanalyse = false;
  int overlayEvery = 25;       // 0: the first and last frames only; negative: refused
  bool printFrames = true;     // one line per frame on the log
  // The log is a terminal: the progress is one line redrawn in place.
  // Otherwise it is a plain line at every tenth of the way.
  bool progressInPlace = false;
  // Truth poses (readTruth's CSV) by frame number, if given: each frame's
  // rotation and translation error is logged and charted (error.png).
  std::string truth;
  // The clip analysis: the plug-in's settings, or (by default) settings
  // for the frame size (analysisSettingsFor); fields of `analysis` that are
  // not zero override the chosen ones.
  bool pluginAnalysis = false;
  ot::precalc::AnalysisSettings analysis{0, 0, 0, 0, 0, 0.0f};
};

// Throws InputError for bad input (a missing, unreadable or odd-sized
// frame, a gap in the frame numbers, a mesh that does not parse or, with
// edge refinement, is too large for the memory (edgeMemoryBudget), intrinsics
// out of range, a start pose behind the camera, truth of none of the
// clip's frames, an output folder, or the folder of an analysis file to
// be made, that cannot be written or that another run is writing into, a
// named analysis file that does not fit or that is one of the run's own
// files in the output folder) before any work: every frame is decoded once to check it, none is kept, and the
// analysis and tracking read each frame again when they need it, so
// memory does not grow with the clip. The output folder is used by its
// physical path (summary.outDir). The run's files (CSV, overlays, charts,
// a new analysis and its record) are written aside (StagedFiles) and
// moved into the output folder when it ends, all or nothing; then the
// program's files that an earlier run recorded there and this one did not
// write again (overlays of frames it does not have, say) are removed, and
// no other file. `stop` set (e.g. by SIGINT) ends the run between frames
// with `stopped` in the summary: nothing of it is moved into place, and
// the earlier files stay as they were. A run that throws leaves them so
// too: OutputError for a file that cannot be written (a full disk), moved
// or removed, naming it where the run puts it (".../out/chart.png"), and
// std::exception for a step that fails.
TrackSummary runTrack(const TrackOptions& options, std::ostream& log,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace ot::track
