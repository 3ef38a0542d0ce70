#pragma once

#include <vector>

#include "core/scene/mvp.h"
#include "face/solver/matching.h"

namespace rg {
class Geo;
}

// The face solver's residual scale follows the size of the face on screen,
// so that the balance between fitting the points and keeping the face
// plausible does not depend on the image resolution or on how large the
// head appears. The user sets it as a rigidity: scale x rigidity = 0.001.
namespace mn::reg {

// Smallest rigidity a residual scale is made from: rigidities at or below it
// (0 included), and NaN, give MAX_RESIDUALS_SCALE instead of +infinity.
inline constexpr double MIN_RIGIDITY = 1e-6;
inline constexpr double MAX_RESIDUALS_SCALE = 0.001 / MIN_RIGIDITY;

// (1 / scale) x 0.001; a scale of 0 gives +infinity (a rigidity so high
// that rigidityKnob2residualsScale turns it back into 0).
double residualsScale2rigidityKnob(double scale);
// 0.001 / rigidity, for rigidities below MIN_RIGIDITY MAX_RESIDUALS_SCALE.
double rigidityKnob2residualsScale(double rigidity);

// 1 / the larger side (the width when equal) of the projected bounding box
// of the geometry's first mesh under projection x view x model, in the
// projection's output units. A box without extent (no points, all points
// on one spot) or with non-finite sides gives MAX_RESIDUALS_SCALE.
double calculateRegularization(const rg::Geo& geo, const cn::scene::Mvp& mvp);

// The scale of the keyframe, among those with more than 2 matchings, on
// which the face is largest on screen (the first one on ties). Returns
// false when no keyframe qualifies (or none has a finite, positive box);
// `scale` is then left unchanged, so a caller that keeps its previous
// rigidity may use it as it stands.
bool findRegularization(const rg::Geo& geo, const std::vector<solver::KeyFrameMatchings>& keyFrames,
                        double& scale);

}  // namespace mn::reg
