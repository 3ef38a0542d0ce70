/*
 * Carries feature points from one image to the next with pyramidal Lucas-Kanade flow and checks
 * each one by tracking it back. Settings first pass through checked(), both when a pyramid is
 * built and when a flow runs, so equal settings give equal windows and levels on both sides. The
 * overloads on plain images build two temporary pyramids and hand over to the pyramid overload,
 * which does the tracking. A FlowPyramid can be rebuilt for another image, which lets a pass reuse
 * its memory.
 */
#include "tracking/precalc/sparse_flow.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "tracking/precalc/lk_tracker.h"

namespace ot::precalc::details {

const cv::Size WIN_SIZE(31, 31);
const cv::TermCriteria TERM_CRIT(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100,
                                 static_cast<double>(0.001f));

namespace {

constexpr double kMinEigenThreshold = 1e-4;

// The settings with every field out of range replaced by its default.
struct Checked {
  cv::Size window;
  int levels;
  cv::TermCriteria criteria;
};

// Each field is judged on its own: window 30 (even) or 3 (under 5) becomes 31, while a valid
// levels of 2 beside it is kept. A NaN epsilon fails the comparison and also becomes the default.
Checked checked(const FlowSettings& settings) {
  const FlowSettings d;
  const int side = settings.window >= 5 && settings.window % 2 == 1 ? settings.window : d.window;
  return Checked{cv::Size(side, side), settings.levels >= 0 ? settings.levels : d.levels,
                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                  settings.iterations >= 1 ? settings.iterations : d.iterations,
                                  static_cast<double>(settings.epsilon > 0.0f ? settings.epsilon
                                                                              : d.epsilon))};
}

}  // namespace

// The pyramid as cv::buildOpticalFlowPyramid makes it with derivatives: the
// derivatives calcOpticalFlowPyrLK would otherwise compute for the previous
// image in every call, the same values.
struct FlowPyramid::Levels {
  // Each level's image is followed by its derivatives. OpenCV may stop early on a small image, so
  // there can be fewer levels than the settings ask for.
  std::vector<cv::Mat> mats;
  // Doubles as the validity mark: it stays zero until a build has finished, and empty() relies on
  // that.
  cv::Size size;
};

// Defaulted here because unique_ptr needs the complete Levels to destroy it. A moved-from pyramid
// holds no Levels and so reports empty().
FlowPyramid::FlowPyramid() = default;
FlowPyramid::~FlowPyramid() = default;
FlowPyramid::FlowPyramid(FlowPyramid&&) noexcept = default;
FlowPyramid& FlowPyramid::operator=(FlowPyramid&&) noexcept = default;

FlowPyramid::FlowPyramid(const cv::Mat_<unsigned char>& image, const FlowSettings& settings) {
  rebuild(image, settings);
}

void FlowPyramid::rebuild(const cv::Mat_<unsigned char>& image, const FlowSettings& settings) {
  if (image.empty()) throw CalculationException("the image of the optical flow is empty");
  if (!levels_) levels_ = std::make_unique<Levels>();
  // Cleared before the build, so that if OpenCV throws, the half-built levels count as empty. An
  // empty image is refused earlier and leaves the former pyramid usable.
  levels_->size = cv::Size();
  const Checked c = checked(settings);
  // The window also decides the border padded around each level, so a later flow must not use a
  // larger one.
  cv::buildOpticalFlowPyramid(image, levels_->mats, c.window, c.levels, /*withDerivatives=*/true);
  levels_->size = image.size();
}

bool FlowPyramid::empty() const { return !levels_ || levels_->size.area() == 0; }

cv::Size_<int> FlowPyramid::size() const { return levels_ ? levels_->size : cv::Size(); }

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const FlowPyramid& previous,
                                                  const FlowPyramid& next,
                                                  const std::vector<FeatureInfo>& features,
                                                  const FlowSettings& settings) {
  // The copy keeps id, quality and order; the loop below overwrites only the position and flow
  // fields.
  std::vector<FeatureInfo> moved(features);
  if (features.empty()) return moved;
  // Only the sizes are compared; building both pyramids with these same settings is up to the
  // caller.
  if (previous.empty() || next.empty() || previous.size() != next.size())
    throw CalculationException("the images of the optical flow are empty or differ in size");

  std::vector<cv::Point2f> start(features.size());
  for (std::size_t i = 0; i < features.size(); ++i)
    start[i] = cv::Point2f(features[i].x, features[i].y);

  const Checked c = checked(settings);
  const std::vector<cv::Mat>& previousPyramid = previous.levels_->mats;
  const std::vector<cv::Mat>& nextPyramid = next.levels_->mats;

  std::vector<cv::Point2f> forward;
  std::vector<unsigned char> foundForward;
  std::vector<float> error;
  calcPyramidalLucasKanade(previousPyramid, nextPyramid, start, forward, foundForward, error,
                           c.window, c.levels, c.criteria, kMinEigenThreshold);
  std::vector<cv::Point2f> back;
  std::vector<unsigned char> foundBack;
  std::vector<float> backError;
  // Starts from every forward point, found or not, so that index i means the same feature in all
  // the arrays.
  calcPyramidalLucasKanade(nextPyramid, previousPyramid, forward, back, foundBack, backError,
                           c.window, c.levels, c.criteria, kMinEigenThreshold);

  for (std::size_t i = 0; i < moved.size(); ++i) {
    FeatureInfo& feature = moved[i];
    feature.x = forward[i].x;
    feature.y = forward[i].y;
    feature.flowQuality.tracked = foundForward[i] != 0 && foundBack[i] != 0;
    const float dx = back[i].x - start[i].x;
    const float dy = back[i].y - start[i].y;
    // A start of (10, 20) that returns to (13, 24) gives dx 3, dy 4 and distance 5. It is filled
    // in for lost points too, so it means little unless tracked is set.
    feature.flowQuality.forwardBackwardDistance =
        static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    feature.flowQuality.flowError = error[i];
  }
  return moved;
}

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features) {
  return moveFeaturesBySparseFlow(previous, next, features, FlowSettings());
}

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features,
                                                  const FlowSettings& settings) {
  if (features.empty()) return features;
  // An empty next image is caught by the size comparison, since previous is known to be non-empty
  // by then.
  if (previous.empty() || previous.size() != next.size())
    throw CalculationException("the images of the optical flow are empty or differ in size");
  return moveFeaturesBySparseFlow(FlowPyramid(previous, settings), FlowPyramid(next, settings),
                                  features, settings);
}

}  // namespace ot::precalc::details
