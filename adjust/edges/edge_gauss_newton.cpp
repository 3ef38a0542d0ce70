#include "adjust/edges/edge_gauss_newton.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/integral_adapter.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "core/threading/hot_team.h"
#include "core/threading/thread_pool.h"

namespace edges::details {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Tukey's constant for 95 % efficiency under Gaussian noise, and the
// median absolute deviation's factor to a standard deviation.
constexpr double kTukey = 4.6851;
constexpr double kMadToSigma = 1.4826;
constexpr double kMinSigmaPx = 0.5;
constexpr double kDamping = 1e-3;
constexpr double kMaxTurnRad = 3.0 * kPi / 180.0;
constexpr double kMaxShiftOfDepth = 0.05;
constexpr int kHalvings = 4;
// How much more than the weak share a direction held on the previous step
// may show and stay held (solveConstrained).
constexpr double kStayWeak = 3.0;
// The most of the mesh's points a search without held points keeps in
// place (solveConstrained).
constexpr std::size_t kMostHeldPoints = 500;
// A level split over the pool (EdgeGaussNewtonOptions::splitSamples)
// searches its samples in chunks of kChunkSamples on up to kMaxSearchers
// pool workers beside the caller. On ViSP's castle (about ten chunks a
// step, 8 processors) five searchers took a frame 3.2 ms at the median of
// six runs against 3.6 ms with three.
constexpr std::size_t kChunkSamples = 64;
constexpr unsigned kMaxSearchers = 5;

// The image point, its derivative by the camera-frame point (rows x, y)
// and w. False when w is not positive or anything is not finite.
bool projectPoint(const glm::dmat4& p, const glm::dvec3& x, glm::dvec2& image, double dqdx[2][3]) {
  const glm::dvec4 h = p * glm::dvec4(x, 1.0);
  if (!(h.w > 0.0) || !std::isfinite(h.x) || !std::isfinite(h.y) || !std::isfinite(h.w))
    return false;
  image = glm::dvec2(h.x / h.w, h.y / h.w);
  for (int c = 0; c < 3; ++c) {
    dqdx[0][c] = (p[c][0] - image.x * p[c][3]) / h.w;
    dqdx[1][c] = (p[c][1] - image.y * p[c][3]) / h.w;
  }
  return true;
}

void twistJacobian(const double dqdx[2][3], const glm::dvec3& fromPivot, double jacobian[2][6]) {
  for (int k = 0; k < 3; ++k) {
    glm::dvec3 e(0.0);
    e[k] = 1.0;
    const glm::dvec3 turn = glm::cross(e, fromPivot);  // d point / d w_k
    for (int r = 0; r < 2; ++r) {
      jacobian[r][k] = dqdx[r][0] * turn.x + dqdx[r][1] * turn.y + dqdx[r][2] * turn.z;
      jacobian[r][3 + k] = dqdx[r][k];
    }
  }
}

// Solves (A + damping diag(A)) x = b for a symmetric positive semi-definite
// 6 x 6 A by Cholesky; false when it is singular.
bool solveDamped(const double a[6][6], const double b[6], double x[6]) {
  double l[6][6] = {};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = a[i][j] + (i == j ? kDamping * a[i][i] : 0.0);
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(s > 1e-12 * (1.0 + std::fabs(a[i][i])))) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  double y[6];
  for (int i = 0; i < 6; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  for (int i = 5; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < 6; ++k) s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

// The step of the damped normal equations (`a` x = `b`) held to the
// directions of the pose that the edges constrain. `held` is the mean
// squared image motion of the points the step should keep in place (the
// tracked features) by the pose, `a` over `weightSum` the samples' mean
// squared motion across their edges. Their generalised eigenvalues are,
// direction by direction, how far the drawn edges move across themselves
// against how far the held points move. Along a direction whose share is
// under `weakShare` the edges slide along themselves (a turn about a
// symmetry axis, a slide along a straight edge): what the samples say
// there is the image's texture beside the outline, and the step takes
// nothing along it. Where no direction is weak (or `held` leaves a
// direction open), the step is solveDamped's. `weakDirections` holds the
// count the search's previous step held and gets this step's: a
// direction held stays held while its share is under kStayWeak times
// `weakShare`, so that the search does not turn along it on the one step
// where it shows a little more (a sharper level's first samples). False
// when the rest is singular or every direction is weak.
bool solveConstrained(const double a[6][6], const double b[6], double weightSum,
                      const double held[6][6], double weakShare, double x[6], int& weakDirections) {
  using Matrix6 = Eigen::Matrix<double, 6, 6>;
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  const int heldBefore = weakDirections;
  weakDirections = 0;
  Matrix6 across, moved;
  Vector6 rhs;
  for (int i = 0; i < 6; ++i) {
    rhs(i) = b[i];
    for (int j = 0; j < 6; ++j) {
      across(i, j) = a[i][j];
      moved(i, j) = held[i][j];
    }
  }
  if (weakShare > 0.0 && weightSum > 0.0 && moved.llt().info() == Eigen::Success) {
    const Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6> shares(across / weightSum, moved);
    if (shares.info() == Eigen::Success) {
      const auto& share = shares.eigenvalues();  // ascending
      while (weakDirections < 6 && share(weakDirections) < weakShare) ++weakDirections;
      while (weakDirections < heldBefore && share(weakDirections) < kStayWeak * weakShare)
        ++weakDirections;
      if (weakDirections == 6) return false;
      if (weakDirections > 0) {
        // The damped equations on the other directions alone.
        const Eigen::MatrixXd strong = shares.eigenvectors().rightCols(6 - weakDirections);
        Matrix6 damped = across;
        damped.diagonal() *= 1.0 + kDamping;
        const Eigen::MatrixXd reduced = strong.transpose() * damped * strong;
        const Eigen::LDLT<Eigen::MatrixXd> solve(reduced);
        if (solve.info() != Eigen::Success) return false;
        const Vector6 step = strong * solve.solve(strong.transpose() * rhs);
        for (int i = 0; i < 6; ++i) {
          x[i] = step(i);
          if (!std::isfinite(x[i])) return false;
        }
        return true;
      }
    }
  }
  weakDirections = 0;
  return solveDamped(a, b, x);
}

// The mean squared image motion of `points` (object frame) by the twist
// at `pose` about `pivot`, into `held`; false (and `held` undefined) when
// fewer than 3 project.
bool heldMotion(const std::vector<glm::vec3>& points, const glm::dmat4& pose, const glm::dmat4& p,
                const glm::dvec3& pivot, double held[6][6]) {
  std::size_t count = 0;
  for (int k = 0; k < 6; ++k)
    for (int m = 0; m < 6; ++m) held[k][m] = 0.0;
  for (const glm::vec3& point : points) {
    const glm::dvec3 x = glm::dvec3(pose * glm::dvec4(glm::dvec3(point), 1.0));
    glm::dvec2 q;
    double dqdx[2][3], j[2][6];
    if (!projectPoint(p, x, q, dqdx)) continue;
    twistJacobian(dqdx, x - pivot, j);
    for (int k = 0; k < 6; ++k)
      for (int m = 0; m <= k; ++m) held[k][m] += j[0][k] * j[0][m] + j[1][k] * j[1][m];
    ++count;
  }
  if (count < 3) return false;
  for (int k = 0; k < 6; ++k)
    for (int m = 0; m <= k; ++m) {
      held[k][m] /= double(count);
      held[m][k] = held[k][m];
    }
  return true;
}

double medianOf(std::vector<double>& v) {
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

// 1 - 0.2 s^2 at s = (i - steps) / steps, for i in [0, 2 steps]: how much a
// peak i positions along a search of `steps` either way counts.
const double* nearnessWeights(int steps) {
  constexpr int kMaxSteps = 64;
  struct Table {
    double w[kMaxSteps + 1][2 * kMaxSteps + 1];
    Table() {
      for (int n = 1; n <= kMaxSteps; ++n)
        for (int i = 0; i <= 2 * n; ++i) {
          const double s = static_cast<double>(i - n) / n;
          w[n][i] = 1.0 - 0.2 * s * s;
        }
    }
  };
  static const Table table;
  return table.w[std::clamp(steps, 1, kMaxSteps)];
}

// One sample's row of the least-squares problem.
struct Row {
  double a[6];  // d (offset moved) / d delta: normal . jacobian
  double offset;
};

// The centre of the mesh's vertices, object frame.
glm::dvec3 centreOf(const std::vector<glm::vec3>& vertices) {
  glm::dvec3 lo(vertices.front()), hi(vertices.front());
  for (const glm::vec3& v : vertices) {
    lo = glm::min(lo, glm::dvec3(v));
    hi = glm::max(hi, glm::dvec3(v));
  }
  return 0.5 * (lo + hi);
}

}  // namespace

glm::dmat4 applyCameraTwist(const glm::dmat4& modelView, const double delta[6],
                            const glm::dvec3& pivot) {
  const glm::dvec3 w(delta[0], delta[1], delta[2]);
  const double angle = glm::length(w);
  glm::dmat4 turn(1.0);
  if (angle > 0.0) turn = glm::rotate(glm::dmat4(1.0), angle, w / angle);
  const glm::dmat4 there = glm::translate(glm::dmat4(1.0), pivot + glm::dvec3(delta[3], delta[4], delta[5]));
  const glm::dmat4 back = glm::translate(glm::dmat4(1.0), -pivot);
  return there * turn * back * modelView;
}

bool projectWithJacobian(const glm::dmat4& projection, const glm::dvec3& pointInCam,
                         const glm::dvec3& pivot, glm::dvec2& image, double jacobian[2][6]) {
  double dqdx[2][3];
  if (!projectPoint(projection, pointInCam, image, dqdx)) return false;
  twistJacobian(dqdx, pointInCam - pivot, jacobian);
  return true;
}

bool findEdgeAlongNormal(const Gradient& gradient, const Mask2D& mask, const glm::vec2& point,
                         const glm::vec2& normal, double reach, double minContrast,
                         double& offset) {
  if (!(reach >= 1.0) || !std::isfinite(reach)) return false;
  const int steps = static_cast<int>(std::min(64.0, std::ceil(reach)));
  constexpr int kMaxValues = 2 * 64 + 1;
  float values[kMaxValues];
  const int count = 2 * steps + 1;
  // Where both ends of the stretch lie well inside the field (the points
  // between them round off the segment by far less than the margin) and
  // nothing is masked, every point reads the field without the tests.
  constexpr float kInsideMarginPx = 0.01f;
  const bool inside =
      mask.isEmpty() && gradient.interpolation() == Gradient::InterpolationMethod::Bilinear &&
      gradient.canTakeAround(point - static_cast<float>(steps) * normal, kInsideMarginPx) &&
      gradient.canTakeAround(point + static_cast<float>(steps) * normal, kInsideMarginPx);
  if (inside) {
    gradient.acrossInside(point, normal, steps, values);
  } else {
    for (int i = 0; i < count; ++i) {
      const glm::vec2 p = point + static_cast<float>(i - steps) * normal;
      if (!gradient.canTakeAt(p) || mask.isMasked(p)) {
        values[i] = -1.0f;
        continue;
      }
      const glm::vec2 g = gradient.at(p);
      values[i] = std::fabs(g.x * normal.x + g.y * normal.y);
    }
  }
  // Each local maximum's score, the nearer ones slightly favoured, then
  // the first best: the tests are combined without branches (a search
  // reads a few dozen positions, and which of them peak is anyone's guess).
  const double* favour = nearnessWeights(steps);
  int best = -1;
  double bestScore = 0.0;
  for (int i = 1; i + 1 < count; ++i) {
    const float v = values[i], l = values[i - 1], r = values[i + 1];
    const bool peak = (v >= minContrast) & (l >= 0.0f) & (r >= 0.0f) & (v >= l) & (v > r);
    const double score = peak ? v * favour[i] : 0.0;
    best = score > bestScore ? i : best;
    bestScore = std::max(score, bestScore);
  }
  if (best < 0) return false;
  const double l = values[best - 1], c = values[best], r = values[best + 1];
  const double curvature = l - 2.0 * c + r;
  double shift = curvature < 0.0 ? 0.5 * (l - r) / curvature : 0.0;
  shift = std::clamp(shift, -0.5, 0.5);
  offset = static_cast<double>(best - steps) + shift;
  return true;
}

glm::mat4 refineOnEdgesGaussNewton(MeshBasedIntegralCalculator& calculator, const Mask2D& mask,
                                   const Gradient& blurred, const Gradient& sharp,
                                   const glm::mat4& modelView, const glm::mat4& projection,
                                   const glm::mat4& inverseView, const PositionTest* test,
                                   const EdgeGaussNewtonOptions& options, double reachScale,
                                   GaussNewtonReport* report) {
  return refineOnEdgesGaussNewton(
      calculator, mask, blurred, [&sharp]() -> const Gradient& { return sharp; }, modelView,
      projection, inverseView, test, options, reachScale, report);
}

glm::mat4 refineOnEdgesGaussNewton(MeshBasedIntegralCalculator& calculator, const Mask2D& mask,
                                   const Gradient& blurred,
                                   const std::function<const Gradient&()>& sharpWhenNeeded,
                                   const glm::mat4& modelView, const glm::mat4& projection,
                                   const glm::mat4& inverseView, const PositionTest* test,
                                   const EdgeGaussNewtonOptions& options, double reachScale,
                                   GaussNewtonReport* report) {
  GaussNewtonReport local;
  GaussNewtonReport& out = report != nullptr ? *report : local;
  out = GaussNewtonReport();
  const std::vector<glm::vec3>& vertices = calculator.mesh().vertices;
  if (vertices.empty()) return modelView;
  const glm::dvec3 centre = centreOf(vertices);
  // The points whose image places the search keeps where the edges say
  // nothing: the tracked features where the test holds them, else the
  // mesh's own points (at most kMostHeldPoints of them, evenly taken).
  std::vector<glm::vec3> ownPoints;
  if (test == nullptr || test->heldPoints().empty()) {
    const std::size_t stride = (vertices.size() + kMostHeldPoints - 1) / kMostHeldPoints;
    for (std::size_t i = 0; i < vertices.size(); i += stride) ownPoints.push_back(vertices[i]);
  }
  const std::vector<glm::vec3>& heldPoints = ownPoints.empty() ? test->heldPoints() : ownPoints;
  const double weakShare = ownPoints.empty() ? options.weakShare : options.weakShareOfOwnPoints;
  const glm::dmat4 p(projection);
  glm::dmat4 pose(modelView);
  std::vector<Row> rows;
  std::vector<double> scratch, weights;  // reused by every step

  // The sharp field is asked for when its level starts.
  struct {
    const Gradient* gradient;
    int iterations;
    double reach;
    double stopMove;
    double density;
  } levels[2] = {{&blurred, options.blurredIterations, options.blurredReachPx * reachScale,
                  options.blurredStopMovePx, options.blurredSamplingDensity},
                 {nullptr, options.sharpIterations, options.sharpReachPx * reachScale,
                  options.sharpStopMovePx, options.samplingDensity}};
  // Many samples are searched by a team of pool workers and this thread,
  // each chunk into its own rows, gathered in the samples' order: the rows,
  // and every sum over them, are those of the search in turn.
  std::optional<cn::threading::HotTeam> team;
  std::vector<std::vector<Row>> chunkRows;
  for (auto& level : levels) {
    if (level.gradient == nullptr) level.gradient = &sharpWhenNeeded();
    calculator.setGradient(*level.gradient);
    calculator.setSamplingDensity(level.density);
    // The samples of the level's start pose: which stretches of which edges
    // show changes little over a level's small steps, and finding them
    // (face types, occlusion) costs more than a step.
    const std::vector<EdgeResponseAtPoint> samples =
        calculator.calcEdgeResponses(glm::mat4(pose), projection);
    const std::size_t chunks =
        options.splitSamples > 0 && samples.size() >= options.splitSamples
            ? (samples.size() + kChunkSamples - 1) / kChunkSamples
            : 1;
    if (chunks > 1 && !team) {
      cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
      team.emplace(pool, std::min({pool.size(), cn::threading::usableProcessors() - 1, kMaxSearchers}));
    }
    for (int iteration = 0; iteration < level.iterations; ++iteration) {
      const glm::dvec3 pivot = glm::dvec3(pose * glm::dvec4(centre, 1.0));
      const glm::dmat3 turn(pose);
      // The rows of samples [begin, end), in order.
      const auto search = [&](std::size_t begin, std::size_t end, std::vector<Row>& out) {
        for (std::size_t i = begin; i < end; ++i) {
          const EdgeResponseAtPoint& s = samples[i];
          const glm::dvec3 x = glm::dvec3(pose * glm::dvec4(glm::dvec3(s.point), 1.0));
          glm::dvec2 q;
          double dqdx[2][3];
          if (!projectPoint(p, x, q, dqdx)) continue;
          const glm::dvec3 along = turn * glm::dvec3(s.direction);
          const glm::dvec2 d(dqdx[0][0] * along.x + dqdx[0][1] * along.y + dqdx[0][2] * along.z,
                             dqdx[1][0] * along.x + dqdx[1][1] * along.y + dqdx[1][2] * along.z);
          const double length = glm::length(d);
          if (!(length > 0.0) || !std::isfinite(length)) continue;
          const glm::dvec2 n(-d.y / length, d.x / length);
          Row row;
          if (!findEdgeAlongNormal(*level.gradient, mask, glm::vec2(q), glm::vec2(n), level.reach,
                                   options.minContrast, row.offset))
            continue;
          double j[2][6];
          twistJacobian(dqdx, x - pivot, j);
          for (int k = 0; k < 6; ++k) row.a[k] = n.x * j[0][k] + n.y * j[1][k];
          out.push_back(row);
        }
      };
      rows.clear();
      if (chunks > 1 && team && team->members() > 0) {
        chunkRows.resize(chunks);
        team->run(chunks, [&](std::size_t c) {
          chunkRows[c].clear();
          search(c * kChunkSamples, std::min(samples.size(), (c + 1) * kChunkSamples), chunkRows[c]);
        });
        for (const std::vector<Row>& part : chunkRows) rows.insert(rows.end(), part.begin(), part.end());
      } else {
        search(0, samples.size(), rows);
      }
      out.samples = rows.size();
      if (rows.size() < 6) {
        out.inliers = 0;
        break;
      }
      // Robust scale of the offsets about their median.
      scratch.clear();
      for (const Row& r : rows) scratch.push_back(r.offset);
      const double med = medianOf(scratch);
      for (double& v : scratch) v = std::fabs(v - med);
      const double sigma = std::max(kMinSigmaPx, kMadToSigma * medianOf(scratch));
      const double cut = kTukey * sigma;
      double a[6][6] = {}, b[6] = {}, weightSum = 0.0;
      weights.assign(rows.size(), 0.0);
      out.inliers = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const double u = r.offset / cut;
        if (!(std::fabs(u) < 1.0)) continue;
        const double w = (1.0 - u * u) * (1.0 - u * u);
        weights[i] = w;
        weightSum += w;
        ++out.inliers;
        for (int k = 0; k < 6; ++k) {
          b[k] += w * r.a[k] * r.offset;
          for (int m = 0; m <= k; ++m) a[k][m] += w * r.a[k] * r.a[m];
        }
      }
      if (out.inliers < 6) break;
      for (int k = 0; k < 6; ++k)
        for (int m = k + 1; m < 6; ++m) a[k][m] = a[m][k];
      // The step keeps the pose along what the edges hardly constrain.
      double held[6][6];
      const bool holds = weakShare > 0.0 && heldMotion(heldPoints, pose, p, pivot, held);
      double delta[6];
      if (!holds) out.weakDirections = 0;
      if (!(holds ? solveConstrained(a, b, weightSum, held, weakShare, delta, out.weakDirections)
                  : solveDamped(a, b, delta)))
        break;
      // Bounded steps: the linear model holds near the pose only.
      const double turnRad = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
      if (turnRad > kMaxTurnRad)
        for (int k = 0; k < 6; ++k) delta[k] *= kMaxTurnRad / turnRad;
      const double shift = std::sqrt(delta[3] * delta[3] + delta[4] * delta[4] + delta[5] * delta[5]);
      const double maxShift = kMaxShiftOfDepth * glm::length(pivot);
      if (shift > maxShift)
        for (int k = 0; k < 6; ++k) delta[k] *= maxShift / shift;
      glm::dmat4 next = applyCameraTwist(pose, delta, pivot);
      bool accepted = test == nullptr || test->allowsStep(inverseView * glm::mat4(next));
      for (int h = 0; h < kHalvings && !accepted; ++h) {
        for (double& v : delta) v *= 0.5;
        next = applyCameraTwist(pose, delta, pivot);
        accepted = test->allowsStep(inverseView * glm::mat4(next));
      }
      if (!accepted) break;
      double move = 0.0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        double m = 0.0;
        for (int k = 0; k < 6; ++k) m += rows[i].a[k] * delta[k];
        move += weights[i] * m * m;
      }
      move = std::sqrt(move / weightSum);
      pose = next;
      ++out.iterations;
      if (move < level.stopMove) break;
    }
  }
  return glm::mat4(pose);
}

}  // namespace edges::details
