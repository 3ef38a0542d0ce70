// A left press in the viewer on a mesh of about a million faces: the pin
// knob's hit test (approveHandler, as fieldCallback calls it: the hit test
// over the posed geometry with the camera's matrices, nothing kept from an
// earlier press) against Embree answering the same press from the same
// start (BM_PeerBuildAndQuery: the geometry's points and triangles into a
// new scene, its BVH built, rtcIntersect1 on the same ray; the device made
// once, as an application keeps it). The two run in turn, three rounds, the
// fastest of each counting. Both on one thread. For reference, printed
// apart: Embree's query alone on a BVH built beforehand
// (BM_EmbreeQueryOnly), which is the cost once a BVH is kept between
// presses. Mesh: a bumpy sphere of radius 1 at 3 units from a
// 1920 x 1080 camera (focal 1000), triangles; the press lands off-centre on
// its front. Check: the hit point equal to Embree's within 1e-5 of the
// radius. Goal: a press answered within 50 ms. A miss of either sets the
// exit status.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "pins/stakerig_knob.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/support/scenes.h"

namespace {

constexpr int kRings = 500;     // latitude bands
constexpr int kSegments = 1000; // longitude segments: 2 * 500 * 1000 triangles less the caps' halves
constexpr float kFocal = 1000.0f;
const glm::vec2 kMouse(1105.0f, 618.0f);

struct Sphere {
  std::vector<glm::vec3> points;
  std::vector<std::uint32_t> triangles;  // three indices each
};

const Sphere& sphere() {
  static const Sphere s = [] {
    Sphere out;
    for (int r = 0; r <= kRings; ++r) {
      const double theta = M_PI * r / kRings;
      for (int k = 0; k < kSegments; ++k) {
        const double phi = 2.0 * M_PI * k / kSegments;
        const double bump = 1.0 + 0.01 * std::sin(37.0 * theta) * std::cos(23.0 * phi);
        out.points.emplace_back(bump * std::sin(theta) * std::cos(phi), bump * std::cos(theta),
                                bump * std::sin(theta) * std::sin(phi));
      }
    }
    auto at = [](int r, int k) { return static_cast<std::uint32_t>(r * kSegments + (k % kSegments)); };
    for (int r = 0; r < kRings; ++r) {
      for (int k = 0; k < kSegments; ++k) {
        if (r > 0) out.triangles.insert(out.triangles.end(), {at(r, k), at(r + 1, k), at(r, k + 1)});
        if (r + 1 < kRings) out.triangles.insert(out.triangles.end(), {at(r, k + 1), at(r + 1, k), at(r + 1, k + 1)});
      }
    }
    return out;
  }();
  return s;
}

rg::Geo sphereGeo() {
  const Sphere& s = sphere();
  rg::MeshBuilder b;
  for (const auto& p : s.points) b.addPoint(p);
  for (std::size_t t = 0; t + 2 < s.triangles.size(); t += 3)
    b.addFace({s.triangles[t], s.triangles[t + 1], s.triangles[t + 2]});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

glm::mat4 model() { return glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, -0.05f, -3.0f)); }

glm::vec3 g_oursHit(NAN), g_peerHit(NAN);
double g_oursMs = 0.0;

void BM_Ours(benchmark::State& state) {
  pinstest::FakeStakerig tool;
  tool.geo = sphereGeo();
  tool.projection = test::pixelProjection(kFocal, 960.0f, 540.0f, 0.1f, 100.0f);
  tool.global = model();
  sr::StakerigKnob knob(nullptr, tool, "controls");
  const cn::scene::Mvp mvp = knob.get2dModeMvp(12.0);
  rg::SurfacePoint sp;
  bool hit = false;
  double seconds = 0.0;
  std::int64_t presses = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    hit = knob.approveHandler(kMouse, mvp, sp);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++presses;
    benchmark::DoNotOptimize(sp);
  }
  glm::vec3 p(NAN);
  if (hit) rg::getSurfacePoint(tool.geo, sp, p);
  g_oursHit = p;
  g_oursMs = 1000.0 * seconds / static_cast<double>(presses);
  state.counters["faces"] = static_cast<double>(tool.geo.facesCount());
  state.counters["hit"] = hit ? 1 : 0;
}

RTCDevice embreeDevice() {
  static const RTCDevice device = rtcNewDevice("threads=1");
  return device;
}

