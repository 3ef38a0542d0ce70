#include "solvers/pnp/closed_form_pose.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include "solvers/pnp/detail/epnp.h"
#include "solvers/pnp/sample_consensus.h"

#include "tests/solvers/pnp/pnp_test_util.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

using pnptest::bitEqual;
using pnptest::toPairs;
using pnptest::withModel;

glm::vec2 projectPoint(const scene::Mvp& mvp, const glm::vec3& p) {
  const glm::vec4 q = mvp.projection * mvp.view * mvp.model * glm::vec4(p, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

glm::vec3 toCamera(const scene::Mvp& mvp, const glm::vec3& p) {
  return glm::vec3(mvp.view * mvp.model * glm::vec4(p, 1.0f));
}

TEST(ClosedFormPose, CvCalibrationOfAPixelProjectionIsTheCameraMatrix) {
  const auto k = detail::toCvCalibration(test::pixelProjection(800.0f, 320.0f, 240.0f));
  const std::array<double, 9> expected = {800, 0, 320, 0, 800, 240, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(k[i], expected[i], 1e-3) << i;
}

TEST(ClosedFormPose, EPnPRecoversExactPoseFromAnyStart) {
  test::SceneOptions options;
  options.points = 6;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    const glm::mat4 starts[] = {glm::mat4(1.0f),
                                test::perturbPose(scene.mvp.model, 120.0, 3.0, rng)};
    for (const glm::mat4& start : starts) {
      SolveStatus status = SolveStatus::Failed;
      const glm::mat4 model = solveEPnP(toPairs(scene), withModel(scene.mvp, start), &status);
      EXPECT_EQ(status, SolveStatus::Solved);
      EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.05);
      EXPECT_LT(test::translationError(model, scene.mvp.model),
                1e-3 * std::abs(scene.mvp.model[3][2]) + 1e-2);
    }
  }
}

TEST(ClosedFormPose, EPnPOnNoisyPointsIsClose) {
  test::SceneOptions options;
  options.points = 50;
  options.noisePx = 1.0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const auto scene = test::makeScene(options, seed);
    const glm::mat4 model = solveEPnP(toPairs(scene), withModel(scene.mvp, glm::mat4(1.0f)));
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 1.0) << seed;
  }
}

// The consensus's sample pose: EPnP without the closing steps is exact on
// clean pairs, and the closing steps never raise the reprojection error.
TEST(ClosedFormPose, UnrefinedEPnPIsExactAndRefiningOnlyLowersTheError) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    test::SceneOptions options;
    options.points = 5;
    const auto clean = test::makeScene(options, seed);
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 exact =
        detail::solveEPnPUnrefined(toPairs(clean), withModel(clean.mvp, glm::mat4(1.0f)), &status);
    EXPECT_EQ(status, SolveStatus::Solved);
    EXPECT_LT(test::rotationErrorDeg(exact, clean.mvp.model), 0.05);

    options.points = 12;
    options.noisePx = 2.0;
    const auto noisy = test::makeScene(options, 100 + seed);
    const scene::Mvp start = withModel(noisy.mvp, glm::mat4(1.0f));
    const glm::mat4 raw = detail::solveEPnPUnrefined(toPairs(noisy), start);
    const glm::mat4 refined = solveEPnP(toPairs(noisy), start);
    const double rawRms =
        test::reprojectionRmsPx(withModel(noisy.mvp, raw), noisy.object, noisy.image);
    const double refinedRms =
        test::reprojectionRmsPx(withModel(noisy.mvp, refined), noisy.object, noisy.image);
    EXPECT_LE(refinedRms, rawRms * (1.0 + 1e-6));
  }
}

// No state carries over from one call to the next: a small set solved
// after a large one gives bit for bit what it gives on its own.
TEST(ClosedFormPose, EPnPResultDoesNotDependOnTheCallBefore) {
  test::SceneOptions options;
  options.noisePx = 1.0;
  options.points = 6;
  const auto small = test::makeScene(options, 21);
  options.points = 400;
  const auto large = test::makeScene(options, 22);
  const scene::Mvp start = withModel(small.mvp, glm::mat4(1.0f));
  const glm::mat4 first = solveEPnP(toPairs(small), start);
  solveEPnP(toPairs(large), withModel(large.mvp, glm::mat4(1.0f)));
  const glm::mat4 again = solveEPnP(toPairs(small), start);
  EXPECT_TRUE(bitEqual(first, again));
}

TEST(ClosedFormPose, EPnPRefusesBadInput) {
  test::SceneOptions options;
  options.points = 6;
  const auto scene = test::makeScene(options, 3);
  auto pairs = toPairs(scene);
  auto nanPairs = pairs;
  nanPairs[2] = PointPair({NAN, 0.0f}, {0, 0, 0});
  const std::pair<const char*, std::vector<PointPair>> cases[] = {
      {"no pairs", {}},
      {"three pairs", {pairs.begin(), pairs.begin() + 3}},
      {"NaN", nanPairs},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    SolveStatus status = SolveStatus::Solved;
    EXPECT_TRUE(bitEqual(solveEPnP(input, scene.mvp, &status), scene.mvp.model));
    EXPECT_EQ(status, SolveStatus::BadInput);
  }
}

