/*
 * Checks the two halves of an edge-based pose refinement: the derivative of a projected point with
 * respect to a camera twist, and the search for an image edge along a normal. The derivative is
 * compared with numeric differences taken through the real pose update. The search runs on
 * gradients of synthetic step images, whose edge position is known, and on a photograph, where a
 * plainly written version supplies the expected offsets. Random inputs come from fixed seeds, so a
 * failing trial can be repeated.
 */
#include "adjust/edges/edge_gauss_newton.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace edges::details {
namespace {

// The twist Jacobian against central differences taken through the
// refinement's own update (applyCameraTwist), at seeded points, pivots and
// poses, each parameter alone.
TEST(EdgeGaussNewton, TwistJacobianMatchesCentralDifferencesOfTheUpdate) {
  const glm::dmat4 projection(test::pixelProjection(700.0f, 320.0f, 240.0f));
  test::Rng rng(17);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const glm::dvec3 axis = glm::normalize(glm::dvec3(rng.uniformVec3(-1.0f, 1.0f)));
    glm::dmat4 modelView = glm::rotate(glm::dmat4(1.0), rng.uniform(-1.0, 1.0), axis);
    // Overwrites the translation column only. Object points lie at most sqrt(3), about 1.73, from
    // the model origin, so with z at -4 or less they stay beyond z = -2.27, in front of a camera
    // that looks along -z.
    modelView[3] = glm::dvec4(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(-8.0, -4.0), 1.0);
    const glm::dvec3 object(rng.uniformVec3(-1.0f, 1.0f));
    // The pivot is drawn apart from the model origin, so a Jacobian that turned about the origin
    // instead would not pass.
    const glm::dvec3 pivot = glm::dvec3(modelView * glm::dvec4(rng.uniformVec3(-0.3f, 0.3f), 1.0));
    const glm::dvec3 pointInCam = glm::dvec3(modelView * glm::dvec4(object, 1.0));
    glm::dvec2 image;
    double jacobian[2][6];
    ASSERT_TRUE(projectWithJacobian(projection, pointInCam, pivot, image, jacobian));
    // Projects through the full matrices and the divide by w, independently of
    // projectWithJacobian, so both its image point and its derivatives have something to be held
    // against.
    const auto project = [&](const glm::dmat4& mv) {
      const glm::dvec4 h = projection * mv * glm::dvec4(object, 1.0);
      return glm::dvec2(h.x / h.w, h.y / h.w);
    };
    EXPECT_LT(glm::length(project(modelView) - image), 1e-9);
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      const double h = 1e-6;
      double plus[6] = {0, 0, 0, 0, 0, 0}, minus[6] = {0, 0, 0, 0, 0, 0};
      plus[k] = h;
      minus[k] = -h;
      const glm::dvec2 numeric = (project(applyCameraTwist(modelView, plus, pivot)) -
                                  project(applyCameraTwist(modelView, minus, pivot))) /
                                 (2.0 * h);
      // The tolerance is absolute for small derivatives and relative for large ones: a derivative
      // of (100, 0) allows an error of about 0.001.
      const double scale = 1.0 + std::fabs(numeric.x) + std::fabs(numeric.y);
      EXPECT_NEAR(jacobian[0][k], numeric.x, 1e-5 * scale);
      EXPECT_NEAR(jacobian[1][k], numeric.y, 1e-5 * scale);
    }
  }
}

TEST(EdgeGaussNewton, ZeroTwistKeepsThePoseAndATurnKeepsThePivot) {
  glm::dmat4 modelView = glm::rotate(glm::dmat4(1.0), 0.3, glm::dvec3(0, 1, 0));
  modelView[3] = glm::dvec4(0.2, -0.1, -5.0, 1.0);
  const glm::dvec3 pivot(0.2, -0.1, -5.0);
  // Entries 0 to 2 of a twist turn the pose; leaving the last three at 0, as in both twists here,
  // adds no shift.
  const double zero[6] = {0, 0, 0, 0, 0, 0};
  const glm::dmat4 same = applyCameraTwist(modelView, zero, pivot);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(same[c][r], modelView[c][r], 1e-12);
  // The model origin sits on the pivot: a pure turn leaves it there.
  const double turn[6] = {0.1, -0.2, 0.05, 0, 0, 0};
  const glm::dvec4 origin = applyCameraTwist(modelView, turn, pivot) * glm::dvec4(0, 0, 0, 1);
  EXPECT_LT(glm::length(glm::dvec3(origin) - pivot), 1e-12);
}

