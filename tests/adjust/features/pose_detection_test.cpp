/*
 * Tests detectPosition as a whole, and then the helpers it is built from: the object's centre, the
 * direction to the camera, the choice of at most twenty keyframes, and the check that enough of
 * the object is in the image. For the whole runs, EmptyClient supplies no features and logs the
 * times it is asked for, while RecordingProgress logs each report and can answer one of them with
 * abort. Comparing the two logs shows how loading and reporting interleave.
 */
#include "adjust/features/pose_detection.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/mesh_builder.h"
#include "tests/adjust/features/support/planar_scenes.h"

namespace features {
namespace {

using test::features::cvPixelProjection;
using test::features::lookAtPlane;

class RecordingProgress : public utils::ProgressCallback {
 public:
  std::vector<double> reports;
  // Report indices start at 0, so the default of -1 never aborts.
  int abortAt = -1;  // report index answered with abort
  bool setProgressAndCheckAbort(double f) override {
    reports.push_back(f);
    // The report is stored before this comparison, so an aborted report is still in the list, as
    // its last entry.
    return static_cast<int>(reports.size()) - 1 == abortAt;
  }
};

// A client whose detection data is empty (no keypoints) and that counts
// the loads.
class EmptyClient : public DetectionClient {
 public:
  std::vector<double> loads;
  bool throwOnLoad = false;
  cv::Mat_<cv::Vec3f> loadImageAt(double) override { return {}; }
  cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
  edges::KeyFrameData loadFrameEdgeDataAt(double) override { return {}; }
  FrameDetectionData loadFrameDetectionDataAt(double time) override {
    // Thrown before the time is logged, so a failed load does not appear in loads.
    if (throwOnLoad) throw std::runtime_error("cache");
    loads.push_back(time);
    return {};
  }
  void showWarning(const std::string&) const override {}
};

// One yaw is read for each time, so yaws must be at least as long as times.
std::vector<std::pair<double, cn::scene::Mvp>> keyFramesAt(const std::vector<double>& times,
                                                           const std::vector<float>& yaws) {
  std::vector<std::pair<double, cn::scene::Mvp>> out;
  const glm::mat4 proj = cvPixelProjection(500.0f, 320.0f, 240.0f);
  for (std::size_t i = 0; i < times.size(); ++i)
    out.emplace_back(times[i], lookAtPlane(yaws[i], 0.0f, 0.0f, 4.0f, proj));
  return out;
}

std::pair<DetectionResult, bool> run(EmptyClient& client, RecordingProgress& progress,
                                     const std::vector<std::pair<double, cn::scene::Mvp>>& kfs) {
  // The frame to detect is at time 5.0, which lets the tests tell its load from those of the
  // keyframes.
  return detectPosition(client, progress, 5.0, {0, 0, 640, 480}, cn::scene::Mvp(),
                        test::features::makePlane(1.0f, 1.0f), {},
                        {glm::vec3(-1.0f), glm::vec3(1.0f)}, kfs, {}, {});
}

TEST(DetectPosition, ProgressSequenceAndNotDetectedWithoutFeatures) {
  struct Case {
    std::size_t keyFrames;
    std::vector<double> expected;
  };
  // Keyframe i of n reports 0.7 * i / n before loading; 0.7, 0.8 and 1.0 follow in every run.
  // Without keyframes the 0.0 report is therefore missing.
  const std::vector<Case> cases = {
      {0, {0.7, 0.8, 1.0}},
      {1, {0.0, 0.7, 0.8, 1.0}},
      {4, {0.0, 0.7 * 0.25, 0.7 * 0.5, 0.7 * 0.75, 0.7, 0.8, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFrames);
    std::vector<double> times;
    std::vector<float> yaws;
    for (std::size_t i = 0; i < c.keyFrames; ++i) {
      times.push_back(double(i));
      yaws.push_back(0.0f);
    }
    EmptyClient client;
    RecordingProgress progress;
    const auto [result, detected] = run(client, progress, keyFramesAt(times, yaws));
    EXPECT_FALSE(detected);
    EXPECT_EQ(result.outcome, DetectionOutcome::NotDetected);
    EXPECT_EQ(result.model, glm::mat4(1.0f));
    // ASSERT rather than EXPECT, because the loop below indexes both lists.
    ASSERT_EQ(progress.reports.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR(progress.reports[i], c.expected[i], 1e-12) << i;
    // Keyframes first, the frame last.
    ASSERT_EQ(client.loads.size(), c.keyFrames + 1);
    EXPECT_EQ(client.loads.back(), 5.0);
  }
}

TEST(DetectPosition, AbortStopsWithoutTheFinalReport) {
  // Two keyframes give the reports 0, 0.35, 0.7, 0.8 and 1.0, so indices 0 to 3 cover each report
  // before the final one.
  for (int abortAt = 0; abortAt < 4; ++abortAt) {
    SCOPED_TRACE(abortAt);
    EmptyClient client;
    RecordingProgress progress;
    progress.abortAt = abortAt;
    const auto [result, detected] = run(client, progress, keyFramesAt({0, 1}, {0, 0}));
    EXPECT_FALSE(detected);
    ASSERT_EQ(progress.reports.size(), static_cast<std::size_t>(abortAt + 1));
    EXPECT_NE(progress.reports.back(), 1.0);
    // An abort while keyframes load loads no more data.
    EXPECT_EQ(client.loads.size(), static_cast<std::size_t>(std::min(abortAt, 2) + (abortAt == 3 ? 1 : 0)));
  }
}

TEST(DetectPosition, ClientExceptionsPassAndProgressStillEnds) {
  EmptyClient client;
  client.throwOnLoad = true;
  RecordingProgress progress;
  EXPECT_THROW(run(client, progress, keyFramesAt({0}, {0})), std::runtime_error);
  ASSERT_FALSE(progress.reports.empty());
  // Even when an exception leaves detectPosition, the progress must finish at 1.0, unlike after an
  // abort.
  EXPECT_EQ(progress.reports.back(), 1.0);
}

TEST(ObjectCentre, OriginWhenInsideTheBoxElseMidpoint) {
  using details::objectCentre;
  // The midpoint here would be (4.5, 9, 13.5), so a zero result shows that the origin is
  // preferred.
  EXPECT_EQ(objectCentre({glm::vec3(-1, -2, -3), glm::vec3(10, 20, 30)}), glm::vec3(0.0f));
  // The origin is a corner of this box, and the border counts as inside.
  EXPECT_EQ(objectCentre({glm::vec3(0, 0, 0), glm::vec3(2, 2, 2)}), glm::vec3(0.0f));
  // The x range 1 to 3 leaves the origin out, so the midpoint (2, 0, 0) is used.
  EXPECT_EQ(objectCentre({glm::vec3(1, -1, -1), glm::vec3(3, 1, 1)}), glm::vec3(2, 0, 0));
}

TEST(CalcOrientationVec, UnitTowardTheCameraAndZeroAtTheCamera) {
  const cn::scene::Mvp mvp = lookAtPlane(90.0f, 0.0f, 0.0f, 4.0f, glm::mat4(1.0f));
  const glm::vec3 d = details::calcOrientationVec(glm::vec3(0.0f), details::computeModelView(mvp));
  EXPECT_NEAR(d.x, 1.0f, 1e-5f);
  EXPECT_NEAR(d.y, 0.0f, 1e-5f);
  EXPECT_NEAR(d.z, 0.0f, 1e-5f);
  // The centre at the camera: no direction, no division by zero.
  // (Camera space is the geometry's own under an identity model-view.)
  EXPECT_EQ(details::calcOrientationVec(glm::vec3(0.0f), glm::mat4(1.0f)), glm::vec3(0.0f));
  // This translation carries the point (1, -2, -3) exactly to the camera's origin, the same
  // degenerate case with a matrix that is not the identity.
  const glm::mat4 shifted = glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, 2.0f, 3.0f));
  EXPECT_EQ(details::calcOrientationVec(glm::vec3(1.0f, -2.0f, -3.0f), shifted), glm::vec3(0.0f));
  glm::mat4 nan(1.0f);
  // A NaN translation must give the zero vector too, not a NaN direction.
  nan[3][0] = std::nanf("");
  EXPECT_EQ(details::calcOrientationVec(glm::vec3(0.0f), nan), glm::vec3(0.0f));
}

TEST(FindBestKeyFramesCover, TwentyOrFewerAreKeptInOrder) {
  // The times are deliberately unsorted: with so few keyframes the input order is kept and
  // closeness to 2.0 plays no part.
  const auto kfs = keyFramesAt({9, 1, 5, 3}, {0, 0, 0, 0});
  const auto cover = details::findBestKeyFramesCover(kfs, glm::vec3(0.0f), 2.0);
  ASSERT_EQ(cover.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cover[i].first, kfs[i].first);
}

TEST(FindBestKeyFramesCover, SameDirectionTakesTheTwentyNearestInTime) {
  std::vector<double> times;
  for (int i = 0; i < 30; ++i) times.push_back(double(i));
  const auto kfs = keyFramesAt(times, std::vector<float>(30, 0.0f));
  // 10.2 avoids ties: 11 is 0.8 away and 9 is 1.2 away, whereas at 10.0 both would be equally
  // near. Time 0, at 10.2, just loses to time 20, at 9.8.
  const auto cover = details::findBestKeyFramesCover(kfs, glm::vec3(0.0f), 10.2);
  ASSERT_EQ(cover.size(), 20u);
  // Nearest first: 10, 11, 9, 12, 8, ...
  const double expected[] = {10, 11, 9, 12, 8, 13, 7, 14, 6, 15, 5, 16, 4, 17, 3, 18, 2, 19, 1, 20};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(cover[i].first, expected[i]) << i;
}

TEST(FindBestKeyFramesCover, DiverseDirectionsComeFirstThenFillUp) {
  // 25 keyframes: the ones at times 0..20 look from yaw 0; times 100, 200,
  // 300, 400 look from 40, 80, 120, 160 degrees (dot products < 0.9).
  std::vector<double> times;
  // Neighbouring directions 40 degrees apart have a dot product of about 0.77, well below 0.9.
  std::vector<float> yaws;
  for (int i = 0; i <= 20; ++i) {
    times.push_back(double(i));
    yaws.push_back(float(i % 3) * 2.0f);  // within 4 degrees: dot > 0.9
  }
  for (int k = 1; k <= 4; ++k) {
    times.push_back(100.0 * k);
    yaws.push_back(40.0f * k);
  }
  const auto cover = details::findBestKeyFramesCover(keyFramesAt(times, yaws), glm::vec3(0.0f), 0.0);
  // Time 0 is nearest and comes first. The four other directions follow although they are the
  // farthest in time, and the 15 places left go to times 1 to 15.
  ASSERT_EQ(cover.size(), 20u);
  EXPECT_EQ(cover[0].first, 0.0);
  EXPECT_EQ(cover[1].first, 100.0);
  EXPECT_EQ(cover[2].first, 200.0);
  EXPECT_EQ(cover[3].first, 300.0);
  EXPECT_EQ(cover[4].first, 400.0);
  for (std::size_t i = 5; i < 20; ++i) EXPECT_EQ(cover[i].first, double(i - 4)) << i;
}

// Points placed straight in pixel space (identity matrix): 9 points, of
// which `inside` lie in a 100 x 50 image.
rg::Geo pointsWithInside(int inside, float outsideZ) {
  rg::MeshBuilder b;
  for (int i = 0; i < 9; ++i) {
    if (i < inside)
      b.addPoint({10.0f + float(i), 20.0f, 0.5f});
    else
      b.addPoint({10.0f, 20.0f, outsideZ});  // inside in x, y; outside in depth
  }
  // The face uses just three of the nine points, yet all nine count: with two inside, two thirds
  // of the face would be visible, but the test below expects a rejection.
  b.addFace({0u, 1u, 2u});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

TEST(IsBiggestObjectPartOutsideFOV, ExactlyAThirdInsideIsAccepted) {
  struct Case {
    int inside;
    float outsideZ;
    bool outside;
  };
  // Three of nine is exactly a third and passes; two of nine does not. Depth 1.0 still counts as
  // inside, so the last case has all nine points inside, while 1.5 and -1.01 are out of range.
  const std::vector<Case> cases = {{3, 1.5f, false}, {2, 1.5f, true},   {9, 1.5f, false},
                                   {0, 1.5f, true},  {2, -1.01f, true}, {2, 1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inside << " inside, others at depth " << c.outsideZ);
    EXPECT_EQ(details::isBiggestObjectPartOutsideFOV(pointsWithInside(c.inside, c.outsideZ),
                                                     glm::mat4(1.0f), 100, 50),
              c.outside);
  }
  // Image bounds: x = width and y = height are outside; NaN is outside.
  rg::MeshBuilder b;
  // Each point fails for one reason only. If any of them were taken as inside, one of three would
  // reach the accepted third and the test would fail.
  b.addPoint({100.0f, 10.0f, 0.0f}).addPoint({10.0f, 50.0f, 0.0f}).addPoint({std::nanf(""), 1.0f, 0.0f});
  b.addFace({0u, 1u, 2u});
  rg::Geo edge;
  edge.addMesh(b.mesh());
  EXPECT_TRUE(details::isBiggestObjectPartOutsideFOV(edge, glm::mat4(1.0f), 100, 50));
}

TEST(FindBestKeyFramesCover, NonFiniteTimesSortLast) {
  std::vector<double> times;
  // 25 keyframes are more than the twenty kept, so a selection takes place, and the 24 finite
  // times are enough to fill it without the NaN.
  for (int i = 0; i < 25; ++i) times.push_back(i == 3 ? std::nan("") : double(i));
  const auto cover =
      details::findBestKeyFramesCover(keyFramesAt(times, std::vector<float>(25, 0.0f)), glm::vec3(0.0f), 0.0);
  ASSERT_EQ(cover.size(), 20u);
  for (const auto& kf : cover) EXPECT_FALSE(std::isnan(kf.first));
}

TEST(DetectPosition, HostileImageBoxFindsNothing) {
  // The boxes have, in turn, a width too large for int, a maximum x below the minimum, and no
  // area. None may yield a detection, and progress must still reach 1.0.
  for (const math::AABBox<int, false> box :
       {math::AABBox<int, false>{INT_MIN, 0, INT_MAX, 480}, math::AABBox<int, false>{0, 0, -5, 480},
        math::AABBox<int, false>{0, 0, 0, 0}}) {
    EmptyClient client;
    RecordingProgress progress;
    const auto [result, detected] =
        detectPosition(client, progress, 5.0, box, cn::scene::Mvp(), test::features::makePlane(1.0f, 1.0f),
                       {}, {glm::vec3(-1.0f), glm::vec3(1.0f)}, keyFramesAt({0}, {0}), {}, {});
    EXPECT_FALSE(detected);
    EXPECT_EQ(progress.reports.back(), 1.0);
  }
}

}  // namespace
}  // namespace features
