#pragma once

#include <vector>

#include "tracking/precalc/opencv_fwd.h"

namespace cv {
class TermCriteria;
template <typename T>
class Point_;
}  // namespace cv

namespace ot::precalc::details {

// Pyramidal Lucas-Kanade between two pyramids made by
// cv::buildOpticalFlowPyramid (the previous one with its derivatives): the
// results of cv::calcOpticalFlowPyrLK(previous, next, start, moved, found,
// error, window, maxLevel, criteria, 0, minEigenThreshold), bit for bit, for
// the x86-64 build of OpenCV 4.6 (SSE2 arithmetic). `found` and `error` are
// resized to the point count; error is 0 where OpenCV leaves it unset.
//
// On a processor with AVX2 the flow runs in our own kernel: several points
// at once, one in each 128-bit lane of the vector registers (two with AVX2,
// four where the processor also has AVX-512 F, BW and VL), each lane doing
// exactly the arithmetic of OpenCV's 128-bit kernel (the same fixed-point
// bilinear weights and integer sums, the same float products and sums in the
// same lane order, no fused multiply-add). Elsewhere, or for a pyramid or
// window the kernel does not take (window under 16 pixels wide or over 2055
// pixels in area, a pyramid without derivatives or borders narrower than the
// window, levels of different sizes), it calls OpenCV. The points are spread
// over OpenCV's threads level by level, in ranges of at least 128 points.
void calcPyramidalLucasKanade(const std::vector<cv::Mat>& previous,
                              const std::vector<cv::Mat>& next,
                              const std::vector<cv::Point_<float>>& start,
                              std::vector<cv::Point_<float>>& moved,
                              std::vector<unsigned char>& found, std::vector<float>& error,
                              const cv::Size_<int>& window, int maxLevel,
                              const cv::TermCriteria& criteria, double minEigenThreshold);

// Which implementation calcPyramidalLucasKanade uses: `Automatic` (our
// widest kernel where the processor and the input allow it), `Avx2` (our
// two-point kernel even where the four-point one would run) or `OpenCv`
// always. A process-wide switch for comparisons in tests and benchmarks.
enum class LucasKanadeKernel { Automatic, OpenCv, Avx2 };
void setLucasKanadeKernel(LucasKanadeKernel kernel);
LucasKanadeKernel lucasKanadeKernel();

// True when this processor runs our kernel (AVX2).
bool ownLucasKanadeKernelAvailable();
// True when it runs the four-point kernel (AVX-512 F, BW and VL).
bool wideLucasKanadeKernelAvailable();

}  // namespace ot::precalc::details
