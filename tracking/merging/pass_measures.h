#pragma once

#include <vector>

// Per-frame qualities of the two tracking passes of a refine.
//
// The refine command tracks the closed frame range between two keyframes
// twice, forward from the earlier keyframe and backward from the later one,
// and keeps per frame and pass one measure: the frame's median reprojection
// error in pixels (the keyframes report 0). Before the passes are merged,
// both measure series are rewritten in place into qualities (higher is
// better, 1 is perfect; not clamped) and one quality threshold is returned:
// the merger trusts a frame of a pass only while its quality has not fallen
// below that threshold. Index 0 of both series is the earlier keyframe; the
// forward series is passed first.
//
// A measure that is not finite (NaN, +-infinity: a failed solve) counts as
// the worst error: its quality is 0 in both variants, and it never turns the
// other qualities or the threshold into NaN.
namespace ot::merging {

// Absolute variant (rigid and rigged geometry). `pixels` is the width times
// the height of the image format. With t = 0.6 max(2, sqrt(pixels / 1e5))
// pixels, an error below t / 3 maps to 1, an error e in [t / 3, 6 t) to
// (9 / (e + 8) - d) / (1 - d) with d = 9 / (6 t + 8) (so e = 1 maps to 1,
// e -> 6 t to 0, and errors below 1 px slightly above 1), larger errors to
// 0. Returns the quality of the error t (about 0.744 at 1920 x 1080, 0.947
// below 400,000 pixels).
double preprocessMeasures(std::vector<double>& first, std::vector<double>& second,
                          unsigned long pixels);

// Relative variant (face models): the smallest measure of both series maps
// to 1, the largest to 0, linearly. Returns the quality of the measure at
// position floor(N / 3) of the ascending order of all N measures of both
// series, so a frame lies below the threshold exactly when its error
// exceeds the lower third of all errors. When every finite measure is the
// same, those measures get quality 1 and the threshold is 1. Two empty
// series give the threshold 1.
double preprocessMeasures(std::vector<double>& first, std::vector<double>& second);

}  // namespace ot::merging
