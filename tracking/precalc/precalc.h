#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/opencv_fwd.h"

namespace cn::threading {
class ThreadPool;
template <typename T>
class SharedFuture;
}  // namespace cn::threading

namespace ot::precalc {

// Tuning of the clip analysis. The defaults are the analysis the plug-in
// runs (and that its analysis files hold); a program with a known clip may
// trade density and flow precision for time. Every field below its valid
// range falls back to the default.
struct AnalysisSettings {
  // Least distance in pixels between the corners of a frame; -1: the
  // default floor(sqrt(width * height / 50000)) (2 for 640 x 480).
  int minDistance = -1;
  // Highest pyramid level searched for new corners; -1: minDistance / 5 + 2
  // (or the image's highest level, when lower). A level beyond the image's
  // highest (floor(log2) of its shorter side) is refused.
  int detectionLevels = -1;
  // The Lucas-Kanade flow: window side in pixels (odd, >= 5), highest
  // pyramid level (>= 0), iteration cap (>= 1) and the update under which
  // a point's iteration stops (pixels, > 0).
  int flowWindow = 31;
  int flowLevels = 4;
  int flowIterations = 100;
  float flowEpsilon = 0.001f;
};

// What the clip analysis asks of its caller. Every call comes on the thread
// that called calculate(), never from a worker.
class CalculationClient {
 public:
  virtual ~CalculationClient();

  // Progress in [0, 1) and a message for the user ("%d frames left. %s pass:
  // %d/%d"); false asks the analysis to stop.
  virtual bool onProgress(double fraction, const std::string& message) = 0;

  // Fills `image` with the frame's 8-bit single-channel analysis image of the
  // analysed size (see math::preprocessForBetterPrecalc). false: the image is
  // not available, and the analysis stops.
  virtual bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) = 0;
};

// Analyses frames firstFrame..lastFrame (inclusive) of a clip into the
// analysis file at `path` (see analysis_file.h): a forward pass from the
// first to the last frame, then a backward pass from the last to the first.
// The first frame of a pass gets freshly detected corners; every later frame
// gets the previous frame's features carried by forward-backward optical
// flow, merged with its own new corners; each frame's list is one entry.
// While a worker tracks frame f, the caller's thread loads frame f + 1.
//
// The file at `path` is replaced only when the analysis completes. A run
// that the client stops (onProgress or loadImageAt answering false) returns
// normally; it leaves a previous file at the path untouched, and where there
// was none, writes the entries finished so far without "HEADER".
//
// Throws CalculationException: "Failed to save the analysis. Please check
// the file name" when the file cannot be written (an unwritable path shows
// after the first frame was analysed); for an image of the wrong size or
// type; for invalid sizes, an empty range or a detection level beyond the
// image's pyramid (before any work); and when the tracking of a
// frame fails (the worker's error, wrapped). Exceptions from the client
// pass through. In every failure the previous file stays as it was.
//
// The per-frame work runs on `pool` (the process-wide pool by default); a
// pool of one thread is enough.
void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client);
void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client, cn::threading::ThreadPool& pool);
// The same with other settings than the defaults.
void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client, const AnalysisSettings& settings);

namespace details {

// calculate() with a pool and settings both chosen.
void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client, cn::threading::ThreadPool& pool,
               const AnalysisSettings& settings);

// Waits for the per-frame task of `frame` and takes its list. A failure
// inside the task (flow, detection, merge) ends the run as a
// CalculationException naming the frame and the cause, so that a stale list
// is never written in its place.
std::vector<FeatureInfo> takeTaskResult(
    const cn::threading::SharedFuture<std::vector<FeatureInfo>>& task, std::int64_t frame);

}  // namespace details

}  // namespace ot::precalc
