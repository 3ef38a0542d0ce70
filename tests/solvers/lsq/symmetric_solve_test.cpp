#include "solvers/lsq/detail/symmetric_solve.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/matrix_traits.h"
#include "tests/support/random.h"

namespace cn::pnp::detail {
namespace {

cv::Mat gaussian(int rows, int cols, ::test::Rng& rng) {
  cv::Mat m(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<double>(r, c) = rng.normal();
  return m;
}

// The reference: OpenCV's one-sided Jacobi SVD solve.
std::vector<double> openCvSvdSolve(const cv::Mat& A, const std::vector<double>& b) {
  cv::Mat x;
  EXPECT_TRUE(cv::solve(A, cv::Mat(b, true), x, cv::DECOMP_SVD));
  return std::vector<double>(x.begin<double>(), x.end<double>());
}

std::vector<double> ourSolve(const cv::Mat& A, const std::vector<double>& b, bool shortcut) {
  std::vector<double> x(b.size(), std::nan(""));
  EXPECT_TRUE(solveSymmetricPseudoInverse(A.ptr<double>(), b.size(), A.step1(), b.data(),
                                          x.data(), shortcut));
  return x;
}

double relativeDifference(const std::vector<double>& x, const std::vector<double>& ref) {
  double diff = 0.0;
  double size = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    diff += (x[i] - ref[i]) * (x[i] - ref[i]);
    size += ref[i] * ref[i];
  }
  return size == 0.0 ? std::sqrt(diff) : std::sqrt(diff / size);
}

enum class Kind {
  WellConditioned,
  ScaledColumns,
  GradedSpectrum,
  LowRank,
  DeadColumns,
  DeadAndTwinColumns,
  Indefinite
};

const char* name(Kind kind) {
  switch (kind) {
    case Kind::WellConditioned: return "well conditioned";
    case Kind::ScaledColumns: return "columns scaled over four decades";
    case Kind::GradedSpectrum: return "eigenvalues from 1 to 1e-9";
    case Kind::LowRank: return "rank n/2";
    case Kind::DeadColumns: return "zero Jacobian columns";
    case Kind::DeadAndTwinColumns: return "a zero and a repeated Jacobian column";
    default: return "indefinite";
  }
}

// A normal matrix JᵀJ of the given kind, and a right-hand side: Jᵀr (in the
// range of A, as in the solver) or an arbitrary vector (not in the range).
struct System {
  cv::Mat A;
  std::vector<double> b;
};

System makeSystem(Kind kind, int n, bool inRange, ::test::Rng& rng) {
  const int m = 2 * n + 3;
  cv::Mat J = gaussian(m, n, rng);
  switch (kind) {
    case Kind::ScaledColumns:
      // cond(JᵀJ) about 1e8, mostly a diagonal scaling.
      for (int c = 0; c < n; ++c) J.col(c) *= std::pow(10.0, -4.0 * c / std::max(n - 1, 1));
      break;
    case Kind::LowRank: {
      const int r = std::max(n / 2, 1);
      J = gaussian(m, r, rng) * gaussian(r, n, rng);
      break;
    }
    case Kind::DeadColumns:
      J.col(n / 2).setTo(0.0);
      J.col(n - 1).setTo(0.0);
      break;
    case Kind::DeadAndTwinColumns:
      J.col(n / 3).setTo(0.0);
      if (n > 1) J.col(0).copyTo(J.col(n - 1));
      break;
    default: break;
  }
  System s;
  s.A = J.t() * J;
  if (kind == Kind::GradedSpectrum) {
    // Q diag(λ) Qᵀ, λ spread evenly in log from 1 to 1e-9, Q random.
    cv::Mat w, q, vt;
    cv::SVD::compute(gaussian(n, n, rng), w, q, vt);
    cv::Mat lambda = cv::Mat::zeros(n, n, CV_64F);
    for (int i = 0; i < n; ++i)
      lambda.at<double>(i, i) = std::pow(10.0, -9.0 * i / std::max(n - 1, 1));
    s.A = q * lambda * q.t();
    s.A = (s.A + s.A.t()) * 0.5;  // exactly symmetric
  }
  if (kind == Kind::Indefinite) {
    // Eigenvalues of both signs.
    const cv::Mat g = gaussian(n, n, rng);
    s.A = (g + g.t()) * 0.5 + s.A * 0.01;
  }
  s.b.resize(n);
  const cv::Mat r = gaussian(m, 1, rng);
  const cv::Mat jtr = J.t() * r;
  for (int i = 0; i < n; ++i) s.b[i] = inRange ? jtr.at<double>(i) : rng.normal();
  return s;
}

// Against cv::solve(DECOMP_SVD), by the Cholesky shortcut where it applies
// and by the eigen-decomposition always. Rank-deficient systems must drop
// the same null space as the SVD (a kept noise direction would differ by
// O(1)); the one with cond 1e9 agrees to about cond · ε.
TEST(SolveSymmetricPseudoInverse, MatchesOpenCvSvdSolve) {
  ::test::Rng rng(2103);
  const Kind kinds[] = {Kind::WellConditioned, Kind::ScaledColumns, Kind::GradedSpectrum,
                        Kind::LowRank, Kind::DeadColumns, Kind::DeadAndTwinColumns,
                        Kind::Indefinite};
  for (const Kind kind : kinds) {
    // Both solutions are within about cond · ε of the exact one.
    const double tolerance = kind == Kind::GradedSpectrum ? 1e9 * DBL_EPSILON : 1e-11;
    for (const int n : {1, 2, 3, 7, 24, 61, 96, 115}) {
      if (n < 3 && (kind == Kind::LowRank || kind == Kind::DeadColumns ||
                    kind == Kind::DeadAndTwinColumns))
        continue;
      for (const bool inRange : {true, false}) {
        SCOPED_TRACE(testing::Message() << name(kind) << ", n " << n
                                        << (inRange ? ", b in range" : ", arbitrary b"));
        const System s = makeSystem(kind, n, inRange, rng);
        const std::vector<double> reference = openCvSvdSolve(s.A, s.b);
        EXPECT_LT(relativeDifference(ourSolve(s.A, s.b, true), reference), tolerance);
        EXPECT_LT(relativeDifference(ourSolve(s.A, s.b, false), reference), tolerance);
      }
    }
  }
}

// Eigenvalues just above and just below the truncation threshold
// 2 ε Σ|λ|, on diagonal matrices (exact eigenvalues for every method), with
// negative entries, zeros and the diagonal in reverse order.
TEST(SolveSymmetricPseudoInverse, TruncatesWhereOpenCvTruncates) {
  struct Case {
    const char* name;
    std::vector<double> large;
    double small;  // one more eigenvalue, in units of ε Σ|large|
  };
  const Case cases[] = {
      {"kept just above", {1.0, -3.0, 5.0}, 2.01},
      {"dropped just below", {1.0, -3.0, 5.0}, 1.99},
      {"negative kept", {2.0, 7.0}, -2.5},
      {"negative dropped", {2.0, 7.0}, -1.5},
      {"zeros", {3.0, 0.0, 1.0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> diagonal = c.large;
    double sum = 0.0;
    for (const double d : c.large) sum += std::abs(d);
    diagonal.insert(diagonal.begin() + 1, c.small * DBL_EPSILON * sum);
    const int n = static_cast<int>(diagonal.size());
    cv::Mat A = cv::Mat::zeros(n, n, CV_64F);
    std::vector<double> b(n);
    for (int i = 0; i < n; ++i) {
      A.at<double>(n - 1 - i, n - 1 - i) = diagonal[i];
      b[n - 1 - i] = 1.0 + i;
    }
    const std::vector<double> reference = openCvSvdSolve(A, b);
    const bool kept = std::abs(c.small) > 2.0;
    EXPECT_EQ(reference[n - 2] != 0.0, kept);  // the small one, as OpenCV decides
    for (const bool shortcut : {true, false}) {
      const std::vector<double> x = ourSolve(A, b, shortcut);
      for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(x[i], reference[i]) << "entry " << i;
    }
  }
}

TEST(SolveSymmetricPseudoInverse, HandlesExtremeScalesAndRejectsNonFiniteInput) {
  ::test::Rng rng(7);
  const System s = makeSystem(Kind::LowRank, 12, true, rng);
  const std::vector<double> x = ourSolve(s.A, s.b, true);
  // A scaled by 2^k and b by 2^k have the same solution; OpenCV's SVD,
  // which squares entries, would lose the tiny matrix and overflow on the
  // huge one.
  for (const int k : {-600, 600}) {
    SCOPED_TRACE(k);
    const cv::Mat A = s.A * std::ldexp(1.0, k);
    std::vector<double> b = s.b;
    for (double& v : b) v = std::ldexp(v, k);
    EXPECT_EQ(ourSolve(A, b, true), x);
  }
  // The zero matrix: A⁺ = 0.
  EXPECT_EQ(ourSolve(cv::Mat::zeros(3, 3, CV_64F), {1.0, 2.0, 3.0}, true),
            std::vector<double>(3, 0.0));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    cv::Mat A = s.A.clone();
    A.at<double>(5, 2) = A.at<double>(2, 5) = bad;
    std::vector<double> out(12);
    EXPECT_FALSE(solveSymmetricPseudoInverse(A.ptr<double>(), 12, A.step1(), s.b.data(),
                                             out.data()));
    std::vector<double> b = s.b;
    b[11] = bad;
    EXPECT_FALSE(solveSymmetricPseudoInverse(s.A.ptr<double>(), 12, s.A.step1(), b.data(),
                                             out.data()));
  }
}

// The traits' SVD solve: the same result on a strided view of a normal
// matrix, and plain OpenCV on a matrix that is not symmetric.
TEST(SolveSymmetricPseudoInverse, TraitsSvdSolveKeepsOpenCvBehaviour) {
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  ::test::Rng rng(11);
  const System s = makeSystem(Kind::DeadAndTwinColumns, 9, false, rng);
  MatrixCv<double> storage(12, 12, 0.0);
  MatrixCv<double> A = storage.view(2, 11, 3, 12);
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) A(i, j) = s.A.at<double>(i, j);
  std::vector<double> x(9);
  ASSERT_TRUE(Traits::solveLinearEquation(A, s.b, x, true));
  EXPECT_LT(relativeDifference(x, openCvSvdSolve(s.A, s.b)), 1e-11);

  cv::Mat general = gaussian(9, 9, rng);
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) A(i, j) = general.at<double>(i, j);
  ASSERT_TRUE(Traits::solveLinearEquation(A, s.b, x, true));
  EXPECT_EQ(x, openCvSvdSolve(general, s.b));
}

}  // namespace
}  // namespace cn::pnp::detail
