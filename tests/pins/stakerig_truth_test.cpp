// The "Stakerig" node on a real model: assimp's textured Collada duck,
// rendered in the test host's GL context over a photograph at two known
// poses 20 degrees apart (frames 1 and 20) and fed as the background. Pins
// dragged in the viewer at frame 1 must give the frame-1 pose; the automatic
// keyframe at frame 20 must find the frame-20 pose from frame 1; the
// exports must publish the camera relative to the object at both frames.
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/rigged/scene_holder.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/stakerig_knob.h"
#include "pins/stakerig_node.h"
#include "tests/support/scenes.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kW = 640;
constexpr int kH = 480;
const std::string kDuck = "/usr/share/assimp/models/Collada/duck.dae";
const std::string kDuckTexture = "/usr/share/assimp/models/Collada/duckCM.tga";
const std::string kPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// An uncompressed 24-bit TGA (the duck's texture), rows bottom-up as GL
// wants them. Empty on anything else.
cv::Mat readTga(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[18];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  const int type = header[2], w = header[12] | header[13] << 8, h = header[14] | header[15] << 8;
  if (type != 2 || header[16] != 24 || w <= 0 || h <= 0) return {};
  in.seekg(18 + header[0]);
  cv::Mat bgr(h, w, CV_8UC3);
  if (!in.read(reinterpret_cast<char*>(bgr.data), static_cast<std::streamsize>(bgr.total() * 3)))
    return {};
  if (header[17] & 0x20) cv::flip(bgr, bgr, 0);  // stored top-down
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// The pose parameters the node's knobs hold: rotation in degrees, translation.
struct Pose {
  glm::vec3 rotateDeg;
  glm::vec3 translate;
};

// The truth shared by every test: the model's object-space geometry as the
// node reads it, the camera, the two poses and the two rendered frames.
struct Truth {
  bool ok = false;
  std::string why;
  rg::Geo geo;          // object space, as the node poses it
  glm::mat4 initial{1.0f};  // the input's own placement
  TestCamera camera;
  Pose poses[2];        // frames 1 and 20
  glm::mat4 models[2];  // the node's global transformation at each
  cv::Mat frames[2];    // CV_32FC3, row 0 at the bottom
  glm::vec3 centre{0.0f};
  float radius = 1.0f;
};

Truth& truth() {
  static Truth t;
  return t;
}

double frameIndex(double frame) { return frame < 10.0 ? 0 : 1; }

class StakerigTruthTest : public ::testing::Test {
 protected:
  StakerigTruthTest() { host.loadPlugin(CORVANTA_PLUGIN); }

  void SetUp() override {
    std::string why;
    if (!Viewer::available(&why)) GTEST_SKIP() << why;
    std::ifstream probe(kDuck);
    if (!probe) GTEST_SKIP() << "assimp-testmodels is not installed";
    reader = host.createNode("ReadRiggedGeo");
    host.setText(reader, "file_name", kDuck);
    cam = host.cameraSource([](double) { return truth().camera; });
    node = host.createNode("Stakerig");
    host.connect(node, 1, reader);
    host.connect(node, 2, cam);
    host.setFrame(1.0);
    if (!truth().ok) makeTruth();
    ASSERT_TRUE(truth().ok) << truth().why;
    host.touchSource(cam);  // the camera now answers with the truth's
    bg = host.imageSource(
        [](double frame) {
          const int i = static_cast<int>(frameIndex(frame));
          return truth().frames[i].clone();
        },
        DD::Image::Format(kW, kH), {1, 20});
    host.connect(node, 0, bg);
    host.setValue(node, "spring_pins_back", 0.0);
    host.openPanel(node, true);
    host.select(node, true);
    // Evaluated once, as the host does: the scene loads and the components
    // hear of it.
    host.geometryAt(node, 1.0);
  }

  sr::StakerigNode& op() { return *static_cast<sr::StakerigNode*>(node->uiOp()); }

  void setPose(const Pose& p, std::optional<double> frame = {}) {
    for (int c = 0; c < 3; ++c) {
      host.setValue(node, "rotate", p.rotateDeg[c], frame, c);
      host.setValue(node, "translate", p.translate[c], frame, c);
    }
  }

  // Builds the truth once: geometry from this test's node, camera placed
  // so that the duck fills about half the image, poses, rendered frames.
  void makeTruth() {
    Truth& t = truth();
    const rg::SceneHolder& scene = op().transformRiggedGeo().sceneHolder();
    t.geo = scene.riggedGeo().transformed();
    t.initial = scene.getInitialGlobalTransform();
    if (t.geo.meshesCount() == 0) {
      t.why = "the duck did not load";
      return;
    }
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
    const float distance = fx * 2.0f * t.radius / 330.0f;
    t.camera.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, distance));
    t.camera.nearPlane = distance * 0.05f;
    t.camera.farPlane = distance * 10.0f;
    // The duck moved to the origin, turned to show its side, and 20 degrees
    // about the vertical between the two frames.
    const glm::vec3 shift = -t.centre + glm::vec3(0.04f, -0.03f, 0.02f) * t.radius;
    t.poses[0] = {{8.0f, -35.0f, 2.0f}, shift};
    t.poses[1] = {{8.0f, -15.0f, 2.0f}, shift + glm::vec3(0.05f, 0.02f, -0.06f) * t.radius};
    for (int i = 0; i < 2; ++i) {
      setPose(t.poses[i]);
      t.models[i] = op().transformRiggedGeo().globalTransformationMatAt(1.0);
    }
    setPose({{0, 0, 0}, {0, 0, 0}});
    if (!renderFrames()) return;
    t.ok = true;
  }

  bool renderFrames() {
    Truth& t = truth();
    const cv::Mat texture = readTga(kDuckTexture);
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (texture.empty() || photo.empty()) {
      t.why = "texture or photograph missing";
      return false;
    }
    cv::resize(photo, photo, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
    cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
    cv::flip(photo, photo, 0);  // row 0 at the bottom
    cv::Mat photoF;
    photo.convertTo(photoF, CV_32FC3, 1.0 / 255.0);

    auto* gl = ndk::testing::GlContext::instance(&t.why);
    if (!gl || !gl->makeCurrent(kW, kH)) return false;
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, texture.cols, texture.rows, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 texture.data);
    const glm::mat4 view = glm::inverse(t.camera.world);
    const glm::mat4 projection = op().cameraInputComponent().cameraProjMatAt(1.0);
    const glm::mat4 toWindow = glm::ortho(0.0f, float(kW), 0.0f, float(kH), -1.0f, 1.0f);
    for (int i = 0; i < 2; ++i) {
      glViewport(0, 0, kW, kH);
      glClearColor(0, 0, 0, 0);
      glClearDepth(1.0);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(GL_LESS);
      glDisable(GL_LIGHTING);
      glDisable(GL_CULL_FACE);
      glEnable(GL_TEXTURE_2D);
      glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
      glMatrixMode(GL_PROJECTION);
      const glm::mat4 p = toWindow * projection;
      glLoadMatrixf(&p[0][0]);
      glMatrixMode(GL_MODELVIEW);
      const glm::mat4 mv = view * t.models[i] * t.initial;
      glLoadMatrixf(&mv[0][0]);
      glColor4f(1, 1, 1, 1);
      for (std::size_t m = 0; m < t.geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = t.geo.mesh(m);
        const bool uvs = mesh.uvsAttribute() != rg::NOT_PRESENTED;
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
          const std::size_t n = mesh.faceVertices(f).size();
          glBegin(GL_POLYGON);
          for (std::size_t k = 0; k < n; ++k) {
            if (uvs) {
              const glm::vec2 uv = mesh.uv(f, k);
              glTexCoord2f(uv.x, uv.y);
            }
            const glm::vec3& q = mesh.point(mesh.facePoint(f, k));
            glVertex3f(q.x, q.y, q.z);
          }
          glEnd();
        }
      }
      glFinish();
      cv::Mat rgba(kH, kW, CV_32FC4);
      glReadPixels(0, 0, kW, kH, GL_RGBA, GL_FLOAT, rgba.data);
      cv::Mat out = photoF.clone();
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const cv::Vec4f c = rgba.at<cv::Vec4f>(y, x);
          if (c[3] > 0.5f) out.at<cv::Vec3f>(y, x) = cv::Vec3f(c[0], c[1], c[2]);
        }
      t.frames[i] = out;
      if (const char* dump = std::getenv("STAKERIG_TRUTH_DUMP")) {
        cv::Mat shown;
        out.convertTo(shown, CV_8UC3, 255.0);
        cv::cvtColor(shown, shown, cv::COLOR_RGB2BGR);
        cv::flip(shown, shown, 0);
        cv::imwrite(std::string(dump) + std::to_string(i) + ".png", shown);
      }
    }
    glDeleteTextures(1, &tex);
    glPopAttrib();
    return true;
  }

  // Image pixel of an object-space point under a model matrix.
  glm::vec2 project(const glm::vec3& objectPoint, const glm::mat4& model) {
    const glm::mat4 p = op().cameraInputComponent().cameraProjMatAt(1.0);
    const glm::vec4 c = glm::inverse(truth().camera.world) * model * truth().initial *
                        glm::vec4(objectPoint, 1.0f);
    const glm::vec4 q = p * c;
    return {q.x / q.w, q.y / q.w};
  }
  bool mouse(Viewer& v, int event, const glm::vec2& image) {
    return v.mouse(event, image.x, kH - image.y);
  }
  const hx::detail::AnimatedPinsStorage& pins() {
    return static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob())->storage().pinsStorage();
  }

  // Places pins at frame 1 the way a user does: press on the duck where a
  // well-spread vertex shows under the current pose, drag the pin to where
  // its surface point shows in the truth frame, release.
  void dragPinsToTruth(int count) {
    Viewer& v = host.viewer(node);
    v.setPan(kW / 2.0f, kH / 2.0f);
    const rg::Mesh& mesh = truth().geo.mesh(0);
    std::vector<glm::vec2> chosen;
    for (int pin = 0; pin < count; ++pin) {
      const glm::mat4 current = op().transformRiggedGeo().globalTransformationMatAt(1.0);
      // Face centres by distance (in the image) from the pins so far,
      // farthest first: farthest-point sampling spreads the pins. A press
      // the hit test turns down (a silhouette, a hidden face) tries the next.
      std::vector<std::pair<float, glm::vec2>> candidates;
      for (std::size_t f = 0; f < mesh.facesCount(); f += 5) {
        const std::size_t n = mesh.faceVertices(f).size();
        glm::vec3 centre(0.0f);
        for (std::size_t k = 0; k < n; ++k) centre += mesh.point(mesh.facePoint(f, k));
        const glm::vec2 at = project(centre / float(n), current);
        if (at.x < 20 || at.y < 20 || at.x > kW - 20 || at.y > kH - 20) continue;
        float nearest = 1e30f;
        for (const glm::vec2& c : chosen) nearest = std::min(nearest, glm::length(c - at));
        if (chosen.empty()) nearest = -glm::length(at - glm::vec2(kW / 2.0f, kH / 2.0f));
        candidates.emplace_back(nearest, at);
      }
      std::sort(candidates.begin(), candidates.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
      v.redraw();
      const std::size_t before = pins().pinsCount();
      glm::vec2 press(0.0f);
      bool taken = false;
      for (std::size_t c = 0; c < candidates.size() && c < 40 && !taken; ++c) {
        press = candidates[c].second;
        taken = mouse(v, DD::Image::PUSH, press);
      }
      ASSERT_TRUE(taken) << pin;
      chosen.push_back(press);
      ASSERT_EQ(pins().pinsCount(), before + 1) << pin;
      const auto& added = pins().pins().back();
      glm::vec3 objectPoint(0.0f);
      ASSERT_TRUE(rg::getSurfacePoint(truth().geo, hx::detail::convert(added.surfacePoint()), objectPoint));
      const glm::vec2 target = project(objectPoint, truth().models[0]);
      for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(mouse(v, DD::Image::DRAG, press + (target - press) * (k / 4.0f))) << pin;
        v.redraw();
      }
      ASSERT_TRUE(mouse(v, DD::Image::RELEASE, target)) << pin;
    }
  }

  static double depthErrorRatio(const glm::mat4& model, const glm::mat4& expected) {
    const Truth& t = truth();
    const glm::mat4 view = glm::inverse(t.camera.world);
    const glm::vec4 c(t.centre, 1.0f);
    const float a = (view * model * c).z;  // object centre's camera depth
    const float b = (view * expected * c).z;
    return std::abs(a - b) / std::abs(b);
  }

  TestHost host;
  NodeRef reader = nullptr;
  NodeRef cam = nullptr;
  NodeRef bg = nullptr;
  NodeRef node = nullptr;
};

