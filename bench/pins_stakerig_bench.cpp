// The "Stakerig" node on the duck truth frames (tests/pins/duck_truth.h:
// assimp's textured duck over a photograph, frames 1 and 20 twenty degrees
// apart), through the headless test host and the product plug-in. Keyframe
// 1 holds the true pose; the UI frame is 20.
//
//   BM_Ours/0: the first "magic_keyframe" press (fresh node, empty disk
//     cache): edge mesh, the keyframe's detection and edge data, the
//     frame's detection data, the detection and the edge refinement, the
//     pose and keyframe written. BM_BareEngine/0, ours against ourselves:
//     the bare engine calls the press makes (edges::createMesh,
//     edges::buildKeyFrameData per keyframe,
//     features::detectAndAdjustPosition with a client that computes the
//     detection data), so the ratio is what the node adds around its
//     engine. Goal: ratio <= 1.1, checked on the alternated runs below.
//     The plain OpenCV pipeline (BM_OpenCvAkaze) is printed for scale.
//   BM_FirstPressAlternating/0 and /3: the same two at frames 20 and 3,
//     alternated in twenty pairs (ours, bare, bare, ours, ...) after one
//     warm-up of each, so that the machine's changing load falls on both
//     alike; the goal is checked on the medians of the real times (counters
//     oursMs, bareMs, ratio), the medians of the process's CPU time are
//     printed beside (cpuRatio). The two families above run one after the
//     other and their means drift with the load. Each run of either side
//     starts in a host built just before it: the press needs a fresh one to
//     be a first press, and the bare engine, run in one host for all its
//     runs, would start from a warmer process (its first detection data of
//     a run then takes 105 to 160 ms of the calling thread's CPU against the
//     press's 120 to 255 on the same frame).
//     Both sides run the same engine code, linked twice: the press's in the
//     plug-in, the bare engine's in this program. Functions start on 64-byte
//     lines in the optimised builds (CMakeLists.txt): on GCC's 16-byte
//     starts the same loops sit at other offsets within the cache lines, and
//     sampled by the binary that ran it, the edge mesh's rasteriser takes 8 %
//     and its face-id pass 14 % more samples in the plug-in; on 64-byte
//     lines the two sides' engine samples agree within 1 %.
//     What the press adds on the calling thread while the pool waits: two
//     background reads through the host (1.4 ms each, where the bare client
//     copies a frame in 0.3; the press reads each frame once,
//     components/magic_key.cpp, FrameReads), the two detection data written
//     to the host's disk cache (2.2 MB each, 3.8 ms), the keys' hashes and
//     the pose written (under 1 ms). The two frames' detection data
//     (features::computeKeyFrameData) are the same on both sides (equal
//     pixel sums, 1954 and 1962 key points) and the same work: our own code
//     in it takes under 1 % of the samples on either side, the rest is
//     OpenCV's AKAZE, one shared library for both.
//     This program, as the engine programs do
//     (utils::keepFreedMemoryInProcess), keeps freed memory in the process
//     (main). With the C library's defaults, every call gives the scale
//     space's frame-sized matrices back to the system at its end, and how
//     much it keeps depends on what else lies on its heap (the host's caches
//     on the press's side): counted per call so (getrusage around it, frame
//     3, 20 pairs, load 3 to 7), the press's calls take a median 6,212 new
//     pages from the kernel (minor faults) against the bare client's 5,080,
//     68 ms of kernel time against 53, and up to 13,000 pages. With the
//     memory kept, both sides' calls take a median of 0 new pages and 33 ms,
//     and the ratio measures the press's own work. How memory goes back to
//     the system is the host's policy; the plug-in leaves it alone. (A
//     recycling allocator for OpenCV's matrices in the plug-in would do the
//     same for the detection, but leaves the C library's dynamic mmap
//     threshold low, and the viewer's pin drawing after a press then pays 7
//     to 10 ms a redraw for Mesa's per-draw buffers.) On a quiet machine, 20
//     pairs: frame 20 303 against 291 ms (1.043), frame 3 295 against 284
//     (1.042), process CPU 1.007 and 1.017; BM_NodeRedraw's pins 0.43 ms.
//     Twenty pairs rather than ten: at ten, medians of the same build at
//     load 2 to 4 range 1.03 to 1.10.
//   BM_Ours/1: a second press at the same frame (everything from the
//     caches). Goal: <= 0.2 x the first press (checked on Ours/1). Both
//     edge refinements come from the node's refinement memo
//     (features::RefinementMemo): the press repeats the first one's pose
//     and costs the detection on cached data, the edge scores and the
//     writes. Measured (8-thread machine): 26 ms = 0.05 x the first
//     press; without the memo the press would search both refinements
//     again (the detection alone 0.04 s).
//   BM_Ours/2: the first press in a fresh process whose host disk cache
//     was filled by an earlier run (a child process of this program); the
//     time is printed, no goal.
//   BM_Ours/3, BM_BareEngine/3: the first press at frame 3, 2 degrees from the
//     keyframe. Features: 39 of 46 matches correct, a pose 0.66 degrees
//     off; the refinement held near it ends 0.18 to 0.36 degrees off. At
//     frame 20 the duck's plain texture leaves the features no correct
//     match (a pose 10 degrees off, about 5 after the refinement held by its
//     pairs); the keyframe's pose refined on the edges competes and wins,
//     0.41 degrees off, depth within 0.03 %. The refinement's first stage
//     runs a fixed 8 hops (its hop and keyframe criteria would allow a stop
//     after 4 to 9; the 3 s limit only caps a runaway search), so a press
//     gives the same pose at any load. Measured for every hop count, frame
//     20 ends 0.95 degrees off after 6 or 7 hops, 0.41 to 0.47 after 8 to
//     24, 0.81 after 25 to 93, 0.30 to 0.34 from 94 to the cap of 587:
//     the better end needs over a second of search on larger meshes, and
//     the fixed 8 hops is what the duck's frame 3 (0.18 degrees) and the
//     real cube also do best with. The search's answer is a function of its
//     hop count alone. The polish draws from a random sequence of its own,
//     so a first-stage answer always gets the same polish (continuing the
//     first stage's sequence, frame 20 would end 0.14 to 1.87 degrees off
//     and frame 3 0.18 to 0.65 or 3.04, by the hop count). And each local
//     optimisation holds the face-type lookup of its start pose: the mesh
//     score's face types come from the view cell of the pose, a cell counts
//     every polygon any of its corners sees, so the score steps at a cell's
//     border (0.0079 at the one 1.73 degrees from the true pose, against
//     0.0005 between poses 0.01 degrees apart in one cell); local
//     optimisations that followed the lookup would settle at that border
//     (every run 1.14 to 1.40 degrees off; hopping on the sharpest level
//     from the true pose climbs to a pose 1.25 degrees off, score 0.408
//     against 0.394, the inside of the open beak, hidden there, counted on
//     one side of the border and not on the other, also over a plain
//     background). With the lookup held, few of the held refinement's local
//     optimisations stop on an NLopt error at the steps (85 of 538, against
//     512 of 594 following the lookup).
//     The keyframe's edge points do not help at 20 degrees: the duck's
//     plain texture gives 31 (Canny keeps 2795 pixels in the keyframe's
//     box, most on the photograph beside the duck or in the 10 px band of
//     the mesh's own outline), under the 100 that make the keyframe part
//     count. The press spends a few ms outside the mesh and the detection:
//     it reads the background of each frame once through the host and
//     stores the detection and edge data in the disk cache (1 to 6 ms); the
//     rest of the spread is the machine's load, as both sides run the same
//     edge search.
//   BM_OpenCvAkaze/0 and /3: for scale, OpenCV's AKAZE (detect and
//     describe both frames), BFMatcher with Hamming distance, the
//     keyframe's 3D points by ray casting, and solvePnPRansac, at frames 20
//     and 3; "correct" counts the matches within 3 px of the truth,
//     "correctInliers" those among RANSAC's inliers.
//   BM_OursPins vs BM_OursPinsPerPinRead, ours against ourselves: drawing
//     50 pins' residuals and hidden tests in the GL context over the
//     rendered duck's depth: one depth read of the pins' bounding tile per
//     pass (the production path) against one read per pin.
//   BM_NodeRedraw: one whole redraw of the active node's 2D viewer (two
//     passes: wireframe, pins, handles) with 50 pins, and without pins; the
//     difference is what the pins cost per redraw. Goal: <= 2 ms.
//
// Accuracy beside time: the rotation (degrees) and depth (percent) error of
// the found pose; FAILED above 1 degree or 1 %. Times are wall-clock: the
// engines run on worker pools.

