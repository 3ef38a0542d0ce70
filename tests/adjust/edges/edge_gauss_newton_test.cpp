#include "adjust/edges/edge_gauss_newton.h"

#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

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
    modelView[3] = glm::dvec4(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(-8.0, -4.0), 1.0);
    const glm::dvec3 object(rng.uniformVec3(-1.0f, 1.0f));
    const glm::dvec3 pivot = glm::dvec3(modelView * glm::dvec4(rng.uniformVec3(-0.3f, 0.3f), 1.0));
    const glm::dvec3 pointInCam = glm::dvec3(modelView * glm::dvec4(object, 1.0));
    glm::dvec2 image;
    double jacobian[2][6];
    ASSERT_TRUE(projectWithJacobian(projection, pointInCam, pivot, image, jacobian));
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
  EXPECT_FALSE(projectWithJacobian(projection, glm::dvec3(0, 0, 0), glm::dvec3(0), image, jacobian));
}

// A vertical step edge whose 0.5 level crosses x = edgeX (pixel values are
// the covered share of each pixel), 0.2 to 0.8.
cv::Mat_<float> stepImage(float edgeX) {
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

TEST(EdgeGaussNewton, EdgeSearchFindsNothingWhereThereIsNoEdgeWithinReach) {
  const Gradient g = sharpGradient(stepImage(60.0f));
  cv::Mat_<unsigned char> maskPixels(60, 120, static_cast<unsigned char>(0));
  maskPixels(cv::Rect(50, 0, 20, 60)) = 255;
  const Mask2D mask(maskPixels);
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
    double offset = 42.0;
    EXPECT_FALSE(findEdgeAlongNormal(g, c.mask ? *c.mask : Mask2D(), c.point, c.normal, c.reach,
                                     0.08, offset));
    EXPECT_EQ(offset, 42.0);
  }
  // A flat image has no edge anywhere.
  double offset = 0.0;
  EXPECT_FALSE(findEdgeAlongNormal(sharpGradient(cv::Mat_<float>(60, 120, 0.5f)), Mask2D(),
                                   glm::vec2(60.0f, 30.5f), glm::vec2(1.0f, 0.0f), 8.0, 0.08,
                                   offset));
}

}  // namespace
}  // namespace edges::details
