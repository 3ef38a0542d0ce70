#include "adjust/edges/gradient.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"

namespace edges::details {
namespace {

using G = Gradient;

cv::Mat_<float> stepImage(int rows, int cols, int stepCol, float height) {
  cv::Mat_<float> img(rows, cols, 0.0f);
  for (int r = 0; r < rows; ++r)
    for (int c = stepCol; c < cols; ++c) img(r, c) = height;
  return img;
}

TEST(Gradient, SobelStepGivesHalfTheHeightOnBothSides) {
  const float h = 6.0f;
  const G g(stepImage(5, 8, 4, h), false, G::InterpolationMethod::Nearest,
            G::DerivationMethod::Sobel);
  const auto& d = g.derivatives();
  for (int r = 0; r < 5; ++r) {
    EXPECT_FLOAT_EQ(d(r, 3)[0], h / 2);
    EXPECT_FLOAT_EQ(d(r, 4)[0], h / 2);
    EXPECT_FLOAT_EQ(d(r, 2)[0], 0.0f);
    EXPECT_FLOAT_EQ(d(r, 3)[1], 0.0f);
  }
  EXPECT_FLOAT_EQ(g.maxMagnitude(), h / 2);
}

TEST(Gradient, UnitRampGivesOneWithBothFilters) {
  cv::Mat_<float> ramp(6, 6);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) ramp(r, c) = static_cast<float>(2 * r + c);
  for (const auto method : {G::DerivationMethod::Sobel, G::DerivationMethod::Scharr}) {
    const G g(ramp, false, G::InterpolationMethod::Bilinear, method);
    EXPECT_FLOAT_EQ(g.derivatives()(2, 3)[0], 1.0f);
    EXPECT_FLOAT_EQ(g.derivatives()(2, 3)[1], 2.0f);
  }
}

TEST(Gradient, SamplingPositions) {
  cv::Mat_<float> img(4, 5);
  test::Rng rng(3);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) img(r, c) = static_cast<float>(rng.uniform(0, 10));
  const G bilinear(img, false, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
  const auto& d = bilinear.derivatives();
  EXPECT_TRUE(bilinear.canTakeAt({0.5f, 0.5f}));
  EXPECT_EQ(bilinear.at({0.5f, 0.5f}), glm::vec2(d(0, 0)[0], d(0, 0)[1]));
  EXPECT_FALSE(bilinear.canTakeAt({4.5f, 1.5f}));  // last column's centre
  EXPECT_TRUE(bilinear.canTakeAt({4.49f, 3.49f}));
  EXPECT_FALSE(bilinear.canTakeAt({0.49f, 1.0f}));
  EXPECT_FALSE(bilinear.canTakeAt({std::nanf(""), 1.0f}));
  // Halfway between four centres: their mean.
  const glm::vec2 mid = bilinear.at({2.0f, 3.0f});
  const float meanX = 0.25f * (d(2, 1)[0] + d(2, 2)[0] + d(3, 1)[0] + d(3, 2)[0]);
  EXPECT_NEAR(mid.x, meanX, 1e-5f);
  // Outside: zero instead of a read past the image.
  EXPECT_EQ(bilinear.at({4.5f, 1.5f}), glm::vec2(0.0f));
  EXPECT_EQ(bilinear.at({-3.0f, 1.5f}), glm::vec2(0.0f));

  const G nearest(img, false, G::InterpolationMethod::Nearest, G::DerivationMethod::Sobel);
  EXPECT_EQ(nearest.at({2.99f, 0.1f}), glm::vec2(d(0, 2)[0], d(0, 2)[1]));
  EXPECT_EQ(nearest.at({4.9f, 3.9f}), glm::vec2(d(3, 4)[0], d(3, 4)[1]));
  EXPECT_EQ(nearest.at({50.0f, 0.1f}), glm::vec2(0.0f));

  const G copy = bilinear;
  EXPECT_EQ(copy.at({1.7f, 2.2f}), bilinear.at({1.7f, 2.2f}));
  EXPECT_TRUE(G().isEmpty());
  EXPECT_EQ(G().maxMagnitude(), 0.0f);
  EXPECT_FALSE(G().canTakeAt({0.5f, 0.5f}));
  EXPECT_EQ(G().at({0.5f, 0.5f}), glm::vec2(0.0f));
}

TEST(Gradient, ConstantImageStaysZeroWithMaximumOne) {
  const G g(cv::Mat_<float>(7, 9, 3.0f), true, G::InterpolationMethod::Bilinear,
            G::DerivationMethod::Sobel);
  EXPECT_EQ(g.maxMagnitude(), 1.0f);
  EXPECT_EQ(cv::countNonZero(g.derivatives().reshape(1)), 0);
}

// Reference of the normalisation from a full sort.
TEST(Gradient, NormalisationMapsTheRobustRangeOntoZeroToOne) {
  cv::Mat_<float> img(40, 50);
  test::Rng rng(11);
  for (int r = 0; r < img.rows; ++r)
    for (int c = 0; c < img.cols; ++c)
      img(r, c) = static_cast<float>(std::sin(0.3 * r) * 20 + c * 0.5 + rng.uniform(0, 4));
  const G raw(img, false, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
  const G norm(img, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
  std::vector<float> mags;
  for (int r = 0; r < img.rows; ++r)
    for (int c = 0; c < img.cols; ++c) {
      const auto v = raw.derivatives()(r, c);
      mags.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1]));
    }
  std::vector<float> sorted = mags;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double lo = 0.99f * sorted[static_cast<std::size_t>(0.1 * n)];
  const double hi = sorted[static_cast<std::size_t>(0.995 * n)];
  ASSERT_GT(lo, 0.0);
  int below = 0, above = 0, between = 0;
  for (int r = 0; r < img.rows; ++r)
    for (int c = 0; c < img.cols; ++c) {
      const float m = mags[static_cast<std::size_t>(r * img.cols + c)];
      const auto g0 = raw.derivatives()(r, c);
      const auto g1 = norm.derivatives()(r, c);
      const float len = std::sqrt(g1[0] * g1[0] + g1[1] * g1[1]);
      if (m < lo) {
        ++below;
        EXPECT_EQ(len, 0.0f);
      } else if (m > hi) {
        ++above;
        EXPECT_NEAR(len, 1.0f, 1e-5f);
      } else {
        ++between;
        EXPECT_NEAR(len, (m - lo) / (hi - lo), 1e-4);
      }
      if (len > 0.0f) {  // direction kept
        EXPECT_NEAR(g1[0] * g0[1] - g1[1] * g0[0], 0.0f, 1e-3f * m);
        EXPECT_GT(g1[0] * g0[0] + g1[1] * g0[1], 0.0f);
      }
    }
  EXPECT_GT(below, 0);
  EXPECT_GT(above, 0);
  EXPECT_GT(between, 0);
}

