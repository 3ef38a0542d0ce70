/*
 * Checks that the collector keeps one feature list per frame between its two end frames, whichever
 * is larger, and that createTrackingResult carries debug data only when given a collector.
 * Features go in with the geometry, which turns each surface anchor into a 3D point.
 */
#include "tracking/executor/debug_data.h"

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"

namespace ot::tracking::details {
namespace {

TEST(DebugRendererDataCollectorTest, FramesSpanBothEndsEitherWay) {
  struct Row {
    int a, b, first;
    std::size_t lists;
  };
  // 20 to 17 covers 17, 18, 19 and 20: four lists, starting at the lower end.
  const Row rows[] = {{10, 14, 10, 5}, {20, 17, 17, 4}};
  rg::MeshBuilder mb;
  mb.addPoint({1, 2, 3}).addPoint({4, 5, 6}).addPoint({7, 8, 9}).addFace({0, 1, 2});
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  rg::SurfacePoint good;
  good.pointIdxs = {0, 1, 2};
  // All the weight is on the third point, so the anchor resolves to (7, 8, 9).
  good.barycentric = {0, 0, 1};
  rg::SurfacePoint bad = good;
  bad.pointIdxs = {0, 1, 99};
  features::Feature f1(1, 0, {5, 6}, glm::vec3(0), good, true, true, true, 1, {}, 0);
  features::Feature f2(2, 0, {7, 8}, glm::vec3(0), bad, false, true, true, 1, {}, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a);
    DebugRendererDataCollector c(r.a, r.b);
    // Six frames reach past either range (10 to 15 against 10 to 14), so frames outside must
    // answer false too.
    for (int f = r.first; f < r.first + 6; ++f) EXPECT_FALSE(c.areFeaturesAddedAt(f));
    EXPECT_TRUE(c.data().frames.empty());
    c.addEnabledFeaturesAt(r.a, geo, {&f1, &f2});
    // Adds to the frame's list rather than replacing it: 2 + 1 = 3 records.
    c.addEnabledFeaturesAt(r.a, geo, {&f1});
    const DebugRendererData d = c.data();
    EXPECT_EQ(d.firstFrame, r.first);
    ASSERT_EQ(d.frames.size(), r.lists);
    EXPECT_TRUE(c.areFeaturesAddedAt(r.a));
    EXPECT_FALSE(c.areFeaturesAddedAt(r.b));
    const auto& list = d.frames[static_cast<std::size_t>(c.toIdx(r.a))];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::get<0>(list[0]), glm::vec3(7, 8, 9));
    EXPECT_EQ(std::get<1>(list[0]), glm::vec2(5, 6));
    EXPECT_TRUE(std::get<2>(list[0]));
    EXPECT_EQ(std::get<0>(list[1]), glm::vec3(0));  // unresolved anchor
    EXPECT_FALSE(std::get<2>(list[1]));
    const TrackingResult tr = createTrackingResult(false, &c);
    EXPECT_FALSE(tr.completed);
    ASSERT_TRUE(tr.debugData.has_value());
    EXPECT_FALSE(createTrackingResult(true, nullptr).debugData.has_value());
  }
}

}  // namespace
}  // namespace ot::tracking::details
