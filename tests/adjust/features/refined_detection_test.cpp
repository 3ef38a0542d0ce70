// Detection followed by edge refinement: progress, aborts, the
// outside-the-image refusal, the choice of edge keyframes, the position
// test, and the outcomes on a rendered cube.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_responses.h"
#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "adjust/features/pose_detection.h"
#include "adjust/features/refinement_memo.h"
#include "core/math/geometry_math.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/adjust/features/support/planar_scenes.h"
#include "tests/support/busy_machine.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace features {
namespace {

using namespace test::features;

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class RecordingProgress : public utils::ProgressCallback {
 public:
  std::vector<double> reports;
  int abortAt = -1;  // report index answered with abort
  bool setProgressAndCheckAbort(double f) override {
    reports.push_back(f);
    return static_cast<int>(reports.size()) - 1 == abortAt;
  }
};

// MemoryClient that also counts image loads and records edge-data loads.
class CountingClient : public MemoryClient {
 public:
  int imageLoads = 0;
  std::vector<double> edgeLoads;
  cv::Mat_<cv::Vec3f> loadImageAt(double time) override {
    ++imageLoads;
    return MemoryClient::loadImageAt(time);
  }
  edges::KeyFrameData loadFrameEdgeDataAt(double time) override {
    edgeLoads.push_back(time);
    return MemoryClient::loadFrameEdgeDataAt(time);
  }
};

constexpr int W = 640, H = 480;

// A cube with six flat grey levels, seen from the side: strong contour and
// fold edges, few features.
struct CubeScene {
  rg::Geo geo = makeCube(1.0f);
  std::shared_ptr<edges::details::Mesh> mesh;
  cn::scene::Mvp truth;
  cv::Mat_<cv::Vec3f> image;
  std::pair<glm::vec3, glm::vec3> bbox{glm::vec3(-1.0f), glm::vec3(1.0f)};
};

const CubeScene& cubeScene() {
  static const CubeScene scene = [] {
    CubeScene s;
    Quiet quiet;
    s.mesh = edges::createMesh(s.geo, {}, quiet);
    s.truth = lookAtPlane(35.0f, 25.0f, 0.0f, 7.0f, cvPixelProjection(600.0f, W / 2.0f, H / 2.0f));
    std::vector<cv::Mat_<cv::Vec3f>> faces;
    for (const float g : {0.9f, 0.35f, 0.7f, 0.2f, 0.55f, 0.8f})
      faces.emplace_back(8, 8, cv::Vec3f(g, g, g));
    s.image = renderQuadMesh(s.geo, faces, s.truth, W, H,
                             cv::Mat_<cv::Vec3f>(H, W, cv::Vec3f(0.05f, 0.05f, 0.05f)));
    return s;
  }();
  return scene;
}

// Root mean square pixel distance between the cube's corners under two
// model matrices.
double cornerRmsPx(const cn::scene::Mvp& mvp, const glm::mat4& a, const glm::mat4& b) {
  double sum = 0.0;
  int n = 0;
  for (const float x : {-1.0f, 1.0f})
    for (const float y : {-1.0f, 1.0f})
      for (const float z : {-1.0f, 1.0f}) {
        const glm::vec3 pa = math::transform(glm::vec3(x, y, z), mvp.projection * mvp.view * a);
        const glm::vec3 pb = math::transform(glm::vec3(x, y, z), mvp.projection * mvp.view * b);
        sum += double(glm::dot(glm::vec2(pa - pb), glm::vec2(pa - pb)));
        ++n;
      }
  return std::sqrt(sum / n);
}

cn::scene::Mvp perturbedStart(const cn::scene::Mvp& truth) {
  cn::scene::Mvp start = truth;
  start.model =
      glm::translate(glm::mat4(1.0f), glm::vec3(0.06f, -0.05f, 0.1f)) *
      glm::rotate(glm::mat4(1.0f), glm::radians(2.0f), glm::normalize(glm::vec3(1, 2, 0)));
  return start;
}

std::pair<DetectionResult, bool> runOnCube(
    CountingClient& client, utils::ProgressCallback& progress, const cn::scene::Mvp& start,
    const std::vector<std::pair<double, cn::scene::Mvp>>& kfs) {
  const CubeScene& s = cubeScene();
  return detectAndAdjustPosition(client, progress, 5.0, {0, 0, W, H}, start, s.geo, {}, *s.mesh,
                                 s.bbox, kfs, {}, {});
}

TEST(DetectAndAdjustPosition, WithoutKeyFramesRefinesTheGivenPose) {
  const CubeScene& s = cubeScene();
  ASSERT_TRUE(s.mesh);
  CountingClient client;
  client.images[5.0] = s.image;
  RecordingProgress progress;
  const cn::scene::Mvp start = perturbedStart(s.truth);
  const auto [result, detected] = runOnCube(client, progress, start, {});
  const double before = cornerRmsPx(s.truth, start.model, s.truth.model);
  const double after = cornerRmsPx(s.truth, result.model, s.truth.model);
  std::printf("cube, no keyframes: corner RMS %.2f px -> %.2f px\n", before, after);
  EXPECT_TRUE(detected);
  EXPECT_EQ(result.outcome, DetectionOutcome::RefinedOnly);
  EXPECT_TRUE(result.pairs.empty());
  ASSERT_TRUE(result.edgeResponses);
  EXPECT_FALSE(result.edgeResponses->meshBased.empty());
  EXPECT_GT(before, 5.0);
  EXPECT_LT(after, 1.5);
  // No keyframe or frame detection data, no edge keyframes; the first
  // report is 0.5, the refinement fills [0.5, 1], the last is 1.0.
  EXPECT_TRUE(client.detectionLoads.empty());
  EXPECT_TRUE(client.edgeLoads.empty());
  ASSERT_GE(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports.front(), 0.5);
  EXPECT_EQ(progress.reports.back(), 1.0);
  for (const double r : progress.reports) {
    EXPECT_GE(r, 0.5);
    EXPECT_LE(r, 1.0);
  }
}

// Keyframes whose images are flat grey have no keypoints: the features find
// nothing and the given pose is refined.
std::vector<std::pair<double, cn::scene::Mvp>> featurelessKeyFrames(CountingClient& client) {
  const CubeScene& s = cubeScene();
  std::vector<std::pair<double, cn::scene::Mvp>> kfs;
  for (const double t : {1.0, 2.0}) {
    client.images[t] = cv::Mat_<cv::Vec3f>(H, W, cv::Vec3f(0.5f, 0.5f, 0.5f));
    kfs.emplace_back(t, s.truth);
  }
  client.images[5.0] = s.image;
  return kfs;
}

TEST(DetectAndAdjustPosition, ProgressSequenceWithKeyFrames) {
  CountingClient client;
  const auto kfs = featurelessKeyFrames(client);
  RecordingProgress progress;
  const auto [result, detected] =
      runOnCube(client, progress, perturbedStart(cubeScene().truth), kfs);
  EXPECT_TRUE(detected);
  EXPECT_EQ(result.outcome, DetectionOutcome::RefinedOnly);
  ASSERT_GE(progress.reports.size(), 6u);
  const double expected[] = {0.0, 0.175, 0.35, 0.425, 0.5};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(progress.reports[std::size_t(i)], expected[i]) << i;
  EXPECT_EQ(progress.reports.back(), 1.0);
  // Keyframes 1 and 2, then the frame.
  EXPECT_EQ(client.detectionLoads, (std::vector<double>{1.0, 2.0, 5.0}));
  // Two keyframes: both give edge data, in list order.
  EXPECT_EQ(client.edgeLoads, (std::vector<double>{1.0, 2.0}));
}

TEST(DetectAndAdjustPosition, AbortAnswersEndAsNotDetected) {
  struct Case {
    const char* name;
    int abortAt;
    bool finalReportPossible;  // the edge adjustment may report its own end
  };
  for (const Case c :
       {Case{"while keyframes load", 1, false}, Case{"after the frame's data", 3, false},
        Case{"after the detection", 4, false}, Case{"during the refinement", 5, true}}) {
    SCOPED_TRACE(c.name);
    CountingClient client;
    const auto kfs = featurelessKeyFrames(client);
    RecordingProgress progress;
    progress.abortAt = c.abortAt;
    const auto [result, detected] =
        runOnCube(client, progress, perturbedStart(cubeScene().truth), kfs);
    EXPECT_FALSE(detected);
    EXPECT_EQ(result.outcome, DetectionOutcome::NotDetected);
    EXPECT_EQ(result.model, glm::mat4(1.0f));
    EXPECT_FALSE(result.edgeResponses);
    if (!c.finalReportPossible) {
      EXPECT_EQ(progress.reports.size(), std::size_t(c.abortAt + 1));
    } else {
      // The edge adjustment stops early; nothing beyond its own reports.
      for (std::size_t i = std::size_t(c.abortAt); i < progress.reports.size(); ++i)
        EXPECT_GE(progress.reports[i], 0.5);
    }
  }
}

TEST(DetectAndAdjustPosition, ObjectOutsideTheImageIsRefusedWithAWarning) {
  const CubeScene& s = cubeScene();
  CountingClient client;
  client.images[5.0] = s.image;
  cn::scene::Mvp start = s.truth;
  start.model = glm::translate(glm::mat4(1.0f), glm::vec3(40.0f, 0.0f, 0.0f));
  RecordingProgress progress;
  const auto [result, detected] = runOnCube(client, progress, start, {});
  EXPECT_FALSE(detected);
  EXPECT_EQ(result.outcome, DetectionOutcome::NotDetected);
  EXPECT_EQ(client.warnings, (std::vector<std::string>{"Object is outside the field of view!"}));
  EXPECT_EQ(client.imageLoads, 0);
  EXPECT_EQ(progress.reports, (std::vector<double>{0.5, 1.0}));
}

TEST(DetectAndAdjustPosition, UnchangedStartWithoutFeaturesIsNotADetection) {
  // No image: the edge adjustment has nothing to refine against and keeps
  // the start, which is then no detection.
  CountingClient client;
  RecordingProgress progress;
  const auto [result, detected] =
      runOnCube(client, progress, perturbedStart(cubeScene().truth), {});
  EXPECT_FALSE(detected);
  EXPECT_EQ(result.outcome, DetectionOutcome::NotDetected);
  EXPECT_EQ(client.imageLoads, 1);
  EXPECT_EQ(progress.reports.back(), 1.0);
}

TEST(DetectAndAdjustPosition, MaskOfAnotherSizeIsRefusedAndProgressEnds) {
  CountingClient client;
  client.images[5.0] = cubeScene().image;
  client.masks[5.0] = cv::Mat_<unsigned char>(10, 10, static_cast<unsigned char>(0));
  RecordingProgress progress;
  EXPECT_THROW(runOnCube(client, progress, perturbedStart(cubeScene().truth), {}),
               edges::EdgeInputError);
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_EQ(progress.reports.back(), 1.0);
}

// Keyframe k looks at the object from yaw yaws[k] (degrees); the current
// view from `currentYaw`. Returns the times whose edge data were loaded.
std::vector<double> edgeKeyFrameTimes(const std::vector<double>& times,
                                      const std::vector<float>& yaws, double time,
                                      float currentYaw) {
  const glm::mat4 proj = cvPixelProjection(500.0f, 320.0f, 240.0f);
  std::vector<std::pair<double, cn::scene::Mvp>> kfs;
  for (std::size_t i = 0; i < times.size(); ++i)
    kfs.emplace_back(times[i], lookAtPlane(yaws[i], 10.0f, 0.0f, 4.0f, proj));
  CountingClient client;
  const auto out = details::buildKeyFramesForEdjusting(
      client, kfs, time, glm::vec3(0.0f),
      details::computeModelView(lookAtPlane(currentYaw, 10.0f, 0.0f, 4.0f, proj)));
  EXPECT_EQ(out.size(), client.edgeLoads.size());
  return client.edgeLoads;
}

TEST(BuildKeyFramesForEdjusting, WhichKeyFramesGiveEdgeData) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<float> yaws;
    double time;
    float currentYaw;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"three or fewer: all, in list order", {9, 1, 5}, {0, 40, 80}, 4.0, 40.0f, {9, 1, 5}},
      {"none", {}, {}, 4.0, 0.0f, {}},
      {"all before: nearest, then best aligned",
       {1, 2, 3, 4, 0},
       {0, 40, 80, 120, 160},
       10.0,
       78.0f,
       {4, 3}},
      {"before, after, best aligned",
       {0, 4, 6, 10, 20},
       {0, 40, 80, 120, 160},
       5.0,
       118.0f,
       {4, 6, 10}},
      {"a keyframe at the frame's time only by direction",
       {5, 1, 2, 3},
       {90, 0, 20, 40},
       5.0,
       88.0f,
       {3, 5}},
      // The second keyframe at time 3 is not "before", so it can be chosen
      // for its direction.
      {"equal times: the earlier in the list",
       {2, 3, 3, 8, 9},
       {0, 10, 165, 30, 100},
       5.0,
       165.0f,
       {3, 8, 3}},
      {"directions tie: the first", {0, 4, 6, 10, 20}, {0, 40, 80, 50, 50}, 5.0, 50.0f, {4, 6, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edgeKeyFrameTimes(c.times, c.yaws, c.time, c.currentYaw), c.expected);
  }
}

