// Detection on real photographs (Debian's opencv-doc samples): a photo on a
// plane rendered from keyframe poses and detected in a new view with exact
// ground truth, and the graf1 -> graf3 pair whose homography is known.

#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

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

// A cube whose faces show six different crops of real photographs, seen
// from three keyframes, detected in a new view: a non-planar object whose
// keypoints lie on several faces, some hidden in one view and seen in
// another.
TEST(RealImageDetection, PhotoTexturedCubeSeenFromANewView) {
  const cv::Mat_<cv::Vec3f> home = loadSampleRgb("home.jpg");
  const cv::Mat_<cv::Vec3f> graf = loadSampleRgb("graf1.png");
  const cv::Mat_<cv::Vec3f> starry = loadSampleRgb("starry_night.jpg");
  if (home.empty() || graf.empty() || starry.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  auto crop = [](const cv::Mat_<cv::Vec3f>& img, double x, double y) {
    const int side = std::min(img.cols, img.rows) / 2;
    return cv::Mat_<cv::Vec3f>(img(cv::Rect(int(x * (img.cols - side)), int(y * (img.rows - side)), side, side)).clone());
  };
  // Faces in the order +z, -z, +x, -x, +y, -y.
  const std::vector<cv::Mat_<cv::Vec3f>> textures = {crop(home, 0.5, 1), crop(home, 0, 0.3), crop(graf, 0, 1),
                                                     crop(graf, 1, 0), crop(starry, 0, 0), crop(starry, 1, 1)};
  const int w = 960, h = 540;
  const glm::mat4 proj = cvPixelProjection(900.0f, w / 2.0f, h / 2.0f);
  const rg::Geo cube = makeCube(1.0f);

  MemoryClient client;
  std::vector<std::pair<double, cn::scene::Mvp>> keyFrames;
  const float poses[3][2] = {{30.0f, 25.0f}, {-35.0f, 20.0f}, {150.0f, -20.0f}};
  for (int k = 0; k < 3; ++k) {
    const cn::scene::Mvp mvp = lookAtPlane(poses[k][0], poses[k][1], 0.0f, 7.0f, proj);
    client.images[k] = renderQuadMesh(cube, textures, mvp, w, h);
    keyFrames.emplace_back(double(k), mvp);
  }
  const cn::scene::Mvp truth = lookAtPlane(45.0f, 30.0f, 12.0f, 6.0f, proj);
  client.images[10.0] = renderQuadMesh(cube, textures, truth, w, h);
  NullProgress progress;
  const auto [result, detected] =
      detectPosition(client, progress, 10.0, {0, 0, w, h}, truth, cube, {},
                     {glm::vec3(-1.0f), glm::vec3(1.0f)}, keyFrames, {}, {});
  ASSERT_TRUE(detected);
  const double rotErr = test::rotationErrorDeg(truth.view * result.model, truth.view);
  const double transErr = test::translationError(truth.view * result.model, truth.view);
  std::printf("textured cube: %zu inliers, rotation error %.3f deg, translation error %.4f "
              "(distance 6)\n",
              result.pairs.size(), rotErr, transErr);
  EXPECT_GE(result.pairs.size(), 100u);
  EXPECT_LT(rotErr, 0.5);
  EXPECT_LT(transErr, 0.03);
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

namespace features {
namespace {

using namespace test::features;

class QuietProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// box.png (the object alone, taken as a fronto-parallel keyframe) found in
// box_in_scene.png. There is no recorded truth: the reference is a
// homography from SIFT features (an independent detector) with RANSAC, and
// the detected pose must put the box's corners where it does.
TEST(RealImageDetection, BoxFoundInClutteredScene) {
  const cv::Mat_<cv::Vec3f> box = loadSampleRgb("box.png");
  const cv::Mat_<cv::Vec3f> sceneImg = loadSampleRgb("box_in_scene.png");
  if (box.empty() || sceneImg.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  // One image size for the keyframe and the frame: the box is pasted into
  // the top-left of a grey canvas of the scene's size.
  cv::Mat_<cv::Vec3f> keyImage(sceneImg.size(), cv::Vec3f(0.5f, 0.5f, 0.5f));
  box.copyTo(keyImage(cv::Rect(0, 0, box.cols, box.rows)));
  const int w = sceneImg.cols, h = sceneImg.rows;
  const float focal = 800.0f, distance = 4.0f;
  const glm::mat4 proj = cvPixelProjection(focal, w / 2.0f, h / 2.0f);
  const cn::scene::Mvp key = lookAtPlane(0.0f, 0.0f, 0.0f, distance, proj);
  // The plane covering the box's pixels [0, bw] x [0, bh] at this distance.
  const float s = distance / focal;
  const float x0 = (0.0f - w / 2.0f) * s, x1 = (box.cols - w / 2.0f) * s;
  const float y0 = -(box.rows - h / 2.0f) * s, y1 = -(0.0f - h / 2.0f) * s;
  rg::Geo plane = makePlane(0.5f * (x1 - x0), 0.5f * (y1 - y0));
  const glm::vec3 offset(0.5f * (x0 + x1), 0.5f * (y0 + y1), 0.0f);
  for (auto it = plane.pBegin(); it != plane.pEnd(); ++it) *it += offset;

  MemoryClient client;
  client.images[0.0] = keyImage;
  client.images[1.0] = sceneImg;
  QuietProgress progress;
  const auto [result, detected] = detectPosition(
      client, progress, 1.0, {0, 0, w, h}, key, plane, {},
      {glm::vec3(x0, y0, 0.0f), glm::vec3(x1, y1, 0.0f)}, {{0.0, key}}, {}, {});
  ASSERT_TRUE(detected);

  // The SIFT reference homography from box.png to box_in_scene.png.
  cv::Mat g1, g2;
  cv::cvtColor(box, g1, cv::COLOR_RGB2GRAY);
  cv::cvtColor(sceneImg, g2, cv::COLOR_RGB2GRAY);
  g1.convertTo(g1, CV_8U, 255.0);
  g2.convertTo(g2, CV_8U, 255.0);
  auto sift = cv::SIFT::create();
  std::vector<cv::KeyPoint> k1, k2;
  cv::Mat d1, d2;
  sift->detectAndCompute(g1, cv::noArray(), k1, d1);
  sift->detectAndCompute(g2, cv::noArray(), k2, d2);
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(d1, d2, knn, 2);
  std::vector<cv::Point2f> p1, p2;
  for (const auto& m : knn)
    if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
      p1.push_back(k1[m[0].queryIdx].pt);
      p2.push_back(k2[m[0].trainIdx].pt);
    }
  const cv::Mat href = cv::findHomography(p1, p2, cv::RANSAC, 3.0);
  ASSERT_FALSE(href.empty());

  const glm::mat4 toPixels = key.projection * key.view * result.model;
  double worst = 0.0;
  for (const auto& [u, v] : {std::pair{0, 0}, std::pair{box.cols, 0}, std::pair{box.cols, box.rows},
                             std::pair{0, box.rows}}) {
    const glm::vec3 objectPoint((u - w / 2.0f) * s, -(v - h / 2.0f) * s, 0.0f);
    const glm::vec3 ours = math::transform(objectPoint, toPixels);
    const cv::Matx31d q = cv::Matx33d(href) * cv::Matx31d(u, v, 1.0);
    worst = std::max(worst, std::hypot(ours.x - q(0) / q(2), ours.y - q(1) / q(2)));
  }
  std::printf("box in scene: %zu inliers, worst corner distance to the SIFT homography %.2f px\n",
              result.pairs.size(), worst);
  // Measured: 22 inliers, all on the left half of the box, and 14.6 px at
  // the worst corner, extrapolated over the box's diagonal of about 230 px in the
  // scene. A pose with a guessed focal length cannot follow the reference
  // homography exactly; a wrong detection lands elsewhere in the image.
  EXPECT_GE(result.pairs.size(), 15u);
  EXPECT_LT(worst, 20.0);
}

}  // namespace
}  // namespace features
