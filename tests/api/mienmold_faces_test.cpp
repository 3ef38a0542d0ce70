// Real faces: photographs pinned at dlib's 68-point landmarks on the
// generator's landmark points, fitted by the face modeller.
#include "api/mienmold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "tests/api/api_fixture.h"
#include "tests/support/face_landmarks.h"
#include "tools/datagen/face_data_generator.h"

namespace {

const char* const kSolvay =
    "/usr/share/visp-images-data/ViSP-images/faces/1280px-Solvay_conference_1927.png";
const char* const kSolvayBoxes =
    "/usr/share/visp-images-data/ViSP-images/faces/ground_truth_detection.txt";
const char* const kMegamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

// The boxes of the ground truth: per detection four corners, each "row
// column".
std::vector<cv::Rect> readBoxes(const std::string& path) {
  std::ifstream file(path);
  std::vector<cv::Rect> boxes;
  std::string word;
  while (file >> word) {
    if (word.rfind("detection_", 0) != 0) throw std::runtime_error("unexpected token " + word);
    int rowMin = INT_MAX, rowMax = INT_MIN, colMin = INT_MAX, colMax = INT_MIN;
    for (int corner = 0; corner < 4; ++corner) {
      int row = 0, col = 0;
      if (!(file >> row >> col)) throw std::runtime_error("a corner is cut short");
      rowMin = std::min(rowMin, row);
      rowMax = std::max(rowMax, row);
      colMin = std::min(colMin, col);
      colMax = std::max(colMax, col);
    }
    boxes.emplace_back(colMin, rowMin, colMax - colMin, rowMax - rowMin);
  }
  return boxes;
}

// A pinhole projection to the pixels of a width x height image with y up
// (row 0 at the bottom), the principal point in the middle.
glm::mat4 imageProjection(float focal, int width, int height) {
  glm::mat4 p = apitest::projection(focal);
  p[2][0] = -0.5f * static_cast<float>(width);
  p[2][1] = -0.5f * static_cast<float>(height);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One keyframe pinned as a user does it: the head centred, the brows and
// the chin pinned and the head re-posed by them, then the other landmarks
// pinned; each pin is placed where its landmark point shows and moved to
// dlib's position. Returns the number of pins placed.
std::size_t pinFace(hx::Mienmold& builder, int keyframe, const test::FaceLandmarks& landmarks,
                    int imageHeight) {
  static const mn::datagen::HeadMesh head = mn::datagen::makeHeadMesh({});
  const auto targets = test::generatorLandmarkTargets(landmarks);
  const std::vector<glm::vec3> vertices = builder.appliedArgsModelVertices();
  builder.centerModelMat(keyframe);
  const auto pinOne = [&](std::size_t t) {
    const glm::vec3& point = vertices[head.landmarks[targets[t].first]];
    const glm::vec2 target(static_cast<float>(targets[t].second.x),
                           static_cast<float>(imageHeight - targets[t].second.y));
    const glm::vec2 seen =
        apitest::project(builder.projectionMat(), builder.modelMat(keyframe), point);
    for (const glm::vec2 aside :
         {glm::vec2(0.0f), glm::vec2(0.3f, 0.2f), glm::vec2(-0.2f, -0.3f)}) {
      if (builder.addPin(keyframe, seen + aside)) {
        builder.movePin(keyframe, builder.pinsCount(keyframe) - 1, target);
        return;
      }
    }
  };
  const std::size_t first[] = {4, 5, 0};  // brows and chin
  for (const std::size_t t : first) pinOne(t);
  builder.solveForCurrentPins(keyframe);  // three pins: re-pose only
  for (std::size_t t = 0; t < targets.size(); ++t)
    if (std::find(std::begin(first), std::end(first), t) == std::end(first)) pinOne(t);
  return builder.pinsCount(keyframe);
}

// The median pin residual of the neutral face rigidly re-posed onto all
// enabled pins of the keyframe (from its current pose).
double rigidMedianResidual(const hx::Mienmold& builder, int keyframe) {
  const rg::Geo geo = hx::detail::convert(builder.appliedArgsModel());
  std::vector<glm::vec2> image;
  std::vector<glm::vec3> object;
  for (std::uint64_t i = 0; i < builder.pinsCount(keyframe); ++i) {
    const hx::Pin pin = builder.pin(keyframe, i);
    glm::vec3 p;
    if (!pin.enabled() || !rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), p))
      continue;
    image.push_back(pin.imgPos());
    object.push_back(p);
  }
  cn::scene::Mvp view;
  view.model = builder.modelMat(keyframe);
  view.projection = builder.projectionMat();
  cn::pnp::SolveStatus status{};
  const glm::mat4 pose = cn::pnp::RigidStakerigSolver(view, std::vector<bool>(6, false))
                             .findTransformation(image, object, &status);
  EXPECT_EQ(status, cn::pnp::SolveStatus::Solved);
  std::vector<double> residuals;
  for (std::size_t i = 0; i < image.size(); ++i)
    residuals.push_back(glm::length(apitest::project(view.projection, pose, object[i]) - image[i]));
  return median(residuals);
}

