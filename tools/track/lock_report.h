#pragma once

// Whether a tracked run stayed on the object: every frame judged by the
// image alone (the edge score of its pose against a threshold in pixels
// that grows with the frame's size), never relative to another frame, so a
// start pose that misses the object is reported, not taken as the norm.

#include <string>
#include <vector>

namespace ot::track {

struct LockReport {
  double thresholdPx = 0.0;     // for this frame size
  int frames = 0;               // frames judged
  int locked = 0;               // of them, at or under the threshold
  bool firstLocked = false;     // the first frame (the start pose) is
  std::vector<int> unlocked;    // frame numbers, in order
  bool allLocked() const { return frames > 0 && locked == frames; }
  // One line, e.g. "locked: 30 of 30 frames (edge score at most 5.00 px)",
  // naming the first unlocked frames and saying when the first one fails.
  std::string text() const;
};

// The threshold for frames of a size: `pxAt640x480` pixels at 640 x 480,
// scaled with the frame's diagonal.
double lockThreshold(int width, int height, double pxAt640x480);

// `frameNumbers[i]` and `edgeScores[i]` per frame, the start first; a
// non-finite score (a frame without a pose) is never locked.
LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<double>& edgeScores,
                     double thresholdPx);

}  // namespace ot::track
