/*
 * Decides, feature by feature, whether a point may stay enabled: by image value, flow quality,
 * reprojection error, or whether the object shows it at the pose. filter() asks a checker about
 * enabled features only and stops once too few remain, so the order of features and of filters
 * matters. Where an eigenvalue or mask has no pixel to read the feature is kept, while an anchor
 * that must be resolved and can't be rejects it.
 */
#include "tracking/executor/feature_checkers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"

namespace ot::tracking::features {
namespace {

// Half away from zero; false for NaN or a value beyond int's range.
bool roundCoordinate(float v, int& out) {
  // Written as a negated less-than so that NaN fails too; casting NaN or an out-of-range float to
  // int is undefined.
  if (!(std::fabs(v) < 1e9f)) return false;
  // The cast truncates towards zero, so -0.4 becomes -0.9 and then 0, which is inside, while -0.5
  // becomes -1, which is outside.
  out = static_cast<int>(v >= 0.0f ? v + 0.5f : v - 0.5f);
  return true;
}

bool pixelInside(const glm::vec2& p, int rows, int cols, int& row, int& col) {
  return roundCoordinate(p.x, col) && roundCoordinate(p.y, row) && col >= 0 && col < cols &&
         row >= 0 && row < rows;
}

}  // namespace

bool EigenFeatureChecker::operator()(const Feature& f) const {
  int row = 0;
  int col = 0;
  // The type is tested first because at<float> would read the bytes of any other element type as
  // floats.
  if (eigen_.empty() || eigen_.type() != CV_32FC1 ||
      !pixelInside(f.imagePoint(), eigen_.rows, eigen_.cols, row, col)) {
    return true;
  }
  return eigen_.at<float>(row, col) >= min_;
}

bool MaskFeatureChecker::operator()(const Feature& f) const {
  if (mask_.empty()) return true;
  int row = 0;
  int col = 0;
  if (!pixelInside(f.imagePoint(), mask_.rows, mask_.cols, row, col)) return true;
  const float v = mask_(row, col);
  const bool nonZero = !(v == 0.0f);  // NaN counts as non-zero
  return inverted_ ? nonZero : !nonZero;
}

bool OnObjectFeatureChecker::operator()(const Feature& f) const {
  return geometer_.unproject(f.imagePoint(), nullptr, nullptr) != cn::scene::Geometer::kNoFace;
}

bool ErrorFeatureChecker::operator()(const Feature& f) const {
  glm::vec3 p;
  if (!rg::getSurfacePoint(geo_, f.surfacePoint(), p)) return false;
  // A w of zero gives infinity or NaN here, and the strict comparison below then rejects the
  // feature.
  const glm::vec4 q = toPixels_ * glm::vec4(p, 1.0f);
  const glm::vec2 d = glm::vec2(q.x / q.w, q.y / q.w) - f.imagePoint();
  return std::sqrt(d.x * d.x + d.y * d.y) < maxError_;
}

// Each limit is its own rank: errors 8, 5, 3, 1 with quantile 0.25 give k = 1 and the limit 5, so
// only 8 fails on flow error. The distances may reject other features, so up to 2k can fail in
// all.
FlowQualityFeatureChecker::FlowQualityFeatureChecker(const std::vector<Feature>& features,
                                                     float quantile) {
  std::vector<float> errors;
  std::vector<float> distances;
  for (const Feature& f : features) {
    if (!f.enabled() || !f.flowQuality().tracked) continue;
    errors.push_back(f.flowQuality().flowError);
    distances.push_back(f.flowQuality().forwardBackwardDistance);
  }
  const std::size_t n = errors.size();
  // Without limits operator() rejects every feature it is asked about.
  if (n == 0) return;
  // The product in single precision, so that 1000 * 0.01 gives rank 10
  // (in double, 0.01f is slightly below 0.01 and the rank would be 9).
  double kd = std::floor(static_cast<double>(static_cast<float>(n) * quantile));
  // A quantile outside [0, 1) (or NaN) is clamped to the nearest rank.
  if (!(kd >= 0.0)) kd = 0.0;
  // The cap at 1e18 comes before the cast, since a double too large for size_t can't be converted;
  // n - 1 then keeps k a valid index.
  const std::size_t k = std::min(static_cast<std::size_t>(std::min(kd, 1e18)), n - 1);
  std::nth_element(errors.begin(), errors.begin() + k, errors.end(), std::greater<float>());
  std::nth_element(distances.begin(), distances.begin() + k, distances.end(),
                   std::greater<float>());
  maxFlowError_ = errors[k];
  maxDistance_ = distances[k];
  haveLimits_ = true;
}

bool FlowQualityFeatureChecker::operator()(const Feature& f) const {
  if (!f.flowQuality().tracked || !haveLimits_) return false;
  return f.flowQuality().flowError <= maxFlowError_ &&
         f.flowQuality().forwardBackwardDistance <= maxDistance_;
}

VisibilityFeatureChecker::VisibilityFeatureChecker(const cn::render::IdsRenderer& renderer,
                                                   const rg::Geo& geo, const glm::mat4& toPixels)
    : renderer_(renderer), geo_(geo), toPixels_(toPixels), known_(renderer.renderedFaceCount(), 0) {}

bool VisibilityFeatureChecker::operator()(const Feature& f) const {
  const std::size_t face = f.faceId();
  if (face >= known_.size() || face >= geo_.facesCount()) return false;  // beyond the geometry
  std::uint8_t& state = known_[face];
  if (state == 0) {
    if (renderer_.showsFace(face)) {
      state = 1;
    } else {
      glm::vec2 lo(INFINITY), hi(-INFINITY);
      for (const auto& v : geo_.faceVertices(face)) {
        const glm::vec3 q = math::transform(*v.point, toPixels_);
        lo = glm::min(lo, glm::vec2(q));
        hi = glm::max(hi, glm::vec2(q));
      }
      const float limit = cn::scene::IdsMaskGeometer::kSmallFacePx;
      // Both extents must be within the limit: a long thin face that is small in one direction
      // only counts as larger.
      state = hi.x - lo.x <= limit && hi.y - lo.y <= limit ? 2 : 3;
    }
  }
  // Only the face's state is cached. Cover is tested per feature, as two points on one small face
  // can fall on different pixels.
  if (state == 1) return true;
  return state == 2 && uncovered(f);
}

bool VisibilityFeatureChecker::uncovered(const Feature& f) const {
  glm::vec3 p;
  if (!rg::getSurfacePoint(geo_, f.surfacePoint(), p)) return false;
  const glm::vec3 q = math::transform(p, toPixels_);
  const cn::render::IdsRenderer::DepthMat& depth = renderer_.depth;
  int row = 0;
  int col = 0;
  if (!std::isfinite(q.z) || !pixelInside(glm::vec2(q), depth.rows, depth.cols, row, col))
    return false;
  if (depth.at(col, row) == FLT_MAX) return true;  // nothing drawn there
  float deepest = -FLT_MAX;
  // The window is clipped at the image border. Empty pixels are left out because their FLT_MAX
  // would let any depth pass; the centre pixel holds a depth here, so deepest ends up set.
  for (int y = std::max(row - 1, 0); y <= std::min(row + 1, depth.rows - 1); ++y)
    for (int x = std::max(col - 1, 0); x <= std::min(col + 1, depth.cols - 1); ++x)
      if (depth.at(x, y) != FLT_MAX) deepest = std::max(deepest, depth.at(x, y));
  // The tolerance is about 4.8e-7 for depths up to 1 in size and grows in proportion beyond that,
  // as float spacing does.
  return q.z <= deepest + 4.0f * FLT_EPSILON * std::max(1.0f, std::fabs(deepest));
}

void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& toPixels,
                           std::vector<Feature>& features, float maxError, std::size_t minCount) {
  filter(features, ErrorFeatureChecker(geo, toPixels, maxError), minCount);
}

void disableOutliers(const std::vector<Feature>::iterator& begin,
                     const std::vector<Feature>::iterator& end) {
  // Unlike filter(), this has no minimum count and may disable the whole range.
  for (auto it = begin; it != end; ++it) {
    if (!it->inlier()) it->setEnabled(false);
  }
}

}  // namespace ot::tracking::features