TEST(MienmoldFacesTest, FitsEveryFaceOfTheSolvayPhotograph) {
  const cv::Mat photo = cv::imread(kSolvay, cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Rect> boxes = readBoxes(kSolvayBoxes);
  ASSERT_EQ(boxes.size(), 30u);
  for (std::size_t f = 0; f < boxes.size(); ++f) {
    SCOPED_TRACE("face " + std::to_string(f));
    ASSERT_TRUE((boxes[f] & cv::Rect(0, 0, photo.cols, photo.rows)) == boxes[f]);
    const test::FaceLandmarks landmarks = test::landmarksInBox(photo, boxes[f]);
    hx::Mienmold builder(hx::Mienmold::latestFaceVersion(), apitest::faceDataDir());
    builder.setProjectionMat(imageProjection(2000.0f, photo.cols, photo.rows));
    ASSERT_GE(pinFace(builder, 0, landmarks, photo.rows), 6u);
    const double rigid = rigidMedianResidual(builder, 0);
    ASSERT_NO_THROW(builder.solveForCurrentPins(0));
    const double fitted = median(apitest::pinResiduals(builder, 0));
    EXPECT_LT(fitted, rigid);
    std::printf("face %2zu: %zu pins, median residual %.3f px fitted, %.3f px rigid\n", f,
                static_cast<std::size_t>(builder.pinsCount(0)), fitted, rigid);
  }
}

cv::Mat megamindFrame(int index) {
  cv::VideoCapture video(kMegamind);
  cv::Mat frame;
  for (int i = 0; i <= index; ++i)
    if (!video.read(frame)) return {};
  return frame;
}

// Three keyframes of Megamind's close-up fitted together, then a texture
// baked from them; the texture goes to the build directory for a look.
TEST(MienmoldFacesTest, FitsAndBakesMegamindsThreeKeyframes) {
  const int frames[] = {200, 230, 260};
  hx::Mienmold builder(hx::Mienmold::latestFaceVersion(), apitest::faceDataDir());
  std::vector<cv::Mat_<cv::Vec4f>> images;
  std::vector<double> rigid;
  for (const int frame : frames) {
    SCOPED_TRACE(frame);
    const cv::Mat photo = megamindFrame(frame);
    ASSERT_FALSE(photo.empty());
    if (images.empty()) builder.setProjectionMat(imageProjection(1000.0f, photo.cols, photo.rows));
    const auto landmarks = test::detectLandmarks(photo);
    ASSERT_TRUE(landmarks);
    ASSERT_GE(pinFace(builder, frame, *landmarks, photo.rows), 6u);
    rigid.push_back(rigidMedianResidual(builder, frame));
    // RGBA float, row 0 at the bottom.
    cv::Mat rgba, flipped;
    cv::cvtColor(photo, rgba, cv::COLOR_BGR2RGBA);
    cv::flip(rgba, flipped, 0);
    cv::Mat_<cv::Vec4f> image;
    flipped.convertTo(image, CV_32F, 1.0 / 255.0);
    images.push_back(image);
  }
  builder.solveForCurrentPins(frames[2]);
  for (int i = 0; i < 3; ++i) {
    const double fitted = median(apitest::pinResiduals(builder, frames[i]));
    EXPECT_LT(fitted, rigid[i]) << frames[i];
    std::printf("frame %d: median residual %.3f px fitted, %.3f px rigid\n", frames[i], fitted,
                rigid[i]);
  }

  const cv::Mat_<cv::Vec4f> texture =
      builder.buildTexture(images, std::vector<int>(std::begin(frames), std::end(frames)), 512, 512,
                           1.0f, 2.0f, true, true, true);
  ASSERT_EQ(texture.rows, 512);
  ASSERT_EQ(texture.cols, 512);
  int covered = 0;
  cv::Scalar sum(0.0);
  for (const cv::Vec4f& t : texture) {
    if (t[3] <= 0.0f) continue;
    ++covered;
    for (int c = 0; c < 3; ++c) {
      ASSERT_GE(t[c], 0.0f);
      ASSERT_LE(t[c], 1.0f);
      sum[c] += t[c];
    }
  }
  // The face's front is a good part of the head's UV layout; skin is
  // redder than it is blue.
  EXPECT_GT(covered, 512 * 512 / 20);
  EXPECT_GT(sum[0], sum[2]);

  // Row r of the file holds v = r / 512, as the texture does.
  cv::Mat bgra, out;
  cv::cvtColor(texture, bgra, cv::COLOR_RGBA2BGRA);
  bgra.convertTo(out, CV_8U, 255.0);
  const std::string path = std::string(API_TEST_OUTPUT_DIR) + "/megamind_texture.png";
  ASSERT_TRUE(cv::imwrite(path, out));
  std::printf("texture written to %s (%d of %d texels covered)\n", path.c_str(), covered,
              512 * 512);
}

}  // namespace
