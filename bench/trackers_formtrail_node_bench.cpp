// The "Formtrail" node in the test host with the product plug-in, on ViSP's
// real cube sequence (frames 0 .. 19 of mbt/cube, 640 x 480, mbt/cube.xml,
// mbt/cube.cao, start pose mbt/cube.0.pos), against the engine driven
// directly, as the engine program (tools/corvanta_track) drives it.
//
// Tracking:
// - BM_NodeTrack: "track_to_end" pressed at frame 0 of a node whose frame 0
//   is a keyframe at the start pose, over frames whose results were cleared
//   ("clear_fwd", not timed), as on a user's first run: the analysis file
//   opened, the engine built, per frame the viewer moved, the pose keyed
//   into the node's scene knob in one knob-change group inside the run's
//   undo step, progress.
// - BM_ProgramTrack: the same engine on the same analysis file with the
//   engine program's client (its mesh, its projection, the start pose),
//   results kept in a map.
//   Both with the node's settings, which the user left at the program's:
//   no smoothing, no focal-length estimation, back-face culling off; both
//   on the process-wide worker pool (the same threads).
//   The node's geometry is the program's mesh with its polygons split into
//   triangles as the program splits them, so that both solve over the same
//   faces (with the mesh's quads the poses part by 2.6e-4 over 40 frames).
//   Time per tracked frame (19). Goal: node <= 1.15 x program. Checked:
//   both keep all 19 frames and the node's poses equal the program's
//   (matrix elements within 1e-6: the knobs' round trip of the start pose
//   through degrees). Printed beside: each side's calling-thread CPU per
//   frame (the host's thread, where the node's own work adds to the
//   engine's).
// - BM_NodeFrameSteps: the node's two host steps per frame alone, printed
//   (no goal): the viewer moved to the frame (gotoContext with update: the
//   host stores the node's knobs at the frame and validates it) and the
//   pose keyed with undo and progress (the host records the knob for undo
//   and, as the knob-change group closes, stores the node's knobs again).
// Analysis:
// - BM_NodeAnalyse: "analyse" pressed, the user answering frames 0-19: the
//   analysis runner pulls every frame through the host's op chain, greys,
//   checks and conditions it, progress to the host.
// - BM_ProgramAnalyse: ot::precalc::calculate on the same frames made into
//   the same conditioned greys in a plain loop.
//   Time per run. Goal: node <= 1.05 x. Checked: the two files share at
//   least 99.9 % of their features (same position to 1/100 px).
// Reading "bg" at other frames:
// - BM_NodeBgAt: the node's background at 100 frames other than its own
//   (0 .. 99 of the clip while the node shows frame 150), each read through
//   the second copy of the split input (one re-application of the node's
//   context per frame) and loaded as RGBA.
// - BM_SourceBgAt: the image source's own op moved to each frame and loaded
//   with cn::loadRgbaMat.
//   Time per frame, printed (no goal). Checked: one context update per
//   frame on the node's side, and the same pixels on both sides.
//
// Each pair runs in turn (bench::registerInTurn, the side that starts
// turning from round to round), both sides warmed up alike (a tracking or
// bg run before each timed one, an analysis once per process); the
// fastest run of each family counts. The machine is shared: figures
// swing between runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/support/analysis_image.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "components/image_input.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/image_loading.h"
#include "host/framework/undo.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tools/session/sources.h"
#include "tools/track/track_io.h"
#include "trackers/formtrail_i.h"
#include "trackers/formtrail_node.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/precalc.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
constexpr int kFirst = 0;
constexpr int kLast = 19;
constexpr int kTracked = kLast - kFirst;
constexpr int kBgFrames = 100;

struct Cube {
  bool ok = false;
  std::string why;
  std::shared_ptr<const ot::session::ClipFrames> clip;
  std::shared_ptr<const ot::session::ClipFrames> longClip;  // frames 0 .. 199
  ot::track::PolyMesh mesh;
  ot::track::Intrinsics k;
  ot::track::Pose start;
};

