#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace features::details {

// AKAZE keypoints, M-LDB descriptors and colour histograms of one image.
//
// Detector: nonlinear scale space of 4 octaves x 4 sublevels with
// Perona-Malik g2 diffusivity, response threshold 0.0005, M-LDB descriptor
// with orientation, 486 bits over 3 channels (61 bytes). It runs on the
// histogram-equalised grey image (8192 bins), so that its fixed threshold
// sees the same contrast in dark and bright frames.
//
// The scale space is built once: detectKeyPoints() computes the
// descriptors of what it finds alongside, and computeDescriptors() hands
// them out when asked for exactly those keypoints (other keypoints are
// described afresh). One calculator serves one thread.
class FeatureCalculator {
 public:
  // rgb: float red, green, blue in [0, 1]. mask: empty, or the image's size
  // with non-zero pixels where keypoints are dropped. Non-finite pixels are
  // taken as 0. The mask is shared, not copied.
  FeatureCalculator(const cv::Mat_<cv::Vec3f>& rgb, const cv::Mat_<unsigned char>& mask);
  ~FeatureCalculator();
  FeatureCalculator(const FeatureCalculator&) = delete;
  FeatureCalculator& operator=(const FeatureCalculator&) = delete;

  // Keypoints in detector order, without those on non-zero mask pixels (the
  // pixel at x and y each rounded half away from zero, clamped to the mask).
  std::vector<cv::KeyPoint> detectKeyPoints() const;
  // N x 61 descriptor rows; may set the keypoints' orientation.
  cv::Mat_<unsigned char> computeDescriptors(std::vector<cv::KeyPoint>& keyPoints) const;
  // N x 256 histograms of saturation and value in a square patch of radius
  // clamp(round(size / 2), 2, 32) around each keypoint, cut by the image.
  // A patch with no pixel inside the histogram range gives a row of zeros.
  cv::Mat_<float> computeHistDescriptors(const std::vector<cv::KeyPoint>& keyPoints) const;

  static constexpr int descriptorRowSize() { return 61; }
  static constexpr int histDescriptorRowSize() { return 256; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace features::details