TEST_F(StakerigTruthTest, PinsDraggedInTheViewerGiveTheTruePose) {
  const Truth& t = truth();
  // Start 6 degrees and a few percent of the size away from the truth.
  Pose start = t.poses[0];
  start.rotateDeg += glm::vec3(3.0f, 6.0f, -2.0f);
  start.translate += glm::vec3(0.08f, -0.05f, 0.1f) * t.radius;
  setPose(start);
  ASSERT_GT(test::rotationErrorDeg(op().transformRiggedGeo().globalTransformationMatAt(1.0), t.models[0]), 5.0);
  dragPinsToTruth(8);
  for (const auto& e : host.viewer(node).errors()) ADD_FAILURE() << "viewer: " << e;
  for (const auto& e : host.knobErrors()) ADD_FAILURE() << "knob: " << e.knob << " " << e.text;
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  const glm::mat4 solved = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  const double rotErr = test::rotationErrorDeg(solved, t.models[0]);
  const double depthErr = depthErrorRatio(solved, t.models[0]);
  std::printf("[ pins ] frame 1: rotation error %.4f deg, depth error %.4f %%\n", rotErr, depthErr * 100);
  EXPECT_LT(rotErr, 0.1);
  EXPECT_LT(depthErr, 0.002);
  EXPECT_TRUE(op().keyframesComponent().isKeyAt(1.0));
}

