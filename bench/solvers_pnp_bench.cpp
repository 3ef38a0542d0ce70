// Rigid pose solvers against OpenCV, on the same synthetic scenes (1 px
// Gaussian noise, 1920 x 1080 image, random pose and focal length).
//
// Families BM_Ours and BM_Peer, first argument the scenario, second the
// pair count:
//   0  refinement: solvePnP (Huber, then Tukey)  vs cv::solvePnP ITERATIVE with guess
//   1  refinement: solvePnP (Huber, then Tukey)  vs cv::solvePnPRefineLM
//   2  consensus:  runParallelRansac              vs cv::solvePnPRansac (EPnP, classic)
//   3  consensus:  runParallelProsac              vs cv::solvePnPRansac (USAC_PROSAC)
//   4  consensus:  runRansac (serial)             vs cv::solvePnPRansac (EPnP, classic)
//   5  robustness: solveEPnP                      vs cv::solvePnP EPnP
//   6  robustness: solveEPnP                      vs cv::solvePnP SQPnP
// Refinement starts 5 degrees and 2 % of the depth off, on clean pairs;
// counters rmsPx (reprojection error over all pairs) and rotErrDeg.
// Consensus: 1000 pairs, 30 % outliers, threshold 4.55 px; counters
// trueInliers (found and truly inliers), falseInliers, truth (inliers in the
// scene within the threshold of the true pose).
// Robustness: one iteration solves 1000 scenes; counter failPct = share of
// scenes with a rotation error above 2 degrees.

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "core/threading/thread_pool.h"
#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/inliers.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/sample_consensus.h"
#include "tests/support/scenes.h"

namespace {

using cn::pnp::PointPair;

constexpr float THRESHOLD = 4.55f;
constexpr std::size_t OUR_CONSENSUS_ITERATIONS = 100;

std::vector<PointPair> toPairs(const test::SyntheticScene& scene) {
  std::vector<PointPair> pairs;
  for (std::size_t i = 0; i < scene.object.size(); ++i)
    pairs.emplace_back(scene.image[i], scene.object[i]);
  return pairs;
}

glm::mat4 flipZ() {
  glm::mat4 f(1.0f);
  f[2][2] = -1.0f;
  return f;
}

cv::Matx33d cameraMatrix(const test::SyntheticScene& scene) {
  const glm::mat4& p = scene.mvp.projection;
  return {p[0][0], 0.0, -p[2][0], 0.0, p[1][1], -p[2][1], 0.0, 0.0, 1.0};
}

struct CvPose {
  cv::Vec3d rvec, tvec;
};

// Our camera frame looks along -z with y up; OpenCV's looks along +z. The
// frames differ by F = diag(1, 1, -1), a reflection, so OpenCV gets the
// object points mirrored by F as well: F V M = (F V M F) F, and F V M F is a
// proper rigid motion.
glm::mat4 cvCamFromMirroredObject(const test::SyntheticScene& scene, const glm::mat4& model) {
  return flipZ() * scene.mvp.view * model * flipZ();
}

CvPose cvPoseOf(const test::SyntheticScene& scene, const glm::mat4& model) {
  const glm::mat4 a = cvCamFromMirroredObject(scene, model);
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = a[j][i];
  CvPose pose;
  cv::Rodrigues(r, pose.rvec);
  pose.tvec = {a[3][0], a[3][1], a[3][2]};
  return pose;
}

glm::mat4 modelOf(const test::SyntheticScene& scene, const CvPose& pose) {
  cv::Matx33d r;
  cv::Rodrigues(pose.rvec, r);
  glm::mat4 a(1.0f);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[j][i] = static_cast<float>(r(i, j));
    a[3][i] = static_cast<float>(pose.tvec[i]);
  }
  return glm::inverse(scene.mvp.view) * flipZ() * a * flipZ();
}

std::vector<cv::Point3f> cvObject(const test::SyntheticScene& s) {
  std::vector<cv::Point3f> out;
  for (const auto& p : s.object) out.emplace_back(p.x, p.y, -p.z);  // mirrored, see above
  return out;
}
std::vector<cv::Point2f> cvImage(const test::SyntheticScene& s) {
  std::vector<cv::Point2f> out;
  for (const auto& p : s.image) out.emplace_back(p.x, p.y);
  return out;
}

