#pragma once

#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {
namespace lock::detail {
struct PoseSilhouette;
}  // namespace lock::detail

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
// The same on the pose's silhouette drawn already (lock::detail::
// poseSilhouette of the same mesh, intrinsics, pose and frame size).
OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose, const lock::detail::PoseSilhouette& drawn);

}  // namespace ot::track
