/*
 * Derives a residual scale from the size of the projected face and converts it to and from a
 * rigidity. The two regularization functions share the reciprocal of the box's larger side, where
 * 0 marks an unusable box: calculateRegularization replaces it by the maximum, findRegularization
 * skips that keyframe.
 */
#include "face/solver/rigidity.h"

#include <cmath>
#include <limits>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "core/geo/geo.h"

namespace mn::reg {
namespace {

// Width and height of the projected bounding box of mesh 0; (0, 0) for a
// mesh without points.
glm::vec2 calculateBBoxSize(const rg::Geo& geo, const cn::scene::Mvp& mvp) {
  const rg::Mesh& mesh = geo.mesh(0);
  if (mesh.pointsCount() == 0) return glm::vec2(0.0f);
  const glm::mat4 pvm = mvp.projection * mvp.view * mvp.model;
  float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
  for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
    const glm::vec4 h = pvm * glm::vec4(mesh.point(i), 1.0f);
    const float x = h.x / h.w, y = h.y / h.w;
    // The first point seeds all four extremes; starting from zero would stretch the box to the
    // origin.
    if (i == 0) {
      minX = maxX = x;
      minY = maxY = y;
      continue;
    }
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  return glm::vec2(maxX - minX, maxY - minY);
}

// 1 / the larger side; 0 when the box has no finite positive extent.
double inverseLargerSide(const glm::vec2& size) {
  const double side = size.y > size.x ? size.y : size.x;
  // A box of 0.5 by 0.25 gives 1 / 0.5 = 2.
  if (!std::isfinite(side) || !(side > 0.0)) return 0.0;
  return 1.0 / side;
}

}  // namespace

double residualsScale2rigidityKnob(double scale) { return (1.0 / scale) * 0.001; }

double rigidityKnob2residualsScale(double rigidity) {
  // The negated comparison also catches NaN. A rigidity of 0.01 gives 1 / (0.01 / 0.001) = 0.1.
  if (!(rigidity > MIN_RIGIDITY)) return MAX_RESIDUALS_SCALE;
  return 1.0 / (rigidity / 0.001);
}

double calculateRegularization(const rg::Geo& geo, const cn::scene::Mvp& mvp) {
  const double s = inverseLargerSide(calculateBBoxSize(geo, mvp));
  if (s == 0.0 || s > MAX_RESIDUALS_SCALE) return MAX_RESIDUALS_SCALE;
  return s;
}

bool findRegularization(const rg::Geo& geo, const std::vector<solver::KeyFrameMatchings>& keyFrames,
                        double& scale) {
  double best = std::numeric_limits<double>::max();
  bool found = false;
  for (const auto& kf : keyFrames) {
    if (kf.matchings.size() <= 2) continue;
    const double s = inverseLargerSide(calculateBBoxSize(geo, kf.mvp));
    // Must precede the comparison, or an unusable box would win as the smallest value.
    if (s == 0.0) continue;
    if (best > s) {
      best = s;
      found = true;
    }
  }
  if (found) scale = best;
  return found;
}

}  // namespace mn::reg
