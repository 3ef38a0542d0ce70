// "TransformRiggedGeo" evaluating a new frame on a 100k-point, 50-bone rig
// read by "ReadRiggedGeo" (a Collada file this program writes with
// Assimp's exporter), through the headless test host and the product
// plug-in module (ratios printed per case):
//
//   BM_Ours/1: a bone animated on the node's own keys, the input unchanged
//     (no scene rebuild): the node's geometry hashes and geometry_engine
//     (the input's cached list copied, the frame's transforms into the
//     scene, skinning, points, per-point normals and uvs, the bones' local
//     transforms and the object matrices rewritten). Goal: ratio <= 2.
//   BM_Ours/2: the same with the bone animated upstream (on the reader's
//     table, scale 1.5 on the node): the rebuild hash changes every frame,
//     so the scene is re-read from the list, re-scaled and rebuilt per
//     frame: points and faces read (long face lists in runs on the pool),
//     the bone objects compared with the last read's (bones and influence
//     layout shared with the read cache while their bytes stay, as here,
//     and the bones scaled once per source and scale), the non-convex
//     face split (every quad classified again, four at a time, the posed
//     mesh being tangled), inverse skinning (four points' inverses at a
//     time), then the frame as in case 1. Goal: ratio <= 4.
//   BM_Peer/1 and BM_Peer/2: the skinning benchmark's plain Eigen
//     linear-blend loop (points and per-point normals) plus a copy of the
//     input list and of the blended values into host vectors.
//
// Accuracy next to time: the node's output points against a
// double-precision blend of its scene's bones; FAILED above 1e-3.
// all_threads_cpu_ms: CPU time of every thread of the process per frame
// (the pool's workers included), steadier than the wall time when other
// jobs share the machine.
//
// Measured (8 CPUs shared with other jobs, load 3 to 8; best of 3 runs;
// peer 2.1 ms): case 1 2.3 ms (ratio 1.1) on all CPUs and on one; case 2
// 8.1 ms (ratio 3.7; single runs 7.5 to 8.8 ms, ratio 3.6 to 4.2) on all
// CPUs, 9.5 ms (ratio 4.4) on one.
//
// Threads: the peer runs on one thread; ours spreads the rebuild's large
// loops over the default pool (the output does not depend on the thread
// count: the checksums printed are the same under any). Each case runs
// twice: second argument 0 on every CPU the process may use (printed),
// 1 with every thread of the process pinned to one CPU (single-thread).

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <assimp/material.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <assimp/Exporter.hpp>
#include <glm/gtc/type_precision.hpp>

#include "bench/support/big_rig.h"
#include "bench/support/ratios.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/threading/thread_pool.h"
#include "host/framework/undo.h"
#include "ndk/GeoOp.h"
#include "ndk/Geometry.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "rig/transform_rigged_geo_node.h"