#include <GL/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "adjust/features/frame_detection_data.h"
#include "adjust/features/pose_detection.h"
#include "bench/support/fastest_times.h"
#include "bench/support/ratios.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/render/aabbox.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "core/utils/process_memory.h"
#include "core/utils/progress_callback.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/pin_drawing.h"
#include "pins/stakerig_knob.h"
#include "pins/stakerig_node.h"
#include "pins/viewer_helpers.h"
#include "tests/pins/duck_truth.h"
#include "tests/support/scenes.h"

namespace {

using Clock = std::chrono::steady_clock;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

constexpr int kW = pinstest::kDuckW;
constexpr int kH = pinstest::kDuckH;
constexpr double kEdgeStep = 0.2;  // the automatic keyframe's edge data step

pinstest::DuckTruth& truth() {
  static pinstest::DuckTruth t;
  return t;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A host with the duck reader, the truth camera and background, and a node
// with keyframe 1 at the true pose, at UI frame 20.
struct Scene {
  explicit Scene(const std::string& cacheDirectory, double atFrame = 20.0)
      : host(TestHost::Options{0, false, cacheDirectory}), frame(atFrame) {
    host.loadPlugin(CORVANTA_PLUGIN);
    const pinstest::DuckScene scene = pinstest::makeDuckScene(host, truth());
    reader = scene.reader;
    cam = scene.cam;
    bg = scene.bg;
    node = scene.node;
    host.geometryAt(node, 1.0);
    pinstest::setDuckPose(host, node, truth().poses[0], 1.0);
    host.metaKey(node, TestHost::MetaKey::Add, 1.0);
    host.setFrame(frame);
  }
  sr::StakerigNode& op() { return *static_cast<sr::StakerigNode*>(node->uiOp()); }
  double press() {
    const auto t0 = Clock::now();
    host.press(node, "magic_keyframe");
    return seconds(t0, Clock::now());
  }

  TestHost host;
  double frame;
  NodeRef reader = nullptr, cam = nullptr, bg = nullptr, node = nullptr;
};

struct PoseError {
  double rotDeg = 1e9;
  double depthPct = 1e9;
};

PoseError errorOf(const glm::mat4& model, double frame = 20.0) {
  const auto& t = truth();
  const int i = pinstest::duckFrameIndex(frame);
  const glm::mat4 view = glm::inverse(t.camera.world);
  const glm::vec4 c(t.centre, 1.0f);
  const double a = (view * model * c).z, b = (view * t.models[i] * c).z;
  return {test::rotationErrorDeg(model, t.models[i]), 100.0 * std::abs(a - b) / std::abs(b)};
}

// Ours/3 and BareEngine/3: the first press at frame 3, 2 degrees from the keyframe.
double frameOfMode(int mode) { return mode == 3 ? 3.0 : 20.0; }

void check(benchmark::State& state, const std::string& family, const PoseError& e) {
  state.counters["rotErrDeg"] = e.rotDeg;
  state.counters["depthErrPct"] = e.depthPct;
  char what[160];
  std::snprintf(what, sizeof what, "frame %d: rotation %.3f deg (<= 1), depth %.3f %% (<= 1)",
                int(frameOfMode(int(state.range(0)))), e.rotDeg, e.depthPct);
  bench::recordCheck(family, bench::argsOf(state, 1), e.rotDeg <= 1.0 && e.depthPct <= 1.0, what);
}

// A temporary directory for a disk cache that outlives one host.
std::string makeCacheDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stakerig_bench_XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

double firstPressSeconds = 0.0;
std::string selfPath;

void BM_Ours(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  PoseError error;
  double total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    double t = 0.0;
    if (mode != 2) {
      Scene s("", frameOfMode(mode));
      if (!truth().ok) {
        state.SkipWithError(truth().why.c_str());
        return;
      }
      t = s.press();
      if (mode == 1) t = s.press();
      error = errorOf(s.op().transformRiggedGeo().globalTransformationMatAt(s.frame), s.frame);
    } else {
      // The disk cache of an earlier run, then a fresh process.
      const std::string dir = makeCacheDirectory();
      {
        Scene s(dir);
        s.press();
      }
      const std::string command = selfPath + " --stakerig_child_press=" + dir;
      FILE* child = popen(command.c_str(), "r");
      char line[256] = {0};
      double childSeconds = -1.0, rot = 1e9, depth = 1e9;
      while (child && std::fgets(line, sizeof line, child))
        std::sscanf(line, "CHILD %lf %lf %lf", &childSeconds, &rot, &depth);
      if (child) pclose(child);
      std::filesystem::remove_all(dir);
      if (childSeconds < 0) {
        state.SkipWithError("the child process failed");
        return;
      }
      t = childSeconds;
      error = {rot, depth};
    }
    state.SetIterationTime(t);
    total += t;
    ++runs;
  }
  const double mean = runs ? total / runs : 0.0;
  if (mode == 0) firstPressSeconds = mean;
  if (mode == 1 && firstPressSeconds > 0) {
    char what[160];
    std::snprintf(what, sizeof what, "second press %.3f s = %.3f x the first (<= 0.2), means", mean,
                  mean / firstPressSeconds);
    bench::recordCheck("BM_Ours", "/1", mean <= 0.2 * firstPressSeconds, what);
    state.counters["ofFirst"] = mean / firstPressSeconds;
  }
  state.counters["rotErrDeg"] = error.rotDeg;
  state.counters["depthErrPct"] = error.depthPct;
  if (mode != 1) check(state, "BM_Ours", error);
}

// The engine's client without caches: every request computed from the
// truth frames, as the automatic keyframe would on its first press.
class BareClient : public features::DetectionClient {
 public:
  BareClient(const edges::details::Mesh& mesh, const rg::Geo& geo, const cn::scene::Mvp& keyView)
      : mesh_(mesh), geo_(geo), keyView_(keyView) {}
  cv::Mat_<cv::Vec3f> loadImageAt(double time) override {
    return truth().frames[pinstest::duckFrameIndex(time)].clone();
  }
  cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
  edges::KeyFrameData loadFrameEdgeDataAt(double time) override {
    cv::Mat_<float> grey;
    cv::cvtColor(loadImageAt(time), grey, cv::COLOR_RGB2GRAY);
    return edges::buildKeyFrameData(grey, {}, mesh_, geo_, {}, keyView_, kEdgeStep);
  }
  void showWarning(const std::string&) const override {}

