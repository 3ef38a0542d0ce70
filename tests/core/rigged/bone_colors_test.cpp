/*
 * Checks the colours that generateAffectionsBasedColors gives to points from the bones pulling
 * them. In makeRig a point hangs on one bone at full weight, or on none, so its colour shows that
 * bone's colour directly; a table runs the painting modes over such rigs. The last test gives its
 * points two bones each, to see how the colours blend.
 */
#include "core/rigged/bone_colors.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rigged/rigged_geo.h"
#include "tests/core/rigged/rig_fixtures.h"

namespace rg {
namespace {

using test::makeGeo;
using test::makeMesh;

const glm::vec3 kRed(1, 0, 0);
const glm::vec3 kGreen(0, 1, 0);
const glm::vec3 kBlue(0, 0, 1);
const glm::vec3 kGrey(0.5f, 0.5f, 0.5f);

void expectColor(const glm::vec3& got, const glm::vec3& want) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-5f) << "channel " << c;
}

// Bones 0..n-1 as a chain of nodes (depths 1..n) or as n roots (all depth
// 1), plus `outside` bones carried by no node; point i is pulled by bone i
// alone with weight 1, and one last point by nothing.
RiggedGeo makeRig(int n, bool chain, int outside = 0) {
  const int total = n + outside;
  std::vector<glm::vec3> points;
  // Runs to total inclusive, so there is one point more than bones: makeRig(0, true, 2) has 2
  // bones and 3 points.
  for (int i = 0; i <= total; ++i) points.push_back(glm::vec3(float(i), 0, 0));
  std::vector<Bone> bones;
  for (int b = 0; b < total; ++b)
    bones.push_back(Bone{"b" + std::to_string(b), {glm::mat4(1.0f)}, {{{std::size_t(b), 1.0f}}}});
  GeoNode root("root", glm::mat4(1.0f));
  if (chain) {
    // Built from the deepest bone upwards because addChild copies its argument, so a node must
    // have its subtree before it is attached. With n = 0 this node is never added to the root.
    GeoNode below("b" + std::to_string(n - 1), glm::mat4(1.0f));
    for (int b = n - 2; b >= 0; --b) {
      GeoNode up("b" + std::to_string(b), glm::mat4(1.0f));
      up.addChild(below);
      below = up;
    }
    if (n > 0) root.addChild(below);
  } else {
    for (int b = 0; b < n; ++b) root.addChild(GeoNode("b" + std::to_string(b), glm::mat4(1.0f)));
  }
  return RiggedGeo(makeGeo({makeMesh(points, {})}), bones, root, {}, false);
}

TEST(BoneColors, WithoutBonesEveryPointGetsTheBaseColour) {
  const RiggedGeo rigged(makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}}, {})}), {},
                         GeoNode("root", glm::mat4(1.0f)), {}, false);
  for (const PaintingMode mode : {TwoColors, DepthRainbow, Rainbow}) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(generateAffectionsBasedColors(rigged, mode, kGrey, kRed),
              std::vector<glm::vec3>(2, kGrey));
  }
}

TEST(BoneColors, ModesColourBonesByDepthOrIndex) {
  const glm::vec3 cyan(0, 1, 1);
  const glm::vec3 purple(0.5f, 0, 1);
  // With kBlue as second colour, TwoColors paints odd depths blue and even depths in the base
  // colour. Rainbow over 4 bones turns the hue by 360 / 4 = 90 degrees per index: red, (0.5, 1,
  // 0), cyan, purple. DepthRainbow over 3 depths uses 360 * depth / 3: 120 is green, 240 blue, 360
  // red again. Points without a bone take the base colour.
  const struct {
    const char* name;
    RiggedGeo rig;
    PaintingMode mode;
    glm::vec3 base;
    std::vector<glm::vec3> expected;  // per point; the last point has no bone
  } cases[] = {
      {"two colours alternate along a chain",
       makeRig(3, true),
       TwoColors,
       kGrey,
       {kBlue, kGrey, kBlue, kGrey}},
      {"rainbow steps hue by bone index",
       makeRig(4, false),
       Rainbow,
       kRed,
       {kRed, glm::vec3(0.5f, 1, 0), cyan, purple, kRed}},
      {"depth rainbow steps hue by depth, 360 wraps to red",
       makeRig(3, true),
       DepthRainbow,
       kRed,
       {kGreen, kBlue, kRed, kRed}},
      {"black base has no saturation",
       makeRig(3, false),
       Rainbow,
       glm::vec3(0.0f),
       {glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f)}},
      {"depth rainbow with no bone in the forest stays finite",
       makeRig(0, true, 2),
       DepthRainbow,
       kRed,
       {kRed, kRed, kRed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<glm::vec3> colors =
        generateAffectionsBasedColors(c.rig, c.mode, c.base, kBlue);
    // Stops here on a wrong size, as the loop below indexes both lists.
    ASSERT_EQ(colors.size(), c.expected.size());
    for (std::size_t i = 0; i < colors.size(); ++i) {
      SCOPED_TRACE(i);
      expectColor(colors[i], c.expected[i]);
    }
  }
}

TEST(BoneColors, PointsMixTheirBonesByWeight) {
  // Point 0: half bone 0 (red, depth 1 with TwoColors' second colour) and
  // half bone 1 (depth 2, base colour blue). Point 1: weights adding to 0.5.
  std::vector<Bone> bones = {Bone{"a", {glm::mat4(1.0f)}, {{{0, 0.5f}, {1, 0.25f}}}},
                             Bone{"b", {glm::mat4(1.0f)}, {{{0, 0.5f}, {1, 0.25f}}}}};
  GeoNode a("a", glm::mat4(1.0f));
  a.addChild(GeoNode("b", glm::mat4(1.0f)));
  GeoNode root("root", glm::mat4(1.0f));
  root.addChild(a);
  const RiggedGeo rigged(makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}}, {})}), bones, root, {}, false);
  const std::vector<glm::vec3> colors =
      generateAffectionsBasedColors(rigged, TwoColors, kBlue, kRed);
  expectColor(colors[0], {0.5f, 0, 0.5f});
  // 0.25 red plus 0.25 blue; dividing by the weight sum of 0.5 would give (0.5, 0, 0.5) as for
  // point 0.
  expectColor(colors[1], {0.25f, 0, 0.25f});  // weights are not normalised
}

}  // namespace
}  // namespace rg
