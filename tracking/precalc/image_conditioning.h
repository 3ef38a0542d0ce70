#pragma once

#include "tracking/precalc/opencv_fwd.h"

// Conditioning of frames for the clip analysis. A frame arrives as a
// single-channel float image, values nominally in [0, 1]; the analysis wants
// 8-bit images with strong local contrast. Free functions without state;
// sources are read only, destinations are (re)allocated to the source's size
// and may be the source itself.
namespace math {

// Whether any value (any channel) lies below 0 or above 1. NaN counts as
// neither; an empty image gives false.
bool containsAbnormalValues(const cv::Mat_<float>& image);
bool containsAbnormalValues(const cv::Mat_<cv::Vec<float, 3>>& image);

// Clamps every value into [0, 1]; NaN stays NaN.
void truncate(const cv::Mat_<float>& source, cv::Mat_<float>& destination);

// Difference-of-Gaussians boost of local contrast:
//   destination = base + amount * (G5(source) - G11(G5(source)))
// with base = G3(source) when denoising, else the source. G3 and G5 are the
// binomial kernels [1 2 1]/4 and [1 4 6 4 1]/16, G11 a sampled Gaussian of
// sigma 2; borders reflect without repeating the edge pixel.
void enhanceContrastWithDog(const cv::Mat_<float>& source, cv::Mat_<float>& destination,
                            float amount, bool denoise);

// Contrast-limited adaptive histogram equalisation, clip limit 1, 16 x 16
// tiles.
void equalizeHistWithClahe(const cv::Mat_<unsigned char>& source,
                           cv::Mat_<unsigned char>& destination);

// The analysis image of a frame: DoG boost (amount 10, denoised), clamp to
// [0, 1], scale by 255 to 8 bits (rounded, saturated), CLAHE.
void preprocessForBetterPrecalc(const cv::Mat_<float>& source,
                                cv::Mat_<unsigned char>& destination);

}  // namespace math
