#include "solvers/pnp/detail/ippe.h"

#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <opencv2/calib3d.hpp>

#include "solvers/pnp/detail/epnp.h"
#include "tests/support/scenes.h"

namespace cn::pnp::detail {
namespace {

struct PlanarScene {
  std::array<double, 9> k{};
  glm::dmat3 rotation{1.0};
  glm::dvec3 translation{0.0};
  std::vector<glm::dvec3> object;
  std::vector<glm::dvec2> image;
};

// n points on a random plane of the object (any orientation, offset from the
// origin), seen under a random pose with image y down (fy > 0) or up
// (fy < 0), pixel noise of the given standard deviation.
PlanarScene randomPlanarScene(test::Rng& rng, std::size_t n, bool yUp, double noise) {
  PlanarScene s;
  const double size = std::pow(10.0, rng.uniform(-2.0, 2.0));
  const double f = rng.uniform(400.0, 4000.0);
  s.k = {f, 0, rng.uniform(300.0, 1000.0), 0, yUp ? -f : f, rng.uniform(200.0, 600.0), 0, 0, 1};
  // Orthonormalised in double: the float rotation is one only to 1e-7.
  s.rotation = glm::dmat3(glm::mat3(test::randomRotation(rng, M_PI)));
  s.rotation[0] = glm::normalize(s.rotation[0]);
  s.rotation[1] =
      glm::normalize(s.rotation[1] - glm::dot(s.rotation[0], s.rotation[1]) * s.rotation[0]);
  s.rotation[2] = glm::cross(s.rotation[0], s.rotation[1]);
  s.translation = glm::dvec3(size * rng.uniform(-0.5, 0.5), size * rng.uniform(-0.5, 0.5),
                             size * rng.uniform(4.0, 12.0));
  const glm::dmat3 plane(glm::mat3(test::randomRotation(rng, M_PI)));
  const glm::dvec3 origin = size * glm::dvec3(rng.uniformVec3(-0.3f, 0.3f));
  for (std::size_t i = 0; i < n; ++i) {
    const glm::dvec3 p = origin + plane * glm::dvec3(size * rng.uniform(-1.0, 1.0),
                                                     size * rng.uniform(-1.0, 1.0), 0.0);
    const glm::dvec3 c = s.rotation * p + s.translation;
    s.object.push_back(p);
    s.image.emplace_back(s.k[0] * c.x / c.z + s.k[2] + rng.normal(0, noise),
                         s.k[4] * c.y / c.z + s.k[5] + rng.normal(0, noise));
  }
  return s;
}

bool ourIppe(const PlanarScene& s, std::array<PlanarPose, 2>& out) {
  const PointScatter scatter = scatterOf(s.object.data(), s.object.size());
  return ippe(s.object.data(), s.image.data(), s.object.size(), s.k, scatter.centroid,
              scatter.axes[2], out);
}

double rotationDifference(const glm::dmat3& ours, const cv::Matx33d& theirs) {
  double diff = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) diff = std::max(diff, std::abs(ours[c][r] - theirs(r, c)));
  return diff;
}

double translationDifference(const glm::dvec3& ours, const cv::Vec3d& theirs) {
  return glm::length(ours - glm::dvec3(theirs[0], theirs[1], theirs[2])) /
         std::sqrt(theirs.dot(theirs));
}

// Both poses of random planar scenes (4 to 300 points, 1 px noise, either
// image convention) equal cv::solvePnPGeneric's SOLVEPNP_IPPE pair to 1e-9
// (rotation entries absolute, translation relative), in the same order
// whenever the two reprojection errors differ by more than float rounding
// (OpenCV ranks them in single precision). Measured over 5600 such scenes:
// all but 9 agree to 1e-9; 7 differ by 1e-8 to 5e-7 (ill-conditioned views,
// both at the same reprojection error), and in 2 small sets (first three
// points' cross product under 1e-3, where OpenCV changes its plane frame)
// OpenCV's pose is 1.2 deg off and reprojects at 1.49 px rms against our
// 0.16 px.
TEST(Ippe, BothPosesAgreeWithOpenCvToRounding) {
  test::Rng rng(77);
  const std::size_t counts[] = {4, 5, 6, 8, 12, 40, 300};
  int compared = 0;
  for (int trial = 0; trial < 280; ++trial) {
    const std::size_t n = counts[trial % 7];
    const bool yUp = (trial / 7) % 2 == 1;
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ", " << n << " points, y " << (yUp ? "up" : "down"));
    const PlanarScene s = randomPlanarScene(rng, n, yUp, 1.0);
    std::vector<cv::Point3d> cvObject;
    std::vector<cv::Point2d> cvImage;
    for (std::size_t i = 0; i < n; ++i) {
      cvObject.emplace_back(s.object[i].x, s.object[i].y, s.object[i].z);
      cvImage.emplace_back(s.image[i].x, s.image[i].y);
    }
    std::vector<cv::Mat> rvecs, tvecs;
    cv::Mat errors;
    const int found =
        cv::solvePnPGeneric(cvObject, cvImage, cv::Matx33d(s.k.data()), cv::noArray(), rvecs, tvecs,
                            false, cv::SOLVEPNP_IPPE, cv::noArray(), cv::noArray(), errors);
    ASSERT_EQ(found, 2);
    std::array<PlanarPose, 2> ours;
    ASSERT_TRUE(ourIppe(s, ours));
    EXPECT_LE(ours[0].error, ours[1].error);
    std::array<cv::Matx33d, 2> theirR;
    std::array<cv::Vec3d, 2> theirT;
    for (int j = 0; j < 2; ++j) {
      cv::Rodrigues(rvecs[j], theirR[j]);
      theirT[j] = cv::Vec3d(tvecs[j].ptr<double>());
    }
    // Match ours to theirs by rotation, then demand rounding-level agreement.
    const bool swapped = rotationDifference(ours[0].rotation, theirR[0]) >
                         rotationDifference(ours[0].rotation, theirR[1]);
    for (int j = 0; j < 2; ++j) {
      const int other = swapped ? 1 - j : j;
      EXPECT_LT(rotationDifference(ours[j].rotation, theirR[other]), 1e-9) << "pose " << j;
      EXPECT_LT(translationDifference(ours[j].translation, theirT[other]), 1e-9) << "pose " << j;
    }
    const double e0 = errors.at<double>(0), e1 = errors.at<double>(1);
    if (std::abs(e0 - e1) > 1e-5 * std::max(e0, e1)) {
      EXPECT_FALSE(swapped) << "OpenCV ranks the other pose first: " << e0 << " vs " << e1;
      ++compared;
    }
  }
  EXPECT_GT(compared, 200);
}

