#include "host/render/debug_primitives.h"

#include <GL/gl.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

class Residual : public GlTest {};

// Lit pixels (red channel) along row y between x0 and x1.
int litRun(const cv::Mat& px, int y, int x0, int x1) {
  int lit = 0;
  for (int x = x0; x < x1; ++x) lit += px.at<cv::Vec4b>(y, x)[0] > 128 ? 1 : 0;
  return lit;
}

template <typename P>
void drawOne(const P& from, const P& to) {
  glDisable(GL_LINE_SMOOTH);
  glDisable(GL_POINT_SMOOTH);
  glColor4f(1, 0, 0, 1);
  cn::render::drawResidual(from, to);
  glFinish();
}

TEST_F(Residual, StippledLineAndADotAtTheSecondPoint) {
  drawOne(glm::vec2(100.5f, 200.5f), glm::vec2(400.5f, 200.5f));
  const cv::Mat px = pixels();
  // Pattern 0x00FF: 8 pixels on, 8 off along the line; about half of the
  // 300 pixels are lit, in runs no longer than 8.
  const int lit = litRun(px, 200, 101, 399);
  EXPECT_GT(lit, 120);
  EXPECT_LT(lit, 180);
  int run = 0, longest = 0;
  for (int x = 101; x < 399; ++x) {
    run = px.at<cv::Vec4b>(200, x)[0] > 128 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 9);
  // The 3-pixel dot at the second point covers the rows above and below.
  EXPECT_GT(at(px, 400, 201)[0], 128);
  EXPECT_GT(at(px, 400, 199)[0], 128);
  EXPECT_EQ(at(px, 100, 202)[0], 0);  // no dot at the first point
  // State afterwards: stipple off, point size 3.
  EXPECT_FALSE(glIsEnabled(GL_LINE_STIPPLE));
  float size = 0;
  glGetFloatv(GL_POINT_SIZE, &size);
  EXPECT_EQ(size, 3.0f);
}

TEST_F(Residual, ThreeDimensionalInstanceDrawsTheSame) {
  drawOne(glm::vec2(100.5f, 200.5f), glm::vec2(400.5f, 200.5f));
  const cv::Mat flat = pixels().clone();
  clear();
  drawOne(glm::vec3(100.5f, 200.5f, 0.0f), glm::vec3(400.5f, 200.5f, 0.0f));
  const cv::Mat deep = pixels();
  EXPECT_EQ(cv::norm(flat, deep, cv::NORM_L1), 0.0);
}

}  // namespace
}  // namespace rendertest