TEST(ClosedFormPose, P1PMovesOntoTheRayAtTheSameDepth) {
  const auto scene = test::makeScene(test::SceneOptions(), 7);
  const glm::vec3 x = scene.object[0];
  const glm::vec2 pin = projectPoint(scene.mvp, x) + glm::vec2(40.0f, -25.0f);
  const glm::mat4 model = solveP1P(PointPair(pin, x), scene.mvp);
  const scene::Mvp moved = withModel(scene.mvp, model);
  const glm::vec2 reached = projectPoint(moved, x);
  EXPECT_NEAR(reached.x, pin.x, 1e-2);
  EXPECT_NEAR(reached.y, pin.y, 1e-2);
  EXPECT_NEAR(toCamera(moved, x).z, toCamera(scene.mvp, x).z,
              1e-4 * std::abs(toCamera(scene.mvp, x).z));
  EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 1e-3);  // translation only

  // A pin that is already hit leaves the pose as it is.
  const glm::mat4 same = solveP1P(PointPair(projectPoint(scene.mvp, x), x), scene.mvp);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(same[c][r], scene.mvp.model[c][r], 1e-4);
}

struct P2PSetup {
  test::SyntheticScene scene;
  PointPair moving;  // the pin with the larger error
  PointPair anchor;
};

// Anchor exactly hit; the other pin `offset` pixels from its projection.
P2PSetup makeP2P(std::uint64_t seed, glm::vec2 offset) {
  test::SceneOptions options;
  options.points = 2;
  P2PSetup s{test::makeScene(options, seed), {}, {}};
  const glm::vec3 xa = s.scene.object[0], xb = s.scene.object[1];
  s.anchor = PointPair(projectPoint(s.scene.mvp, xb), xb);
  s.moving = PointPair(projectPoint(s.scene.mvp, xa) + offset, xa);
  return s;
}

void expectP2PResult(const P2PSetup& s, const glm::mat4& model) {
  const scene::Mvp moved = withModel(s.scene.mvp, model);
  const glm::vec2 anchorNow = projectPoint(moved, s.anchor.objectPoint());
  EXPECT_NEAR(anchorNow.x, s.anchor.imagePoint().x, 2e-2);
  EXPECT_NEAR(anchorNow.y, s.anchor.imagePoint().y, 2e-2);
  const glm::vec2 movingNow = projectPoint(moved, s.moving.objectPoint());
  EXPECT_NEAR(movingNow.x, s.moving.imagePoint().x, 5e-2);
  EXPECT_NEAR(movingNow.y, s.moving.imagePoint().y, 5e-2);
  // Rigid: distances within the object are kept.
  EXPECT_NEAR(glm::length(toCamera(moved, s.moving.objectPoint()) -
                          toCamera(moved, s.anchor.objectPoint())),
              glm::length(s.moving.objectPoint() - s.anchor.objectPoint()), 1e-3);
}

TEST(ClosedFormPose, P2PKeepsTheAnchorAndReachesTheOtherPin) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const P2PSetup s = makeP2P(seed, {30.0f, -12.0f});
    const glm::mat4 ab = solveP2P(s.moving, s.anchor, s.scene.mvp);
    const glm::mat4 ba = solveP2P(s.anchor, s.moving, s.scene.mvp);
    expectP2PResult(s, ab);
    EXPECT_TRUE(bitEqual(ab, ba));
  }
}

TEST(ClosedFormPose, P2PTurnsBeyondNinetyDegrees) {
  // The pin on the opposite side of the anchor: a turn of about 180 degrees
  // about the anchor's line of sight.
  test::SceneOptions options;
  options.points = 2;
  const auto scene = test::makeScene(options, 11);
  const glm::vec3 xa = scene.object[0], xb = scene.object[1];
  const glm::vec2 pb = projectPoint(scene.mvp, xb);
  const glm::vec2 pa = projectPoint(scene.mvp, xa);
  P2PSetup s{scene, PointPair(pb - 0.8f * (pa - pb), xa), PointPair(pb, xb)};
  expectP2PResult(s, solveP2P(s.moving, s.anchor, scene.mvp));
}

TEST(ClosedFormPose, P2PDegenerateLinesOfSightStayFinite) {
  test::SceneOptions options;
  options.points = 2;
  const auto scene = test::makeScene(options, 13);
  const glm::vec3 xb = scene.object[1];
  const glm::vec2 pb = projectPoint(scene.mvp, xb);
  const PointPair anchor(pb, xb);

  // The other pin dragged onto the anchor's pixel: the pose stays.
  const PointPair onAnchorRay(pb, scene.object[0]);
  EXPECT_TRUE(bitEqual(solveP2P(onAnchorRay, anchor, scene.mvp), scene.mvp.model));

  // The other object point on the anchor's line of sight (behind it): no
  // rotation about that line moves it; the pin is reached by translation.
  const glm::vec3 camB = toCamera(scene.mvp, xb);
  const glm::vec3 camA = camB * 1.3f;
  const glm::vec3 xa =
      glm::vec3(glm::inverse(scene.mvp.view * scene.mvp.model) * glm::vec4(camA, 1.0f));
  const PointPair behind(pb + glm::vec2(25.0f, 10.0f), xa);
  const glm::mat4 model = solveP2P(behind, anchor, scene.mvp);
  EXPECT_TRUE(pnptest::bitEqual(model, model));  // no NaN (NaN != NaN)
  const glm::vec2 reached = projectPoint(withModel(scene.mvp, model), xa);
  EXPECT_NEAR(reached.x, behind.imagePoint().x, 0.05);
  EXPECT_NEAR(reached.y, behind.imagePoint().y, 0.05);
}

}  // namespace
}  // namespace cn::pnp

