#pragma once

// Whether a tracked run stayed on the object: every frame judged by the
// image alone, never relative to another frame, so that a start pose that
// misses the object is reported, not taken as the norm. A frame is locked
// when the drawn model lies where the image shows the object, within about
// 3 px at 640 x 480 (judgeFrame; a typical figure, not a bound: a turn of a
// few degrees about an axis of the object that moves its edges mostly
// along themselves can lock up to about 6 px off), by two tests that ask
// different things of the image:
//
// - The edge support: the image shows the model's drawn edges where the
//   pose draws them. Each visible edge (the stretches a nearer face hides
//   left out, as in visibleEdges) is sampled every few pixels; each sample
//   looks along its normal for image edges of the drawn edge's orientation,
//   and straight lines through the samples' image edges are found by votes.
//   An edge is aligned when a line within a couple of pixels of it at both
//   ends holds enough of its samples and is the strongest line of its
//   orientation in the band searched (a stronger line beside it, one that
//   no other drawn edge of the model explains, is the edge's image line
//   instead), displaced when the image shows its line only beside it, and
//   unseen when the image shows no line for it (a border whose contrast
//   with what lies behind it fades). An edge drawn within a pixel or so of
//   one judged already (the two sides of a thin rim) is the same image
//   line, and counts once. The support is the share of samples on aligned
//   edges less the share on displaced ones. This asks far more of
//   the image than the edge score (the mean distance to the nearest image
//   edge of any orientation, which a textured object meets almost
//   anywhere): a texture's edges cross a drawn edge at random, while an
//   object's edge follows it.
// - The outline contrast: a textured object's print can make lines of the
//   drawn orientation near a wrong pose's edges (ViSP's cube, whose tiles
//   make its half look like a whole), and an edge whose true line lies
//   beyond the band is unseen, not displaced. The outline test reaches
//   further and needs no edges: the drawn silhouette's contrast between
//   strips just inside and just outside it is greatest where the object
//   is; an outline drawn partly over the background shows more contrast
//   when moved onto the object. Stretch by stretch, it shows no line
//   clearly beside where it is drawn either: a thin, articulated figure
//   can agree along its body while a leg lies a few pixels off, which
//   moving the whole outline cannot tell.
//
// No image test tells apart poses that draw the same picture: a cube
// turned by a quarter turn about a face's axis looks as it did, and such a
// pose is locked.

#include <string>
#include <vector>

#include "tools/track/track_types.h"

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
// edges looked for up to 10 px either side (at least 4 grey levels per pixel
// across the drawn edge, their gradient within 25 degrees of its normal),
// a line holding a sample's image edge within 1 px (at least 0.75 px),
// aligned within 2 px at both ends, a line beside it from 4 px on. A part
// of the drawn silhouette that lies whole in the frame and is drawn under
// 200 px across (its box's diagonal, at 640 x 480) has its samples' step,
// their gap to the ends and the window that finds corners scaled by its
// size over 200 px (down to a quarter, at least 1 px apart): a small part's
// outline turns within a few pixels, and at the frame's lengths next to
// none of it could be judged. The distances lines are looked for and held
// to stay the frame's. Deterministic, no state; about half a millisecond for ViSP's cube at
// 640 x 480. Throws InputError unless `grey` is a non-empty 8-bit grey
// image.
EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose);

