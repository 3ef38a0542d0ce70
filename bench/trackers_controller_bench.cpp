// The tracking controller's runs against the engine driven directly.
//
// Tracking (1920 x 1080, the rendered duck clip of the tracking benches,
// frames 0 .. 15, 60 degrees per 100 frames, analysed by our clip
// analysis; rigid, no smoothing, no back-face culling):
// - ours (BM_TrackInTurn): "track_to_end" pressed on the tracker-like test node in
//   the test host from its keyframe at frame 0: the analysis file opened,
//   the engine built, and per frame the viewer moved to the frame (the
//   host's gotoContext, evaluated), the pose keyed into the node's
//   translate and rotate knobs in one knob-change group inside the run's
//   undo step, progress message and fraction; drawing guards around the
//   run. The gotoContext share of the run is printed (goto_share).
// - peer (BM_TrackInTurn): the same engine on the same file with a bare client that
//   answers the same camera, geometry and start pose and keeps the
//   results in a map.
// Time is per tracked frame (15). Checked: ours within 1.1x of the peer;
// both sides' poses within 2 degrees of the truth and ours equal to the
// peer's (matrix elements within 1e-4): the same engine, the same answers.
//
// Refinement (640 x 360, frames 0 .. 100 of the same turn, keyframes at 0
// and 100, 99 frames between):
// - ours (BM_RefineInTurn): "refine" pressed at frame 50: two passes through the
//   refinement clients, measures, the merge, the 99 merged poses keyed in
//   one knob-change group, the viewer moved on about 13 frames a pass and
//   back.
// - peer (BM_RefineInTurn): the same engine, two passes with bare recording clients,
//   ot::merging::preprocessMeasures and mergeTransforms.
// Time is per run. Checked: ours within 1.1x; ours' poses equal to the
// peer's merge (matrix elements within 1e-4) and within 2 degrees of the
// truth.
//
// Both sides run in pairs in turn (ours, peer, peer, ours, ...; 21 pairs
// for tracking, 11 for the refinement, after one untimed run of each), and
// the goal is checked on the median of each side's real time; the medians
// of the process's CPU time (all threads) are printed beside. Both use the
// process-wide worker pool (all threads). A miss prints FAILED and the
// program exits with 1.
//
// Medians of pairs in turn, not each side's fastest repetition: a 15-frame
// run takes about 60 ms here, and one peer repetition that met an idle
// machine would decide a fastest-run figure. The medians of pairs in turn
// at load 7: tracking 4.18 ms a frame against 4.26 (0.981, process CPU
// 0.993), refinement 517 ms against 503 (1.029, CPU 1.014). Poses: ours
// equal the peer's (tracking bit for bit, refinement within 7e-7), 0.051
// and 0.412 degrees from the truth at worst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/fastest_times.h"
#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "ndk/Knob.h"
#include "ndk/testing/TestHost.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/trail_node.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/executor/executor.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"
#include "tracking/precalc/analysis_file.h"

namespace {

using ot::tracking::test::RenderedClip;

// Pairs in turn per comparison, and the goal on the medians.
constexpr std::size_t kTrackPairs = 21;
constexpr std::size_t kRefinePairs = 11;
constexpr double kGoal = 1.1;

std::string& goalLines() {
  static std::string s;
  return s;
}
bool& goalMissed() {
  static bool missed = false;
  return missed;
}
using trackers::test::TrailNode;

struct Clip {
  RenderedClip clip;
  std::string path;
  bool ok = false;
};

Clip makeClip(int width, int height, int frames, const char* path) {
  Clip out;
  if (!ot::tracking::test::realDataInstalled()) return out;
  ot::tracking::test::ClipOptions o;
  o.width = width;
  o.height = height;
  o.frames = frames;
  o.totalRotationDeg = 60.0 * frames / 100.0;
  o.supersampling = 2;
  out.clip = ot::tracking::test::renderClip(o);
  out.path = path;
  ot::tracking::test::analyseClip(out.clip, out.path);
  out.ok = true;
  return out;
}

const Clip& trackClip() {
  static const Clip c = makeClip(1920, 1080, 16, "/tmp/corvanta_bench_trackers_track.zip");
  return c;
}

const Clip& refineClip() {
  static const Clip c = makeClip(640, 360, 101, "/tmp/corvanta_bench_trackers_refine.zip");
  return c;
}

// The test host with one node over the clip and keyframes at `keys`.
struct NodeRun {
  ndk::testing::TestHost host;
  ndk::testing::NodeRef node = nullptr;
  TrailNode* trail = nullptr;

