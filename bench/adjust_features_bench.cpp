// Feature-based pose detection in a 1920 x 1080 frame with 3 keyframes,
// against a plain OpenCV pipeline on the same images.
//
// Scene: a photograph (graf1) on a plane of two triangles, in front of
// another photograph (home.jpg) as clutter, rendered exactly from three
// keyframe poses and from a new view whose pose is the truth.
//
// Ours (BM_Ours): detectPosition with the keyframes' detection data cached
// (as the host keeps it in its disk cache), so one call computes the
// frame's AKAZE data, renders the keyframes' face ids, matches, runs PROSAC,
// EPnP and the robust refinement.
// Peer (BM_Peer): cv::AKAZE with the same settings (detectAndCompute on the
// grey frame), brute-force Hamming kNN (k = 2) against each keyframe with
// Lowe's ratio test (0.8), the keyframe keypoints' points on the plane
// (precomputed, as a cache would hold them), and cv::solvePnPRansac with
// USAC (10 px, 10000 iterations, confidence 0.999).
//
// Counters: inliers, rotErrDeg and transErr (against the truth, translation
// in units of the plane's half height; the camera is about 4.5 away).
// Both run with OpenCV's threads (cv::getNumThreads()); our consensus also
// uses the worker pool. The two run in turn, three rounds, the fastest run
// of each counting. Goal: ours at most 1.3 x the peer's time with a pose
// error no larger than the peer's; the summary prints FAILED otherwise and
// the exit status says so.
//
// The process keeps freed memory (blocks under 64 MB from the heap, not
// trimmed under 256 MB), as the engine programs do
// (utils::keepFreedMemoryInProcess). With the C library's defaults,
// every AKAZE run at 1920 x 1080 takes its scale space's pages from the
// kernel anew, and how many depends on what else lies on the heap: on a
// quiet 8-core machine three runs of bench.sh with the defaults measure
// ratios of 1.339, 1.168 and 1.446, both sides nearly twice as slow as
// with the memory kept (ours 400 ms, the peer 389, 1.028). Both sides run
// in this process alike; how memory goes back to the system is the host's
// policy, which the plug-in leaves alone.
//
// Edge refinement on (BM_OursRefined): detectAndAdjustPosition on the same
// frame, with the keyframes' edge data cached as the host caches it; the
// summary prints its time and the pose error it gains over BM_Ours (a
// refinement that makes the pose worse prints FAILED and fails the run). It
// has no peer: the plain pipeline has no edge refinement.

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <map>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "adjust/features/pose_detection.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/math/geometry_math.h"
#include "core/threading/thread_pool.h"
#include "core/utils/process_memory.h"
#include "tests/adjust/features/support/planar_scenes.h"
#include "tests/support/scenes.h"