// The sphere in a new Embree scene with its BVH built.
struct Embree {
  RTCScene scene = nullptr;
  Embree() {
    const Sphere& s = sphere();
    RTCDevice device = embreeDevice();
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                          3 * sizeof(float), s.points.size()));
    for (std::size_t i = 0; i < s.points.size(); ++i) {
      v[3 * i] = s.points[i].x;
      v[3 * i + 1] = s.points[i].y;
      v[3 * i + 2] = s.points[i].z;
    }
    auto* idx = static_cast<unsigned*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                               3 * sizeof(unsigned), s.triangles.size() / 3));
    for (std::size_t i = 0; i < s.triangles.size(); ++i) idx[i] = s.triangles[i];
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~Embree() { rtcReleaseScene(scene); }
  Embree(const Embree&) = delete;
  Embree& operator=(const Embree&) = delete;
};

// The viewing ray of the mouse position in the object's space: the camera
// at the origin looking down -z, pixel (x, y) along ((x - cx) / f,
// (y - cy) / f, -1).
void objectRay(glm::vec3& origin, glm::vec3& direction) {
  const glm::mat4 objectFromCamera = glm::inverse(model());
  origin = glm::vec3(objectFromCamera * glm::vec4(0, 0, 0, 1));
  direction = glm::vec3(objectFromCamera *
                        glm::vec4((kMouse.x - 960.0f) / kFocal, (kMouse.y - 540.0f) / kFocal, -1.0f, 0.0f));
}

glm::vec3 query(RTCScene scene) {
  glm::vec3 o, d;
  objectRay(o, d);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRayHit rh{};
  rh.ray.org_x = o.x;
  rh.ray.org_y = o.y;
  rh.ray.org_z = o.z;
  rh.ray.dir_x = d.x;
  rh.ray.dir_y = d.y;
  rh.ray.dir_z = d.z;
  rh.ray.tnear = 0.0f;
  rh.ray.tfar = INFINITY;
  rh.ray.mask = ~0u;
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(scene, &context, &rh);
  if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return glm::vec3(NAN);
  return o + rh.ray.tfar * d;
}

// A press answered from the geometry, as ours answers it.
void BM_PeerBuildAndQuery(benchmark::State& state) {
  glm::vec3 hit(NAN);
  for (auto _ : state) {
    const Embree embree;
    hit = query(embree.scene);
    benchmark::DoNotOptimize(hit);
  }
  g_peerHit = hit;
}

// The query alone on a BVH built beforehand.
void BM_EmbreeQueryOnly(benchmark::State& state) {
  const Embree embree;
  for (auto _ : state) benchmark::DoNotOptimize(query(embree.scene));
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "Press hit test on %d-face sphere: ours (approveHandler) vs Embree building its BVH and "
      "answering with rtcIntersect1, one thread.\n\n",
      2 * kRings * kSegments - 2 * kSegments);
  bench::registerInTurn(
      "BM_Ours", BM_Ours, "BM_PeerBuildAndQuery", BM_PeerBuildAndQuery, 3,
      [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->MinTime(1.0); });
  benchmark::RegisterBenchmark("BM_EmbreeQueryOnly", BM_EmbreeQueryOnly)
      ->Unit(benchmark::kMicrosecond);
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const std::string ours = "BM_Ours/min_time:1.000";
  const std::string peer = "BM_PeerBuildAndQuery/min_time:1.000";
  const auto q = times.find("BM_EmbreeQueryOnly");
  const auto b = times.find(peer);
  const auto o = times.find(ours);
  // No ratio goal: the goal is the press's own time. The ratio is printed.
  if (o != times.end() && b != times.end())
    std::printf("press: ours %.2f ms, Embree build and query %.2f ms, ratio %.3f\n",
                o->second / 1e6, b->second / 1e6, o->second / b->second);
  if (q != times.end() && b != times.end())
    std::printf(
        "Embree apart: query on a BVH built beforehand %.3f us, so the build about %.1f ms\n",
        q->second / 1e3, (b->second - q->second) / 1e6);
  const double oursMs = o == times.end() ? 1e30 : o->second / 1e6;
  const double error = glm::distance(g_oursHit, g_peerHit);
  const bool ok = error <= 1e-5 && oursMs <= 50.0;
  std::printf("hit points %.2g apart (<= 1e-5); press %.2f ms (<= 50 ms)%s\n", error, oursMs,
              ok ? "" : "  FAILED");
  return bench::exitStatus(ok);
}