namespace cn::pnp {
namespace {

// Our EPnP against OpenCV's on the same points (OpenCV frame), 5 to 8 pairs
// with 1 px noise: as often within 2 degrees of the truth, and as accurate
// on average.
TEST(ClosedFormPose, OwnEPnPMatchesOpenCv) {
  test::Rng rng(99);
  const std::array<double, 9> k = {1500, 0, 960, 0, 1500, 540, 0, 0, 1};
  int oursFailed = 0, cvFailed = 0;
  double sumOurs = 0.0, sumCv = 0.0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 5 + static_cast<std::size_t>(trial % 4);
    const glm::mat4 r = test::randomRotation(rng, M_PI);
    const glm::dvec3 t(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(4.0, 8.0));
    std::vector<glm::dvec3> object;
    std::vector<glm::dvec2> image;
    std::vector<cv::Point3d> cvObject;
    std::vector<cv::Point2d> cvImage;
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 p(rng.uniformVec3(-1.0f, 1.0f));
      const glm::dvec3 c = glm::dmat3(glm::mat3(r)) * p + t;
      const glm::dvec2 u(k[0] * c.x / c.z + k[2] + rng.normal(0, 1),
                         k[4] * c.y / c.z + k[5] + rng.normal(0, 1));
      object.push_back(p);
      image.push_back(u);
      cvObject.emplace_back(p.x, p.y, p.z);
      cvImage.emplace_back(u.x, u.y);
    }
    glm::dmat3 rotation;
    glm::dvec3 translation;
    ASSERT_TRUE(detail::epnp(object, image, k, rotation, translation));
    cv::Vec3d rvec, tvec;
    cv::solvePnP(cvObject, cvImage, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec, false,
                 cv::SOLVEPNP_EPNP);
    cv::Matx33d cvR;
    cv::Rodrigues(rvec, cvR);
    glm::mat4 ours(1.0f), theirs(1.0f);
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row) {
        ours[c][row] = static_cast<float>(rotation[c][row]);
        theirs[c][row] = static_cast<float>(cvR(row, c));
      }
    const bool oursOk = test::rotationErrorDeg(ours, r) <= 2.0;
    const bool cvOk = test::rotationErrorDeg(theirs, r) <= 2.0;
    sumOurs += test::rotationErrorDeg(ours, r);
    sumCv += test::rotationErrorDeg(theirs, r);
    oursFailed += !oursOk;
    cvFailed += !cvOk;
  }
  EXPECT_LE(oursFailed, cvFailed + 1);
  EXPECT_LE(sumOurs, 1.05 * sumCv);
}

// EPnP's M^T M for n points of a scene in front of the camera: control
// points C_j in camera space, random barycentric coordinates, normalised
// image points with `noise` added. Row-major 12x12.
std::array<double, 144> epnpMtM(test::Rng& rng, std::size_t n, double noise) {
  std::array<glm::dvec3, 4> control;
  for (glm::dvec3& c : control)
    c = glm::dvec3(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(4.0, 8.0));
  std::array<double, 144> mtm{};
  for (std::size_t i = 0; i < n; ++i) {
    double alpha[4];
    alpha[1] = rng.uniform(-1.0, 1.0);
    alpha[2] = rng.uniform(-1.0, 1.0);
    alpha[3] = rng.uniform(-1.0, 1.0);
    alpha[0] = 1.0 - alpha[1] - alpha[2] - alpha[3];
    glm::dvec3 p(0.0);
    for (int j = 0; j < 4; ++j) p += alpha[j] * control[j];
    const double x = p.x / p.z + noise * rng.normal(0, 1);
    const double y = p.y / p.z + noise * rng.normal(0, 1);
    double rows[2][12];
    for (int j = 0; j < 4; ++j) {
      const double r0[3] = {alpha[j], 0.0, -alpha[j] * x};
      const double r1[3] = {0.0, alpha[j], -alpha[j] * y};
      for (int c = 0; c < 3; ++c) {
        rows[0][3 * j + c] = r0[c];
        rows[1][3 * j + c] = r1[c];
      }
    }
    for (const auto& row : rows)
      for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 12; ++c) mtm[12 * r + c] += row[r] * row[c];
  }
  return mtm;
}