TEST_F(StakerigTruthTest, AutomaticKeyframeFindsThePoseTwentyDegreesOn) {
  const Truth& t = truth();
  Pose start = t.poses[0];
  start.rotateDeg += glm::vec3(3.0f, 6.0f, -2.0f);
  setPose(start);
  dragPinsToTruth(8);
  ASSERT_LT(test::rotationErrorDeg(op().transformRiggedGeo().globalTransformationMatAt(1.0), t.models[0]), 0.1);
  host.setFrame(20.0);
  // Before: the pose of keyframe 1, 20 degrees away.
  ASSERT_GT(test::rotationErrorDeg(op().transformRiggedGeo().globalTransformationMatAt(20.0), t.models[1]), 15.0);
  const std::size_t undos = host.undoEntries().size();
  host.press(node, "magic_keyframe");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  const glm::mat4 found = op().transformRiggedGeo().globalTransformationMatAt(20.0);
  const double rotErr = test::rotationErrorDeg(found, t.models[1]);
  const double depthErr = depthErrorRatio(found, t.models[1]);
  std::printf("[ magic_keyframe ] frame 20: rotation error %.4f deg, depth error %.4f %%\n", rotErr,
              depthErr * 100);
  EXPECT_LT(rotErr, 1.0);
  EXPECT_LT(depthErr, 0.01);
  EXPECT_TRUE(op().keyframesComponent().isKeyAt(20.0));
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
}

