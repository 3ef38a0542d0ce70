// Rigid pose solvers against OpenCV, on the same synthetic scenes (1 px
// Gaussian noise, 1920 x 1080 image, random pose and focal length).
//
// Families BM_Ours and BM_Peer, first argument the scenario, second the
// pair count:
//   0  refinement: solvePnP (Huber, then Tukey)  vs cv::solvePnP ITERATIVE with guess
//   1  refinement: solvePnP (Huber, then Tukey)  vs cv::solvePnPRefineLM
//   2  consensus:  runParallelRansac (T threads) vs cv::solvePnPRansac USAC, parallel, T threads
//   3  consensus:  runParallelProsac (T threads) vs USAC with the PROSAC sampler, parallel, T
//   4  consensus:  runRansac (1 thread)          vs USAC, serial, 1 thread
//   5  robustness: solveEPnP                      vs cv::solvePnP EPnP
//   6  robustness: solveEPnP                      vs cv::solvePnP SQPnP
//   7  consensus:  runRansac (1 thread)          vs cv::solvePnPRansac (EPnP, classic), 1 thread
//   8  robustness: solveEPnP on planar scenes     vs cv::solvePnP IPPE
// T = the number of tasks our parallel consensus makes (printed); OpenCV
// gets cv::setNumThreads(T) for the parallel runs and 1 for the serial ones.
// Refinement starts 5 degrees and 2 % of the depth off, on clean pairs;
// counters rmsPx (reprojection error over all pairs) and rotErrDeg.
// Consensus: 1000 pairs, 30 % outliers, threshold 4.55 px, at most 100
// samples on both sides (USAC stops earlier when its confidence of 0.99 is
// reached); counters trueInliers (found and truly inliers), falseInliers,
// truth (inliers in the scene within the threshold of the true pose) and
// rotErrDeg of the pose fitted to the inliers found (the same fit, OpenCV's
// ITERATIVE from EPnP, for both sides), averaged over 20 seeds after the
// timing.
// Goal: the parallel run at most USAC's time on equal threads with at
// least its true inliers. Our consensus draws exactly the samples it is
// asked for (100 here), USAC stops once its confidence is reached (its
// minimal samples are 3 pairs for P3P, so about a dozen samples at 70 %
// inliers), which is where most of the time gap lies. Where our serial
// time goes (loaded 8-core machine, pinned to one core): the pose of a
// 5-pair sample by EPnP without the closing refinement about 10 us
// (fixed-size work in place of Eigen's full 12x12 eigendecomposition,
// general QR and LLT solvers and a 3x3 Jacobi SVD per candidate; 0.5 us of the 10 is
// OpenCV's SVD for the control-point axes, whose signs make the result
// OpenCV's to rounding); of it, the null space
// (Householder tridiagonal form, eigenvalues by implicit QR steps without
// rotations to keep, four eigenvectors by inverse iteration) about 4 us,
// the three Gauss-Newton runs 1.4 us, and near-planar samples (thickness
// at most 0.1) also run IPPE: OpenCV's cost 17 us a call, most of it its
// own allocations; our own (same poses to 1e-9, fixed-size work) about
// 1 us (its share of the executor's profile against EPnP's), and the planar
// scenario 8 takes 4.9-7.6 ms per 1000 scenes (OpenCV's IPPE 17.8-30.5 ms,
// failures 12.8 / 25.0 % at five pairs); the inlier count of 1000 pairs
// about 1 us from the pairs' columns (less after its early exit); the local
// optimisation at the end (EPnP with its refinement on the ~700 inliers,
// two counts) 120-150 us. Pinned to one core (load average 6-9): serial
// RANSAC 1031-1045 us against USAC's 1014-1114 us (0.94-1.02) in the runs
// without a disturbed peer, the same true inliers (699 / 699). The parallel
// run splits the samples over 7 tasks (15 each) and adds the local
// optimisation after the merge; its wall time comes near the work per task
// only when the pool threads find idle cores (on a loaded machine they wait
// for one, USAC's run does not).
// Robustness: one iteration solves 1000 scenes; counter failPct = share of
// scenes with a rotation error above 2 degrees.
//
// After the ratios an accuracy table compares the two sides of every
// scenario and prints FAILED where ours is less accurate (fewer true
// inliers, a worse pose, a higher failure share, a larger reprojection
// error); the program then exits with status 1.

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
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
constexpr int ACCURACY_SEEDS = 20;