TEST(RefinementPositionTest, BoundsTheReprojectionErrorChange) {
  const cn::scene::Mvp truth =
      lookAtPlane(20.0f, 10.0f, 0.0f, 6.0f, cvPixelProjection(800.0f, 320.0f, 240.0f));
  const glm::mat4 toPixels = truth.projection * truth.view * truth.model;
  std::vector<cn::pnp::PointPair> pairs;
  test::Rng rng(7);
  for (int i = 0; i < 40; ++i) {
    const glm::vec3 p(float(rng.uniform(-1.0, 1.0)), float(rng.uniform(-1.0, 1.0)),
                      float(rng.uniform(-1.0, 1.0)));
    const glm::vec3 q = math::transform(p, toPixels);
    pairs.emplace_back(glm::vec2(q), p);
  }
  const details::PositionTest test(truth.projection * truth.view, pairs, truth.model);
  EXPECT_NEAR(test.referenceError(), 0.0, 1e-3);
  EXPECT_TRUE(test.isAcceptable(truth.model));
  // A sideways shift of the object by s units moves its image by about
  // 800 s / 6 px: 0.015 -> 2 px, 0.3 -> 40 px.
  EXPECT_TRUE(test.isAcceptable(glm::translate(truth.model, glm::vec3(0.015f, 0.0f, 0.0f))));
  EXPECT_FALSE(test.isAcceptable(glm::translate(truth.model, glm::vec3(0.3f, 0.0f, 0.0f))));
  glm::mat4 nanModel = truth.model;
  nanModel[3][0] = std::nanf("");
  EXPECT_FALSE(test.isAcceptable(nanModel));
}

