/*
 * Connects the public frame data type to the blob functions and the feature calculator, and checks
 * the matrix shapes of the internal frame data.
 */
#include "adjust/features/frame_detection_data.h"

#include "adjust/features/detection_blob.h"
#include "adjust/features/feature_calculator.h"

namespace features {

void FrameDetectionData::serialize(const FrameDetectionData& data, std::vector<char>& blob) {
  details::serialize(data, blob);
}

boost::optional<FrameDetectionData> FrameDetectionData::deserialize(
    const std::vector<char>& blob) {
  return details::deserialize(blob);
}

FrameDetectionData computeKeyFrameData(const cv::Mat_<cv::Vec3f>& rgb,
                                       const cv::Mat_<unsigned char>& mask) {
  const details::FeatureCalculator calculator(rgb, mask);
  FrameDetectionData data;
  data.keyPoints = calculator.detectKeyPoints();
  // This has to follow detection, whose stored descriptors it reuses, and precede the histograms,
  // because it may rewrite the keypoints they are computed from.
  data.descriptors = calculator.computeDescriptors(data.keyPoints);
  data.histDescriptors = calculator.computeHistDescriptors(data.keyPoints);
  return data;
}

namespace details {

bool FrameData::isWellFormed() const {
  const auto n = static_cast<int>(keyPoints.size());
  // Without keypoints the matrices are not looked at, whatever their size.
  if (n == 0) return true;
  return descriptors.rows == n && descriptors.cols == FeatureCalculator::descriptorRowSize() &&
         histDescriptors.rows == n &&
         histDescriptors.cols == FeatureCalculator::histDescriptorRowSize();
}

}  // namespace details
}  // namespace features
