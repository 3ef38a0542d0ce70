#include "adjust/edges/equalize_hist.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace math {

void equalizeHist(const cv::Mat_<float>& src, cv::Mat_<float>& dst, int bins) {
  if (bins < 1)
    throw HistogramError("equalizeHist: " + std::to_string(bins) + " bins, at least 1 needed");
  if (src.empty()) {
    dst = cv::Mat_<float>();
    return;
  }
  // Minimum and maximum over the finite pixels; non-finite pixels count as
  // the minimum (bin 0), so that one NaN or infinity cannot spoil the
  // normalisation of the rest.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (int r = 0; r < src.rows; ++r) {
    const float* in = src[r];
    for (int c = 0; c < src.cols; ++c) {
      if (!std::isfinite(in[c])) continue;
      lo = std::min(lo, in[c]);
      hi = std::max(hi, in[c]);
    }
  }
  if (!(lo <= hi)) lo = hi = 0.0f;
  // In double, so that a range up to twice the largest float stays finite.
  const double range = static_cast<double>(hi) - static_cast<double>(lo);
  const double scale = range > 0.0 ? 1.0 / range : 0.0;
  const double shift = -static_cast<double>(lo) * scale;
  const float fbins = static_cast<float>(bins);

  std::vector<int> binOf(src.total());
  std::vector<double> cumulative(static_cast<std::size_t>(bins) + 1, 0.0);
  std::size_t i = 0;
  for (int r = 0; r < src.rows; ++r) {
    const float* in = src[r];
    for (int c = 0; c < src.cols; ++c, ++i) {
      // The normalised value as the image library's min-max normalisation
      // stores it (scale and shift in double, the result in float), and its
      // bin in single precision; the value 1 lands in the last bin, `bins`.
      float v = std::isfinite(in[c])
                    ? static_cast<float>(static_cast<double>(in[c]) * scale + shift)
                    : 0.0f;
      v = std::clamp(v, 0.0f, 1.0f);
      const int b = std::clamp(static_cast<int>(fbins * v), 0, bins);
      binOf[i] = b;
      cumulative[static_cast<std::size_t>(b)] += 1.0;
    }
  }
  for (std::size_t b = 1; b < cumulative.size(); ++b) cumulative[b] += cumulative[b - 1];
  const double total = static_cast<double>(src.total());

  // A fresh matrix, so that dst may be src.
  cv::Mat_<float> out(src.rows, src.cols);
  i = 0;
  for (int r = 0; r < out.rows; ++r) {
    float* o = out[r];
    for (int c = 0; c < out.cols; ++c, ++i)
      o[c] = static_cast<float>(cumulative[static_cast<std::size_t>(binOf[i])] / total);
  }
  dst = out;
}

}  // namespace math