TEST(EdgeGaussNewton, PointsBehindTheCameraHaveNoJacobian) {
  const glm::dmat4 projection(test::pixelProjection(700.0f, 320.0f, 240.0f));
  glm::dvec2 image;
  double jacobian[2][6];
  EXPECT_FALSE(projectWithJacobian(projection, glm::dvec3(0, 0, 1), glm::dvec3(0), image, jacobian));
  // A point at the camera centre has no depth to divide by, so it must be refused just like one
  // behind the camera.
  EXPECT_FALSE(projectWithJacobian(projection, glm::dvec3(0, 0, 0), glm::dvec3(0), image, jacobian));
}

// A vertical step edge whose 0.5 level crosses x = edgeX (pixel values are
// the covered share of each pixel), 0.2 to 0.8.
cv::Mat_<float> stepImage(float edgeX) {
  // Pixel c covers x from c to c + 1. For edgeX = 60.25, pixel 59 stays at 0.2, pixel 60 is
  // covered by 0.75 and gets 0.65, and pixel 61 reaches 0.8.
  cv::Mat_<float> image(60, 120);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c)
      image(r, c) = 0.2f + 0.6f * std::clamp(static_cast<float>(c) + 1.0f - edgeX, 0.0f, 1.0f);
  return image;
}

Gradient sharpGradient(const cv::Mat_<float>& image) {
  return Gradient(image, true, Gradient::InterpolationMethod::Bilinear,
                  Gradient::DerivationMethod::Sobel);
}

TEST(EdgeGaussNewton, EdgeSearchFindsAStepToAFractionOfAPixel) {
  for (const float edgeX : {60.0f, 60.25f, 60.5f, 60.8f}) {
    SCOPED_TRACE(edgeX);
    const Gradient g = sharpGradient(stepImage(edgeX));
    // Starts lie on both sides of the edge, at most 5.8 pixels away and so within the reach of 8.
    // The offset is signed along the normal: from 55 to an edge at 60 it is 5 for sign 1 and -5
    // for sign -1.
    for (const float from : {55.0f, 57.3f, 63.0f}) {
      SCOPED_TRACE(from);
      for (const float sign : {1.0f, -1.0f}) {
        double offset = 99.0;
        ASSERT_TRUE(findEdgeAlongNormal(g, Mask2D(), glm::vec2(from, 30.5f), glm::vec2(sign, 0.0f),
                                        8.0, 0.08, offset));
        EXPECT_NEAR(from + sign * static_cast<float>(offset), edgeX, 0.2);
      }
    }
  }
}

