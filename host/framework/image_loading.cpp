#include "host/framework/image_loading.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "host/framework/host_layer_error.h"
#include "ndk/ImagePlane.h"
#include "ndk/Iop.h"

namespace cn {
namespace {

// The largest image loaded: 2^30 floats (4 GiB) in the plane, and as much
// again in the matrix. Larger formats are refused before anything is
// allocated.
constexpr unsigned long long kMaxFloats = 1ull << 30;

// Requests and fetches the format's area with the channels; none when the
// operator is aborted.
std::optional<DD::Image::ImagePlane> fetchFormat(DD::Image::Iop* iop,
                                                 const DD::Image::ChannelSet& channels) {
  if (!iop) throw HostLayerError("no image operator to load from");
  return callHostLayer([&]() -> std::optional<DD::Image::ImagePlane> {
    iop->validate(true);
    const DD::Image::Format& format = iop->format();
    const DD::Image::Box area(format.x(), format.y(), format.r(), format.t());
    const long long w = static_cast<long long>(area.r) - area.x;
    const long long h = static_cast<long long>(area.t) - area.y;
    if (w > 0 && h > 0 &&
        static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) *
                std::max(1u, channels.size()) >
            kMaxFloats)
      throw HostLayerError("image format too large to load: " + std::to_string(w) + " x " +
                           std::to_string(h));
    iop->forget_request();
    iop->request(area, channels, 1);
    if (iop->aborted()) return std::nullopt;
    DD::Image::ImagePlane plane(area, true, channels, static_cast<int>(channels.size()));
    try {
      iop->fetchPlane(plane);
    } catch (const std::length_error&) {
      throw HostLayerError("image format too large to load");
    } catch (const std::bad_alloc&) {
      throw HostLayerError("image format too large to load");
    }
    if (iop->aborted()) return std::nullopt;
    return plane;
  });
}

// A zero matrix of the plane's size; a size too large to hold is an error.
template <typename M, typename V>
M allocate(const DD::Image::Box& b, const V& zero) {
  try {
    return M(std::max(0, b.t - b.y), std::max(0, b.r - b.x), zero);
  } catch (const cv::Exception&) {
    throw HostLayerError("image format too large to load");
  } catch (const std::bad_alloc&) {
    throw HostLayerError("image format too large to load");
  }
}

// With `storage`, a plane in the matrix's own layout is kept there and the
// matrix refers to its pixels instead of a copy.
template <int kComponents>
bool loadColor(DD::Image::Iop* iop, DD::Image::ChannelSet channels,
               cv::Mat_<cv::Vec<float, kComponents>>& out,
               DD::Image::ImagePlane* storage = nullptr) {
  auto plane = fetchFormat(iop, channels);
  if (!plane) return false;
  const DD::Image::Box& b = plane->bounds();
  using Pixel = cv::Vec<float, kComponents>;
  const int rows = std::max(0, b.t - b.y), cols = std::max(0, b.r - b.x);
  const float* data = plane->readable();
  // A packed plane holding exactly the components in order is the matrix's
  // own layout: copied row by row into the caller's matrix when that is of
  // the size and held by nobody else (a loop reading frame after frame then
  // reuses one buffer), else into a new one.
  bool direct = data && plane->packed() && plane->nComps() == kComponents &&
                static_cast<int>(channels.size()) == kComponents;
  int k = 0;
  for (DD::Image::Channel ch : channels)
    direct = direct && plane->chanNo(ch) == k &&
             static_cast<int>(ch) - static_cast<int>(DD::Image::Chan_Red) == k++;
  if (direct && storage) {
    *storage = std::move(*plane);
    // The fetched plane is ours alone, so this takes its pixels as they are.
    out = cv::Mat_<Pixel>(rows, cols, reinterpret_cast<Pixel*>(storage->writable()));
    return true;
  }
  if (direct) {
    const bool reusable = out.rows == rows && out.cols == cols && out.isContinuous() && out.u &&
                          out.u->refcount == 1 && out.data == out.datastart;
    cv::Mat_<Pixel> result = reusable ? out : allocate<cv::Mat_<Pixel>>(b, Pixel::all(0.0f));
    for (int y = 0; y < rows; ++y)
      std::memcpy(static_cast<void*>(result[y]), data + y * plane->rowStride(),
                  sizeof(Pixel) * static_cast<size_t>(cols));
    out = result;
    return true;
  }
  auto result = allocate<cv::Mat_<Pixel>>(b, Pixel::all(0.0f));
  if (data) {
    const long rowStride = plane->rowStride(), colStride = plane->colStride(),
               chanStride = plane->chanStride();
    for (DD::Image::Channel ch : channels) {
      const int comp = plane->chanNo(ch);
      const int target = static_cast<int>(ch) - static_cast<int>(DD::Image::Chan_Red);
      if (comp < 0 || target < 0 || target >= kComponents) continue;
      for (int k = 0; k < result.rows; ++k) {
        const float* row = data + k * rowStride + comp * chanStride;
        auto* dst = result[k];
        for (int i = 0; i < result.cols; ++i) dst[i][target] = row[i * colStride];
      }
    }
  }
  out = result;
  return true;
}

}  // namespace

bool loadMat(DD::Image::Iop* iop, DD::Image::ChannelSet channels,
             float (*weight)(DD::Image::Channel), cv::Mat_<float>& out) {
  float sum = 0.0f;
  for (DD::Image::Channel ch : channels) sum += weight ? weight(ch) : 0.0f;
  const float scale = sum != 0.0f && std::isfinite(sum) ? 1.0f / sum : 0.0f;

  const auto plane = fetchFormat(iop, channels);
  if (!plane) return false;
  const DD::Image::Box& b = plane->bounds();
  auto result = allocate<cv::Mat_<float>>(b, 0.0f);
  const float* data = plane->readable();
  if (data && scale != 0.0f) {
    const long rowStride = plane->rowStride(), colStride = plane->colStride(),
               chanStride = plane->chanStride();
    for (int k = 0; k < result.rows; ++k) {
      float* dst = result[k];
      for (DD::Image::Channel ch : channels) {
        const int comp = plane->chanNo(ch);
        if (comp < 0) continue;
        const float w = weight(ch) * scale;
        const float* row = data + k * rowStride + comp * chanStride;
        for (int i = 0; i < result.cols; ++i) dst[i] += w * row[i * colStride];
      }
    }
  }
  out = result;
  return true;
}

bool loadRgbMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3>>& out) {
  return loadColor<3>(iop, DD::Image::ChannelSet(DD::Image::Mask_RGB), out);
}

bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4>>& out) {
  return loadColor<4>(iop, DD::Image::ChannelSet(DD::Image::Mask_RGBA), out);
}

bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4>>& out,
                 DD::Image::ImagePlane& storage) {
  return loadColor<4>(iop, DD::Image::ChannelSet(DD::Image::Mask_RGBA), out, &storage);
}

}  // namespace cn