// The base client computes detection data from the mask and the image,
// asked for once each, the mask first.
class OrderClient : public DetectionClient {
 public:
  mutable std::vector<std::string> calls;
  cv::Mat_<cv::Vec3f> image;
  cv::Mat_<unsigned char> mask;
  cv::Mat_<cv::Vec3f> loadImageAt(double) override {
    calls.push_back("image");
    return image;
  }
  cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override {
    calls.push_back("mask");
    return mask;
  }
  edges::KeyFrameData loadFrameEdgeDataAt(double) override {
    calls.push_back("edges");
    return {};
  }
  void showWarning(const std::string&) const override { calls.push_back("warning"); }
};

TEST(DetectionClient, DefaultDetectionDataComesFromMaskAndImage) {
  OrderClient client;
  client.image = cubeScene().image;
  client.mask = cv::Mat_<unsigned char>(H, W, static_cast<unsigned char>(0));
  client.mask(cv::Rect(0, 0, W / 2, H)).setTo(255);
  const FrameDetectionData data = client.loadFrameDetectionDataAt(3.0);
  EXPECT_EQ(client.calls, (std::vector<std::string>{"mask", "image"}));
  const FrameDetectionData direct = computeKeyFrameData(client.image, client.mask);
  ASSERT_EQ(data.keyPoints.size(), direct.keyPoints.size());
  ASSERT_FALSE(data.keyPoints.empty());
  for (const cv::KeyPoint& k : data.keyPoints) EXPECT_GE(k.pt.x, W / 2 - 1.0f);
  EXPECT_EQ(cv::norm(data.descriptors, direct.descriptors, cv::NORM_HAMMING), 0.0);
  EXPECT_EQ(cv::norm(data.histDescriptors, direct.histDescriptors, cv::NORM_INF), 0.0);
}

