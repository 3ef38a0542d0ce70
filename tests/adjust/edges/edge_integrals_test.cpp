/*
 * Checks how calculators score a pose by setting projected 3D edges against the gradient of an
 * image. The scenes are built straight in camera space, so nearly all calls pass an identity
 * model-view, and 0.01 units at depth 5 make one pixel, which lets counts and positions be worked
 * out by hand. A calculator is built from its edges and mask, given a gradient through setGradient
 * and then evaluated. Keyframe points yield a signed mean, mesh edges a mean that ignores
 * polarity, and SumOfIntegrals adds the two once enough keyframe points count.
 */
#include "adjust/edges/edge_integrals.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/mesh.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/support/scenes.h"

namespace edges::details {
namespace {

constexpr int kSize = 100;
// Camera at the origin looking along -z; (0, 0, -5) projects to (50, 50).
const glm::mat4 kProjection = test::pixelProjection(500.0f, 50.0f, 50.0f);
const glm::mat4 kIdentity(1.0f);

Gradient gradientOf(const cv::Mat_<float>& image) {
  return Gradient(image, true, Gradient::InterpolationMethod::Bilinear,
                  Gradient::DerivationMethod::Sobel);
}

// 0 left of column `edge`, 1 from it on: the gradient points along +x.
cv::Mat_<float> verticalStep(int edge = 50) {
  cv::Mat_<float> image(kSize, kSize, 0.0f);
  // colRange leaves out its end, so columns 50 to 99 become 1 by default. Pixel c covers [c, c +
  // 1), which puts the step at x = 50.0, exactly where atPixel(50) projects.
  image.colRange(edge, kSize).setTo(1.0f);
  return image;
}

// Every pixel differs: a gradient everywhere.
cv::Mat_<float> ramp() {
  cv::Mat_<float> image(kSize, kSize);
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) image(r, c) = 0.01f * c + 0.003f * r;
  return image;
}

// The normal points along +z, back to the camera from a point at negative z. The direction is the
// one in which the image gradient should point: a gradient along it scores positive, one against
// it negative.
EdgePoint facingPoint(const glm::vec3& at, const glm::vec3& direction = {1, 0, 0}) {
  return EdgePoint{at, glm::vec3(0, 0, 1), direction};
}

// The image point x (row 50) of a point at depth 5.
glm::vec3 atPixel(float x, float y = 50.0f) {
  return glm::vec3((x - 50.0f) * 5.0f / 500.0f, (y - 50.0f) * 5.0f / 500.0f, -5.0f);
}

TEST(KfIntegral, ReversedPolarityNegatesTheScore) {
  const std::vector<EdgePoint> points = {facingPoint(atPixel(50.0f)),
                                         facingPoint(atPixel(50.0f, 30.0f))};
  KfBasedIntegralCalculator calc(points, Mask2D());
  calc.setGradient(gradientOf(verticalStep()));
  const double score = calc(kIdentity, kProjection);
  EXPECT_GT(score, 0.5);
  cv::Mat_<float> reversed = 1.0f - verticalStep();
  // The same calculator takes a second gradient, which must fully replace the first for the score
  // to flip exactly.
  calc.setGradient(gradientOf(reversed));
  EXPECT_DOUBLE_EQ(calc(kIdentity, kProjection), -score);
}

TEST(KfIntegral, AcceptanceTable) {
  cv::Mat_<unsigned char> mask(kSize, kSize, static_cast<unsigned char>(0));
  // Indexed as row, column, while atPixel takes x first. A non-zero entry shuts a point out. The
  // offsets in the cases tell flooring from rounding: (39.6, 20.4) would round onto this pixel,
  // yet has to count.
  mask(20, 40) = 1;
  const float deg = static_cast<float>(M_PI / 180.0);
  // Each case is one point, so the expected count is 0 or 1. A point needs about half a pixel of
  // room to the border, and the limit for the angle between its normal and the direction to the
  // camera lies between 69 and 71 degrees. The tilted normals lie in the xz plane, so their
  // direction is y to stay perpendicular to them.
  const struct {
    const char* name;
    EdgePoint point;
    bool useMask;
    std::uint64_t expected;
  } cases[] = {
      {"inside", facingPoint(atPixel(50.0f)), false, 1},
      {"0.4 px from the left border", facingPoint(atPixel(0.4f)), false, 0},
      {"0.6 px from the left border", facingPoint(atPixel(0.6f)), false, 1},
      {"within half a pixel of the right border", facingPoint(atPixel(99.6f)), false, 0},
      {"outside", facingPoint(atPixel(-3.0f)), false, 0},
      // Pixel (20, 40) covers [40, 41) x [20, 21), as the gradient's pixels.
      {"on a masked pixel", facingPoint(atPixel(40.2f, 20.6f)), true, 0},
      {"left of a masked pixel", facingPoint(atPixel(39.6f, 20.4f)), true, 1},
      {"above a masked pixel", facingPoint(atPixel(40.4f, 19.6f)), true, 1},
      {"next to a masked pixel", facingPoint(atPixel(41.0f, 20.0f)), true, 1},
      {"masked pixel but no mask given", facingPoint(atPixel(40.2f, 20.6f)), false, 1},
      {"normal 69 degrees off",
       {atPixel(50.0f), {std::sin(69 * deg), 0, std::cos(69 * deg)}, {0, 1, 0}},
       false,
       1},
      {"normal 71 degrees off",
       {atPixel(50.0f), {std::sin(71 * deg), 0, std::cos(71 * deg)}, {0, 1, 0}},
       false,
       0},
      {"direction along the line of sight", facingPoint(atPixel(50.0f), atPixel(50.0f)), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KfBasedIntegralCalculator calc({c.point}, c.useMask ? Mask2D(mask) : Mask2D());
    calc.setGradient(gradientOf(ramp()));
    const auto [sum, count] = calc.calcSumAndCount(kIdentity, kProjection);
    EXPECT_EQ(count, c.expected);
    EXPECT_TRUE(std::isfinite(sum));
    EXPECT_EQ(calc.calcEdgeResponses(kIdentity, kProjection).size(), c.expected);
  }
}

TEST(KfIntegral, ScoreIsThePlainMeanOfCountedPoints) {
  // One point on the step, one far from it (reads ~0), one dropped.
  const std::vector<EdgePoint> two = {facingPoint(atPixel(50.0f)), facingPoint(atPixel(20.0f))};
  std::vector<EdgePoint> three = two;
  three.push_back(facingPoint(atPixel(-10.0f)));
  // A point with almost no gradient still enters the divisor, whereas a dropped one does not. With
  // a response s on the step, a and b both give (s + 0) / 2, and b must not become (s + 0) / 3.
  KfBasedIntegralCalculator a(two, Mask2D()), b(three, Mask2D()), one({two[0]}, Mask2D());
  for (auto* c : {&a, &b, &one}) c->setGradient(gradientOf(verticalStep()));
  EXPECT_DOUBLE_EQ(a(kIdentity, kProjection), b(kIdentity, kProjection));
  EXPECT_NEAR(a(kIdentity, kProjection), 0.5 * one(kIdentity, kProjection), 1e-12);
}

TEST(KfIntegral, NothingCountsGivesZero) {
  KfBasedIntegralCalculator empty({}, Mask2D());
  empty.setGradient(gradientOf(ramp()));
  EXPECT_EQ(empty.calcSumAndCount(kIdentity, kProjection), SumAndCount(0.0, 0));
  // With a count of 0 the score is defined as 0, not the NaN that dividing 0 by 0 would give.
  EXPECT_EQ(empty(kIdentity, kProjection), 0.0);
  EXPECT_TRUE(empty.calcEdgeResponses(kIdentity, kProjection).empty());
  KfBasedIntegralCalculator noGradient({facingPoint(atPixel(50.0f))}, Mask2D());
  EXPECT_EQ(noGradient(kIdentity, kProjection), 0.0);
}

// A fold whose ridge a-b runs along image row 50 from x = 50 - 100 h to
// 50 + 100 h: face 0 faces the camera, face 1 turns away behind it.
Mesh ridge(float h, float xShift = 0.0f) {
  // The ridge is the side shared by both triangles and thus the one entry in edgeInfos. It spans
  // 200 h pixels, so h = 0.2 gives 40 px. As one face is front-facing and the other is not, it is
  // sampled as a contour.
  const float x0 = -h + xShift, x1 = h + xShift;
  return test::handMesh({{x0, 0, -5}, {x1, 0, -5}, {xShift, 1, -5}, {xShift, 1, -6}},
                        {{0, 1, 2}, {1, 0, 3}});
}

// 0 above row 50, 1 from it on: the gradient runs across the ridge.
cv::Mat_<float> horizontalStep() {
  cv::Mat_<float> image(kSize, kSize, 0.0f);
  image.rowRange(50, kSize).setTo(1.0f);
  return image;
}

TEST(MeshIntegral, SampleCountsFollowTheProjectedLength) {
  // The counts follow length * 0.2 rounded to the nearest integer, halves upward, and at least 1:
  // 12.5 px gives 2.5 and so 3, 7 px gives 1.4 and so 1, 3 px gives 0.6 and so 1.
  const struct {
    float lengthPx;
    std::size_t samples;
  } cases[] = {{3.0f, 1}, {12.5f, 3}, {7.0f, 1}, {4.0f, 1}, {40.0f, 8}};
  cv::Mat_<float> image(kSize, kSize);
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) image(r, c) = 0.01f * r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lengthPx);
    const Mesh mesh = ridge(c.lengthPx / 200.0f);
    MeshBasedIntegralCalculator calc(mesh, Mask2D(), 0.2);
    calc.setGradient(gradientOf(image));
    const auto responses = calc.calcEdgeResponses(kIdentity, kProjection);
    ASSERT_EQ(responses.size(), c.samples);
    // Midpoints of equal pieces, from vertex0 to vertex1.
    for (std::size_t i = 0; i < responses.size(); ++i) {
      // For 12.5 px in 3 samples t is 1/6, 1/2 and 5/6, so x runs -0.0417, 0, 0.0417. Equal steps
      // in the image are equal steps in space here because both ends have the same depth.
      const float t = (static_cast<float>(i) + 0.5f) / static_cast<float>(c.samples);
      EXPECT_NEAR(responses[i].point.x, -c.lengthPx / 200.0f + t * c.lengthPx / 100.0f, 1e-5f);
      EXPECT_NEAR(responses[i].direction.x, 1.0f, 1e-6f);
      EXPECT_NEAR(responses[i].response, 1.0, 1e-3);
    }
  }
  EXPECT_EQ(MeshBasedIntegralCalculator::sampleCount(2.5 / 0.2, 0.2), 3u);
  EXPECT_EQ(MeshBasedIntegralCalculator::sampleCount(0.0, 0.2), 1u);
}

