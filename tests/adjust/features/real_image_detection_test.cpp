// Detection on real photographs (Debian's opencv-doc samples): a photo on a
// plane rendered from keyframe poses and detected in a new view with exact
// ground truth, and the graf1 -> graf3 pair whose homography is known.

#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "adjust/features/pose_detection.h"
#include "core/math/geometry_math.h"
#include "tests/adjust/features/support/planar_scenes.h"
#include "tests/support/scenes.h"

namespace features {
namespace {

using namespace test::features;

class NullProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

TEST(RealImageDetection, PhotoOnAPlaneSeenFromANewView) {
  const cv::Mat_<cv::Vec3f> photo = loadSampleRgb("graf1.png");
  if (photo.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  const int w = 960, h = 540;
  const float hw = 1.25f, hh = 1.0f;
  const glm::mat4 proj = cvPixelProjection(900.0f, w / 2.0f, h / 2.0f);
  const rg::Geo plane = makePlane(hw, hh);

  MemoryClient client;
  std::vector<std::pair<double, cn::scene::Mvp>> keyFrames;
  const float poses[3][3] = {{-25.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {20.0f, -10.0f, 3.0f}};
  for (int k = 0; k < 3; ++k) {
    const cn::scene::Mvp mvp = lookAtPlane(poses[k][0], poses[k][1], poses[k][2], 4.0f, proj);
    client.images[k] = renderPlane(photo, hw, hh, mvp, w, h);
    keyFrames.emplace_back(double(k), mvp);
  }
  struct View {
    float yaw, pitch, roll, distance;
  };
  for (const View v : {View{12.0f, -14.0f, 8.0f, 3.6f}, View{-35.0f, 12.0f, -15.0f, 4.5f}}) {
    SCOPED_TRACE(testing::Message() << "yaw " << v.yaw << " pitch " << v.pitch);
    const cn::scene::Mvp truth = lookAtPlane(v.yaw, v.pitch, v.roll, v.distance, proj);
    const double time = 10.0 + v.yaw;
    client.images[time] = renderPlane(photo, hw, hh, truth, w, h);
    cn::scene::Mvp start = truth;
    start.model = glm::mat4(1.0f);
    start.model[3] = glm::vec4(0.7f, -0.3f, 0.5f, 1.0f);  // a wrong current pose
    NullProgress progress;
    const auto [result, detected] = detectPosition(
        client, progress, time, {0, 0, w, h}, start, plane, {},
        {glm::vec3(-hw, -hh, 0.0f), glm::vec3(hw, hh, 0.0f)}, keyFrames, {}, {});
    ASSERT_TRUE(detected);
    EXPECT_EQ(result.outcome, DetectionOutcome::Detected);
    const double rotErr = test::rotationErrorDeg(truth.view * result.model, truth.view);
    const double transErr = test::translationError(truth.view * result.model, truth.view);
    std::printf("photo plane, view yaw %.0f: %zu inliers, rotation error %.3f deg, translation "
                "error %.4f (distance %.1f)\n",
                double(v.yaw), result.pairs.size(), rotErr, transErr, double(v.distance));
    EXPECT_GE(result.pairs.size(), 50u);
    EXPECT_LT(rotErr, 0.5);
    EXPECT_LT(transErr, 0.01 * v.distance);
  }
}

// graf1 is taken as a fronto-parallel view of a plane; graf3 shows the same
// plane, and H1to3p maps graf1's pixels to graf3's. The detected pose must
// project the plane's points where the homography sends them.
TEST(RealImageDetection, GrafPairAgreesWithItsHomography) {
  const cv::Mat_<cv::Vec3f> graf1 = loadSampleRgb("graf1.png");
  const cv::Mat_<cv::Vec3f> graf3 = loadSampleRgb("graf3.png");
  if (graf1.empty() || graf3.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  cv::Mat h13;
  cv::FileStorage fs(opencvSampleDir() + "/H1to3p.xml", cv::FileStorage::READ);
  fs.getFirstTopLevelNode() >> h13;
  ASSERT_EQ(h13.rows, 3);
  h13.convertTo(h13, CV_64F);

  const int w = graf1.cols, h = graf1.rows;
  // graf3 is consistent with a long lens: at a focal length of 2500 px the
  // homography is close to that of a rigid motion of the plane.
  const float focal = 2500.0f, distance = 5.0f;
  const glm::mat4 proj = cvPixelProjection(focal, w / 2.0f, h / 2.0f);
  // The plane that fills graf1 exactly at this distance.
  const float hw = 0.5f * w * distance / focal, hh = 0.5f * h * distance / focal;
  const rg::Geo plane = makePlane(hw, hh);
  const cn::scene::Mvp key = lookAtPlane(0.0f, 0.0f, 0.0f, distance, proj);

  MemoryClient client;
  client.images[0.0] = graf1;
  client.images[1.0] = graf3;
  NullProgress progress;
  const auto [result, detected] = detectPosition(
      client, progress, 1.0, {0, 0, w, h}, key, plane, {},
      {glm::vec3(-hw, -hh, 0.0f), glm::vec3(hw, hh, 0.0f)}, {{0.0, key}}, {}, {});
  ASSERT_TRUE(detected);
  // Pixel error against the homography over a grid on the central part of
  // graf1 (the part that graf3 shows).
  double sum = 0.0;
  int count = 0;
  const glm::mat4 toPixels1 = key.projection * key.view;
  const glm::mat4 toPixels3 = key.projection * key.view * result.model;
  for (float y = -0.6f * hh; y <= 0.6f * hh; y += 0.2f * hh) {
    for (float x = -0.6f * hw; x <= 0.6f * hw; x += 0.2f * hw) {
      const glm::vec3 p1 = math::transform(glm::vec3(x, y, 0.0f), toPixels1);
      const cv::Matx31d q = cv::Matx33d(h13) * cv::Matx31d(p1.x, p1.y, 1.0);
      const glm::vec3 p3 = math::transform(glm::vec3(x, y, 0.0f), toPixels3);
      sum += std::hypot(p3.x - q(0) / q(2), p3.y - q(1) / q(2));
      ++count;
    }
  }
  const double meanPx = sum / count;
  std::printf("graf1 -> graf3: %zu inliers, mean pixel error against H1to3p %.2f px\n",
              result.pairs.size(), meanPx);
  EXPECT_GE(result.pairs.size(), 200u);
  EXPECT_LT(meanPx, 2.0);
}

}  // namespace
}  // namespace features
