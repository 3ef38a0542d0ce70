#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace ot::track::lock::detail {

// The 8-connected pieces of a mask's non-zero pixels (CV_8U): `labels`
// (CV_32S, the mask's size) holds 0 off the mask and 1, 2, ... on it, in
// the order of the pieces' first pixels row by row; boxes[i] is piece i's
// box (x0, y0, x1, y1, inclusive, in the mask's pixels; boxes[0] unused).
// The pieces cv::connectedComponentsWithStats finds, on the calling
// thread: a verdict labels a small mask a pose, and OpenCV's parallel
// labelling spends more on waking its threads than on such a mask.
void labelPieces(const cv::Mat& mask, cv::Mat& labels, std::vector<cv::Vec4i>& boxes);

}  // namespace ot::track::lock::detail