 private:
  const edges::details::Mesh& mesh_;
  const rg::Geo& geo_;
  cn::scene::Mvp keyView_;
};

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// The bare engine calls of a first press at the scene's frame, from the
// node's own inputs (geometry, views, box).
class BarePress {
 public:
  explicit BarePress(double atFrame) : s_("", atFrame) {
    if (!truth().ok) return;
    geo_ = s_.op().transformRiggedGeo().transformedGeoAt(s_.frame);
    const auto viewAt = [&](double f) {
      cn::scene::Mvp m;
      m.model = s_.op().transformRiggedGeo().globalTransformationMatAt(f);
      m.view = s_.op().cameraInputComponent().cameraViewMatAt(f);
      m.inverseView = glm::inverse(m.view);
      m.projection = s_.op().cameraInputComponent().cameraProjMatAt(f);
      return m;
    };
    view_ = viewAt(s_.frame);
    keyView_ = viewAt(1.0);
    const DD::Image::Box3 box = s_.op().render2d().transformedGeoBBox();
    bbox_ = {glm::vec3(box.min().x, box.min().y, box.min().z),
             glm::vec3(box.max().x, box.max().y, box.max().z)};
  }

  // Seconds of one run; its outcome in the arguments.
  double run(PoseError& error, std::size_t& pairs, int& outcome) {
    const math::AABBox<int, false> region{0, 0, kW, kH};
    const auto t0 = Clock::now();
    NoProgress progress;
    const std::shared_ptr<edges::details::Mesh> mesh = edges::createMesh(geo_, {}, progress);
    BareClient client(*mesh, geo_, keyView_);
    const auto result =
        features::detectAndAdjustPosition(client, progress, s_.frame, region, view_, geo_, {},
                                          *mesh, bbox_, {{1.0, keyView_}}, {}, {});
    const double t = seconds(t0, Clock::now());
    error = result.second ? errorOf(result.first.model, s_.frame) : PoseError{};
    pairs = result.first.pairs.size();
    outcome = static_cast<int>(result.first.outcome);
    return t;
  }

