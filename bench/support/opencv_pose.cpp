#include "bench/support/opencv_pose.h"

#include <opencv2/calib3d.hpp>

namespace bench {

cv::Matx33d cameraMatrix(const glm::mat4& p) {
  return cv::Matx33d(p[0][0], 0, -p[2][0], 0, p[1][1], -p[2][1], 0, 0, 1);
}

void poseToCv(const glm::mat4& camFromObject, cv::Vec3d& rvec, cv::Vec3d& tvec) {
  const glm::mat4& m = camFromObject;
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i) {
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
    for (int j = 0; j < 3; ++j) m[j][i] = float((i == 0 ? 1.0 : -1.0) * r(i, j));
  }
  m[3] = glm::vec4(float(tvec[0]), float(-tvec[1]), float(-tvec[2]), 1.0f);
  return m;
}

}  // namespace bench
