// The "Mienmold" node on a face with known truth: the generator's head with
// known identity arguments, drawn with the face model's default texture in
// the test host's GL context over a photograph at three known head poses
// (frames 1, 2 and 3). Twelve pins per keyframe are placed as a user does
// (a press on the face, a drag in whole pixels to where the pressed surface
// point shows in the truth frame): the three poses and every pin must come
// out right, and each drag must be one undo step.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/geo.h"
#include "core/hx/pins_storage.h"
#include "facetool/node/mienmold_node.h"
#include "facetool/node/mienmold_node_adapters.h"
#include "facetool/texture_loader.h"
#include "host/framework/undo.h"
#include "ndk/Node.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/support/scenes.h"
#include "tests/support/textured_render.h"

namespace {

using facetest::mienmold;
using facetest::mienmoldPins;
using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kW = 960;
constexpr int kH = 720;
constexpr int kKeyframes = 3;
constexpr int kPinsPerKeyframe = 12;
// The pins go on the front of the head: within this depth (cm) of its
// frontmost point and this height of its centre.
constexpr float kFrontDepth = 12.0f;
constexpr float kFrontHeight = 9.0f;
// The rigidity the user sets for the fit. The automatic one (0.001 times
// the face's size on screen, about 0.45 here) leaves up to 0.64 px between
// a pin and its point: its regularisation outweighs whole-pixel pins. A
// tenth of it fits the rounding noise of the targets and the poses drift
// (0.4 degrees).
constexpr double kRigidity = 0.3;

struct Pose {
  glm::vec3 rotateDeg;
  glm::vec3 translate;
};

// The head (centimetres) 90 cm from the camera, about 450 pixels high in a
// 960 x 720 photograph, turned a little differently in each.
const Pose kTruthPoses[kKeyframes] = {{{4.0f, -18.0f, 2.0f}, {1.5f, -1.0f, 0.0f}},
                                      {{-6.0f, 14.0f, -3.0f}, {-2.0f, 0.5f, -4.0f}},
                                      {{10.0f, 2.0f, 5.0f}, {0.5f, 2.0f, 3.0f}}};
// Where the user starts: the face straight on, off to one side.
const Pose kStart = {{0.0f, 0.0f, 0.0f}, {4.0f, 3.0f, -6.0f}};

TestCamera camera() { return facetest::cameraFacingTheHead(90.0f); }

// The identity the photographs show: smooth in the argument index, larger
// for the lower (broader) modes.
std::vector<double> truthArgs(std::size_t count) {
  std::vector<double> args(count);
  for (std::size_t j = 0; j < count; ++j)
    args[j] = 0.3 * std::sin(1.7 * double(j) + 0.4) * std::exp(-double(j) / 30.0);
  return args;
}

struct Truth {
  bool ok = false;
  std::string why;
  std::vector<double> args;
  rg::Geo face;                  // object space, the truth's identity
  glm::mat4 models[kKeyframes];  // head pose matrices
  cv::Mat frames[kKeyframes];    // CV_32FC3, row 0 at the bottom
  glm::vec3 centre{0.0f};
};

class MienmoldTruthTest : public ::testing::Test {
 protected:
  MienmoldTruthTest() {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
  }

  void SetUp() override {
    std::string why;
    if (!Viewer::available(&why)) GTEST_SKIP() << why;
    cam = host.cameraSource([](double) { return camera(); });
    node = host.createNode("Mienmold");
    host.connect(node, 2, cam);
    host.setFrame(1.0);
    host.geometryAt(node, 1.0);
    makeTruth();
    ASSERT_TRUE(truth.ok) << truth.why;
    bg = host.imageSource([this](double frame) {
      const int i = std::clamp(int(frame) - 1, 0, kKeyframes - 1);
      return truth.frames[i].clone();
    }, DD::Image::Format(kW, kH), {1, kKeyframes});
    host.connect(node, 1, bg);
    host.openPanel(node, true);
    host.select(node, true);
  }