TEST(MeshIntegral, PolarityReversalLeavesTheScoreUnchanged) {
  const Mesh mesh = ridge(0.2f);
  MeshBasedIntegralCalculator calc(mesh, Mask2D(), 0.2);
  calc.setGradient(gradientOf(horizontalStep()));
  const double score = calc(kIdentity, kProjection);
  EXPECT_GT(score, 0.5);
  calc.setGradient(gradientOf(1.0f - horizontalStep()));
  EXPECT_DOUBLE_EQ(calc(kIdentity, kProjection), score);
}

TEST(MeshIntegral, OnlyContourAndVisibleSharpEdgesAreSampled) {
  cv::Mat_<float> image(kSize, kSize);
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) image(r, c) = 0.01f * r + 0.002f * c;
  // Two coplanar faces both facing the camera: no contour, not sharp.
  const Mesh flat =
      test::handMesh({{-1, 0, -5}, {1, 0, -5}, {0, 1, -5}, {0, -1, -5}}, {{0, 1, 2}, {1, 0, 3}});
  MeshBasedIntegralCalculator flatCalc(flat, Mask2D(), 0.2);
  flatCalc.setGradient(gradientOf(image));
  EXPECT_EQ(flatCalc.calcSumAndCount(kIdentity, kProjection).second, 0u);
  EXPECT_EQ(flatCalc(kIdentity, kProjection), 0.0);
  // A deep V-groove (faces 143 degrees apart), both faces towards the
  // camera: sharp and visible, so its 40 px ridge gives 8 samples.
  const Mesh groove = test::handMesh({{-0.2f, 0, -5}, {0.2f, 0, -5}, {0, 1, -8}, {0, -1, -8}},
                                     {{0, 1, 2}, {1, 0, 3}});
  ASSERT_EQ(groove.edgeInfos.size(), 1u);
  EXPECT_TRUE(groove.edgeInfos[0].isSharp);
  MeshBasedIntegralCalculator grooveCalc(groove, Mask2D(), 0.2);
  grooveCalc.setGradient(gradientOf(image));
  EXPECT_EQ(grooveCalc.calcSumAndCount(kIdentity, kProjection).second, 8u);
}