 private:
  Scene s_;
  rg::Geo geo_;
  cn::scene::Mvp view_, keyView_;
  std::pair<glm::vec3, glm::vec3> bbox_;
};

void BM_BareEngine(benchmark::State& state) {
  // The scene renders the truth frames on first use.
  BarePress bare(frameOfMode(static_cast<int>(state.range(0))));
  if (!truth().ok) {
    state.SkipWithError(truth().why.c_str());
    return;
  }
  PoseError error;
  for (auto _ : state) {
    std::size_t pairs = 0;
    int outcome = 0;
    state.SetIterationTime(bare.run(error, pairs, outcome));
    state.counters["pairs"] = double(pairs);
    state.counters["outcome"] = double(outcome);
  }
  check(state, "BM_BareEngine", error);
}

// The first press and the bare engine calls alternated (ours, bare, bare,
// ours, ...), so that a change of the machine's load over the run falls on
// both alike; the goal is checked on the medians. Both sides run the same
// edge search, so the ratio measures what the press adds around
// the engine: the host's background reads and the caches' writes. Each run
// of either side starts in a host built for it (the press needs one to be
// a first press), so both start from the same state of the process.
void BM_FirstPressAlternating(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const double frame = frameOfMode(mode);
  constexpr int kPairs = 20;
  { BarePress renders(frame); }  // renders the truth frames on first use
  if (!truth().ok) {
    state.SkipWithError(truth().why.c_str());
    return;
  }
  std::vector<double> ours, peer, oursCpu, peerCpu;
  PoseError oursError, peerError;
  const auto pressOnce = [&] {
    Scene s("", frame);
    const double c0 = bench::processCpuSeconds();
    ours.push_back(s.press());
    oursCpu.push_back(bench::processCpuSeconds() - c0);
    oursError = errorOf(s.op().transformRiggedGeo().globalTransformationMatAt(s.frame), s.frame);
  };
  const auto bareOnce = [&] {
    std::size_t pairs = 0;
    int outcome = 0;
    BarePress bare(frame);
    const double c0 = bench::processCpuSeconds();
    peer.push_back(bare.run(peerError, pairs, outcome));
    peerCpu.push_back(bench::processCpuSeconds() - c0);
  };
  // Warm-up of both, not counted.
  pressOnce();
  bareOnce();
  ours.clear();
  peer.clear();
  oursCpu.clear();
  peerCpu.clear();
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      if (i % 2 == 0) {
        pressOnce();
        bareOnce();
      } else {
        bareOnce();
        pressOnce();
      }
    }
    state.SetIterationTime(bench::median(ours));
  }
  const double mo = bench::median(ours), mp = bench::median(peer), ratio = mo / mp;
  const double co = bench::median(oursCpu), cp = bench::median(peerCpu);
  state.counters["oursMs"] = mo * 1e3;
  state.counters["bareMs"] = mp * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["cpuRatio"] = co / cp;
  state.counters["rotErrDeg"] = oursError.rotDeg;
  char what[320];
  std::snprintf(what, sizeof what,
                "frame %d, %d alternated pairs: press median %.1f ms, bare engine %.1f ms, ratio "
                "%.3f (<= 1.1); process CPU medians %.1f ms and %.1f ms, ratio %.3f; press "
                "rotation %.3f deg, bare %.3f deg",
                int(frame), kPairs, mo * 1e3, mp * 1e3, ratio, co * 1e3, cp * 1e3, co / cp,
                oursError.rotDeg, peerError.rotDeg);
  bench::recordCheck("BM_FirstPressAlternating", bench::argsOf(state, 1),
                     ratio <= 1.1 && oursError.rotDeg <= 1.0 && oursError.depthPct <= 1.0, what);
}