// The exports: the Python the component composes, and the camera relative
// to the object that it publishes, at both truth frames.
TEST_F(StakerigTruthTest, ExportsPublishTheCameraRelativeToTheObjectAtBothFrames) {
  const Truth& t = truth();
  setPose(t.poses[0], 1.0);
  setPose(t.poses[1], 20.0);
  const std::pair<cn::Exporting::ExportMode, const char*> modes[] = {
      {cn::Exporting::Axis, "export_axis"}, {cn::Exporting::TrackedCamera, "export_tracked_camera"}};
  for (const auto& [mode, method] : modes) {
    SCOPED_TRACE(method);
    host.python().clearCalls();
    // Menu items carry padding: choose the entry by its position.
    const auto& menu = op().exportingComponent().menuModes();
    const auto at = std::find(menu.begin(), menu.end(), mode);
    ASSERT_NE(at, menu.end());
    host.setValue(node, "export_mode", double(at - menu.begin()));
    host.press(node, "export");
    // A connected camera in the camera's focal-length mode: no question,
    // no extra camera, exactly one export call.
    EXPECT_TRUE(host.dialogs().log().empty());
    int exports = 0;
    for (const auto& call : host.python().calls()) {
      if (call.text.find("CorvantaExportingUtils.") == std::string::npos) continue;
      ++exports;
      const std::string tail = std::string("\nCorvantaExportingUtils.") + method + "(nuke.thisNode(), True)";
      ASSERT_GE(call.text.size(), tail.size());
      EXPECT_EQ(call.text.substr(call.text.size() - tail.size()), tail);
      EXPECT_FALSE(call.eval);
    }
    EXPECT_EQ(exports, 1);
  }
  EXPECT_EQ(host.scriptLockDepth(), 0);
  for (int i = 0; i < 2; ++i) {
    const double frame = i == 0 ? 1.0 : 20.0;
    SCOPED_TRACE(frame);
    const glm::mat4 objectFromCamera = glm::inverse(t.models[i]) * t.camera.world;
    const glm::vec3 deg =
        glm::degrees(glm::eulerAngles(glm::quat_cast(glm::mat3(objectFromCamera))));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(host.knob(node, "cam_rotate")->get_value_at(frame, c), deg[c], 1e-3) << c;
      EXPECT_NEAR(host.knob(node, "cam_translate")->get_value_at(frame, c), objectFromCamera[3][c],
                  1e-4 * t.radius * 10)
          << c;
    }
  }
}