// Without noise one of the two poses is the true one, to rounding.
TEST(Ippe, ExactPlanarViewsGiveTheTruePose) {
  test::Rng rng(5);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t n = 4 + static_cast<std::size_t>(trial % 20);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " points");
    const PlanarScene s = randomPlanarScene(rng, n, trial % 2 == 1, 0.0);
    std::array<PlanarPose, 2> ours;
    ASSERT_TRUE(ourIppe(s, ours));
    double best = 1e300;
    for (const PlanarPose& pose : ours) {
      double diff = glm::length(pose.translation - s.translation) / glm::length(s.translation);
      for (int c = 0; c < 3; ++c)
        diff = std::max(diff, glm::length(pose.rotation[c] - s.rotation[c]));
      best = std::min(best, diff);
    }
    EXPECT_LT(best, 1e-8);
    EXPECT_LT(ours[0].error, 1e-20);
  }
}

TEST(Ippe, RefusesDegenerateInput) {
  test::Rng rng(9);
  PlanarScene s = randomPlanarScene(rng, 8, false, 0.5);
  std::array<PlanarPose, 2> out;
  const PointScatter scatter = scatterOf(s.object.data(), s.object.size());
  struct Case {
    const char* name;
    std::size_t n;
    std::array<double, 9> k;
    glm::dvec3 normal;
    bool collinear;
  };
  const Case cases[] = {
      {"three points", 3, s.k, scatter.axes[2], false},
      {"singular camera", 8, {0, 0, 0, 0, 0, 0, 0, 0, 1}, scatter.axes[2], false},
      {"non-finite camera", 8, {NAN, 0, 1, 0, 1, 1, 0, 0, 1}, scatter.axes[2], false},
      {"zero normal", 8, s.k, glm::dvec3(0.0), false},
      {"collinear points", 8, s.k, scatter.axes[2], true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<glm::dvec3> object = s.object;
    if (c.collinear)
      for (std::size_t i = 0; i < object.size(); ++i)
        object[i] = scatter.centroid + double(i) * scatter.axes[0];
    EXPECT_FALSE(ippe(object.data(), s.image.data(), c.n, c.k, scatter.centroid, c.normal, out));
  }
}

}  // namespace
}  // namespace cn::pnp::detail