// For scale: AKAZE features of both frames, Hamming matching, the
// keyframe's 3D points by ray casting the posed duck, solvePnPRansac.
void BM_OpenCvAkaze(benchmark::State& state) {
  const double frame = frameOfMode(static_cast<int>(state.range(0)));
  const int target = pinstest::duckFrameIndex(frame);
  Scene s("", frame);
  if (!truth().ok) {
    state.SkipWithError(truth().why.c_str());
    return;
  }
  const rg::Geo geo = s.op().transformRiggedGeo().transformedGeoAt(1.0);
  cn::scene::Mvp key;
  key.model = truth().models[0];
  key.view = s.op().cameraInputComponent().cameraViewMatAt(1.0);
  key.inverseView = glm::inverse(key.view);
  key.projection = s.op().cameraInputComponent().cameraProjMatAt(1.0);
  cv::Mat grey[2];
  for (int i = 0; i < 2; ++i) {
    cv::Mat g;
    cv::cvtColor(truth().frames[i == 0 ? 0 : target], g, cv::COLOR_RGB2GRAY);
    g.convertTo(grey[i], CV_8U, 255.0);
  }
  // Our rows (and projected y) count up from the bottom; OpenCV's camera
  // looks down +z with image y downward. Rows are flipped for OpenCV
  // (v' = H - v), so its camera frame is ours with y and z negated.
  const cv::Matx33d k(key.projection[0][0], 0, -key.projection[2][0], 0, key.projection[1][1],
                      kH + key.projection[2][1], 0, 0, 1);
  PoseError error;
  int inliers = 0;
  for (auto _ : state) {
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.0003f);
    std::vector<cv::KeyPoint> kp[2];
    cv::Mat desc[2];
    for (int i = 0; i < 2; ++i) akaze->detectAndCompute(grey[i], cv::noArray(), kp[i], desc[i]);
    cn::scene::BruteForceGeometer geometer(geo, key, true);
    std::vector<int> keyIndex;
    std::vector<cv::Point3f> object;
    for (std::size_t i = 0; i < kp[0].size(); ++i) {
      glm::vec3 p(0.0f);
      if (geometer.unproject({kp[0][i].pt.x, kp[0][i].pt.y}, &p, nullptr) ==
          cn::scene::Geometer::kNoFace)
        continue;
      keyIndex.push_back(static_cast<int>(i));
      object.emplace_back(p.x, p.y, p.z);
    }
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    cv::Mat keyDesc;
    for (int i : keyIndex) keyDesc.push_back(desc[0].row(i));
    if (!keyDesc.empty() && !desc[1].empty()) matcher.match(keyDesc, desc[1], matches);
    std::vector<cv::Point3f> o;
    std::vector<cv::Point2f> img;
    // A match is correct when the frame's keypoint lies within 3 px of
    // where the true pose puts the keyframe point (keypoints have pixel
    // centres on whole numbers, projections at +0.5).
    const glm::mat4 truthToPixels = key.projection * key.view * truth().models[target];
    std::vector<bool> isCorrect;
    for (const auto& m : matches) {
      const cv::Point3f& q = object[static_cast<std::size_t>(m.queryIdx)];
      o.push_back(q);
      const cv::Point2f pt = kp[1][static_cast<std::size_t>(m.trainIdx)].pt;
      img.emplace_back(pt.x, float(kH) - pt.y);
      const glm::vec4 c = truthToPixels * glm::vec4(q.x, q.y, q.z, 1.0f);
      isCorrect.push_back(glm::length(glm::vec2(c.x / c.w, c.y / c.w) -
                                      glm::vec2(pt.x + 0.5f, pt.y + 0.5f)) < 3.0f);
    }
    cv::Mat rvec, tvec, inl;
    bool ok = o.size() >= 6 && cv::solvePnPRansac(o, img, k, cv::noArray(), rvec, tvec, false, 1000,
                                                  8.0f, 0.99, inl);
    inliers = inl.rows;
    int correct = 0, correctInliers = 0;
    for (bool c : isCorrect) correct += c;
    for (int r = 0; r < inl.rows; ++r) correctInliers += isCorrect[std::size_t(inl.at<int>(r))];
    state.counters["correct"] = correct;
    state.counters["correctInliers"] = correctInliers;
    state.counters["keyOnObject"] = double(object.size());
    state.counters["matches"] = double(matches.size());
    if (ok) {
      // Camera-from-object in OpenCV's frame (y down, z forward) back to
      // the node's model matrix: flip y and z of the camera frame.
      cv::Matx33d r;
      cv::Rodrigues(rvec, r);
      glm::mat4 camFromObject(1.0f);
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) camFromObject[b][a] = float(r(a, b));
        camFromObject[3][a] = float(tvec.at<double>(a));
      }
      const glm::mat4 flip = glm::scale(glm::mat4(1.0f), glm::vec3(1, -1, -1));
      error = errorOf(glm::inverse(key.view) * flip * camFromObject, frame);
    }
  }
  state.counters["rotErrDeg"] = error.rotDeg;
  state.counters["depthErrPct"] = error.depthPct;
  state.counters["inliers"] = inliers;
}

