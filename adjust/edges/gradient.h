#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/vec2.hpp>

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace cn::threading {
class HotTeam;
}  // namespace cn::threading

namespace edges::details {

// The image-gradient field the edge adjustment samples: the x and y
// derivatives of a grey image (3x3 Sobel or Scharr, scaled so that a ramp
// rising by 1 per pixel gives 1), optionally normalised to a robust range so
// that edge scores compare between frames.
//
// Normalisation: with lo = 0.99 x the magnitude of rank 10 % and hi the
// magnitude of rank 99.5 % (ranks trunc(0.1 N) and trunc(0.995 N) of the N
// pixels, found by two partial selections), magnitudes below lo become 0,
// above hi 1, and between them map linearly onto [0, 1], directions kept;
// when hi < 1e-5 the field stays as it is, when hi - lo < 1e-5 it is only
// divided by hi. A pixel whose magnitude is not a number ranks as 0 and
// becomes (0, 0).
//
// Image coordinates: x along columns, y along rows, pixel (r, c) covers
// [c, c + 1) x [r, r + 1), its centre is (c + 0.5, r + 0.5).
//
// Copies share the derivative image, which is never changed after
// construction: sampling is thread-safe and allocation-free.
class Gradient {
 public:
  enum class InterpolationMethod : std::int32_t { Nearest = 0, Bilinear = 1 };
  enum class DerivationMethod : std::int32_t { Sobel = 0, Scharr = 1 };
  using Derivatives = cv::Mat_<cv::Vec<float, 2>>;

  // The empty field: Nearest, no pixels, maximum 0.
  Gradient();
  // From a single-channel float image. `interpolation` chooses how at()
  // samples. A derivation method other than the two gives the Sobel field.
  // An empty image gives the empty field (maximum 1 when normalised).
  // OpenCV's own errors propagate.
  Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
           DerivationMethod derivation);

  // The gradient at an image position. Bilinear: between the four pixel
  // centres around it; Nearest: the pixel that contains it. Positions whose
  // samples would fall outside the image give (0, 0); callers test
  // canTakeAt() first.
  glm::vec2 at(const glm::vec2& point) const {
    const float x = point.x - 0.5f;
    const float y = point.y - 0.5f;
    if (interpolation_ == InterpolationMethod::Bilinear) {
      const float cf = std::floor(x), rf = std::floor(y);
      if (!(cf >= 0.0f && rf >= 0.0f && cf + 1.0f < static_cast<float>(cols_) &&
            rf + 1.0f < static_cast<float>(rows_)))
        return glm::vec2(0.0f);
      return bilinearAt(x, y, cf, rf);
    }
    if (interpolation_ == InterpolationMethod::Nearest) {
      const float cf = std::round(x), rf = std::round(y);
      if (!(cf >= 0.0f && rf >= 0.0f && cf < static_cast<float>(cols_) &&
            rf < static_cast<float>(rows_)))
        return glm::vec2(0.0f);
      const float* p =
          data_ + static_cast<std::size_t>(rf) * stride_ + 2 * static_cast<std::size_t>(cf);
      return glm::vec2(p[0], p[1]);
    }
    return glm::vec2(0.0f);
  }

  // What at() gives for a bilinear field at a position where canTakeAt()
  // holds, bit for bit, without the tests: for loops that know their
  // positions lie inside.
  glm::vec2 atInside(const glm::vec2& point) const {
    const float x = point.x - 0.5f;
    const float y = point.y - 0.5f;
    return bilinearAt(x, y, std::floor(x), std::floor(y));
  }

  // values[i] = |atInside(point + float(i - steps) * normal) . normal| for
  // i in [0, 2 steps], bit for bit, four positions at a time: the
  // gradient's component across an edge along its normal. Every position
  // must lie where canTakeAt() holds (canTakeAround at both ends).
  void acrossInside(const glm::vec2& point, const glm::vec2& normal, int steps,
                    float* values) const;

  // Bilinear sample at a position where canTakeAt() holds, without any
  // test: for tight loops that filtered their positions first. Its weights
  // round differently from at()'s.
  glm::vec2 bilinearInside(const glm::vec2& point) const {
    const float x = point.x - 0.5f;
    const float y = point.y - 0.5f;
    const std::size_t c = static_cast<std::size_t>(x), r = static_cast<std::size_t>(y);
    const float fx = x - static_cast<float>(c), fy = y - static_cast<float>(r);
    const float* p0 = data_ + r * stride_ + 2 * c;
    const float* p1 = p0 + stride_;
    const float w00 = (1.0f - fy) * (1.0f - fx), w01 = (1.0f - fy) * fx;
    const float w10 = fy * (1.0f - fx), w11 = fy * fx;
    return glm::vec2(w00 * p0[0] + w01 * p0[2] + w10 * p1[0] + w11 * p1[2],
                     w00 * p0[1] + w01 * p0[3] + w10 * p1[1] + w11 * p1[3]);
  }

  // True when bilinear sampling at the position reads only pixels of the
  // image: x - 0.5 and y - 0.5 in [0, cols - 1) and [0, rows - 1). NaN gives
  // false.
  bool canTakeAt(const glm::vec2& point) const {
    const float x = point.x - 0.5f;
    const float y = point.y - 0.5f;
    return x >= 0.0f && y >= 0.0f && x < static_cast<float>(cols_ - 1) &&
           y < static_cast<float>(rows_ - 1);
  }

