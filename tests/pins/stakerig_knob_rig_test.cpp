// Real models under a known camera: pins placed on their visible surface in
// the viewer and dragged to where their points project under the true pose
// bring the object (and its bones) there.
//
// Mouse positions are whole window pixels. At zoom 1 that rounds a pin to
// the nearest image pixel (sigma 0.29 px per coordinate), and six pins then
// fix the rotation of these thin models only to about 0.2-0.3 degrees per
// axis at best (Cramer-Rao sigma for the best six visible points of the
// figure; 0.5-0.6 for six spread on a grid; 0.5-1.2 for the FBX tube seen
// side-on, whose roll about its own axis barely shows): too coarse for a
// tenth of a degree whatever the solver does. So the user works as a careful
// one does: a first drag of every pin at zoom 1, then a second one with the
// viewer zoomed in on the pin's target, where a window pixel is 1/16 of an
// image pixel.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/press_hit.h"
#include "pins/stakerig_knob.h"
#include "rig/scene_loader.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/pins/plugin/pins_knob_probe.h"
#include "tests/support/scenes.h"

namespace {

using ndk::testing::TestHost;
using ndk::testing::Viewer;

const std::string kModels = "/usr/share/assimp/models/";
constexpr int kW = 640;
constexpr int kH = 480;
constexpr float kFocal = 800.0f;

float rotationAngleDeg(const glm::mat4& a, const glm::mat4& b) {
  const glm::mat3 r = glm::mat3(a) * glm::transpose(glm::mat3(b));
  return glm::degrees(std::acos(std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0f) * 0.5f, -1.0f, 1.0f)));
}

struct Box {
  glm::vec3 centre;
  float radius;
};

Box boxOf(const rg::Geo& geo) {
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    lo = glm::min(lo, geo.point(i));
    hi = glm::max(hi, geo.point(i));
  }
  return {0.5f * (lo + hi), 0.5f * glm::length(hi - lo)};
}

// The model's geometry posed by T(0, 0, -depth) Ry(yaw) T(-centre), then
// turned by `extraDeg` about (1, 1, 0) and pushed `depthScale` deeper.
glm::mat4 framing(const Box& box, float depth, float yaw, float extraDeg, float depthScale) {
  return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -depthScale * depth)) *
         glm::rotate(glm::mat4(1.0f), glm::radians(extraDeg), glm::normalize(glm::vec3(1, 1, 0))) *
         glm::rotate(glm::mat4(1.0f), yaw, glm::vec3(0, 1, 0)) * glm::translate(glm::mat4(1.0f), -box.centre);
}

// The test node with a posable fake rig over `scene`, its viewer at zoom 1.
struct Bench {
  TestHost host;
  DD::Image::Node* node = nullptr;
  pinstest::PinsKnobProbe* probe = nullptr;
  Viewer* viewer = nullptr;

  explicit Bench(rg::SceneHolder scene, std::size_t fixedCount) {
    host.loadPlugin(PINS_TEST_PLUGIN);
    node = host.createNode("PinsKnobTest", "Rig1");
    probe = &dynamic_cast<pinstest::PinsKnobProbe&>(*node->uiOp());
    pinstest::FakeStakerig& t = tool();
    t.posable = true;
    t.scene = std::move(scene);
    t.fixed.assign(fixedCount, false);
    host.setFrame(12.0);
    host.setValue(node, "spring_pins_back", 0);
    viewer = &host.viewer(node);
    viewer->setPan(kW / 2.0f, kH / 2.0f);
    viewer->redraw();
  }
  pinstest::FakeStakerig& tool() { return probe->tool(); }
  const hx::detail::AnimatedPinsStorage& pins() { return probe->pins(); }
  glm::mat4 pvm() { return tool().projection * tool().view * tool().global; }

  // Window position (top-left origin, whole pixels) of an image position
  // at the viewer's zoom and pan.
  static glm::vec2 window(const glm::vec2& image, float zoom, const glm::vec2& pan) {
    return glm::round(glm::vec2(kW / 2.0f + (image.x - pan.x) * zoom, kH / 2.0f - (image.y - pan.y) * zoom));
  }

