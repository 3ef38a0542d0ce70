#pragma once

#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

// Our camera and poses in OpenCV's terms, for the benchmarks that hand the
// same features to OpenCV's pose solvers.
//
// Our projection maps camera (xc, yc, zc), looking along -zc, to
// x = f xc / -zc + cx, y = f yc / -zc + cy. In OpenCV's camera
// (X, Y, Z) = (xc, -yc, -zc), i.e. through the flip F = diag(1, -1, -1),
// that is x = f X / Z + cx and y = -f Y / Z + cy, so OpenCV is handed image
// rows mirrored about cy: y' = 2 cy - y = f Y / Z + cy.
namespace bench {

// OpenCV's camera matrix K of our OpenGL-style projection `p`.
cv::Matx33d cameraMatrix(const glm::mat4& p);

// Our camera-from-object pose to OpenCV's (rvec, tvec), through F.
void poseToCv(const glm::mat4& camFromObject, cv::Vec3d& rvec, cv::Vec3d& tvec);

// OpenCV's (rvec, tvec) back to our camera-from-object pose.
glm::mat4 poseFromCv(const cv::Vec3d& rvec, const cv::Vec3d& tvec);

// One frame of the OpenCV-only tracking baseline: cv::solvePnPRansac
// (USAC_DEFAULT, 500 iterations, confidence 0.99, `threshold` pixels) from
// (rvec, tvec), then cv::solvePnPRefineLM on its inliers. (rvec, tvec)
// receive the refined pose and keep theirs when there are fewer than 6 pairs
// or inliers; the result says whether they were refined.
bool ransacThenRefine(const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image,
                      const cv::Matx33d& k, float threshold, cv::Vec3d& rvec, cv::Vec3d& tvec);

}  // namespace bench