// A lone triangle (an open surface) has no edge of two polygons: nothing
// is sampled unless its border counts, and then only while it faces the
// camera.
TEST(MeshIntegral, BordersOfAnOpenSurfaceCountWhereItFacesTheCamera) {
  cv::Mat_<float> image(kSize, kSize);
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) image(r, c) = 0.01f * r + 0.002f * c;
  const std::vector<glm::vec3> v = {{-0.2f, -0.2f, -5}, {0.2f, -0.2f, -5}, {0, 0.2f, -5}};
  for (const bool facing : {true, false}) {
    SCOPED_TRACE(facing);
    const std::vector<std::vector<std::uint32_t>> polygon = {
        facing ? std::vector<std::uint32_t>{0, 1, 2} : std::vector<std::uint32_t>{0, 2, 1}};
    Mesh mesh = test::handMesh(v, polygon);
    EXPECT_TRUE(mesh.edgeInfos.empty());
    MeshBasedIntegralCalculator plain(mesh, Mask2D(), 0.2);
    plain.setGradient(gradientOf(image));
    EXPECT_EQ(plain.calcSumAndCount(kIdentity, kProjection).second, 0u);
    mesh.edgeInfos = buildEdgeInfos(mesh.vertices, polygon, true);
    ASSERT_EQ(mesh.edgeInfos.size(), 3u);
    // handMesh filled allEdges from the then empty edgeInfos, so the list has to be renewed along
    // with them; otherwise the calculator would be handed no edge to sample.
    mesh.typeChecker.allEdges = {0, 1, 2};
    MeshBasedIntegralCalculator bordered(mesh, Mask2D(), 0.2);
    bordered.setGradient(gradientOf(image));
    // Sides of 40, 45 and 45 px: 8 + 9 + 9 samples.
    EXPECT_EQ(bordered.calcSumAndCount(kIdentity, kProjection).second, facing ? 26u : 0u);
  }
}

