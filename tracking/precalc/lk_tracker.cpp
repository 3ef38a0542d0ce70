/*
 * Tracks points from one image pyramid to the next, with the vector kernels where they fit and
 * with cv::calcOpticalFlowPyrLK otherwise. calcPyramidalLucasKanade works out the layout of both
 * pyramids, lets kernelTakes check the processor, the window and the levels, then describes the
 * work in one LevelJob. That job is run from the coarsest level down to level 0, each level
 * finishing before the next begins. The kernel choice is process-wide and atomic, so it can be
 * changed while other threads track.
 */
#include "tracking/precalc/lk_tracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "tracking/precalc/lk_tracker_kernel.h"

namespace ot::precalc::details {

namespace {

std::atomic<LucasKanadeKernel> g_kernel{LucasKanadeKernel::Automatic};

// A pyramid as cv::calcOpticalFlowPyrLK reads it: levels of 8-bit images,
// each followed by its derivatives when it has them.
struct PyramidView {
  int levels = -1;  // highest level
  int stride = 1;   // 2 when derivatives follow each level
};

PyramidView viewOf(const std::vector<cv::Mat>& pyramid) {
  PyramidView view;
  view.levels = static_cast<int>(pyramid.size()) - 1;
  // With derivatives the list alternates image and derivatives, so its last index is odd: 8
  // matrices give 7, halved to highest level 3. Four plain images also end on an odd index, but
  // their channel counts do not double, so they keep stride 1. An empty pyramid keeps level -1.
  if (view.levels >= 1 && view.levels % 2 == 1 && pyramid[0].channels() * 2 == pyramid[1].channels() &&
      pyramid[1].depth() == CV_16S) {
    view.stride = 2;
    view.levels /= 2;
  }
  return view;
}

// At least the window's width and height of border on every side, which
// the kernel reads into (the border cv::buildOpticalFlowPyramid makes).
bool hasBorder(const cv::Mat& m, const cv::Size& window) {
  if (m.dims != 2 || m.empty()) return false;
  cv::Size whole;
  cv::Point offset;
  // locateROI tells where the level sits inside its larger allocation. A level 100 pixels wide
  // with a window of 21 needs an offset of at least 21 and, at that offset, a whole width of at
  // least 142.
  m.locateROI(whole, offset);
  return offset.x >= window.width && offset.y >= window.height &&
         offset.x + m.cols + window.width <= whole.width &&
         offset.y + m.rows + window.height <= whole.height;
}

bool kernelTakes(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& next,
                 const PyramidView& p, const PyramidView& n, int maxLevel, const cv::Size& window) {
  if (!ownLucasKanadeKernelAvailable() || g_kernel.load() == LucasKanadeKernel::OpenCv)
    return false;
  // The area limit binds before the side limits do: 45 x 45 is 2025 and passes, 46 x 46 is 2116
  // and goes to OpenCV.
  if (window.width < 16 || window.width > 127 || window.height < 1 || window.height > 127 ||
      window.area() > 2055)
    return false;
  // Must precede the loop, which indexes both pyramids. The caller passes a maxLevel no higher
  // than either pyramid's, so level * stride + 1 stays inside `previous`. `next` may lack
  // derivatives, since only its images are read.
  if (p.stride != 2 || p.levels < 0 || n.levels < 0 || maxLevel < 0) return false;
  for (int level = 0; level <= maxLevel; ++level) {
    const cv::Mat& image = previous[level * p.stride];
    const cv::Mat& derivatives = previous[level * p.stride + 1];
    const cv::Mat& other = next[level * n.stride];
    if (image.type() != CV_8UC1 || other.type() != CV_8UC1 || derivatives.type() != CV_16SC2)
      return false;
    if (image.size() != other.size() || image.size() != derivatives.size()) return false;
    if (!hasBorder(image, window) || !hasBorder(derivatives, window) || !hasBorder(other, window))
      return false;
  }
  return true;
}

}  // namespace

void setLucasKanadeKernel(LucasKanadeKernel kernel) { g_kernel.store(kernel); }

LucasKanadeKernel lucasKanadeKernel() { return g_kernel.load(); }

bool ownLucasKanadeKernelAvailable() {
  // The processor is queried once, on the first call; initialisation of a local static is
  // thread-safe.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

bool wideLucasKanadeKernelAvailable() {
  static const bool available = ownLucasKanadeKernelAvailable() &&
                                __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl");
  return available;
}

void calcPyramidalLucasKanade(const std::vector<cv::Mat>& previous,
                              const std::vector<cv::Mat>& next,
                              const std::vector<cv::Point2f>& start,
                              std::vector<cv::Point2f>& moved, std::vector<unsigned char>& found,
                              std::vector<float>& error, const cv::Size& window, int maxLevel,
                              const cv::TermCriteria& criteria, double minEigenThreshold) {
  const PyramidView p = viewOf(previous);
  const PyramidView n = viewOf(next);
  const int levels = std::min({maxLevel, p.levels, n.levels});
  if (start.empty() || !kernelTakes(previous, next, p, n, levels, window)) {
    // OpenCV gets the caller's own maxLevel, not the reduced `levels`. For an empty point list the
    // outputs are cleared afterwards, so no results of an earlier call remain.
    cv::calcOpticalFlowPyrLK(previous, next, start, moved, found, error, window, maxLevel,
                             criteria, 0, minEigenThreshold);
    if (start.empty()) {
      moved.clear();
      found.clear();
      error.clear();
    }
    return;
  }

  const int count = static_cast<int>(start.size());
  // The outputs get their final size before the job takes their data pointers; resizing them later
  // would leave those pointers dangling.
  moved.assign(start.size(), cv::Point2f());
  found.assign(start.size(), 1);
  error.assign(start.size(), 0.0f);

  lk::LevelJob job;
  job.start = start.data();
  job.moved = moved.data();
  job.status = found.data();
  job.error = error.data();
  job.windowWidth = window.width;
  job.windowHeight = window.height;
  // Without the COUNT flag the limit is 30 iterations; a given count is clamped, so 500 becomes
  // 100.
  job.maxCount = (criteria.type & cv::TermCriteria::COUNT) == 0
                     ? 30
                     : std::min(std::max(criteria.maxCount, 0), 100);
  double epsilon = (criteria.type & cv::TermCriteria::EPS) == 0
                       ? 0.01
                       : std::min(std::max(criteria.epsilon, 0.), 10.);
  job.squaredEpsilon = epsilon * epsilon;
  job.maxLevel = levels;
  job.minEigenThreshold = static_cast<float>(minEigenThreshold);

  const bool wide =
      wideLucasKanadeKernelAvailable() && g_kernel.load() == LucasKanadeKernel::Automatic;
  // Each call of the kernel starts and ends part-filled groups of points:
  // ranges of at least 128 points keep that cost small.
  const double stripes = std::max(1.0, std::floor(count / 128.0));
  // Coarse to fine, as each level refines the estimate of the one above it. cv::parallel_for_
  // returns only when all ranges are done, so the shared job can be changed between levels. With
  // stride 2, level 3 reads matrices 6 and 7.
  for (int level = levels; level >= 0; --level) {
    job.level = level;
    job.previous = &previous[level * p.stride];
    job.derivatives = &previous[level * p.stride + 1];
    job.next = &next[level * n.stride];
    cv::parallel_for_(
        cv::Range(0, count),
        [&job, wide](const cv::Range& range) {
          if (wide)
            lk::trackLevelAvx512(job, range.start, range.end);
          else
            lk::trackLevelAvx2(job, range.start, range.end);
        },
        stripes);
  }
}

}  // namespace ot::precalc::details
