#pragma once

#include <opencv2/core/mat.hpp>

namespace bench {

// The analysis image of one of the host's float RGB frames (CV_32FC3, any
// row order), made as a direct caller of the analysis engine makes it,
// for the peers of the tracker nodes' analysis: grey with the nodes' Rec.
// 709 weights normalised by the reciprocal of their sum and added in the
// nodes' order (so both sides condition the same greys to the bit), the
// nodes' range check, then math::preprocessForBetterPrecalc. False, with
// `image` untouched, when a grey value lies outside [0, 1] (the nodes
// refuse such a frame). `grey` is scratch, kept by the caller so that a
// loop over frames reuses it.
bool analysisImageOf(const cv::Mat& rgb, cv::Mat_<float>& grey, cv::Mat_<unsigned char>& image);

}  // namespace bench