// The search written plainly: every position read and tested in turn, each
// local maximum weighed as it comes.
bool plainEdgeSearch(const Gradient& gradient, const glm::vec2& point, const glm::vec2& normal,
                     double reach, double minContrast, double& offset) {
  // Written as a negated comparison so that a NaN reach fails here too; the second test stops
  // infinity.
  if (!(reach >= 1.0) || !std::isfinite(reach)) return false;
  // The reach is rounded up to whole steps: 8.3 gives 9 steps each way and 19 samples.
  const int steps = static_cast<int>(std::min(64.0, std::ceil(reach)));
  std::vector<float> values(static_cast<std::size_t>(2 * steps + 1));
  for (int i = 0; i <= 2 * steps; ++i) {
    const glm::vec2 p = point + static_cast<float>(i - steps) * normal;
    if (!gradient.canTakeAt(p)) {
      // Real samples are absolute values, so -1 can only mean that the field has no value at this
      // position.
      values[i] = -1.0f;
      continue;
    }
    const glm::vec2 g = gradient.at(p);
    // The absolute value makes dark-to-bright and bright-to-dark edges count alike, whichever way
    // the normal points.
    values[i] = std::fabs(g.x * normal.x + g.y * normal.y);
  }
  int best = -1;
  double bestScore = 0.0;
  for (int i = 1; i < 2 * steps; ++i) {
    const float v = values[i];
    // A peak needs a known value on both sides; next to an unsampled position it might be only the
    // flank of a higher one.
    if (!(v >= minContrast) || values[i - 1] < 0.0f || values[i + 1] < 0.0f) continue;
    // The mix of >= and > picks one sample from a plateau, its last: in 0.3, 0.3, 0.1 the second
    // 0.3 counts and the first does not.
    if (!(v >= values[i - 1] && v > values[i + 1])) continue;
    const double s = static_cast<double>(i - steps) / steps;
    // Nearer peaks are favoured mildly, down to a factor of 0.8 at full reach. With 8 steps, a
    // peak of 0.52 four steps out scores 0.494 and loses to one of 0.50 at the start point.
    const double score = v * (1.0 - 0.2 * s * s);
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  if (best < 0) return false;
  const double l = values[best - 1], c = values[best], r = values[best + 1];
  const double curvature = l - 2.0 * c + r;
  // Vertex of the parabola through the three samples: 0.2, 0.5, 0.4 give a curvature of -0.4 and a
  // shift of 0.25 toward the higher neighbour.
  const double shift = std::clamp(curvature < 0.0 ? 0.5 * (l - r) / curvature : 0.0, -0.5, 0.5);
  offset = static_cast<double>(best - steps) + shift;
  return true;
}

// An empty mask lets stretches inside the field skip the per-point tests;
// a mask that ignores nothing takes the tested path. Both find the offsets
// of the search written plainly, bit for bit, on a real photograph.
TEST(EdgeGaussNewton, EdgeSearchGivesTheSameOffsetsWithAndWithoutPerPointTests) {
  const cv::Mat grey =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
  if (grey.empty()) GTEST_SKIP() << "opencv-doc sample image not installed";
  cv::Mat_<float> image;
  // Scaled to 0..1, the range of the synthetic images, so that the contrast limit of 0.08 means
  // the same here.
  grey.convertTo(image, CV_32F, 1.0 / 255.0);
  const Gradient g = sharpGradient(image);
  const Mask2D nothingIgnored(
      cv::Mat_<unsigned char>(image.rows, image.cols, static_cast<unsigned char>(0)));
  test::Rng rng(7);
  int found = 0;
  for (int k = 0; k < 3000; ++k) {
    const double angle = rng.uniform(0.0, 6.283185307179586);
    const glm::vec2 normal(static_cast<float>(std::cos(angle)),
                           static_cast<float>(std::sin(angle)));
    // Reaches 5 % past the field on each side, so some searches start outside it.
    glm::vec2 point = rng.uniformVec2(-0.05f, 1.05f) * glm::vec2(g.cols(), g.rows());
    const double reach = rng.uniform(1.0, 12.0);
    if (k % 2 == 0) {
      // The stretch's first end within a pixel of a border of the field.
      const glm::vec2 end = point - static_cast<float>(std::ceil(reach)) * normal;
      const float by = static_cast<float>(rng.uniform(-1.0, 1.0));
      // Even k cycle through the left, top, right and bottom borders. Point and end shift
      // together, so for the left border the end lands at x = 0.5 + by, between -0.5 and 1.5, and
      // falls on either side of the limit of what can be sampled.
      switch (k / 2 % 4) {
        case 0:
          point.x += 0.5f + by - end.x;
          break;
        case 1:
          point.y += 0.5f + by - end.y;
          break;
        case 2:
          point.x += static_cast<float>(g.cols()) - 1.5f + by - end.x;
          break;
        default:
          point.y += static_cast<float>(g.rows()) - 1.5f + by - end.y;
          break;
      }
    }
    double fast = 0.0, tested = 0.0;
    const bool a = findEdgeAlongNormal(g, Mask2D(), point, normal, reach, 0.08, fast);
    const bool b = findEdgeAlongNormal(g, nothingIgnored, point, normal, reach, 0.08, tested);
    double plain = 0.0;
    const bool c = plainEdgeSearch(g, point, normal, reach, 0.08, plain);
    ASSERT_EQ(a, b) << k;
    ASSERT_EQ(a, c) << k;
    if (!a) continue;
    // Compares bits rather than values, so even 0.0 against -0.0 would count as a difference.
    ASSERT_EQ(std::memcmp(&fast, &tested, sizeof(double)), 0)
        << k << ": " << fast << " vs " << tested;
    ASSERT_EQ(std::memcmp(&fast, &plain, sizeof(double)), 0) << k << ": " << fast << " vs " << plain;
    ++found;
  }
  // Agreement on finding nothing proves little; this makes sure that enough trials compared actual
  // offsets.
  EXPECT_GT(found, 1000);
}

TEST(EdgeGaussNewton, EdgeSearchFindsNothingWhereThereIsNoEdgeWithinReach) {
  const Gradient g = sharpGradient(stepImage(60.0f));
  cv::Mat_<unsigned char> maskPixels(60, 120, static_cast<unsigned char>(0));
  // Masks columns 50 to 69 over the full height, which includes the edge at x = 60.
  maskPixels(cv::Rect(50, 0, 20, 60)) = 255;
  const Mask2D mask(maskPixels);
  // Each case fails for one reason. From 40 a reach of 8 ends at 48, short of the edge; along the
  // edge the gradient has no component on the normal; from 59.5 the edge is only half a pixel
  // away, yet a reach of 0.5 is refused outright.
  const struct {
    const char* name;
    glm::vec2 point;
    glm::vec2 normal;
    double reach;
    const Mask2D* mask;
  } cases[] = {
      {"edge beyond reach", {40.0f, 30.5f}, {1.0f, 0.0f}, 8.0, nullptr},
      {"searching along the edge", {60.0f, 30.5f}, {0.0f, 1.0f}, 8.0, nullptr},
      {"edge masked", {56.0f, 30.5f}, {1.0f, 0.0f}, 8.0, &mask},
      {"reach under a pixel", {59.5f, 30.5f}, {1.0f, 0.0f}, 0.5, nullptr},
      {"reach not a number", {59.5f, 30.5f}, {1.0f, 0.0f}, std::nan(""), nullptr},
      {"outside the image", {-50.0f, 30.5f}, {1.0f, 0.0f}, 8.0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no search here could return, to show that a failed search leaves the caller's offset
    // untouched.
    double offset = 42.0;
    EXPECT_FALSE(findEdgeAlongNormal(g, c.mask ? *c.mask : Mask2D(), c.point, c.normal, c.reach,
                                     0.08, offset));
    EXPECT_EQ(offset, 42.0);
  }
  // An edge at the field's first column peaks next to a position the
  // field cannot sample (x = 0.3): no maximum is known there.
  const Gradient border = sharpGradient(stepImage(1.0f));
  // With two steps each way the samples sit at x = 0.3, 1.3, 2.3, 3.3 and 4.3. Reversing the
  // normal puts the unsampled 0.3 at the other end of the stretch, so both neighbours of a peak
  // get tested.
  for (const glm::vec2 normal : {glm::vec2(1.0f, 0.0f), glm::vec2(-1.0f, 0.0f)}) {
    SCOPED_TRACE(normal.x);
    double offset = 42.0;
    EXPECT_FALSE(
        findEdgeAlongNormal(border, Mask2D(), glm::vec2(2.3f, 30.5f), normal, 2.0, 0.08, offset))
        << offset;
  }
  // A flat image has no edge anywhere.
  double offset = 0.0;
  EXPECT_FALSE(findEdgeAlongNormal(sharpGradient(cv::Mat_<float>(60, 120, 0.5f)), Mask2D(),
                                   glm::vec2(60.0f, 30.5f), glm::vec2(1.0f, 0.0f), 8.0, 0.08,
                                   offset));
}

}  // namespace
}  // namespace edges::details
