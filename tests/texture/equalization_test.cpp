/*
 * Tests the brightness and colour fits that match a layer to a reference in place, and the edge
 * growth that spreads covered texels into uncovered ones. The fits are checked three ways: they
 * undo a known distortion, they agree with a plain least-squares system solved by OpenCV, and they
 * refuse singular or mismatched input without touching the layer. Seeded random images with some
 * zero alphas feed the fits, while edge growth runs on small images with distances worked out by
 * hand.
 */
#include "texture/equalization.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/utils/base_exception.h"
#include "tests/support/random.h"

namespace math {
namespace {

using Image = cv::Mat_<cv::Vec4f>;

Image randomImage(int rows, int cols, std::uint64_t seed, float alphaZeroShare = 0.2f) {
  test::Rng rng(seed);
  Image image(rows, cols);
  for (auto& t : image) {
    t = cv::Vec4f(static_cast<float>(rng.uniform(0.05, 1.0)), static_cast<float>(rng.uniform(0.05, 1.0)),
                  static_cast<float>(rng.uniform(0.05, 1.0)), static_cast<float>(rng.uniform(0.2, 1.0)));
    if (rng.uniform() < alphaZeroShare) t[3] = 0.0f;
  }
  return image;
}

// Alpha counts like colour here, so a test that expects a small difference also pins the alpha
// channel.
double maxDifference(const Image& a, const Image& b) {
  return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

// extractChannel copies the values, so an alpha taken before a fit stays as it was when the fit
// rewrites the image.
cv::Mat1f alphaOf(const Image& image) {
  cv::Mat1f alpha;
  cv::extractChannel(image, alpha, 3);
  return alpha;
}

// The dense least-squares systems as the fits are defined, solved by
// cv::solve with DECOMP_NORMAL.
bool denseBrightness(const Image& reference, const Image& layer, cv::Mat1d& x) {
  cv::Mat1f yRef, yLay;
  cv::cvtColor(reference, yRef, cv::COLOR_RGBA2GRAY);
  cv::cvtColor(layer, yLay, cv::COLOR_RGBA2GRAY);
  const int n = reference.rows * reference.cols;
  cv::Mat1d a(n, 2), b(n, 1);
  for (int t = 0; t < n; ++t) {
    const int r = t / reference.cols, c = t % reference.cols;
    // The weight multiplies both sides of the row, so the squared error counts by its square:
    // alphas 0.5 and 0.8 give 0.4, hence 0.16. A zero alpha in either image makes the whole row
    // zero and drops the texel.
    const float v = layer(r, c)[3] * reference(r, c)[3];
    // The row states scale * layer grey + offset = reference grey, so x holds the scale, then the
    // offset.
    a(t, 0) = static_cast<double>(yLay(r, c)) * v;
    a(t, 1) = v;
    b(t, 0) = static_cast<double>(yRef(r, c)) * v;
  }
  return cv::solve(a, b, x, cv::DECOMP_NORMAL);
}

bool denseColour(const Image& reference, const Image& layer, cv::Mat1d& x) {
  const int n = reference.rows * reference.cols;
  // Each texel gives three rows, one per reference channel, and x is a 3 x 3 matrix stored row by
  // row, without an offset. Row m of a texel fills columns 3m to 3m + 2: green of texel 2 is row
  // 7, columns 3 to 5. The other six columns must start at zero, as nothing writes them.
  cv::Mat1d a = cv::Mat1d::zeros(3 * n, 9), b(3 * n, 1);
  for (int t = 0; t < n; ++t) {
    const int r = t / reference.cols, c = t % reference.cols;
    const float v = layer(r, c)[3] * reference(r, c)[3];
    for (int m = 0; m < 3; ++m) {
      for (int k = 0; k < 3; ++k) a(3 * t + m, 3 * m + k) = static_cast<double>(layer(r, c)[k]) * v;
      b(3 * t + m, 0) = static_cast<double>(reference(r, c)[m]) * v;
    }
  }
  return cv::solve(a, b, x, cv::DECOMP_NORMAL);
}

TEST(EqualizeBrightness, UndoesAGlobalFactor) {
  const Image reference = randomImage(20, 30, 1);
  for (const float k : {0.5f, 2.0f, 3.7f}) {
    SCOPED_TRACE(k);
    Image layer = reference.clone();
    // The exact answer is scale 1 / k and offset 0, for example 0.5 for k = 2. Alpha stays as it
    // was, so the result can be compared with the whole reference.
    for (auto& t : layer) t = cv::Vec4f(t[0] * k, t[1] * k, t[2] * k, t[3]);
    ASSERT_TRUE(equalizeBrightness(reference, layer));
    EXPECT_LT(maxDifference(layer, reference), 1e-5);
  }
}

TEST(EqualizeColour, RestoresPermutedChannels) {
  const Image reference = randomImage(20, 30, 2);
  Image layer = reference.clone();
  // The exact fit is a permutation matrix: red comes back from channel 1, green from 2 and blue
  // from 0. Halving alpha scales all weights alike and leaves the solution unchanged, but shows
  // whether the layer keeps its own alpha.
  for (auto& t : layer) t = cv::Vec4f(t[2], t[0], t[1], t[3] * 0.5f);
  const cv::Mat1f alphaBefore = alphaOf(layer);
  ASSERT_TRUE(equalizeColour(reference, layer));
  Image expected = reference.clone();
  for (int r = 0; r < expected.rows; ++r)
    for (int c = 0; c < expected.cols; ++c) expected(r, c)[3] = alphaBefore(r, c);
  EXPECT_LT(maxDifference(layer, expected), 1e-5);
  EXPECT_EQ(cv::norm(alphaOf(layer), alphaBefore, cv::NORM_INF), 0.0);
}

TEST(Equalization, SingularFitsLeaveTheLayerUnchanged) {
  const Image reference = randomImage(8, 9, 3);
  struct Case {
    const char* name;
    bool brightness;
    Image layer;
  };
  // Alpha is cleared wherever the reference is covered, so every weight is zero and the system has
  // no non-zero row.
  Image noShared = randomImage(8, 9, 4);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 9; ++c)
      if (reference(r, c)[3] != 0.0f) noShared(r, c)[3] = 0.0f;
  // With one grey value throughout, the scale column is a multiple of the offset column, so the
  // two cannot be told apart.
  Image flatGrey = randomImage(8, 9, 5);
  for (auto& t : flatGrey) t = cv::Vec4f(0.3f, 0.3f, 0.3f, t[3]);
  Image twoEqualChannels = randomImage(8, 9, 6);
  for (auto& t : twoEqualChannels) t[1] = t[0];
  const Case cases[] = {
      {"brightness, no shared texel", true, noShared},
      {"colour, no shared texel", false, noShared},
      {"brightness, all grey values equal", true, flatGrey},
      {"colour, red equals green", false, twoEqualChannels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying a cv::Mat shares its pixels. Without the clone, a fit that wrote to the layer would
    // change c.layer too, and the comparison below would still give zero.
    Image layer = c.layer.clone();
    const bool ok = c.brightness ? equalizeBrightness(reference, layer) : equalizeColour(reference, layer);
    EXPECT_FALSE(ok);
    EXPECT_EQ(maxDifference(layer, c.layer), 0.0);
    cv::Mat1d x;
    // The dense system has to fail on the same data, which ties the refusal to the input rather
    // than to how the fit under test is computed.
    EXPECT_FALSE(c.brightness ? denseBrightness(reference, c.layer, x) : denseColour(reference, c.layer, x));
  }
}

// The one-pass normal equations agree with the dense design matrices
// solved by cv::solve (DECOMP_NORMAL): same answer, same result.
TEST(Equalization, AgreesWithTheDenseSystem) {
  for (const std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    const Image reference = randomImage(33, 47, seed);
    // Unrelated images leave a residual, so the answer depends on the weights. In the exact cases
    // above, wrong but positive weights would still give the right result.
    const Image original = randomImage(33, 47, seed + 100);
    {
      cv::Mat1d x;
      ASSERT_TRUE(denseBrightness(reference, original, x));
      Image expected = original.clone();
      // One scale and one offset, fitted on grey, apply to all three colour channels, with no
      // clamping; alpha is left alone.
      for (auto& t : expected)
        for (int k = 0; k < 3; ++k) {
          const float scaled = t[k] * static_cast<float>(x(0));
          t[k] = scaled + static_cast<float>(x(1));
        }
      Image layer = original.clone();
      ASSERT_TRUE(equalizeBrightness(reference, layer));
      EXPECT_LT(maxDifference(layer, expected), 1e-6);
    }
    {
      cv::Mat1d x;
      ASSERT_TRUE(denseColour(reference, original, x));
      Image expected = original.clone();
      for (auto& t : expected) {
        // Each new channel needs all three old ones, so they are read from a copy; otherwise the
        // new red would leak into green and blue.
        const cv::Vec4f o = t;
        for (int m = 0; m < 3; ++m)
          t[m] = static_cast<float>(x(3 * m) * o[0] + x(3 * m + 1) * o[1] + x(3 * m + 2) * o[2]);
      }
      Image layer = original.clone();
      ASSERT_TRUE(equalizeColour(reference, layer));
      EXPECT_LT(maxDifference(layer, expected), 1e-6);
    }
  }
}

// Only the column counts differ, and the layer must come through both throws intact, so the sizes
// have to be checked before anything is written.
TEST(Equalization, RefusesImagesOfDifferentSizes) {
  const Image reference = randomImage(4, 4, 7);
  Image layer = randomImage(4, 5, 8);
  const Image before = layer.clone();
  EXPECT_THROW(equalizeBrightness(reference, layer), utils::BaseException);
  EXPECT_THROW(equalizeColour(reference, layer), utils::BaseException);
  EXPECT_EQ(maxDifference(layer, before), 0.0);
}

TEST(ExpandEdges, FillsUpToTheDistanceFromTheNearestCoveredTexel) {
  // One covered texel at column 2 of a row; the chamfer distance along a
  // row is exact: column 2 + d is d away.
  const cv::Vec4f colour(0.1f, 0.2f, 0.3f, 1.0f);
  // A lastFilled of 2 names the covered column itself, meaning that nothing to its right changes.
  struct Case {
    const char* name;
    float distance;
    int lastFilled;  // columns 3 .. lastFilled are filled
  };
  const Case cases[] = {
      {"exactly 3 away is filled, 4 is not", 3.0f, 5},
      {"just below 3", 2.999f, 4},
      {"zero changes nothing", 0.0f, 2},
      {"negative changes nothing", -5.0f, 2},
      {"NaN changes nothing", std::nanf(""), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncovered texels are grey rather than black, so a texel left alone can be told from one
    // that was cleared.
    Image texture(1, 12, cv::Vec4f(0.5f, 0.5f, 0.5f, 0.0f));
    texture(0, 2) = colour;
    const Image before = texture.clone();
    expandEdges(texture, c.distance);
    for (int x = 3; x < 12; ++x) {
      SCOPED_TRACE(x);
      const cv::Vec4f expected = x <= c.lastFilled ? colour : before(0, x);
      EXPECT_EQ(texture(0, x), expected);
    }
    // The left neighbour is 1 away, and each positive distance in the table exceeds 1, so the sign
    // is enough here; NaN compares false. A case between 0 and 1 would need a finer condition.
    EXPECT_EQ(texture(0, 1), c.distance > 0 ? colour : before(0, 1));
  }
}

TEST(ExpandEdges, TakesTheNearestIslandsColourAndAlpha) {
  Image texture(5, 9, cv::Vec4f(0, 0, 0, 0));
  texture(2, 0) = cv::Vec4f(1, 0, 0, 0.5f);
  texture(2, 8) = cv::Vec4f(0, 1, 0, 1.0f);
  expandEdges(texture, 3.5f);
  // Three from the left island and five from the right. The alpha of 0.5 arrives with the colour,
  // so filled texels take their source's alpha instead of 1.
  EXPECT_EQ(texture(2, 3), cv::Vec4f(1, 0, 0, 0.5f));
  EXPECT_EQ(texture(2, 5), cv::Vec4f(0, 1, 0, 1.0f));
  EXPECT_EQ(texture(2, 4), cv::Vec4f(0, 0, 0, 0));  // 4 from both
  // Two rows up and one column across, roughly 2.2 away, which shows that growth also runs across
  // rows and diagonally.
  EXPECT_EQ(texture(0, 1), cv::Vec4f(1, 0, 0, 0.5f));
  // Without covered texels there is nothing to grow.
  Image none(3, 3, cv::Vec4f(0.2f, 0.2f, 0.2f, 0.0f));
  // The distance would reach the whole image, so only the lack of a covered texel keeps it
  // unchanged.
  expandEdges(none, 10.0f);
  EXPECT_EQ(none(1, 1), cv::Vec4f(0.2f, 0.2f, 0.2f, 0.0f));
}

}  // namespace
}  // namespace math