  // Adds a pin at each image position (whole pixels) by a left click.
  void place(const std::vector<glm::vec2>& at) {
    for (const auto& p : at) {
      const glm::vec2 w = window(p, 1.0f, glm::vec2(kW / 2.0f, kH / 2.0f));
      ASSERT_TRUE(viewer->mouse(DD::Image::PUSH, w.x, w.y)) << p.x << ", " << p.y;
      ASSERT_TRUE(viewer->mouse(DD::Image::RELEASE, w.x, w.y));
    }
    ASSERT_EQ(pins().pinsCount(), at.size());
  }

  // Drags every pin onto `targets` (image positions) with the viewer at
  // `zoom`, panned to the target's whole image pixel when zoomed in.
  void dragAll(const std::vector<glm::vec2>& targets, float zoom) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const glm::vec2 pan = zoom == 1.0f ? glm::vec2(kW / 2.0f, kH / 2.0f) : glm::round(targets[i]);
      viewer->setZoom(zoom);
      viewer->setPan(pan.x, pan.y);
      viewer->redraw();
      const auto& frames = pins().pins()[i].frames();
      ASSERT_TRUE(frames.count(12) && frames.at(12).imgPos().has_value());
      const glm::vec2 from = window(*frames.at(12).imgPos(), zoom, pan);
      const glm::vec2 to = window(targets[i], zoom, pan);
      ASSERT_TRUE(viewer->mouse(DD::Image::PUSH, from.x, from.y)) << i;
      ASSERT_TRUE(viewer->mouse(DD::Image::DRAG, to.x, to.y)) << i;
      ASSERT_TRUE(viewer->mouse(DD::Image::RELEASE, to.x, to.y)) << i;
    }
    viewer->setZoom(1.0f);
    viewer->setPan(kW / 2.0f, kH / 2.0f);
  }

  // Largest distance between a pin's stored position and where its point
  // projects under the current pose.
  double worstResidualPx() {
    const rg::Geo& geo = tool().transformedGeoAt(12.0);
    double worst = 0.0;
    for (const auto& pin : pins().pins()) {
      glm::vec3 p(0.0f);
      if (!rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), p)) return 1e9;
      const glm::vec3 q = math::transform(p, pvm());
      worst = std::max<double>(worst, glm::distance(glm::vec2(q), *pin.frames().at(12).imgPos()));
    }
    return worst;
  }
};

// Whole pixels on a grid (16 px) where the viewer's hit test finds the object under
// `model` and whose point, under `truth`, projects inside the image with a
// margin; then `count` of them spread as a user spreads pins: the one
// farthest from their mean first, then each next farthest from those chosen.
std::vector<glm::vec2> spreadPins(const rg::Geo& atStart, const glm::mat4& projection, const glm::mat4& model,
                                  const rg::Geo& atTruth, const glm::mat4& truth, std::size_t count) {
  cn::scene::Mvp mvp;
  mvp.projection = projection;
  mvp.model = model;
  std::vector<glm::vec2> hits;
  for (int y = 20; y < kH - 20; y += 16) {
    for (int x = 20; x < kW - 20; x += 16) {
      rg::SurfacePoint sp;
      if (sr::detail::pressHit(atStart, mvp, false, glm::vec2(x, y), &sp) == cn::scene::Geometer::kNoFace) continue;
      glm::vec3 p(0.0f);
      if (!rg::getSurfacePoint(atTruth, sp, p)) continue;
      const glm::vec3 q = math::transform(p, projection * truth);
      if (q.x > 20 && q.x < kW - 20 && q.y > 20 && q.y < kH - 20) hits.emplace_back(x, y);
    }
  }
  std::vector<glm::vec2> chosen;
  if (hits.empty()) return chosen;
  glm::vec2 mean(0.0f);
  for (const auto& h : hits) mean += h / float(hits.size());
  glm::vec2 next = hits[0];
  for (const auto& h : hits)
    if (glm::distance(h, mean) > glm::distance(next, mean)) next = h;
  while (chosen.size() < count) {
    chosen.push_back(next);
    float best = -1.0f;
    for (const auto& h : hits) {
      float d = 1e30f;
      for (const auto& c : chosen) d = std::min(d, glm::distance(h, c));
      if (d > best) {
        best = d;
        next = h;
      }
    }
  }
  return chosen;
}

// Image positions of the pins' surface points on `geo` under `pvm`.
std::vector<glm::vec2> pinTargets(const hx::detail::AnimatedPinsStorage& pins, const rg::Geo& geo,
                                  const glm::mat4& pvm) {
  std::vector<glm::vec2> out;
  for (const auto& pin : pins.pins()) {
    glm::vec3 p(0.0f);
    EXPECT_TRUE(rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), p));
    out.emplace_back(math::transform(p, pvm));
  }
  return out;
}

