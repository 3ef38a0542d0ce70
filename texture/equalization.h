#pragma once

#include <opencv2/core/mat.hpp>

namespace math {

// Matching a new texture layer to the blend of the earlier ones, and growing
// the finished texture's islands over the seams. All images are RGBA float.
//
// In the two equalisations a texel t counts with weight v = layer alpha x
// reference alpha (computed in float), and the fit minimises
// sum v^2 (model(layer) - reference)^2 over every texel. The normal
// equations are accumulated in one pass in double precision (no design
// matrix is built: memory is constant in the image size) and solved by
// Gaussian elimination with partial pivoting whose pivots below
// 100 * DBL_EPSILON mean a singular system, as cv::solve with
// DECOMP_NORMAL decides it. A singular fit (for example no texel with
// v != 0) answers false and leaves the layer unchanged. Alpha is never
// changed. Reference and layer must have the same size (utils::BaseException
// otherwise, the layer unchanged).

// Grey Y = 0.299 R + 0.587 G + 0.114 B of both; fits gain and offset of
// gain * Y_layer + offset ~ Y_reference and applies c <- c * gain + offset
// (two float steps) to R, G and B of the layer.
bool equalizeBrightness(const cv::Mat_<cv::Vec4f>& reference, cv::Mat_<cv::Vec4f>& layer);

// Fits a 3 x 3 colour matrix M (no offset) with M (R, G, B)_layer ~
// (R, G, B)_reference, one least-squares fit per output channel over the
// same weighted texels, and applies it to the layer.
bool equalizeColour(const cv::Mat_<cv::Vec4f>& reference, cv::Mat_<cv::Vec4f>& layer);

// Fills every uncovered texel (alpha not > 0) whose distance to the nearest
// covered texel is at most `distance` with that texel's RGBA. Distances are
// OpenCV's labelled L2 distance transform (its 5 x 5 chamfer mask). Does
// nothing for an empty texture, a texture without covered texels, or a
// distance that is not > 0.
void expandEdges(cv::Mat_<cv::Vec4f>& texture, float distance);

}  // namespace math
