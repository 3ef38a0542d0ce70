#include "adjust/edges/surface_sides.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/mesh.h"

namespace edges::details {
namespace {

using Polygons = std::vector<std::vector<std::uint32_t>>;

// The unit cube's corners, bit 0 x, bit 1 y, bit 2 z.
std::vector<glm::vec3> cubeCorners() {
  std::vector<glm::vec3> v;
  for (int i = 0; i < 8; ++i) v.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
  return v;
}

// Its six faces counter-clockwise seen from outside.
Polygons cubeFaces() {
  return {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
}

std::vector<std::uint32_t> reversed(std::vector<std::uint32_t> p) {
  std::reverse(p.begin(), p.end());
  return p;
}

// The polygons with those listed written the other way round.
Polygons turned(Polygons polygons, const std::vector<std::size_t>& which) {
  for (const std::size_t f : which) polygons[f] = reversed(polygons[f]);
  return polygons;
}

// Whether two polygons list the same corners in the same cyclic order.
bool sameCycle(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t s = 0; s < a.size(); ++s) {
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i) same = a[(s + i) % a.size()] == b[i];
    if (same) return true;
  }
  return false;
}

// A closed surface keeps its one side as written, even with a face turned
// or inside out; a surface with a border is two-sided and oriented as one,
// the way most of its area was written.
TEST(SurfaceSides, OrientsEachSurfaceAndSaysWhichShowBothSides) {
  const Polygons cube = cubeFaces();
  const Polygons oneTurned = turned(cube, {3}), insideOut = turned(cube, {0, 1, 2, 3, 4, 5});
  const Polygons lidless(cube.begin(), cube.end() - 1);
  const Polygons lidlessOneTurned = turned(lidless, {2}), lidlessMostTurned = turned(lidless, {0, 1, 2, 3});
  struct Case {
    std::string name;
    Polygons written;
    Polygons oriented;  // expected, as cycles
    std::uint8_t twoSided;
  };
  const Polygons lidlessTurned = turned(lidless, {0, 1, 2, 3, 4});
  const Case cases[] = {
      {"closed as written", cube, cube, 0},
      {"closed, one face turned, left as written", oneTurned, oneTurned, 0},
      {"closed inside out, left as written", insideOut, insideOut, 0},
      {"open", lidless, lidless, 1},
      {"open, one face turned", lidlessOneTurned, lidless, 1},
      {"open, most faces turned", lidlessMostTurned, lidlessTurned, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Polygons polygons = c.written;
    const std::vector<std::uint8_t> twoSided = orientSurfaces(cubeCorners(), polygons);
    ASSERT_EQ(twoSided.size(), polygons.size());
    for (std::size_t f = 0; f < polygons.size(); ++f) {
      EXPECT_EQ(twoSided[f], c.twoSided) << f;
      EXPECT_TRUE(sameCycle(polygons[f], c.oriented[f])) << f;
    }
  }
}

// The one rule that tells the refinement's orientation from the verdict's:
// a closed surface written with a face turned, or inside out, is left as
// written (AsWritten) or turned outwards face by face (Outwards); either
// way it is one-sided and closed. A surface with a border is two-sided
// and oriented alike under both.
TEST(SurfaceSides, AClosedSurfaceIsLeftAsWrittenOrTurnedOutwardsAsAsked) {
  const Polygons cube = cubeFaces();
  const Polygons oneTurned = turned(cube, {3}), insideOut = turned(cube, {0, 1, 2, 3, 4, 5});
  const Polygons lidlessOneTurned = turned(Polygons(cube.begin(), cube.end() - 1), {2});
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string name;
    Polygons written;
    Bytes asWritten, outwards;  // turned, per polygon
    bool closed;
  };
  const Case cases[] = {
      {"closed", cube, Bytes(6, 0), Bytes(6, 0), true},
      {"closed, one face turned", oneTurned, Bytes(6, 0), Bytes{0, 0, 0, 1, 0, 0}, true},
      {"closed inside out", insideOut, Bytes(6, 0), Bytes(6, 1), true},
      {"open, one face turned", lidlessOneTurned, Bytes{0, 0, 1, 0, 0}, Bytes{0, 0, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const FaceLinks links = linkFaces(sortedSides(c.written), c.written.size());
    for (const ClosedSurfaces rule : {ClosedSurfaces::AsWritten, ClosedSurfaces::Outwards}) {
      SCOPED_TRACE(c.name + (rule == ClosedSurfaces::AsWritten ? ", as written" : ", outwards"));
      const SurfaceOrientation o = orientSurfaces(c.written, cubeCorners(), links, rule);
      EXPECT_EQ(o.turned, rule == ClosedSurfaces::AsWritten ? c.asWritten : c.outwards);
      EXPECT_EQ(o.sided, Bytes(c.written.size(), 1));
      EXPECT_EQ(o.twoSided, Bytes(c.written.size(), c.closed ? 0 : 1));
      EXPECT_EQ(o.closed, c.closed);
    }
  }
}

// A Moebius band of four quads has no consistent orientation: two-sided,
// and the one edge where the orientation cannot close has its polygons
// running along it the same way; no other edge has.
TEST(SurfaceSides, ABandWithAHalfTwistHasOneEdgeWhoseFacesDisagree) {
  // Rungs (0, 1), (2, 3), (4, 5), (6, 7) round a square; the last quad
  // joins rung (6, 7) to rung (0, 1) crossed.
  const std::vector<glm::vec3> v = {{1, 0, -0.2f}, {1, 0, 0.2f},  {0, 1, -0.2f}, {0.2f, 1, 0.2f},
                                    {-1, 0, 0},    {-1, 0, 0.3f}, {0, -1, 0.2f}, {0, -1, -0.2f}};
  Polygons polygons = {{0, 2, 3, 1}, {2, 4, 5, 3}, {4, 6, 7, 5}, {6, 1, 0, 7}};
  const std::vector<std::uint8_t> twoSided = orientSurfaces(v, polygons);
  EXPECT_EQ(twoSided, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  std::vector<EdgeInfo> edges = buildEdgeInfos(v, polygons, true);
  EXPECT_TRUE(markTwoSidedEdges(polygons, twoSided, edges));
  int disagree = 0;
  for (const EdgeInfo& e : edges) {
    EXPECT_TRUE(e.twoSided);
    disagree += e.facesDisagree;
    if (e.facesDisagree) EXPECT_FALSE(e.isBoundary);
  }
  EXPECT_EQ(disagree, 1);
}

// Which edges show, per kind of edge and the type bytes of its polygons
// (0xF1 facing the camera, 0xF0 away, bit 1 hidden): one-sided edges as
// before, two-sided ones from either side.
TEST(SurfaceSides, ShownEdgesOfOneAndTwoSidedSurfaces) {
  const auto edge = [](bool twoSided, bool boundary, bool sharp, bool disagree) {
    EdgeInfo e;
    e.twoSided = twoSided;
    e.isBoundary = boundary;
    e.isSharp = sharp;
    e.facesDisagree = disagree;
    return e;
  };
  struct Case {
    const char* name;
    EdgeInfo e;
    std::uint8_t t0, t1;
    bool shown;
  };
  const Case cases[] = {
      {"one-sided contour", edge(false, false, false, false), 0xF1, 0xF0, true},
      {"one-sided contour, front hidden", edge(false, false, false, false), 0xF3, 0xF0, false},
      {"one-sided, both away", edge(false, false, true, false), 0xF0, 0xF0, false},
      {"one-sided border facing away", edge(false, true, false, false), 0xF0, 0xF0, false},
      {"one-sided border facing", edge(false, true, false, false), 0xF1, 0xF1, true},
      {"two-sided border facing away", edge(true, true, false, false), 0xF0, 0xF0, true},
      {"two-sided border hidden", edge(true, true, false, false), 0xF2, 0xF2, false},
      {"two-sided contour, front hidden", edge(true, false, false, false), 0xF3, 0xF0, true},
      {"two-sided contour, both hidden", edge(true, false, false, false), 0xF3, 0xF2, false},
      {"two-sided, both away, smooth", edge(true, false, false, false), 0xF0, 0xF0, false},
      {"two-sided, both away, sharp", edge(true, false, true, false), 0xF0, 0xF0, true},
      {"two-sided, faces disagree, same side", edge(true, false, false, true), 0xF0, 0xF0, true},
      {"two-sided, faces disagree, sides differ", edge(true, false, false, true), 0xF1, 0xF0, false},
      {"two-sided, faces disagree, sharp fold", edge(true, false, true, true), 0xF1, 0xF0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isShownEdge(c.e, c.t0, c.t1), c.shown);
  }
}

}  // namespace
}  // namespace edges::details