  NodeRun(const Clip& c, const std::vector<int>& keys) {
    trackers::test::TrailSetup setup;
    setup.geo = c.clip.geo;
    setup.projection = c.clip.projections[0];
    setup.format = DD::Image::Format(c.clip.width, c.clip.height);
    trackers::test::TrailSetup::next() = setup;
    node = host.createNode("TrailTest");
    trail = &dynamic_cast<TrailNode&>(*node->uiOp());
    trail->adapter->recordCalls = false;
    host.setText(node, "analysis_file_name", c.path);
    for (const int k : keys) trail->addKeyframe(k, c.clip.models[std::size_t(k)]);
  }
  std::map<int, glm::mat4> poses(int first, int last) const {
    std::map<int, glm::mat4> out;
    for (int f = first; f <= last; ++f) out[f] = trail->adapter->globalTransformationMatAt(f);
    return out;
  }
};

// Answers as the node does, from the clip; keeps what it is given.
class BareClient : public ot::tracking::ExecutorClient {
 public:
  explicit BareClient(const RenderedClip& clip) : clip_(clip), holder_(trackers::test::makeScene(clip.geo, 0)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return clip_.projections[0]; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return holder_.transformedGeo(); }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    const auto i = std::size_t(std::clamp(frame, 0, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projections[0][0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    models[frame] = math::toMat4(r.transforms[0]);
  }
  void onTrackedMetricAt(int frame, float metric) override { metrics[frame] = metric; }
  std::map<int, glm::mat4> models;
  std::map<int, float> metrics;

 private:
  const RenderedClip& clip_;
  rg::SceneHolder holder_;
};

std::unique_ptr<ot::tracking::Executor> makeExecutor(const Clip& c,
                                                     const ot::precalc::Loader& loader) {
  return std::make_unique<ot::tracking::Executor>(
      loader, math::AABBox<int, false>{0, 0, c.clip.width, c.clip.height}, rg::FaceIdSet(), false,
      false, ot::tracking::SmoothingCoeffs(), nullptr);
}

// The peers' results, kept for the checks of our side.
std::map<int, glm::mat4>& peerTrack() {
  static std::map<int, glm::mat4> m;
  return m;
}
std::map<int, glm::mat4>& peerRefine() {
  static std::map<int, glm::mat4> m;
  return m;
}

double worstTruth(const RenderedClip& clip, const std::map<int, glm::mat4>& poses) {
  double worst = 0.0;
  for (const auto& [f, m] : poses)
    worst = std::max(worst, test::rotationErrorDeg(m, clip.models[std::size_t(f)]));
  return worst;
}

// The largest element difference of two runs' model matrices (the angle
// of the rotation between them bottoms out near 0.03 degrees in float).
double worstBetween(const std::map<int, glm::mat4>& a, const std::map<int, glm::mat4>& b) {
  double worst = 0.0;
  for (const auto& [f, m] : a) {
    const auto it = b.find(f);
    if (it == b.end()) return 1e9;
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        worst = std::max(worst, double(std::fabs(m[c][r] - it->second[c][r])));
  }
  return worst;
}

void check(const std::string& family, const RenderedClip& clip,
           const std::map<int, glm::mat4>& poses, const std::map<int, glm::mat4>* peer,
           std::size_t expected, benchmark::State& state) {
  const double truth = worstTruth(clip, poses);
  const double apart = peer && !peer->empty() ? worstBetween(poses, *peer) : 0.0;
  state.counters["max_rot_deg"] = truth;
  const std::string args = "";
  char what[200];
  std::snprintf(what, sizeof what, "%zu poses (%zu), max rotation %.3f deg (< 2)%s", poses.size(),
                expected, truth, peer ? "" : "");
  bool ok = poses.size() == expected && truth < 2.0;
  if (peer) {
    state.counters["vs_peer"] = apart;
    std::snprintf(what + std::strlen(what), sizeof what - std::strlen(what),
                  ", matrices %.2g from the peer's (< 1e-4)", apart);
    ok = ok && apart < 1e-4;
  }
  bench::recordCheck(family, args, ok, what);
  std::printf("%s: %s%s\n", family.c_str(), ok ? "ok: " : "FAILED: ", what);
}

// One run of each side; each returns its real seconds (per tracked frame
// for tracking, per run for the refinement).
double oursTrackOnce(NodeRun& run, int frames, double& gotoShare) {
  run.host.setFrame(0);
  run.trail->adapter->gotoSeconds = 0.0;
  const auto start = std::chrono::steady_clock::now();
  run.host.press(run.node, "track_to_end");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gotoShare = std::min(gotoShare, run.trail->adapter->gotoSeconds / seconds);
  return seconds / frames;
}

void peerTrackOnce(const Clip& c, int frames) {
  const ot::precalc::Loader loader(c.path);
  const auto executor = makeExecutor(c, loader);
  BareClient client(c.clip);
  executor->doTracking(0, frames + 1, client, false, false);
  peerTrack() = client.models;
}

void oursRefineOnce(NodeRun& run, int last) {
  run.host.setFrame(last / 2);
  run.host.press(run.node, "refine");
}

void peerRefineOnce(const Clip& c, int last) {
  const ot::precalc::Loader loader(c.path);
  const auto executor = makeExecutor(c, loader);
  BareClient forward(c.clip), backward(c.clip);
  executor->doTracking(0, last, forward, true, false);
  executor->doTracking(last, 0, backward, true, false);
  const std::size_t n = std::size_t(last) + 1;
  std::vector<std::vector<glm::mat4>> fm(1, std::vector<glm::mat4>(n)), bm = fm;
  std::vector<double> fq(n, 0.0), bq(n, 0.0);
  fm[0][0] = bm[0][0] = c.clip.models[0];
  fm[0][n - 1] = bm[0][n - 1] = c.clip.models[n - 1];
  for (const auto& [f, m] : forward.models) fm[0][std::size_t(f)] = m;
  for (const auto& [f, m] : backward.models) bm[0][std::size_t(f)] = m;
  for (const auto& [f, q] : forward.metrics) fq[std::size_t(f)] = q;
  for (const auto& [f, q] : backward.metrics) bq[std::size_t(f)] = q;
  fq[0] = fq[n - 1] = bq[0] = bq[n - 1] = 0.0;
  const double threshold = ot::merging::preprocessMeasures(
      fq, bq, static_cast<unsigned long>(c.clip.width) * unsigned(c.clip.height));
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t m = 0; m < c.clip.geo.meshesCount(); ++m)
    for (const glm::vec3& p : c.clip.geo.mesh(m).points()) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  const auto merged = ot::merging::mergeTransforms(fm, bm, fq, bq, threshold, lo, hi, nullptr);
  peerRefine().clear();
  for (int f = 1; f < last; ++f) peerRefine()[f] = merged[0][std::size_t(f)];
}

// The speed goal on the medians of the pairs, with the CPU times beside.
void reportInTurn(benchmark::State& state, const char* what, const bench::InTurnMedians& m, double scale) {
  state.SetIterationTime(m.oursRealS * scale);
  state.counters["oursMs"] = m.oursRealS * scale * 1e3;
  state.counters["peerMs"] = m.peerRealS * scale * 1e3;
  state.counters["ratio"] = m.oursRealS / m.peerRealS;
  state.counters["cpuRatio"] = m.oursCpuS / m.peerCpuS;
  const double ratio = m.oursRealS / m.peerRealS;
  const bool met = ratio <= kGoal;
  char line[300];
  std::snprintf(line, sizeof line,
                "%s%s: %zu pairs in turn, medians: ours %.2f ms, peer %.2f ms, ratio %.3f "
                "(<= %.2f); process CPU %.1f ms and %.1f ms, ratio %.3f\n",
                met ? "" : "FAILED ", what, m.pairs, m.oursRealS * scale * 1e3, m.peerRealS * scale * 1e3,
                ratio, kGoal, m.oursCpuS * scale * 1e3, m.peerCpuS * scale * 1e3, m.oursCpuS / m.peerCpuS);
  goalLines() += line;
  if (!met) goalMissed() = true;
}

void BM_TrackInTurn(benchmark::State& state) {
  const Clip& c = trackClip();
  if (!c.ok) return state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
  NodeRun run(c, {0});
  const int frames = int(c.clip.frames.size()) - 1;
  double gotoShare = 1.0;
  bench::InTurnMedians m;
  for (auto _ : state)
    m = bench::medianOfPairsInTurn(
        kTrackPairs, bench::CpuClock::Process, [&] { oursTrackOnce(run, frames, gotoShare); },
        [&] { peerTrackOnce(c, frames); });
  reportInTurn(state, "tracking, per frame", m, 1.0 / frames);
  state.counters["goto_share"] = gotoShare;
  std::printf("tracking: gotoContext share of the run %.1f %% (lowest of the runs)\n", 100.0 * gotoShare);
  check("BM_PeerTrack", c.clip, peerTrack(), nullptr, std::size_t(frames), state);
  check("BM_OursTrack", c.clip, run.poses(1, frames), &peerTrack(), std::size_t(frames), state);
}

void BM_RefineInTurn(benchmark::State& state) {
  const Clip& c = refineClip();
  if (!c.ok) return state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
  const int last = int(c.clip.frames.size()) - 1;
  NodeRun run(c, {0, last});
  bench::InTurnMedians m;
  for (auto _ : state)
    m = bench::medianOfPairsInTurn(kRefinePairs, bench::CpuClock::Process,
                                   [&] { oursRefineOnce(run, last); }, [&] { peerRefineOnce(c, last); });
  reportInTurn(state, "refinement, per run", m, 1.0);
  check("BM_PeerRefine", c.clip, peerRefine(), nullptr, std::size_t(last - 1), state);
  check("BM_OursRefine", c.clip, run.poses(1, last - 1), &peerRefine(), std::size_t(last - 1), state);
}

BENCHMARK(BM_TrackInTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefineInTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Render and analyse before any timing.
  trackClip();
  refineClip();
  const int status = bench::runAndPrintRatios(argc, argv, {});
  std::printf("\nSpeed goals (medians of pairs in turn):\n%s", goalLines().c_str());
  return goalMissed() ? 1 : status;
}
