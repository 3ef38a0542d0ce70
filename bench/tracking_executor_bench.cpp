// Rigid tracking through an analysed clip, per frame: our executor against
// an OpenCV-only baseline doing the same job on the same analysed features.
//
// Input: assimp-testmodels' Collada duck textured with opencv-doc's
// baboon.jpg through its texture coordinates (Lambert-lit, anti-aliased),
// rendered at 1920 x 1080 along a smooth turn (60 degrees per 100 frames)
// and analysed by our clip analysis; both track frames 1 .. N - 1 from the
// known pose of frame 0, with the features of frame 0 anchored on the mesh
// by the same unprojection.
// - Ours: ot::tracking::Executor::doTracking (rigid, no edge refinement,
//   no smoothing): flow filters, thinning, consensus on the worker pool,
//   Huber-then-Tukey refinement, births of new features.
// - Peer: per frame, the anchored features whose ids the frame's forward
//   list still holds, cv::solvePnPRansac (USAC_DEFAULT, 2 px threshold as
//   ours at this size would be larger: ours uses max(2, sqrt(w h / 1e5)))
//   from the previous frame's pose, then cv::solvePnPRefineLM on its
//   inliers.
// Time is per tracked frame. Accuracy: the worst rotation error (degrees)
// and translation error (% of depth) over the frames, checked against 2
// degrees and 1.2 %.
// On one core (run under `taskset -c N`: the pool keeps its threads, they
// share the core), before and after the id renderer's AVX-512 span fill
// (inlined into a second copy of the triangle rows) and visibility scan,
// run alternately with the machine's load average near 10 on 8 cores:
// 14.4-15.1 ms per frame (median of 3: 15.0) against 13.3-14.3 ms (median
// 13.4); the baseline 6.1-6.6 ms in the same runs (ratio 2.37-2.46 before,
// 2.11-2.21 after; goal 1.5 and 10 ms). All threads: 9.1-10.6 ms (median
// 9.3) against 8.0-10.1 ms (median 8.3), the baseline 6.1-6.4 ms (ratio
// 1.50-1.66 before, 1.32-1.61 after). Poses are bit for bit those of the
// SSE2 code: max rotation 0.048 against the baseline's 0.058 degrees, max
// translation 0.033 % against 0.022 % of the depth. On its own the id
// render of one of these frames with its visibility scan takes 3.4-3.5 ms
// with the SSE2 code, 2.6 ms with the AVX2 form and 2.45-2.5 ms with the
// AVX-512 one (the renderer takes the widest the processor has).
// Where our frame goes now on one core (perf, tracking only): the
// consensus's EPnP about 31 % (its 12x12 null space 17 %: a hundred or so
// Givens rotations of the tridiagonal eigenvalue iteration, a chain of
// dependent square roots and divisions, then the Householder reduction;
// Gauss-Newton 6 %), the analysis file's inflate 17 % (prefetched on the
// pool, so hidden only with a second core), the id render about 23 %
// (rasterising 13 %, the visibility scan 4 %, clearing 5 %), the inlier
// scan 5 %.
// Then (five runs of each alternated, one core, load average 3-8): the analysis
// entries inflated in one call by libdeflate instead of zlib's streaming
// inflate (the raw deflate stream read through the zip library, exact size
// and CRC checked), and the consensus's minimal samples solved two at a
// time, their EPnP eigenvalue iterations interleaved, the four inverse
// iteration factorisations and first solves of each null space in lockstep
// (poses bit for bit unchanged): 12.8-14.2 ms per frame (median 13.0)
// before against 10.7-12.3 ms (median 11.4) after, the baseline 5.9-6.4
// ms (ratio 2.15-2.22 before, 1.80-1.94 after). Each step on its own:
// libdeflate 12.9 -> 11.5 ms, pairing the samples -> 11.1 ms; the serial
// consensus alone (solvers_pnp_bench scenario 4, 1000 pairs, 100 samples)
// 1014 -> 937 us paired, 909 us with the factorisations and 897-910 us with
// the solves in lockstep. With the Gauss-Newton runs of the two samples
// stepped together as well (the consensus alone 877-888 us), three more
// alternated runs: 11.1-11.5 ms per frame against 12.9-14.4 ms before,
// the baseline 6.0-6.3 ms (ratio 1.76-1.86 against 2.16-2.32). All
// threads, six runs of each: 6.9-8.0 ms before against 6.8-8.0 ms after,
// the baseline 5.9-6.7 ms (ratio 1.05-1.27 before, 1.13-1.32 after: the
// inflate runs on a second core there, so that the gain is in the noise).
// Where the one-core frame goes now (perf, tracking only): EPnP about 30 %
// (the pose from the null space with the betas and Gauss-Newton 11 %, the
// eigenvalue iterations 6 %, inverse iteration and back-transformation 4 %,
// the Householder reduction 3 %, the rest (normal matrix, IPPE on
// near-planar samples, reprojection errors) 6 %), the id render about 27 %
// (rasterising 15 %, the visibility scan 5 %, clearing 5 %), the inflate
// 8 % (libdeflate, the two lists of each frame), the inlier scan 5 %.
// Then (five repetitions per run, three runs of each build alternated,
// one core, load average 6-13 on 8 cores): the visibility filter asks the
// renderer whether each of its features' faces shows, looking within the
// bounds the render drew that face in (IdsRenderer::showsFace), instead of
// scanning the whole silhouette for every id; the consensus counts inliers
// sixteen pairs at a time with AVX-512, indices written in place; thinning
// marks its suppression disc from a row table taken once from cv::circle
// (no cv::circle call per kept feature) and gathers the features' offsets
// and qualities once for its dozen passes and its sort; EPnP's control
// points take the 3x3 scatter SVD from OpenCV's Jacobi SVD routine without
// the Mat wrappers around it (the full call for nearly flat sets); the id
// renderer's image buffers are asked for in huge pages; the executor keeps
// its cleared id renderer for the next run (no 24 MB clear per run); each
// frame takes its prefetched lists over instead of copying them; the id
// image lookup rounds without a library call. Poses are
// bit for bit those before (max rotation 0.048 against the baseline's 0.058
// degrees, max translation 0.033 % against 0.022 % of the depth).
// One core: 10.5-11.9 ms per frame (median 10.7) before against 9.4-10.7
// ms (median 9.6) after, the baseline 5.8-6.6 ms in the same runs (median
// 5.95; ratio 1.80 before, 1.61 after). All threads: 7.4-9.9 ms (median
// 8.1) before against 5.6-7.6 ms (median 6.9) after, the baseline 5.9-6.5
// ms (ratio 1.35 before, 1.14 after).
// Where the one-core frame goes now (perf, tracking only): EPnP about 33 %
// (the eigenvalue iterations and inverse iteration 13 %, Gauss-Newton 7 %,
// the pose from the betas 5 %, the Householder reduction 4 %), the id
// render about 22 % (rasterising 17 %, clearing 5 %; the visibility
// lookups 0.5 %), the inflate 10 %, the Huber-then-Tukey refinement 4.6 %,
// the consensus's closing local optimisation 3.5 %, the inlier scan 3.6 %,
// thinning 2 %. The rasteriser stalls on its masked depth loads (a quarter
// of its samples), about 80 thousand spans of 9 pixels on average per
// frame (4212 faces, 734 thousand pixels drawn with the back faces, in a
// 670 x 765 box): huge pages did not change its time, so those are cache
// misses, not address translation.
// Then (every step checked by dumping all poses and comparing bytes; the
// machine's load average 0.3-6 on 8 cores, its run-to-run spread on one
// core about 5 %): the keyframe features follow the frame's two lists
// directly (one galloping search in each, the along record first) instead
// of a merged copy of both per frame. One core, two runs of each build
// alternated (medians of three repetitions): 9.85-9.95 ms per frame before
// against 9.96-10.03 ms after, the baseline 5.94-6.11 ms (printed ratio
// 1.63-1.66 before, 1.62-1.64 after): no change that the machine's noise
// lets one see, and still short of the goal (1.5). All threads: 5.94-7.18
// ms before against 5.88-5.96 ms after, the baseline 5.95-6.42 ms (ratio
// 0.92-1.04 before, 0.92-0.95 after). Poses bit for bit those before.
// Where the one-core frame goes now (perf, tracking only): the consensus
// on the pool about 45 % (EPnP 38 %: the eigenvalue iterations 7.5 %,
// Gauss-Newton 6.5 %, inverse iteration 4.7 %, the pose from the betas
// 4.5 %, the Householder reduction 4 %; the inlier scan 3.4 %), the id
// render 22 % (rasterising 17 %, clearing 3.6 % plus its memset of the
// ids), the analysis file's inflate 9.5 % (libdeflate) plus 1 % of read
// copies, the refinement and the closing local optimisation 8 %, the
// tracking, filters and thinning 6 %, births and visibility 2 %, the
// keyframe's render and features (once per run of 15 frames) 3.4 %. Nothing
// else is left above half a percent: there is no hidden "rest".
// Tried this round and not kept: clearing only each row's drawn columns
// (the rasteriser recording the first and last column of every row it
// reaches): the clear fell from 3.5 % to 2.3 % of the frame, but the
// per-span bookkeeping gave it back (the render alone, core_ids_render_bench
// scene 0, 2.90-3.00 ms before, 2.96-3.37 ms after); a division-free
// pre-test in the inlier scan (sixteen pairs decided from
// |(px, py) - w (u, v)| against t w with a margin of 2^-18 of their
// magnitudes, the division only for groups with a pair near the
// threshold): exact, but the scan's share of the consensus alone rose from
// 3.9 % to 5.5 % (the divisions overlap with the loads; the pre-test's
// twenty operations do not); thinning on one suppression grid per thread,
// its discs unmarked after each pass instead of a fresh zeroed grid, with
// the search passes stopping once past the cap: no gain on one core, 6.4-7.8
// ms against 5.9-6.6 ms with all threads (four alternated pairs).
// Tried and not worth it (no gain measured): filling the cleared depths
// with glibc's wmemset (0.14 -> 0.12 ms on its own for this box, within
// the noise of a frame); drawing the id image in bands
// of rows that stay in cache (clear, draw, gather the faces band by band),
// storing whole 64-byte aligned blocks of depths so that neighbouring spans
// get their loads forwarded, clearing the depths with 64-byte stores,
// choosing the left edge once per half triangle instead of per row,
// prefetching the depths and ids a few rows ahead (slower), and a root-free
// rational QL iteration, a looser deflation or two QR steps chased
// together for the eigenvalues (at most 10 % off their 2 us a call).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/support/opencv_pose.h"
#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/executor/executor.h"