namespace {

using namespace test::features;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr float HW = 1.25f;
constexpr float HH = 1.0f;

struct Scene {
  bool ok = false;
  glm::mat4 projection;
  rg::Geo plane = makePlane(HW, HH);
  std::vector<std::pair<double, cn::scene::Mvp>> keyFrames;
  cn::scene::Mvp truth;
  cv::Mat_<cv::Vec3f> frame;
  std::map<double, cv::Mat_<cv::Vec3f>> keyImages;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene s;
    const cv::Mat_<cv::Vec3f> photo = loadSampleRgb("graf1.png");
    const cv::Mat_<cv::Vec3f> clutter = loadSampleRgb("home.jpg");
    if (photo.empty() || clutter.empty()) return s;
    s.projection = cvPixelProjection(1800.0f, W / 2.0f, H / 2.0f);
    const float poses[3][3] = {{-25.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {20.0f, -10.0f, 3.0f}};
    for (int k = 0; k < 3; ++k) {
      const cn::scene::Mvp mvp = lookAtPlane(poses[k][0], poses[k][1], poses[k][2], 4.5f, s.projection);
      s.keyImages[k] = renderPlane(photo, HW, HH, mvp, W, H, clutter);
      s.keyFrames.emplace_back(double(k), mvp);
    }
    s.truth = lookAtPlane(12.0f, -14.0f, 8.0f, 4.2f, s.projection);
    s.frame = renderPlane(photo, HW, HH, s.truth, W, H, clutter);
    s.ok = true;
    return s;
  }();
  return s;
}

// The host's side: keyframe data computed once and served from memory; the
// current frame's data computed on every call.
class CachedClient : public features::DetectionClient {
 public:
  explicit CachedClient(const Scene& s) : scene_(s) {
    for (const auto& [t, img] : s.keyImages) cache_[t] = features::computeKeyFrameData(img, {});
  }
  // Edge data of the keyframes, computed once when a mesh is given.
  void cacheEdgeData(const edges::details::Mesh& mesh) {
    for (const auto& [t, mvp] : scene_.keyFrames) {
      cv::Mat_<float> grey;
      cv::cvtColor(scene_.keyImages.at(t), grey, cv::COLOR_RGB2GRAY);
      edgeCache_[t] = edges::buildKeyFrameData(grey, {}, mesh, scene_.plane, {}, mvp, 0.2);
    }
  }
  edges::KeyFrameData loadFrameEdgeDataAt(double t) override {
    const auto it = edgeCache_.find(t);
    return it == edgeCache_.end() ? edges::KeyFrameData{} : it->second;
  }
  cv::Mat_<cv::Vec3f> loadImageAt(double t) override {
    const auto it = scene_.keyImages.find(t);
    return it == scene_.keyImages.end() ? scene_.frame : it->second;
  }
  cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
  features::FrameDetectionData loadFrameDetectionDataAt(double t) override {
    const auto it = cache_.find(t);
    if (it != cache_.end()) return it->second;
    return DetectionClient::loadFrameDetectionDataAt(t);
  }
  void showWarning(const std::string&) const override {}

