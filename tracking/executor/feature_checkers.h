#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/geo/face_id_set.h"
#include "tracking/executor/feature.h"

namespace cv {
class Mat;
template <typename T>
class Mat_;
}  // namespace cv

namespace rg {
class Geo;
}  // namespace rg

namespace cn::render {
class IdsRenderer;
}  // namespace cn::render

namespace cn::scene {
class Geometer;
}  // namespace cn::scene

// Feature checkers: function objects answering true to keep a feature
// enabled and false to disable it. A checker refers to what it was built
// from (matrix copies and precomputed sets excepted); those must outlive it.
//
// Pixel lookup (eigenvalue and mask checkers): each coordinate is rounded
// half away from zero; the point is inside when 0 <= column < cols and
// 0 <= row < rows. NaN coordinates are outside.
namespace ot::tracking::features {

// Keeps features outside the corner-strength image (CV_32FC1) or where its
// value is at least `minValue`.
class EigenFeatureChecker {
 public:
  EigenFeatureChecker(const cv::Mat& eigen, float minValue) : eigen_(eigen), min_(minValue) {}
  bool operator()(const Feature& f) const;

 private:
  const cv::Mat& eigen_;
  float min_;
};

// Keeps features outside the mask, or on a 0 (not inverted) / non-zero
// (inverted) value; NaN counts as non-zero. An empty mask is no mask: it
// keeps every feature.
class MaskFeatureChecker {
 public:
  MaskFeatureChecker(const cv::Mat_<float>& mask, bool inverted)
      : mask_(mask), inverted_(inverted) {}
  bool operator()(const Feature& f) const;

 private:
  const cv::Mat_<float>& mask_;
  bool inverted_;
};

// Keeps features whose image point lies on the object as the geometer sees it.
class OnObjectFeatureChecker {
 public:
  explicit OnObjectFeatureChecker(const cn::scene::Geometer& geometer) : geometer_(geometer) {}
  bool operator()(const Feature& f) const;

 private:
  const cn::scene::Geometer& geometer_;
};

// Keeps features whose anchor, resolved on `geo` and mapped by toPixels
// (geometry coordinates to pixels after the division by w), lies strictly
// closer than maxError pixels to the image point. An anchor that does not
// resolve fails.
class ErrorFeatureChecker {
 public:
  ErrorFeatureChecker(const rg::Geo& geo, const glm::mat4& toPixels, float maxError)
      : geo_(geo), toPixels_(toPixels), maxError_(maxError) {}
  bool operator()(const Feature& f) const;

 private:
  const rg::Geo& geo_;
  glm::mat4 toPixels_;
  float maxError_;
};

// Keeps tracked features whose flow error and forward-backward distance do
// not exceed the values of rank floor(n q) (descending) among the enabled
// tracked features at construction; q in [0, 1).
class FlowQualityFeatureChecker {
 public:
  FlowQualityFeatureChecker(const std::vector<Feature>& features, float quantile);
  bool operator()(const Feature& f) const;

 private:
  bool haveLimits_ = false;
  float maxFlowError_ = 0.0f;
  float maxDistance_ = 0.0f;
};

// Keeps features whose birth face was drawn by the renderer's last render
// (some pixel of its id image holds the face). Each face is looked up once,
// within the bounds the render drew it in (IdsRenderer::showsFace()); the
// answers are kept, so the cost is that of the features' faces, not of the
// image.
//
// A face smaller than a pixel (cn::scene::IdsMaskGeometer::kSmallFacePx in
// x and y at the pose) may own no pixel centre: a feature on such a face is
// hidden only where something nearer covers it. Its surface point, posed by
// `toPixels` (the render's projection * model view, depth as the render
// stores it), must fall on a pixel of the image that no face holds, or be
// no deeper than the deepest of that pixel and its eight neighbours (the
// surface's own relief over a pixel) plus four float steps. Features of
// larger faces keep the render's answer. `geo` is the rendered geometry.
class VisibilityFeatureChecker {
 public:
  VisibilityFeatureChecker(const cn::render::IdsRenderer& renderer, const rg::Geo& geo,
                           const glm::mat4& toPixels);
  bool operator()(const Feature& f) const;

 private:
  bool uncovered(const Feature& f) const;

  const cn::render::IdsRenderer& renderer_;
  const rg::Geo& geo_;
  glm::mat4 toPixels_;
  // Per face id: 0 not looked up yet, 1 shown, 2 not shown and small, 3
  // not shown and larger.
  mutable std::vector<std::uint8_t> known_;
};

// The filter rule: visits the features in order while at least minCount
// are enabled; an enabled feature takes the checker's answer, a disabled
// one is skipped. Never enables; the enabled count ends at most one below
// minCount.
template <typename Checker>
void filter(std::vector<Feature>& features, const Checker& checker, std::size_t minCount) {
  std::size_t count = 0;
  for (const Feature& f : features) count += f.enabled() ? 1 : 0;
  for (Feature& f : features) {
    if (count < minCount) return;
    if (!f.enabled()) continue;
    const bool keep = checker(f);
    f.setEnabled(keep);
    if (!keep) --count;
  }
}

void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& toPixels,
                           std::vector<Feature>& features, float maxError, std::size_t minCount);

// Disables every feature of the range whose inlier flag is false.
void disableOutliers(const std::vector<Feature>::iterator& begin,
                     const std::vector<Feature>::iterator& end);

}  // namespace ot::tracking::features
