#include "trackers/grey_plate.h"

#include <algorithm>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "host/framework/host_layer_error.h"
#include "ndk/Iop.h"
#include "ndk/Row.h"

namespace trackers {
namespace {

// The largest plate read: 2^30 pixels.
constexpr unsigned long long kMaxPixels = 1ull << 30;

// Lines converted at a time: a block of RGB lines that stays in the caches
// between being written and being converted.
constexpr int kBlockLines = 16;

// dst[i] = (r[i], g[i], b[i]); returns whether a value lies below 0 or above
// 1 (NaN does not), tested while the line is in the registers.
bool interleave(const float* r, const float* g, const float* b, float* dst, int w) {
  int i = 0;
  bool outside = false;
#if CV_SIMD128
  const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f);
  cv::v_float32x4 flags = zero;
  for (; i + 4 <= w; i += 4) {
    const cv::v_float32x4 red = cv::v_load(r + i), green = cv::v_load(g + i),
                          blue = cv::v_load(b + i);
    cv::v_store_interleave(dst + 3 * i, red, green, blue);
    flags = flags | (((red < zero) | (one < red)) | ((green < zero) | (one < green)) |
                     ((blue < zero) | (one < blue)));
  }
  outside = cv::v_check_any(flags);
#endif
  for (; i < w; ++i) {
    const float red = r[i], green = g[i], blue = b[i];
    dst[3 * i] = red;
    dst[3 * i + 1] = green;
    dst[3 * i + 2] = blue;
    outside = outside || red < 0.0f || red > 1.0f || green < 0.0f || green > 1.0f ||
              blue < 0.0f || blue > 1.0f;
  }
  return outside;
}

}  // namespace

bool requestWholeRgb(DD::Image::Iop& iop, unsigned long long maxPixels, DD::Image::Box& area) {
  iop.validate(true);
  const DD::Image::Format& format = iop.format();
  area = DD::Image::Box(format.x(), format.y(), format.r(), format.t());
  const long long w = std::max(0LL, static_cast<long long>(area.r) - area.x);
  const long long h = std::max(0LL, static_cast<long long>(area.t) - area.y);
  if (static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > maxPixels)
    throw cn::HostLayerError("image format too large to load: " + std::to_string(w) + " x " +
                             std::to_string(h));
  iop.forget_request();
  iop.request(area, DD::Image::ChannelSet(DD::Image::Mask_RGB), 1);
  return !iop.aborted();
}

bool loadGreyPlate(DD::Image::Iop& iop, cv::Mat_<float>& out, bool& abnormal) {
  abnormal = false;
  return cn::callHostLayer([&]() -> bool {
    DD::Image::Box area;
    if (!requestWholeRgb(iop, kMaxPixels, area)) return false;
    const DD::Image::ChannelSet rgb(DD::Image::Mask_RGB);
    const int rows = std::max(0, area.t - area.y), cols = std::max(0, area.r - area.x);
    // The caller's buffer is written in place only when nobody else sees it.
    const bool reusable = out.rows == rows && out.cols == cols && out.isContinuous() && out.u &&
                          out.u->refcount == 1 && out.data == out.datastart;
    if (!reusable) out = cv::Mat_<float>(rows, cols);
    if (rows == 0 || cols == 0) return true;
    cv::Mat_<cv::Vec3f> block(std::min(kBlockLines, rows), cols);
    DD::Image::Row row(area.x, area.r);
    bool outside = false;
    for (int k0 = 0; k0 < rows; k0 += kBlockLines) {
      const int n = std::min(kBlockLines, rows - k0);
      for (int j = 0; j < n; ++j) {
        row.get(iop, area.y + k0 + j, area.x, area.r, rgb);
        if (iop.aborted()) return false;
        outside |= interleave(row[DD::Image::Chan_Red] + area.x,
                              row[DD::Image::Chan_Green] + area.x,
                              row[DD::Image::Chan_Blue] + area.x, block[j][0].val, cols);
      }
      // The conversion runs line by line over lines of the same width as
      // the whole image's, so each level is the one it gives there.
      cv::Mat lines = out.rowRange(k0, k0 + n);
      cv::cvtColor(block.rowRange(0, n), lines, cv::COLOR_RGB2GRAY);
      CV_Assert(lines.data == out.ptr(k0));
    }
    abnormal = outside;
    return true;
  });
}

}  // namespace trackers
