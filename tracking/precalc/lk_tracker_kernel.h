#pragma once

// The kernels of calcPyramidalLucasKanade (lk_tracker.h), each compiled on
// its own with its instruction set and no contraction of products and sums:
// the AVX2 one (two points at once) only where the processor has AVX2, the
// AVX-512 one (four points at once) only where it has AVX-512 F, BW and VL.

#include "tracking/precalc/opencv_fwd.h"

namespace cv {
template <typename T>
class Point_;
}  // namespace cv

namespace ot::precalc::details::lk {

// One pyramid level's flow for the points [begin, end): the images of the
// level (single channel 8-bit, with borders of at least the window on every
// side), the previous image's Scharr derivatives (2-channel 16-bit, same
// borders), the points at level 0, the moved points (in: the next coarser
// level's result; out: this level's), status (1 on entry of the coarsest
// level) and error (written at level 0 only).
struct LevelJob {
  const cv::Mat* previous = nullptr;
  const cv::Mat* derivatives = nullptr;
  const cv::Mat* next = nullptr;
  const cv::Point_<float>* start = nullptr;
  cv::Point_<float>* moved = nullptr;
  unsigned char* status = nullptr;
  float* error = nullptr;
  int windowWidth = 0;
  int windowHeight = 0;
  int maxCount = 0;
  double squaredEpsilon = 0.0;
  int level = 0;
  int maxLevel = 0;
  float minEigenThreshold = 0.0f;
};

void trackLevelAvx2(const LevelJob& job, int begin, int end);
void trackLevelAvx512(const LevelJob& job, int begin, int end);

}  // namespace ot::precalc::details::lk
