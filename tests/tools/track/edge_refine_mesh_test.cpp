// The edge refinement's mesh on dense meshes: what it keeps grows with the
// faces and no faster, and a mesh whose refinement the memory cannot hold
// is refused before any work, its size named.
#include "tools/track/edge_refine_mesh.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "adjust/edges/mesh.h"
#include "core/geo/geo.h"
#include "tests/tools/track/support/scratch.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/camera_readers.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

bool truthMeshInstalled() { return fs::exists(kTruthMeshPath); }

// The truth clip's box, its six faces cut into n x n squares of two
// triangles (12 n^2 triangles).
PolyMesh box(int n) { return subdivided(loadPolyMesh(kTruthMeshPath), n); }

// Above kViewTableFaces the refinement's mesh holds no per-view tables,
// and every list it keeps grows with the faces in proportion: a mesh of
// four times the faces keeps four times the points, triangles, edges and
// occluders (to within the box's border rows), not the 15 KB a face of
// tables. The estimate the run checks against the memory grows alike.
TEST(EdgeRefineMesh, WhatADenseMeshKeepsGrowsInProportionToItsFaces) {
  if (!truthMeshInstalled()) GTEST_SKIP() << "assimp-testmodels missing";
  struct Kept {
    std::size_t faces, points, triangles, edges, occluders, listed;
    std::uint64_t estimate;
  };
  const auto keep = [](int n) {
    const PolyMesh mesh = box(n);
    const auto m = makeEdgeRefineMesh(toGeo(mesh), mesh.faces.size(), true, true);
    EXPECT_TRUE(m);
    EXPECT_TRUE(m->visibilityChecker.visibilityMasks.empty());
    EXPECT_TRUE(m->typeChecker.checkers.empty());
    return Kept{mesh.faces.size(),         m->vertices.size(),
                m->triangles.size(),       m->edgeInfos.size(),
                m->occluderFaces.size(),   m->typeChecker.allEdges.size(),
                edgeRefineBytes(mesh)};
  };
  const Kept small = keep(64), large = keep(128);
  ASSERT_EQ(small.faces, 49152u);
  ASSERT_EQ(large.faces, 196608u);
  const auto fourTimes = [](double a, double b) { return b >= 3.8 * a && b <= 4.1 * a; };
  EXPECT_TRUE(fourTimes(double(small.points), double(large.points))) << small.points << " " << large.points;
  EXPECT_EQ(small.triangles, small.faces);
  EXPECT_EQ(large.triangles, large.faces);
  EXPECT_EQ(small.occluders, small.faces);
  EXPECT_EQ(large.occluders, large.faces);
  EXPECT_TRUE(fourTimes(double(small.edges), double(large.edges))) << small.edges << " " << large.edges;
  EXPECT_EQ(large.listed, large.edges);
  EXPECT_TRUE(fourTimes(double(small.estimate), double(large.estimate)));
  // Well under the tables' 15 KB a face; a thousand bytes at most.
  EXPECT_LT(large.estimate, 1000u * large.faces);
  // A mesh of few faces keeps its tables, and says what they cost.
  const PolyMesh few = box(10);
  ASSERT_LE(few.faces.size(), kViewTableFaces);
  const auto withTables = makeEdgeRefineMesh(toGeo(few), few.faces.size(), true, true);
  ASSERT_TRUE(withTables);
  EXPECT_EQ(withTables->typeChecker.checkers.size(), 4u);
  EXPECT_GE(edgeRefineBytes(few), few.faces.size() * edges::details::kViewTableBytesPerPolygon);
}

// Heap bytes in use (every arena, small blocks and mapped ones).
std::uint64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The most heap bytes in use (heapInUse) seen while `work` runs, read by a
// second thread as often as it can: at most the true peak, never above it.
template <typename Work>
std::uint64_t heapPeakDuring(Work&& work) {
  std::atomic<bool> done{false};
  std::uint64_t peak = heapInUse();
  std::thread watcher([&] {
    while (!done.load()) peak = std::max(peak, heapInUse());
  });
  work();
  done = true;
  watcher.join();
  return std::max(peak, heapInUse());
}