// The null space that EPnP works in, from the tridiagonal form by
// eigenvalues and inverse iteration, against Eigen's full
// eigendecomposition of the same matrix: the same eigenvectors (up to
// sign) where the eigenvalues are apart, the same subspace where they
// cluster (four and five points leave an exact null space of dimension 4
// and 2, whose basis is arbitrary), orthonormal, and eigenvectors to
// rounding.
TEST(ClosedFormPose, EPnPNullSpaceMatchesTheFullEigendecomposition) {
  test::Rng rng(31);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 4 + static_cast<std::size_t>(trial % 9) * (trial % 3 == 0 ? 40 : 1);
    const double noise = trial % 4 == 0 ? 0.0 : 1e-3;
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ", " << n << " points, noise " << noise);
    const std::array<double, 144> mtm = epnpMtM(rng, n, noise);
    std::array<std::array<double, 12>, 4> fast;
    detail::smallestEigenvectors12(mtm.data(), fast);
    const Eigen::Matrix<double, 12, 12> a =
        Eigen::Map<const Eigen::Matrix<double, 12, 12, Eigen::RowMajor>>(mtm.data());
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 12, 12>> full(a);
    const double norm = full.eigenvalues()(11);
    Eigen::Matrix<double, 12, 4> v, w;
    for (int k = 0; k < 4; ++k) {
      v.col(k) = Eigen::Map<const Eigen::Matrix<double, 12, 1>>(fast[k].data());
      w.col(k) = full.eigenvectors().col(k);
      // An eigenvector for the k-th smallest eigenvalue.
      EXPECT_LT((a * v.col(k) - full.eigenvalues()(k) * v.col(k)).norm(), 1e-12 * norm) << k;
    }
    EXPECT_LT((v.transpose() * v - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    // The same subspace: equal projectors.
    EXPECT_LT((v * v.transpose() - w * w.transpose()).cwiseAbs().maxCoeff(), 1e-9);
    // The same vectors where the eigenvalue is apart from its neighbours.
    for (int k = 0; k < 4; ++k) {
      const double below = k > 0 ? full.eigenvalues()(k) - full.eigenvalues()(k - 1) : norm;
      const double above = full.eigenvalues()(k + 1) - full.eigenvalues()(k);
      if (std::min(below, above) < 1e-6 * norm) continue;
      const double difference =
          std::min((v.col(k) - w.col(k)).norm(), (v.col(k) + w.col(k)).norm());
      EXPECT_LT(difference, 1e-9) << k;
    }
  }
}

bool sameBytes(const std::array<std::array<double, 12>, 4>& a,
               const std::array<std::array<double, 12>, 4>& b) {
  return std::memcmp(a.data(), b.data(), sizeof(a)) == 0;
}

// Two null spaces solved together are bit for bit the two solved alone,
// whatever the other matrix: exact and noisy ones of different sizes (their
// eigenvalue iterations take different numbers of steps), and matrices that
// take the full decomposition instead (zero, not finite).
TEST(ClosedFormPose, EPnPNullSpacePairIsBitForBitTheSingleSolves) {
  test::Rng rng(77);
  std::vector<std::array<double, 144>> matrices;
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t n = 4 + static_cast<std::size_t>(trial % 7) * (trial % 2 == 0 ? 30 : 1);
    matrices.push_back(epnpMtM(rng, n, trial % 3 == 0 ? 0.0 : 1e-3));
  }
  matrices.push_back({});  // zero
  std::array<double, 144> notFinite = matrices[5];
  notFinite[13] = notFinite[1] = std::numeric_limits<double>::quiet_NaN();
  matrices.push_back(notFinite);
  std::vector<std::array<std::array<double, 12>, 4>> alone(matrices.size());
  for (std::size_t i = 0; i < matrices.size(); ++i)
    detail::smallestEigenvectors12(matrices[i].data(), alone[i]);
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    for (std::size_t j : {(i + 1) % matrices.size(), (i + 7) % matrices.size(), i}) {
      SCOPED_TRACE(testing::Message() << "matrices " << i << " and " << j);
      std::array<std::array<double, 12>, 4> first, second;
      detail::smallestEigenvectors12Pair(matrices[i].data(), matrices[j].data(), first, second);
      EXPECT_TRUE(sameBytes(first, alone[i]));
      EXPECT_TRUE(sameBytes(second, alone[j]));
    }
  }
}

bool bitEqual3(const glm::dmat3& a, const glm::dmat3& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// epnpPair against two epnp() calls on the same points: noisy sets of four
// points up to a few hundred, planar sets and too few points (refused) on
// either side.
TEST(ClosedFormPose, EPnPPairIsBitForBitTwoSingleSolves) {
  test::Rng rng(4242);
  struct Set {
    std::vector<glm::dvec3> object;
    std::vector<glm::dvec2> image;
    std::array<double, 9> k;
    detail::PointScatter scatter;
  };
  std::vector<Set> sets;
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t counts[] = {4, 5, 6, 9, 40, 300, 3};
    const std::size_t n = counts[trial % 7];
    const bool planar = trial % 11 == 4;
    Set set;
    const double f = rng.uniform(500.0, 3000.0);
    set.k = {f, 0, rng.uniform(300.0, 1000.0), 0, f, rng.uniform(200.0, 600.0), 0, 0, 1};
    const glm::dvec3 axis =
        glm::normalize(glm::dvec3(rng.uniformVec3(-1.0f, 1.0f)) + glm::dvec3(1e-3, 0.0, 0.0));
    const glm::dmat3 r(glm::rotate(glm::dmat4(1.0), rng.uniform(0.0, M_PI), axis));
    const glm::dvec3 t(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(4.0, 12.0));
    for (std::size_t i = 0; i < n; ++i) {
      glm::dvec3 p = glm::dvec3(rng.uniformVec3(-1.0f, 1.0f));
      if (planar) p.z = 0.0;
      const glm::dvec3 c = r * p + t;
      set.object.push_back(p);
      set.image.emplace_back(f * c.x / c.z + set.k[2] + rng.normal(0.0, 1.0),
                             f * c.y / c.z + set.k[5] + rng.normal(0.0, 1.0));
    }
    set.scatter = detail::scatterOf(set.object.data(), n);
    sets.push_back(std::move(set));
  }
  struct Alone {
    bool solved = false;
    glm::dmat3 rotation{1.0};
    glm::dvec3 translation{0.0};
  };
  std::vector<Alone> alone(sets.size());
  int solvedCount = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    alone[i].solved =
        detail::epnp(sets[i].object.data(), sets[i].image.data(), sets[i].object.size(), sets[i].k,
                     sets[i].scatter, alone[i].rotation, alone[i].translation);
    solvedCount += alone[i].solved ? 1 : 0;
  }
  EXPECT_GT(solvedCount, 40);
  EXPECT_LT(solvedCount, 60) << "the refused sets are refused";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (std::size_t j : {(i + 1) % sets.size(), (i + 3) % sets.size()}) {
      SCOPED_TRACE(testing::Message() << "sets " << i << " and " << j);
      std::array<detail::EpnpProblem, 2> problems;
      const std::size_t which[2] = {i, j};
      for (int q = 0; q < 2; ++q) {
        const Set& set = sets[which[q]];
        problems[q].objectPoints = set.object.data();
        problems[q].imagePoints = set.image.data();
        problems[q].n = set.object.size();
        problems[q].camera = &set.k;
        problems[q].scatter = &set.scatter;
      }
      detail::epnpPair(problems);
      for (int q = 0; q < 2; ++q) {
        const Alone& expected = alone[which[q]];
        ASSERT_EQ(problems[q].solved, expected.solved) << q;
        if (!expected.solved) continue;
        EXPECT_TRUE(bitEqual3(problems[q].rotation, expected.rotation)) << q;
        EXPECT_EQ(std::memcmp(&problems[q].translation, &expected.translation, sizeof(glm::dvec3)),
                  0)
            << q;
      }
    }
  }
}