namespace {

constexpr int kInfluences = bench::kBigRigInfluences;
using bench::Lcg;

// The big rig, written once per run.
std::string bigRigPath() {
  static const std::string path = bench::writeBigRig("corvanta_bench_transform_rig.dae");
  return path;
}

struct Setup {
  ndk::testing::TestHost host;
  ndk::testing::NodeRef reader = nullptr;
  ndk::testing::NodeRef node = nullptr;
};

// One host per case: the reader, the node, and a bone keyed at frames 1
// and 2 (on the node, or on the reader for the upstream case).
std::unique_ptr<Setup> current;
int currentCase = -1;

Setup& setup(int k) {
  if (currentCase == k) return *current;
  current.reset();
  current = std::make_unique<Setup>();
  currentCase = k;
  Setup& s = *current;
  s.host.loadPlugin(CORVANTA_PLUGIN);
  s.reader = s.host.createNode("ReadRiggedGeo");
  s.host.setText(s.reader, "file_name", bigRigPath());
  s.node = s.host.createNode("TransformRiggedGeo");
  s.host.connect(s.node, 0, s.reader);
  s.host.geometryAt(s.node, 1.0);
  const std::string table = "bone_transformations";
  auto edit = s.host.table(k == 1 ? s.node : s.reader, table);
  edit.editCell(3, 1, 10.0, 1.0).editCell(3, 1, 35.0, 2.0);
  if (k == 2) s.host.setValue(s.node, "scale", 1.5);
  for (double f : {1.0, 2.0}) s.host.geometryAt(s.node, f);
  return s;
}

// While alive with `one` set, every thread of this process (the default
// pool's workers included) runs on one CPU: the first this process may
// use. The pool keeps its workers, so ours then runs its chunks one after
// another: the single-thread figure. Restores the CPUs each thread had.
class OneCpu {
 public:
  explicit OneCpu(bool one) {
    if (!one) return;
    cpu_set_t single;
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved_)) ++first;
    CPU_ZERO(&single);
    CPU_SET(first, &single);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      cpu_set_t had;
      if (sched_getaffinity(tid, sizeof(had), &had) != 0) continue;
      if (sched_setaffinity(tid, sizeof(single), &single) == 0) pinned_.push_back({tid, had});
    }
  }
  ~OneCpu() {
    for (auto& [tid, had] : pinned_) sched_setaffinity(tid, sizeof(had), &had);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

// CPU time of every thread of the process so far, in milliseconds: with
// other jobs on the machine, a steadier figure than the wall time (which
// counts the waits for a CPU too).
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

rrg::TransformRiggedGeoNode& nodeOp(Setup& s, double frame) {
  return *static_cast<rrg::TransformRiggedGeoNode*>(s.node->opAt(DD::Image::OutputContext(frame)));
}

void BM_Ours(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Setup& s = setup(k);
  rrg::TransformRiggedGeoNode* ops[2] = {&nodeOp(s, 1.0), &nodeOp(s, 2.0)};
  DD::Image::Scene scene;
  DD::Image::GeometryList list;
  for (auto* op : ops) {  // warm up
    op->computeGeometryHashes();
    op->geometry_engine(scene, list);
  }
  const auto rebuilds = ops[0]->component().rebuildCount() + ops[1]->component().rebuildCount();
  std::size_t i = 0;
  double cpuMs = 0.0;
  {
    const OneCpu pin(state.range(1) == 1);
    cpuMs = -processCpuMs();
    for (auto _ : state) {
      auto* op = ops[i++ & 1];
      op->computeGeometryHashes();
      op->geometry_engine(scene, list);
      benchmark::DoNotOptimize(&list);
    }
    cpuMs += processCpuMs();
  }
  state.counters["all_threads_cpu_ms"] = cpuMs / double(std::max<std::size_t>(i, 1));
  const auto rebuilt =
      ops[0]->component().rebuildCount() + ops[1]->component().rebuildCount() - rebuilds;
  state.counters["rebuilds_per_frame"] = double(rebuilt) / double(std::max<std::size_t>(i, 1));
  // Accuracy: the last frame's points against a double-precision blend of
  // the scene's bones (the node writes them in the source's object space).
  auto* last = ops[(i - 1) & 1];
  const rg::SceneHolder& sh = last->component().sceneHolderAt(last->outputContext().frame());
  const rg::RiggedGeo& rig = sh.riggedGeo();
  std::vector<glm::dvec3> ref(rig.untransformed().points.size(), glm::dvec3(0.0));
  for (std::size_t b = 0; b < rig.bonesCount(); ++b) {
    const glm::dmat4 M =
        glm::dmat4(rig.globalTransform(b)) * glm::dmat4(rig.getBones()[b].offsets[0]);
    for (const auto& [p, w] : rig.getBones()[b].weights[0])
      ref[p] +=
          double(w) * glm::dvec3(M * glm::dvec4(glm::dvec3(rig.untransformed().points[p]), 1.0));
  }
  double worst = 0.0;
  const auto& pts = *list.object(0).point_list();
  for (std::size_t p = 0; p < ref.size() && p < pts.size(); ++p)
    worst = std::max(worst, glm::length(glm::dvec3(pts[p].x, pts[p].y, pts[p].z) - ref[p]));
  const bool ok = pts.size() == ref.size() && worst < 1e-3 && (k == 2 ? rebuilt > 0 : rebuilt == 0);
  state.counters["maxDiff"] = worst;
  // The output's bytes, to compare builds of the node bit for bit.
  std::uint64_t checksum = 1469598103934665603ULL;
  auto mix = [&checksum](const void* data, std::size_t bytes) {
    const auto* c = static_cast<const unsigned char*>(data);
    for (std::size_t b = 0; b < bytes; ++b) checksum = (checksum ^ c[b]) * 1099511628211ULL;
  };
  for (auto* op : ops) {  // both frames, in a fixed order
    DD::Image::GeometryList out;
    op->computeGeometryHashes();
    op->geometry_engine(scene, out);
    for (unsigned o = 0; o < out.size(); ++o) {
      const DD::Image::GeoInfo& info = out.object(o);
      if (const auto* points = info.point_list())
        if (!points->empty()) mix(points->data(), points->size() * sizeof((*points)[0]));
      mix(&info.matrix, sizeof(info.matrix));
    }
  }
  std::fprintf(stderr, "BM_Ours/%d output checksum %016llx\n", k,
               static_cast<unsigned long long>(checksum));
  bench::recordCheck("BM_Ours", bench::argsOf(state, 2), ok,
                     "max point difference " + std::to_string(worst) + " <= 1e-3, rebuilds " +
                         std::to_string(rebuilt) + (k == 2 ? " > 0" : " == 0"));
}

Eigen::Matrix4f toEigen(const glm::mat4& m) {
  Eigen::Matrix4f e;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) e(r, c) = m[c][r];
  return e;
}

