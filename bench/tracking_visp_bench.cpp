// The tracking job on ViSP's cube sequence (218 real 640 x 480 frames), ours
// against ViSP's model-based tracker, from the same start pose
// (mbt/cube.0.pos) with the same intrinsics (mbt/cube.xml) and mesh
// (mbt/cube.cao).
// - Ours: ot::track::runTrack, the production path of corvanta_track: clip
//   analysis (forward and backward passes) and rigid tracking, no edge
//   refinement (second argument 0) or with it (1). Time per frame =
//   (analysis + tracking) / frames.
// - Peer: vpMbGenericTracker with edge and KLT features configured from
//   mbt/cube.xml; time per frame = track() calls / frames (image reading
//   excluded).
// Both are scored per frame by the same image-based score that needs no
// truth: the mean distance from the projected visible cube edges to the
// nearest strong image gradient (ot::track::edgeScore). Checks: ours locked
// on every frame (score within 2 px of frame 0's), and ours at least as
// well aligned as ViSP's on the median frame. The per-frame pose
// difference between the two is printed after the runs.
// Arguments: the number of frames (from frame 0); our edge refinement off
// or on (the peer ignores it and runs again, so that every pair compares).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <visp3/core/vpHomogeneousMatrix.h>
#include <visp3/core/vpImage.h>
#include <visp3/core/vpPoseVector.h>
#include <visp3/io/vpImageIo.h>
#include <visp3/mbt/vpMbGenericTracker.h>

#include "bench/support/ratios.h"
#include "tools/track/track_run.h"

namespace {

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

std::string frameName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "cube/image%04d.pgm", i);
  return kMbt + buf;
}

bool installed() { return std::filesystem::exists(frameName(0)); }

// Per frame count: the poses and scores of each tracker.
struct Run {
  std::vector<ot::track::Pose> poses;
  std::vector<double> scores;
  double msPerFrame = 0.0;
};
std::map<std::pair<int, int>, Run> gOurs, gPeer;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void report(benchmark::State& state, const char* family, const Run& r) {
  const double first = r.scores.empty() ? 0.0 : r.scores.front();
  const auto locked = std::count_if(r.scores.begin(), r.scores.end(),
                                    [&](double s) { return s <= first + 2.0; });
  state.counters["ms_per_frame"] = r.msPerFrame;
  state.counters["edge_median_px"] = median(r.scores);
  state.counters["edge_max_px"] = r.scores.empty() ? 0.0 : *std::max_element(r.scores.begin(), r.scores.end());
  state.counters["locked_frames"] = double(locked);
  std::ostringstream what;
  what << "edge score median " << median(r.scores) << " px, " << locked << "/" << r.scores.size()
       << " frames within 2 px of frame 0's";
  bool ok = true;
  if (std::string(family) == "BM_Ours") {
    ok = locked == long(r.scores.size());
    const auto peer = gPeer.find({int(state.range(0)), int(state.range(1))});
    if (peer != gPeer.end()) {
      ok = ok && median(r.scores) <= median(peer->second.scores);
      what << " (ViSP's median " << median(peer->second.scores) << " px); needs all locked and median <= ViSP's";
    } else {
      what << "; needs all locked";
    }
  } else {
    what << " (reference)";
  }
  bench::recordCheck(family, bench::argsOf(state, 2), ok, what.str());
}