// The consensus's paired sample poses against one call each: minimal and
// larger noisy samples, near-planar ones (IPPE's path), and a sample with a
// non-finite point (refused) on either side.
TEST(ClosedFormPose, UnrefinedEPnPPairIsBitForBitTwoSingleSolves) {
  std::vector<std::vector<PointPair>> samples;
  std::vector<scene::Mvp> starts;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    test::SceneOptions options;
    options.points = seed % 4 == 0 ? 12 : 5;
    options.noisePx = seed % 3 == 0 ? 0.0 : 1.5;
    options.planar = seed % 5 == 0;
    const auto scene = test::makeScene(options, 500 + seed);
    samples.push_back(toPairs(scene));
    starts.push_back(scene.mvp);
  }
  samples[7][2] = PointPair(glm::vec2(std::numeric_limits<float>::quiet_NaN(), 3.0f),
                            samples[7][2].objectPoint());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Both under the first sample's matrices, started away from the answer.
    const scene::Mvp mvp =
        withModel(starts[i], glm::translate(starts[i].model, glm::vec3(0.1f, -0.05f, 0.2f)));
    const std::size_t j = (i + 5) % samples.size();
    SCOPED_TRACE(testing::Message() << "samples " << i << " and " << j);
    std::array<SolveStatus, 2> expectedStatus{SolveStatus::Failed, SolveStatus::Failed};
    const glm::mat4 first = detail::solveEPnPUnrefined(samples[i], mvp, &expectedStatus[0]);
    const glm::mat4 second = detail::solveEPnPUnrefined(samples[j], mvp, &expectedStatus[1]);
    std::array<glm::mat4, 2> models;
    std::array<SolveStatus, 2> status{SolveStatus::Failed, SolveStatus::Failed};
    detail::solveEPnPUnrefinedPair(samples[i], samples[j], mvp, models, status);
    EXPECT_EQ(status[0], expectedStatus[0]);
    EXPECT_EQ(status[1], expectedStatus[1]);
    EXPECT_TRUE(bitEqual(models[0], first));
    EXPECT_TRUE(bitEqual(models[1], second));
    if (i == 7) EXPECT_EQ(status[0], SolveStatus::BadInput);
    if (i != 7 && j != 7) EXPECT_EQ(status[0], SolveStatus::Solved);
  }
}

// On exact projections (double precision, an orthonormal rotation) EPnP's
// pose is the true one to rounding, for object sizes and depths over
// decades and image points either way up.
TEST(ClosedFormPose, OwnEPnPRecoversExactPosesToRounding) {
  test::Rng rng(2024);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t counts[] = {6, 7, 10, 30, 300};
    const std::size_t n = counts[trial % 5];
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " points");
    const double size = std::pow(10.0, rng.uniform(-2.0, 2.0));
    const double f = rng.uniform(400.0, 4000.0);
    const double fy = trial % 2 == 0 ? f : -f;
    const std::array<double, 9> k = {
        f, 0, rng.uniform(300.0, 1000.0), 0, fy, rng.uniform(200.0, 600.0), 0, 0, 1};
    const glm::dvec3 axis =
        glm::normalize(glm::dvec3(rng.uniformVec3(-1.0f, 1.0f)) + glm::dvec3(1e-3, 0.0, 0.0));
    const glm::dmat3 r(glm::rotate(glm::dmat4(1.0), rng.uniform(0.0, M_PI), axis));
    const glm::dvec3 t(size * rng.uniform(-0.5, 0.5), size * rng.uniform(-0.5, 0.5),
                       size * rng.uniform(4.0, 12.0));
    std::vector<glm::dvec3> object;
    std::vector<glm::dvec2> image;
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 p = size * glm::dvec3(rng.uniformVec3(-1.0f, 1.0f));
      const glm::dvec3 c = r * p + t;
      object.push_back(p);
      image.emplace_back(k[0] * c.x / c.z + k[2], k[4] * c.y / c.z + k[5]);
    }
    glm::dmat3 rotation;
    glm::dvec3 translation;
    ASSERT_TRUE(detail::epnp(object, image, k, rotation, translation));
    double rotationDiff = 0.0;
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row)
        rotationDiff = std::max(rotationDiff, std::abs(rotation[c][row] - r[c][row]));
    EXPECT_LT(rotationDiff, 1e-9);
    EXPECT_LT(glm::length(translation - t) / glm::length(t), 1e-9);
  }
}