// Pixels whose derivative is not a number become (0, 0) and the rest stay
// finite, whether the robust range starts at 0 (a flat part of more than a
// tenth of the image) or above it; NaN pixels in the four-at-a-time columns
// and in the last columns of an odd width.
TEST(Gradient, NotANumberBecomesZeroWhetherTheRangeStartsAtZeroOrNot) {
  for (const bool flatPart : {true, false}) {
    SCOPED_TRACE(flatPart);
    cv::Mat_<float> img(40, 43);
    test::Rng rng(5);
    for (int r = 0; r < img.rows; ++r)
      for (int c = 0; c < img.cols; ++c)
        img(r, c) = flatPart && c < 15 ? 0.5f
                                       : static_cast<float>(std::sin(0.3 * r) * 20 + c * 0.5 +
                                                            rng.uniform(0, 4));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    img(20, 25) = nan;
    img(30, 42) = nan;
    const G raw(img, false, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
    const G g(img, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
    int zeroed = 0, nearLast = 0;
    for (int r = 0; r < img.rows; ++r)
      for (int c = 0; c < img.cols; ++c) {
        const auto v = g.derivatives()(r, c);
        ASSERT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1])) << r << ", " << c;
        const auto d = raw.derivatives()(r, c);
        if (std::isnan(d[0]) || std::isnan(d[1])) {
          EXPECT_EQ(v[0], 0.0f) << r << ", " << c;
          EXPECT_EQ(v[1], 0.0f) << r << ", " << c;
          ++zeroed;
          if (c >= 40) ++nearLast;
        }
      }
    EXPECT_GE(zeroed, 9 + 3);
    EXPECT_GE(nearLast, 3);
  }
}

