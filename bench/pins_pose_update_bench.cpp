// One pin drag event against OpenCV: the pose update from pins (pins to
// points, the rigid solve, the pose and the key written in one change group
// and one undo step) vs cv::solvePnP(SOLVEPNP_ITERATIVE) with the same start
// pose as its guess, on the same pairs. Argument: the pin count (4 to 20).
// Scenes: 1920 x 1080, random camera, pins with 0.5 px Gaussian noise; both
// start 10 degrees and 5 % of the depth off the truth. Counter rotErrDeg:
// the rotation error after the solve. Goal: ours at most 2x the peer's time,
// with a rotation error no worse than the peer's + 0.05 degrees.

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

class ToolProjector : public sr::Projector {
 public:
  explicit ToolProjector(const pinstest::FakeStakerig& t) : t_(t) {}
  bool getSurfacePoint(double, const rg::SurfacePoint& sp, glm::vec3& out) const override {
    return rg::getSurfacePoint(t_.geo, sp, out);
  }
  cn::scene::Mvp getMvp(double) const override {
    cn::scene::Mvp m;
    m.model = t_.global;
    m.view = t_.view;
    m.inverseView = t_.inverseView;
    m.projection = t_.projection;
    return m;
  }

 private:
  const pinstest::FakeStakerig& t_;
};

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
  ToolProjector projector(tool);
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

BENCHMARK(BM_Ours)->Arg(4)->Arg(8)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer)->Arg(4)->Arg(8)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("Pin drag (pose update, rigid) vs cv::solvePnP ITERATIVE with guess; argument: pins.\n\n");
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
}
