#pragma once

#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {
namespace lock::detail {
struct PoseSilhouette;
}  // namespace lock::detail

// What the image shows of a pose's drawn edges, by samples along them.
struct EdgeSupport {
  int samples = 0;    // along the visible edges, far enough inside the frame
  int aligned = 0;    // of them, on edges whose image line lies where they are drawn
  int displaced = 0;  // on edges whose image line lies only clearly beside them
  int edges = 0, alignedEdges = 0, displacedEdges = 0;  // edges long enough to judge, and as above
  // On outline edges whose image shows no line near them at all: drawn
  // over a plain stretch of the image (no grey-level change of
  // kMinContrast per pixel, of any orientation, within the band either
  // side), where the object is not. A crease inside the silhouette may
  // show no line where its faces look alike, and is never blank. Counted
  // among the unseen, in neither of the above.
  int blank = 0, blankEdges = 0;
  // Of the samples, the share on blank edges.
  double blankShare() const { return samples > 0 ? double(blank) / double(samples) : 0.0; }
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
// none of it could be judged. Such a part's drawn lines are joined where
// their ends meet and one continues the other within 30 degrees: a scanned
// surface's outline comes as chains of a few pixels (its points shared by
// the outline's and the scan's small creases), each too short to judge on
// its own. The distances lines are looked for and held to stay the frame's.
// An edge is blank when it is unseen and at least 80 % of its samples lie
// on the outline of a narrow stretch of the silhouette (one the band spans
// across) and see no grey-level change within the band, across or along
// it. Deterministic, no state; about half a millisecond for ViSP's cube at
// 640 x 480. Throws InputError unless `grey` is a non-empty 8-bit grey
// image.
EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose);
// The same on the pose's silhouette drawn already (lock::detail::
// poseSilhouette of the same mesh, intrinsics, pose and frame size).
EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose, const lock::detail::PoseSilhouette& silhouette);

}  // namespace ot::track
