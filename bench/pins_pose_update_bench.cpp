// One pin drag event against OpenCV: the pose update from pins (pins to
// points, the rigid solve, the pose and the key written in one change group
// and one undo step) vs cv::solvePnP(SOLVEPNP_ITERATIVE) with the same start
// pose as its guess, on the same pairs. Argument: the pin count (4 to 20).
// Scenes: 1920 x 1080, random camera, pins with 0.5 px Gaussian noise; both
// start 10 degrees and 5 % of the depth off the truth. Counter rotErrDeg:
// the rotation error after the solve. Goal: ours at most 2x the peer's time,
// with a rotation error no worse than the peer's + 0.05 degrees.
//
// BM_RiggedEvent: one drag event of the rigged solve on X/BCN_Epileptic.X
// (54 bones; the global pose and every bone's rotation free) with 12 pins
// spread over the figure at their places under a truth with the left
// forearm and the right upper arm turned 20 degrees; the left hand's pin is
// the dragged one. Timed: the pose update (skinning at the start pose, the
// solve, the writes and the key). Counters: the worst pin residual before
// and after the event. Goal: at most 16 ms, with the worst residual at
// least halved.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "core/math/geometry_math.h"
#include "rig/scene_loader.h"
#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "host/framework/undo.h"
#include "pins/pose_update.h"
#include "pins/projector.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/support/scenes.h"

namespace {

struct Case {
  test::SyntheticScene scene;
  glm::mat4 start{1.0f};
  rg::Geo geo;
  std::vector<hx::Pin> pins;
};

Case makeCase(std::size_t n, std::uint64_t seed) {
  Case c;
  test::SceneOptions o;
  o.points = n;
  o.noisePx = 0.5;
  c.scene = test::makeScene(o, seed);
  test::Rng rng(seed + 1000);
  const double depth = -(c.scene.mvp.view * c.scene.mvp.model)[3][2];
  c.start = test::perturbPose(c.scene.mvp.model, 10.0, 0.05 * depth, rng);
  rg::MeshBuilder b;
  for (const auto& p : c.scene.object) b.addPoint(p);
  b.addFace({0, 1, 2});
  c.geo.addMesh(b.mesh());
  for (std::size_t i = 0; i < n; ++i) {
    rg::SurfacePoint sp;
    sp.barycentric = {1.0f, 0.0f, 0.0f};
    sp.pointIdxs = {{i, i, i}};
    c.pins.emplace_back(c.scene.image[i], hx::detail::convert(sp), true);
  }
  return c;
}

// OpenCV looks along +z, we along -z: F = diag(1, 1, -1) on both sides.
glm::mat4 flipZ() {
  glm::mat4 f(1.0f);
  f[2][2] = -1.0f;
  return f;
}

std::map<long, double> g_ours, g_peer;

void BM_Ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Case c = makeCase(n, 40 + n);
  pinstest::FakeStakerig tool;
  tool.geo = c.geo;
  tool.view = c.scene.mvp.view;
  tool.inverseView = glm::inverse(c.scene.mvp.view);
  tool.projection = c.scene.mvp.projection;
  pinstest::FakeStakerigProjector projector(tool);
  sr::PoseUpdateInput in;
  in.frame = 1.0;
  in.projector = &projector;
  in.pins = c.pins;
  in.draggedPin = 0;
  for (auto _ : state) {
    tool.global = c.start;
    tool.writes.clear();
    cn::Undo undo;
    in.undo = &undo;
    benchmark::DoNotOptimize(sr::updatePoseFromPins(tool, in));
  }
  const double err = test::rotationErrorDeg(tool.global, c.scene.mvp.model);
  state.counters["rotErrDeg"] = err;
  g_ours[state.range(0)] = err;
}