const Cube& cube() {
  static const Cube c = [] {
    Cube out;
    try {
      out.clip = std::make_shared<ot::session::ClipFrames>(kMbt + "cube/image%04d.pgm", kFirst,
                                                           kLast);
      out.longClip =
          std::make_shared<ot::session::ClipFrames>(kMbt + "cube/image%04d.pgm", 0, 199);
      out.mesh = ot::track::loadPolyMesh(kMbt + "cube.cao");
      out.k = ot::track::readVispCameraXml(kMbt + "cube.xml");
      out.start = ot::track::readPos(kMbt + "cube.0.pos");
      out.ok = true;
    } catch (const std::exception& e) {
      out.why = std::string("needs visp-images-data: ") + e.what();
    }
    return out;
  }();
  return c;
}

fs::path outDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() /
                 ("corvanta_formtrail_node_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The user's graph over the clip: a read of the frames, the mesh, the
// calibrated camera and a "Formtrail" node on them, its analysis file named.
struct Session {
  TestHost host;
  NodeRef bg = nullptr;
  NodeRef node = nullptr;

  Session(std::shared_ptr<const ot::session::ClipFrames> clip, const std::string& analysis) {
    const Cube& c = cube();
    host.loadPlugin(CORVANTA_PLUGIN);
    const int w = clip->width(), h = clip->height();
    bg = host.imageSource(ot::session::clipImages(clip), DD::Image::Format(w, h),
                          {clip->first(), clip->last()});
    // The mesh as the engine program tracks it (its polygons split into
    // triangles), so that both sides solve over the same faces.
    ndk::testing::TestGeometry geometry;
    const rg::Geo triangles = ot::track::toGeo(c.mesh);
    for (std::size_t m = 0; m < triangles.meshesCount(); ++m) {
      const rg::Mesh& mesh = triangles.mesh(m);
      const auto base = static_cast<unsigned>(geometry.points.size());
      for (const glm::vec3& p : mesh.points()) geometry.points.push_back(p);
      for (const auto& face : mesh.faces()) {
        std::vector<unsigned> f;
        for (const auto index : face) f.push_back(base + static_cast<unsigned>(index));
        geometry.faces.push_back(f);
      }
    }
    const NodeRef geo = host.geometrySource([geometry](double) { return geometry; });
    const ndk::testing::TestCamera camera = ot::session::calibratedCamera(c.k, w, h);
    const NodeRef cam = host.cameraSource([camera](double) { return camera; });
    node = host.createNode("Formtrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.setValue(node, "back_face_culling", 0.0);
    host.setText(node, "analysis_file_name", analysis);
    host.setFrame(clip->first());
    ot::session::answerAnalysisPrompt(host);
  }
  trackers::FormtrailNode& op() {
    return *static_cast<trackers::FormtrailNode*>(node->uiOp());
  }
  std::size_t errorDialogs() const {
    std::size_t n = 0;
    for (const auto& d : host.dialogs().log()) n += d.type == '!';
    return n;
  }
};

// The tracking session: the clip analysed once by the node, frame 0 keyed
// at the start pose. Released before the program ends.
std::unique_ptr<Session>& trackSession() {
  static std::unique_ptr<Session> s;
  return s;
}

std::string trackAnalysis() { return (outDir() / "cube_track.zip").string(); }

Session* trackingSession() {
  if (!trackSession()) {
    auto s = std::make_unique<Session>(cube().clip, trackAnalysis());
    s->host.press(s->node, "analyse");
    const auto [rotation, translation] = ot::session::globalTransformOf(cube().start);
    for (int c = 0; c < 3; ++c) {
      s->host.setValue(s->node, "rotate", glm::degrees(double(rotation[c])), {}, c);
      s->host.setValue(s->node, "translate", double(translation[c]), {}, c);
    }
    s->host.metaKey(s->node, TestHost::MetaKey::Add, kFirst);
    trackSession() = std::move(s);
  }
  return trackSession().get();
}

// The engine program's client: its mesh, projection and start pose.
class ProgramClient : public ot::tracking::ExecutorClient {
 public:
  ProgramClient(const rg::Geo& geo, const glm::mat4& projection, const glm::mat4& start,
                float focal)
      : geo_(geo), projection_(projection), start_(start), focal_(focal) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return geo_; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int) override {
    ot::tracking::ExecutorArguments a;
    a.transforms.push_back(math::toEulerAnglesAndTranslation(start_));
    a.projectionScale = focal_;
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    if (!r.transforms.empty()) models[frame] = math::toMat4(r.transforms[0]);
  }
  void onTrackedMetricAt(int, float) override {}
  std::map<int, glm::mat4> models;

 private:
  const rg::Geo& geo_;
  glm::mat4 projection_;
  glm::mat4 start_;
  float focal_;
  rg::SceneHolder holder_;
};

std::map<int, glm::mat4>& programPoses() {
  static std::map<int, glm::mat4> m;
  return m;
}

double worstBetween(const std::map<int, glm::mat4>& a, const std::map<int, glm::mat4>& b) {
  if (a.size() != b.size()) return 1e9;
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

// The lowest calling-thread CPU per tracked frame of each side's runs, ms.
std::map<std::string, double>& threadCpuMs() {
  static std::map<std::string, double> m;
  return m;
}
void recordThreadCpu(const std::string& family, double ms) {
  const auto it = threadCpuMs().find(family);
  if (it == threadCpuMs().end() || ms < it->second) threadCpuMs()[family] = ms;
}

// The node's results after frame 0, as the user leaves them before a first
// run: cleared forward of the keyframe (not timed).
void clearResults(Session& s) {
  s.host.setFrame(kFirst);
  s.host.press(s.node, "clear_fwd");
}

// One "track_to_end" from the keyframe over fresh frames; returns its time
// in seconds and adds the calling thread's CPU seconds to `cpu`.
double pressTrackToEnd(Session& s, double& cpu) {
  clearResults(s);
  const double c0 = bench::threadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  s.host.press(s.node, "track_to_end");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cpu += bench::threadCpuSeconds() - c0;
  return seconds;
}

void BM_NodeTrack(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  Session* s = trackingSession();
  double cpu = 0.0;
  pressTrackToEnd(*s, cpu);  // warm-up
  cpu = 0.0;
  for (auto _ : state) state.SetIterationTime(pressTrackToEnd(*s, cpu) / kTracked);
  state.counters["threadCpuMsPerFrame"] = 1e3 * cpu / double(state.iterations() * kTracked);
  recordThreadCpu("BM_NodeTrack", state.counters["threadCpuMsPerFrame"]);
  std::map<int, glm::mat4> poses;
  auto& trg = s->op().transformRiggedGeo();
  for (int f = kFirst + 1; f <= kLast; ++f)
    if (trg.isGlobalTransformationKeyAt(f)) poses[f] = trg.globalTransformationMatAt(f);
  const double apart = worstBetween(poses, programPoses());
  state.counters["vs_program"] = apart;
  char what[200];
  std::snprintf(what, sizeof what,
                "%zu of %d frames keyed, %zu error dialogs, matrices %.2g from the program's "
                "(<= 1e-6)",
                poses.size(), kTracked, s->errorDialogs(), apart);
  bench::recordFamilyCheck(
      "BM_NodeTrack",
      poses.size() == std::size_t(kTracked) && s->errorDialogs() == 0 && apart <= 1e-6, what);
}

void BM_ProgramTrack(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  Session* s = trackingSession();  // makes the analysis file
  const Cube& c = cube();
  const rg::Geo geo = ot::track::toGeo(c.mesh);
  const glm::mat4 projection = ot::track::toEngineProjection(c.k, c.clip->height());
  const glm::mat4 start = ot::track::toEngineModel(c.start);
  const auto& controller = s->op().trackingController();
  double cpu = 0.0;
  const auto run = [&] {
    const double c0 = bench::threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const ot::precalc::Loader loader(trackAnalysis());
    const ot::tracking::Executor executor(
        loader, math::AABBox<int, false>{0, 0, c.clip->width(), c.clip->height()},
        rg::FaceIdSet(), controller.focalLengthEstimation(), false, controller.smoothingCoeffs(),
        nullptr);
    ProgramClient client(geo, projection, start, float(c.k.fx));
    executor.doTracking(kFirst, kLast + 1, client, false, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench::threadCpuSeconds() - c0;
    programPoses() = client.models;
    return seconds;
  };
  run();  // warm-up
  cpu = 0.0;
  for (auto _ : state) state.SetIterationTime(run() / kTracked);
  state.counters["threadCpuMsPerFrame"] = 1e3 * cpu / double(state.iterations() * kTracked);
  recordThreadCpu("BM_ProgramTrack", state.counters["threadCpuMsPerFrame"]);
  char what[120];
  std::snprintf(what, sizeof what, "%zu of %d frames solved", programPoses().size(), kTracked);
  bench::recordFamilyCheck("BM_ProgramTrack", programPoses().size() == std::size_t(kTracked), what);
}

// What the node does per tracked frame besides the engine's calls, each
// step timed alone over the 19 frames, as the tracking client does it: the
// viewer moved to the frame (the host stores the node's knobs at the frame
// and validates it), and the frame's pose keyed into the scene knob in one
// knob-change group inside the run's undo step (the host records the knob
// for undo and stores the node's knobs again), with the progress message
// and fraction. Printed, no goal: the host's API asks for both.
std::map<std::string, double>& stepTimes() {
  static std::map<std::string, double> m;
  return m;
}

void BM_NodeFrameSteps(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  Session* s = trackingSession();
  FormtrailI& node = s->op().trackingController().node();
  const auto [rotation, translation] = ot::session::globalTransformOf(cube().start);
  double viewer = 0.0, keys = 0.0;
  // One run over the frames; returns its time in seconds.
  const auto run = [&] {
    clearResults(*s);
    cn::Undo undo;
    double spent = 0.0;
    for (int f = kFirst + 1; f <= kLast; ++f) {
      const auto t0 = std::chrono::steady_clock::now();
      DD::Image::OutputContext context = node.uiContext();
      context.setFrame(f);
      node.gotoContext(context, true);
      const auto t1 = std::chrono::steady_clock::now();
      {
        DD::Image::KnobChangeGroup group;
        node.setGlobalTransformationAt(double(f), rotation, translation, undo);
        DD::Image::Op* op = node.op();
        op->progressMessage("Tracking frame %d. %d/%d completed", f, f - kFirst, kTracked);
        op->progressFraction(double(f - kFirst) / double(kTracked));
      }
      const auto t2 = std::chrono::steady_clock::now();
      viewer += std::chrono::duration<double>(t1 - t0).count();
      keys += std::chrono::duration<double>(t2 - t1).count();
      spent += std::chrono::duration<double>(t2 - t0).count();
    }
    return spent;
  };
  run();  // warm-up
  viewer = keys = 0.0;
  for (auto _ : state) state.SetIterationTime(run() / kTracked);
  const double frames = double(state.iterations() * kTracked);
  const double v = 1e6 * viewer / frames, k = 1e6 * keys / frames;
  state.counters["viewerUs"] = v;
  state.counters["keysUs"] = k;
  auto& best = stepTimes();
  if (!best.count("viewer") || v + k < best["viewer"] + best["keys"])
    best = {{"viewer", v}, {"keys", k}};
  clearResults(*s);
}

// The analysis image of the host's float RGB frame, as a direct caller of
// the engine makes it.
class DirectClient : public ot::precalc::CalculationClient {
 public:
  explicit DirectClient(const ot::session::ClipFrames& clip) : clip_(clip) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    return bench::analysisImageOf(clip_.hostImage(frame), grey_, image);
  }

 private:
  const ot::session::ClipFrames& clip_;
  cv::Mat_<float> grey_;
};

const fs::path kNodeAnalysis = "node_analysis.zip";
const fs::path kProgramAnalysis = "program_analysis.zip";

// Features of both files at the same position (to 1/100 px) in the same
// frame and pass, over the larger of the two counts, summed over all.
double sharedFeatureShare(const fs::path& a, const fs::path& b) {
  try {
    const ot::precalc::Loader la(a.string()), lb(b.string());
    std::size_t shared = 0, total = 0;
    for (int frame = kFirst; frame <= kLast; ++frame)
      for (bool forward : {true, false}) {
        const auto fa = la.load(frame, forward), fb = lb.load(frame, forward);
        std::set<std::pair<long, long>> keys;
        for (const auto& f : fb) keys.emplace(std::lround(f.x * 100.0f), std::lround(f.y * 100.0f));
        for (const auto& f : fa)
          shared += keys.count({std::lround(f.x * 100.0f), std::lround(f.y * 100.0f)});
        total += std::max(fa.size(), fb.size());
      }
    return total ? double(shared) / double(total) : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

void BM_NodeAnalyse(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  Session s(cube().clip, (outDir() / kNodeAnalysis).string());
  static bool warm = false;  // the first run of the process is warmed up
  if (!std::exchange(warm, true)) s.host.press(s.node, "analyse");
  for (auto _ : state) s.host.press(s.node, "analyse");
  const double shared = sharedFeatureShare(outDir() / kNodeAnalysis, outDir() / kProgramAnalysis);
  state.counters["sharedFeatures"] = shared;
  char what[160];
  std::snprintf(what, sizeof what,
                "%zu error dialogs; %.2f %% of the features shared with the direct run's file "
                "(>= 99.9 %%)",
                s.errorDialogs(), 100.0 * shared);
  bench::recordFamilyCheck("BM_NodeAnalyse", s.errorDialogs() == 0 && shared >= 0.999, what);
}

void BM_ProgramAnalyse(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  const Cube& c = cube();
  DirectClient client(*c.clip);
  const std::string file = (outDir() / kProgramAnalysis).string();
  const auto run = [&] {
    ot::precalc::calculate(file, static_cast<unsigned long>(c.clip->width()),
                           static_cast<unsigned long>(c.clip->height()), kFirst, kLast, client);
  };
  static bool warm = false;  // the first run of the process is warmed up
  if (!std::exchange(warm, true)) run();
  for (auto _ : state) run();
}

// The same pixels on both sides, frame by frame.
std::map<int, cv::Mat>& sourcePixels() {
  static std::map<int, cv::Mat> m;
  return m;
}

void BM_NodeBgAt(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  Session s(cube().longClip, (outDir() / "unused.zip").string());
  s.host.setFrame(150);
  s.host.hashAt(s.node, 150);
  trackers::FormtrailNode& op = s.op();
  cv::Mat_<cv::Vec4f> rgba;
  std::size_t updates = 0, mismatches = 0, failures = 0;
  // Reads frames 0 .. 99 through the split input's second copy; the first
  // (warm-up) pass compares them with the source's.
  const auto run = [&](bool compare) {
    const std::size_t before = s.host.gotoLog().size();
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kBgFrames; ++f) {
      auto* iop = dynamic_cast<DD::Image::Iop*>(op.putInputAt(f, 0));
      failures += !cn::loadRgbaMat(iop, rgba);
      benchmark::DoNotOptimize(rgba.data);
      if (compare) {
        const auto it = sourcePixels().find(f);
        mismatches += it == sourcePixels().end() || cv::norm(it->second, rgba, cv::NORM_INF) != 0.0;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    updates = s.host.gotoLog().size() - before;
    return seconds;
  };
  run(true);
  for (auto _ : state) state.SetIterationTime(run(false) / kBgFrames);
  const bool stayed = op.outputContext().frame() == 150.0;
  char what[200];
  std::snprintf(what, sizeof what,
                "%zu context updates for %d frames (one each), %zu frames unlike the source's, "
                "%zu unread, the node %s at its frame",
                updates, kBgFrames, mismatches, failures, stayed ? "stayed" : "did not stay");
  bench::recordFamilyCheck("BM_NodeBgAt",
                           updates == std::size_t(kBgFrames) && mismatches == 0 && failures == 0 &&
                               stayed && !sourcePixels().empty(),
                           what);
}

void BM_SourceBgAt(benchmark::State& state) {
  if (!cube().ok) return state.SkipWithError(cube().why.c_str());
  const auto clip = cube().longClip;
  TestHost host;
  const NodeRef source = host.imageSource(ot::session::clipImages(clip),
                                          DD::Image::Format(clip->width(), clip->height()),
                                          {clip->first(), clip->last()});
  host.setFrame(150);
  auto* iop = dynamic_cast<DD::Image::Iop*>(source->uiOp());
  cv::Mat_<cv::Vec4f> rgba;
  std::size_t failures = 0;
  // Reads frames 0 .. 99 with the source's op moved to each; the first
  // (warm-up) pass keeps them for the node's side.
  const auto run = [&](bool keep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kBgFrames; ++f) {
      DD::Image::OutputContext context = iop->outputContext();
      context.setFrame(f);
      iop->gotoContext(context, true);
      failures += !cn::loadRgbaMat(iop, rgba);
      benchmark::DoNotOptimize(rgba.data);
      if (keep) sourcePixels()[f] = rgba.clone();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  run(sourcePixels().size() < std::size_t(kBgFrames));
  for (auto _ : state) state.SetIterationTime(run(false) / kBgFrames);
  char what[80];
  std::snprintf(what, sizeof what, "%zu unread", failures);
  bench::recordFamilyCheck("BM_SourceBgAt", failures == 0, what);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("ViSP cube frames %d..%d (640 x 480) through a Formtrail node in the test host "
              "against the engine driven directly; goals: tracking <= 1.15 x per frame, "
              "analysis <= 1.05 x; reading bg at %d other frames printed\n",
              kFirst, kLast, kBgFrames);
  // Each pair in turn, the program's or source's side first in the first
  // round, so that the node's side can compare with it.
  const auto manualMs = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
  };
  bench::registerInTurn("BM_ProgramTrack", BM_ProgramTrack, "BM_NodeTrack", BM_NodeTrack, 4,
                        manualMs);
  benchmark::RegisterBenchmark("BM_NodeFrameSteps", BM_NodeFrameSteps)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(3);
  bench::registerInTurn("BM_ProgramAnalyse", BM_ProgramAnalyse, "BM_NodeAnalyse", BM_NodeAnalyse,
                        3, [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
                        });
  bench::registerInTurn("BM_SourceBgAt", BM_SourceBgAt, "BM_NodeBgAt", BM_NodeBgAt, 3,
                        [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
                        });
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  trackSession().reset();
  std::error_code ec;
  fs::remove_all(outDir(), ec);
  if (runs.empty()) return bench::exitStatus(false);
  const std::map<std::string, double> times = bench::fastestPerFamily(runs);
  std::printf("\n");
  bool ok = bench::checkRatio("track_to_end per frame, node / program", times, "BM_NodeTrack",
                              "BM_ProgramTrack", 1.15);
  const auto& cpu = threadCpuMs();
  if (cpu.count("BM_NodeTrack") && cpu.count("BM_ProgramTrack"))
    std::printf("  calling thread's CPU per frame (lowest run): node %.2f ms, program %.2f ms\n",
                cpu.at("BM_NodeTrack"), cpu.at("BM_ProgramTrack"));
  if (stepTimes().count("viewer"))
    std::printf("  the node's host steps per frame (fastest run, printed): viewer moved to the "
                "frame %.0f us, pose keyed with undo and progress %.0f us\n",
                stepTimes().at("viewer"), stepTimes().at("keys"));
  ok = bench::checkRatio("analyse, node / direct", times, "BM_NodeAnalyse", "BM_ProgramAnalyse",
                         1.05) && ok;
  const auto node = times.find("BM_NodeBgAt"), source = times.find("BM_SourceBgAt");
  if (node != times.end() && source != times.end())
    std::printf("bg at another frame, node's second copy / plain source: %.1f us, %.1f us, "
                "ratio %.2f (printed)\n",
                node->second / 1e3, source->second / 1e3, node->second / source->second);
  ok = bench::reportFamilyChecks(5) && ok;
  return bench::exitStatus(ok);
}
