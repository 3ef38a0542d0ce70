#pragma once

#include <map>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "tests/tracking/executor/support/rendered_clip.h"

// One rigid tracking run through an analysed rendered clip and its errors
// against the clip's truth, shared by the accuracy tests and benchmarks.
namespace ot::tracking {
class Executor;
}  // namespace ot::tracking

namespace ot::tracking::test {

struct TrackedRun {
  bool completed = false;
  std::map<int, glm::mat4> models;  // per tracked frame
  std::map<int, float> focals;      // the result's projection scale (pixels)
  std::map<int, float> metrics;     // the executor's per-frame metric (pixels)
};

// Tracks frames 1 .. N - 1 of `clip` (analysed into `analysisPath`) from
// frame 0's true pose with ot::tracking::Executor, rigid: with
// `estimateFocal` the focal length is solved too (the client keeps
// reporting frame 0's lens), with `edges` each pose is refined on the
// frame's image edges against the mesh's edges. `frames` > 0 stops after
// frame frames - 1. `cullBackFaces` is the engine's back-face culling (the
// tracker nodes' default; the command-line job runs without it).
TrackedRun trackRigid(const RenderedClip& clip, const std::string& analysisPath, bool estimateFocal,
                      bool edges, int frames = 0, bool cullBackFaces = false);

// The same run (frames 1 .. frames - 1, or all) on an executor made by the
// caller (rigid, of the clip's size, without focal length or edges).
TrackedRun trackRigid(const Executor& executor, const RenderedClip& clip, int frames = 0);

// Per-frame errors of a run (frames 1 .. N - 1; a frame without a result
// counts as missing) and their median, 95th percentile and maximum.
struct ErrorSummary {
  std::vector<double> rotationDeg;  // angle of truth^-1 * result's rotation
  std::vector<double> depthShare;   // translation error / true depth
  std::vector<double> focalShare;   // |focal - truth| / truth
  std::vector<double> focalBias;    // (focal - truth) / truth
  int missing = 0;
  double rotationMedian = 0.0, rotationP95 = 0.0, rotationMax = 0.0;
  double depthMedian = 0.0, depthP95 = 0.0, depthMax = 0.0;
  double focalMedian = 0.0, focalP95 = 0.0, focalMax = 0.0;
};
ErrorSummary summarise(const RenderedClip& clip, const TrackedRun& run);

// Nearest-rank percentile (q in [0, 1]) of the values; 0 for none.
double percentile(std::vector<double> values, double q);

}  // namespace ot::tracking::test
