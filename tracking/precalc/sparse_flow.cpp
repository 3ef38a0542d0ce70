#include "tracking/precalc/sparse_flow.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

namespace ot::precalc::details {

const cv::Size WIN_SIZE(31, 31);
const cv::TermCriteria TERM_CRIT(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100,
                                 static_cast<double>(0.001f));

namespace {

constexpr double kMinEigenThreshold = 1e-4;

// The flow's image pyramid, built once per image and used by both moves:
// the same pyramid calcOpticalFlowPyrLK builds from a plain image (window
// border, no stored derivatives), so the results do not change.
std::vector<cv::Mat> flowPyramid(const cv::Mat& image, const cv::Size& window, int levels) {
  std::vector<cv::Mat> pyramid;
  cv::buildOpticalFlowPyramid(image, pyramid, window, levels, /*withDerivatives=*/false);
  return pyramid;
}

}  // namespace

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features) {
  return moveFeaturesBySparseFlow(previous, next, features, FlowSettings());
}

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features,
                                                  const FlowSettings& settings) {
  std::vector<FeatureInfo> moved(features);
  if (features.empty()) return moved;
  if (previous.empty() || previous.size() != next.size())
    throw CalculationException("the images of the optical flow are empty or differ in size");

  std::vector<cv::Point2f> start(features.size());
  for (std::size_t i = 0; i < features.size(); ++i)
    start[i] = cv::Point2f(features[i].x, features[i].y);

  const FlowSettings d;
  const int side = settings.window >= 5 && settings.window % 2 == 1 ? settings.window : d.window;
  const cv::Size window(side, side);
  const int levels = settings.levels >= 0 ? settings.levels : d.levels;
  const cv::TermCriteria criteria(
      cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
      settings.iterations >= 1 ? settings.iterations : d.iterations,
      static_cast<double>(settings.epsilon > 0.0f ? settings.epsilon : d.epsilon));
  const std::vector<cv::Mat> previousPyramid = flowPyramid(previous, window, levels);
  const std::vector<cv::Mat> nextPyramid = flowPyramid(next, window, levels);

  std::vector<cv::Point2f> forward;
  std::vector<unsigned char> foundForward;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(previousPyramid, nextPyramid, start, forward, foundForward, error,
                           window, levels, criteria, 0, kMinEigenThreshold);
  std::vector<cv::Point2f> back;
  std::vector<unsigned char> foundBack;
  std::vector<float> backError;
  cv::calcOpticalFlowPyrLK(nextPyramid, previousPyramid, forward, back, foundBack, backError,
                           window, levels, criteria, 0, kMinEigenThreshold);

  for (std::size_t i = 0; i < moved.size(); ++i) {
    FeatureInfo& feature = moved[i];
    feature.x = forward[i].x;
    feature.y = forward[i].y;
    feature.flowQuality.tracked = foundForward[i] != 0 && foundBack[i] != 0;
    const float dx = back[i].x - start[i].x;
    const float dy = back[i].y - start[i].y;
    feature.flowQuality.forwardBackwardDistance =
        static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    feature.flowQuality.flowError = error[i];
  }
  return moved;
}

}  // namespace ot::precalc::details
