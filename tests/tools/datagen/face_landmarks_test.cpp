#include "tests/support/face_landmarks.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "tools/datagen/face_data_generator.h"

namespace {

const char* const kMegamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

cv::Mat megamindFrame(int index) {
  cv::VideoCapture video(kMegamind);
  cv::Mat frame;
  for (int i = 0; i <= index; ++i)
    if (!video.read(frame)) return {};
  return frame;
}

// The generator's landmark pairs put the head's left (positive x) first: a
// face looking down -z at a camera shows its left on the image's right.
TEST(FaceLandmarksTest, GeneratorPairsStartWithTheHeadsLeft) {
  const mn::datagen::HeadMesh head = mn::datagen::makeHeadMesh({});
  ASSERT_GE(head.landmarks.size(), 8u);
  for (std::size_t pair = 2; pair < 8; pair += 2) {
    EXPECT_GT(head.points[head.landmarks[pair]].x, 0.0f) << pair;
    EXPECT_LT(head.points[head.landmarks[pair + 1]].x, 0.0f) << pair;
  }
}

// Megamind.avi's close-up: a face in every keyframe of the face tests, and
// the person's left on the image's right.
TEST(FaceLandmarksTest, FindsMegamindsFaceInTheCloseUp) {
  for (const int index : {200, 230, 260}) {
    const cv::Mat frame = megamindFrame(index);
    ASSERT_FALSE(frame.empty()) << index;
    const auto landmarks = test::detectLandmarks(frame);
    ASSERT_TRUE(landmarks) << index;
    EXPECT_GT(landmarks->face.width, 40) << index;
    const auto targets = test::generatorLandmarkTargets(*landmarks);
    ASSERT_EQ(targets.size(), 8u);
    EXPECT_GT(targets[2].second.x, targets[3].second.x) << "mouth corners, frame " << index;
    EXPECT_GT(targets[4].second.x, targets[5].second.x) << "brows, frame " << index;
    EXPECT_LT(targets[4].second.y, targets[1].second.y) << "brow above mouth, frame " << index;
    EXPECT_LT(targets[1].second.y, targets[0].second.y) << "mouth above chin, frame " << index;
  }
}

TEST(FaceLandmarksTest, RefusesImagesItCannotRead) {
  EXPECT_THROW(test::detectLandmarks(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(test::detectLandmarks(cv::Mat(8, 8, CV_32F)), std::invalid_argument);
  EXPECT_FALSE(test::detectLandmarks(cv::Mat(64, 64, CV_8U, cv::Scalar(128))));
}

}  // namespace