void BM_Peer(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Case c = makeCase(n, 40 + n);
  const glm::mat4& p = c.scene.mvp.projection;
  const cv::Matx33d k(p[0][0], 0.0, -p[2][0], 0.0, p[1][1], -p[2][1], 0.0, 0.0, 1.0);
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec3& q = c.scene.object[i];
    object.emplace_back(q.x, q.y, -q.z);  // mirrored by F
    image.emplace_back(c.pins[i].imgPos().x, c.pins[i].imgPos().y);
  }
  // Start: F V M F as rvec, tvec.
  const glm::mat4 a = flipZ() * c.scene.mvp.view * c.start * flipZ();
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = a[j][i];
  cv::Vec3d rvec0, tvec0(a[3][0], a[3][1], a[3][2]);
  cv::Rodrigues(r, rvec0);
  cv::Vec3d rvec, tvec;
  for (auto _ : state) {
    rvec = rvec0;
    tvec = tvec0;
    cv::solvePnP(object, image, k, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
    benchmark::DoNotOptimize(rvec);
  }
  cv::Matx33d rr;
  cv::Rodrigues(rvec, rr);
  glm::mat4 b(1.0f);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) b[j][i] = static_cast<float>(rr(i, j));
    b[3][i] = static_cast<float>(tvec[i]);
  }
  const glm::mat4 model = glm::inverse(c.scene.mvp.view) * flipZ() * b * flipZ();
  const double err = test::rotationErrorDeg(model, c.scene.mvp.model);
  state.counters["rotErrDeg"] = err;
  g_peer[state.range(0)] = err;
  for (const auto& [arg, ours] : g_ours)
    if (arg == state.range(0)) {
      char what[160];
      std::snprintf(what, sizeof what, "rotErrDeg ours %.4f vs peer %.4f (+0.05 allowed)", ours, err);
      bench::recordCheck("BM_Ours", "/" + std::to_string(arg), ours <= err + 0.05, what);
    }
}

// The rigged event's scene: the rest pose (as the node's table holds it),
// the truth, 12 pins and the dragged one.
struct RiggedCase {
  rg::SceneHolder rest;
  glm::mat4 projection{1.0f}, global{1.0f};
  sr::StakerigI::Transformations pose;
  std::vector<hx::Pin> pins;
  int dragged = 0;
};

bool makeRiggedCase(RiggedCase& c) {
  rrg::SceneLoader loader;
  std::string error;
  if (!loader.loadScene("/usr/share/assimp/models/X/BCN_Epileptic.X", &error, true)) return false;
  c.rest = rg::SceneHolder(loader.getRedGeo(), glm::mat4(1.0f));
  const std::size_t bones = c.rest.getBonesCount();
  c.pose.assign(bones + 1, {});
  for (std::size_t b = 0; b < bones; ++b) {
    c.pose[b + 1] = math::toEulerAnglesAndTranslation(c.rest.getBoneLocalTransform(b));
    c.rest.setBoneTransformation(b, math::toMat4(c.pose[b + 1]));
  }
  const rg::Geo& geo = c.rest.transformedGeo();
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    lo = glm::min(lo, geo.point(i));
    hi = glm::max(hi, geo.point(i));
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float depth = 0.5f * glm::length(hi - lo) * 800.0f / 190.0f;
  c.projection = test::pixelProjection(800.0f, 320.0f, 240.0f, 0.01f * depth, 10.0f * depth);
  c.global = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -depth)) *
             glm::rotate(glm::mat4(1.0f), 0.8f, glm::vec3(0, 1, 0)) * glm::translate(glm::mat4(1.0f), -centre);
  c.pose[0] = math::toEulerAnglesAndTranslation(c.global);
  c.global = math::toMat4(c.pose[0]);

  rg::SceneHolder truth = c.rest;
  for (const char* name : {"B_ForeArm_Left", "B_UpperArm_Right"}) {
    for (std::size_t b = 0; b < bones; ++b) {
      if (truth.getBoneName(b) != name) continue;
      const glm::mat4 worldFromBone = truth.getBoneGlobalTransform(b);
      const glm::vec3 joint(worldFromBone[3]);
      truth.moveBoneTo(glm::translate(glm::mat4(1.0f), joint) *
                           glm::rotate(glm::mat4(1.0f), glm::radians(20.0f), glm::vec3(0, 0, 1)) *
                           glm::translate(glm::mat4(1.0f), -joint) * worldFromBone,
                       b);
    }
  }
  // Hits on a grid, then 12 spread as a user spreads pins (farthest first).
  cn::scene::Mvp mvp;
  mvp.projection = c.projection;
  mvp.model = c.global;
  const cn::scene::BruteForceGeometer geometer(geo, mvp, false);
  std::vector<std::pair<glm::vec2, rg::SurfacePoint>> hits;
  for (int y = 10; y < 470; y += 10)
    for (int x = 10; x < 630; x += 10) {
      rg::SurfacePoint sp;
      if (geometer.unproject(glm::vec2(x, y), nullptr, &sp) != cn::scene::Geometer::kNoFace)
        hits.emplace_back(glm::vec2(x, y), sp);
    }
  if (hits.size() < 12) return false;
  std::vector<std::size_t> chosen{0};
  while (chosen.size() < 12) {
    std::size_t next = 0;
    float best = -1.0f;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      float d = 1e30f;
      for (const std::size_t k : chosen) d = std::min(d, glm::distance(hits[i].first, hits[k].first));
      if (d > best) {
        best = d;
        next = i;
      }
    }
    chosen.push_back(next);
  }
  const glm::mat4 pvm = c.projection * c.global;
  float lowest = 1e30f;
  for (const std::size_t k : chosen) {
    glm::vec3 p(0.0f);
    rg::getSurfacePoint(truth.transformedGeo(), hits[k].second, p);
    c.pins.emplace_back(glm::vec2(math::transform(p, pvm)), hx::detail::convert(hits[k].second), true);
    // The dragged pin: the lowest on the left of the image (a hand).
    if (hits[k].first.y < lowest) {
      lowest = hits[k].first.y;
      c.dragged = static_cast<int>(c.pins.size() - 1);
    }
  }
  return true;
}

