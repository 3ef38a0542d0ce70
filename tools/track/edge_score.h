#pragma once

// How well a posed mesh's drawn edges meet the image's edges: the edge
// score, its distance maps and the Canny edges they are made of.

#include <memory>

#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

// Mean distance in pixels from points sampled every pixel along the visible
// edges (inside the image) to the nearest strong gradient of the 8-bit grey
// image (Canny edges after a light blur), each distance capped at
// kEdgeScoreCap. Returns the cap when no sample falls inside the image; a
// score at the cap means no image edge lies near any drawn model edge.
constexpr double kEdgeScoreCap = 20.0;
double edgeScore(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                 const Pose& pose);
// The same in two steps, for several poses on one frame: the distance to
// the nearest strong gradient of every pixel (32-bit float), then the score
// on it.
cv::Mat edgeDistanceMap(const cv::Mat& grey);
// Each pixel's distance to the nearest non-zero pixel of `edges` (8-bit,
// one channel) capped at `cap` pixels, into `out` (32-bit float, the size of
// `edges`): bit for bit what cv::distanceTransform gives on the inverted map
// with DIST_L2 and DIST_MASK_PRECISE, then capped with cv::min (the cap
// also where `edges` holds no edge at all). Exact squared distances in
// integers, looked for only within the cap: a few times faster than the
// whole transform. Throws InputError for another image type or a cap
// outside [0, 100].
void cappedEdgeDistances(const cv::Mat& edges, double cap, cv::Mat& out);
// Canny's edges of an 8-bit grey image (255 on an edge, else 0), with a
// 3 x 3 Sobel (the border replicated), the L1 norm of the gradient and
// integer thresholds: bit for bit cv::Canny(grey, edges, low, high), found
// in vector lanes on one thread, about four times faster. Throws
// InputError for another image type or thresholds outside
// 0 <= low <= high <= 32767.
void cannyEdges(const cv::Mat& grey, int low, int high, cv::Mat& edges);
double edgeScoreOnMap(const cv::Mat& distance, const PolyMesh& mesh, const Intrinsics& k,
                      const Pose& pose);

// The same score for several poses on one frame, with the edges and
// distances made only where a pose's edges can read them: over the box of
// the pose's projected points widened by more than the cap (and a few
// pixels of slack for the poses that follow), grown as later poses reach
// further (the whole frame when a point lies behind the camera), the
// frame's Canny edges as edgeDistanceMap finds them (found on the box and a
// margin around it) and their distance transform. Every score equals
// edgeScoreOnMap's on the whole frame's map, bit for bit: a distance under
// the cap ends at an edge inside that box, and the edges there are those of
// the whole frame, but for a chain of weak gradients that reaches a strong
// one only beyond the margin (none on the ViSP and truth clips).
// Throws InputError unless `grey` is a non-empty 8-bit grey image.
// Not thread-safe.
class EdgeDistances {
 public:
  explicit EdgeDistances(const cv::Mat& grey);
  ~EdgeDistances();
  EdgeDistances(EdgeDistances&&) noexcept;
  EdgeDistances& operator=(EdgeDistances&&) noexcept;
  double score(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose);
  // Makes the distances that `pose`'s score reads, and those of poses up to
  // `slackPx` pixels further out, without scoring: done ahead of the poses
  // to be scored (e.g. around a predicted pose), so that their scores find
  // the distances made. Their scores are the same either way.
  void prepare(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx);
  // How often the distances were made or grown so far.
  int transforms() const;

 private:
  void cover(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx);
  struct Maps;  // keeps OpenCV out of this header
  std::unique_ptr<Maps> maps_;
};

}  // namespace ot::track
