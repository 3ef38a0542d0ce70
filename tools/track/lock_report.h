#pragma once

// Whether a tracked run stayed on the object: every frame judged by the
// image alone, never relative to another frame, so that a start pose that
// misses the object is reported, not taken as the norm.
//
// A frame is locked when the image shows the model's drawn edges where the
// pose draws them (edgeSupport). Each visible edge (the stretches a nearer
// face hides left out, as in visibleEdges) is sampled every few pixels;
// each sample looks along its normal for image edges of the drawn edge's
// orientation, and the edge's image line is the straight line through the
// most samples' image edges. An edge is aligned when such a line lies
// within a couple of pixels of it at both ends, displaced when the image
// shows its line only further off, and unseen when the image shows no line
// for it (a border whose contrast with what lies behind it fades). The
// support is the share of samples on aligned edges less the share on
// displaced ones. This asks far more of the image than the edge score (the
// mean distance to the nearest image edge of any orientation, which a
// textured object meets almost anywhere): a texture's edges cross a drawn
// edge at random, while an object's edge follows it.

#include <string>
#include <vector>

#include "tools/track/track_io.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

// What the image shows of a pose's drawn edges, by samples along them.
struct EdgeSupport {
  int samples = 0;    // along the visible edges, far enough inside the frame
  int aligned = 0;    // of them, on edges whose image line lies where they are drawn
  int displaced = 0;  // on edges whose image line lies only clearly beside them
  int edges = 0, alignedEdges = 0, displacedEdges = 0;  // edges long enough to judge, and as above
  // (aligned - displaced) / samples, per cent; 0 without samples.
  double percent() const {
    return samples > 0 ? 100.0 * double(aligned - displaced) / double(samples) : 0.0;
  }
};

// The edge support of the pose on the 8-bit grey frame (rows top to
// bottom). Lengths are set at 640 x 480 and scale with the frame's
// diagonal: samples every 4 px, none within 4 px of an edge's ends, image
// edges looked for up to 8 px either side (at least 4 grey levels per pixel
// across the drawn edge, their gradient within 25 degrees of its normal),
// a line holding a sample's image edge within 1 px (at least 0.75 px),
// aligned within 2 px at both ends. Deterministic, no state; about half a
// millisecond for ViSP's cube at 640 x 480. Throws InputError unless
// `grey` is a non-empty 8-bit grey image.
EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose);

// A frame is locked when its support is at least kLockSupportPct per cent
// of at least lockMinSamples samples.
constexpr double kLockSupportPct = 55.0;
// 24 samples at 640 x 480 (about 100 px of drawn edges), scaled with the
// diagonal, at least 8.
int lockMinSamples(int width, int height);
bool supportLocks(const EdgeSupport& support, int width, int height);

struct LockReport {
  int frames = 0;             // frames judged
  int locked = 0;             // of them, locked
  bool firstLocked = false;   // the first frame (the start pose) is
  std::vector<int> unlocked;  // frame numbers, in order
  bool allLocked() const { return frames > 0 && locked == frames; }
  // One line, e.g. "locked: 30 of 30 frames (edge support at least 55%)",
  // naming the first unlocked frames and saying when the first one fails.
  std::string text() const;
};

// A length of `pxAt640x480` pixels at 640 x 480, scaled with the frame's
// diagonal.
double lockThreshold(int width, int height, double pxAt640x480);

// `frameNumbers[i]` and `locked[i]` per frame, the start first.
LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<bool>& locked);

}  // namespace ot::track