 private:
  const Scene& scene_;
  std::map<double, features::FrameDetectionData> cache_;
  std::map<double, edges::KeyFrameData> edgeCache_;
};

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

struct Figures {
  double seconds = 0.0;
  double cpuSeconds = 0.0;  // all threads of the process
  double rotErrDeg = 0.0;
  double transErr = 0.0;
  double inliers = 0.0;
  bool detected = false;
};
std::map<std::string, Figures> figures;

void report(benchmark::State& state, const std::string& who, const glm::mat4& camFromObject,
            std::size_t inliers, bool detected) {
  const Scene& s = scene();
  const glm::mat4 truth = s.truth.view * s.truth.model;
  Figures f;
  f.detected = detected;
  f.inliers = double(inliers);
  f.rotErrDeg = detected ? test::rotationErrorDeg(camFromObject, truth) : 180.0;
  f.transErr = detected ? test::translationError(camFromObject, truth) : 1e9;
  state.counters["inliers"] = f.inliers;
  state.counters["rotErrDeg"] = f.rotErrDeg;
  state.counters["transErr"] = f.transErr;
  figures[who] = f;
}

void BM_Ours(benchmark::State& state) {
  const Scene& s = scene();
  if (!s.ok) {
    state.SkipWithError("opencv-doc samples are not installed");
    return;
  }
  CachedClient client(s);
  NoProgress progress;
  cn::scene::Mvp start = s.truth;
  start.model = glm::mat4(1.0f);
  std::pair<features::DetectionResult, bool> result;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (auto _ : state) {
    result = features::detectPosition(client, progress, 99.0, {0, 0, W, H}, start, s.plane, {},
                                      {glm::vec3(-HW, -HH, 0.0f), glm::vec3(HW, HH, 0.0f)},
                                      s.keyFrames, {}, {});
    benchmark::DoNotOptimize(result);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                         double(state.iterations());
  report(state, "ours", s.truth.view * result.first.model, result.first.pairs.size(), result.second);
  figures["ours"].seconds = seconds;
  figures["ours"].cpuSeconds = double(std::clock() - c0) / CLOCKS_PER_SEC / double(state.iterations());
}

void BM_OursRefined(benchmark::State& state) {
  const Scene& s = scene();
  if (!s.ok) {
    state.SkipWithError("opencv-doc samples are not installed");
    return;
  }
  NoProgress progress;
  const auto mesh = edges::createMesh(s.plane, {}, progress);
  if (!mesh) {
    state.SkipWithError("no edge mesh");
    return;
  }
  CachedClient client(s);
  client.cacheEdgeData(*mesh);
  cn::scene::Mvp start = s.truth;
  start.model = glm::mat4(1.0f);
  std::pair<features::DetectionResult, bool> result;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (auto _ : state) {
    result = features::detectAndAdjustPosition(
        client, progress, 99.0, {0, 0, W, H}, start, s.plane, {}, *mesh,
        {glm::vec3(-HW, -HH, 0.0f), glm::vec3(HW, HH, 0.0f)}, s.keyFrames, {}, {});
    benchmark::DoNotOptimize(result);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                         double(state.iterations());
  report(state, "refined", s.truth.view * result.first.model, result.first.pairs.size(),
         result.second && result.first.outcome == features::DetectionOutcome::Detected);
  figures["refined"].seconds = seconds;
  figures["refined"].cpuSeconds = double(std::clock() - c0) / CLOCKS_PER_SEC / double(state.iterations());
}

cv::Ptr<cv::AKAZE> peerAkaze() {
  return cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 486, 3, 0.0005f, 4, 4, cv::KAZE::DIFF_PM_G2);
}

cv::Mat grey8(const cv::Mat_<cv::Vec3f>& rgb) {
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::Mat out;
  grey.convertTo(out, CV_8U, 255.0);
  return out;
}

// A keyframe's keypoints on the plane: the viewing ray of each keypoint
// met with the plane z = 0 of the object; others dropped.
struct PeerKeyFrame {
  cv::Mat descriptors;
  std::vector<cv::Point3f> objectPoints;
};

PeerKeyFrame peerKeyFrame(const cv::Mat_<cv::Vec3f>& img, const cn::scene::Mvp& mvp) {
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  peerAkaze()->detectAndCompute(grey8(img), cv::noArray(), kps, desc);
  const glm::mat4 toPixels = mvp.projection * mvp.view * mvp.model;
  // Plane point (X, Y) -> pixel is a homography; invert it.
  cv::Matx33d h;
  const int rc[3] = {0, 1, 3};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) h(r, c) = toPixels[rc[c]][rc[r]];
  const cv::Matx33d inv = h.inv();
  PeerKeyFrame out;
  for (std::size_t i = 0; i < kps.size(); ++i) {
    const cv::Vec3d q = inv * cv::Vec3d(kps[i].pt.x, kps[i].pt.y, 1.0);
    const double x = q[0] / q[2], y = q[1] / q[2];
    if (std::abs(x) > HW || std::abs(y) > HH) continue;
    out.descriptors.push_back(desc.row(int(i)));
    out.objectPoints.emplace_back(float(x), float(y), 0.0f);
  }
  return out;
}

void BM_Peer(benchmark::State& state) {
  const Scene& s = scene();
  if (!s.ok) {
    state.SkipWithError("opencv-doc samples are not installed");
    return;
  }
  std::vector<PeerKeyFrame> keyFrames;
  for (const auto& [t, mvp] : s.keyFrames) keyFrames.push_back(peerKeyFrame(s.keyImages.at(t), mvp));
  // OpenCV's camera: x right, y down, looking along +z; ours looks along -z
  // with y up, and its projection sends camera y to rows downward, so the
  // two frames differ by diag(1, -1, -1) and share f, cx, cy.
  const cv::Matx33d camera(s.projection[0][0], 0.0, W / 2.0, 0.0, s.projection[0][0], H / 2.0,
                           0.0, 0.0, 1.0);
  cv::UsacParams usac;
  usac.threshold = 10.0;
  usac.maxIterations = 10000;
  usac.confidence = 0.999;
  cv::Mat rvec, tvec;
  std::vector<int> inliers;
  bool ok = false;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (auto _ : state) {
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    peerAkaze()->detectAndCompute(grey8(s.frame), cv::noArray(), kps, desc);
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::Point3f> objects;
    std::vector<cv::Point2f> images;
    for (const PeerKeyFrame& kf : keyFrames) {
      std::vector<std::vector<cv::DMatch>> knn;
      matcher.knnMatch(kf.descriptors, desc, knn, 2);
      for (const auto& m : knn) {
        if (m.size() < 2 || !(m[0].distance < 0.8f * m[1].distance)) continue;
        objects.push_back(kf.objectPoints[m[0].queryIdx]);
        images.push_back(kps[m[0].trainIdx].pt);
      }
    }
    inliers.clear();
    ok = objects.size() >= 6 &&
         cv::solvePnPRansac(objects, images, camera, cv::noArray(), rvec, tvec, inliers, usac);
    benchmark::DoNotOptimize(rvec);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                         double(state.iterations());
  const double cpuSeconds = double(std::clock() - c0) / CLOCKS_PER_SEC / double(state.iterations());
  glm::mat4 camFromObjectCv(1.0f);
  if (ok) {
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    for (int c = 0; c < 3; ++c)
      for (int rr = 0; rr < 3; ++rr) camFromObjectCv[c][rr] = float(r(rr, c));
    for (int rr = 0; rr < 3; ++rr) camFromObjectCv[3][rr] = float(tvec.at<double>(rr));
  }
  glm::mat4 flip(1.0f);
  flip[1][1] = -1.0f;
  flip[2][2] = -1.0f;
  report(state, "peer", flip * camFromObjectCv, inliers.size(), ok);
  figures["peer"].seconds = seconds;
  figures["peer"].cpuSeconds = cpuSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process, as in the engine programs (see the
  // header).
  utils::keepFreedMemoryInProcess();
  std::printf("1920 x 1080 frame, 3 keyframes, edge refinement off (BM_OursRefined: on). OpenCV threads: %d; "
              "worker pool: %u threads.\n\n",
              cv::getNumThreads(), cn::threading::CONCURRENCY_LEVEL);
  bench::registerInTurn("BM_Ours", BM_Ours, "BM_Peer", BM_Peer, 3,
                        [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
                        });
  // Each run's edge search runs its 8-hop budget (3 s at most, a safety cap).
  benchmark::RegisterBenchmark("BM_OursRefined", BM_OursRefined)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  bool ok = bench::checkRatio("detection, ours / plain OpenCV pipeline", times,
                              "BM_Ours/min_time:1.000/real_time",
                              "BM_Peer/min_time:1.000/real_time", 1.3);
  if (figures.count("ours") && figures.count("peer")) {
    const Figures& o = figures["ours"];
    const Figures& p = figures["peer"];
    // Errors below the resolution of single-precision pose matrices (about
    // 0.03 degrees through the rotation angle's arc cosine, 1e-3 of the
    // distance) count as equal.
    const bool accurate = o.detected && o.rotErrDeg <= std::max(p.rotErrDeg, 0.05) &&
                          o.transErr <= std::max(p.transErr, 0.001 * 4.2);
    const double ratio = o.seconds / p.seconds;
    std::printf("\npose error: ours %.4f deg / %.6f (%g inliers), peer %.4f deg / %.6f (%g "
                "inliers): %s\n",
                o.rotErrDeg, o.transErr, o.inliers, p.rotErrDeg, p.transErr, p.inliers,
                accurate ? "ok" : "FAILED");
    ok = ok && accurate;
    std::printf("time of the last runs: ours %.1f ms, peer %.1f ms, ratio %.3f\n", 1e3 * o.seconds,
                1e3 * p.seconds, ratio);
    // On a shared machine the wall time swings with the load; the CPU time
    // of all threads shows the work done.
    std::printf("CPU time (all threads): ours %.1f ms, peer %.1f ms, ratio %.3f\n",
                1e3 * o.cpuSeconds, 1e3 * p.cpuSeconds, o.cpuSeconds / p.cpuSeconds);
  } else {
    ok = false;
  }
  if (figures.count("ours") && figures.count("refined")) {
    const Figures& o = figures["ours"];
    const Figures& r = figures["refined"];
    // Gains are positive when the refinement reduced the error; a loss
    // beyond single-precision resolution fails.
    const bool better = r.detected && r.rotErrDeg <= o.rotErrDeg + 0.05 &&
                        r.transErr <= o.transErr + 0.001 * 4.2;
    std::printf("edge refinement on: %.1f ms (CPU %.1f ms), rotation error %.4f -> %.4f deg "
                "(gained %.4f), translation error %.6f -> %.6f (gained %.6f): %s\n",
                1e3 * r.seconds, 1e3 * r.cpuSeconds, o.rotErrDeg, r.rotErrDeg,
                o.rotErrDeg - r.rotErrDeg, o.transErr, r.transErr, o.transErr - r.transErr,
                better ? "ok" : "FAILED");
    ok = ok && better;
  } else {
    ok = false;
  }
  return bench::exitStatus(ok);
}