// A real mesh (Wuson from assimp-testmodels) textured with a real photograph
// (graf1 from opencv-doc), rendered from three keyframe poses and detected
// in a new view, with and without edge refinement.
TEST(RealImageRefinedDetection, PhotoTexturedMeshSeenFromANewView) {
  rg::Geo geo = test::loadModel(test::kWusonObj);
  const cv::Mat_<cv::Vec3f> photo = loadSampleRgb("graf1.png");
  if (geo.facesCount() == 0 || photo.empty())
    GTEST_SKIP() << "assimp-testmodels or opencv-doc not installed";
  // Into a box of diagonal 2 around the origin.
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
    lo = glm::min(lo, glm::vec3(*it));
    hi = glm::max(hi, glm::vec3(*it));
  }
  const glm::vec3 mid = 0.5f * (lo + hi);
  const float size = glm::length(hi - lo);
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) *it = (glm::vec3(*it) - mid) * (2.0f / size);
  const std::pair<glm::vec3, glm::vec3> bbox{(lo - mid) * (2.0f / size),
                                             (hi - mid) * (2.0f / size)};
  Quiet quiet;
  const auto mesh = edges::createMesh(geo, {}, quiet);
  ASSERT_TRUE(mesh);

  const int w = 960, h = 540;
  // Rows grow with camera y (the image shows the model upside down): the
  // model's own counter-clockwise winding then faces the camera under the
  // renderers' back-face culling.
  const glm::mat4 proj = test::pixelProjection(900.0f, w / 2.0f, h / 2.0f);
  const cv::Mat_<cv::Vec3f> backdrop(h, w, cv::Vec3f(0.1f, 0.12f, 0.1f));
  CountingClient client;
  std::vector<std::pair<double, cn::scene::Mvp>> keyFrames;
  const float poses[3][2] = {{-30.0f, 15.0f}, {0.0f, 10.0f}, {30.0f, 20.0f}};
  for (int k = 0; k < 3; ++k) {
    const cn::scene::Mvp mvp = lookAtPlane(poses[k][0], poses[k][1], 0.0f, 3.2f, proj);
    client.images[k] = renderTexturedMesh(geo, photo, mvp, w, h, backdrop);
    cv::Mat_<float> grey;
    cv::cvtColor(client.images[k], grey, cv::COLOR_RGB2GRAY);
    client.edgeData[k] = edges::buildKeyFrameData(grey, {}, *mesh, geo, {}, mvp, 0.2);
    keyFrames.emplace_back(double(k), mvp);
  }
  const cn::scene::Mvp truth = lookAtPlane(14.0f, 18.0f, 6.0f, 3.0f, proj);
  client.images[10.0] = renderTexturedMesh(geo, photo, truth, w, h, backdrop);
  cn::scene::Mvp start = truth;
  start.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, -0.2f, 0.3f));  // a wrong guess

  auto vertexRmsPx = [&](const glm::mat4& model) {
    double sum = 0.0;
    const glm::mat4 a = truth.projection * truth.view * model;
    const glm::mat4 b = truth.projection * truth.view * truth.model;
    for (const glm::vec3& v : mesh->vertices) {
      const glm::vec2 d = glm::vec2(math::transform(v, a)) - glm::vec2(math::transform(v, b));
      sum += double(glm::dot(d, d));
    }
    return std::sqrt(sum / double(mesh->vertices.size()));
  };

  const auto [plain, plainFound] =
      detectPosition(client, quiet, 10.0, {0, 0, w, h}, start, geo, {}, bbox, keyFrames, {}, {});
  ASSERT_TRUE(plainFound);
  const auto [refined, refinedFound] = detectAndAdjustPosition(
      client, quiet, 10.0, {0, 0, w, h}, start, geo, {}, *mesh, bbox, keyFrames, {}, {});
  ASSERT_TRUE(refinedFound);
  EXPECT_EQ(refined.outcome, DetectionOutcome::Detected);
  ASSERT_TRUE(refined.edgeResponses);
  EXPECT_FALSE(refined.edgeResponses->kfBased.empty());
  // Three keyframes: all give edge data.
  EXPECT_EQ(client.edgeLoads, (std::vector<double>{0.0, 1.0, 2.0}));

  const double plainRot = test::rotationErrorDeg(truth.view * plain.model, truth.view);
  const double refinedRot = test::rotationErrorDeg(truth.view * refined.model, truth.view);
  const double plainTrans = test::translationError(truth.view * plain.model, truth.view);
  const double refinedTrans = test::translationError(truth.view * refined.model, truth.view);
  const double plainPx = vertexRmsPx(plain.model), refinedPx = vertexRmsPx(refined.model);
  std::printf(
      "textured mesh (%zu vertices), %zu inliers: features only %.3f deg, %.4f, vertex RMS "
      "%.2f px; with edge refinement %.3f deg, %.4f, vertex RMS %.2f px (distance 3)\n",
      mesh->vertices.size(), plain.pairs.size(), plainRot, plainTrans, plainPx, refinedRot,
      refinedTrans, refinedPx);
  EXPECT_GE(plain.pairs.size(), 30u);
  EXPECT_LT(plainRot, 1.0);
  EXPECT_LT(plainPx, 3.0);
  // Measured: 92 inliers; features only 0.55 deg, 1.69 px; refined 0.08 deg,
  // 0.38 px. The edges must sharpen the features' pose, not just keep it.
  EXPECT_LT(refinedRot, 0.3);
  EXPECT_LT(refinedPx, 1.0);
  EXPECT_LT(refinedPx, 0.7 * plainPx);

  // Cancelled during the refinement: the features' pose is not applied
  // either.
  class AbortInRefinement : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double f) override {
      reports.push_back(f);
      return f > 0.5;
    }
    std::vector<double> reports;
  } cancel;
  const auto [cancelled, cancelledFound] = detectAndAdjustPosition(
      client, cancel, 10.0, {0, 0, w, h}, start, geo, {}, *mesh, bbox, keyFrames, {}, {});
  EXPECT_FALSE(cancelledFound);
  EXPECT_EQ(cancelled.outcome, DetectionOutcome::NotDetected);
  EXPECT_TRUE(cancelled.pairs.empty());
  ASSERT_FALSE(cancel.reports.empty());
  EXPECT_GT(cancel.reports.back(), 0.5);
}

}  // namespace
}  // namespace features

