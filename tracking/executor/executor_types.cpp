/*
 * Supplies the fallbacks a tracking run uses where a client or provider overrides nothing:
 * notifications are ignored, optional data is reported absent and refined poses are kept. Only the
 * grey image default does work, building on the provider's own RGB loader. Smoothing weights and
 * size-dependent error limits are computed here too.
 */
#include "tracking/executor/executor_types.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/keyframe_data.h"
#include "solvers/pnp/inliers.h"

namespace ot::tracking {

// Subtracting 1 makes a zero coefficient weigh exactly nothing.
float smoothingWeight(float coefficient) { return std::pow(1e8f, coefficient) - 1.0f; }

namespace details {

// maxFilterErr reads maxPnPErr, so that member must stay declared first. A 640 x 480 image gives 2
// and 7 pixels.
ExecutionParams::ExecutionParams(std::uint64_t width, std::uint64_t height)
    : maxPnPErr(cn::computeMaxPnPErr(width, height)), maxFilterErr(maxPnPErr * 3.5f) {}

ExecutionException::~ExecutionException() = default;
FeaturesRunOut::~FeaturesRunOut() = default;

}  // namespace details

ExecutorClient::~ExecutorClient() = default;

void ExecutorClient::onLostAt(int, const ExecutorResult&) {}

bool ExecutorClient::loadGreyImageAt(int, cv::Mat_<float>&) { return false; }

}  // namespace ot::tracking

namespace tracking {

ExperimentalDataProvider::~ExperimentalDataProvider() = default;

std::optional<edges::KeyFrameData> ExperimentalDataProvider::loadEdjustingKeyFrameDataAt(int) {
  return std::nullopt;
}

bool ExperimentalDataProvider::loadGreyImageAt(int frame, cv::Mat_<float>& image) {
  cv::Mat_<cv::Vec3f> rgb;
  // On failure the caller's image stays untouched; cvtColor would throw on an empty one.
  if (!loadRgbImageAt(frame, rgb) || rgb.empty()) return false;
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  // Both are single-channel float, so this shares the pixels without converting.
  image = grey;
  return true;
}

void ExperimentalDataProvider::prepareFrame(int, const glm::mat4&, int) {}

void ExperimentalDataProvider::refinementStarts(int, const glm::mat4&) {}
void ExperimentalDataProvider::refinementAtFeatureLimit(int, const glm::mat4&) {}

bool ExperimentalDataProvider::acceptRefinedPose(int, const glm::mat4&, const glm::mat4&, bool) {
  return true;
}

}  // namespace tracking
