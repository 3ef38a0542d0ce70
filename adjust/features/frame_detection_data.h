#pragma once

#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

// The per-frame data of the feature-based pose detection. These value types
// carry OpenCV matrices because their consumers (the matcher, the blob
// cache, the host's image loading) all speak OpenCV; only the light core
// headers are pulled in here, the feature detector stays in the .cpp files.
namespace features {

// The detection data of one frame: N AKAZE keypoints (image pixels of the
// frame as loaded, origin at the top-left pixel's centre, y down), their
// 486-bit M-LDB descriptors (N x 61 bytes) and a colour histogram per
// keypoint (N x 256 floats: 16 saturation x 16 value bins, saturation the
// major index, each row summing to 1, or all zeros when the patch had no
// pixel inside the histogram range). Row i of each matrix belongs to
// keypoint i. Both matrices are continuous; copies share them (reference
// counted), as OpenCV matrices do.
struct FrameDetectionData {
  std::vector<cv::KeyPoint> keyPoints;
  cv::Mat_<unsigned char> descriptors;
  cv::Mat_<float> histDescriptors;

  // The "ZRDC" blob (see detection_blob.h); blob is resized to the exact
  // size. Throws DetectionDataError, blob untouched, when the matrices are
  // not the N x 61 / N x 256 shapes above.
  static void serialize(const FrameDetectionData& data, std::vector<char>& blob);
  // Parses a blob; any fault (short, wrong magic or version, inconsistent
  // size) gives an empty optional. Never throws.
  static boost::optional<FrameDetectionData> deserialize(const std::vector<char>& blob);
};

// Computes a frame's detection data. rgb: three float channels red, green,
// blue with values in [0, 1]; mask: empty or of the image's size, non-zero
// where keypoints are to be dropped. An empty image gives N = 0.
FrameDetectionData computeKeyFrameData(const cv::Mat_<cv::Vec3f>& rgb,
                                       const cv::Mat_<unsigned char>& mask);

namespace details {

// The same triple as the detection internals hold it. Copies copy the
// keypoints and share the two matrices.
struct FrameData {
  FrameData() = default;
  FrameData(std::vector<cv::KeyPoint> keyPoints, cv::Mat_<unsigned char> descriptors,
            cv::Mat_<float> histDescriptors)
      : keyPoints(std::move(keyPoints)),
        descriptors(std::move(descriptors)),
        histDescriptors(std::move(histDescriptors)) {}
  explicit FrameData(const FrameDetectionData& data)
      : keyPoints(data.keyPoints),
        descriptors(data.descriptors),
        histDescriptors(data.histDescriptors) {}

  std::vector<cv::KeyPoint> keyPoints;
  cv::Mat_<unsigned char> descriptors;
  cv::Mat_<float> histDescriptors;

  // True when both matrices have one row per keypoint and the row sizes of
  // FeatureCalculator (61 bytes, 256 floats); data from outside (a client's
  // cache) is checked with it before use.
  bool isWellFormed() const;
};

}  // namespace details

}  // namespace features