  mn::sr::MienmoldNode& op() { return mienmold(node); }

  void setPose(const Pose& p) {
    for (int c = 0; c < 3; ++c) {
      host.setValue(node, "rotate", p.rotateDeg[c], std::nullopt, c);
      host.setValue(node, "translate", p.translate[c], std::nullopt, c);
    }
  }
  void setArgs(const std::vector<double>& args) {
    cn::Undo undo;
    op().faceGeo().setModelArgs(args, undo);
  }

  // The truth face drawn in the default texture's UV layout over the
  // photograph, at each pose.
  void makeTruth() {
    truth.args = truthArgs(op().faceGeo().mods().argsCount());
    setArgs(truth.args);
    mn::sr::WithTextureRender2dAdapter<mn::sr::MienmoldNode> render(op());
    const rg::Geo textured = render.transformedGeoAt(1.0);
    truth.face = op().transformRiggedGeo().transformedGeoAt(1.0);
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (std::size_t i = 0; i < truth.face.mesh(0).pointsCount(); ++i) {
      lo = glm::min(lo, truth.face.mesh(0).point(i));
      hi = glm::max(hi, truth.face.mesh(0).point(i));
    }
    truth.centre = (lo + hi) * 0.5f;
    for (int i = 0; i < kKeyframes; ++i) {
      setPose(kTruthPoses[i]);
      truth.models[i] = op().transformRiggedGeo().globalTransformationMatAt(1.0);
    }
    const auto& info = op().faceGeo().faceModel().defaultTextureInfo();
    cv::Mat_<cv::Vec3f> textureF;
    if (!info || !mn::sr::readPPM(info->path, textureF)) {
      truth.why = "the default texture cannot be read";
      return;
    }
    cv::Mat texture;
    textureF.convertTo(texture, CV_8UC3, 255.0);
    const cv::Mat3f photo = test::readPhotoBottomUp(test::kDuckPhoto, kW, kH);
    if (photo.empty()) {
      truth.why = "the photograph cannot be read";
      return;
    }
    auto* gl = ndk::testing::GlContext::instance(&truth.why);
    if (!gl || !gl->makeCurrent(kW, kH)) return;
    const glm::mat4 view = op().cameraInputComponent().cameraViewMatAt(1.0);
    const glm::mat4 projection = op().cameraInputComponent().cameraProjMatAt(1.0);
    std::vector<test::GlView> views;
    for (int i = 0; i < kKeyframes; ++i)
      views.push_back({test::imageToDeviceKeepingDepth(kW, kH) * projection, view * truth.models[i]});
    const std::vector<cv::Mat4f> drawn = test::drawTexturedGeo(textured, texture, views, kW, kH);
    for (int i = 0; i < kKeyframes; ++i) {
      cv::Mat out = photo.clone();
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const cv::Vec4f c = drawn[i](y, x);
          if (c[3] > 0.5f) out.at<cv::Vec3f>(y, x) = cv::Vec3f(c[0], c[1], c[2]);
        }
      truth.frames[i] = out;
      if (const char* dump = std::getenv("MIENMOLD_TRUTH_DUMP")) {
        cv::Mat shown;
        out.convertTo(shown, CV_8UC3, 255.0);
        cv::cvtColor(shown, shown, cv::COLOR_RGB2BGR);
        cv::flip(shown, shown, 0);
        cv::imwrite(std::string(dump) + std::to_string(i) + ".png", shown);
      }
    }
    // The user starts from the neutral face, straight on.
    setArgs(std::vector<double>(truth.args.size(), 0.0));
    setPose(kStart);
    truth.ok = true;
  }

  glm::vec2 truthPixel(int keyframe, const glm::vec3& objectPoint) {
    const glm::mat4 view = op().cameraInputComponent().cameraViewMatAt(1.0);
    const glm::mat4 projection = op().cameraInputComponent().cameraProjMatAt(1.0);
    const glm::vec4 q = projection * view * truth.models[keyframe] * glm::vec4(objectPoint, 1.0f);
    return {q.x / q.w, q.y / q.w};
  }