// 50 pins on the duck at frame 1, drawn into the GL context over the duck's
// depth with the viewer's matrices (image pixels to the window).
struct PinsScene {
  std::vector<glm::vec3> objectPoints;
  std::vector<glm::vec2> imagePositions;
  cn::scene::Mvp mvp;
  bool ok = false;
};

PinsScene& pinsScene() {
  static PinsScene p;
  return p;
}

void prepareDepth(const rg::Geo& geo, const cn::scene::Mvp& mvp) {
  glViewport(0, 0, kW, kH);
  glMatrixMode(GL_PROJECTION);
  const glm::mat4 toWindow = pinstest::imageToDeviceKeepingDepth(kW, kH);
  glLoadMatrixf(glm::value_ptr(toWindow));
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glPushMatrix();
  const glm::mat4 pvm = mvp.projection * mvp.view * mvp.model;
  glLoadMatrixf(glm::value_ptr(pvm));
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
      glBegin(GL_POLYGON);
      for (std::size_t k = 0; k < mesh.faceVertices(f).size(); ++k) {
        const glm::vec3& q = mesh.point(mesh.facePoint(f, k));
        glVertex3f(q.x, q.y, q.z);
      }
      glEnd();
    }
  }
  glPopMatrix();
  glDisable(GL_DEPTH_TEST);
  glFinish();
}