// The same computation as OpenCV's EPnP, to rounding: on random scenes of
// six to 300 pairs with 1 px noise, object sizes and depths over decades,
// the rotation and translation agree with cv::solvePnP EPNP to 1e-9
// relative. (The control points' axes come from OpenCV's SVD, whose signs
// the noisy estimate depends on. Four and five pairs leave an exact null
// space of dimension 4 and 2, whose basis is arbitrary: there the two
// agree only at the noise level.)
TEST(ClosedFormPose, OwnEPnPAgreesWithOpenCvToRounding) {
  test::Rng rng(2024);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t counts[] = {6, 7, 8, 10, 20, 60, 300};
    const std::size_t n = counts[trial % 7];
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " points");
    const double size = std::pow(10.0, rng.uniform(-2.0, 2.0));
    const double f = rng.uniform(400.0, 4000.0);
    const std::array<double, 9> k = {
        f, 0, rng.uniform(300.0, 1000.0), 0, f, rng.uniform(200.0, 600.0), 0, 0, 1};
    const glm::dmat3 r(glm::mat3(test::randomRotation(rng, M_PI)));
    const glm::dvec3 t(size * rng.uniform(-0.5, 0.5), size * rng.uniform(-0.5, 0.5),
                       size * rng.uniform(4.0, 12.0));
    std::vector<glm::dvec3> object;
    std::vector<glm::dvec2> image;
    std::vector<cv::Point3d> cvObject;
    std::vector<cv::Point2d> cvImage;
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 p = size * glm::dvec3(rng.uniformVec3(-1.0f, 1.0f));
      const glm::dvec3 c = r * p + t;
      const glm::dvec2 u(k[0] * c.x / c.z + k[2] + rng.normal(0, 1),
                         k[4] * c.y / c.z + k[5] + rng.normal(0, 1));
      object.push_back(p);
      image.push_back(u);
      cvObject.emplace_back(p.x, p.y, p.z);
      cvImage.emplace_back(u.x, u.y);
    }
    glm::dmat3 rotation;
    glm::dvec3 translation;
    ASSERT_TRUE(detail::epnp(object, image, k, rotation, translation));
    cv::Vec3d rvec, tvec;
    ASSERT_TRUE(cv::solvePnP(cvObject, cvImage, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec,
                             false, cv::SOLVEPNP_EPNP));
    cv::Matx33d cvR;
    cv::Rodrigues(rvec, cvR);
    double rotationDiff = 0.0;
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row)
        rotationDiff = std::max(rotationDiff, std::abs(rotation[c][row] - cvR(row, c)));
    EXPECT_LT(rotationDiff, 1e-9);
    EXPECT_LT(glm::length(translation - glm::dvec3(tvec[0], tvec[1], tvec[2])) /
                  std::sqrt(tvec.dot(tvec)),
              1e-9);
  }
}

// The reference for planar sets: OpenCV's IPPE in its own right-handed
// camera frame (x right, y down, z forward), which is our camera frame
// turned half a revolution about x. With our projection's y row (y up when
// projection[1][1] > 0) the OpenCV camera matrix gets fy = -projection[1][1].
// Returns camera-from-object in our camera frame.
glm::mat4 ippeReference(const std::vector<PointPair>& pairs, const glm::mat4& projection) {
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (const PointPair& pair : pairs) {
    object.emplace_back(pair.objectPoint().x, pair.objectPoint().y, pair.objectPoint().z);
    image.emplace_back(pair.imagePoint().x, pair.imagePoint().y);
  }
  const cv::Matx33d k(projection[0][0], 0.0, -projection[2][0],   //
                      0.0, -projection[1][1], -projection[2][1],  //
                      0.0, 0.0, 1.0);
  cv::Vec3d rvec, tvec;
  EXPECT_TRUE(cv::solvePnP(object, image, k, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE));
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  glm::mat4 cvCamFromObject(1.0f);
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) cvCamFromObject[c][row] = static_cast<float>(r(row, c));
  cvCamFromObject[3] = glm::vec4(glm::vec3(tvec[0], tvec[1], tvec[2]), 1.0f);
  const glm::mat4 halfTurnX = glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, -1.0f, -1.0f));
  return halfTurnX * cvCamFromObject;
}