TEST(Gradient, NarrowRangeIsOnlyDividedByHi) {
  // Every magnitude equal (a uniform ramp): hi - lo = 1 % of hi < 1e-5 when
  // hi is small, so vectors are divided by hi and nothing is clamped.
  // Columns 20 and 21 see a slower rise (4 % of the pixels, like the two
  // border columns, whose x derivative is 0): all stay under rank 10 %.
  cv::Mat_<float> ramp(40, 50);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 50; ++c)
      ramp(r, c) =
          c <= 20 ? 1e-4f * static_cast<float>(c) : 1e-4f * static_cast<float>(c) - 0.5e-4f;
  const G g(ramp, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
  EXPECT_NEAR(g.derivatives()(20, 5)[0], 1.0f, 1e-3f);
  // Below lo, yet not cleared: only divided by hi.
  const float slow = g.derivatives()(7, 20)[0];
  EXPECT_NEAR(slow, 0.75f, 1e-3f);
}

TEST(Gradient, LevelsOfARealImageAreNormalisedAndSmoother) {
  const cv::Mat grey =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
  if (grey.empty()) GTEST_SKIP() << "opencv-doc sample image not installed";
  cv::Mat_<float> image;
  grey.convertTo(image, CV_32F, 1.0 / 255.0);
  const GradientLvls lvls = buildGradientLvls(image);
  double previousMean = 1e9;
  for (const G& g : lvls) {
    EXPECT_EQ(g.maxMagnitude(), 1.0f);
    EXPECT_EQ(g.interpolation(), G::InterpolationMethod::Bilinear);
    EXPECT_EQ(g.derivatives().rows, image.rows);
    // Fraction of strong responses falls with the blur.
    const cv::Mat mag = [&] {
      std::vector<cv::Mat> ch;
      cv::split(g.derivatives(), ch);
      cv::Mat m;
      cv::magnitude(ch[0], ch[1], m);
      return m;
    }();
    double maxVal = 0.0;
    cv::minMaxLoc(mag, nullptr, &maxVal);
    EXPECT_LE(maxVal, 1.0 + 1e-5);
    const double mean = cv::mean(mag)[0];
    EXPECT_LT(mean, previousMean * 1.5);
    previousMean = mean;
  }
}

// The fields the edge adjustment scores against are part of its results:
// a faster computation must give the same floats. A hash of every field's
// bytes on a real photograph (cropped to an odd width, a few NaN pixels)
// per derivation and normalisation, recorded for this release (OpenCV 4.6,
// x86-64).
TEST(Gradient, FieldsOfARealImageKeepTheirRecordedBytes) {
  const cv::Mat grey =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
  if (grey.empty()) GTEST_SKIP() << "opencv-doc sample image not installed";
  cv::Mat_<float> image;
  grey(cv::Rect(0, 0, grey.cols - 3, grey.rows - 1)).convertTo(image, CV_32F, 1.0 / 255.0);
  image(17, 23) = std::numeric_limits<float>::quiet_NaN();
  image(image.rows - 2, image.cols - 1) = std::numeric_limits<float>::quiet_NaN();
  auto hashOf = [](const G& g, std::uint64_t hash) {
    const G::Derivatives& d = g.derivatives();
    for (int r = 0; r < d.rows; ++r) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(d.ptr(r));
      for (std::size_t i = 0; i < static_cast<std::size_t>(d.cols) * sizeof(cv::Vec2f); ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
      }
    }
    return hash;
  };
  struct Case {
    bool normalize;
    G::DerivationMethod derivation;
    std::uint64_t hash;
  };
  const Case cases[] = {{true, G::DerivationMethod::Sobel, 0x7dd9dd04f138d76full},
                        {true, G::DerivationMethod::Scharr, 0x1a824df5c5829773ull},
                        {false, G::DerivationMethod::Sobel, 0x9f9a0f2e4169f6c6ull}};
  for (const Case& c : cases) {
    const G g(image, c.normalize, G::InterpolationMethod::Bilinear, c.derivation);
    const std::uint64_t hash = hashOf(g, 14695981039346656037ull);
    EXPECT_EQ(hash, c.hash) << c.normalize << " " << static_cast<int>(c.derivation) << ": 0x"
                            << std::hex << hash;
  }
  std::uint64_t levels = 14695981039346656037ull;
  for (const G& g : buildGradientLvls(image)) levels = hashOf(g, levels);
  EXPECT_EQ(levels, 0x7851d8d55bfb01e1ull) << "levels: 0x" << std::hex << levels;
  // The search's two levels are levels 0 and 2, byte for byte.
  const GradientLvls all = buildGradientLvls(image);
  const auto two = buildSharpestAndBlurredGradients(image);
  EXPECT_EQ(hashOf(two[0], 1), hashOf(all[0], 1));
  EXPECT_EQ(hashOf(two[1], 1), hashOf(all[2], 1));
  EXPECT_NE(hashOf(two[1], 1), hashOf(all[1], 1));
}