namespace features {
namespace {

// Hand-built detection data whose matches all agree on a wrong pose: the
// keyframe's keypoints are where the true pose shows points of the cube,
// the frame's where a pose 25 degrees off shows them, with equal
// descriptors. The features then find the wrong pose from 15 pairs, a
// small consensus, and the refinement held by their pairs ends far off (17
// px of corner RMS measured). The caller's pose (the truth moved by 2
// degrees and a little), refined on the frame's edges, must win on the
// edge score.
class WrongMatchesClient : public CountingClient {
 public:
  std::map<double, FrameDetectionData> data;
  FrameDetectionData loadFrameDetectionDataAt(double time) override {
    detectionLoads.push_back(time);
    return data.at(time);
  }
};

// The 25-degree wrong consensus of 15 pairs on the cube, keyframe 1 at the
// truth, the frame at time 5.
glm::mat4 fillWrongMatches(WrongMatchesClient& client) {
  const CubeScene& s = cubeScene();
  const glm::vec3 axis = glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f));
  const glm::mat4 wrong = glm::rotate(glm::mat4(1.0f), glm::radians(25.0f), axis) * s.truth.model;
  client.images[5.0] = s.image;
  test::Rng rng(31);
  FrameDetectionData key, frame;
  key.descriptors.create(0, 61);
  frame.descriptors.create(0, 61);
  key.histDescriptors.create(0, 256);
  frame.histDescriptors.create(0, 256);
  // Fewer than MIN_TRUSTED_INLIER_POINTS pairs: a small consensus.
  for (int i = 0; i < 15; ++i) {
    // A point on the +z, +x or +y face, the faces this view sees.
    const float u = float(rng.uniform(-0.8, 0.8)), v = float(rng.uniform(-0.8, 0.8));
    const glm::vec3 p = i % 3 == 0   ? glm::vec3(u, v, 1.0f)
                        : i % 3 == 1 ? glm::vec3(1.0f, u, v)
                                     : glm::vec3(u, 1.0f, v);
    cn::scene::Mvp wrongMvp = s.truth;
    wrongMvp.model = wrong;
    const glm::vec3 atKey = math::transform(p, s.truth.projection * s.truth.view * s.truth.model);
    const glm::vec3 atFrame = math::transform(p, wrongMvp.projection * wrongMvp.view * wrong);
    // Keypoints have pixel centres on whole numbers, half a pixel below the
    // projection's.
    key.keyPoints.emplace_back(atKey.x - 0.5f, atKey.y - 0.5f, 10.0f);
    frame.keyPoints.emplace_back(atFrame.x - 0.5f, atFrame.y - 0.5f, 10.0f);
    cv::Mat_<unsigned char> d(1, 61);
    for (int b = 0; b < 61; ++b) d(0, b) = static_cast<unsigned char>(rng.uniformInt(0, 255));
    key.descriptors.push_back(d);
    frame.descriptors.push_back(d);
    cv::Mat_<float> h(1, 256, 1.0f / 256.0f);
    h(0, i % 256) += 0.5f;
    h /= cv::sum(h)[0];
    key.histDescriptors.push_back(h);
    frame.histDescriptors.push_back(h);
  }
  client.data[1.0] = key;
  client.data[5.0] = frame;

