// Peak memory of the tracking job (ot::track::runTrack, corvanta_track's
// production path: frame checks, clip analysis, tracking, CSV, overlays,
// charts) on 1080p clips of 100 and 1000 frames. The frames are one
// rendered 1920 x 1080 frame of the truth clip's textured box (PGM, 2 MB
// decoded), linked 1000 times in a temporary folder, so the clip costs
// 2 MB of disk and the analysis little time, while a job that decodes the
// whole clip into memory would hold 2 GB.
//
// Each run is a child process of its own; its peak resident set (wait4's
// ru_maxrss) less that of an idle child is printed. Checks: the 1000-frame
// run peaks under 150 MB above the 100-frame one (memory independent of
// the clip's length), every frame tracked, and the pose within 0.01 of
// the depth and 0.5 degrees of the start (the frames do not move).
//
// Figures (load average about 35 on 8 cores: a 1080p frame takes about 4
// to 5 s of analysis, the 1000-frame run an hour; times mean nothing
// here), the frames read on demand: 100 frames 228 MB above an idle child,
// 1000 frames 233 MB (growth 5 MB: ok).
// Argument: the number of frames.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "bench/support/measured.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxFrames = 1000;
constexpr double kLengthBoundMb = 150.0;

// The benchmark process's own folder (named before any child is forked).
const fs::path& folder() {
  static const fs::path dir =
      fs::temp_directory_path() / ("corvanta_track_memory_" + std::to_string(getpid()));
  return dir;
}

// Runs `job` in a child process; its exit status and peak resident set in
// MB (-1 when the child could not be started).
template <typename Job>
std::pair<int, double> inChild(Job job) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {-1, -1.0};
  if (pid == 0) _exit(job());
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {-1, -1.0};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, double(usage.ru_maxrss) / 1024.0};
}

// The clip: frame 0 of a 1080p truth clip as frame0000.pgm, linked as
// frame0001.pgm ... frame0999.pgm; its mesh, camera and start pose. Runs in
// a child, so that the measuring parent holds none of it.
bool makeClip() {
  const auto [code, mb] = inChild([] {
    try {
      ot::track::TruthClipOptions c;
      c.width = 1920;
      c.height = 1080;
      c.frames = 2;
      c.rotationDeg = 1.0;
      const ot::track::TruthClip clip = ot::track::renderTruthClip(c);
      const fs::path dir = folder();
      fs::create_directories(dir);
      if (!cv::imwrite((dir / "frame0000.pgm").string(), clip.frames[0])) return 1;
      for (int i = 1; i < kMaxFrames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%04d.pgm", i);
        fs::create_symlink(dir / "frame0000.pgm", dir / name);
      }
      ot::track::writeCao(clip.mesh, (dir / "mesh.cao").string());
      const ot::track::Intrinsics& k = clip.intrinsics;
      const ot::track::Pose& p = clip.poses[0];
      std::FILE* f = std::fopen((dir / "setup.txt").string().c_str(), "w");
      if (!f) return 1;
      std::fprintf(f, "%.17g %.17g %.17g %.17g\n%.17g %.17g %.17g %.17g %.17g %.17g\n", k.fx, k.fy,
                   k.cx, k.cy, p.translation.x, p.translation.y, p.translation.z, p.rotation.x,
                   p.rotation.y, p.rotation.z);
      std::fclose(f);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  });
  (void)mb;
  return code == 0;
}

// 0: tracked within bounds; 3: a frame off the start pose; 1: failed.
int track(int frames) {
  try {
    const fs::path dir = folder();
    ot::track::TrackOptions o;
    o.frames = (dir / "frame%04d.pgm").string();
    o.last = frames - 1;
    std::FILE* f = std::fopen((dir / "setup.txt").string().c_str(), "r");
    if (!f) return 1;
    ot::track::Pose& p = o.start;
    const int read = std::fscanf(f, "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &o.intrinsics.fx,
                                 &o.intrinsics.fy, &o.intrinsics.cx, &o.intrinsics.cy,
                                 &p.translation.x, &p.translation.y, &p.translation.z,
                                 &p.rotation.x, &p.rotation.y, &p.rotation.z);
    std::fclose(f);
    if (read != 10) return 1;
    o.mesh = (dir / "mesh.cao").string();
    o.outDir = (dir / ("out" + std::to_string(frames))).string();
    fs::remove_all(o.outDir);
    o.overlayEvery = 0;
    o.printFrames = false;
    std::ostringstream log;
    const ot::track::TrackSummary s = ot::track::runTrack(o, log);
    if (s.framesTracked != frames) return 3;
    for (const ot::track::FrameRow& r : s.rows) {
      if (ot::track::translationDifference(r.pose, o.start) > 0.01 * p.translation.z ||
          ot::track::rotationDifferenceDeg(r.pose, o.start) > 0.5)
        return 3;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

std::map<int, double> gPeakMb;
bool gFailed = false;

void BM_TrackPeakMemory(benchmark::State& state) {
  folder();
  static const bool made = makeClip();
  if (!made) {
    state.SkipWithError("the 1080p clip could not be made (assimp-testmodels, opencv-doc?)");
    gFailed = true;
    return;
  }
  const int frames = int(state.range(0));
  double peak = 0.0;
  for (auto _ : state) {
    const double idle = inChild([] { return 0; }).second;
    const auto [code, mb] = inChild([frames] { return track(frames); });
    if (code != 0) {
      std::fprintf(stderr, "the job's exit status: %d\n", code);
      state.SkipWithError(code == 3 ? "a frame was not tracked at its pose" : "the job failed");
      gFailed = true;
      return;
    }
    peak = mb - idle;
  }
  gPeakMb[frames] = peak;
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_TrackPeakMemory)->Arg(100)->Arg(kMaxFrames)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter;
  bench::runSelectedBenchmarks(reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  if (gPeakMb.count(100) && gPeakMb.count(kMaxFrames)) {
    const double growth = gPeakMb[kMaxFrames] - gPeakMb[100];
    const bool ok = growth < kLengthBoundMb;
    std::printf("peak memory above an idle process: 100 frames %.0f MB, %d frames %.0f MB; "
                "growth %.0f MB (bound %.0f MB; the clip decoded is %.0f MB): %s\n",
                gPeakMb[100], kMaxFrames, gPeakMb[kMaxFrames], growth, kLengthBoundMb,
                kMaxFrames * 1920.0 * 1080.0 / (1024.0 * 1024.0), ok ? "ok" : "FAILED");
    gFailed |= !ok;
  }
  return bench::exitStatus(!gFailed);
}