// The row-at-a-time Sobel the fields are made of gives cv::Sobel's floats
// bit for bit (NaN where it gives NaN): real frames, random levels, random
// bit patterns (subnormal, infinite, NaN), and images one to three pixels
// wide or high, odd and even sizes, views into a larger image. Run again with OpenCV's AVX2 kernels
// switched off (OPENCV_CPU_DISABLE), which round their products apart.
TEST(Gradient, SobelDerivativesAreOpenCvsBitForBit) {
  const auto sameBits = [](const cv::Mat_<float>& ours, const cv::Mat& reference,
                           const std::string& what) {
    ASSERT_EQ(ours.size(), reference.size()) << what;
    int differing = 0;
    for (int r = 0; r < ours.rows; ++r)
      for (int c = 0; c < ours.cols; ++c) {
        const float a = ours(r, c), b = reference.ptr<float>(r)[c];
        if (std::isnan(a) && std::isnan(b)) continue;
        if (std::memcmp(&a, &b, sizeof(float)) != 0 && ++differing <= 3)
          ADD_FAILURE() << what << " at " << r << ", " << c << ": " << a << " vs " << b;
      }
    EXPECT_EQ(differing, 0) << what;
  };
  struct Case {
    std::string name;
    cv::Mat_<float> image;
  };
  std::vector<Case> cases;
  for (const char* path :
       {"/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/castel/image_0000.pgm",
        "/usr/share/doc/opencv-doc/examples/data/building.jpg"}) {
    const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) continue;
    cv::Mat_<float> image;
    grey.convertTo(image, CV_32F, 1.0 / 255.0);
    cases.push_back({path, image});
    cases.push_back({std::string(path) + " odd crop", image(cv::Rect(3, 5, 301, 223)).clone()});
    // Views into the frame: OpenCV reads their neighbours from the frame,
    // and reflects only at the frame's own borders.
    const int w = image.cols, h = image.rows;
    for (const cv::Rect view : {cv::Rect(3, 5, 301, 223), cv::Rect(0, 0, 57, 31),
                                cv::Rect(w - 58, h - 33, 58, 33), cv::Rect(10, 0, 1, h),
                                cv::Rect(0, 20, w, 1), cv::Rect(w - 2, h - 3, 2, 3)})
      cases.push_back({std::string(path) + " view " + std::to_string(view.x) + "," +
                           std::to_string(view.y) + " " + std::to_string(view.width) + "x" +
                           std::to_string(view.height),
                       image(view)});
    cv::Mat_<float> blurred;
    cv::GaussianBlur(image, blurred, cv::Size(5, 5), 0.0);
    cv::GaussianBlur(blurred, blurred, cv::Size(11, 11), 0.0);
    cases.push_back({std::string(path) + " blurred", blurred});
  }
  ASSERT_FALSE(cases.empty()) << "no sample image installed";
  test::Rng rng(38);
  const cv::Size sizes[] = {{1, 1},  {1, 2},  {2, 1},  {1, 3},  {3, 1},  {2, 2},   {3, 3},
                            {7, 2},  {2, 7},  {8, 3},  {9, 3},  {17, 5}, {16, 16}, {33, 9},
                            {40, 41}, {97, 13}};
  for (const cv::Size size : sizes) {
    cv::Mat_<float> levels(size), bits(size);
    for (int r = 0; r < size.height; ++r)
      for (int c = 0; c < size.width; ++c) {
        levels(r, c) = static_cast<float>(rng.uniformInt(0, 255)) / 255.0f;
        std::uint32_t pattern = static_cast<std::uint32_t>(rng.uniformInt(0, 0xffffffffLL));
        if (rng.uniformInt(0, 2) == 0) pattern &= 0x80ffffffu;  // subnormal or tiny
        std::memcpy(&bits(r, c), &pattern, sizeof(float));
      }
    // Infinite and NaN pixels, among them the last pixel of a row.
    cv::Mat_<float> special = levels.clone();
    special(size.height - 1, size.width - 1) = std::numeric_limits<float>::infinity();
    special(size.height / 2, size.width / 2) = -std::numeric_limits<float>::infinity();
    special(0, size.width - 1) = std::numeric_limits<float>::quiet_NaN();
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    cases.push_back({name + " levels", levels});
    cases.push_back({name + " bits", bits});
    cases.push_back({name + " inf and NaN", special});
  }
  bool rowWise = false;
  for (const Case& c : cases) {
    cv::Mat_<float> dx, dy;
    sobelDerivatives(c.image, dx, dy, &rowWise);
    cv::Mat refX, refY;
    cv::Sobel(c.image, refX, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(c.image, refY, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
    sameBits(dx, refX, c.name + " x");
    sameBits(dy, refY, c.name + " y");
  }
  // On x86-64 with this OpenCV the row kernels are in use (else the
  // comparison above would only test OpenCV against itself).
  EXPECT_TRUE(rowWise);
  // The normalised field of the row kernels is the field of OpenCV's
  // derivatives normalised as before (recorded bytes above); an empty image
  // gives empty derivatives.
  cv::Mat_<float> dx, dy;
  sobelDerivatives(cv::Mat_<float>(), dx, dy);
  EXPECT_TRUE(dx.empty() && dy.empty());
}

// The search's two levels built in bands of rows on worker threads are the
// floats of the levels built in turn, for any number of bands: frames,
// views into a frame (whose blurs and derivatives read the frame around
// them), images of a few rows, more bands than rows.
TEST(Gradient, LevelsInBandsAreTheLevelsInTurn) {
  std::vector<std::pair<std::string, cv::Mat_<float>>> images;
  const cv::Mat grey = cv::imread(
      "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/castel/image_0000.pgm",
      cv::IMREAD_GRAYSCALE);
  if (!grey.empty()) {
    cv::Mat_<float> frame;
    grey.convertTo(frame, CV_32F, 1.0 / 255.0);
    images.emplace_back("castel", frame);
    images.emplace_back("castel view", frame(cv::Rect(17, 9, 601, 433)));
    images.emplace_back("castel corner view", frame(cv::Rect(0, 300, 211, 180)));
    images.emplace_back("castel middle view", frame(cv::Rect(100, 80, 320, 300)));
  }
  test::Rng rng(7);
  for (const cv::Size size : {cv::Size(9, 5), cv::Size(31, 2), cv::Size(1, 7), cv::Size(40, 1)}) {
    cv::Mat_<float> image(size);
    for (float& v : image) v = static_cast<float>(rng.uniform(0.0, 1.0));
    images.emplace_back(std::to_string(size.width) + "x" + std::to_string(size.height), image);
  }
  const auto same = [](const G& a, const G& b) {
    const G::Derivatives& x = a.derivatives();
    const G::Derivatives& y = b.derivatives();
    if (x.size() != y.size()) return false;
    for (int r = 0; r < x.rows; ++r)
      if (std::memcmp(x.ptr(r), y.ptr(r), static_cast<std::size_t>(x.cols) * sizeof(cv::Vec2f)) != 0)
        return false;
    return a.maxMagnitude() == b.maxMagnitude();
  };
  for (const auto& [name, image] : images) {
    const auto inTurn = buildSharpestAndBlurredGradients(image, 1);
    for (const int bands : {2, 3, 5, 8, 13, image.rows, image.rows + 4}) {
      const auto split = buildSharpestAndBlurredGradients(image, bands);
      EXPECT_TRUE(same(split[0], inTurn[0])) << name << ", sharpest level, " << bands << " bands";
      EXPECT_TRUE(same(split[1], inTurn[1])) << name << ", blurred level, " << bands << " bands";
    }
    // What the refinement gets by default.
    const auto chosen = buildSharpestAndBlurredGradients(image);
    EXPECT_TRUE(same(chosen[0], inTurn[0]) && same(chosen[1], inTurn[1])) << name;
    // The sharpest made by a worker while the blurred one is made in bands
    // (on one processor, or for a smaller image, both here); asked for at
    // once, after a while, or never.
    for (const int wait : {0, 5}) {
      const BlurredThenSharpest levels(image);
      EXPECT_TRUE(same(levels.blurred(), inTurn[1])) << name << ", blurred level";
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      EXPECT_TRUE(same(levels.sharpest(), inTurn[0])) << name << ", sharpest level";
      EXPECT_EQ(&levels.sharpest(), &levels.sharpest()) << name;  // made once
    }
    const BlurredThenSharpest unasked(image);
    EXPECT_TRUE(same(unasked.blurred(), inTurn[1])) << name;
  }
}

// The four-at-a-time reading across an edge gives at()'s floats bit for
// bit, at seeded points and normals over a real photograph's field, also
// with both ends of the stretch just inside the border and with reaches
// whose point counts leave a remainder of every size.
TEST(Gradient, AcrossInsideGivesTheBitsOfAt) {
  const cv::Mat grey =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
  if (grey.empty()) GTEST_SKIP() << "opencv-doc sample image not installed";
  cv::Mat_<float> image;
  grey.convertTo(image, CV_32F, 1.0 / 255.0);
  const auto levels = buildSharpestAndBlurredGradients(image);
  test::Rng rng(38);
  int compared = 0;
  for (const G& g : levels) {
    for (int k = 0; k < 4000; ++k) {
      const int steps = static_cast<int>(rng.uniformInt(1, 20));
      const double angle = rng.uniform(0.0, 6.283185307179586);
      const glm::vec2 normal(static_cast<float>(std::cos(angle)),
                             static_cast<float>(std::sin(angle)));
      glm::vec2 point = rng.uniformVec2(0.0f, 1.0f) * glm::vec2(g.cols(), g.rows());
      if (k % 4 == 0) {
        // One end just inside the left or top border.
        const glm::vec2 end = point - static_cast<float>(steps) * normal;
        if (k % 8 == 0)
          point.x += 0.5f + 0.011f - end.x;
        else
          point.y += 0.5f + 0.011f - end.y;
      }
      const glm::vec2 first = point - static_cast<float>(steps) * normal;
      const glm::vec2 last = point + static_cast<float>(steps) * normal;
      if (!g.canTakeAround(first, 0.01f) || !g.canTakeAround(last, 0.01f)) continue;
      float values[41];
      g.acrossInside(point, normal, steps, values);
      for (int i = 0; i <= 2 * steps; ++i) {
        const glm::vec2 v = g.at(point + static_cast<float>(i - steps) * normal);
        const float expected = std::fabs(v.x * normal.x + v.y * normal.y);
        ASSERT_EQ(std::memcmp(&values[i], &expected, sizeof(float)), 0)
            << "sample " << k << " point " << i << ": " << values[i] << " vs " << expected;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 6000);
}

}  // namespace
}  // namespace edges::details