// The estimate against the heap: its peak while the refinement's mesh is
// built (the workers' renders of the view tables, the build's transient
// copies of the polygons, its sides and links) lies below it, and the
// estimate is no more than four times that peak (it adds one pose's
// scratch, and counts each of the build's steps though they free their
// buffers in turn). Meshes with the per-view tables (300 to 19,200 faces)
// and without them (49,152 to 1,002,252).
TEST(EdgeRefineMesh, TheEstimateBoundsTheMemoryTheMeshTakes) {
  if (!truthMeshInstalled()) GTEST_SKIP() << "assimp-testmodels missing";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
#endif
  // What a first build allocates once for the process (worker threads,
  // shared tables) is not the mesh's.
  { const PolyMesh warm = box(2); makeEdgeRefineMesh(toGeo(warm), warm.faces.size(), true, true); }
  for (const int n : {5, 10, 40, 64, 128, 289}) {
    const PolyMesh mesh = box(n);
    SCOPED_TRACE(testing::Message() << mesh.faces.size() << " faces");
    const rg::Geo geo = toGeo(mesh);
    const std::uint64_t before = heapInUse();
    std::shared_ptr<edges::details::Mesh> m;
    const std::uint64_t peak =
        heapPeakDuring([&] { m = makeEdgeRefineMesh(geo, mesh.faces.size(), true, true); }) - before;
    const std::uint64_t kept = heapInUse() - before;
    ASSERT_TRUE(m);
    const std::uint64_t estimate = edgeRefineBytes(mesh);
    std::printf("%zu faces: the mesh keeps %.1f MB, %.1f MB at the peak of its build, estimated %.1f MB\n",
                mesh.faces.size(), double(kept) / 1048576.0, double(peak) / 1048576.0,
                double(estimate) / 1048576.0);
    EXPECT_LT(peak, estimate);
    EXPECT_LT(estimate, 4 * peak);
  }
}

// A budget below the refinement's need refuses the mesh, naming its faces
// and points and the way out; one that holds it lets it through. Through
// the tracking job: refused before any output is written, an earlier
// run's results left as they were, and a run without refinement unasked.
TEST(EdgeRefineMesh, AMeshTooLargeForTheMemoryIsRefusedNamingItsSize) {
  if (!truthMeshInstalled()) GTEST_SKIP() << "assimp-testmodels missing";
  const PolyMesh mesh = box(20);
  const std::uint64_t need = edgeRefineBytes(mesh);
  EXPECT_NO_THROW(checkEdgeRefineMemory(mesh, need));
  try {
    checkEdgeRefineMemory(mesh, need - 1);
    ADD_FAILURE() << "not refused";
  } catch (const InputError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(std::to_string(mesh.faces.size()) + " faces"), std::string::npos) << m;
    EXPECT_NE(m.find(std::to_string(mesh.points.size()) + " points"), std::string::npos) << m;
    EXPECT_NE(m.find("without --edge-refine"), std::string::npos) << m;
  }

  TruthClipOptions c;
  c.width = 160;
  c.height = 120;
  c.frames = 3;
  const TruthClip clip = renderTruthClip(c);
  const std::string dir = scratch() + "/edge_refine_budget";
  fs::remove_all(dir);
  writeTruthClip(clip, dir);
  ASSERT_TRUE(writeObj(mesh, dir + "/grid.obj"));
  TrackOptions o;
  o.frames = dir + "/frame%04d.png";
  o.intrinsics = clip.intrinsics;
  o.mesh = dir + "/grid.obj";
  o.start = clip.poses[0];
  o.outDir = dir + "/out";
  o.overlayEvery = 0;
  o.printFrames = false;
  fs::create_directories(o.outDir);
  std::ofstream(o.outDir + "/track.csv") << "an earlier run's\n";
  o.edgeRefine = true;
  o.edgeMemoryBudget = edgeRefineBytes(loadPolyMesh(o.mesh)) - 1;  // the mesh as the run reads it
  std::ostringstream log;
  EXPECT_THROW(runTrack(o, log), InputError);
  std::ifstream earlier(o.outDir + "/track.csv");
  std::string line;
  std::getline(earlier, line);
  EXPECT_EQ(line, "an earlier run's");
  EXPECT_FALSE(fs::exists(o.outDir + "/analysis.zip"));
  // The budget concerns the refinement only.
  o.edgeRefine = false;
  EXPECT_NO_THROW(runTrack(o, log));
}

}  // namespace
}  // namespace ot::track
