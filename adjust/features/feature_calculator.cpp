/*
 * Turns one image into AKAZE keypoints, their binary descriptors and a saturation-value histogram
 * per keypoint. The constructor prepares two images from a cleaned copy of the input: an equalised
 * grey one for the detector and an HSV one, not equalised, for the histograms. detectKeyPoints
 * keeps its result in Impl, and computeDescriptors returns the kept rows when it is given the same
 * keypoints, so calling them in that order saves a second detector run. computeHistDescriptors
 * needs only the HSV image and the keypoints passed in.
 */
#include "adjust/features/feature_calculator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/equalize_hist.h"

namespace features::details {
namespace {

constexpr int EQUALIZATION_BINS = 8192;
// Bins per axis; its square has to equal histDescriptorRowSize(), 16 * 16 = 256, because both
// index the same row.
constexpr int HIST_BINS = 16;
constexpr int MIN_PATCH_RADIUS = 2;
constexpr int MAX_PATCH_RADIUS = 32;

// The upper end of the saturation and value ranges: the float eight steps
// above 1, so that a saturation or value of exactly 1 falls into the last
// bin.
float histUpperBound() {
  float bound = 1.0f;
  for (int i = 0; i < 8; ++i) bound = std::nextafter(bound, 2.0f);
  return bound;
}

bool sameKeyPoints(const std::vector<cv::KeyPoint>& a, const std::vector<cv::KeyPoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The angle is left out, so keypoints that differ only in orientation still match;
    // computeDescriptors then overwrites them with the stored ones.
    if (a[i].pt != b[i].pt || a[i].size != b[i].size || a[i].octave != b[i].octave ||
        a[i].class_id != b[i].class_id || a[i].response != b[i].response)
      return false;
  }
  return true;
}

cv::Mat_<unsigned char> toByteRows(const cv::Mat& descriptors) {
  cv::Mat bytes = descriptors;
  if (bytes.depth() != CV_8U) bytes.convertTo(bytes, CV_8U);
  if (bytes.channels() != 1) bytes = bytes.reshape(1, bytes.rows);
  cv::Mat_<unsigned char> out = bytes.isContinuous() ? bytes : bytes.clone();
  return out;
}

}  // namespace

struct FeatureCalculator::Impl {
  cv::Ptr<cv::AKAZE> detector;
  cv::Mat_<unsigned char> mask;
  cv::Mat_<cv::Vec3f> hsv;
  cv::Mat_<float> equalized;
  // What detectKeyPoints found, with their descriptors from the same pass.
  mutable std::vector<cv::KeyPoint> detected;
  mutable cv::Mat_<unsigned char> detectedDescriptors;
};

FeatureCalculator::FeatureCalculator(const cv::Mat_<cv::Vec3f>& rgb,
                                     const cv::Mat_<unsigned char>& mask)
    : impl_(std::make_unique<Impl>()) {
  impl_->mask = mask;
  impl_->detector = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, /*descriptor_size=*/486,
                                      /*descriptor_channels=*/3, /*threshold=*/0.0005f,
                                      /*nOctaves=*/4, /*nOctaveLayers=*/4, cv::KAZE::DIFF_PM_G2);
  if (rgb.empty()) return;
  cv::Mat_<cv::Vec3f> clean = rgb.clone();
  cv::patchNaNs(clean.reshape(1), 0.0);
  // Infinities become the largest finite floats so that the colour
  // conversions stay finite.
  cv::Mat flat = clean.reshape(1);
  // flat is a one-channel view of clean, so both clamps write into the image that the conversions
  // below read.
  cv::min(flat, std::numeric_limits<float>::max(), flat);
  cv::max(flat, -std::numeric_limits<float>::max(), flat);
  cv::Mat_<float> grey;
  cv::cvtColor(clean, grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(clean, impl_->hsv, cv::COLOR_RGB2HSV);
  math::equalizeHist(grey, impl_->equalized, EQUALIZATION_BINS);
}

FeatureCalculator::~FeatureCalculator() = default;

std::vector<cv::KeyPoint> FeatureCalculator::detectKeyPoints() const {
  Impl& d = *impl_;
  // Emptied before the early returns, so that a call that finds nothing leaves no stale rows for
  // computeDescriptors.
  d.detected.clear();
  d.detectedDescriptors.release();
  if (d.equalized.empty()) return {};
  // OpenCV's AKAZE refuses images smaller than its border; such images
  // have no keypoints.
  if (d.equalized.rows < 16 || d.equalized.cols < 16) return {};
  std::vector<cv::KeyPoint> all;
  cv::Mat descriptors;
  // OpenCV's own mask argument has the opposite sense, non-zero meaning keep, so this class's mask
  // is applied to the results afterwards.
  d.detector->detectAndCompute(d.equalized, cv::noArray(), all, descriptors, false);
  const cv::Mat_<unsigned char> rows = toByteRows(descriptors);

  const bool useMask = !d.mask.empty() && d.mask.total() > 0;
  std::vector<int> kept;
  kept.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (useMask) {
      // Rounding can step past the edge: x = 639.6 in a mask 640 wide gives 640, which the clamp
      // brings back to 639.
      const long x = std::clamp(std::lround(all[i].pt.x), 0L, static_cast<long>(d.mask.cols - 1));
      const long y = std::clamp(std::lround(all[i].pt.y), 0L, static_cast<long>(d.mask.rows - 1));
      if (d.mask(static_cast<int>(y), static_cast<int>(x)) != 0) continue;
    }
    kept.push_back(static_cast<int>(i));
  }
  d.detected.reserve(kept.size());
  d.detectedDescriptors.create(static_cast<int>(kept.size()), descriptorRowSize());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    d.detected.push_back(all[static_cast<std::size_t>(kept[k])]);
    if (rows.cols == descriptorRowSize())
      rows.row(kept[k]).copyTo(d.detectedDescriptors.row(static_cast<int>(k)));
  }
  return d.detected;
}

