#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/opencv_fwd.h"

namespace ot::precalc::details {

// The corner finder of the clip analysis, one object per analysis run (both
// passes share it, so the backward pass's ids continue the forward pass's).
//
// Corners are OpenCV's good features to track (minimum-eigenvalue measure,
// block 6, quality level 1e-4 relative to the strongest corner of a cell,
// minimum distance `minDistance`), found in each cell of a 16 x 16 grid (the
// strongest 50000 / 256 per cell) on every level of an image pyramid (level
// l+1 is level l reduced by OpenCV's pyrDown; positions are scaled back by
// 2^l), up to maxLevel() or the image's highest level, whichever is lower.
class Features {
 public:
  static constexpr std::size_t MAX_FEATURES = 50000;
  static constexpr int GRID_ROWS = 16;
  static constexpr int GRID_COLS = 16;

  // `pixelCount` = width x height of the analysed images.
  explicit Features(unsigned long pixelCount);
  // Another least distance (>= 0) and highest detection level (>= 0) than
  // the defaults; a negative value keeps the default.
  Features(unsigned long pixelCount, int minDistance, int maxLevel);

  // floor(sqrt(pixelCount / 50000)): 0 below 50000 pixels, 2 for 640 x 480,
  // 6 for 1920 x 1080, 12 for 3840 x 2160.
  int minDistance() const { return minDistance_; }
  // The highest pyramid level, minDistance / 5 + 2. Detection stops earlier
  // on an image without that many levels (see highestLevel).
  int maxLevel() const { return maxLevel_ >= 0 ? maxLevel_ : minDistance_ / 5 + 2; }

  // The highest pyramid level an image of that size has: the last level
  // whose shorter side, halved once per level, is still a pixel
  // (floor(log2(min(width, height)))); 0 for an image without pixels.
  // 8 for 640 x 480, 10 for 1920 x 1080.
  static int highestLevel(long long width, long long height);
  std::uint32_t nextId() const { return nextId_; }

  // Corners of an 8-bit single-channel image, in detection order with fresh
  // increasing ids (quality = the eigenvalue map at the rounded, clamped
  // position; flow fields 0, tracked), and the image's minimum-eigenvalue map
  // (block 6, aperture 3, reflected border). Advances the id counter: calls
  // must not overlap. The grid cells are searched on OpenCV's threads, the
  // eigenvalue map meanwhile on the default worker pool.
  std::pair<std::vector<FeatureInfo>, cv::Mat_<float>> detectFeaturesAndCorners(
      const cv::Mat& image);

  // Merges the features carried into a frame (their position and quality
  // already of this frame) with the frame's new corners, strongest first,
  // keeping every feature at least minDistance pixels (rounded positions)
  // from those accepted before it and inside the image, and at most 50000.
  // Carried features at least as strong as (nearly) the weakest new corner
  // go first, then the new corners, then the rest by quality. Both lists are
  // reordered by quality.
  std::vector<FeatureInfo> mergeFeatureLists(std::vector<FeatureInfo>& carried,
                                             std::vector<FeatureInfo>& corners,
                                             const cv::Size_<int>& size) const;

 private:
  int minDistance_;
  int maxLevel_ = -1;
  std::uint32_t nextId_ = 0;
};

// The pixels of a filled disc as OpenCV's cv::circle draws it (8-connected,
// integer centre), kept as one span per row so that marking many discs
// costs a few memsets each; marking clips the disc to the mask exactly as
// cv::circle clips its spans.
class Disc {
 public:
  explicit Disc(int radius);
  void mark(cv::Mat_<unsigned char>& mask, int row, int col) const;

 private:
  int radius_;
  std::vector<std::pair<int, int>> spans_;  // first and last column offset per row
};

// Rounds half away from zero and clamps into [0, count - 1]; NaN and
// infinities land on a bound, never in an undefined conversion.
int roundAndClamp(float value, int count);

}  // namespace ot::precalc::details