TEST(MeshIntegral, EdgeLeavingTheImageKeepsItsInsideSamples) {
  // Ridge from x = -50 to 150 px: 40 samples, 5 px apart, 20 of them inside.
  const Mesh mesh = ridge(1.0f);
  cv::Mat_<float> image(kSize, kSize);
  for (int r = 0; r < kSize; ++r)
    for (int c = 0; c < kSize; ++c) image(r, c) = 0.01f * r;
  MeshBasedIntegralCalculator calc(mesh, Mask2D(), 0.2);
  calc.setGradient(gradientOf(image));
  // The number of samples comes from the full projected length, 200 * 0.2 = 40, and each is then
  // tested alone. They fall at -47.5, -42.5 and so on up to 147.5; those from 2.5 to 97.5 are the
  // 20 that count.
  EXPECT_EQ(calc.calcSumAndCount(kIdentity, kProjection).second, 20u);
}

TEST(MeshIntegral, RunawayAndDegenerateEdgesEndAndGiveNoNaN) {
  cv::Mat_<float> image = ramp();
  const struct {
    const char* name;
    Mesh mesh;
  } cases[] = {
      // A vertex almost on the camera plane projects to ~1e10 px.
      {"huge", test::handMesh({{-0.1f, 0, -5}, {1, 0, -1e-8f}, {0, 1, -5}, {0, 1, -6}},
                              {{0, 1, 2}, {1, 0, 3}})},
      // A vertex on the camera plane projects to infinity.
      {"infinite",
       test::handMesh({{-0.1f, 0, -5}, {1, 0, 0}, {0, 1, -5}, {0, 1, -6}}, {{0, 1, 2}, {1, 0, 3}})},
      // Both ends on one line of sight: zero projected length.
      {"zero length",
       test::handMesh({{0, 0, -5}, {0, 0, -10}, {1, 1, -5}, {-1, 1, -6}}, {{0, 1, 2}, {1, 0, 3}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshBasedIntegralCalculator calc(c.mesh, Mask2D(), 0.2);
    calc.setGradient(gradientOf(image));
    const auto [sum, count] = calc.calcSumAndCount(kIdentity, kProjection);
    EXPECT_TRUE(std::isfinite(sum));
    // Without an upper bound the first case would ask for 5e10 * 0.2 = 1e10 samples, so the bound
    // also keeps the evaluation from running on and on.
    EXPECT_LE(count, 1000u);
    EXPECT_TRUE(std::isfinite(calc(kIdentity, kProjection)));
  }
}

TEST(SumOfIntegrals, KeyframeMeanCountsFromAHundredPoints) {
  // A keyframe mean over fewer than 100 points is left out altogether rather than weighted down: 6
  // / 4 stays 1.5 with 99 points, while 100 points add 100 / 100 for 2.5, or -50 / 100 for 1.0.
  const struct {
    SumAndCount mesh, kf;
    double expected;
  } cases[] = {
      {{6.0, 4}, {99.0, 99}, 1.5},
      {{6.0, 4}, {100.0, 100}, 2.5},
      {{6.0, 4}, {-50.0, 100}, 1.0},
      {{6.0, 4}, {0.0, 0}, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kf.second);
    EXPECT_DOUBLE_EQ(combineIntegrals(c.mesh, c.kf), c.expected);
  }
  // An empty mesh part gives NaN here, while MeshBasedIntegralCalculator alone returns 0 for it,
  // so a caller comparing combined scores has to allow for NaN.
  EXPECT_TRUE(std::isnan(combineIntegrals({0.0, 0}, {100.0, 100})));
}

TEST(SumOfIntegrals, AddsTheMembersAtAPose) {
  const Mesh mesh = ridge(0.2f);
  std::vector<EdgePoint> points(120, facingPoint(atPixel(50.0f, 40.0f), {0, 1, 0}));
  cv::Mat_<float> image = horizontalStep();
  const Gradient g = gradientOf(image);
  SumOfIntegrals sum(mesh, Mask2D(), 0.2, points);
  sum.setGradient(g);
  MeshBasedIntegralCalculator meshOnly(mesh, Mask2D(), 0.2);
  KfBasedIntegralCalculator kfOnly(points, Mask2D());
  meshOnly.setGradient(g);
  kfOnly.setGradient(g);
  EXPECT_DOUBLE_EQ(sum(kIdentity, kProjection),
                   meshOnly(kIdentity, kProjection) + kfOnly(kIdentity, kProjection));
  // No mesh sample: not a number, whatever the keyframe part.
  const glm::mat4 away = glm::translate(glm::mat4(1.0f), glm::vec3(100, 0, 0));
  EXPECT_TRUE(std::isnan(sum(away, kProjection)));
}

TEST(MeshIntegral, EvaluatesFromManyThreadsAlike) {
  const Mesh mesh = ridge(0.3f);
  MeshBasedIntegralCalculator calc(mesh, Mask2D(), 0.2);
  calc.setGradient(gradientOf(horizontalStep()));
  const double expected = calc(kIdentity, kProjection);
  // Mesh responses are not negative, so a slot left at -1 shows up in the comparison below. Each
  // thread writes only its own slot and needs no lock.
  std::vector<double> results(8, -1.0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) results[i] = calc(kIdentity, kProjection);
    });
  for (auto& t : threads) t.join();
  for (const double r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace edges::details