// Threads of our parallel consensus: one per task, the caller waits.
int consensusThreads() {
  return static_cast<int>(cn::pnp::detail::planConsensusTasks(OUR_CONSENSUS_ITERATIONS,
                                                              cn::threading::CONCURRENCY_LEVEL)
                              .tasks);
}

// Accuracy of each side per scenario and pair count, for the verdict table.
struct Accuracy {
  double trueInliers = -1.0;  // consensus
  double rotErrDeg = -1.0;    // consensus, refinement
  double rmsPx = -1.0;        // refinement
  double failPct = -1.0;      // robustness
};
std::map<std::pair<long, long>, Accuracy> g_ours, g_peer;

Accuracy& accuracyOf(benchmark::State& state, bool ours) {
  return (ours ? g_ours
               : g_peer)[{static_cast<long>(state.range(0)), static_cast<long>(state.range(1))}];
}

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
  accuracyOf(state, true).rmsPx = state.counters["rmsPx"];
  accuracyOf(state, true).rotErrDeg = state.counters["rotErrDeg"];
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
  accuracyOf(state, false).rmsPx = state.counters["rmsPx"];
  accuracyOf(state, false).rotErrDeg = state.counters["rotErrDeg"];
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

// The pose fitted to an inlier set, the same way for both sides: OpenCV's
// ITERATIVE (Levenberg-Marquardt from EPnP) on the inliers; its rotation
// error against the truth. 180 degrees when there is no pose.
template <typename Indices>
double inlierPoseErrorDeg(const ConsensusInput& in, const Indices& found) {
  if (found.size() < 6) return 180.0;
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (auto i : found) {
    object.push_back(in.object[static_cast<std::size_t>(i)]);
    image.push_back(in.image[static_cast<std::size_t>(i)]);
  }
  CvPose pose;
  try {
    if (!cv::solvePnP(object, image, cameraMatrix(in.scene), cv::noArray(), pose.rvec, pose.tvec,
                      false, cv::SOLVEPNP_ITERATIVE))
      return 180.0;
  } catch (const cv::Exception&) {
    return 180.0;
  }
  return test::rotationErrorDeg(modelOf(in.scene, pose), in.scene.mvp.model);
}

struct ConsensusScore {
  double trueInliers = 0.0;
  double falseInliers = 0.0;
  double rotErrDeg = 0.0;
};

template <typename Indices>
void addScore(ConsensusScore& score, const ConsensusInput& in, const Indices& found) {
  for (auto i : found)
    (in.isTrue[static_cast<std::size_t>(i)] ? score.trueInliers : score.falseInliers) += 1.0;
  score.rotErrDeg += inlierPoseErrorDeg(in, found);
}

void reportConsensus(benchmark::State& state, const ConsensusInput& in, ConsensusScore score,
                     bool ours, int threads) {
  score.trueInliers /= ACCURACY_SEEDS;
  score.falseInliers /= ACCURACY_SEEDS;
  score.rotErrDeg /= ACCURACY_SEEDS;
  state.counters["trueInliers"] = score.trueInliers;
  state.counters["falseInliers"] = score.falseInliers;
  state.counters["truth"] = static_cast<double>(in.truth);
  state.counters["rotErrDeg"] = score.rotErrDeg;
  state.counters["threads"] = threads;
  Accuracy& a = accuracyOf(state, ours);
  a.trueInliers = score.trueInliers;
  a.rotErrDeg = score.rotErrDeg;
}

enum class OurConsensus { ParallelRansac, ParallelProsac, SerialRansac };