class SceneProjector : public sr::Projector {
 public:
  explicit SceneProjector(pinstest::FakeStakerig& t) : t_(t) {}
  bool getSurfacePoint(double, const rg::SurfacePoint& sp, glm::vec3& out) const override {
    return rg::getSurfacePoint(t_.scene.transformedGeo(), sp, out);
  }
  cn::scene::Mvp getMvp(double) const override {
    cn::scene::Mvp m;
    m.model = t_.global;
    m.projection = t_.projection;
    return m;
  }

 private:
  pinstest::FakeStakerig& t_;
};

double worstResidual(pinstest::FakeStakerig& tool, const std::vector<hx::Pin>& pins) {
  double worst = 0.0;
  for (const auto& pin : pins) {
    glm::vec3 p(0.0f);
    rg::getSurfacePoint(tool.scene.transformedGeo(), hx::detail::convert(pin.surfacePoint()), p);
    worst = std::max<double>(worst, glm::distance(glm::vec2(math::transform(p, tool.projection * tool.global)),
                                                  pin.imgPos()));
  }
  return worst;
}

std::string g_rigged = "not run";
bool g_riggedPassed = true;

void BM_RiggedEvent(benchmark::State& state) {
  RiggedCase c;
  if (!makeRiggedCase(c)) {
    state.SkipWithError("X/BCN_Epileptic.X (assimp-testmodels) is not readable");
    return;
  }
  pinstest::FakeStakerig tool;
  tool.posable = true;
  tool.projection = c.projection;
  const std::size_t bones = c.rest.getBonesCount();
  tool.fixed.assign(6 * (bones + 1), true);
  for (std::size_t i = 0; i < 6; ++i) tool.fixed[i] = false;
  for (std::size_t b = 0; b < bones; ++b)
    for (std::size_t i = 0; i < 3; ++i) tool.fixed[6 * (b + 1) + i] = false;
  SceneProjector projector(tool);
  sr::PoseUpdateInput in;
  in.frame = 1.0;
  in.projector = &projector;
  in.pins = c.pins;
  for (std::size_t i = 0; i < c.pins.size(); ++i) in.pinIndices.push_back(i);
  in.draggedPin = c.dragged;
  in.initialTransformations = c.pose;
  double before = 0.0, seconds = 0.0;
  std::int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tool.scene = c.rest;
    tool.pose = c.pose;
    tool.global = c.global;
    before = worstResidual(tool, c.pins);
    tool.scene = c.rest;  // the skinning at the start pose is the event's
    tool.writes.clear();
    cn::Undo undo;
    in.undo = &undo;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sr::updatePoseFromPins(tool, in));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++events;
  }
  const double after = worstResidual(tool, c.pins);
  const double ms = 1000.0 * seconds / static_cast<double>(std::max<std::int64_t>(events, 1));
  state.counters["worstPxBefore"] = before;
  state.counters["worstPxAfter"] = after;
  char what[200];
  std::snprintf(what, sizeof what, "event %.2f ms (<= 16 ms); worst pin residual %.2f -> %.2f px (at least halved)",
                ms, before, after);
  g_riggedPassed = ms <= 16.0 && after <= 0.5 * before;
  g_rigged = std::string(g_riggedPassed ? "ok: " : "FAILED: ") + what;
}

BENCHMARK(BM_RiggedEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Arg(4)->Arg(8)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer)->Arg(4)->Arg(8)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("Pin drag (pose update, rigid) vs cv::solvePnP ITERATIVE with guess; argument: pins.\n\n");
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
  std::printf("\nBM_RiggedEvent (BCN_Epileptic.X, 12 pins): %s\n", g_rigged.c_str());
  return g_riggedPassed ? rc : 1;
}