double rmsPx(const test::SyntheticScene& scene, const glm::mat4& model) {
  cn::scene::Mvp mvp = scene.mvp;
  mvp.model = model;
  return test::reprojectionRmsPx(mvp, scene.object, scene.image);
}

// ---- refinement ---------------------------------------------------------

struct RefineInput {
  test::SyntheticScene scene;
  std::vector<PointPair> pairs;
  glm::mat4 start;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
};

RefineInput makeRefineInput(std::size_t n) {
  test::SceneOptions options;
  options.points = n;
  options.noisePx = 1.0;
  RefineInput in{test::makeScene(options, 1000 + n), {}, {}, {}, {}};
  test::Rng rng(77 + n);
  in.start =
      test::perturbPose(in.scene.mvp.model, 5.0,
                        0.02 * std::abs((in.scene.mvp.view * in.scene.mvp.model)[3][2]), rng);
  in.pairs = toPairs(in.scene);
  in.object = cvObject(in.scene);
  in.image = cvImage(in.scene);
  return in;
}

void refineOurs(benchmark::State& state) {
  const RefineInput in = makeRefineInput(static_cast<std::size_t>(state.range(1)));
  cn::scene::Mvp mvp = in.scene.mvp;
  mvp.model = in.start;
  const auto losses = cn::pnp::buildHuberAndTukeyBundle();
  glm::mat4 model(1.0f);
  for (auto _ : state) {
    model = cn::pnp::solvePnP(in.pairs, mvp, {}, losses, {}, cn::pnp::SmoothingConfig());
    benchmark::DoNotOptimize(model);
  }
  state.counters["rmsPx"] = rmsPx(in.scene, model);
  state.counters["rotErrDeg"] = test::rotationErrorDeg(model, in.scene.mvp.model);
}

void refineCv(benchmark::State& state, bool refineLM) {
  const RefineInput in = makeRefineInput(static_cast<std::size_t>(state.range(1)));
  const cv::Matx33d k = cameraMatrix(in.scene);
  const CvPose start = cvPoseOf(in.scene, in.start);
  CvPose pose = start;
  for (auto _ : state) {
    pose = start;
    if (refineLM) {
      cv::solvePnPRefineLM(in.object, in.image, k, cv::noArray(), pose.rvec, pose.tvec);
    } else {
      cv::solvePnP(in.object, in.image, k, cv::noArray(), pose.rvec, pose.tvec, true,
                   cv::SOLVEPNP_ITERATIVE);
    }
    benchmark::DoNotOptimize(pose);
  }
  const glm::mat4 model = modelOf(in.scene, pose);
  state.counters["rmsPx"] = rmsPx(in.scene, model);
  state.counters["rotErrDeg"] = test::rotationErrorDeg(model, in.scene.mvp.model);
}

// ---- consensus ----------------------------------------------------------

struct ConsensusInput {
  test::SyntheticScene scene;
  std::vector<PointPair> pairs;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  std::vector<char> isTrue;  // inlier of the scene within the threshold of the true pose
  std::size_t truth = 0;
};

ConsensusInput makeConsensusInput(std::size_t n) {
  test::SceneOptions options;
  options.points = n;
  options.noisePx = 1.0;
  options.outlierRatio = 0.3;
  ConsensusInput in{test::makeScene(options, 4242 + n), {}, {}, {}, {}, 0};
  in.pairs = toPairs(in.scene);
  in.object = cvObject(in.scene);
  in.image = cvImage(in.scene);
  std::vector<std::size_t> within;
  cn::findInliers(in.scene.mvp.projection * in.scene.mvp.view * in.scene.mvp.model, THRESHOLD,
                  in.pairs, within);
  in.isTrue.assign(n, 0);
  for (std::size_t i : within)
    if (!in.scene.isOutlier[i]) in.isTrue[i] = 1;
  for (char c : in.isTrue) in.truth += c;
  return in;
}