bool loadModel(const std::string& file, rrg::SceneLoader& loader, std::string& why) {
  const std::string path = kModels + file;
  if (!std::filesystem::exists(path)) {
    why = "assimp-testmodels is not installed";
    return false;
  }
  if (!Viewer::available(&why)) return false;
  std::string error;
  if (!loader.loadScene(path, &error, true)) {
    why = "cannot load " + path + ": " + error;
    return false;
  }
  return true;
}

// Rigid: the whole model as one body, from 10 degrees and 5 % deeper than
// the truth; six pins, dragged twice (zoom 1, then zoom 16).
TEST(PinKnobRealModel, SixDraggedPinsRecoverTheRigidPose) {
  struct Case {
    const char* file;
    float yaw;   // about the vertical, radians
    float fill;  // the model's half diagonal in pixels at the true depth
  };
  // The FBX is a tube 7600 units long and 600 wide: seen side-on its roll
  // about its own axis is barely visible, so the camera looks along it at an
  // angle and close enough that its near part overfills the image.
  const Case cases[] = {{"X/BCN_Epileptic.X", 0.8f, 190.0f}, {"FBX/animation_with_skeleton.fbx", 1.1f, 900.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rrg::SceneLoader loader;
    std::string why;
    if (!loadModel(c.file, loader, why)) GTEST_SKIP() << why;
    const rg::Geo geo = rg::SceneHolder(loader.getRedGeo(), glm::mat4(1.0f)).transformedGeo();
    const Box box = boxOf(geo);
    const float depth = box.radius * kFocal / c.fill;
    Bench bench(rg::SceneHolder(rg::RiggedGeo(geo, {}, rg::GeoNode("scene_root", glm::mat4(1.0f)), {}, false),
                                glm::mat4(1.0f)),
                6);
    pinstest::FakeStakerig& tool = bench.tool();
    tool.projection = test::pixelProjection(kFocal, kW / 2.0f, kH / 2.0f, 0.01f * depth, 10.0f * depth);
    const glm::mat4 truth = framing(box, depth, c.yaw, 0.0f, 1.0f);
    tool.global = framing(box, depth, c.yaw, 10.0f, 1.05f);
    tool.pose = {{glm::vec3(0.0f), glm::vec3(0.0f)}};

    bench.place(spreadPins(geo, tool.projection, tool.global, geo, truth, 6));
    if (HasFatalFailure()) return;
    const std::vector<glm::vec2> targets = pinTargets(bench.pins(), geo, tool.projection * truth);
    bench.dragAll(targets, 1.0f);
    if (HasFatalFailure()) return;
    const float coarseDeg = rotationAngleDeg(tool.global, truth);
    bench.dragAll(targets, 16.0f);
    if (HasFatalFailure()) return;

    EXPECT_LT(bench.worstResidualPx(), 0.1) << "pins left off their points";
    EXPECT_LT(rotationAngleDeg(tool.global, truth), 0.1f) << "after the drags at zoom 1: " << coarseDeg;
    const glm::vec3 centre = glm::vec3(tool.global * glm::vec4(box.centre, 1.0f));
    EXPECT_NEAR(centre.z / -depth, 1.0f, 0.002f);
  }
}

// Rigged: the FBX's two chains of seven bones; in the truth one bone of each
// chain is turned 20 degrees about its joint (one in the image plane, one
// half toward the camera), every other bone is fixed, the bones start at
// their rest pose and the global pose 3 degrees and 2 % off. Twelve pins,
// dragged twice at zoom 1 and twice at zoom 16, bring both bones to within
// a degree (the whole rotation, twist about the bone included).
TEST(PinKnobRealModel, TwelveDraggedPinsRecoverTwoTurnedBones) {
  rrg::SceneLoader loader;
  std::string why;
  if (!loadModel("FBX/animation_with_skeleton.fbx", loader, why)) GTEST_SKIP() << why;
  rg::SceneHolder rest(loader.getRedGeo(), glm::mat4(1.0f));
  const std::size_t bones = rest.getBonesCount();
  ASSERT_EQ(bones, 14u);
  const Box box = boxOf(rest.transformedGeo());
  const float depth = box.radius * kFocal / 300.0f;

  // The rest pose as the node's table holds it (rotation, translation).
  sr::StakerigI::Transformations pose(1 + bones);
  for (std::size_t b = 0; b < bones; ++b) {
    pose[b + 1] = math::toEulerAnglesAndTranslation(rest.getBoneLocalTransform(b));
    rest.setBoneTransformation(b, math::toMat4(pose[b + 1]));
  }
  // The truth: each turned bone rotates about its own joint, in world axes.
  const std::size_t turned[2] = {3, 10};
  const glm::vec3 axes[2] = {glm::vec3(0, 0, 1), glm::normalize(glm::vec3(0, 1, 1))};
  rg::SceneHolder truthScene = rest;
  for (int k = 0; k < 2; ++k) {
    const glm::mat4 worldFromBone = truthScene.getBoneGlobalTransform(turned[k]);
    const glm::vec3 joint(worldFromBone[3]);
    truthScene.moveBoneTo(glm::translate(glm::mat4(1.0f), joint) *
                              glm::rotate(glm::mat4(1.0f), glm::radians(20.0f), axes[k]) *
                              glm::translate(glm::mat4(1.0f), -joint) * worldFromBone,
                          turned[k]);
  }
  const glm::mat4 truth = framing(box, depth, 0.3f, 0.0f, 1.0f);

  Bench bench(rest, 6 * (bones + 1));
  pinstest::FakeStakerig& tool = bench.tool();
  tool.projection = test::pixelProjection(kFocal, kW / 2.0f, kH / 2.0f, 0.01f * depth, 10.0f * depth);
  tool.global = framing(box, depth, 0.3f, 3.0f, 1.02f);
  pose[0] = math::toEulerAnglesAndTranslation(tool.global);
  tool.global = math::toMat4(pose[0]);
  tool.pose = pose;
  // Only the turned bones' rotations are free, besides the global pose.
  tool.fixed.assign(6 * (bones + 1), true);
  for (std::size_t i = 0; i < 6; ++i) tool.fixed[i] = false;
  for (const std::size_t b : turned)
    for (std::size_t i = 0; i < 3; ++i) tool.fixed[6 * (b + 1) + i] = false;

  bench.place(spreadPins(rest.transformedGeo(), tool.projection, tool.global, truthScene.transformedGeo(), truth, 12));
  if (HasFatalFailure()) return;
  const std::vector<glm::vec2> targets =
      pinTargets(bench.pins(), truthScene.transformedGeo(), tool.projection * truth);
  // The pins go a third of the way, two thirds, then all the way at zoom 1:
  // dragged one by one straight onto their targets, the pins half at the
  // old pose and half at the new one make the solve roll the tube by up to
  // 150 degrees (its roll is nearly free, see below) and the bones twist
  // along. Zoom 1 still leaves the bones' twist and the tube's roll free by
  // several degrees (the pins' rounding fits a pose 12 degrees off better
  // than the truth; Cramer-Rao sigma 4 degrees); the zoomed passes fix them.
  std::vector<glm::vec2> starts;
  for (const auto& pin : bench.pins().pins()) starts.push_back(*pin.frames().at(12).imgPos());
  for (const float share : {1.0f / 3.0f, 2.0f / 3.0f}) {
    std::vector<glm::vec2> part;
    for (std::size_t i = 0; i < targets.size(); ++i) part.push_back(starts[i] + (targets[i] - starts[i]) * share);
    bench.dragAll(part, 1.0f);
    if (HasFatalFailure()) return;
  }
  for (const float zoom : {1.0f, 1.0f, 16.0f, 16.0f}) {
    bench.dragAll(targets, zoom);
    if (HasFatalFailure()) return;
  }
  EXPECT_LT(bench.worstResidualPx(), 0.1) << "pins left off their points";
  for (const std::size_t b : turned) {
    SCOPED_TRACE(b);
    const float deg = rotationAngleDeg(tool.scene.getBoneLocalTransform(b), truthScene.getBoneLocalTransform(b));
    EXPECT_LT(deg, 1.0f);
  }
  for (std::size_t b = 0; b < bones; ++b) {
    if (b == turned[0] || b == turned[1]) continue;
    EXPECT_EQ(tool.scene.getBoneLocalTransform(b), rest.getBoneLocalTransform(b)) << "fixed bone " << b << " moved";
  }
}

}  // namespace