void consensusOurs(benchmark::State& state, OurConsensus which) {
  const ConsensusInput in = makeConsensusInput(static_cast<std::size_t>(state.range(1)));
  cn::scene::Mvp mvp = in.scene.mvp;
  mvp.model = glm::mat4(1.0f);
  std::vector<std::size_t> inliers, anchorInliers;
  cn::threading::defaultThreadPool();
  auto run = [&](std::uint64_t seed) {
    switch (which) {
      case OurConsensus::ParallelRansac:
        return cn::pnp::runParallelRansac(mvp, in.pairs, {}, {}, {}, THRESHOLD,
                                          OUR_CONSENSUS_ITERATIONS, 0.5, false, inliers,
                                          anchorInliers, seed);
      case OurConsensus::ParallelProsac:
        return cn::pnp::runParallelProsac(mvp, in.pairs, {}, {}, {}, THRESHOLD,
                                          OUR_CONSENSUS_ITERATIONS, 0.5, false, inliers,
                                          anchorInliers, seed);
      case OurConsensus::SerialRansac:
        break;
    }
    return cn::pnp::runRansac(mvp, in.pairs, {}, {}, {}, THRESHOLD, OUR_CONSENSUS_ITERATIONS, 0.5,
                              false, inliers, anchorInliers, seed);
  };
  std::uint64_t seed = 1;
  for (auto _ : state) {
    ++seed;  // a new draw every time, as rand() would give
    const bool ok = run(seed);
    benchmark::DoNotOptimize(ok);
  }
  ConsensusScore score;
  for (int k = 0; k < ACCURACY_SEEDS; ++k) {
    inliers.clear();
    run(1000 + static_cast<std::uint64_t>(k));
    addScore(score, in, inliers);
  }
  reportConsensus(state, in, score, true,
                  which == OurConsensus::SerialRansac ? 1 : consensusThreads());
}

enum class PeerConsensus { UsacParallel, UsacProsacParallel, UsacSerial, ClassicSerial };

void consensusCv(benchmark::State& state, PeerConsensus which) {
  const ConsensusInput in = makeConsensusInput(static_cast<std::size_t>(state.range(1)));
  cv::Mat k(cameraMatrix(in.scene));
  const bool parallel =
      which == PeerConsensus::UsacParallel || which == PeerConsensus::UsacProsacParallel;
  const int threads = parallel ? consensusThreads() : 1;
  const int savedThreads = cv::getNumThreads();
  cv::setNumThreads(threads);
  cv::UsacParams usac;
  usac.confidence = 0.99;
  usac.isParallel = parallel;
  usac.maxIterations = static_cast<int>(OUR_CONSENSUS_ITERATIONS);
  usac.threshold = THRESHOLD;
  usac.sampler =
      which == PeerConsensus::UsacProsacParallel ? cv::SAMPLING_PROSAC : cv::SAMPLING_UNIFORM;
  std::vector<int> inliers;
  auto run = [&](int seed) {
    cv::Vec3d rvec, tvec;
    try {
      if (which == PeerConsensus::ClassicSerial) {
        cv::setRNGSeed(seed);
        return cv::solvePnPRansac(in.object, in.image, k, cv::noArray(), rvec, tvec, false,
                                  static_cast<int>(OUR_CONSENSUS_ITERATIONS), THRESHOLD, 0.99,
                                  inliers, cv::SOLVEPNP_EPNP);
      }
      usac.randomGeneratorState = seed;
      return cv::solvePnPRansac(in.object, in.image, k, cv::noArray(), rvec, tvec, inliers, usac);
    } catch (const cv::Exception&) {
      inliers.clear();
      return false;
    }
  };
  int seed = 1;
  for (auto _ : state) {
    ++seed;
    const bool ok = run(seed);
    benchmark::DoNotOptimize(ok);
  }
  ConsensusScore score;
  for (int s = 0; s < ACCURACY_SEEDS; ++s) {
    inliers.clear();
    run(1000 + s);
    addScore(score, in, inliers);
  }
  cv::setNumThreads(savedThreads);
  reportConsensus(state, in, score, false, threads);
}

// ---- robustness ---------------------------------------------------------

constexpr std::size_t ROBUSTNESS_SCENES = 1000;

struct RobustnessInput {
  std::vector<test::SyntheticScene> scenes;
  std::vector<std::vector<PointPair>> pairs;
};

const RobustnessInput& robustnessInput(std::size_t n, bool planar) {
  static std::vector<std::pair<std::pair<std::size_t, bool>, RobustnessInput>> cache;
  for (const auto& [key, input] : cache)
    if (key == std::make_pair(n, planar)) return input;
  RobustnessInput in;
  test::SceneOptions options;
  options.points = n;
  options.noisePx = 1.0;
  options.planar = planar;
  for (std::size_t s = 0; s < ROBUSTNESS_SCENES; ++s) {
    in.scenes.push_back(test::makeScene(options, 900000 + 1000 * n + s));
    in.pairs.push_back(toPairs(in.scenes.back()));
  }
  cache.emplace_back(std::make_pair(n, planar), std::move(in));
  return cache.back().second;
}