template <typename Indices>
void countInliers(benchmark::State& state, const ConsensusInput& in, const Indices& found) {
  std::size_t good = 0, bad = 0;
  for (auto i : found) (in.isTrue[static_cast<std::size_t>(i)] ? good : bad)++;
  state.counters["trueInliers"] = static_cast<double>(good);
  state.counters["falseInliers"] = static_cast<double>(bad);
  state.counters["truth"] = static_cast<double>(in.truth);
}

enum class OurConsensus { ParallelRansac, ParallelProsac, SerialRansac };

void consensusOurs(benchmark::State& state, OurConsensus which) {
  const ConsensusInput in = makeConsensusInput(static_cast<std::size_t>(state.range(1)));
  cn::scene::Mvp mvp = in.scene.mvp;
  mvp.model = glm::mat4(1.0f);
  std::vector<std::size_t> inliers, anchorInliers;
  cn::threading::defaultThreadPool();
  std::uint64_t seed = 1;
  for (auto _ : state) {
    bool ok = false;
    ++seed;  // a new draw every time, as rand() would give
    switch (which) {
      case OurConsensus::ParallelRansac:
        ok = cn::pnp::runParallelRansac(mvp, in.pairs, {}, {}, {}, THRESHOLD,
                                        OUR_CONSENSUS_ITERATIONS, 0.5, false, inliers,
                                        anchorInliers, seed);
        break;
      case OurConsensus::ParallelProsac:
        ok = cn::pnp::runParallelProsac(mvp, in.pairs, {}, {}, {}, THRESHOLD,
                                        OUR_CONSENSUS_ITERATIONS, 0.5, false, inliers,
                                        anchorInliers, seed);
        break;
      case OurConsensus::SerialRansac:
        ok = cn::pnp::runRansac(mvp, in.pairs, {}, {}, {}, THRESHOLD, OUR_CONSENSUS_ITERATIONS, 0.5,
                                false, inliers, anchorInliers, seed);
        break;
    }
    benchmark::DoNotOptimize(ok);
  }
  countInliers(state, in, inliers);
}

void consensusCv(benchmark::State& state, int flags) {
  const ConsensusInput in = makeConsensusInput(static_cast<std::size_t>(state.range(1)));
  const cv::Matx33d k = cameraMatrix(in.scene);
  std::vector<int> inliers;
  cv::setRNGSeed(1);
  for (auto _ : state) {
    cv::Vec3d rvec, tvec;
    const bool ok = cv::solvePnPRansac(in.object, in.image, k, cv::noArray(), rvec, tvec, false,
                                       100, THRESHOLD, 0.99, inliers, flags);
    benchmark::DoNotOptimize(ok);
  }
  countInliers(state, in, inliers);
}

// ---- robustness ---------------------------------------------------------

constexpr std::size_t ROBUSTNESS_SCENES = 1000;

struct RobustnessInput {
  std::vector<test::SyntheticScene> scenes;
  std::vector<std::vector<PointPair>> pairs;
};

const RobustnessInput& robustnessInput(std::size_t n) {
  static std::vector<std::pair<std::size_t, RobustnessInput>> cache;
  for (const auto& [count, input] : cache)
    if (count == n) return input;
  RobustnessInput in;
  test::SceneOptions options;
  options.points = n;
  options.noisePx = 1.0;
  for (std::size_t s = 0; s < ROBUSTNESS_SCENES; ++s) {
    in.scenes.push_back(test::makeScene(options, 900000 + 1000 * n + s));
    in.pairs.push_back(toPairs(in.scenes.back()));
  }
  cache.emplace_back(n, std::move(in));
  return cache.back().second;
}

void robustnessOurs(benchmark::State& state) {
  const RobustnessInput& in = robustnessInput(static_cast<std::size_t>(state.range(1)));
  std::size_t failures = 0;
  for (auto _ : state) {
    failures = 0;
    for (std::size_t s = 0; s < in.scenes.size(); ++s) {
      cn::scene::Mvp mvp = in.scenes[s].mvp;
      mvp.model = glm::mat4(1.0f);
      const glm::mat4 model = cn::pnp::solveEPnP(in.pairs[s], mvp);
      if (!(test::rotationErrorDeg(model, in.scenes[s].mvp.model) <= 2.0)) ++failures;
    }
  }
  state.counters["failPct"] = 100.0 * static_cast<double>(failures) / in.scenes.size();
}

