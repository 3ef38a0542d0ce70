/*
 * Converts projections and poses between glm's column-major matrices and OpenCV's camera
 * convention, and runs OpenCV's robust pose fit followed by a refinement on the inliers.
 */
#include "bench/support/opencv_pose.h"

#include <opencv2/calib3d.hpp>

namespace bench {

cv::Matx33d cameraMatrix(const glm::mat4& p) {
  // With w = -zc, x = (p[0][0] xc + p[2][0] zc) / -zc = p[0][0] xc / -zc - p[2][0], hence the
  // negated centre terms.
  return cv::Matx33d(p[0][0], 0, -p[2][0], 0, p[1][1], -p[2][1], 0, 0, 1);
}

void poseToCv(const glm::mat4& camFromObject, cv::Vec3d& rvec, cv::Vec3d& tvec) {
  const glm::mat4& m = camFromObject;
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i) {
    // Swapped indices turn glm's [column][row] into (row, column); the sign applies F, negating
    // rows 1 and 2. A translation (1, 2, -5) likewise becomes (1, -2, 5).
    for (int j = 0; j < 3; ++j) r(i, j) = (i == 0 ? 1.0 : -1.0) * m[j][i];
  }
  cv::Rodrigues(r, rvec);
  tvec = cv::Vec3d(m[3][0], -m[3][1], -m[3][2]);
}

glm::mat4 poseFromCv(const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  glm::mat4 m(1.0f);
  for (int i = 0; i < 3; ++i) {
    // F is its own inverse, so the same signs lead back.
    for (int j = 0; j < 3; ++j) m[j][i] = float((i == 0 ? 1.0 : -1.0) * r(i, j));
  }
  m[3] = glm::vec4(float(tvec[0]), float(-tvec[1]), float(-tvec[2]), 1.0f);
  return m;
}

bool ransacThenRefine(const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image,
                      const cv::Matx33d& k, float threshold, cv::Vec3d& rvec, cv::Vec3d& tvec) {
  std::vector<int> inliers;
  // The solvers work on copies, so a failure leaves the caller's pose unchanged.
  cv::Vec3d r = rvec;
  cv::Vec3d t = tvec;
  if (object.size() < 6 ||
      !cv::solvePnPRansac(object, image, k, cv::noArray(), r, t, true, 500, threshold, 0.99,
                          inliers, cv::USAC_DEFAULT) ||
      inliers.size() < 6) {
    return false;
  }
  std::vector<cv::Point3f> o2;
  std::vector<cv::Point2f> i2;
  o2.reserve(inliers.size());
  i2.reserve(inliers.size());
  for (const int i : inliers) {
    o2.push_back(object[std::size_t(i)]);
    i2.push_back(image[std::size_t(i)]);
  }
  cv::solvePnPRefineLM(o2, i2, k, cv::noArray(), r, t);
  rvec = r;
  tvec = t;
  return true;
}

}  // namespace bench
