#pragma once

// The colour of an overlay's drawing: the programs draw the model over a
// grey frame in green where the frame is locked, in red where it is not.

#include <opencv2/core.hpp>

namespace ot::track {

enum class Ink { None, Red, Green };

// A pixel's ink (BGR): red or green where that channel exceeds both others
// by more than 40 levels; the grey frame under the drawing has none.
inline Ink inkAt(const cv::Vec3b& bgr) {
  const int b = bgr[0], g = bgr[1], r = bgr[2];
  if (r > g + 40 && r > b + 40) return Ink::Red;
  if (g > r + 40 && g > b + 40) return Ink::Green;
  return Ink::None;
}

struct InkCount {
  int red = 0;
  int green = 0;
};

// The pixels of each ink in an 8-bit BGR overlay, where `mask` (8-bit, the
// overlay's size) is not zero, or everywhere when it is empty.
inline InkCount inkCount(const cv::Mat& bgr, const cv::Mat& mask = cv::Mat()) {
  InkCount count;
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      if (!mask.empty() && mask.at<unsigned char>(y, x) == 0) continue;
      const Ink ink = inkAt(bgr.at<cv::Vec3b>(y, x));
      count.red += ink == Ink::Red;
      count.green += ink == Ink::Green;
    }
  return count;
}

}  // namespace ot::track
