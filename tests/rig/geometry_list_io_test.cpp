/*
 * Checks that rigs and plain geometry written to a GeometryList come back from parseGeometryList
 * as they went in, and that damaged lists are repaired or refused. A written rig lays out its mesh
 * objects first, then one object per bone, then one node-tree object, and the tests address
 * objects by these numbers. The cache tests read each list twice, with and without the cache,
 * expect equal results and then check the cache's counters. Those counters add up through a test,
 * so adding, removing or moving a read shifts the numbers expected after it.
 */
#include "rig/geometry_list_io.h"

#include <algorithm>
#include <functional>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/skinning.h"

namespace rg {
namespace {

using DD::Image::GeometryList;

// The matrix is translation times rotation, so a point is turned first and moved afterwards; angle
// 0 leaves a pure translation.
glm::mat4 trs(const glm::vec3& t, float angle, const glm::vec3& axis) {
  return glm::rotate(glm::translate(glm::mat4(1.0f), t), angle, axis);
}

// Two meshes: a quad and a triangle with per-point normals and per-vertex
// uvs, and a lone triangle without attributes.
Geo twoMeshes() {
  Geo geo;
  MeshBuilder a;
  a.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({1, 1, 0}).addPoint({0, 1, 0}).addPoint({2, 0, 0});
  a.addFace({0, 1, 2, 3}).addFace({1, 4, 2});
  a.setNormalsAttribute(POINT_BASED, {{0, 0, 1}, {0, 0, 1}, {0, 0.6f, 0.8f}, {0, 0, 1}, {1, 0, 0}});
  // There are seven uvs for the 4 + 3 face corners. Point 1 is a corner of both faces and has uv
  // (1, 0) in the quad but (0.5, 0) in the triangle, so a reader that mixed up points and corners
  // would be noticed.
  a.setUvsAttribute(VERTEX_BASED,
                    {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 0}, {0.75f, 0.25f}, {0.5f, 0.5f}});
  geo.addMesh(a.mesh());
  MeshBuilder b;
  b.addPoint({0, 0, 1}).addPoint({0, 1, 1}).addPoint({1, 0, 1});
  b.addFace({0, 1, 2});
  geo.addMesh(b.mesh());
  return geo;
}

// Three bones over the two meshes (the third pulls mesh 0 only) in a tree
// of five nodes: root -> hips(bone A) -> {spine(bone B) -> head(bone C)},
// plus a non-bone leaf "prop" under the root.
RiggedGeo testRig() {
  // Each bone holds one offset matrix and one list of (point, weight) pairs per mesh. The weights
  // of every point sum to 1: point 0 of mesh 0 gets 0.5 from A and 0.5 from B, the others get 1
  // from a single bone. Keep this when adding influences, since the tests compare rest points
  // recovered from posed ones.
  std::vector<Bone> bones(3);
  bones[0] = {"A", {glm::mat4(1.0f), glm::mat4(1.0f)}, {{{0, 0.5f}, {1, 1.0f}}, {{0, 1.0f}}}};
  bones[1] = {"B",
              {glm::translate(glm::mat4(1.0f), {0, -1, 0}), glm::mat4(1.0f)},
              {{{0, 0.5f}, {2, 1.0f}, {3, 1.0f}}, {{1, 1.0f}, {2, 1.0f}}}};
  bones[2] = {"C", {glm::translate(glm::mat4(1.0f), {-2, 0, 0}), glm::mat4(1.0f)},
              {{{4, 1.0f}}, {}}};
  GeoNode root("root", glm::mat4(1.0f));
  GeoNode hips("A", trs({0, 0.1f, 0}, 0.0f, {0, 0, 1}));
  GeoNode spine("B", trs({0, 1, 0}, 0.0f, {0, 0, 1}));
  GeoNode head("C", trs({1, 0, 0}, 0.0f, {0, 0, 1}));
  // The tree is joined from the leaf upwards, so each node already has its children when it is
  // handed to its parent.
  spine.addChild(head);
  hips.addChild(spine);
  root.addChild(hips);
  root.addChild(GeoNode("prop", glm::translate(glm::mat4(1.0f), {5, 5, 5})));
  // The pose keeps each bone node's translation and adds a rotation to it, so posed points differ
  // from rest points and a test that confused the two would fail.
  std::vector<glm::mat4> locals = {trs({0, 0.1f, 0}, 0.2f, {0, 0, 1}),
                                   trs({0, 1, 0}, -0.3f, {1, 0, 0}),
                                   trs({1, 0, 0}, 0.4f, {0, 1, 0})};
  return RiggedGeo(twoMeshes(), bones, root, locals, false);
}

// Compares matrices exactly and children in order. A failed ASSERT leaves only the current call,
// which is enough to keep child(i) within both child lists.
void expectSameTree(const GeoNode& a, const GeoNode& b) {
  EXPECT_EQ(a.name(), b.name());
  EXPECT_EQ(a.transform(), b.transform()) << a.name();
  ASSERT_EQ(a.childrenCount(), b.childrenCount()) << a.name();
  for (std::size_t i = 0; i < a.childrenCount(); ++i) expectSameTree(a.child(i), b.child(i));
}

// Points may differ by tol, while faces and uvs must match exactly. Of the normals only the layout
// and the count are compared, not the values.
void expectNear(const Geo& a, const Geo& b, float tol) {
  ASSERT_EQ(a.meshesCount(), b.meshesCount());
  for (std::size_t m = 0; m < a.meshesCount(); ++m) {
    SCOPED_TRACE("mesh " + std::to_string(m));
    const Mesh& x = a.mesh(m);
    const Mesh& y = b.mesh(m);
    ASSERT_EQ(x.pointsCount(), y.pointsCount());
    for (std::size_t i = 0; i < x.pointsCount(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(x.point(i)[k], y.point(i)[k], tol);
    ASSERT_EQ(x.facesCount(), y.facesCount());
    // The four-iterator form of std::equal also fails on faces of different lengths, so no
    // separate size check is needed.
    for (std::size_t f = 0; f < x.facesCount(); ++f)
      EXPECT_TRUE(std::equal(x.face(f).begin(), x.face(f).end(), y.face(f).begin(), y.face(f).end()));
    EXPECT_EQ(x.normalsAttribute(), y.normalsAttribute());
    EXPECT_EQ(x.uvsAttribute(), y.uvsAttribute());
    ASSERT_EQ(x.normalsCount(), y.normalsCount());
    ASSERT_EQ(x.uvsCount(), y.uvsCount());
    for (std::size_t i = 0; i < x.uvsCount(); ++i) EXPECT_EQ(x.uv(i), y.uv(i));
  }
}

TEST(GeometryListIo, RiggedGeoSurvivesWriteAndRead) {
  const RiggedGeo rig = testRig();
  const Geo posed = rig.transformed();
  GeometryList list;
  list.add_object(0);  // an earlier object: the writer starts afresh
  writeRiggedGeo(list, rig, posed);
  // Two meshes, three bones and one node tree. Object 2 is therefore the first bone: it has no
  // points, yet its point list must exist.
  ASSERT_EQ(list.size(), 2u + 3u + 1u);
  EXPECT_EQ(list.object(2).points(), 0u);
  EXPECT_NE(list.object(2).point_list(), nullptr);

  const glm::mat4 common = trs({3, 2, 1}, 0.7f, {0, 1, 0});
  rewriteGlobalTransforms(common, list);

  std::vector<std::string> warnings;
  RiggedGeo read;
  // Starts from a matrix that is neither the identity nor the expected one, so a read that left it
  // alone would fail the comparison with common.
  glm::mat4 global(5.0f);
  parseGeometryList(list, false, read, global, &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(global, common);
  ASSERT_EQ(read.bonesCount(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE("bone " + std::to_string(b));
    EXPECT_EQ(read.getBones()[b].name, rig.getBones()[b].name);
    // Names, offsets, weights and local transforms are stored as attributes and must come back
    // exactly; only the points, which pass through skinning, get a tolerance.
    EXPECT_EQ(read.getBones()[b].offsets, rig.getBones()[b].offsets);
    EXPECT_EQ(read.getBones()[b].weights, rig.getBones()[b].weights);
    EXPECT_EQ(read.localTransforms()[b], rig.localTransforms()[b]);
  }
  expectSameTree(read.getNodesTree(), rig.getNodesTree());
  // The points read are the posed ones; the rest pose comes back through
  // inverse skinning, so skinning again gives the written points.
  expectNear(read.transformed(), posed, 1e-5f);
  ASSERT_EQ(read.untransformed().points.size(), rig.untransformed().points.size());
  for (std::size_t i = 0; i < rig.untransformed().points.size(); ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(read.untransformed().points[i][k], rig.untransformed().points[i][k], 1e-5f);
}

TEST(GeometryListIo, PoseRewriteEqualsAWholeWrite) {
  RiggedGeo rig = testRig();
  GeometryList list;
  writeRiggedGeo(list, rig, rig.transformed());
  // A copy taken before the rewrite. It shows later that the rewrite gave list new points while
  // the copy kept its old ones.
  const GeometryList before = list;
  // Bone 1 is B, which pulls points in both meshes, so both mesh objects need new points as well
  // as B's own object a new local transform.
  rig.setLocalTransform(1, trs({0, 1, 0}, 0.9f, {0, 0, 1}));
  ASSERT_TRUE(rewriteRiggedPose(list, rig, rig.transformed()));
  GeometryList whole;
  writeRiggedGeo(whole, rig, rig.transformed());
  ASSERT_EQ(list.size(), whole.size());
  for (unsigned o = 0; o < list.size(); ++o) {
    SCOPED_TRACE(o);
    EXPECT_EQ(*list.object(o).point_list(), *whole.object(o).point_list());
    EXPECT_EQ(list.object(o).primitives(), whole.object(o).primitives());
    const auto& a = list.object(o).get_attribcontext_list();
    const auto& b = whole.object(o).get_attribcontext_list();
    ASSERT_EQ(a.size(), b.size());
    // Attributes are compared pairwise by position, so the rewrite must keep their order as well
    // as their contents.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(*a[i].attribute, *b[i].attribute) << a[i].name;
  }
  // Faces stay shared with the list the rewrite started from.
  EXPECT_EQ(list.object(0).primitive(0), before.object(0).primitive(0));
  EXPECT_NE(*list.object(0).point_list(), *before.object(0).point_list());

  // Another layout is refused untouched.
  GeometryList other;
  // This list has two mesh objects and no bone or node-tree objects, so the rig's six objects do
  // not fit it and the rewrite has to return false.
  writeGeo(other, twoMeshes(), 0x01);
  const GeometryList otherBefore = other;
  EXPECT_FALSE(rewriteRiggedPose(other, rig, rig.transformed()));
  EXPECT_EQ(*other.object(0).point_list(), *otherBefore.object(0).point_list());
}

// The exact counterpart of expectNear: points and normals must be equal without a tolerance,
// because both sides are meant to come from the same arithmetic.
void expectSamePoints(const Geo& a, const Geo& b) {
  ASSERT_EQ(a.meshesCount(), b.meshesCount());
  for (std::size_t m = 0; m < a.meshesCount(); ++m) {
    ASSERT_EQ(a.mesh(m).pointsCount(), b.mesh(m).pointsCount());
    for (std::size_t q = 0; q < a.mesh(m).pointsCount(); ++q)
      EXPECT_EQ(a.mesh(m).point(q), b.mesh(m).point(q)) << "mesh " << m << " point " << q;
    ASSERT_EQ(a.mesh(m).normalsCount(), b.mesh(m).normalsCount());
    for (std::size_t n = 0; n < a.mesh(m).normalsCount(); ++n)
      EXPECT_EQ(a.mesh(m).normal(n), b.mesh(m).normal(n)) << "mesh " << m << " normal " << n;
  }
}

// Reading posed copies of one rig through a layout cache reuses the
// influence layout and reads exactly what a reader without it reads; a
// list whose influences differ is read afresh.
TEST(GeometryListIo, LayoutCacheReadsTheSameRigs) {
  RiggedGeo rig = testRig();
  RestLayoutCache cache;
  // Reads one list with the shared cache and once more without it. The plain read is the
  // reference, so no expected points need to be written down here.
  const auto readBoth = [&cache](const GeometryList& list) {
    RiggedGeo cached;
    RiggedGeo plain;
    glm::mat4 g1(1.0f);
    glm::mat4 g2(1.0f);
    parseGeometryList(list, true, cached, g1, nullptr, &cache);
    parseGeometryList(list, true, plain, g2, nullptr);
    expectSamePoints(cached.transformed(), plain.transformed());
    EXPECT_EQ(cached.untransformed().points, plain.untransformed().points);
    EXPECT_EQ(cached.untransformed().normals, plain.untransformed().normals);
    EXPECT_EQ(cached.untransformed().influencesEnds, plain.untransformed().influencesEnds);
    EXPECT_EQ(cached.untransformed().normalIndices, plain.untransformed().normalIndices);
    // A pose of the read rig: the whole skinning path on both.
    for (std::size_t b = 0; b < cached.bonesCount(); ++b) {
      // The extra transform goes in front of the bone's own local one, which moves every bone away
      // from the pose that was read and forces new skinning from the rest data.
      cached.setLocalTransform(b, trs({0.1f, 0, 0}, 0.3f, {0, 1, 0}) * cached.localTransform(b));
      plain.setLocalTransform(b, trs({0.1f, 0, 0}, 0.3f, {0, 1, 0}) * plain.localTransform(b));
    }
    expectSamePoints(cached.transformed(), plain.transformed());
  };
  for (int pose = 0; pose < 3; ++pose) {
    SCOPED_TRACE(pose);
    // B is turned by -0.3, -0.1 and 0.1 in turn. Offsets and weights stay the same, so the first
    // read builds the layout and the other two reuse it.
    rig.setLocalTransform(1, trs({0, 1, 0}, -0.3f + 0.2f * pose, {1, 0, 0}));
    GeometryList list;
    writeRiggedGeo(list, rig, rig.transformed());
    readBoth(list);
  }
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_EQ(cache.reuses(), 2u);

  // Bone B's second influence on mesh 0 weighs a little more.
  GeometryList list;
  writeRiggedGeo(list, rig, rig.transformed());
  const int boneB = 2 + 1;  // after the two mesh objects
  DD::Image::Attribute* w =
      list.writable_attribute(boneB, DD::Image::Group_Object, AF_W_ATTRIB, DD::Image::FLOAT_ATTRIB);
  ASSERT_NE(w, nullptr);
  // Makes sure that element 1, changed next, exists.
  ASSERT_GT(w->size(), 1u);
  // The weight goes from 1.0 to 1.25. That alone must cause a second build, while the reuse count
  // stays at 2.
  w->flt(1) += 0.25f;
  readBoth(list);
  EXPECT_EQ(cache.builds(), 2u);
  EXPECT_EQ(cache.reuses(), 2u);
}

// Two reads give the same rig, bit for bit: geometry, rest data, bones,
// local transforms and node tree.
void expectSameRead(const RiggedGeo& a, const RiggedGeo& b) {
  expectSamePoints(a.transformed(), b.transformed());
  // The loop is bounded by both mesh counts because a failed ASSERT inside expectSamePoints
  // returns only from that helper and this function carries on.
  for (std::size_t m = 0; m < a.transformed().meshesCount() && m < b.transformed().meshesCount();
       ++m) {
    const Mesh& x = a.transformed().mesh(m);
    const Mesh& y = b.transformed().mesh(m);
    ASSERT_EQ(x.facesCount(), y.facesCount()) << "mesh " << m;
    for (std::size_t f = 0; f < x.facesCount(); ++f)
      EXPECT_TRUE(std::equal(x.face(f).begin(), x.face(f).end(), y.face(f).begin(),
                             y.face(f).end()))
          << "mesh " << m << " face " << f;
  }
  const auto& ra = a.untransformed();
  const auto& rb = b.untransformed();
  EXPECT_EQ(ra.points, rb.points);
  EXPECT_EQ(ra.normals, rb.normals);
  EXPECT_EQ(ra.influencesEnds, rb.influencesEnds);
  // The sizes must agree before the loop, which indexes both influence lists with the same k.
  ASSERT_EQ(ra.influences.size(), rb.influences.size());
  for (std::size_t k = 0; k < ra.influences.size(); ++k) {
    EXPECT_EQ(ra.influences[k].skinIdx, rb.influences[k].skinIdx) << k;
    EXPECT_EQ(ra.influences[k].weight, rb.influences[k].weight) << k;
  }
  EXPECT_EQ(ra.skinOffsets, rb.skinOffsets);
  EXPECT_EQ(ra.skinBones, rb.skinBones);
  EXPECT_EQ(ra.normalIndices, rb.normalIndices);
  ASSERT_EQ(a.bonesCount(), b.bonesCount());
  for (std::size_t i = 0; i < a.bonesCount(); ++i) {
    EXPECT_EQ(a.getBones()[i].name, b.getBones()[i].name);
    EXPECT_EQ(a.getBones()[i].offsets, b.getBones()[i].offsets);
    EXPECT_EQ(a.getBones()[i].weights, b.getBones()[i].weights);
  }
  EXPECT_EQ(a.localTransforms(), b.localTransforms());
  expectSameTree(a.getNodesTree(), b.getNodesTree());
}

// A rig like testRig() with other bones (same tree and meshes).
RiggedGeo withBones(const RiggedGeo& rig, std::vector<Bone> bones) {
  // Bones that rig does not know keep the identity as their local transform.
  std::vector<glm::mat4> locals(bones.size(), glm::mat4(1.0f));
  // Local transforms are matched by bone name, not by index, so a bone that changed its place in
  // the list still keeps its pose.
  for (std::size_t b = 0; b < bones.size(); ++b)
    if (rig.boneExists(bones[b].name)) locals[b] = rig.localTransform(rig.boneIdx(bones[b].name));
  // The bones are moved away only here, after the loop above has finished reading their names.
  return RiggedGeo(twoMeshes(), std::move(bones), rig.getNodesTree(), locals, false);
}

// Reads through a read cache equal plain reads, whatever changed between
// them; bones are taken from the cache only while every bone object holds
// the bytes of the last read (its local transform aside), and then the
// layout skips comparing them.
TEST(GeometryListIo, ReadCacheTakesBonesOnlyFromUnchangedBytes) {
  RiggedGeo rig = testRig();
  GeometryListReadCache cache;
  const auto readBoth = [&cache](const GeometryList& list) {
    RiggedGeo cached;
    RiggedGeo plain;
    // Both matrices start from the same value, so they also compare equal when a read leaves the
    // caller's matrix alone.
    glm::mat4 g1(2.0f);
    glm::mat4 g2(2.0f);
    // Warnings are compared too: a bone taken from the cache must not lose the notes that a plain
    // read gives.
    std::vector<std::string> w1;
    std::vector<std::string> w2;
    parseGeometryList(list, true, cached, g1, &w1, cache);
    parseGeometryList(list, true, plain, g2, &w2);
    expectSameRead(cached, plain);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(w1, w2);
    for (std::size_t b = 0; b < cached.bonesCount(); ++b) {
      cached.setLocalTransform(b, trs({0.1f, 0, 0}, 0.3f, {0, 1, 0}) * cached.localTransform(b));
      plain.setLocalTransform(b, trs({0.1f, 0, 0}, 0.3f, {0, 1, 0}) * plain.localTransform(b));
    }
    expectSamePoints(cached.transformed(), plain.transformed());
  };
  // Changes the captured rig as well as returning a list. Cases that later write rig.transformed()
  // therefore use the angle of the latest call.
  const auto posed = [&rig](float angle) {
    rig.setLocalTransform(1, trs({0, 1, 0}, angle, {1, 0, 0}));
    GeometryList list;
    writeRiggedGeo(list, rig, rig.transformed());
    return list;
  };
  for (int pose = 0; pose < 3; ++pose) {
    SCOPED_TRACE(pose);
    readBoth(posed(-0.3f + 0.2f * float(pose)));
  }
  // Three reads: the first fills the cache, the next two find unchanged bone bytes, since only B's
  // local transform differs between the poses.
  EXPECT_EQ(cache.boneReuses(), 2u);
  EXPECT_EQ(cache.layout().builds(), 1u);
  EXPECT_EQ(cache.layout().reuses(), 2u);

  const int boneA = 2;  // after the two mesh objects
  const int boneB = 3;
  using DD::Image::Group_Object;
  const auto attribute = [](GeometryList& list, int object, const char* name,
                            DD::Image::AttribType type) {
    DD::Image::Attribute* a = list.writable_attribute(object, Group_Object, name, type);
    EXPECT_NE(a, nullptr);
    return a;
  };
  // One change made in place to a copy of the base list, with the cache behaviour expected of the
  // read that follows.
  struct Case {
    const char* name;
    bool bonesReused;  // the bone objects' bytes stay
    std::function<void(GeometryList&)> change;
  };
  // These variants are captured by reference in the cases below, so they have to outlive that
  // table.
  std::vector<Bone> fewer = rig.getBones();
  fewer.pop_back();
  std::vector<Bone> swapped = rig.getBones();
  std::swap(swapped[0], swapped[1]);
  // At this point the rig still has the last pose of the loop, about -0.3 + 0.2 * 2 = 0.1, the
  // angle that the base list gets too.
  Geo turned = rig.transformed();
  {
    auto face = turned.mesh(0).face(0);
    std::reverse(face.begin(), face.end());
  }
  const std::vector<Case> cases = {
      {"a weight", false,
       [&](GeometryList& l) { attribute(l, boneB, AF_W_ATTRIB, DD::Image::FLOAT_ATTRIB)->flt(1) += 0.25f; }},
      {"a point index", false,
       [&](GeometryList& l) { attribute(l, boneA, AF_P_ATTRIB, DD::Image::INT_ATTRIB)->integer(0) = 2; }},
      {"a mesh index", false,
       [&](GeometryList& l) {
         auto* m = attribute(l, boneA, AF_M_ATTRIB, DD::Image::INT_ATTRIB);
         // Turns mesh 0 into 1 or the reverse, so the index stays valid and the bone is not
         // skipped for a reason other than the changed bytes.
         m->integer(0) = 1 - m->integer(0);  // point 0 exists in both meshes
       }},
      {"an offset", false,
       [&](GeometryList& l) {
         attribute(l, boneB, OFFSETS_ATTRIB, DD::Image::MATRIX4_ATTRIB)->matrix4(0)[3][0] += 1.0f;
       }},
      {"a bone's name", false,
       [&](GeometryList& l) {
         attribute(l, boneB, BONE_NAME_ATTRIB, DD::Image::STD_STRING_ATTRIB)->stdstring(0) = "Z";
       }},
      {"one bone fewer", false,
       [&](GeometryList& l) {
         // The bone objects differ in number here, so comparing objects one by one is not enough
         // to accept the cached bones.
         const RiggedGeo other = withBones(rig, fewer);
         writeRiggedGeo(l, other, rig.transformed());
       }},
      {"two bones swapped", false,
       [&](GeometryList& l) {
         // The same bones in another order: taking them by position from the cache would give A's
         // influences to B.
         const RiggedGeo other = withBones(rig, swapped);
         writeRiggedGeo(l, other, rig.transformed());
       }},
      {"a bone's influence out of its mesh", false,
       [&](GeometryList& l) { attribute(l, boneA, AF_P_ATTRIB, DD::Image::INT_ATTRIB)->integer(1) = 99; }},
      {"a face turned", true, [&](GeometryList& l) { writeRiggedGeo(l, rig, turned); }},
      {"one point more", true,
       [&](GeometryList& l) { l.writable_points(1)->push_back(DD::Image::Vector3(3, 3, 3)); }},
      {"rest data: a point moved", true,
       [&](GeometryList& l) { (*l.writable_points(0))[2].x += 0.5f; }},
      {"a local transform", true,
       [&](GeometryList& l) {
         // Local transforms do not count among the bytes compared, so the bones are reused, but
         // the new transform must still reach the rig that is read.
         attribute(l, boneA, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB)->matrix4(0)[3][1] += 1.0f;
       }},
  };
  const GeometryList base = posed(0.1f);
  // Puts the bytes of the base list into the cache, which every case below expects to find when it
  // starts.
  readBoth(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeometryList changed = base;
    c.change(changed);
    // Expectations are relative to this count, so cases can be added or reordered without
    // adjusting numbers.
    const std::size_t before = cache.boneReuses();
    readBoth(changed);
    // With unchanged bone bytes the count rises by one; otherwise the cache now holds the bones of
    // the changed list.
    EXPECT_EQ(cache.boneReuses(), before + (c.bonesReused ? 1u : 0u));
    // Back to the base list: its bones again, read afresh after a change.
    readBoth(base);
    // After a weight change the base bytes differ from the cached ones again, giving before + 0.
    // After a turned face both reads reuse, giving before + 2. Either way the cache ends up
    // holding the base list for the next case.
    EXPECT_EQ(cache.boneReuses(), before + (c.bonesReused ? 2u : 0u));
  }

  // A build through the layout between two reads of the same bytes: the
  // second read's bones are still compared with the layout's (which holds
  // other weights now) and read right.
  readBoth(base);
  std::vector<Bone> reweighted = rig.getBones();
  // B's weight on point 0 of mesh 0 goes from 0.5 to 1.0, enough to make the layout differ from
  // that of the base list.
  reweighted[1].weights[0][0].second += 0.5f;
  {
    GeometryList other;
    writeRiggedGeo(other, withBones(rig, reweighted), rig.transformed());
    RiggedGeo read;
    glm::mat4 g(1.0f);
    // Passes only the layout, not the whole read cache. The layout is rebuilt for other, while the
    // cache still remembers the bone bytes of base.
    parseGeometryList(other, true, read, g, nullptr, &cache.layout());
  }
  const std::size_t builds = cache.layout().builds();
  readBoth(base);
  // The bone bytes match the last cached read, but the layout no longer belongs to them. Skipping
  // the comparison here would skin base with the other weights, so one more build is required.
  EXPECT_EQ(cache.layout().builds(), builds + 1);

  // clear(): everything read afresh.
  const std::size_t reuses = cache.boneReuses();
  cache.clear();
  readBoth(base);
  // clear() does not reset the counters; an unchanged count means that this read took no bones
  // from the cache.
  EXPECT_EQ(cache.boneReuses(), reuses);
}

// Reads of the same bone bytes share one bone list with the cache; a rig
// that scales its bones scales a copy, so the next read from the cache
// still gets the bones as written.
TEST(GeometryListIo, ReadCacheSharesBonesThatNoReadChanges) {
  RiggedGeo rig = testRig();
  GeometryList list;
  writeRiggedGeo(list, rig, rig.transformed());
  GeometryListReadCache cache;
  // Every call goes through the one cache, and the rig is returned by value so that several
  // results can be held side by side.
  const auto read = [&cache](const GeometryList& from) {
    RiggedGeo out;
    glm::mat4 g(1.0f);
    parseGeometryList(from, true, out, g, nullptr, cache);
    return out;
  };
  RiggedGeo first = read(list);
  const RiggedGeo second = read(list);
  EXPECT_EQ(cache.boneReuses(), 1u);
  EXPECT_EQ(second.sharedBones(), first.sharedBones());
  // Scaling must detach first from the shared bone list, since second and the cache still use it.
  first.applyScale(2.0f);
  EXPECT_NE(first.sharedBones(), second.sharedBones());
  RiggedGeo plain;
  glm::mat4 g(1.0f);
  parseGeometryList(list, true, plain, g);
  // Read after the scaling: second shows that an existing rig kept its bones, third shows that the
  // cache's own copy did.
  const RiggedGeo third = read(list);
  EXPECT_EQ(cache.boneReuses(), 2u);
  for (const RiggedGeo* r : {&second, &third}) {
    ASSERT_EQ(r->bonesCount(), plain.bonesCount());
    for (std::size_t b = 0; b < plain.bonesCount(); ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(r->getBones()[b].offsets, plain.getBones()[b].offsets);
      EXPECT_EQ(r->getBones()[b].weights, plain.getBones()[b].weights);
    }
  }
  expectSameRead(third, plain);
  // The scaled rig moved its bones' translations: a write of it is not
  // the list read.
  EXPECT_NE(first.getBones()[1].offsets[0], plain.getBones()[1].offsets[0]);
}

// Faces come from the cache only for a mesh object that lists the very
// primitives of the last read; the result is always a plain read's.
TEST(GeometryListIo, ReadCacheTakesFacesOnlyFromTheSamePrimitives) {
  RiggedGeo rig = testRig();
  GeometryListReadCache cache;
  // Compares full reads, so cached faces are checked together with the points and bones read
  // around them.
  const auto readBoth = [&cache](const GeometryList& list) {
    RiggedGeo cached;
    RiggedGeo plain;
    glm::mat4 g1(1.0f);
    glm::mat4 g2(1.0f);
    parseGeometryList(list, true, cached, g1, nullptr, cache);
    parseGeometryList(list, true, plain, g2, nullptr);
    expectSameRead(cached, plain);
  };
  GeometryList first;
  writeRiggedGeo(first, rig, rig.transformed());
  readBoth(first);
  // Nothing was cached before the first read. The counter goes up by one per mesh, so a full reuse
  // of this rig adds 2.
  EXPECT_EQ(cache.faceReuses(), 0u);

  // The same primitives, other points (the host shares them between copies).
  GeometryList moved = first;
  // Copies of a list share their primitives, and writable_points changes the points of moved
  // without touching those of first.
  for (unsigned o = 0; o < 2; ++o)
    for (auto& p : *moved.writable_points(static_cast<int>(o))) p.y += 0.75f;
  readBoth(moved);
  EXPECT_EQ(cache.faceReuses(), 2u);

  // The same primitives over fewer points: a face names a missing point,
  // with faces from the cache as without; the caller's rig stays.
  GeometryList shrunk = moved;
  // Mesh 1 goes from three points to two while its only face still names point 2.
  shrunk.writable_points(1)->pop_back();
  {
    // Starts with three bones so that the check after the throw can tell an untouched rig from an
    // emptied one.
    RiggedGeo cached = testRig();
    RiggedGeo plain;
    glm::mat4 g(1.0f);
    EXPECT_THROW(parseGeometryList(shrunk, true, cached, g, nullptr, cache), GeometryListError);
    EXPECT_THROW(parseGeometryList(shrunk, true, plain, g, nullptr), GeometryListError);
    EXPECT_EQ(cached.bonesCount(), 3u);
    // Both meshes count as reused, from 2 to 4, although the read throws: cached faces must still
    // be checked against the number of points of the list at hand.
    EXPECT_EQ(cache.faceReuses(), 4u);
  }
  readBoth(moved);
  EXPECT_EQ(cache.faceReuses(), 6u);

  // Mesh 0's primitives replaced by the same faces turned round: read again.
  GeometryList turned = moved;
  std::vector<std::vector<unsigned>> faces;
  // The corners are copied out before the primitives are deleted, because the new polygons are
  // built from them.
  for (unsigned i = 0; i < turned.object(0).primitives(); ++i) {
    std::vector<unsigned> face;
    turned.object(0).primitive(i)->face_vertices(0, face);
    std::reverse(face.begin(), face.end());
    faces.push_back(face);
  }
  turned.delete_primitives(0);
  for (const auto& face : faces) {
    // Each polygon is created here and handed to the list; this code does not delete it.
    auto* polygon = new DD::Image::Polygon(static_cast<unsigned>(face.size()), true);
    for (unsigned k = 0; k < face.size(); ++k) polygon->vertex(k) = face[k];
    turned.add_primitive(0, polygon);
  }
  readBoth(turned);
  EXPECT_EQ(cache.faceReuses(), 7u);  // mesh 1 only

  // A list written afresh: equal faces in new primitives are read again.
  GeometryList rewritten;
  writeRiggedGeo(rewritten, rig, rig.transformed());
  readBoth(rewritten);
  // The faces are equal to the ones read before, but identity of the primitives decides, so
  // neither mesh is reused and the count stays at 7.
  EXPECT_EQ(cache.faceReuses(), 7u);
  readBoth(rewritten);
  // The previous read cached the new primitives, so this one adds two again.
  EXPECT_EQ(cache.faceReuses(), 9u);

  // A list of one mesh lets the faces kept for mesh 1 go: read again after.
  readBoth(rewritten);
  EXPECT_EQ(cache.faceReuses(), 11u);
  {
    GeometryList oneMesh;
    Geo first;
    first.addMesh(rig.transformed().mesh(0));
    // writeGeo makes new primitives for mesh 0 as well, so after this read the cache holds nothing
    // that belongs to rewritten.
    writeGeo(oneMesh, first, DD::Image::Mask_Primitives);
    readBoth(oneMesh);
  }
  readBoth(rewritten);
  // No reuse for either mesh: mesh 0 was replaced by the single-mesh list and mesh 1 was let go.
  EXPECT_EQ(cache.faceReuses(), 11u);

  cache.clear();
  readBoth(rewritten);
  EXPECT_EQ(cache.faceReuses(), 11u);
}

// A bone whose bytes stay while its mesh loses the point it pulls: skipped
// on that read although its bones come from the cache, kept again on the
// next, always as a plain read has it.
TEST(GeometryListIo, ReadCacheFollowsBonesLeftOutByShorterMeshes) {
  MeshBuilder mb;
  mb.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
  Geo geo;
  geo.addMesh(mb.mesh());
  std::vector<Bone> bones(2);
  bones[0] = {"near", {glm::mat4(1.0f)}, {{{0, 1.0f}, {1, 1.0f}}}};
  // This bone pulls point 2 alone, the point removed from shorter, while the other bone needs only
  // points 0 and 1.
  bones[1] = {"far", {glm::translate(glm::mat4(1.0f), {0, 0, 1})}, {{{2, 1.0f}}}};
  GeoNode root("root", glm::mat4(1.0f));
  root.addChild(GeoNode("near", glm::mat4(1.0f)));
  root.addChild(GeoNode("far", glm::mat4(1.0f)));
  const RiggedGeo rig(geo, bones, root, {trs({0, 0, 0}, 0.2f, {0, 0, 1}), glm::mat4(1.0f)}, false);
  GeometryList full;
  writeRiggedGeo(full, rig, rig.transformed());
  GeometryList shorter = full;
  // Only the points change; the bone objects keep their bytes, so "far" now names a point that is
  // missing.
  shorter.writable_points(0)->pop_back();

  GeometryListReadCache cache;
  // The order covers each change of length in both directions and one repeat of the same list.
  for (const GeometryList* list : {&full, &shorter, &full, &full, &shorter}) {
    SCOPED_TRACE(list == &full ? "all points" : "one point fewer");
    RiggedGeo cached;
    RiggedGeo plain;
    glm::mat4 g1(1.0f);
    glm::mat4 g2(1.0f);
    std::vector<std::string> w1;
    std::vector<std::string> w2;
    parseGeometryList(*list, false, cached, g1, &w1, cache);
    parseGeometryList(*list, false, plain, g2, &w2);
    expectSameRead(cached, plain);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(cached.bonesCount(), list == &full ? 2u : 1u);
  }
  // Five reads with identical bone bytes give four reuses, also across the reads that leave "far"
  // out. The cache must therefore keep the bones as stored, not as filtered for one mesh.
  EXPECT_EQ(cache.boneReuses(), 4u);
}

// A list long enough to be read in runs on the worker pool gives its faces
// in list order, whatever their sizes.
TEST(GeometryListIo, LongFaceListsReadInOrder) {
  MeshBuilder b;
  const std::uint32_t points = 1000;
  for (std::uint32_t p = 0; p < points; ++p) b.addPoint({float(p), float(p % 7), 0.0f});
  std::vector<std::vector<std::uint32_t>> faces;
  for (std::uint32_t f = 0; f < 70000; ++f) {
    std::vector<std::uint32_t> face;
    // Face sizes run 3, 6, 5, 4 and repeat, so the place of a face's corners cannot be had by
    // multiplying its number. Face 1, for example, has corners 13, 114, 215, 316, 417 and 518. The
    // corners of one face never repeat, as 5 * 101 is below 1000.
    for (std::uint32_t k = 0; k < 3 + (f * 7) % 4; ++k) face.push_back((f * 13 + k * 101) % points);
    b.addFace(face);
    faces.push_back(face);
  }
  Geo geo;
  geo.addMesh(b.mesh());
  GeometryList list;
  writeGeo(list, geo, DD::Image::Mask_Primitives);
  RiggedGeo read;
  glm::mat4 global(1.0f);
  parseGeometryList(list, false, read, global);
  const Mesh& mesh = read.transformed().mesh(0);
  ASSERT_EQ(mesh.facesCount(), faces.size());
  // ASSERT stops at the first wrong face, where EXPECT could report up to 70000 of them.
  for (std::size_t f = 0; f < faces.size(); ++f)
    ASSERT_TRUE(std::equal(mesh.face(f).begin(), mesh.face(f).end(), faces[f].begin(),
                           faces[f].end()))
        << "face " << f;
}

TEST(GeometryListIo, EmptyListIsTheEmptyRig) {
  GeometryList list;
  // The output starts filled, so the test also shows that an empty list replaces the old meshes,
  // bones and tree instead of leaving them.
  RiggedGeo read = testRig();
  glm::mat4 global(3.0f);
  parseGeometryList(list, true, read, global);
  EXPECT_EQ(read.transformed().meshesCount(), 0u);
  EXPECT_EQ(read.bonesCount(), 0u);
  EXPECT_EQ(read.getNodesTree().name(), "");
  EXPECT_EQ(read.getNodesTree().childrenCount(), 0u);
  // With no objects the matrix becomes the identity; the value passed in does not survive.
  EXPECT_EQ(global, glm::mat4(1.0f));
}

TEST(GeometryListIo, PerPointNormalsWinOverPerVertexOnes) {
  GeometryList list;
  writeGeo(list, twoMeshes(), DD::Image::Mask_Primitives);
  auto* v = list.writable_attribute(0, DD::Image::Group_Vertices, "N", DD::Image::NORMAL_ATTRIB);
  // The second "N" gets one entry per face corner, the right length for its group, so it is not
  // passed over merely for having a wrong size.
  v->resize(list.object(0).vertices());
  RiggedGeo read;
  glm::mat4 global(1.0f);
  parseGeometryList(list, false, read, global);
  EXPECT_EQ(read.transformed().mesh(0).normalsAttribute(), POINT_BASED);
  // Point 2 has the one normal that leans in y, which identifies the per-point values as the ones
  // that were read.
  EXPECT_EQ(read.transformed().mesh(0).normal(2), glm::vec3(0, 0.6f, 0.8f));
}

TEST(GeometryListIo, WriteGeoFollowsTheRebuildMask) {
  const Geo geo = twoMeshes();
  GeometryList whole;
  // A rig without bones, written whole, serves as the reference for the mesh objects that writeGeo
  // has to produce.
  writeRiggedGeo(whole, RiggedGeo(geo, {}, GeoNode("", glm::mat4(1.0f)), {}, false), geo);

  GeometryList list;
  writeGeo(list, geo, 0x01);
  ASSERT_EQ(list.size(), 2u);  // meshes only: no node-tree object
  for (unsigned o = 0; o < 2; ++o) {
    EXPECT_EQ(*list.object(o).point_list(), *whole.object(o).point_list());
    EXPECT_EQ(list.object(o).primitives(), whole.object(o).primitives());
    EXPECT_EQ(list.object(o).get_attribcontext_list().size(),
              whole.object(o).get_attribcontext_list().size());
  }

  Geo moved = geo;
  moved.mesh(1).point(2) = {7, 8, 9};
  // Updates the existing objects: the point moves, the object count stays at two and the face is
  // still there.
  writeGeo(list, moved, 0x04);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ((*list.object(1).point_list())[2], DD::Image::Vector3(7, 8, 9));
  EXPECT_EQ(list.object(1).primitives(), 1u);

  const GeometryList before = list;
  // geo has the old position of the point and list the moved one, so with an empty mask the moved
  // point must stay.
  writeGeo(list, geo, 0);
  EXPECT_EQ(*list.object(1).point_list(), *before.object(1).point_list());
}

TEST(GeometryListIo, PlainObjectsWithDifferentMatricesAreMovedIntoWorld) {
  GeometryList list;
  writeGeo(list, twoMeshes(), 0x01);
  // Only object 1 gets this matrix, so the objects have no common transform that could be returned
  // separately.
  list.object(1).matrix = DD::Image::Matrix4(glm::translate(glm::mat4(1.0f), {0, 0, 10}));
  RiggedGeo read;
  const glm::mat4 callers = trs({1, 2, 3}, 0.1f, {1, 0, 0});
  glm::mat4 global = callers;
  parseGeometryList(list, false, read, global);
  // With differing matrices the caller's value is left as it was, because the transforms have gone
  // into the points.
  EXPECT_EQ(global, callers);
  // The point (0, 0, 1) moved by 10 along z gives (0, 0, 11), while mesh 0 stays where it was.
  EXPECT_EQ(read.transformed().mesh(1).point(0), glm::vec3(0, 0, 11));
  EXPECT_EQ(read.transformed().mesh(0).point(1), glm::vec3(1, 0, 0));
  EXPECT_EQ(read.bonesCount(), 0u);
}

TEST(GeometryListIo, RewritePBNormalsLeavesPerVertexNormalsAlone) {
  Geo geo;
  MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2});
  b.setNormalsAttribute(VERTEX_BASED, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
  geo.addMesh(b.mesh());
  GeometryList list;
  writeGeo(list, geo, 0x01);
  const GeometryList before = list;
  // Having nothing to rewrite counts as success; false is for lists that do not fit the geometry.
  EXPECT_TRUE(rewritePBNormals(geo, list));
  ASSERT_EQ(list.object(0).get_attribcontext_list().size(),
            before.object(0).get_attribcontext_list().size());
  EXPECT_EQ(*list.object(0).get_group_attribute(DD::Image::Group_Vertices, "N"),
            *before.object(0).get_group_attribute(DD::Image::Group_Vertices, "N"));
  // The rewrite must not add a per-point "N" either, since per-point normals win over per-vertex
  // ones when the list is read.
  EXPECT_EQ(list.object(0).get_group_attribute(DD::Image::Group_Points, "N"), nullptr);
}

TEST(GeometryListIo, NodeTreeOfOneNode) {
  GeometryList list;
  appendNodesTree(list, GeoNode("only", glm::mat4(2.0f)));
  const auto* parents = list.object(0).get_group_attribute(DD::Image::Group_Object, NODE_PARENTS_ATTRIB);
  ASSERT_NE(parents, nullptr);
  ASSERT_EQ(parents->size(), 1u);
  // -1 marks a node without a parent; other entries are indices into the same node list.
  EXPECT_EQ(parents->integer(0), -1);
}

// Upstream lists are outside input: each damage below is repaired or
// refused with a description, never a crash.
TEST(GeometryListIo, DamagedBoneAndNodeObjectsAreSkippedWithAWarning) {
  const RiggedGeo rig = testRig();
  // Besides the damage, a case states how many bones remain and whether the node tree survives. A
  // damaged bone costs only itself, and a damaged tree leaves all three bones.
  struct Case {
    const char* name;
    std::function<void(GeometryList&)> damage;
    std::size_t bones;
    bool treeKept;
  };
  const int bone0 = 2, tree = 5;
  const std::vector<Case> cases = {
      {"missing offsets", [&](GeometryList& l) {
         // The accessor gives a const list, and this case needs an attribute gone altogether
         // rather than emptied, hence the cast.
         auto& attrs = const_cast<std::vector<DD::Image::AttribContext>&>(
             l.object(bone0).get_attribcontext_list());
         attrs.erase(std::remove_if(attrs.begin(), attrs.end(),
                                    [](const auto& a) { return a.name == OFFSETS_ATTRIB; }),
                     attrs.end());
       }, 2, true},
      {"mistyped weights", [&](GeometryList& l) {
         // Asking for the attribute under another element type is the damage itself, so the
         // returned pointer is not used.
         l.writable_attribute(bone0, DD::Image::Group_Object, AF_W_ATTRIB, DD::Image::INT_ATTRIB);
       }, 2, true},
      {"mesh index beyond the offsets", [&](GeometryList& l) {
         // The bone has offsets for meshes 0 and 1, so 2 is the first index out of range.
         l.writable_attribute(bone0, DD::Image::Group_Object, AF_M_ATTRIB, DD::Image::INT_ATTRIB)
             ->integer(0) = 2;
       }, 2, true},
      {"negative point index", [&](GeometryList& l) {
         l.writable_attribute(bone0, DD::Image::Group_Object, AF_P_ATTRIB, DD::Image::INT_ATTRIB)
             ->integer(1) = -4;
       }, 2, true},
      {"point index beyond its mesh", [&](GeometryList& l) {
         l.writable_attribute(bone0, DD::Image::Group_Object, AF_P_ATTRIB, DD::Image::INT_ATTRIB)
             ->integer(1) = 99;
       }, 2, true},
      {"influence lists of different lengths", [&](GeometryList& l) {
         // Bone A has three influences, two in mesh 0 and one in mesh 1, so mesh indices and
         // weights now outnumber the point indices.
         l.writable_attribute(bone0, DD::Image::Group_Object, AF_P_ATTRIB, DD::Image::INT_ATTRIB)
             ->resize(1);
       }, 2, true},
      {"parent out of range", [&](GeometryList& l) {
         // The tree has five nodes, so no node 17 exists to be the parent.
         l.writable_attribute(tree, DD::Image::Group_Object, NODE_PARENTS_ATTRIB, DD::Image::INT_ATTRIB)
             ->integer(3) = 17;
       }, 3, false},
      {"node attributes of different lengths", [&](GeometryList& l) {
         l.writable_attribute(tree, DD::Image::Group_Object, NODE_TRANSFORMS_ATTRIB,
                              DD::Image::MATRIX4_ATTRIB)->resize(2);
       }, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeometryList list;
    writeRiggedGeo(list, rig, rig.transformed());
    c.damage(list);
    std::vector<std::string> warnings;
    RiggedGeo read;
    glm::mat4 global(1.0f);
    ASSERT_NO_THROW(parseGeometryList(list, false, read, global, &warnings));
    EXPECT_EQ(read.bonesCount(), c.bones);
    EXPECT_FALSE(warnings.empty());
    // When the tree is refused the root has an empty name, as it has after reading an empty list.
    EXPECT_EQ(read.getNodesTree().name(), c.treeKept ? "root" : "");
    EXPECT_EQ(read.transformed().meshesCount(), 2u);
  }
}

// With many influences the bone objects are read on the worker pool: the
// bones still come in list order with their own influences, and damaged
// ones are skipped with their warnings in list order.
TEST(GeometryListIo, ManyInfluencesAreReadInListOrder) {
  const std::size_t points = 30000;
  MeshBuilder mb;
  for (std::size_t i = 0; i < points; ++i) mb.addPoint({float(i % 100), float(i / 100), 0.0f});
  for (std::uint32_t i = 0; i + 2 < points; i += 3) mb.addFace({i, i + 1, i + 2});
  Geo geo;
  geo.addMesh(mb.mesh());
  std::vector<Bone> bones(6);
  GeoNode root("root", glm::mat4(1.0f));
  for (std::size_t b = 0; b < bones.size(); ++b) {
    bones[b].name = "bone" + std::to_string(b);
    bones[b].offsets = {glm::translate(glm::mat4(1.0f), {float(b), 0, 0})};
    bones[b].weights.resize(1);
    // Bone b pulls every second point from b on, about 15000 points each and 90000 in all. The
    // start and the weight, 0.25 + 0.01 * b, differ from bone to bone, so swapped results would
    // show.
    for (std::size_t i = b; i < points; i += 2)
      bones[b].weights[0].push_back({i, 0.25f + 0.01f * b});
    root.addChild(GeoNode(bones[b].name, glm::mat4(1.0f)));
  }
  const RiggedGeo rig(geo, bones, root, {}, false);
  GeometryList list;
  writeRiggedGeo(list, rig, rig.transformed());
  // Bones 1 and 4 (objects 2 and 5) damaged.
  list.writable_attribute(2, DD::Image::Group_Object, AF_P_ATTRIB, DD::Image::INT_ATTRIB)
      ->resize(3);
  // The geometry has one mesh, so mesh index 3 is out of range for this influence.
  list.writable_attribute(5, DD::Image::Group_Object, AF_M_ATTRIB, DD::Image::INT_ATTRIB)
      ->integer(7) = 3;
  std::vector<std::string> warnings;
  RiggedGeo read;
  glm::mat4 global(1.0f);
  parseGeometryList(list, false, read, global, &warnings);
  ASSERT_EQ(read.bonesCount(), 4u);
  // Indices of the undamaged bones in the original list; the bones read close up over the gaps at
  // 1 and 4.
  const std::size_t kept[] = {0, 2, 3, 5};
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(read.getBones()[k].name, bones[kept[k]].name);
    EXPECT_EQ(read.getBones()[k].weights, bones[kept[k]].weights);
    EXPECT_EQ(read.getBones()[k].offsets, bones[kept[k]].offsets);
  }
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 can match only at the start of the string, so this is a test for a
  // prefix.
  EXPECT_EQ(warnings[0].rfind("object 2: bone skipped", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("object 5: bone skipped", 0), 0u) << warnings[1];
}

// Notes come in list order however the objects are read: meshes, bones
// (many influences: read on the worker pool while the meshes are read) and
// the node tree; with and without a read cache.
TEST(GeometryListIo, NotesFollowTheListOrder) {
  const std::uint32_t n = 40000;
  MeshBuilder big;
  for (std::uint32_t p = 0; p < n; ++p) big.addPoint({float(p), 0.0f, 0.0f});
  Geo geo;
  geo.addMesh(big.mesh());
  geo.addMesh(twoMeshes().mesh(1));
  std::vector<Bone> bones(3);
  for (std::size_t b = 0; b < bones.size(); ++b) {
    bones[b].name = "b" + std::to_string(b);
    bones[b].offsets = {glm::mat4(1.0f), glm::mat4(1.0f)};
    bones[b].weights.resize(2);
    // Each of the three bones pulls all 40000 points of mesh 0 and none of mesh 1, which makes
    // 120000 influences.
    for (std::uint32_t p = 0; p < n; ++p) bones[b].weights[0].emplace_back(p, 0.25f);
  }
  GeoNode root("root", glm::mat4(1.0f));
  GeoNode b0("b0", glm::mat4(1.0f));
  GeoNode b1("b1", glm::mat4(1.0f));
  b1.addChild(GeoNode("b2", glm::mat4(1.0f)));
  b0.addChild(b1);
  root.addChild(b0);
  const RiggedGeo rig(geo, bones, root, {}, false);
  GeometryList list;
  writeRiggedGeo(list, rig, rig.transformed());
  ASSERT_EQ(list.size(), 6u);  // meshes 0-1, bones 2-4, node tree 5
  using DD::Image::Group_Object;
  // The mesh has 40000 points and so three normals are the wrong length; the short "uv" on mesh 1,
  // two entries for three points, does the same for the second object.
  list.writable_attribute(0, DD::Image::Group_Points, "N", DD::Image::NORMAL_ATTRIB)->resize(3);
  list.writable_attribute(1, DD::Image::Group_Points, "uv", DD::Image::VECTOR4_ATTRIB)->resize(2);
  // Resized to the full n entries, so that the wrong type is the only thing the matter with these
  // weights.
  list.writable_attribute(3, Group_Object, AF_W_ATTRIB, DD::Image::INT_ATTRIB)->resize(n);
  // Node 0 is the root and node 2 descends from it, so this closes a loop of parents.
  list.writable_attribute(5, Group_Object, NODE_PARENTS_ATTRIB, DD::Image::INT_ATTRIB)
      ->integer(0) = 2;
  const std::vector<std::string> starts = {"object 0: \"N\"", "object 1: \"uv\"",
                                           "object 3: bone skipped", "node tree: a parent cycle"};
  GeometryListReadCache cache;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::string> warnings;
    RiggedGeo read;
    glm::mat4 global(1.0f);
    // Pass 0 reads without a cache, pass 1 fills it and pass 2 can draw on it. The notes must be
    // given in full each time, not only on the read that first met the damage.
    if (pass == 0)
      parseGeometryList(list, false, read, global, &warnings);
    else
      parseGeometryList(list, false, read, global, &warnings, cache);
    ASSERT_EQ(warnings.size(), starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k)
      EXPECT_EQ(warnings[k].rfind(starts[k], 0), 0u) << warnings[k];
    ASSERT_EQ(read.bonesCount(), 2u);
    // b1 was skipped, so b2 moves up to index 1 and must bring its own weights along.
    EXPECT_EQ(read.getBones()[1].name, "b2");
    EXPECT_EQ(read.getBones()[1].weights, bones[2].weights);
  }
}

TEST(GeometryListIo, ParentCycleIsCut) {
  GeometryList list;
  appendNodesTree(list, testRig().getNodesTree());
  // Node 0 (the root) names node 2 as its parent, node 2 descends from 0.
  auto* parents = list.writable_attribute(0, DD::Image::Group_Object, NODE_PARENTS_ATTRIB,
                                          DD::Image::INT_ATTRIB);
  parents->integer(0) = 2;
  std::vector<std::string> warnings;
  const GeoNode root = parseNodesTree(list.object(0), &warnings);
  // Cutting the loop must not cost a node: all five are still in the tree.
  EXPECT_EQ(calcNodesCount(root), 5u);
  EXPECT_FALSE(warnings.empty());
}

// A node-tree object whose nodes form one parent chain n0 <- n1 <- ... .
GeometryList parentChain(std::size_t n) {
  GeometryList list;
  list.add_object(0);
  auto* names = writableAttribute(list, 0, NODE_NAMES_ATTRIB, DD::Image::STD_STRING_ATTRIB, n);
  auto* transforms = writableAttribute(list, 0, NODE_TRANSFORMS_ATTRIB, DD::Image::MATRIX4_ATTRIB, n);
  auto* parents = writableAttribute(list, 0, NODE_PARENTS_ATTRIB, DD::Image::INT_ATTRIB, n);
  for (std::size_t i = 0; i < n; ++i) {
    names->stdstring(unsigned(i)) = "n" + std::to_string(i);
    transforms->matrix4(unsigned(i)) = DD::Image::Matrix4(glm::translate(glm::mat4(1.0f), {float(i), 0, 0}));
    parents->integer(unsigned(i)) = int(i) - 1;
  }
  return list;
}

TEST(GeometryListIo, LongParentChainIsReadWithoutRecursion) {
  // Deep enough that a reader using one nested call per level could run out of stack.
  const std::size_t n = 50000;
  const GeometryList list = parentChain(n);
  std::vector<std::string> warnings;
  const GeoNode root = parseNodesTree(list.object(0), &warnings);
  EXPECT_TRUE(warnings.empty());
  const GeoNode* node = &root;
  std::size_t depth = 1;
  // Walks down with a pointer and no recursion. The loop ends at the first node without exactly
  // one child, so reaching depth n proves that the chain is unbroken.
  for (; node->childrenCount() == 1; ++depth) {
    node = &node->child(0);
    ASSERT_EQ(node->name(), "n" + std::to_string(depth));
  }
  EXPECT_EQ(depth, n);
  // The last node is n49999, and 49999 is small enough for a float to hold exactly.
  EXPECT_EQ(node->transform()[3][0], float(n - 1));
}

TEST(GeometryListIo, FaceNamingAMissingPointThrowsAndLeavesTheOutputAlone) {
  GeometryList list;
  list.add_object(0);
  list.writable_points(0)->resize(2);
  // The object has two points and the polygon names point 5. Unlike a damaged bone, this refuses
  // the whole list.
  list.add_primitive(0, new DD::Image::Polygon(0, 1, 5));
  RiggedGeo read = testRig();
  glm::mat4 global(2.0f);
  EXPECT_THROW(parseGeometryList(list, false, read, global), GeometryListError);
  EXPECT_EQ(read.bonesCount(), 3u);
  // Neither output is changed by a failed read, so a caller may go on with its earlier rig and
  // matrix.
  EXPECT_EQ(global, glm::mat4(2.0f));
}

TEST(GeometryListIo, AttributeOfTheWrongLengthIsDropped) {
  GeometryList list;
  writeGeo(list, twoMeshes(), 0x01);
  // Mesh 0 has five points, so two normals cannot be matched to them; they are dropped as a whole
  // and not padded.
  list.writable_attribute(0, DD::Image::Group_Points, "N", DD::Image::NORMAL_ATTRIB)->resize(2);
  std::vector<std::string> warnings;
  RiggedGeo read;
  glm::mat4 global(1.0f);
  parseGeometryList(list, false, read, global, &warnings);
  EXPECT_EQ(read.transformed().mesh(0).normalsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(GeometryListIo, NormalsAndUvsOfOtherTypesAreIgnored) {
  GeometryList list;
  writeGeo(list, twoMeshes(), 0x01);
  // Same names, element types no writer of ours produces.
  list.writable_attribute(0, DD::Image::Group_Points, "N", DD::Image::INT_ATTRIB);
  // The string type replaces the real uvs of mesh 0, so ignoring the attribute leaves the mesh
  // with no uvs at all.
  list.writable_attribute(0, DD::Image::Group_Vertices, "uv", DD::Image::STD_STRING_ATTRIB);
  RiggedGeo read;
  glm::mat4 global(1.0f);
  ASSERT_NO_THROW(parseGeometryList(list, false, read, global));
  EXPECT_EQ(read.transformed().mesh(0).normalsAttribute(), NOT_PRESENTED);
  EXPECT_EQ(read.transformed().mesh(0).uvsAttribute(), NOT_PRESENTED);
}

TEST(GeometryListIo, RewritesStopAtTheEndOfShorterLists) {
  const Geo geo = twoMeshes();
  GeometryList list;
  list.add_object(0);
  // The list is short in two ways: one object for two meshes, and two points where mesh 0 has
  // five.
  list.writable_points(0)->resize(2);
  EXPECT_FALSE(rewritePoints(geo, list));
  EXPECT_EQ(list.object(0).points(), 2u);
  // Despite returning false, the rewrite has filled in the points that were there: point 1 is now
  // (1, 0, 0). The list is not made longer.
  EXPECT_EQ((*list.object(0).point_list())[1], DD::Image::Vector3(1, 0, 0));
  EXPECT_FALSE(rewritePBNormals(geo, list));
  GeometryList none;
  EXPECT_FALSE(rewritePoints(geo, none));
  EXPECT_EQ(none.size(), 0u);
}

TEST(GeometryListIo, LayoutConversionRefusesOtherGroups) {
  EXPECT_EQ(attributeType(DD::Image::Group_Points), POINT_BASED);
  EXPECT_EQ(attributeType(DD::Image::Group_Vertices), VERTEX_BASED);
  EXPECT_EQ(attributeType(POINT_BASED), DD::Image::Group_Points);
  EXPECT_EQ(attributeType(VERTEX_BASED), DD::Image::Group_Vertices);
  // Only points and vertices have a counterpart on the other side; anything else throws instead of
  // being mapped to a default.
  EXPECT_THROW(attributeType(DD::Image::Group_Object), GeometryListError);
  EXPECT_THROW(attributeType(NOT_PRESENTED), GeometryListError);
}

}  // namespace
}  // namespace rg
