// The "Mientrail" node in the test host with the product plug-in, on a
// rendered face clip with known truth (the generator's head, textured with a
// photograph, turning while four expression arguments rise; 640 x 480,
// frames 0 .. 19, analysed once), its face from a "Mienmold" node.
//
// Tracking:
// - BM_NodeTrack: "track_to_end" pressed at frame 0 of a node whose frame 0
//   is a keyframe at the true pose, over frames whose results were cleared
//   ("clear_fwd", not timed), as on a user's first run: the analysis file
//   opened, the engine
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
// The frame's grey plate, the part of the node's per-frame work that the
// face tracking adds (the engine matches the start keyframe's texture in
// it):
// - BM_NodeGreyPlate: the grey image of frames 1 .. 19 as the engine asks
//   the node's client for it, from a node at frame 0 ("bg" read at each
//   frame through the host, each into a new matrix as the engine gives it).
// - BM_BareGreyPlate: the bare client's grey image of the same frames.
//   Time per frame, printed (no goal). Checked: the same levels, bit for
//   bit, on every frame.
// Scale of the input face:
// - BM_DetectScale: mn::sr::detectScale on the generator's head deformed by
//   identity arguments and scaled by 1.3 (333 samples, 999 equations, the
//   normal equations by LU in single precision).
// - BM_EigenQr: the same 999 x 116 system solved by Eigen's
//   ColPivHouseholderQR in double precision.
//   Time per solve, printed (no goal). Checked: both find 1.3 within 1e-3.
//
// Printed beside: each side's CPU per frame, of the calling (host) thread,
// where the node's own per-frame work adds to the engine's, and of the
// whole process.
//
// Each pair runs in turn (bench::registerInTurn, the side that starts
// turning from round to round), each side warmed up by an untimed run
// before its timed ones; the fastest run of each family counts. The
// machine is shared: figures swing between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/face_id_set.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model.h"
#include "facetool/mienmold_input.h"
#include "ndk/Format.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/trackers/support/mientrail_scene.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "trackers/formtrail.h"
#include "trackers/formtrail_i.h"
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

