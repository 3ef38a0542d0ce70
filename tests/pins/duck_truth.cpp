/*
 * Builds reference frames of the duck with known poses by driving a real node and drawing its
 * geometry over a photograph. makeDuckScene wires the nodes, makeDuckTruth derives camera and
 * poses from the duck's bounds and reads the matrices back from the node, and renderFrames draws
 * with them. The sources hold a reference to the same DuckTruth, so they answer with new values as
 * it fills up, but the node has to be told through touchSource.
 */
#include "tests/pins/duck_truth.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/rigged/scene_holder.h"
#include "ndk/Node.h"
#include "ndk/testing/GlContext.h"
#include "pins/stakerig_node.h"
#include "tests/support/textured_render.h"

namespace pinstest {

namespace {

constexpr int kW = kDuckW;
constexpr int kH = kDuckH;

// Needs geo, initial, models and camera filled in, and the node's camera input refreshed: the view
// comes from t.camera, the projection from the node.
bool renderFrames(sr::StakerigNode& op, DuckTruth& t) {
  const cv::Mat texture = test::readTgaRgb(kDuckTexture);
  const cv::Mat3f photoF = test::readPhotoBottomUp(kDuckPhoto, kW, kH);
  if (texture.empty() || photoF.empty()) {
    t.why = "texture or photograph missing";
    return false;
  }

  auto* gl = ndk::testing::GlContext::instance(&t.why);
  if (!gl || !gl->makeCurrent(kW, kH)) return false;
  const glm::mat4 view = glm::inverse(t.camera.world);
  const glm::mat4 projection = op.cameraInputComponent().cameraProjMatAt(1.0);
  const glm::mat4 toWindow = imageToDeviceKeepingDepth(kW, kH);
  std::vector<test::GlView> views;
  for (int i = 0; i < DuckTruth::kFrames; ++i) views.push_back({toWindow * projection, view * t.models[i] * t.initial});
  const std::vector<cv::Mat4f> drawn = test::drawTexturedGeo(t.geo, texture, views, kW, kH);
  for (int i = 0; i < DuckTruth::kFrames; ++i) {
    cv::Mat out = photoF.clone();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const cv::Vec4f c = drawn[i](y, x);
        // The fourth channel tells where the duck was drawn; the threshold picks duck or
        // photograph for a pixel, without blending.
        if (c[3] > 0.5f) out.at<cv::Vec3f>(y, x) = cv::Vec3f(c[0], c[1], c[2]);
      }
    // This shares the pixels with out, so the dump below does its conversions in a separate image.
    t.frames[i] = out;
    // Set STAKERIG_TRUTH_DUMP to a path prefix to look at the frames.
    if (const char* dump = std::getenv("STAKERIG_TRUTH_DUMP")) {
      cv::Mat shown;
      out.convertTo(shown, CV_8UC3, 255.0);
      cv::cvtColor(shown, shown, cv::COLOR_RGB2BGR);
      // Rows are stored bottom first, while image files start at the top.
      cv::flip(shown, shown, 0);
      cv::imwrite(std::string(dump) + std::to_string(i) + ".png", shown);
    }
  }
  return true;
}

}  // namespace

int duckFrameIndex(double frame) { return frame < 2.0 ? 0 : frame < 10.0 ? 2 : 1; }

void setDuckPose(ndk::testing::TestHost& host, ndk::testing::NodeRef node, const DuckPose& p,
                 std::optional<double> frame) {
  for (int c = 0; c < 3; ++c) {
    host.setValue(node, "rotate", p.rotateDeg[c], frame, c);
    host.setValue(node, "translate", p.translate[c], frame, c);
  }
}

void makeDuckTruth(ndk::testing::TestHost& host, ndk::testing::NodeRef node, DuckTruth& t) {
  auto& op = *static_cast<sr::StakerigNode*>(node->uiOp());
  const rg::SceneHolder& scene = op.transformRiggedGeo().sceneHolder();
  t.geo = scene.riggedGeo().transformed();
  t.initial = scene.getInitialGlobalTransform();
  if (t.geo.meshesCount() == 0) {
    t.why = "the duck did not load";
    return;
  }
  // The bounds start inverted so that the first point sets both, and are taken after the input's
  // own placement.
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t m = 0; m < t.geo.meshesCount(); ++m)
    for (std::size_t i = 0; i < t.geo.mesh(m).pointsCount(); ++i) {
      const glm::vec3 p = glm::vec3(t.initial * glm::vec4(t.geo.mesh(m).point(i), 1.0f));
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  t.centre = (lo + hi) * 0.5f;
  t.radius = glm::length(hi - lo) * 0.5f;
  const float fx = 50.0f / 24.576f * kW;
  // The bounding box diagonal, 2 * radius, is to span 330 pixels: fx is about 1302, which gives a
  // distance of about 7.9 radii.
  const float distance = fx * 2.0f * t.radius / 330.0f;
  t.camera.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, distance));
  t.camera.nearPlane = distance * 0.05f;
  t.camera.farPlane = distance * 10.0f;
  // The duck moved to the origin, turned to show its side, and 20 degrees
  // about the vertical between the two frames.
  const glm::vec3 shift = -t.centre + glm::vec3(0.04f, -0.03f, 0.02f) * t.radius;
  t.poses[0] = {{8.0f, -35.0f, 2.0f}, shift};
  t.poses[1] = {{8.0f, -15.0f, 2.0f}, shift + glm::vec3(0.05f, 0.02f, -0.06f) * t.radius};
  // A tenth of the step from pose 0 to pose 1: 2 of the 20 degrees, and 0.005 instead of 0.05
  // radii in x.
  t.poses[2] = {{8.0f, -33.0f, 2.0f}, shift + glm::vec3(0.005f, 0.002f, -0.006f) * t.radius};
  for (int i = 0; i < DuckTruth::kFrames; ++i) {
    // Each pose overwrites the last one in the knobs, so its matrix has to be read before the next
    // turn of the loop.
    setDuckPose(host, node, t.poses[i]);
    t.models[i] = op.transformRiggedGeo().globalTransformationMatAt(1.0);
  }
  setDuckPose(host, node, {{0, 0, 0}, {0, 0, 0}});
  // The camera changed above; without this the node could still give renderFrames the projection
  // of the earlier one.
  if (node->input(2)) host.touchSource(node->input(2));
  if (!renderFrames(op, t)) return;
  // Set only once the frames exist, so after a failure the next makeDuckScene builds the truth
  // again.
  t.ok = true;
}

DuckScene makeDuckScene(ndk::testing::TestHost& host, DuckTruth& truth) {
  DuckScene s;
  s.reader = host.createNode("ReadRiggedGeo");
  host.setText(s.reader, "file_name", kDuckModel);
  s.cam = host.cameraSource([&truth](double) { return truth.camera; });
  s.node = host.createNode("Stakerig");
  host.connect(s.node, 1, s.reader);
  host.connect(s.node, 2, s.cam);
  host.setFrame(1.0);
  if (!truth.ok) makeDuckTruth(host, s.node, truth);
  host.touchSource(s.cam);  // the camera now answers with the truth's
  // Connected last, when the frames are drawn. The clone keeps a reader that writes into its image
  // from changing the truth.
  s.bg = host.imageSource(
      [&truth](double frame) { return truth.frames[duckFrameIndex(frame)].clone(); },
      DD::Image::Format(kDuckW, kDuckH), {1, 20});
  host.connect(s.node, 0, s.bg);
  return s;
}

}  // namespace pinstest