  return wrong;
}

TEST(DetectAndAdjustPosition, EdgesOverruleAConsensusOfWrongMatches) {
  const CubeScene& s = cubeScene();
  ASSERT_TRUE(s.mesh);
  WrongMatchesClient client;
  const glm::mat4 wrong = fillWrongMatches(client);

  // The features alone: the wrong pose.
  Quiet quiet;
  const cn::scene::Mvp start = perturbedStart(s.truth);
  const auto [plain, plainFound] = detectPosition(client, quiet, 5.0, {0, 0, W, H}, start, s.geo,
                                                  {}, s.bbox, {{1.0, s.truth}}, {}, {});
  ASSERT_TRUE(plainFound);
  EXPECT_EQ(plain.pairs.size(), 15u);
  ASSERT_LT(test::rotationErrorDeg(plain.model, wrong), 0.1);

  RecordingProgress progress;
  const auto [result, detected] =
      detectAndAdjustPosition(client, progress, 5.0, {0, 0, W, H}, start, s.geo, {}, *s.mesh,
                              s.bbox, {{1.0, s.truth}}, {}, {});
  const double before = cornerRmsPx(s.truth, start.model, s.truth.model);
  const double wrongPx = cornerRmsPx(s.truth, wrong, s.truth.model);
  const double after = cornerRmsPx(s.truth, result.model, s.truth.model);
  std::printf("cube, wrong matches: corner RMS start %.2f px, detected %.2f px, result %.2f px\n",
              before, wrongPx, after);
  EXPECT_TRUE(detected);
  EXPECT_GT(wrongPx, 30.0);
  EXPECT_LT(after, 1.5);
  // The pose came from the caller's, not from the pairs.
  EXPECT_EQ(result.outcome, DetectionOutcome::RefinedOnly);
  EXPECT_TRUE(result.pairs.empty());
  ASSERT_TRUE(result.edgeResponses);
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_EQ(progress.reports.back(), 1.0);
}