void drawPins(bool tileRead) {
  const PinsScene& p = pinsScene();
  const glm::mat4 common = sr::detail::calcCommonMvpMat(p.mvp);
  const glm::mat4 viewport = sr::detail::calcCommonViewPortMat();
  sr::detail::DepthTile tile;
  if (tileRead) {
    std::vector<glm::vec2> w;
    for (const auto& o : p.objectPoints)
      w.push_back(glm::vec2(sr::detail::windowPoint(o, common, viewport)));
    tile.read(w);
  }
  for (std::size_t i = 0; i < p.objectPoints.size(); ++i) {
    sr::detail::drawResidualAndSetupPin(p.mvp, common, viewport, p.objectPoints[i],
                                        p.imagePositions[i], glm::vec4(0, 1, 1, 0.5f),
                                        glm::vec4(1, 0, 0, 1), tileRead ? &tile : nullptr);
    glBegin(GL_POINTS);
    glVertex2f(p.imagePositions[i].x, p.imagePositions[i].y);
    glEnd();
  }
  glFinish();
}

void BM_PinsDraw(benchmark::State& state, bool tileRead) {
  PinsScene& p = pinsScene();
  if (!p.ok) {
    Scene s("");
    if (!truth().ok) {
      state.SkipWithError(truth().why.c_str());
      return;
    }
    const rg::Geo geo = s.op().transformRiggedGeo().transformedGeoAt(1.0);
    p.mvp.model = truth().models[0];
    p.mvp.view = s.op().cameraInputComponent().cameraViewMatAt(1.0);
    p.mvp.inverseView = glm::inverse(p.mvp.view);
    p.mvp.projection = s.op().cameraInputComponent().cameraProjMatAt(1.0);
    const rg::Mesh& mesh = geo.mesh(0);
    for (std::size_t i = 0; p.objectPoints.size() < 50 && i < mesh.pointsCount();
         i += mesh.pointsCount() / 50) {
      const glm::vec3 o = mesh.point(i);
      p.objectPoints.push_back(o);
      const glm::vec4 c = p.mvp.projection * p.mvp.view * p.mvp.model * glm::vec4(o, 1.0f);
      p.imagePositions.push_back(glm::vec2(c.x / c.w + 3.0f, c.y / c.w - 2.0f));
    }
    p.ok = true;
    auto* gl = ndk::testing::GlContext::instance();
    if (!gl || !gl->makeCurrent(kW, kH)) {
      state.SkipWithError("no GL context");
      return;
    }
    prepareDepth(geo, p.mvp);
  }
  auto* gl = ndk::testing::GlContext::instance();
  if (!gl || !gl->makeCurrent(kW, kH)) {
    state.SkipWithError("no GL context");
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    drawPins(tileRead);
    state.SetIterationTime(seconds(t0, Clock::now()));
  }
  state.counters["pins"] = double(p.objectPoints.size());
}

void BM_OursPins(benchmark::State& state) { BM_PinsDraw(state, true); }
void BM_OursPinsPerPinRead(benchmark::State& state) { BM_PinsDraw(state, false); }

