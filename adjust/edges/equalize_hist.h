#pragma once

#include "core/utils/base_exception.h"

namespace cv {
template <typename T>
class Mat_;
}

namespace math {

// A bin count below 1.
class HistogramError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// Histogram equalisation of a one-channel float image into (0, 1]: the
// image is min-max normalised to [0, 1] by its finite pixels (a constant
// image becomes 0; NaN and infinite pixels count as the minimum),
// binned into `bins` + 1 bins of width 1 / bins (the value 1 falls into the
// last), and every pixel gets the fraction of pixels whose bin is at most
// its own. An empty `src` gives an empty `dst`. `dst` may be `src`.
// Throws HistogramError for bins < 1; `dst` is then unchanged.
void equalizeHist(const cv::Mat_<float>& src, cv::Mat_<float>& dst, int bins);

}  // namespace math