  // Twelve face points spread over the front of the face as the truth
  // frame shows it: farthest-point sampling over the front vertices.
  std::vector<std::size_t> spreadFacePoints(int keyframe) {
    const rg::Mesh& mesh = truth.face.mesh(0);
    float maxZ = -1e30f;
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i) maxZ = std::max(maxZ, mesh.point(i).z);
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i)
      if (mesh.point(i).z > maxZ - kFrontDepth && std::abs(mesh.point(i).y - truth.centre.y) < kFrontHeight)
        front.push_back(i);
    std::vector<std::size_t> chosen;
    std::vector<glm::vec2> at;
    for (std::size_t i : front) at.push_back(truthPixel(keyframe, mesh.point(i)));
    // Start nearest the centre of the front.
    glm::vec2 mean(0.0f);
    for (const glm::vec2& p : at) mean += p / float(at.size());
    std::vector<float> nearest(front.size(), 1e30f);
    std::size_t next = 0;
    for (std::size_t i = 0; i < front.size(); ++i)
      if (glm::length(at[i] - mean) < glm::length(at[next] - mean)) next = i;
    while (chosen.size() < kPinsPerKeyframe * 3 && chosen.size() < front.size()) {
      chosen.push_back(front[next]);
      for (std::size_t i = 0; i < front.size(); ++i)
        nearest[i] = std::min(nearest[i], glm::length(at[i] - at[next]));
      next = std::size_t(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
    }
    return chosen;
  }

  // Pins keyframe `keyframe` (frame keyframe + 1) as a user would; checks
  // that each drag is one undo step.
  void pinKeyframe(int keyframe) {
    const int frame = keyframe + 1;
    host.setFrame(frame);
    Viewer& viewer = facetest::imageViewer(host, node, kW, kH);
    const std::vector<std::size_t> candidates = spreadFacePoints(keyframe);
    int placed = 0;
    for (std::size_t c = 0; c < candidates.size() && placed < kPinsPerKeyframe; ++c) {
      // Press where that point of the face shows now, away from the pins
      // already there (a press near one would grab it).
      const glm::vec3 point = op().transformRiggedGeo().transformedGeoAt(frame).mesh(0).point(candidates[c]);
      const glm::vec2 press = glm::round(facetest::projectAt(op(), frame, point));
      if (press.x < 8 || press.y < 8 || press.x > kW - 8 || press.y > kH - 8) continue;
      bool crowded = false;
      const hx::detail::PinsStorage& pins = mienmoldPins(node);
      for (std::size_t i = 0; i < pins.pinsCount(frame); ++i)
        crowded |= glm::length(pins.pin(frame, i).imgPos() - press) < 12.0f;
      if (crowded) continue;
      const std::size_t before = pins.pinsCount(frame);
      const std::size_t undos = host.undoEntries().size();
      viewer.redraw();
      if (!viewer.mouse(DD::Image::PUSH, press.x, kH - press.y)) continue;
      ASSERT_EQ(mienmoldPins(node).pinsCount(frame), before + 1) << "pin " << placed;
      const rg::SurfacePoint sp = facetest::lastPinSurfacePoint(node, frame);
      glm::vec3 onTruth(0.0f);
      ASSERT_TRUE(rg::getSurfacePoint(truth.face, sp, onTruth));
      const glm::vec2 target = glm::round(truthPixel(keyframe, onTruth));
      for (int k = 1; k <= 3; ++k) {
        const glm::vec2 step = glm::round(press + (target - press) * (float(k) / 3.0f));
        ASSERT_TRUE(viewer.mouse(DD::Image::DRAG, step.x, kH - step.y)) << "pin " << placed;
        viewer.redraw();
      }
      ASSERT_TRUE(viewer.mouse(DD::Image::RELEASE, target.x, kH - target.y)) << "pin " << placed;
      EXPECT_EQ(host.undoEntries().size(), undos + 1) << "pin " << placed << ": one undo step";
      const hx::Pin pin = mienmoldPins(node).pin(frame, before);
      EXPECT_EQ(pin.imgPos(), target) << "pin " << placed;
      ++placed;
    }
    ASSERT_EQ(placed, kPinsPerKeyframe);
    for (const auto& e : viewer.errors()) ADD_FAILURE() << "viewer: " << e;
  }

  double depthError(const glm::mat4& model, int keyframe) {
    const glm::mat4 view = op().cameraInputComponent().cameraViewMatAt(1.0);
    const float a = (view * model * glm::vec4(truth.centre, 1.0f)).z;
    const float b = (view * truth.models[keyframe] * glm::vec4(truth.centre, 1.0f)).z;
    return std::abs(a - b) / std::abs(b);
  }

  TestHost host;
  Truth truth;
  NodeRef cam = nullptr;
  NodeRef bg = nullptr;
  NodeRef node = nullptr;
};