void BM_Peer(benchmark::State& state) {
  if (!installed()) {
    state.SkipWithError("visp-images-data is not installed");
    return;
  }
  const int frames = int(state.range(0));
  const ot::track::PolyMesh mesh = ot::track::readCao(kMbt + "cube.cao");
  const ot::track::Intrinsics k = ot::track::readVispCameraXml(kMbt + "cube.xml");
  const ot::track::Pose start = ot::track::readPos(kMbt + "cube.0.pos");
  std::vector<vpImage<unsigned char>> images{static_cast<std::size_t>(frames)};
  std::vector<cv::Mat> greys;
  for (int i = 0; i < frames; ++i) {
    vpImageIo::read(images[std::size_t(i)], frameName(i));
    greys.push_back(cv::imread(frameName(i), cv::IMREAD_GRAYSCALE));
  }
  Run run;
  for (auto _ : state) {
    run = Run();
    vpMbGenericTracker tracker(1, vpMbGenericTracker::EDGE_TRACKER | vpMbGenericTracker::KLT_TRACKER);
    tracker.loadConfigFile(kMbt + "cube.xml");
    tracker.loadModel(kMbt + "cube.cao");
    vpHomogeneousMatrix cMo;
    cMo.buildFrom(vpPoseVector(start.translation.x, start.translation.y, start.translation.z,
                               start.rotation.x, start.rotation.y, start.rotation.z));
    tracker.initFromPose(images[0], cMo);
    double seconds = 0.0;
    run.poses.push_back(start);
    for (int i = 1; i < frames; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      tracker.track(images[std::size_t(i)]);
      tracker.getPose(cMo);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const vpPoseVector pv(cMo);
      ot::track::Pose p;
      p.translation = {pv[0], pv[1], pv[2]};
      p.rotation = {pv[3], pv[4], pv[5]};
      run.poses.push_back(p);
    }
    run.msPerFrame = 1000.0 * seconds / frames;
  }
  for (int i = 0; i < frames; ++i)
    run.scores.push_back(ot::track::edgeScore(greys[std::size_t(i)], mesh, k, run.poses[std::size_t(i)]));
  gPeer[{frames, int(state.range(1))}] = run;
  report(state, "BM_Peer", run);
}

void BM_Ours(benchmark::State& state) {
  if (!installed()) {
    state.SkipWithError("visp-images-data is not installed");
    return;
  }
  const int frames = int(state.range(0));
  ot::track::TrackOptions o;
  o.frames = kMbt + "cube/image%04d.pgm";
  o.last = frames - 1;
  o.intrinsics = ot::track::readVispCameraXml(kMbt + "cube.xml");
  o.mesh = kMbt + "cube.cao";
  o.start = ot::track::readPos(kMbt + "cube.0.pos");
  o.outDir = (std::filesystem::temp_directory_path() / "corvanta_visp_bench").string();
  o.overlayEvery = 0;
  o.printFrames = false;
  o.edgeRefine = state.range(1) != 0;
  Run run;
  for (auto _ : state) {
    std::ostringstream log;
    const ot::track::TrackSummary s = ot::track::runTrack(o, log);
    run = Run();
    for (const auto& r : s.rows) {
      run.poses.push_back(r.pose);
      run.scores.push_back(r.edgeScore);
    }
    run.msPerFrame = 1000.0 * (s.analysisSeconds + s.trackingSeconds) / frames;
  }
  gOurs[{frames, int(state.range(1))}] = run;
  report(state, "BM_Ours", run);
}

// The peer first, so that ours can compare with it.
BENCHMARK(BM_Peer)->ArgsProduct({{60, 218}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgsProduct({{60, 218}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
  for (const auto& [key, ours] : gOurs) {
    const int frames = key.first;
    const auto peer = gPeer.find(key);
    if (peer == gPeer.end()) continue;
    std::printf("\n%d frames, edge refinement %s: frame, ours edge px, ViSP edge px, rotation difference deg, "
                "translation difference mm\n", frames, key.second ? "on" : "off");
    const std::size_t n = std::min(ours.poses.size(), peer->second.poses.size());
    std::vector<double> rot, trans;
    for (std::size_t i = 0; i < n; ++i) {
      rot.push_back(ot::track::rotationDifferenceDeg(ours.poses[i], peer->second.poses[i]));
      trans.push_back(1000.0 * ot::track::translationDifference(ours.poses[i], peer->second.poses[i]));
      std::printf("%4zu %6.2f %6.2f %7.3f %7.2f\n", i, ours.scores[i], peer->second.scores[i],
                  rot.back(), trans.back());
    }
    std::printf("pose difference: rotation median %.3f deg max %.3f deg; translation median "
                "%.2f mm max %.2f mm\n", median(rot), *std::max_element(rot.begin(), rot.end()),
                median(trans), *std::max_element(trans.begin(), trans.end()));
  }
  return rc;
}