// Planar targets at random poses, 1 px noise, in both image conventions
// (y up: projection[1][1] > 0; y down: < 0), from the identity and from a
// far start: the rotation error is that of OpenCV's IPPE on the same input
// within half a degree (within one degree in at most one scene of forty, where
// the smaller reprojection error picks another pose of the noisy points),
// no larger on average, and the reprojection error no larger.
TEST(ClosedFormPose, EPnPOnPlanarPointsMatchesIppe) {
  double sumOursDeg = 0.0, sumIppeDeg = 0.0;
  int cases = 0, overHalfDegree = 0;
  for (const bool yDown : {false, true}) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << "y down " << yDown << ", seed " << seed);
      test::SceneOptions options;
      options.points = 6 + seed % 12;
      options.planar = true;
      options.noisePx = 1.0;
      test::SyntheticScene scene = test::makeScene(options, seed);
      if (yDown) {
        // Re-project with the image's y running down from the top row.
        scene.mvp.projection[1][1] = -scene.mvp.projection[1][1];
        scene.mvp.projection[2][1] = -(options.height - 1.0f) - scene.mvp.projection[2][1];
        for (glm::vec2& u : scene.image) u.y = (options.height - 1.0f) - u.y;
      }
      const std::vector<PointPair> pairs = toPairs(scene);
      const glm::mat4 reference = ippeReference(pairs, scene.mvp.projection);
      test::Rng rng(seed);
      const glm::mat4 starts[] = {glm::mat4(1.0f),
                                  test::perturbPose(scene.mvp.model, 150.0, 2.0, rng)};
      for (const glm::mat4& start : starts) {
        SolveStatus status = SolveStatus::Failed;
        const glm::mat4 model = solveEPnP(pairs, withModel(scene.mvp, start), &status);
        ASSERT_EQ(status, SolveStatus::Solved);
        const glm::mat4 camFromObject = scene.mvp.view * model;
        const double oursDeg = test::rotationErrorDeg(camFromObject, scene.camFromObject());
        const double ippeDeg = test::rotationErrorDeg(reference, scene.camFromObject());
        EXPECT_LE(oursDeg, ippeDeg + 1.0);
        if (oursDeg > ippeDeg + 0.5) ++overHalfDegree;
        ++cases;
        sumOursDeg += oursDeg;
        sumIppeDeg += ippeDeg;
        scene::Mvp referenceMvp = scene.mvp;
        referenceMvp.model = scene.mvp.inverseView * reference;
        EXPECT_LE(test::reprojectionRmsPx(withModel(scene.mvp, model), scene.object, scene.image),
                  test::reprojectionRmsPx(referenceMvp, scene.object, scene.image) + 0.01);
      }
    }
  }
  EXPECT_LE(sumOursDeg, sumIppeDeg);
  EXPECT_LE(overHalfDegree, cases / 40);  // one scene of forty, both conventions and starts
}

// Near-planar sets (a relief of 1 % to 8 % of the extent) sit between EPnP
// and IPPE: the pose reprojects at least as well as the true pose does.
TEST(ClosedFormPose, EPnPOnNearPlanarPointsIsAccurate) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    test::SceneOptions options;
    options.points = 8;
    options.noisePx = 0.5;
    test::SyntheticScene scene = test::makeScene(options, seed);
    test::Rng rng(seed + 100);
    const float relief = static_cast<float>(rng.uniform(0.01, 0.08));
    const glm::mat4 full = scene.mvp.projection * scene.mvp.view * scene.mvp.model;
    for (std::size_t i = 0; i < scene.object.size(); ++i) {
      scene.object[i].z *= relief;
      const glm::vec4 q = full * glm::vec4(scene.object[i], 1.0f);
      scene.image[i] = glm::vec2(q.x / q.w + static_cast<float>(rng.normal(0.0, 0.5)),
                                 q.y / q.w + static_cast<float>(rng.normal(0.0, 0.5)));
    }
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 model =
        solveEPnP(toPairs(scene), withModel(scene.mvp, glm::mat4(1.0f)), &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 2.0);
    EXPECT_LE(test::reprojectionRmsPx(withModel(scene.mvp, model), scene.object, scene.image),
              test::reprojectionRmsPx(scene.mvp, scene.object, scene.image) + 1e-3);
  }
}