cv::Mat_<unsigned char> FeatureCalculator::computeDescriptors(
    std::vector<cv::KeyPoint>& keyPoints) const {
  Impl& d = *impl_;
  if (keyPoints.empty() || d.equalized.empty())
    return cv::Mat_<unsigned char>(0, descriptorRowSize());
  if (sameKeyPoints(keyPoints, d.detected)) {
    // Copying the stored keypoints back restores the angles their descriptors were computed with,
    // and the clone keeps the caller from changing the stored rows.
    keyPoints = d.detected;
    return d.detectedDescriptors.clone();
  }
  cv::Mat descriptors;
  d.detector->compute(d.equalized, keyPoints, descriptors);
  return toByteRows(descriptors);
}

cv::Mat_<float> FeatureCalculator::computeHistDescriptors(
    const std::vector<cv::KeyPoint>& keyPoints) const {
  const Impl& d = *impl_;
  // Zero-filled, so a keypoint skipped below still owns its row and row k stays with keypoint k.
  cv::Mat_<float> out(static_cast<int>(keyPoints.size()), histDescriptorRowSize(), 0.0f);
  if (d.hsv.empty()) return out;
  const float upper = histUpperBound();
  const int rows = d.hsv.rows;
  const int cols = d.hsv.cols;
  for (std::size_t k = 0; k < keyPoints.size(); ++k) {
    const cv::KeyPoint& kp = keyPoints[k];
    if (!std::isfinite(kp.pt.x) || !std::isfinite(kp.pt.y) || !std::isfinite(kp.size)) continue;
    // Centre: ties to even (the default rounding mode); radius: half away
    // from zero.
    const double cxD = std::nearbyint(static_cast<double>(kp.pt.x));
    const double cyD = std::nearbyint(static_cast<double>(kp.pt.y));
    // A size of 5 gives 2.5 and so radius 3; a size of 100 gives 50, which is cut to 32.
    const double rD = std::round(static_cast<double>(kp.size) / 2.0);
    const int r =
        static_cast<int>(std::clamp(rD, double(MIN_PATCH_RADIUS), double(MAX_PATCH_RADIUS)));
    // Both ends are inclusive: radius 2 covers 5 x 5 pixels, and around column 0 only columns 0 to
    // 2 remain. Clipping in double before the casts keeps far-off coordinates from overflowing an
    // int.
    const double x0 = std::max(cxD - r, 0.0), x1 = std::min(cxD + r, double(cols - 1));
    const double y0 = std::max(cyD - r, 0.0), y1 = std::min(cyD + r, double(rows - 1));
    // The range is empty when the whole patch lies outside the image.
    if (x1 < x0 || y1 < y0) continue;
    float* row = out[static_cast<int>(k)];
    float sum = 0.0f;
    for (int y = static_cast<int>(y0); y <= static_cast<int>(y1); ++y) {
      const cv::Vec3f* p = d.hsv[y];
      for (int x = static_cast<int>(x0); x <= static_cast<int>(x1); ++x) {
        const float s = p[x][1];
        const float v = p[x][2];
        // Written as a negated range test so that a NaN is rejected too.
        if (!(s >= 0.0f && s < upper && v >= 0.0f && v < upper)) continue;
        // Since upper is slightly above 1, a value of 1 scales to just under 16 and lands in bin
        // 15, and 0.5 lands in bin 7. Saturation 1 with value 0.5 thus counts at 15 * 16 + 7 =
        // 247.
        const int sb = std::min(static_cast<int>(s / upper * HIST_BINS), HIST_BINS - 1);
        const int vb = std::min(static_cast<int>(v / upper * HIST_BINS), HIST_BINS - 1);
        row[sb * HIST_BINS + vb] += 1.0f;
        sum += 1.0f;
      }
    }
    // A patch without counted pixels keeps its row of zeros: dividing by
    // its zero sum would put NaN into the data and the blob cache.
    if (sum > 0.0f) {
      const float scale = 1.0f / sum;
      for (int b = 0; b < histDescriptorRowSize(); ++b) row[b] *= scale;
    }
  }
  return out;
}

}  // namespace features::details