fs::path outDir() {
  static const fs::path dir = [] {
    fs::path d =
        fs::temp_directory_path() / ("corvanta_mientrail_node_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The face data, the clip and its analysis, made once; `why` says why they
// could not be made (an input missing), empty when they were.
struct Clip {
  std::unique_ptr<mn::FaceModel> model;
  clips::FaceClip clip;
  std::string analysis;
  std::string why;
};
const Clip& faceClip() {
  static const Clip c = [] {
    Clip out;
    try {
      facetest::useMienmoldFaceData();
      out.model = std::make_unique<mn::FaceModel>(
          mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath()));
      out.clip = clips::renderFaceClip(out.model->emotionsMods().model, out.model->geo().geo,
                                       kFrames, 640, 480);
      out.analysis = (outDir() / "face.zip").string();
      clips::analyseFaceClip(out.clip, out.analysis);
    } catch (const std::exception& e) {
      out.why = std::string("the face clip could not be made: ") + e.what();
    }
    return out;
  }();
  return c;
}

// Stops a run without the clip; true when it can run.
bool clipReady(benchmark::State& state) {
  if (faceClip().why.empty()) return true;
  state.SkipWithError(faceClip().why.c_str());
  return false;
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
    const auto scene = trackers::test::makeFaceClipScene(host, c.clip, c.analysis);
    face = scene.face;
    node = scene.node;
    op().transformRiggedGeo().setGlobalTransformationMatAt(0, c.clip.models[0]);
    host.metaKey(node, TestHost::MetaKey::Add, 0);
  }
  MientrailNode& op() { return *static_cast<MientrailNode*>(node->uiOp()); }
  std::size_t errorDialogs() const {
    std::size_t n = 0;
    for (const auto& d : host.dialogs().log()) n += d.type == '!';
    return n;
  }
};

std::unique_ptr<Session>& sessionHolder() {
  static std::unique_ptr<Session> s;
  return s;
}

Session& session() {
  std::unique_ptr<Session>& s = sessionHolder();
  if (!s) s = std::make_unique<Session>();
  return *s;
}

std::map<int, ot::tracking::ExecutorResult>& engineResults() {
  static std::map<int, ot::tracking::ExecutorResult> r;
  return r;
}

// CPU per tracked frame of a side's runs: the calling (host) thread's and
// the whole process's, ms; each family keeps its lowest run.
struct CpuPerFrame {
  double thread = 0.0;
  double process = 0.0;
};
std::map<std::string, CpuPerFrame>& lowestCpu() {
  static std::map<std::string, CpuPerFrame> m;
  return m;
}
// Runs `track` (one tracking run over the clip, returning its real time in
// seconds) and keeps its CPU per frame as the family's when lowest.
template <typename Track>
double measured(const std::string& family, Track track) {
  const double thread0 = bench::threadCpuSeconds(), process0 = bench::processCpuSeconds();
  const double seconds = track();
  const CpuPerFrame cpu{1e3 * (bench::threadCpuSeconds() - thread0) / kTracked,
                        1e3 * (bench::processCpuSeconds() - process0) / kTracked};
  auto [it, fresh] = lowestCpu().emplace(family, cpu);
  if (!fresh) {
    it->second.thread = std::min(it->second.thread, cpu.thread);
    it->second.process = std::min(it->second.process, cpu.process);
  }
  return seconds;
}

// One engine run over the clip; returns its time in seconds.
double trackWithTheEngine(Session& s) {
  const auto t0 = std::chrono::steady_clock::now();
  trackers::test::EngineRun run = trackers::test::trackWithTheEngineAlone(
      s.op(), faceClip().clip, faceClip().analysis, 0, kFrames);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  engineResults() =
      run.completed ? std::move(run.results) : std::map<int, ot::tracking::ExecutorResult>{};
  return seconds;
}

void BM_EngineTrack(benchmark::State& state) {
  if (!clipReady(state)) return;
  Session& s = session();
  trackWithTheEngine(s);  // warm-up
  for (auto _ : state)
    state.SetIterationTime(measured("BM_EngineTrack", [&s] { return trackWithTheEngine(s); }) /
                           kTracked);
  char what[80];
  std::snprintf(what, sizeof what, "%zu of %d frames solved", engineResults().size(), kTracked);
  bench::recordFamilyCheck("BM_EngineTrack", engineResults().size() == std::size_t(kTracked), what);
}

// One "track_to_end" from the keyframe over frames whose results were
// cleared first (not timed), as on a user's first run; returns its time in
// seconds.
double pressTrackToEnd(Session& s) {
  s.host.setFrame(0);
  s.host.press(s.node, "clear_fwd");
  const auto t0 = std::chrono::steady_clock::now();
  s.host.press(s.node, "track_to_end");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_NodeTrack(benchmark::State& state) {
  if (!clipReady(state)) return;
  Session& s = session();
  const int readsBefore = s.op().faceInput().reloadsCount();
  pressTrackToEnd(s);  // warm-up
  for (auto _ : state)
    state.SetIterationTime(measured("BM_NodeTrack", [&s] { return pressTrackToEnd(s); }) /
                           kTracked);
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
  bench::recordFamilyCheck(
      "BM_NodeTrack", keyed == kTracked && equal == kTracked && s.errorDialogs() == 0 && reads == 0,
      what);
}

// Each frame's grey plate of the last run of each side, to compare.
std::map<std::string, std::vector<cv::Mat_<float>>>& greyPlates() {
  static std::map<std::string, std::vector<cv::Mat_<float>>> m;
  return m;
}

// Reads the grey plate of frames 1 .. kTracked with `load` (each into a new
// matrix, as the engine asks); keeps them as the family's last and records
// whether each was given.
template <typename Load>
void readGreyPlates(benchmark::State& state, const std::string& family, Load load) {
  std::vector<cv::Mat_<float>> plates(kTracked);
  bool given = true;
  const auto run = [&] {
    for (int f = 1; f <= kTracked; ++f) {
      cv::Mat_<float> grey;
      given = load(f, grey) && given;
      plates[std::size_t(f - 1)] = grey;
    }
  };
  run();  // warm-up
  for (auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kTracked);
  greyPlates()[family] = plates;
  bench::recordFamilyCheck(family, given, given ? "every frame given" : "a frame not given");
}

void BM_NodeGreyPlate(benchmark::State& state) {
  if (!clipReady(state)) return;
  Session& s = session();
  s.host.setFrame(0);
  FormtrailI& node = s.op().trackingController().node();
  readGreyPlates(state, "BM_NodeGreyPlate",
                 [&node](int f, cv::Mat_<float>& grey) { return node.loadBgGreyImageAt(f, grey); });
}

void BM_BareGreyPlate(benchmark::State& state) {
  if (!clipReady(state)) return;
  clips::FaceClipClient client(faceClip().clip, nullptr);
  readGreyPlates(state, "BM_BareGreyPlate", [&client](int f, cv::Mat_<float>& grey) {
    return client.loadGreyImageAt(f, grey);
  });
}

// Whether both sides gave the same levels on every frame.
bool sameGreyPlates() {
  const auto& m = greyPlates();
  if (!m.count("BM_NodeGreyPlate") || !m.count("BM_BareGreyPlate")) return false;
  const auto& a = m.at("BM_NodeGreyPlate");
  const auto& b = m.at("BM_BareGreyPlate");
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].size() != b[k].size() || !a[k].isContinuous() || !b[k].isContinuous()) return false;
    if (std::memcmp(a[k].data, b[k].data, a[k].total() * sizeof(float)) != 0) return false;
  }
  return true;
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
  if (!clipReady(state)) return;
  const ScaleCase& c = scaleCase();
  const mn::FaceModel& model = *faceClip().model;
  float scale = 0.0f;
  for (auto _ : state) {
    scale = mn::sr::detectScale(model, c.face, mn::sr::MienmoldInput::kScaleSamples);
    benchmark::DoNotOptimize(scale);
  }
  char what[80];
  std::snprintf(what, sizeof what, "scale %.5f (1.3)", scale);
  bench::recordFamilyCheck("BM_DetectScale", std::fabs(scale - 1.3f) < 1e-3f, what);
}