bool planarScenario(const benchmark::State& state) { return state.range(0) == 8; }

void robustnessOurs(benchmark::State& state) {
  const RobustnessInput& in =
      robustnessInput(static_cast<std::size_t>(state.range(1)), planarScenario(state));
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
  accuracyOf(state, true).failPct = state.counters["failPct"];
}

void robustnessCv(benchmark::State& state, int method) {
  const RobustnessInput& in =
      robustnessInput(static_cast<std::size_t>(state.range(1)), planarScenario(state));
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
  accuracyOf(state, false).failPct = state.counters["failPct"];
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
    case 7:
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
      consensusCv(state, PeerConsensus::UsacParallel);
      break;
    case 3:
      consensusCv(state, PeerConsensus::UsacProsacParallel);
      break;
    case 4:
      consensusCv(state, PeerConsensus::UsacSerial);
      break;
    case 5:
      robustnessCv(state, cv::SOLVEPNP_EPNP);
      break;
    case 6:
      robustnessCv(state, cv::SOLVEPNP_SQPNP);
      break;
    case 7:
      consensusCv(state, PeerConsensus::ClassicSerial);
      break;
    default:
      robustnessCv(state, cv::SOLVEPNP_IPPE);
      break;
  }
}

void scenarios(benchmark::internal::Benchmark* b) {
  for (int scenario : {0, 1})
    for (int n : {6, 100, 1000}) b->Args({scenario, n});
  for (int scenario : {2, 3, 4, 7}) b->Args({scenario, 1000});
  for (int scenario : {5, 6, 8})
    for (int n : {5, 6, 8}) b->Args({scenario, n});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Ours against the peer on the accuracy each printed; false when ours is
// worse anywhere.
bool printAccuracyVerdicts() {
  std::printf("\n%-10s %-40s %s\n", "scenario", "accuracy: ours / peer", "verdict");
  bool allOk = true;
  for (const auto& [key, ours] : g_ours) {
    const auto it = g_peer.find(key);
    if (it == g_peer.end()) continue;
    const Accuracy& peer = it->second;
    char text[160];
    bool ok = true;
    if (ours.trueInliers >= 0.0) {
      // At least the peer's true inliers and a pose as good (0.02 degrees of
      // slack for the noise of different inlier sets).
      ok = ours.trueInliers >= peer.trueInliers && ours.rotErrDeg <= peer.rotErrDeg + 0.02;
      std::snprintf(text, sizeof text, "true inliers %.1f / %.1f, rot %.3f / %.3f deg",
                    ours.trueInliers, peer.trueInliers, ours.rotErrDeg, peer.rotErrDeg);
    } else if (ours.failPct >= 0.0) {
      ok = ours.failPct <= peer.failPct + 0.2;
      std::snprintf(text, sizeof text, "failures %.1f / %.1f %%", ours.failPct, peer.failPct);
    } else {
      // The robust losses give up a little of the plain least-squares error.
      ok = ours.rmsPx <= 1.02 * peer.rmsPx + 0.01 && ours.rotErrDeg <= peer.rotErrDeg + 0.05;
      std::snprintf(text, sizeof text, "rms %.3f / %.3f px, rot %.3f / %.3f deg", ours.rmsPx,
                    peer.rmsPx, ours.rotErrDeg, peer.rotErrDeg);
    }
    std::printf("%ld/%-8ld %-40s %s\n", key.first, key.second, text, ok ? "ok" : "FAILED");
    allOk = allOk && ok;
  }
  return allOk;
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
      "2 parallel RANSAC vs cv USAC parallel, 3 parallel PROSAC vs cv USAC PROSAC parallel,\n"
      "4 serial RANSAC vs cv USAC serial, 7 serial RANSAC vs cv classic EPnP RANSAC,\n"
      "5 EPnP robustness vs cv EPnP, 6 vs cv SQPnP, 8 planar EPnP vs cv IPPE.\n"
      "Second argument: pair count. Our consensus draws %zu samples; parallel runs use\n"
      "%d threads on both sides (our tasks; cv::setNumThreads), serial runs 1.\n"
      "Hardware threads: %u.\n\n",
      OUR_CONSENSUS_ITERATIONS, consensusThreads(), std::thread::hardware_concurrency());
  const int status = bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
  if (status != 0) return status;
  return printAccuracyVerdicts() ? 0 : 1;
}