// The host aborts the read of the keyframe's background: one error dialog,
// nothing written, no undo step.
TEST_F(StakerigTruthTest, AbortedKeyframeReadShowsOneErrorAndWritesNothing) {
  const Truth& t = truth();
  auto armed = std::make_shared<bool>(false);
  auto self = std::make_shared<NodeRef>(nullptr);
  NodeRef failing = host.imageSource(
      [armed, self](double frame) {
        const int i = static_cast<int>(frameIndex(frame));
        if (*armed && i == 0 && *self) (*self)->setAborted();
        return truth().frames[i].clone();
      },
      DD::Image::Format(kW, kH), {1, 20});
  *self = failing;
  host.connect(node, 0, failing);
  setPose(t.poses[0], 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  ASSERT_TRUE(op().keyframesComponent().isKeyAt(1.0));
  host.setFrame(20.0);
  *armed = true;
  host.dialogs().clear();
  const std::size_t undos = host.undoEntries().size();
  const glm::mat4 before = op().transformRiggedGeo().globalTransformationMatAt(20.0);
  host.press(node, "magic_keyframe");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_NE(host.dialogs().log()[0].text.find("Image loading error"), std::string::npos);
  EXPECT_EQ(host.undoEntries().size(), undos);
  EXPECT_FALSE(op().keyframesComponent().isKeyAt(20.0));
  EXPECT_FALSE(host.hasKeyAt(node, "translate", 20.0));
  EXPECT_EQ(op().transformRiggedGeo().globalTransformationMatAt(20.0), before);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

}  // namespace