void BM_EigenQr(benchmark::State& state) {
  if (!clipReady(state)) return;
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
  bench::recordFamilyCheck("BM_EigenQr", std::fabs(scale - 1.3) < 1e-3, what);
}

// The engine's side first, so that the node's side can compare with it.
}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "A rendered face clip (640 x 480, frames 0..%d) through a Mientrail node in the test "
      "host against the engine with a bare client; goal: tracking <= 1.15 x per frame; "
      "the face's scale solve against Eigen's ColPivHouseholderQR printed\n",
      kFrames - 1);
  // Each pair in turn, the engine's side first in the first round, so that
  // the node's side can compare with its results.
  bench::registerInTurn("BM_EngineTrack", BM_EngineTrack, "BM_NodeTrack", BM_NodeTrack, 8,
                        [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
                        });
  bench::registerInTurn("BM_NodeGreyPlate", BM_NodeGreyPlate, "BM_BareGreyPlate",
                        BM_BareGreyPlate, 4, [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMicrosecond)->Iterations(10);
                        });
  bench::registerInTurn(
      "BM_DetectScale", BM_DetectScale, "BM_EigenQr", BM_EigenQr, 2,
      [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(5); });
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  sessionHolder().reset();
  std::error_code ec;
  fs::remove_all(outDir(), ec);
  if (runs.empty()) return bench::exitStatus(false);
  const std::map<std::string, double> times = bench::fastestPerFamily(runs);
  std::printf("\n");
  bool ok = bench::checkRatio("track_to_end per frame, node / engine", times, "BM_NodeTrack",
                              "BM_EngineTrack", 1.15);
  const auto& cpu = lowestCpu();
  if (cpu.count("BM_NodeTrack") && cpu.count("BM_EngineTrack"))
    std::printf(
        "  CPU per frame (lowest run, printed): calling thread node %.2f ms, engine %.2f ms; "
        "whole process node %.2f ms, engine %.2f ms, ratio %.3f\n",
        cpu.at("BM_NodeTrack").thread, cpu.at("BM_EngineTrack").thread,
        cpu.at("BM_NodeTrack").process, cpu.at("BM_EngineTrack").process,
        cpu.at("BM_NodeTrack").process / cpu.at("BM_EngineTrack").process);
  const auto nodeGrey = times.find("BM_NodeGreyPlate"), bareGrey = times.find("BM_BareGreyPlate");
  const bool sameGrey = sameGreyPlates();
  if (nodeGrey != times.end() && bareGrey != times.end())
    std::printf(
        "grey plate per frame, node / bare client: %.0f us, %.0f us, ratio %.2f (printed); "
        "levels %s\n",
        nodeGrey->second / 1e3 / kTracked, bareGrey->second / 1e3 / kTracked,
        nodeGrey->second / bareGrey->second, sameGrey ? "the same, bit for bit" : "DIFFER  FAILED");
  ok = sameGrey && ok;
  const auto ours = times.find("BM_DetectScale"), peer = times.find("BM_EigenQr");
  if (ours != times.end() && peer != times.end())
    std::printf(
        "scale solve, detectScale / Eigen ColPivHouseholderQR: %.3f ms, %.3f ms, ratio "
        "%.2f (printed)\n",
        ours->second / 1e6, peer->second / 1e6, ours->second / peer->second);
  ok = bench::reportFamilyChecks(6) && ok;
  return bench::exitStatus(ok);
}
