#pragma once

#include <string>
#include <vector>

#include "tools/track/lock/edge_support.h"
#include "tools/track/lock/lock_threshold.h"
#include "tools/track/lock/outline_contrast.h"
#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

// The edge support locks a frame when it is at least kLockSupportPct per
// cent of at least lockMinSamples samples.
constexpr double kLockSupportPct = 55.0;
// 24 samples at 640 x 480 (about 100 px of drawn edges), scaled with the
// diagonal, at least 8.
int lockMinSamples(int width, int height);
bool supportLocks(const EdgeSupport& support, int width, int height);

// At least this share of the support's samples on blank edges (drawn
// where the image shows no line near them at all, EdgeSupport::blank)
// refuses the pose: part of the model is drawn where the object is not.
// A structure that repeats along itself (a fence moved by one post) is
// told from its true pose so: by its ends, drawn over the plain image
// beside the object.
constexpr double kMostBlankShare = 0.05;

// The verdict on one frame's pose: locked when the edge support locks,
// less than kMostBlankShare of it is blank, and the outline shows no more
// contrast beside where it is drawn, as a whole or in part (the outline is
// looked at only when the support locks). Throws InputError unless `grey`
// is a non-empty 8-bit grey image.
struct FrameVerdict {
  EdgeSupport support;
  OutlineContrast outline;
  bool fewSamples = false;  // too little of the drawn edges inside the frame to judge
  bool blank = false;       // kMostBlankShare of the drawn edges or more are blank
  bool locked = false;
  // Why a frame is not locked, for a log line: "" when it is; e.g. "edge
  // support under 55%" or "its outline shows more contrast 42 px off".
  std::string why() const;
};
FrameVerdict judgeFrame(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose);

struct LockReport {
  int frames = 0;             // frames judged
  int locked = 0;             // of them, locked
  bool firstLocked = false;   // the first frame (the start pose) is
  std::vector<int> unlocked;  // frame numbers, in order
  bool allLocked() const { return frames > 0 && locked == frames; }
  // One line, e.g. "locked: 30 of 30 frames (edge support at least 55%,
  // the outline's contrast greatest where it is drawn)",
  // naming the first unlocked frames and saying when the first one fails.
  std::string text() const;
};

// `frameNumbers[i]` and `locked[i]` per frame, the start first.
LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<bool>& locked);

}  // namespace ot::track