void robustnessCv(benchmark::State& state, int method) {
  const RobustnessInput& in = robustnessInput(static_cast<std::size_t>(state.range(1)));
  std::vector<std::vector<cv::Point3f>> objects;
  std::vector<std::vector<cv::Point2f>> images;
  for (const auto& s : in.scenes) {
    objects.push_back(cvObject(s));
    images.push_back(cvImage(s));
  }
  std::size_t failures = 0;
  for (auto _ : state) {
    failures = 0;
    for (std::size_t s = 0; s < in.scenes.size(); ++s) {
      CvPose pose;
      bool ok = false;
      try {
        ok = cv::solvePnP(objects[s], images[s], cameraMatrix(in.scenes[s]), cv::noArray(),
                          pose.rvec, pose.tvec, false, method);
      } catch (const cv::Exception&) {
        ok = false;
      }
      if (!ok ||
          !(test::rotationErrorDeg(modelOf(in.scenes[s], pose), in.scenes[s].mvp.model) <= 2.0))
        ++failures;
    }
  }
  state.counters["failPct"] = 100.0 * static_cast<double>(failures) / in.scenes.size();
}

// ---- families -----------------------------------------------------------

void BM_Ours(benchmark::State& state) {
  switch (state.range(0)) {
    case 0:
    case 1:
      refineOurs(state);
      break;
    case 2:
      consensusOurs(state, OurConsensus::ParallelRansac);
      break;
    case 3:
      consensusOurs(state, OurConsensus::ParallelProsac);
      break;
    case 4:
      consensusOurs(state, OurConsensus::SerialRansac);
      break;
    default:
      robustnessOurs(state);
      break;
  }
}

void BM_Peer(benchmark::State& state) {
  switch (state.range(0)) {
    case 0:
      refineCv(state, false);
      break;
    case 1:
      refineCv(state, true);
      break;
    case 2:
    case 4:
      consensusCv(state, cv::SOLVEPNP_EPNP);
      break;
    case 3:
      consensusCv(state, cv::USAC_PROSAC);
      break;
    case 5:
      robustnessCv(state, cv::SOLVEPNP_EPNP);
      break;
    default:
      robustnessCv(state, cv::SOLVEPNP_SQPNP);
      break;
  }
}

void scenarios(benchmark::internal::Benchmark* b) {
  for (int scenario : {0, 1})
    for (int n : {6, 100, 1000}) b->Args({scenario, n});
  for (int scenario : {2, 3, 4}) b->Args({scenario, 1000});
  for (int scenario : {5, 6})
    for (int n : {5, 6, 8}) b->Args({scenario, n});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Ours)->Apply(scenarios);
BENCHMARK(BM_Peer)->Apply(scenarios);

}  // namespace

int main(int argc, char** argv) {
  // glibc returns the top of the heap to the system whenever more than
  // 128 KiB are free there; a 1000-pair refinement allocates and frees about
  // that much per call, and on this machine each return costs a TLB
  // shoot-down across all cores (half the run time). Hosts keep large heaps
  // and rarely trim, so trimming is off unless --keep-malloc-trim is given.
  bool keepTrim = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--keep-malloc-trim") == 0) {
      keepTrim = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  if (!keepTrim) mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  std::printf(
      "Scenarios (first argument): 0 refine vs cv ITERATIVE, 1 refine vs cv RefineLM,\n"
      "2 parallel RANSAC vs cv EPnP RANSAC, 3 parallel PROSAC vs cv USAC_PROSAC,\n"
      "4 serial RANSAC vs cv EPnP RANSAC, 5 EPnP robustness vs cv EPnP, 6 vs cv SQPnP.\n"
      "Second argument: pair count. Our consensus draws %zu samples.\n\n",
      OUR_CONSENSUS_ITERATIONS);
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
}
