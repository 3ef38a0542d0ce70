// A 100k-triangle mesh through a geometry source and two modifiers, rebuilt
// each iteration (the source's points change, so points and everything the
// modifiers derive from them are rebuilt). Goal: under 50 ms. The peer is the
// least work on plain vectors: take the function's fresh copy, copy the
// points and move them, twice. The output is checked; a wrong one or a
// missed goal prints FAILED and sets the exit status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratios.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"
#include "ndk/testing/TestHost.h"

namespace {

using namespace DD::Image;

class BenchShift : public ModifyGeo {
 public:
  using ModifyGeo::ModifyGeo;
  const char* Class() const override { return "BenchShift"; }
  void knobs(Knob_Closure& f) override {
    GeoOp::knobs(f);
    FloatKnob(f, &dy_, "dy");
  }
  void modify_geometry(int obj, Scene&, GeometryList& out) override {
    for (auto& p : *out.writable_points(obj)) p.y += dy_;
  }

 private:
  float dy_ = 0.5f;
};

const Op::Description shiftDescription("BenchShift", "bench",
                                       [](Node* n) -> Op* { return new BenchShift(n); });

// A grid of 224 x 224 quads, two triangles each (100,352 triangles).
ndk::testing::TestGeometry grid(float z) {
  ndk::testing::TestGeometry g;
  const int n = 224;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) g.points.emplace_back(float(x), float(y), z);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const unsigned a = unsigned(y * (n + 1) + x), b = a + 1, c = a + unsigned(n + 1), d = c + 1;
      g.faces.push_back({a, b, d});
      g.faces.push_back({a, d, c});
    }
  return g;
}

// The same grid with every triangle wound the other way.
ndk::testing::TestGeometry flipped(float z) {
  auto g = grid(z);
  for (auto& f : g.faces) std::swap(f[1], f[2]);
  return g;
}

// Each step alternates between two inputs: with `allGroups` false they
// differ in their points only, otherwise in points and faces (every group
// but the matrix is rebuilt).
struct Chain {
  ndk::testing::TestHost host;
  ndk::testing::NodeRef source, last;
  ndk::testing::TestGeometry a, b;
  bool flip = false;
  explicit Chain(bool allGroups = false)
      : a(grid(0.0f)), b(allGroups ? flipped(1.0f) : grid(1.0f)) {
    source = host.geometrySource([this](double) { return flip ? b : a; });
    auto m1 = host.createNode("BenchShift");
    last = host.createNode("BenchShift");
    host.connect(m1, 0, source);
    host.connect(last, 0, m1);
  }
  GeometryList step() {
    flip = !flip;
    host.touchSource(source);
    return host.geometryAt(last, 0.0);
  }
  bool right(const GeometryList& g) const {
    if (g.size() != 1 || g[0].primitives() != a.faces.size() || g[0].points() != a.points.size())
      return false;
    const auto& want = flip ? b : a;
    for (size_t i = 0; i < want.points.size(); i += 997) {
      const Vector3& p = g[0].point_list()->at(i);
      if (p.x != want.points[i].x || p.y != want.points[i].y + 1.0f || p.z != want.points[i].z)
        return false;
    }
    return true;
  }
};

void BM_OursSourceTwoModifiers100k(benchmark::State& state) {
  Chain chain(state.range(0) != 0);
  GeometryList out = chain.step();
  out = chain.step();
  for (auto _ : state) {
    out = chain.step();
    benchmark::DoNotOptimize(out.size());
  }
  const bool ok = chain.right(out);
  state.counters["correct"] = ok;
  if (!ok) {
    state.SetLabel("FAILED: wrong geometry");
    bench::recordCheck("BM_OursSourceTwoModifiers100k", bench::argsOf(state, 1), false,
                       "wrong geometry");
  }
}

void BM_PeerVectors100k(benchmark::State& state) {
  const auto a = grid(0.0f), b = grid(1.0f);
  const auto c = state.range(0) ? flipped(1.0f) : b;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    // What the source function hands over (a fresh copy), then the points
    // copied out and moved by each modifier.
    const ndk::testing::TestGeometry g = flip ? c : a;
    std::vector<glm::vec3> pts = g.points;
    for (auto& p : pts) p.y += 0.5f;
    std::vector<glm::vec3> pts2 = pts;
    for (auto& p : pts2) p.y += 0.5f;
    benchmark::DoNotOptimize(pts2.data());
  }
}

// Argument 0: points change; 1: points and faces change.
BENCHMARK(BM_OursSourceTwoModifiers100k)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeerVectors100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc =
      bench::runAndPrintRatios(argc, argv, "BM_OursSourceTwoModifiers100k", "BM_PeerVectors100k");
  for (bool all : {false, true}) {
    Chain chain(all);
    chain.step();
    std::vector<double> t;
    GeometryList out;
    for (int i = 0; i < 9; ++i) {
      const auto s = std::chrono::steady_clock::now();
      out = chain.step();
      t.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
    }
    std::sort(t.begin(), t.end());
    const bool ok = chain.right(out);
    std::printf(
        "100k triangles through a source and two modifiers, %s: %.2f ms (median of 9; goal < 50 "
        "ms): %s%s\n",
        all ? "points and faces change" : "points change", t[4], t[4] < 50.0 ? "met" : "FAILED",
        ok ? "" : "  FAILED: wrong geometry");
    if (!ok || !(t[4] < 50.0)) rc = 1;
  }
  return rc;
}