// What the image shows of the pose's outline (the silhouette of the faces
// turned to the camera): the grey-level contrast between strips just
// inside and just outside it, at the drawn outline and at the outline
// moved in the image. Lengths at 640 x 480, scaled with the frame's
// diagonal: strips 5 px deep at points 2 px apart; the contrast |mean
// inside - mean outside| taken per stretch of 15 points (about 30 px) and
// averaged over the stretches; the outline moved on a grid of 6 px out to
// 48 px (moved by one step it needs 10% more contrast than the drawn one:
// it may lie as near the object as the drawn outline of a pose a few
// pixels off; moved further, the drawn one needs 10% more than it, so
// that a floor repeating itself, stripes or tiles, confirms no pose
// beside the object; moved half a step and then a whole one the same
// way, the contrast rising both times, the whole step 5% over the drawn
// one's, the drawn outline lies on the slope towards the object's: beside
// it). Points whose strips leave the frame are left out.
// Each stretch is also moved on its own along its normal, up to 12 px,
// with strips 2 px deep (a limb a few pixels wide fills one): it lies
// beside when its contrast 4 px or more off is more than twice the most
// within 2 px; stretches under 12 grey levels wherever moved are not
// judged; nor is a line beside that lies along a crease the pose draws
// there (between two faces turned to the camera: the object's own fold),
// nor one inside a print whose border is faint: where the image varies
// along the stretch (its texture) 1 to 2 px in on the line's side and
// 2 to 3 px past the line more than twice as much, and 4 grey levels
// more, as 1 to 2 px out on the other side, the drawn place is the
// print's border and the line the print's own.
// On a frame smaller than 640 x 480 the stretches are drawn at that
// size's scale (the silhouette drawn larger, the frame read between its
// pixels), so that their points, offsets and strips are not rounded to
// the frame's coarser pixels.
// Two stretches beside, not neighbours on the outline, whose lines
// lie shifted the same way in the image (within 20 degrees, lengths
// within a factor 2) are one piece of the figure drawn beside it.
// Deterministic, no state; about half a millisecond for ViSP's cube.
struct OutlineContrast {
  static constexpr int kMinPieces = 3;  // fewer stretches judged: no verdict
  int pieces = 0;        // stretches of the drawn outline judged
  double drawn = 0.0;    // mean contrast at the drawn outline, grey levels
  double moved = 0.0;    // the most at a moved outline (with the margins), up to the first above `drawn`
  double movedByPx = 0.0;  // how far that outline was moved
  int stretches = 0, stretchesBeside = 0;  // stretches judged each on its own, and of them beside
  // The outline shows more contrast beside where it is drawn.
  bool beside() const { return pieces >= kMinPieces && moved > drawn; }
  // Two stretches apart on the outline lie beside it shifted the same way
  // in the image: one piece of the figure drawn beside it.
  bool besideAlike = false;
  // Part of the outline shows its line beside where it is drawn: at least
  // kPartBeside stretches, and kPartBesideShare of those judged, or two
  // shifted alike.
  static constexpr int kPartBeside = 3;
  static constexpr double kPartBesideShare = 0.1;
  bool partBeside() const {
    return besideAlike ||
           (stretchesBeside >= kPartBeside && double(stretchesBeside) >= kPartBesideShare * double(stretches));
  }
};
// Throws InputError unless `grey` is a non-empty 8-bit grey image.
OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose);

// The edge support locks a frame when it is at least kLockSupportPct per
// cent of at least lockMinSamples samples.
constexpr double kLockSupportPct = 55.0;
// 24 samples at 640 x 480 (about 100 px of drawn edges), scaled with the
// diagonal, at least 8.
int lockMinSamples(int width, int height);
bool supportLocks(const EdgeSupport& support, int width, int height);

// The verdict on one frame's pose: locked when the edge support locks and
// the outline shows no more contrast beside where it is drawn, as a whole
// or in part (the outline is looked at only when the support locks). Throws InputError unless
// `grey` is a non-empty 8-bit grey image.
struct FrameVerdict {
  EdgeSupport support;
  OutlineContrast outline;
  bool fewSamples = false;  // too little of the drawn edges inside the frame to judge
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

// A length of `pxAt640x480` pixels at 640 x 480, scaled with the frame's
// diagonal.
double lockThreshold(int width, int height, double pxAt640x480);

// `frameNumbers[i]` and `locked[i]` per frame, the start first.
LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<bool>& locked);

}  // namespace ot::track
