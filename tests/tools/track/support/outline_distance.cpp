/*
 * Draws a mesh as a filled, enlarged silhouette at each of two poses and reduces both to their
 * borders. It then averages, over the border pixels of the first, the distance to the nearest
 * border pixel of the second. The measure runs one way only, so swapping the poses can change the
 * result.
 */
#include "tests/tools/track/support/outline_distance.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tools/track/pose_geometry.h"

namespace ot::track {
namespace {

constexpr int kScale = 4;  // the silhouettes' pixels per frame pixel, per axis

// The silhouette's border at kScale times the frame's size, 255 on it.
cv::Mat outlineOf(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width, int height) {
  cv::Mat mask(height * kScale, width * kScale, CV_8U, cv::Scalar(0));
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  // fillPoly takes the corners in fixed point with 4 fraction bits, steps of 1/16 mask pixel.
  constexpr int kShift = 4;
  std::vector<cv::Point> corners;
  for (const auto& face : mesh.faces) {
    if (face.size() < 3) continue;
    corners.clear();
    bool front = true;
    for (const auto i : face) {
      const glm::dvec3 c = r * mesh.points[i] + pose.translation;
      front = front && c.z > 1e-6;
      // Frame pixel centres at integers: p maps to (p + 0.5) kScale - 0.5.
      const double x = ((k.cx + k.fx * c.x / c.z) + 0.5) * kScale - 0.5;
      // A frame coordinate of 0 becomes 1.5, the middle of the mask pixels 0 to 3 that cover it.
      const double y = ((k.cy + k.fy * c.y / c.z) + 0.5) * kScale - 0.5;
      // The negated form also catches NaN, and the bound keeps the value times 16, below 1.6e7,
      // within an int.
      if (!(std::fabs(x) < 1e6 && std::fabs(y) < 1e6)) front = false;
      corners.emplace_back(int(std::lround(x * (1 << kShift))), int(std::lround(y * (1 << kShift))));
    }
    // Faces are not clipped: one corner that fails the tests drops the whole face.
    if (!front) continue;
    const cv::Point* start = corners.data();
    const int count = int(corners.size());
    // One call per face makes the mask their union; overlapping faces passed in a single call
    // would cancel out by parity.
    cv::fillPoly(mask, &start, &count, 1, cv::Scalar(255), cv::LINE_8, kShift);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  cv::Mat outline(mask.size(), CV_8U, cv::Scalar(0));
  cv::drawContours(outline, contours, -1, cv::Scalar(255), 1);
  return outline;
}

}  // namespace

double outlineDistancePx(const PolyMesh& mesh, const Intrinsics& k, const Pose& drawn,
                         const Pose& truth, int width, int height) {
  const cv::Mat along = outlineOf(mesh, k, drawn, width, height);
  cv::Mat distance;
  // distanceTransform measures to the nearest zero pixel, hence the inverted outline.
  cv::distanceTransform(255 - outlineOf(mesh, k, truth, width, height), distance, cv::DIST_L2, 5);
  double sum = 0.0;
  long count = 0;
  for (int y = 0; y < along.rows; ++y)
    for (int x = 0; x < along.cols; ++x)
      if (along.at<std::uint8_t>(y, x) != 0) {
        sum += distance.at<float>(y, x);
        ++count;
      }
  // The sum is in mask pixels: a mean of 8 there is 2 frame pixels.
  return count > 0 ? sum / double(count) / kScale : -1.0;
}

}  // namespace ot::track