void BM_Peer(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Setup& s = setup(k);
  const DD::Image::GeometryList input = s.host.geometryAt(s.reader, 1.0);
  const rg::SceneHolder& sh = nodeOp(s, 1.0).component().sceneHolderAt(1.0);
  const rg::RiggedGeo& rig = sh.riggedGeo();
  std::vector<int> parents(rig.bonesCount(), -1);
  std::function<void(const rg::BonesTree&)> walk = [&](const rg::BonesTree& t) {
    for (std::size_t c = 0; c < t.childrenCount(); ++c) {
      parents[t.child(c).boneIdx()] = static_cast<int>(t.boneIdx());
      walk(t.child(c));
    }
  };
  for (const auto& root : rig.bonesForest()) walk(root);
  std::vector<Eigen::Matrix4f> offsets, globals(rig.bonesCount()), skin(rig.bonesCount());
  for (const auto& bone : rig.getBones()) offsets.push_back(toEigen(bone.offsets[0]));
  std::vector<Eigen::Vector3f> points, normals;
  for (const auto& p : rig.untransformed().points) points.emplace_back(p.x, p.y, p.z);
  normals.assign(points.size(), Eigen::Vector3f::UnitZ());
  std::vector<std::array<int, kInfluences>> bones(points.size());
  std::vector<std::array<float, kInfluences>> weights(points.size());
  std::vector<int> filled(points.size(), 0);
  for (std::size_t b = 0; b < rig.bonesCount(); ++b)
    for (const auto& [p, w] : rig.getBones()[b].weights[0])
      if (filled[p] < kInfluences) {
        bones[p][filled[p]] = static_cast<int>(b);
        weights[p][filled[p]++] = w;
      }
  std::vector<Eigen::Matrix4f> localsA, localsB;
  for (std::size_t b = 0; b < rig.bonesCount(); ++b) {
    localsA.push_back(toEigen(rig.localTransform(b)));
    localsB.push_back(
        toEigen(rig.localTransform(b) * math::toMat4(glm::vec3(0.3f, 0, 0), glm::vec3(0))));
  }
  std::vector<Eigen::Vector3f> out(points.size()), outNormals(points.size());
  std::vector<DD::Image::Vector3> copy(points.size()), copyNormals(points.size());
  bool flip = false;
  const OneCpu pin(state.range(1) == 1);
  double cpuMs = -processCpuMs();
  std::size_t frames = 0;
  for (auto _ : state) {
    ++frames;
    DD::Image::GeometryList list = input;  // the input's copy
    benchmark::DoNotOptimize(&list);
    const auto& locals = flip ? localsB : localsA;
    flip = !flip;
    for (std::size_t b = 0; b < parents.size(); ++b) {
      globals[b] = parents[b] < 0 ? locals[b] : Eigen::Matrix4f(globals[parents[b]] * locals[b]);
      skin[b] = globals[b] * offsets[b];
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      Eigen::Matrix4f m = weights[i][0] * skin[bones[i][0]];
      for (int j = 1; j < kInfluences; ++j) m += weights[i][j] * skin[bones[i][j]];
      out[i] = (m * points[i].homogeneous()).head<3>();
      outNormals[i] = m.topLeftCorner<3, 3>() * normals[i];
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      copy[i] = DD::Image::Vector3(out[i].x(), out[i].y(), out[i].z());
      copyNormals[i] = DD::Image::Vector3(outNormals[i].x(), outNormals[i].y(), outNormals[i].z());
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  cpuMs += processCpuMs();
  state.counters["all_threads_cpu_ms"] = cpuMs / double(std::max<std::size_t>(frames, 1));
}

// Arguments: the case (1 own keys, 2 upstream animation), then 0 for all
// CPUs this process may use, 1 for every thread on one CPU.
BENCHMARK(BM_Ours)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Peer)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "Goals: ratio <= 2 for 1/* (own keys), <= 4 for 2/* (upstream animation, rebuild per "
      "frame).\n"
      "Second argument: 0 all CPUs, 1 every thread of the process on one CPU.\n");
  // Threads: the peer's loop is single-threaded. Ours splits its large loops
  // (unskinning, face splitting, bone reading) over the default pool, so its
  // figures depend on the CPUs this process may use; the runs with second
  // argument 1 put every thread on one CPU.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf(
      "Threads: peer 1; ours the default pool of %u workers plus the caller, on %d CPU%s.\n",
      cn::threading::CONCURRENCY_LEVEL, usable, usable == 1 ? "" : "s");
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
  current.reset();  // the host before the plug-in's statics go
  return rc;
}
