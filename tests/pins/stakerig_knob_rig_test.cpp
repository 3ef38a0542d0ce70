// A real model under a known camera: pins placed on its visible surface in
// the viewer and dragged to where their points project under the true pose
// bring the object there.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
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

TEST(PinKnobRealModel, SixDraggedPinsRecoverTheRigidPose) {
  const std::string path = kModels + "X/BCN_Epileptic.X";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "assimp-testmodels is not installed";
  std::string why;
  if (!Viewer::available(&why)) GTEST_SKIP() << why;
  rrg::SceneLoader loader;
  std::string error;
  ASSERT_TRUE(loader.loadScene(path, &error, true)) << error;
  const rg::Geo geo = rg::SceneHolder(loader.getRedGeo(), glm::mat4(1.0f)).transformedGeo();
  ASSERT_GT(geo.pointsCount(), 0u);
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    lo = glm::min(lo, geo.point(i));
    hi = glm::max(hi, geo.point(i));
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float radius = 0.5f * glm::length(hi - lo);

  TestHost host;
  host.loadPlugin(PINS_TEST_PLUGIN);
  auto node = host.createNode("PinsKnobTest", "Rig1");
  auto& probe = dynamic_cast<pinstest::PinsKnobProbe&>(*node->uiOp());
  pinstest::FakeStakerig& tool = probe.tool();
  tool.geo = geo;
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  tool.scene = rg::SceneHolder(rg::RiggedGeo(geo, {}, root, {}, false), glm::mat4(1.0f));
  tool.fixed.assign(6, false);
  const float focal = 800.0f;
  tool.projection = test::pixelProjection(focal, 320.0f, 240.0f);
  const float depth = radius * focal / 190.0f;
  const glm::mat4 truth = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -depth)) *
                          glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0)) *
                          glm::translate(glm::mat4(1.0f), -centre);
  // 10 degrees about the object's centre and 5 % deeper.
  tool.global = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -1.05f * depth)) *
                glm::rotate(glm::mat4(1.0f), glm::radians(10.0f), glm::normalize(glm::vec3(1, 1, 0))) *
                glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0)) * glm::translate(glm::mat4(1.0f), -centre);
  tool.pose = {{glm::vec3(0.0f), glm::vec3(0.0f)}};
  host.setFrame(12.0);
  host.setValue(node, "spring_pins_back", 0);
  Viewer& viewer = host.viewer(node);
  viewer.setPan(kW / 2.0f, kH / 2.0f);
  viewer.redraw();

  const auto& pins = probe.pins();
  // Six pins on the object, at whole pixels at least 80 px apart.
  std::vector<glm::vec2> placed;
  for (int y = 60; y <= 420 && placed.size() < 6; y += 20) {
    for (int x = 120; x <= 520 && placed.size() < 6; x += 20) {
      bool near = false;
      for (const auto& q : placed) near = near || glm::distance(q, glm::vec2(x, y)) < 80.0f;
      if (near) continue;
      if (viewer.mouse(DD::Image::PUSH, float(x), float(kH - y))) {
        ASSERT_TRUE(viewer.mouse(DD::Image::RELEASE, float(x), float(kH - y)));
        placed.emplace_back(x, y);
      }
    }
  }
  {
    const glm::vec3 pc = math::transform(centre, tool.projection * tool.view * tool.global);
    ASSERT_EQ(pins.pinsCount(), 6u) << "centre at " << pc.x << ", " << pc.y << " radius " << radius
                                    << " faces " << geo.facesCount() << " errors " << viewer.errors().size();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < 6; ++i) {
      const auto& frames = pins.pins()[i].frames();
      ASSERT_TRUE(frames.count(12) && frames.at(12).imgPos().has_value());
      const glm::vec2 from = *frames.at(12).imgPos();
      glm::vec3 p(0.0f);
      ASSERT_TRUE(rg::getSurfacePoint(geo, hx::detail::convert(pins.pins()[i].surfacePoint()), p));
      const glm::vec3 q = math::transform(p, tool.projection * tool.view * truth);
      // Sub-pixel mouse positions: with whole pixels this thin figure's pose
      // is only determined to about a degree by six pins.
      const glm::vec2 to(q.x, q.y);
      viewer.redraw();
      ASSERT_TRUE(viewer.mouse(DD::Image::PUSH, from.x, kH - from.y)) << i;
      ASSERT_TRUE(viewer.mouse(DD::Image::DRAG, to.x, kH - to.y)) << i;
      ASSERT_TRUE(viewer.mouse(DD::Image::RELEASE, to.x, kH - to.y)) << i;
    }
  }
  const glm::mat3 r = glm::mat3(tool.global) * glm::transpose(glm::mat3(truth));
  const float angle = std::acos(std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0f) * 0.5f, -1.0f, 1.0f));
  double worst = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    glm::vec3 p(0.0f);
    ASSERT_TRUE(rg::getSurfacePoint(geo, hx::detail::convert(pins.pins()[i].surfacePoint()), p));
    const glm::vec3 q = math::transform(p, tool.projection * tool.view * tool.global);
    worst = std::max<double>(worst, glm::distance(glm::vec2(q), *pins.pins()[i].frames().at(12).imgPos()));
  }
  EXPECT_LT(worst, 1.0) << "pins left off their points";
  EXPECT_LT(glm::degrees(angle), 0.1f);
  const glm::vec3 c = glm::vec3(tool.global * glm::vec4(centre, 1.0f));
  EXPECT_NEAR(c.z / -depth, 1.0f, 0.002f);
}

}  // namespace