  // True when every position within `margin` pixels of `point` can be
  // sampled bilinearly (canTakeAt); a NaN point or margin gives false.
  bool canTakeAround(const glm::vec2& point, float margin) const {
    const float x = point.x - 0.5f;
    const float y = point.y - 0.5f;
    return x >= margin && y >= margin && x < static_cast<float>(cols_ - 1) - margin &&
           y < static_cast<float>(rows_ - 1) - margin;
  }

  bool isEmpty() const { return rows_ == 0 || cols_ == 0; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // 1 for a normalised field, else the largest magnitude; 0 when empty.
  float maxMagnitude() const { return maxMagnitudeValue_; }
  InterpolationMethod interpolation() const { return interpolation_; }
  // Channel 0 the x derivative, channel 1 the y derivative.
  const Derivatives& derivatives() const;

 private:
  friend std::array<Gradient, 2> buildSharpestAndBlurredGradients(const cv::Mat_<float>& image,
                                                                  int bands);
  friend class BlurredThenSharpest;
  friend Gradient buildBlurredGradient(const cv::Mat_<float>& image, int bands,
                                       cn::threading::HotTeam* team);
  // The same field built in `bands` bands of rows on the team's members and
  // the calling thread (a null team: in turn); the same floats for any
  // number of bands.
  Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
           DerivationMethod derivation, cn::threading::HotTeam* team, int bands);

  // The bilinear sample of shifted position (x, y) whose pixel corner is
  // (cf, rf) = (floor(x), floor(y)), inside the image.
  glm::vec2 bilinearAt(float x, float y, float cf, float rf) const {
    const std::size_t c = static_cast<std::size_t>(cf), r = static_cast<std::size_t>(rf);
    const float fx = x - cf, fy = y - rf;
    const float* p0 = data_ + r * stride_ + 2 * c;
    const float* p1 = p0 + stride_;
    glm::vec2 out;
    for (int k = 0; k < 2; ++k)
      out[k] = (1.0f - fy) * ((1.0f - fx) * p0[k] + fx * p0[2 + k]) +
               fy * ((1.0f - fx) * p1[k] + fx * p1[2 + k]);
    return out;
  }

  InterpolationMethod interpolation_ = InterpolationMethod::Nearest;
  std::shared_ptr<const Derivatives> derivatives_;
  float maxMagnitudeValue_ = 0.0f;
  // Views of derivatives_ for sampling.
  const float* data_ = nullptr;
  std::size_t stride_ = 0;  // floats per row
  int rows_ = 0;
  int cols_ = 0;
};

// The Sobel derivatives the fields are made of, x and y scaled by 1/8: bit
// for bit cv::Sobel(image, d, CV_32F, 1, 0 (or 0, 1), 3, 0.125, 0,
// BORDER_DEFAULT), NaN as NaN. Computed a row at a time, as the fields
// are, when this process's OpenCV build rounds as the row kernels do
// (checked once on a probe image); `rowWise` then says true. Otherwise by
// OpenCV. The outputs are (re)allocated to the image's size.
void sobelDerivatives(const cv::Mat_<float>& image, cv::Mat_<float>& dx, cv::Mat_<float>& dy,
                      bool* rowWise = nullptr);

// Three normalised bilinear Sobel fields of increasing blur: of the image,
// of its 5x5 Gaussian blur, and of that blurred again by 11x11 (sigmas from
// the kernel sizes, reflect-101 borders).
using GradientLvls = std::array<Gradient, 3>;
GradientLvls buildGradientLvls(const cv::Mat_<float>& image);
// Levels 0 and 2 of buildGradientLvls, the same fields, without level 1's
// (the pose search reads only the sharpest and the most blurred). A large
// image on more than one usable processor is blurred and derived in bands
// of rows on up to four threads, pool workers beside the calling thread;
// `bands` > 0 forces that many bands (1: in turn on the calling thread).
// The fields are the same floats however they are split.
std::array<Gradient, 2> buildSharpestAndBlurredGradients(const cv::Mat_<float>& image,
                                                         int bands = 0);

// How many bands of rows buildSharpestAndBlurredGradients splits `image`
// into by default (1: in turn).
int sharpestAndBlurredBands(const cv::Mat_<float>& image);
// The second field of buildSharpestAndBlurredGradients alone, in `bands`
// bands on `team` and the calling thread (a null team: in turn).
Gradient buildBlurredGradient(const cv::Mat_<float>& image, int bands,
                              cn::threading::HotTeam* team);
// The first field of buildSharpestAndBlurredGradients alone, in turn.
Gradient buildSharpestGradient(const cv::Mat_<float>& image);

// The fields of buildSharpestAndBlurredGradients for a search that reads
// the blurred one first. Where a large image is split by default, the
// sharpest is made by a pool worker (or by the first call of sharpest(), if
// no worker took it) while the constructor makes the blurred one in bands,
// so that the search on the blurred field runs beside it; else both are
// made here, as buildSharpestAndBlurredGradients makes them. The same
// floats either way. `image` must outlive this; neither
// copied nor moved.
class BlurredThenSharpest {
 public:
  explicit BlurredThenSharpest(const cv::Mat_<float>& image);
  ~BlurredThenSharpest();
  BlurredThenSharpest(const BlurredThenSharpest&) = delete;
  BlurredThenSharpest& operator=(const BlurredThenSharpest&) = delete;

  const Gradient& blurred() const { return blurred_; }
  // Waits for the sharpest field (or makes it here); rethrows what making it threw.
  const Gradient& sharpest() const;

 private:
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;  // the sharpest field made beside, or null
  Gradient blurred_;
  Gradient inTurn_;  // the sharpest field when made here
};

}  // namespace edges::details
