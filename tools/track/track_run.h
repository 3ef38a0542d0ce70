#pragma once

// The tracking job of corvanta_track: reads a clip, analyses it, tracks a
// rigid mesh through it from the first frame's pose and writes the results.

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/track/track_io.h"

namespace ot::track {

struct TrackOptions {
  // An image-file pattern with one printf integer field ("image%04d.pgm"),
  // or a video file OpenCV reads.
  std::string frames;
  int first = 0;        // first frame number of a pattern
  int last = -1;        // last frame number (inclusive); -1: up to the first missing file
  Intrinsics intrinsics;
  bool estimateFocal = false;  // fx is the start value; fy follows fx's ratio
  bool centreWhenNegative = false;  // cx, cy < 0: the frame's centre
  bool edgeRefine = false;     // refine each solved pose on the image's edges
  std::string mesh;
  Pose start;                  // of the first frame
  std::string outDir;          // analysis.zip, track.csv, overlays, chart.png
  int overlayEvery = 25;       // 0: none; the first and last frames always get one
  bool printFrames = true;     // one line per frame on the log
};

struct TrackSummary {
  int framesRead = 0;
  int framesTracked = 0;       // including the first
  bool stopped = false;        // by the stop flag
  double analysisSeconds = 0.0;
  double trackingSeconds = 0.0;
  std::vector<FrameRow> rows;  // first frame included
};

// Throws InputError for bad input (missing or unreadable frame, a mesh that
// does not parse, intrinsics out of range, a start pose behind the camera,
// an output folder that cannot be written) before any analysis starts.
// `stop` set (e.g. by SIGINT) ends the run early; everything written so far
// stays (the CSV rows, overlays, and a chart of the rows so far).
TrackSummary runTrack(const TrackOptions& options, std::ostream& log,
                      const std::atomic<bool>* stop = nullptr);


}  // namespace ot::track