namespace {

using ot::tracking::test::RenderedClip;

constexpr int kFrames = 16;

struct Setup {
  RenderedClip clip;
  std::string path;
  bool ok = false;
};

const Setup& setup() {
  static Setup s = [] {
    Setup out;
    if (!ot::tracking::test::realDataInstalled()) return out;
    ot::tracking::test::ClipOptions o;
    o.width = 1920;
    o.height = 1080;
    o.frames = kFrames;
    o.totalRotationDeg = 60.0 * kFrames / 100.0;
    out.clip = ot::tracking::test::renderClip(o);
    out.path = "/tmp/corvanta_bench_executor_clip.zip";
    ot::tracking::test::analyseClip(out.clip, out.path);
    out.ok = true;
    return out;
  }();
  return s;
}

class ClipClient : public ot::tracking::ExecutorClient {
 public:
  explicit ClipClient(const RenderedClip& clip) : clip_(clip) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return clip_.projections[0]; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return clip_.geo; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    const auto i = std::size_t(std::min(frame, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projections[i][0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    models[frame] = math::toMat4(r.transforms[0]);
  }
  void onTrackedMetricAt(int, float) override {}
  std::map<int, glm::mat4> models;

 private:
  const RenderedClip& clip_;
  rg::SceneHolder holder_;
};

struct Errors {
  double maxRotDeg = 0.0;
  double maxDepthPct = 0.0;
};

Errors measure(const RenderedClip& clip, const std::map<int, glm::mat4>& models) {
  Errors e;
  for (int f = 1; f < kFrames; ++f) {
    const auto it = models.find(f);
    if (it == models.end()) return {1e9, 1e9};
    const glm::mat4& truth = clip.models[std::size_t(f)];
    e.maxRotDeg = std::max(e.maxRotDeg, test::rotationErrorDeg(it->second, truth));
    e.maxDepthPct = std::max(
        e.maxDepthPct, 100.0 * test::translationError(it->second, truth) / std::fabs(truth[3][2]));
  }
  return e;
}

void report(benchmark::State& state, const std::string& family, const Errors& e, double features) {
  state.counters["max_rot_deg"] = e.maxRotDeg;
  state.counters["max_depth_pct"] = e.maxDepthPct;
  state.counters["features"] = features;
  char what[160];
  std::snprintf(what, sizeof what, "max rotation %.3f deg (< 2), max translation %.3f %% (< 1.2)",
                e.maxRotDeg, e.maxDepthPct);
  bench::recordCheck(family, "/real_time", e.maxRotDeg < 2.0 && e.maxDepthPct < 1.2, what);
}

void BM_OursRigid(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, s.clip.width, s.clip.height}, rg::FaceIdSet(), false,
      false, ot::tracking::SmoothingCoeffs(), nullptr);
  Errors errors;
  {
    ClipClient warm(s.clip);
    executor.doTracking(0, kFrames, warm, false, false);
  }
  for (auto _ : state) {
    ClipClient client(s.clip);
    executor.doTracking(0, kFrames, client, false, false);
    errors = measure(s.clip, client.models);
  }
  state.SetItemsProcessed(state.iterations() * (kFrames - 1));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  report(state, "BM_OursRigid", errors, double(loader.load(1, true).size()));
}

using bench::cameraMatrix;
using bench::poseFromCv;
using bench::poseToCv;

void BM_PeerRigid(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  // The same analysed lists, read once (ours reads them inside its run).
  std::vector<std::vector<ot::precalc::FeatureInfo>> lists;
  for (int f = 0; f < kFrames; ++f) lists.push_back(loader.load(f, true));
  const cv::Matx33d k = cameraMatrix(s.clip.projections[0]);
  const float threshold = std::max(2.0f, std::sqrt(1920.0f * 1080.0f / 100000.0f));
  Errors errors;
  auto run = [&] {
    std::map<int, glm::mat4> models;
    cn::render::IdsRenderer renderer(s.clip.width, s.clip.height);
    const glm::mat4 model0 = s.clip.models[0];
    renderer.render(s.clip.geo, model0, s.clip.projections[0], false);
    const cn::scene::Mvp mvp{model0, glm::mat4(1.0f), glm::mat4(1.0f), s.clip.projections[0]};
    const cn::scene::IdsMaskGeometer geometer(s.clip.geo, mvp, renderer.ids);
    std::map<std::uint32_t, glm::vec3> anchors;
    for (const auto& info : lists[0]) {
      glm::vec3 p;
      if (geometer.unproject({info.x, info.y}, &p, nullptr) != cn::scene::Geometer::kNoFace) {
        anchors[info.id] = p;
      }
    }
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    poseToCv(model0, rvec, tvec);
    for (int f = 1; f < kFrames; ++f) {
      std::vector<cv::Point3f> object;
      std::vector<cv::Point2f> image;
      for (const auto& info : lists[std::size_t(f)]) {
        const auto it = anchors.find(info.id);
        if (it == anchors.end()) continue;
        object.emplace_back(it->second.x, it->second.y, it->second.z);
        image.emplace_back(info.x, float(2.0 * k(1, 2)) - info.y);
      }
      std::vector<int> inliers;
      cv::Vec3d r = rvec;
      cv::Vec3d t = tvec;
      if (object.size() >= 6 &&
          cv::solvePnPRansac(object, image, k, cv::noArray(), r, t, true, 500, threshold, 0.99,
                             inliers, cv::USAC_DEFAULT) &&
          inliers.size() >= 6) {
        std::vector<cv::Point3f> o2;
        std::vector<cv::Point2f> i2;
        for (int i : inliers) {
          o2.push_back(object[std::size_t(i)]);
          i2.push_back(image[std::size_t(i)]);
        }
        cv::solvePnPRefineLM(o2, i2, k, cv::noArray(), r, t);
        rvec = r;
        tvec = t;
      }
      models[f] = poseFromCv(rvec, tvec);
    }
    return models;
  };
  run();
  for (auto _ : state) errors = measure(s.clip, run());
  state.SetItemsProcessed(state.iterations() * (kFrames - 1));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  report(state, "BM_PeerRigid", errors, double(lists[1].size()));
}

BENCHMARK(BM_OursRigid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerRigid)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("threads: ours on the default pool (%u hardware threads + 1), OpenCV %d\n",
              std::thread::hardware_concurrency(), cv::getNumThreads());
  return bench::runAndPrintRatios(argc, argv, "BM_OursRigid", "BM_PeerRigid");
}
