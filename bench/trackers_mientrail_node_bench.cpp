// The "Mientrail" node in the test host with the product plug-in, on a
// rendered face clip with known truth (the generator's head, textured with a
// photograph, turning while four expression arguments rise; 640 x 480,
// frames 0 .. 19, analysed once), its face from a "Mienmold" node.
//
// Tracking:
// - BM_NodeTrack: "track_to_end" pressed at frame 0 of a node whose frame 0
//   is a keyframe at the true pose: the analysis file opened, the engine
//   built, per frame the viewer moved, the pose and the expression keyed
//   into the node's knobs in one knob-change group inside the run's undo
//   step, progress.
// - BM_EngineTrack: the same engine on the same analysis file with a bare
//   client (the node's camera, keyframe, face model and settings; results
//   in a map).
//   Time per tracked frame (19). Goal: node <= 1.15 x engine. Checked: both
//   keep all 19 frames, the node keys the engine's poses (rotations within
//   1e-6 rad: the knob's round trip through degrees) and expressions, and
//   the face input read the face once for the whole session (no reload
//   while tracking).
// Scale of the input face:
// - BM_DetectScale: mn::sr::detectScale on the generator's head deformed by
//   identity arguments and scaled by 1.3 (333 samples, 999 equations, the
//   normal equations by LU in single precision).
// - BM_EigenQr: the same 999 x 116 system solved by Eigen's
//   ColPivHouseholderQR in double precision.
//   Time per solve, printed (no goal). Checked: both find 1.3 within 1e-3.
//
// Families alternate (registered in turn, several repetitions); the fastest
// run of each counts. The machine is shared: figures swing between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "bench/support/fastest_times.h"
#include "core/geo/face_id_set.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model.h"
#include "facetool/mienmold_input.h"
#include "ndk/Format.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "trackers/mientrail_node.h"
#include "trackers/mientrail_node_adapters.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using trackers::MientrailNode;
namespace clips = ot::tracking::test;

constexpr int kFrames = 20;
constexpr int kTracked = kFrames - 1;

struct Check {
  bool passed = false;
  std::string what;
};
std::map<std::string, Check>& checks() {
  static std::map<std::string, Check> c;
  return c;
}
void recordCheck(const std::string& family, bool passed, const std::string& what) {
  checks()[family] = Check{passed, what};
}

