/*
 * Builds small synthetic rigs in memory and hands them to the scene holder knob of a
 * "RigHolderTest" node, so knob tests need no model file. A list of bone specs goes through
 * makeSkeleton to become a rigged geometry, and load passes that to the knob as if a scene had
 * just been read. Tests then look at the result through the knob or its table.
 */
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "ndk/Node.h"
#include "ndk/Table_KnobI.h"
#include "ndk/testing/TestHost.h"
#include "rig/scene_holder_knob.h"

namespace rigtest {

// A bone of a synthetic skeleton: its name, its parent's index in the list
// (-1 for a root) and its local translation.
struct BoneSpec {
  std::string name;
  int parent;
  glm::vec3 offset;
};

// A rigged geometry with one triangle per bone, each pulled fully by its
// bone; bones placed by their local translations below a non-bone root.
inline rg::RiggedGeo makeSkeleton(const std::vector<BoneSpec>& specs) {
  // Local matrices in spec order; the same order is used for the bones, so one index serves both.
  std::vector<glm::mat4> locals;
  std::vector<rg::GeoNode> nodes;
  for (const auto& s : specs) {
    locals.push_back(glm::translate(glm::mat4(1.0f), s.offset));
    nodes.emplace_back(s.name, locals.back());
  }
  // Globals for the rest points and offsets.
  std::vector<glm::mat4> globals(specs.size());
  // One forward pass, so a parent must stand before its children in the list. For chainABC the
  // global heights come out as 0, 1 and 2.
  for (std::size_t i = 0; i < specs.size(); ++i)
    globals[i] = (specs[i].parent < 0 ? glm::mat4(1.0f) : globals[static_cast<std::size_t>(specs[i].parent)]) * locals[i];
  rg::MeshBuilder mb;
  std::vector<rg::Bone> bones(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const glm::vec3 at(globals[i][3]);
    const auto first = static_cast<std::uint32_t>(mb.pointsCount());
    mb.addPoint(at).addPoint(at + glm::vec3(0.2f, 0, 0)).addPoint(at + glm::vec3(0, 0.2f, 0));
    mb.addFace({first, first + 1, first + 2});
    bones[i].name = specs[i].name;
    // The inverse of the rest global: at rest, global times offset is the identity and the points
    // stay where they were built.
    bones[i].offsets = {glm::inverse(globals[i])};
    bones[i].weights = {{{first, 1.0f}, {first + 1, 1.0f}, {first + 2, 1.0f}}};
  }
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  // A std::function, because the lambda has to call itself to build each child's subtree before
  // adding it to its parent.
  std::function<rg::GeoNode(std::size_t)> build = [&](std::size_t i) {
    rg::GeoNode n(specs[i].name, locals[i]);
    for (std::size_t c = 0; c < specs.size(); ++c)
      if (specs[c].parent == static_cast<int>(i)) n.addChild(build(c));
    return n;
  };
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].parent < 0) root.addChild(build(i));
  return rg::RiggedGeo(std::move(geo), bones, root, locals, false);
}

// Roots A (children B, C) and D.
inline std::vector<BoneSpec> forestABCD() {
  return {{"A", -1, {0, 0, 0}}, {"B", 0, {0, 1, 0}}, {"C", 0, {1, 0, 0}}, {"D", -1, {3, 0, 0}}};
}

// A straight chain going up in steps of 1. The second bone's name can be changed to imitate a
// renamed bone in an otherwise equal rig.
inline std::vector<BoneSpec> chainABC(const std::string& second = "B") {
  return {{"A", -1, {0, 0, 0}}, {second, 0, {0, 1, 0}}, {"C", 1, {0, 1, 0}}};
}

class RigHostFixture : public ::testing::Test {
 protected:
  RigHostFixture() {
    host.loadPlugin(RIG_TEST_PLUGIN);
    node = host.createNode("RigHolderTest");
  }

  // Looked up again on each call; the throw turns a missing or differently typed knob into a
  // readable test failure.
  rrg::SceneHolderKnob& holder() {
    auto* k = dynamic_cast<rrg::SceneHolderKnob*>(host.knob(node, "scene_holder"));
    if (!k) throw std::runtime_error("no scene holder knob");
    return *k;
  }
  DD::Image::Table_KnobI& table() { return *holder().bonesTransformationsTable(); }
  // Can be called repeatedly in one test, and each further call acts as a reload on top of the
  // rows already in the table.
  void load(const std::vector<BoneSpec>& specs, const std::vector<rg::Animation>& animations = {}) {
    holder().onSceneReloaded(rg::SceneHolder(makeSkeleton(specs), glm::mat4(1.0f)), animations);
  }
  std::vector<std::string> rowTexts() {
    std::vector<std::string> texts;
    for (int r = 0; r < table().rowCount(); ++r) texts.push_back(table().cellString(r, 0));
    return texts;
  }

  ndk::testing::TestHost host;
  ndk::testing::NodeRef node = nullptr;
};

}  // namespace rigtest