TEST_F(MienmoldTruthTest, PinsDraggedOnThreeKeyframesGiveThePosesAndTheFace) {
  ASSERT_GT(test::rotationErrorDeg(op().transformRiggedGeo().globalTransformationMatAt(1.0),
                                   truth.models[0]),
            15.0);
  host.setValue(node, "auto_rigidity", 0.0);
  host.setValue(node, "model_rigidity", kRigidity);
  for (int k = 0; k < kKeyframes; ++k) {
    SCOPED_TRACE(k);
    pinKeyframe(k);
    if (HasFatalFailure()) return;
  }
  for (const auto& e : host.knobErrors()) ADD_FAILURE() << "knob: " << e.knob << " " << e.text;
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  EXPECT_EQ(op().keyframesComponent().allKeyFrames(), (std::vector<double>{1.0, 2.0, 3.0}));
  for (int k = 0; k < kKeyframes; ++k) {
    const double frame = k + 1;
    const glm::mat4 solved = op().transformRiggedGeo().globalTransformationMatAt(frame);
    const double rotErr = test::rotationErrorDeg(solved, truth.models[k]);
    const double depthErr = depthError(solved, k);
    const std::vector<double> residuals = facetest::pinResiduals(node, k + 1);
    ASSERT_EQ(residuals.size(), std::size_t(kPinsPerKeyframe));
    const double worst = *std::max_element(residuals.begin(), residuals.end());
    std::printf("[ mienmold ] keyframe %d: rotation error %.4f deg, depth error %.4f %%, pin "
                "residuals median %.3f px, worst %.3f px\n",
                k + 1, rotErr, depthErr * 100, facetest::median(residuals), worst);
    EXPECT_LT(rotErr, 0.2) << k;
    EXPECT_LT(depthErr, 0.005) << k;
    for (std::size_t i = 0; i < residuals.size(); ++i)
      EXPECT_LT(residuals[i], 0.5) << "keyframe " << k + 1 << " pin " << i;
  }
  // One argument vector for all frames, away from the neutral face.
  const std::vector<double> args = op().faceGeo().modelArgs();
  double norm = 0.0;
  for (const double a : args) norm += a * a;
  EXPECT_GT(norm, 0.0);

  // One undo takes the last drag back whole: its pin, the identity and the
  // poses it solved; redo puts them back.
  const glm::mat4 pose1 = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(mienmoldPins(node).pinsCount(3), std::size_t(kPinsPerKeyframe - 1));
  EXPECT_NE(op().faceGeo().modelArgs(), args);
  EXPECT_NE(op().transformRiggedGeo().globalTransformationMatAt(1.0), pose1);
  ASSERT_TRUE(host.redo());
  EXPECT_EQ(mienmoldPins(node).pinsCount(3), std::size_t(kPinsPerKeyframe));
  EXPECT_EQ(op().faceGeo().modelArgs(), args);
  EXPECT_EQ(op().transformRiggedGeo().globalTransformationMatAt(1.0), pose1);
}

}  // namespace