// A detection repeated on unchanged inputs (the automatic keyframe pressed
// again at the same frame) answers both refinements from the client's memo:
// no search runs (the refinement reports its hops inside (0.5, 1), a memo
// hit reports nothing there) and the answer is the first one, bit for bit.
// Starting from that answer (the key the first press wrote) finds it in the
// memo as well. Another image is another frame: the search runs again.
class MemoClient : public WrongMatchesClient {
 public:
  RefinementMemo memo;
  bool useMemo = true;
  RefinementMemo* refinementMemo() override { return useMemo ? &memo : nullptr; }
};

int searchReports(const RecordingProgress& p) {
  int n = 0;
  for (const double r : p.reports) n += r > 0.5 && r < 1.0;
  return n;
}

TEST(DetectAndAdjustPosition, RepeatedDetectionAnswersFromTheMemo) {
  const CubeScene& s = cubeScene();
  ASSERT_TRUE(s.mesh);
  MemoClient client;
  fillWrongMatches(client);
  const cn::scene::Mvp start = perturbedStart(s.truth);
  const auto run = [&](const cn::scene::Mvp& from, RecordingProgress& progress) {
    return detectAndAdjustPosition(client, progress, 5.0, {0, 0, W, H}, from, s.geo, {}, *s.mesh,
                                   s.bbox, {{1.0, s.truth}}, {}, {});
  };
  RecordingProgress first;
  const auto [found, detected] = run(start, first);
  ASSERT_TRUE(detected);
  ASSERT_EQ(found.outcome, DetectionOutcome::RefinedOnly);
  EXPECT_GT(searchReports(first), 0);
  // The held refinement, the free one, and the free one's answer.
  EXPECT_EQ(client.memo.size(), 3u);

  struct Case {
    const char* name;
    glm::mat4 model;
  } cases[] = {{"same start", start.model}, {"from the answer", found.model}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cn::scene::Mvp from = start;
    from.model = c.model;
    RecordingProgress again;
    const auto [repeat, repeatDetected] = run(from, again);
    ASSERT_TRUE(repeatDetected);
    EXPECT_EQ(searchReports(again), 0);
    EXPECT_EQ(repeat.outcome, found.outcome);
    EXPECT_EQ(repeat.model, found.model);
    EXPECT_TRUE(repeat.pairs.empty());
    ASSERT_TRUE(repeat.edgeResponses);
    ASSERT_FALSE(again.reports.empty());
    EXPECT_EQ(again.reports.back(), 1.0);
  }

  // One pixel changed: another frame, searched afresh.
  client.images[5.0] = s.image.clone();
  client.images[5.0](10, 10) = cv::Vec3f(1.0f, 0.0f, 0.0f);
  RecordingProgress changed;
  const bool otherDetected = run(start, changed).second;
  EXPECT_TRUE(otherDetected);
  EXPECT_GT(searchReports(changed), 0);

  // Without a memo every call searches.
  client.useMemo = false;
  RecordingProgress plain;
  run(start, plain);
  EXPECT_GT(searchReports(plain), 0);
}

}  // namespace
}  // namespace features