// One whole 2D-viewer redraw of the active node with 50 pins dragged on it.
void BM_NodeRedraw(benchmark::State& state) {
  Scene s("");
  if (!truth().ok) {
    state.SkipWithError(truth().why.c_str());
    return;
  }
  s.host.setFrame(1.0);
  s.host.openPanel(s.node, true);
  s.host.select(s.node, true);
  s.host.setValue(s.node, "spring_pins_back", 0.0);
  auto& viewer = s.host.viewer(s.node);
  viewer.setPan(kW / 2.0f, kH / 2.0f);
  viewer.redraw();
  // The same redraw without pins, for the share the pins take.
  double bare = 0.0;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    viewer.redraw();
    bare += seconds(t0, Clock::now()) / 20;
  }
  state.counters["noPinsMs"] = bare * 1e3;
  // Pins placed by presses on the duck (each press adds a pin).
  auto& storage =
      static_cast<sr::StakerigKnob*>(s.op().stakerigComponent().pinKnob())->storage().pinsStorage();
  const rg::Geo geo = s.op().transformRiggedGeo().transformedGeoAt(1.0);
  const glm::mat4 pvm = s.op().cameraInputComponent().cameraProjMatAt(1.0) *
                        s.op().cameraInputComponent().cameraViewMatAt(1.0) * truth().models[0];
  const rg::Mesh& mesh = geo.mesh(0);
  for (std::size_t i = 0; storage.pinsCount() < 50 && i < mesh.facesCount(); i += 7) {
    glm::vec3 c(0.0f);
    const std::size_t n = mesh.faceVertices(i).size();
    for (std::size_t k = 0; k < n; ++k) c += mesh.point(mesh.facePoint(i, k));
    const glm::vec4 q = pvm * glm::vec4(c / float(n), 1.0f);
    const glm::vec2 at(q.x / q.w, q.y / q.w);
    if (viewer.mouse(DD::Image::PUSH, at.x, kH - at.y))
      viewer.mouse(DD::Image::RELEASE, at.x, kH - at.y);
  }
  const std::size_t pins = storage.pinsCount();
  double worst = 0.0, total = 0.0;
  int passes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    viewer.redraw();
    const double t = seconds(t0, Clock::now());
    state.SetIterationTime(t);
    worst = std::max(worst, t);
    total += t;
    ++passes;
  }
  const double mean = passes ? total / passes : 0.0;
  state.counters["pins"] = double(pins);
  state.counters["meanMs"] = mean * 1e3;
  state.counters["pinsShareMs"] = (mean - bare) * 1e3;
  char what[200];
  std::snprintf(
      what, sizeof what,
      "redraw %.3f ms with %zu pins, %.3f ms without: the pins take %.3f ms per redraw (<= 2 ms)",
      mean * 1e3, pins, bare * 1e3, (mean - bare) * 1e3);
  bench::recordCheck("BM_NodeRedraw", "", pins == 50 && mean - bare <= 2e-3, what);
}

BENCHMARK(BM_Ours)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_BareEngine)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FirstPressAlternating)
    ->Arg(0)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_OpenCvAkaze)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
// The pin drawing pair, in turn, printed with the ratios.
BENCHMARK(BM_OursPins)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_OursPinsPerPinRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_OursPinsPerPinRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_OursPins)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_NodeRedraw)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The child of BM_Ours/2: one first press in this fresh process over the
// given disk cache; prints "CHILD <seconds> <rotErrDeg> <depthErrPct>".
int childPress(const std::string& cacheDirectory) {
  Scene s(cacheDirectory);
  if (!truth().ok) return 1;
  const double t = s.press();
  const PoseError e = errorOf(s.op().transformRiggedGeo().globalTransformationMatAt(20.0));
  std::printf("CHILD %.6f %.6f %.6f\n", t, e.rotDeg, e.depthPct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process, as in the engine programs: see the
  // header.
  utils::keepFreedMemoryInProcess();
  const char* const childFlag = "--stakerig_child_press=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], childFlag, std::strlen(childFlag)) == 0)
      return childPress(argv[i] + std::strlen(childFlag));
  selfPath = std::filesystem::read_symlink("/proc/self/exe").string();
  // The press against the bare engine is compared on the alternated runs
  // (BM_FirstPressAlternating); the families BM_Ours and BM_BareEngine run
  // one after the other, so their ratio is not printed.
  return bench::runAndPrintRatios(argc, argv, "BM_OursPins", "BM_OursPinsPerPinRead");
}
