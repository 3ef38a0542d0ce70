// The builder API's face modeller and the "Mienmold" node fit the same
// face alike. Megamind.avi's frames 200, 230 and 260 are pinned twice at
// the generator's landmark points that dlib finds: in the node, by a user
// dragging pins in the headless host's viewer (a solve on every drag step,
// automatic rigidity on), and through hx::Mienmold, by the same steps
// (centerModelMat, addPin where the landmark point shows, movePin along
// the drag, solveForCurrentPins after each step). Both start from the same
// face data and camera, so every pin, pose, argument and rigidity must
// agree; the API's bake of the three frames is written for a look.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/detail/mienmold_impl.h"
#include "api/mienmold.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/hx/pins_storage.h"
#include "facetool/face_stakerig_i.h"
#include "facetool/face_stakerig_knob.h"
#include "facetool/node/mienmold_node.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/megamind_node_test.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/support/face_landmarks.h"
#include "tools/datagen/face_data_generator.h"

namespace {

using facetest::mienmold;
using facetest::mienmoldKnob;
using facetest::mienmoldPins;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kDragSteps = 4;  // facetest::pinFaceAt's drag
constexpr double kRelative = 1e-5;

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point) {
  const glm::vec4 q = projection * model * glm::vec4(point, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

// Where the viewer puts the mouse for an image position: a whole window
// pixel (y down), read back as image coordinates (y up).
glm::vec2 mouseAt(const glm::vec2& image, int height) {
  const float windowY = std::round(float(height) - image.y);
  return {std::round(image.x), float(height) - windowY};
}

// max |a - b| / max |b| over the entries.
double relativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return a.size() == b.size() ? diff / std::max(scale, 1e-300) : INFINITY;
}

std::vector<double> flat(const glm::vec3& v) { return {v.x, v.y, v.z}; }

// The builder's identity arguments, read back through its archive (the
// facade keeps them as text only).
std::vector<double> builderArgs(const hx::Mienmold& builder, const std::string& dataPath) {
  hx::detail::MienmoldImpl impl(hx::Mienmold::latestFaceVersion(), dataPath);
  if (!impl.deserialize(builder.serialize())) return {};
  return impl.modelArgs();
}

class MienmoldApiCrossCheckTest : public facetest::MegamindNodeTest {
 protected:
  MienmoldApiCrossCheckTest() : MegamindNodeTest(CORVANTA_PLUGIN) {}

  mn::sr::MienmoldNode& op() { return mienmold(node); }
  mn::sr::FaceStakerigI& face() { return mienmoldKnob(node)->face(); }
  glm::mat4 nodePose(int keyframe) {
    return op().transformRiggedGeo().globalTransformationMatAt(keyframe + 1);
  }

  // The landmark targets of a keyframe: {point of the face mesh, dlib's
  // pixel centre in the host's rows}.
  std::vector<std::pair<std::size_t, glm::vec2>> targetsOf(int keyframe,
                                                           const mn::datagen::HeadMesh& head) {
    const auto landmarks = test::detectLandmarks(clip(keyframe));
    if (!landmarks) return {};
    return facetest::landmarkPinTargets(*landmarks, head, h);
  }

  // What facetest::pinFaceAt does in the viewer, done through the API: a
  // press where the point shows (skipped when it would land on a pin,
  // moved a few pixels inwards when nothing is hit there), then the drag's
  // steps, each a move of the pin and a solve. Returns the solves run, or
  // -1 when no pin was placed.
  int apiPin(hx::Mienmold& builder, int keyframe, std::size_t vertex, const glm::vec2& target) {
    const std::vector<glm::vec3> points = builder.appliedArgsModelVertices();
    glm::vec3 centre(0.0f);
    for (const glm::vec3& p : points) centre += p / float(points.size());
    const glm::mat4 projection = builder.projectionMat();
    const glm::mat4 pose = builder.modelMat(keyframe);
    const glm::vec2 press = glm::round(project(projection, pose, points[vertex]));
    for (std::uint64_t i = 0; i < builder.pinsCount(keyframe); ++i)
      if (glm::length(builder.pin(keyframe, i).imgPos() - press) < 8.0f) return -1;
    const glm::vec2 inwards = glm::normalize(project(projection, pose, centre) - press);
    for (int attempt = 0; attempt < 6; ++attempt) {
      const glm::vec2 at = press + inwards * (3.0f * float(attempt));
      if (!builder.addPin(keyframe, mouseAt(at, h))) continue;
      const std::uint64_t index = builder.pinsCount(keyframe) - 1;
      for (int k = 1; k <= kDragSteps; ++k) {
        builder.movePin(keyframe, index, mouseAt(at + (target - at) * (float(k) / float(kDragSteps)), h));
        builder.solveForCurrentPins(keyframe);
      }
      return kDragSteps;
    }
    return -1;
  }

};

TEST_F(MienmoldApiCrossCheckTest, NodeAndBuilderFitMegamindAlike) {
  const mn::datagen::HeadMesh head = mn::datagen::makeHeadMesh(facetest::mienmoldFaceDataOptions());
  const std::string dataPath = dataRoot + "/face_data";
  hx::Mienmold builder(hx::Mienmold::latestFaceVersion(), dataPath);
  const int apiFrame[] = {kClipFrames[0], kClipFrames[1], kClipFrames[2]};

  // One camera: the host's default for the plate, at the origin.
  ASSERT_EQ(op().cameraInputComponent().cameraViewMatAt(1.0), glm::mat4(1.0f));
  builder.setProjectionMat(op().cameraInputComponent().cameraProjMatAt(1.0));
  ASSERT_TRUE(mienmoldKnob(node)->autoRigidity());
  {
    const rg::Mesh& nodeFace = op().transformRiggedGeo().transformedGeoAt(1.0).mesh(0);
    const std::vector<glm::vec3> apiFace = builder.appliedArgsModelVertices();
    ASSERT_EQ(nodeFace.pointsCount(), apiFace.size());
    for (std::size_t i = 0; i < apiFace.size(); ++i) ASSERT_EQ(nodeFace.point(i), apiFace[i]) << i;
  }

  // The largest relative difference of the keyframes' rotations (Euler
  // angles) and translations up to keyframe `upTo`.
  const auto poseDifference = [&](int upTo) {
    double diff = 0.0;
    for (int k = 0; k <= upTo; ++k) {
      const auto [nodeAngles, nodeT] = face().globalTransformationAt(k + 1);
      const auto [apiAngles, apiT] = math::toEulerAnglesAndTranslation<float>(builder.modelMat(apiFrame[k]));
      diff = std::max({diff, relativeDifference(flat(apiAngles), flat(nodeAngles)),
                       relativeDifference(flat(apiT), flat(nodeT))});
    }
    return diff;
  };
  double pathDifference = 0.0;

  for (int k = 0; k < kKeyframes; ++k) {
    SCOPED_TRACE(kClipFrames[k]);
    // The user brings the head into view on each photograph before pinning it.
    host.setFrame(k + 1);
    host.press(node, "center_geo");
    builder.centerModelMat(apiFrame[k]);
    pathDifference = std::max(pathDifference, poseDifference(k));

    const auto targets = targetsOf(k, head);
    ASSERT_FALSE(targets.empty()) << "no face in clip frame " << kClipFrames[k];
    for (const auto& [vertex, target] : targets) {
      SCOPED_TRACE("point " + std::to_string(vertex));
      const std::size_t nodeSolves = mienmoldKnob(node)->solveCount();
      std::vector<std::string> problems;
      const int placed = facetest::pinFaceAt(host, node, k + 1, w, h, {{vertex, target}}, &problems);
      const int apiSolves = apiPin(builder, apiFrame[k], vertex, target);
      ASSERT_EQ(placed == 1, apiSolves >= 0) << (problems.empty() ? "" : problems.front());
      if (placed != 1) continue;
      EXPECT_EQ(mienmoldKnob(node)->solveCount() - nodeSolves, std::size_t(apiSolves));
      const hx::detail::PinsStorage& nodePins = mienmoldPins(node);
      ASSERT_EQ(nodePins.pinsCount(k + 1), builder.pinsCount(apiFrame[k]));
      const hx::Pin a = builder.pin(apiFrame[k], builder.pinsCount(apiFrame[k]) - 1);
      const hx::Pin n = nodePins.pin(k + 1, nodePins.pinsCount(k + 1) - 1);
      EXPECT_EQ(a.imgPos(), n.imgPos());
      const rg::SurfacePoint as = hx::detail::convert(a.surfacePoint());
      const rg::SurfacePoint ns = hx::detail::convert(n.surfacePoint());
      EXPECT_EQ(as.pointIdxs, ns.pointIdxs);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(as.barycentric[c], ns.barycentric[c], 1e-4);
      pathDifference = std::max(pathDifference, poseDifference(k));
    }
    EXPECT_GE(builder.pinsCount(apiFrame[k]), 6u);
  }
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;

  const std::vector<double> apiArgs = builderArgs(builder, dataPath);
  const std::vector<double> nodeArgs = face().modelArgsAt(3.0);
  ASSERT_EQ(apiArgs.size(), nodeArgs.size());
  const double argsDiff = relativeDifference(apiArgs, nodeArgs);
  EXPECT_LE(argsDiff, kRelative);
  const double posesDiff = poseDifference(kKeyframes - 1);
  EXPECT_LE(posesDiff, kRelative);
  EXPECT_NEAR(builder.currentRigidity(), mienmoldKnob(node)->rigidity(),
              kRelative * mienmoldKnob(node)->rigidity());
  std::printf("[ cross-check ] relative differences: arguments %.3g, poses %.3g (%.3g at most on the "
              "way), rigidity %.3g (%.9g API, %.9g node)\n",
              argsDiff, posesDiff, pathDifference,
              std::abs(builder.currentRigidity() / mienmoldKnob(node)->rigidity() - 1.0),
              builder.currentRigidity(), mienmoldKnob(node)->rigidity());

  // The API's bake of the three photographs.
  std::vector<cv::Mat_<cv::Vec4f>> images;
  for (int k = 0; k < kKeyframes; ++k) {
    cv::Mat rgba, flipped;
    cv::cvtColor(clip(k), rgba, cv::COLOR_BGR2RGBA);
    cv::flip(rgba, flipped, 0);
    cv::Mat_<cv::Vec4f> image;
    flipped.convertTo(image, CV_32F, 1.0 / 255.0);
    images.push_back(image);
  }
  const cv::Mat_<cv::Vec4f> texture = builder.buildTexture(
      images, std::vector<int>(std::begin(apiFrame), std::end(apiFrame)), 512, 512, 1.0f, 2.0f, true,
      true, true);
  ASSERT_EQ(texture.size(), cv::Size(512, 512));
  cv::Mat bgra, out;
  cv::cvtColor(texture, bgra, cv::COLOR_RGBA2BGRA);
  bgra.convertTo(out, CV_8U, 255.0);
  const std::string path = std::string(FACETOOL_OUTPUT_DIR) + "/mienmold_api_megamind_texture.png";
  EXPECT_TRUE(cv::imwrite(path, out)) << path;
  std::printf("[ cross-check ] the API's bake: %s\n", path.c_str());
}

}  // namespace