namespace features {
namespace {


// The cube with one keyframe whose image has no features but whose edge
// data is that of the cube's own view: the features find nothing and the
// given pose is refined on the frame's edges and the keyframe's edge
// points. Near the keyframe's edge energy the search's keyframe criterion
// ends its first stage after a few hops.
std::vector<std::pair<double, cn::scene::Mvp>> keyFrameWithEdgeData(CountingClient& client) {
  const CubeScene& s = cubeScene();
  cv::Mat_<float> grey;
  cv::cvtColor(s.image, grey, cv::COLOR_RGB2GRAY);
  client.images[1.0] = cv::Mat_<cv::Vec3f>(H, W, cv::Vec3f(0.5f, 0.5f, 0.5f));
  client.edgeData[1.0] = edges::buildKeyFrameData(grey, {}, *s.mesh, s.geo, {}, s.truth, 0.2);
  client.images[5.0] = s.image;
  return {{1.0, s.truth}};
}

bool sameBits(const glm::mat4& a, const glm::mat4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The automatic keyframe gives the same pose for the same input however
// busy the machine is: the edge search ends on hops and its own criteria,
// not on the clock. Three starts, each refined on a quiet machine and again
// with every processor kept busy.
TEST(DetectAndAdjustPosition, SamePoseWhenTheMachineIsBusy) {
  const CubeScene& s = cubeScene();
  ASSERT_TRUE(s.mesh);
  CountingClient client;
  const auto kfs = keyFrameWithEdgeData(client);
  test::Rng rng(7);
  std::vector<cn::scene::Mvp> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(s.truth);
    starts.back().model = test::perturbPose(s.truth.model, 2.0, 0.08, rng);
  }
  Quiet quiet;
  std::vector<DetectionResult> alone;
  for (const cn::scene::Mvp& start : starts) {
    auto [result, detected] = runOnCube(client, quiet, start, kfs);
    ASSERT_TRUE(detected);
    ASSERT_EQ(result.outcome, DetectionOutcome::RefinedOnly);
    alone.push_back(std::move(result));
  }
  std::vector<DetectionResult> busy;
  {
    ::test::BusyMachine load;
    for (const cn::scene::Mvp& start : starts)
      busy.push_back(runOnCube(client, quiet, start, kfs).first);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    EXPECT_TRUE(sameBits(busy[i].model, alone[i].model));
    // And the refinement did its work.
    EXPECT_LT(cornerRmsPx(s.truth, alone[i].model, s.truth.model),
              0.5 * cornerRmsPx(s.truth, starts[i].model, s.truth.model));
  }
}

// A search its safety cap ends still gives its pose, but the user is told
// that it may differ from run to run, and it is not remembered as the
// frame's answer: a second press searches again. A progress sink that
// sleeps on every hop's report makes the search outlast a cap of 10 ms.
class CappedClient : public CountingClient {
 public:
  RefinementMemo memo;
  edges::EdjustBudget budget{details::EDGE_SEARCH_HOPS, 0.01, details::EDGE_SEARCH_HOPS};
  RefinementMemo* refinementMemo() override { return &memo; }
  edges::EdjustBudget edgeSearchBudget() const override { return budget; }
};

class SlowSearchProgress : public utils::ProgressCallback {
 public:
  int searchReports = 0;
  bool setProgressAndCheckAbort(double f) override {
    if (f > 0.5 && f < 1.0) {
      ++searchReports;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST(DetectAndAdjustPosition, ASearchTheCapEndsIsReportedAndNotRemembered) {
  const CubeScene& s = cubeScene();
  ASSERT_TRUE(s.mesh);
  // The budget the automatic keyframe gets.
  EXPECT_EQ(MemoryClient().edgeSearchBudget().hops, details::EDGE_SEARCH_HOPS);
  EXPECT_EQ(MemoryClient().edgeSearchBudget().minHops, details::EDGE_SEARCH_HOPS);
  EXPECT_EQ(MemoryClient().edgeSearchBudget().capSeconds, details::EDGE_SEARCH_CAP_SECONDS);

  CappedClient client;
  client.images[5.0] = s.image;
  const cn::scene::Mvp start = perturbedStart(s.truth);
  SlowSearchProgress slow;
  const auto [result, detected] = runOnCube(client, slow, start, {});
  ASSERT_TRUE(detected);
  EXPECT_LT(slow.searchReports, int(details::EDGE_SEARCH_HOPS));
  EXPECT_EQ(client.warnings, (std::vector<std::string>{details::EDGE_SEARCH_CAPPED_WARNING}));
  EXPECT_EQ(client.memo.size(), 0u);

  // Within its cap the same search is remembered, and says nothing.
  client.warnings.clear();
  client.budget.capSeconds = details::EDGE_SEARCH_CAP_SECONDS;
  Quiet quiet;
  EXPECT_TRUE(runOnCube(client, quiet, start, {}).second);
  EXPECT_TRUE(client.warnings.empty());
  EXPECT_GT(client.memo.size(), 0u);
}

}  // namespace
}  // namespace features