fs::path outDir() {
  static const fs::path dir = [] {
    fs::path d =
        fs::temp_directory_path() / ("corvanta_mientrail_node_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The face data, the clip and its analysis, made once.
struct Clip {
  std::unique_ptr<mn::FaceModel> model;
  clips::FaceClip clip;
  std::string analysis;
};
const Clip& faceClip() {
  static const Clip c = [] {
    Clip out;
    facetest::useMienmoldFaceData();
    out.model = std::make_unique<mn::FaceModel>(
        mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath()));
    out.clip = clips::renderFaceClip(out.model->emotionsMods().model, out.model->geo().geo, kFrames,
                                     640, 480);
    out.analysis = (outDir() / "face.zip").string();
    clips::analyseFaceClip(out.clip, out.analysis);
    return out;
  }();
  return c;
}

// The user's graph: the clip on "bg", a "Mienmold" node's face on "geo", a
// camera with the clip's lens, frame 0 keyed at its true pose.
struct Session {
  TestHost host;
  NodeRef face = nullptr;
  NodeRef node = nullptr;

  Session() {
    const Clip& c = faceClip();
    host.loadPlugin(CORVANTA_PLUGIN);
    const clips::FaceClip& clip = c.clip;
    const NodeRef bg = host.imageSource(
        [&clip](double frame) {
          const int i = std::max(0, std::min(kFrames - 1, static_cast<int>(frame)));
          cv::Mat grey;
          clip.frames[std::size_t(i)].convertTo(grey, CV_32F, 1.0 / 255.0);
          cv::Mat rgb;
          cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
          return rgb;
        },
        DD::Image::Format(clip.width, clip.height), {0, kFrames - 1});
    ndk::testing::TestCamera lens;
    lens.focalMm = double(clip.projection[0][0]) / double(clip.width) * lens.hapertureMm;
    lens.nearPlane = 1.0;
    const NodeRef cam = host.cameraSource([lens](double) { return lens; });
    face = host.createNode("Mienmold");
    node = host.createNode("Mientrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, face);
    host.connect(node, 2, cam);
    host.setText(node, "analysis_file_name", c.analysis);
    host.setValue(node, "auto_rigidity", 0.0);
    host.setFrame(0);
    host.geometryAt(node, 0);
    op().transformRiggedGeo().setGlobalTransformationMatAt(0, clip.models[0]);
    host.metaKey(node, TestHost::MetaKey::Add, 0);
  }
  MientrailNode& op() { return *static_cast<MientrailNode*>(node->uiOp()); }
  std::size_t errorDialogs() const {
    std::size_t n = 0;
    for (const auto& d : host.dialogs().log()) n += d.type == '!';
    return n;
  }
};

std::unique_ptr<Session>& session() {
  static std::unique_ptr<Session> s;
  if (!s) s = std::make_unique<Session>();
  return s;
}

class NodeHeadModel : public clips::HeadModel {
 public:
  NodeHeadModel(const mn::model::MWModel& model, const rg::Geo& geo,
                const mn::model::HModelOptions* options, double residualsScale)
      : HeadModel(model, geo, options), residualsScale_(residualsScale) {}
  double residualsWeightScaleAt(double) const override { return residualsScale_; }

 private:
  double residualsScale_;
};

std::map<int, ot::tracking::ExecutorResult>& engineResults() {
  static std::map<int, ot::tracking::ExecutorResult> r;
  return r;
}

void BM_EngineTrack(benchmark::State& state) {
  Session& s = *session();
  const clips::FaceClip& clip = faceClip().clip;
  trackers::MNFormtrailAdapter<MientrailNode> tracker(s.op());
  ot::tracking::ExecutorArguments key;
  key.transforms = tracker.allTransformationsAt(0);
  key.projectionScale = tracker.cameraProjMatAt(0)[0][0];
  key.modelArgs = tracker.faceModelArgsAt(0);
  const auto view = tracker.faceModel();
  const mn::model::MWModel expression = view->mods();
  const rg::Geo neutral = view->modelGeometry();
  const mn::model::HModelOptions options = *view->trackingOptions();
  const auto& controller = s.op().trackingController();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ot::precalc::Loader loader(faceClip().analysis);
    const ot::tracking::Executor executor(
        loader, math::AABBox<int, false>{0, 0, clip.width, clip.height}, rg::FaceIdSet(),
        controller.focalLengthEstimation(), s.op().render2d().backFaceCulling(),
        controller.smoothingCoeffs(), nullptr);
    auto head = std::make_shared<NodeHeadModel>(expression, neutral, &options,
                                                view->residualsWeightScaleAt(0));
    clips::FixedCameraFaceClipClient client(clip, head, tracker.cameraViewMatAt(0),
                                            tracker.cameraProjMatAt(0), key);
    executor.doTracking(0, kFrames, client, false, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds / kTracked);
    engineResults() = client.results;
  }
  char what[80];
  std::snprintf(what, sizeof what, "%zu of %d frames solved", engineResults().size(), kTracked);
  recordCheck("BM_EngineTrack", engineResults().size() == std::size_t(kTracked), what);
}

void BM_NodeTrack(benchmark::State& state) {
  Session& s = *session();
  const int readsBefore = s.op().faceInput().reloadsCount();
  for (auto _ : state) {
    s.host.setFrame(0);
    const auto t0 = std::chrono::steady_clock::now();
    s.host.press(s.node, "track_to_end");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds / kTracked);
  }
  const int reads = s.op().faceInput().reloadsCount() - readsBefore;
  trackers::MNFormtrailAdapter<MientrailNode> tracker(s.op());
  int keyed = 0, equal = 0;
  for (int f = 1; f < kFrames; ++f) {
    if (!s.op().transformRiggedGeo().isGlobalTransformationKeyAt(f)) continue;
    ++keyed;
    const auto it = engineResults().find(f);
    if (it == engineResults().end() || it->second.transforms.empty()) continue;
    const auto keyedPose = tracker.globalTransformationAt(f);
    bool same = keyedPose.second == it->second.transforms[0].second &&
                tracker.faceModelArgsAt(f) == it->second.modelArgs;
    for (int c = 0; c < 3; ++c)
      same = same && std::fabs(keyedPose.first[c] - it->second.transforms[0].first[c]) <= 1e-6f;
    equal += same;
  }
  char what[200];
  std::snprintf(what, sizeof what,
                "%d of %d frames keyed, %d equal to the engine's, %zu error dialogs, %d face reads "
                "while tracking",
                keyed, kTracked, equal, s.errorDialogs(), reads);
  recordCheck("BM_NodeTrack",
              keyed == kTracked && equal == kTracked && s.errorDialogs() == 0 && reads == 0, what);
}

// The scale system as detectScale builds it, for the Eigen peer.
struct ScaleCase {
  rg::Geo face;
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
};
const ScaleCase& scaleCase() {
  static const ScaleCase c = [] {
    ScaleCase out;
    const mn::FaceModel& model = *faceClip().model;
    const mn::model::MWModel& identity = model.faceMods().model;
    std::vector<double> args(identity.argsCount(), 0.0);
    for (std::size_t j = 0; j < args.size(); j += 3) args[j] = (j % 2 ? -1.5 : 1.5);
    out.face = model.geo().geo;
    identity.apply(args, out.face);
    out.face.applyScale(1.3f);
    const std::size_t points = out.face.pointsCount();
    const int samples = mn::sr::MienmoldInput::kScaleSamples;
    const std::size_t step = std::max<std::size_t>(1, points / std::size_t(samples));
    const int n = int(identity.argsCount());
    out.a.setZero(3 * samples, n + 1);
    out.b.setZero(3 * samples);
    const std::vector<double> zeros(std::size_t(n), 0.0);
    for (int i = 0; i < samples; ++i) {
      const std::size_t v = std::size_t(i) * step;
      const std::vector<glm::dvec3> grad = identity.grad(zeros, v);
      for (int k = 0; k < 3; ++k) {
        out.a(3 * i + k, 0) = model.geo().geo.point(v)[k];
        for (int j = 0; j < n; ++j) out.a(3 * i + k, 1 + j) = grad[std::size_t(j)][k];
        out.b(3 * i + k) = out.face.point(v)[k];
      }
    }
    return out;
  }();
  return c;
}

void BM_DetectScale(benchmark::State& state) {
  const ScaleCase& c = scaleCase();
  const mn::FaceModel& model = *faceClip().model;
  float scale = 0.0f;
  for (auto _ : state) {
    scale = mn::sr::detectScale(model, c.face, mn::sr::MienmoldInput::kScaleSamples);
    benchmark::DoNotOptimize(scale);
  }
  char what[80];
  std::snprintf(what, sizeof what, "scale %.5f (1.3)", scale);
  recordCheck("BM_DetectScale", std::fabs(scale - 1.3f) < 1e-3f, what);
}

void BM_EigenQr(benchmark::State& state) {
  const ScaleCase& c = scaleCase();
  for (auto _ : state) {
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(c.a);
    Eigen::VectorXd x = qr.solve(c.b);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  // The answer checked once more, outside the timing.
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(c.a);
  const Eigen::VectorXd x = qr.solve(c.b);
  const double scale = x(0);
  char what[80];
  std::snprintf(what, sizeof what, "scale %.5f (1.3)", scale);
  recordCheck("BM_EigenQr", std::fabs(scale - 1.3) < 1e-3, what);
}

// The engine's side first, so that the node's side can compare with it.
BENCHMARK(BM_EngineTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NodeTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NodeTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NodeTrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DetectScale)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EigenQr)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DetectScale)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EigenQr)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "A rendered face clip (640 x 480, frames 0..%d) through a Mientrail node in the test "
      "host against the engine with a bare client; goal: tracking <= 1.15 x per frame; "
      "the face's scale solve against Eigen's ColPivHouseholderQR printed\n",
      kFrames - 1);
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  session().reset();
  std::error_code ec;
  fs::remove_all(outDir(), ec);
  if (runs.empty()) return 1;
  std::map<std::string, double> times;
  for (const auto& [name, ns] : runs) {
    const std::string family = name.substr(0, name.find('/'));
    const auto it = times.find(family);
    if (it == times.end() || ns < it->second) times[family] = ns;
  }
  std::printf("\n");
  bool ok = bench::checkRatio("track_to_end per frame, node / engine", times, "BM_NodeTrack",
                              "BM_EngineTrack", 1.15);
  const auto ours = times.find("BM_DetectScale"), peer = times.find("BM_EigenQr");
  if (ours != times.end() && peer != times.end())
    std::printf(
        "scale solve, detectScale / Eigen ColPivHouseholderQR: %.3f ms, %.3f ms, ratio "
        "%.2f (printed)\n",
        ours->second / 1e6, peer->second / 1e6, ours->second / peer->second);
  for (const auto& [family, check] : checks()) {
    std::printf("%s: %s%s\n", family.c_str(), check.what.c_str(), check.passed ? "" : "  FAILED");
    ok = ok && check.passed;
  }
  if (checks().size() < 4) {
    std::printf("some checks did not run  FAILED\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