// Real views of a planar target: the 9 x 6 chessboard photographs of
// OpenCV's samples (640 x 480). Corners found by OpenCV, the image's rows
// turned to y up as our images run; the camera of these views calibrated
// once from all of them. Our pose agrees with OpenCV's IPPE within half a
// degree and reprojects as well.
TEST(ClosedFormPose, EPnPOnRealViewsOfAChessboard) {
  const std::string folder = "/usr/share/doc/opencv-doc/examples/data/";
  const cv::Size boardSize(9, 6);
  std::vector<std::vector<cv::Point2f>> views;
  for (int i = 1; i <= 14; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "left%02d.jpg", i);
    if (!std::filesystem::exists(folder + name)) continue;  // the package lacks left10
    const cv::Mat image = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
    if (image.empty()) continue;
    std::vector<cv::Point2f> corners;
    if (!cv::findChessboardCorners(image, boardSize, corners)) continue;
    cv::cornerSubPix(image, corners, cv::Size(11, 11), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
    views.push_back(corners);
  }
  if (views.size() < 5) GTEST_SKIP() << "OpenCV's sample chessboard images are not installed";

  std::vector<cv::Point3f> board;
  for (int r = 0; r < boardSize.height; ++r)
    for (int c = 0; c < boardSize.width; ++c) board.emplace_back(float(c), float(r), 0.0f);
  cv::Mat camera, distortion;
  std::vector<cv::Mat> rvecs, tvecs;
  cv::calibrateCamera(std::vector<std::vector<cv::Point3f>>(views.size(), board), views,
                      cv::Size(640, 480), camera, distortion, rvecs, tvecs,
                      cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3);
  const float f = static_cast<float>(camera.at<double>(0, 0));
  const float cx = static_cast<float>(camera.at<double>(0, 2));
  const float cy = static_cast<float>(camera.at<double>(1, 2));

  scene::Mvp mvp;
  mvp.projection = test::pixelProjection(f, cx, 479.0f - cy);  // y up
  for (std::size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(v);
    std::vector<cv::Point2f> undistorted;
    cv::undistortPoints(views[v], undistorted, camera, distortion, cv::noArray(), camera);
    std::vector<PointPair> pairs;
    std::vector<glm::vec3> object;
    std::vector<glm::vec2> image;
    for (std::size_t i = 0; i < board.size(); ++i) {
      object.emplace_back(board[i].x, board[i].y, board[i].z);
      image.emplace_back(undistorted[i].x, 479.0f - undistorted[i].y);
      pairs.emplace_back(image.back(), object.back());
    }
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 model = solveEPnP(pairs, mvp, &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    const glm::mat4 reference = ippeReference(pairs, mvp.projection);
    EXPECT_LT(test::rotationErrorDeg(model, reference), 0.5);
    scene::Mvp referenceMvp = mvp;
    referenceMvp.model = reference;
    const double oursPx = test::reprojectionRmsPx(withModel(mvp, model), object, image);
    const double ippePx = test::reprojectionRmsPx(referenceMvp, object, image);
    EXPECT_LT(oursPx, 1.5);
    EXPECT_LE(oursPx, ippePx + 0.01) << oursPx << " px against IPPE's " << ippePx;

    // The consensus on the same corners with a third of them moved away
    // (at least 20 px), from the identity pose: the moved ones are refused
    // and the rest found.
    test::Rng rng(v + 1);
    std::vector<PointPair> noisy = pairs;
    std::vector<char> moved(noisy.size(), 0);
    for (std::size_t i = 0; i < noisy.size(); i += 3) {
      glm::vec2 u;
      do {
        u = glm::vec2(static_cast<float>(rng.uniform(0.0, 640.0)),
                      static_cast<float>(rng.uniform(0.0, 480.0)));
      } while (glm::length(u - noisy[i].imagePoint()) < 20.0f);
      noisy[i] = PointPair(u, noisy[i].objectPoint());
      moved[i] = 1;
    }
    std::vector<std::size_t> inliers, anchorInliers;
    ASSERT_TRUE(runParallelRansac(mvp, noisy, {}, {}, SmoothingConfig(), 2.0f, 100, 0.5, false,
                                  inliers, anchorInliers, v + 1));
    std::size_t good = 0;
    for (std::size_t i : inliers) EXPECT_FALSE(moved[i]) << "moved corner " << i << " taken";
    for (std::size_t i : inliers) good += !moved[i];
    EXPECT_GE(good, 34u);  // of 36 kept corners
  }
}

// The control points' axes and spreads are those of OpenCV's SVD of the
// points' scatter matrix, bit for bit: point sets of 3 to 400 points,
// round and flattened by up to eight orders of magnitude (the shortcut
// through the SVD routine answers for the well-spread ones, the full call
// for the flat ones), coincident and collinear sets.
TEST(ScatterOf, AxesAndSpreadsAreOpenCvsSvdOfTheScatterMatrix) {
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (int k = 0; k < 3000; ++k) {
    SCOPED_TRACE(k);
    const std::size_t n = 3 + static_cast<std::size_t>(k % 7) * (k % 5 == 0 ? 60 : 1);
    const double flat = std::pow(10.0, -static_cast<double>(k % 9));
    const double scale = std::pow(10.0, static_cast<double>(k % 5) - 2.0);
    std::vector<glm::dvec3> points(n);
    for (glm::dvec3& p : points) {
      p = glm::dvec3(next(), next(), next() * flat) * scale + glm::dvec3(3.0, -2.0, 7.0);
      if (k % 17 == 0) p = glm::dvec3(1.0, 2.0, 3.0);                     // coincident
      if (k % 19 == 0) p = glm::dvec3(1.0, 2.0, 3.0) * (next() * scale);  // collinear
    }
    // The scatter matrix as scatterOf sums it, and OpenCV's SVD of it.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const glm::dvec3& p : points) centroid += Eigen::Vector3d(p.x, p.y, p.z);
    centroid /= static_cast<double>(n);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const glm::dvec3& p : points) {
      const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - centroid;
      covariance.noalias() += d * d.transpose();
    }
    cv::Matx33d scatter;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) scatter(r, c) = covariance(r, c);
    cv::Matx31d w;
    cv::Matx33d u, vt;
    cv::SVD::compute(scatter, w, u, vt);

    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const detail::PointScatter actual = detail::scatterOf(points.data(), n);
    for (int j = 0; j < 3; ++j) {
      ASSERT_TRUE(same(actual.eigenvalues[std::size_t(j)], std::max(w(j), 0.0))) << j;
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(same(actual.axes[std::size_t(j)][i], u(i, j))) << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace cn::pnp
