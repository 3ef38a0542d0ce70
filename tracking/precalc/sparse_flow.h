#pragma once

#include <memory>
#include <vector>

#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/opencv_fwd.h"

namespace cv {
class TermCriteria;
}  // namespace cv

namespace ot::precalc::details {

// Search window of the Lucas-Kanade flow: 31 x 31 pixels.
extern const cv::Size_<int> WIN_SIZE;
// At most 100 iterations, or an update under 0.001f pixels (the single
// precision value, 0.0010000000474974513).
extern const cv::TermCriteria TERM_CRIT;
// Highest pyramid level of the flow.
constexpr int MAX_FLOW_LEVEL = 4;

// Carries one frame's features into the next frame of a pass: pyramidal
// Lucas-Kanade from `previous` to `next` (window 31, up to level 4, at most
// 100 iterations or an update under 0.001, patch-difference error,
// eigenvalue threshold 1e-4), then back from `next` to `previous` for the
// moved points. One record per input record, same order, id and quality:
// x, y = the moved point (also when not found), tracked = found both ways,
// forwardBackwardDistance = |returned - start|, flowError = the forward
// error. Both images 8-bit single-channel of one size (else
// CalculationException). Stateless and thread-safe.
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features);

// The same flow with another window side (pixels, odd), highest level,
// iteration cap and stopping update (pixels).
struct FlowSettings {
  int window = 31;
  int levels = MAX_FLOW_LEVEL;
  int iterations = 100;
  float epsilon = 0.001f;
};
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat_<unsigned char>& previous,
                                                  const cv::Mat_<unsigned char>& next,
                                                  const std::vector<FeatureInfo>& features,
                                                  const FlowSettings& settings);

// One image's flow pyramid (levels and their derivatives, with the borders
// the flow needs), built once and used by every flow the image takes part
// in: an analysis pass builds each frame's pyramid once, as the next image
// of one flow and the previous image of the following one. The flow's
// results are those of moveFeaturesBySparseFlow on the plain images.
class FlowPyramid {
 public:
  FlowPyramid();
  FlowPyramid(const cv::Mat_<unsigned char>& image, const FlowSettings& settings);
  // The pyramid of another image, in this pyramid's memory where the sizes
  // allow (an analysis pass recycles the pyramid of two frames back).
  void rebuild(const cv::Mat_<unsigned char>& image, const FlowSettings& settings);
  ~FlowPyramid();
  FlowPyramid(FlowPyramid&&) noexcept;
  FlowPyramid& operator=(FlowPyramid&&) noexcept;

  bool empty() const;
  cv::Size_<int> size() const;

 private:
  friend std::vector<FeatureInfo> moveFeaturesBySparseFlow(const FlowPyramid&, const FlowPyramid&,
                                                           const std::vector<FeatureInfo>&,
                                                           const FlowSettings&);
  struct Levels;
  std::unique_ptr<Levels> levels_;
};

// The flow between two pyramids built with the same settings.
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const FlowPyramid& previous,
                                                  const FlowPyramid& next,
                                                  const std::vector<FeatureInfo>& features,
                                                  const FlowSettings& settings);

}  // namespace ot::precalc::details
