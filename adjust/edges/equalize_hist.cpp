#include "adjust/edges/equalize_hist.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace math {

void equalizeHist(const cv::Mat_<float>& src, cv::Mat_<float>& dst, int bins) {
  if (bins < 1)
    throw HistogramError("equalizeHist: " + std::to_string(bins) + " bins, at least 1 needed");
  if (src.empty()) {
    dst = cv::Mat_<float>();
    return;
  }
  cv::Mat_<float> n;
  cv::normalize(src, n, 1.0, 0.0, cv::NORM_MINMAX, CV_32F);
  cv::threshold(n, n, 1.0, 1.0, cv::THRESH_TRUNC);
  cv::threshold(n, n, 0.0, 0.0, cv::THRESH_TOZERO);
  // NaN pixels (a non-finite source) fall into bin 0.
  cv::patchNaNs(n, 0.0);

  cv::Mat hist;
  const int channels[] = {0};
  const int histSize[] = {bins + 1};
  const float upper = static_cast<float>(bins + 1) / static_cast<float>(bins);
  const float range[] = {0.0f, upper};
  const float* ranges[] = {range};
  cv::calcHist(&n, 1, channels, cv::Mat(), hist, 1, histSize, ranges, true, false);
  std::vector<float> h(static_cast<std::size_t>(bins) + 1);
  for (int k = 0; k <= bins; ++k) h[static_cast<std::size_t>(k)] = hist.at<float>(k);
  for (std::size_t k = 1; k < h.size(); ++k) h[k] += h[k - 1];
  const float s = (1.0f / static_cast<float>(src.rows)) / static_cast<float>(src.cols);

  cv::Mat_<float> out(src.rows, src.cols);
  const float fbins = static_cast<float>(bins);
  for (int r = 0; r < n.rows; ++r) {
    const float* in = n[r];
    float* o = out[r];
    for (int c = 0; c < n.cols; ++c) {
      const float v = fbins * in[c];
      int k = std::isfinite(v) ? static_cast<int>(std::min(std::max(v, 0.0f), fbins)) : 0;
      k = std::min(std::max(k, 0), bins);
      o[c] = s * h[static_cast<std::size_t>(k)];
    }
  }
  dst = out;
}

}  // namespace math
