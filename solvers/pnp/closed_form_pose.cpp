#include "solvers/pnp/closed_form_pose.h"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "solvers/pnp/detail/epnp.h"
#include "solvers/pnp/detail/ippe.h"
#include "solvers/pnp/detail/pose_parameters.h"

namespace cn::pnp {
namespace {

constexpr std::size_t EPNP_MIN_PAIRS = 4;
// Relative size below which a float length counts as zero in the closed
// forms (a few ulps of the lengths involved).
constexpr float DEGENERATE_RELATIVE = 1e-5f;

void setStatus(SolveStatus* status, SolveStatus value) {
  if (status) *status = value;
}

bool finitePair(const PointPair& pair) {
  return math::allFinite(pair.imagePoint()) && math::allFinite(pair.objectPoint());
}

// Unit direction of the viewing ray (camera space) through an image point.
glm::vec3 viewingRay(const glm::mat4& projection, const glm::vec2& imagePoint) {
  const glm::vec4 p = glm::inverse(projection) * glm::vec4(imagePoint.x, imagePoint.y, 0.0f, 1.0f);
  const glm::vec3 q = glm::vec3(p) / p.w;
  return q / glm::length(q);
}

// Below this thickness (detail::spreadRatio) a point set counts as
// near-planar: EPnP's control point off the plane carries little weight
// and its pose degrades well before it refuses the set, so IPPE, made for
// planes, competes with it on the points moved onto their best-fit plane.
constexpr double NEAR_PLANAR_SPREAD_RATIO = 0.1;

// A rigid motion D = [R | t] of the OpenCV camera frame and its summed
// squared reprojection error over the pairs.
struct Candidate {
  glm::dmat3 rotation{1.0};
  glm::dvec3 translation{0.0};
  double error = std::numeric_limits<double>::infinity();
};

// Sum of squared pixel distances of K (R p + t) / z to the image points;
// infinite when a point falls behind the camera or a value is not finite.
double reprojectionError(const glm::dvec3* objects, const glm::dvec2* images, std::size_t n,
                         const std::array<double, 9>& k, const glm::dmat3& rotation,
                         const glm::dvec3& translation) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const glm::dvec3 c = rotation * objects[i] + translation;
    const double w = k[6] * c.x + k[7] * c.y + k[8] * c.z;
    if (!(w > 0.0)) return std::numeric_limits<double>::infinity();
    const double u = (k[0] * c.x + k[1] * c.y + k[2] * c.z) / w - images[i].x;
    const double v = (k[3] * c.x + k[4] * c.y + k[5] * c.z) / w - images[i].y;
    sum += u * u + v * v;
  }
  return std::isfinite(sum) ? sum : std::numeric_limits<double>::infinity();
}

// OpenCV's pose by `method` (SQPnP, for any set) on the
// same camera matrix and points, with its reprojection error there. False
// when it refuses or throws.
bool opencvPose(const glm::dvec3* objects, const glm::dvec2* images, std::size_t count,
                const std::array<double, 9>& k, int method, Candidate& out) {
  const int n = static_cast<int>(count);
  cv::Mat objectMat(n, 1, CV_64FC3);
  cv::Mat imageMat(n, 1, CV_64FC2);
  for (int i = 0; i < n; ++i) {
    auto* o = objectMat.ptr<double>(i);
    o[0] = objects[i].x;
    o[1] = objects[i].y;
    o[2] = objects[i].z;
    auto* u = imageMat.ptr<double>(i);
    u[0] = images[i].x;
    u[1] = images[i].y;
  }
  cv::Vec3d rvec(0.0, 0.0, 0.0);
  cv::Vec3d tvec(0.0, 0.0, 0.0);
  try {
    if (!cv::solvePnP(objectMat, imageMat, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec,
                      /*useExtrinsicGuess=*/false, method))
      return false;
  } catch (const cv::Exception&) {
    return false;
  }
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) out.rotation[c][row] = r(row, c);
  out.translation = glm::dvec3(tvec[0], tvec[1], tvec[2]);
  out.error = reprojectionError(objects, images, count, k, out.rotation, out.translation);
  return std::isfinite(out.error);
}

// Levenberg-Marquardt on the reprojection error of a few points, from
// `start` into `out`: rotation updates R <- exp([w]x) R on the left,
// translation updates added, analytic Jacobian of (K c).xy / (K c).z with
// c = R p + t. Small and allocation-free next to OpenCV's general refiner,
// which costs several times the pose itself here. False when nothing finite
// comes out; out then holds the start.
bool refineReprojection(const glm::dvec3* objects, const glm::dvec2* images, std::size_t n,
                        const std::array<double, 9>& k, const Candidate& start, Candidate& out) {
  constexpr int MAX_ITERATIONS = 10;
  out = start;
  if (!std::isfinite(start.error)) return false;
  const glm::dvec3 row0(k[0], k[1], k[2]), row1(k[3], k[4], k[5]), row2(k[6], k[7], k[8]);
  double lambda = 1e-3;
  for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
    // Normal equations J^T J d = -J^T r over (w, t).
    Eigen::Matrix<double, 6, 6> jtj = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> jtr = Eigen::Matrix<double, 6, 1>::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 rp = out.rotation * objects[i];
      const glm::dvec3 c = rp + out.translation;
      const double w = glm::dot(row2, c);
      const double u = glm::dot(row0, c) / w, v = glm::dot(row1, c) / w;
      const glm::dvec3 du = (row0 - u * row2) / w, dv = (row1 - v * row2) / w;
      // dc/dw = -[Rp]x, dc/dt = I.
      const glm::dvec3 duw = glm::cross(rp, du), dvw = glm::cross(rp, dv);
      Eigen::Matrix<double, 6, 1> ju, jv;
      ju << duw.x, duw.y, duw.z, du.x, du.y, du.z;
      jv << dvw.x, dvw.y, dvw.z, dv.x, dv.y, dv.z;
      jtj.noalias() += ju * ju.transpose() + jv * jv.transpose();
      jtr += ju * (u - images[i].x) + jv * (v - images[i].y);
    }
    bool improved = false;
    while (!improved && lambda < 1e8) {
      Eigen::Matrix<double, 6, 6> damped = jtj;
      damped.diagonal() *= 1.0 + lambda;
      const Eigen::Matrix<double, 6, 1> step = damped.ldlt().solve(-jtr);
      if (!step.allFinite()) {
        lambda *= 10.0;
        continue;
      }
      const glm::dvec3 omega(step(0), step(1), step(2));
      const double angle = glm::length(omega);
      const glm::dmat3 turn = angle > 0.0
                                  ? glm::dmat3(glm::rotate(glm::dmat4(1.0), angle, omega / angle))
                                  : glm::dmat3(1.0);
      Candidate trial;
      trial.rotation = turn * out.rotation;
      trial.translation = out.translation + glm::dvec3(step(3), step(4), step(5));
      trial.error = reprojectionError(objects, images, n, k, trial.rotation, trial.translation);
      if (trial.error < out.error) {
        // A relative gain below 1e-8 of the squared error moves the pose by
        // far less than the noise: stop.
        const bool converged = out.error - trial.error < 1e-8 * out.error;
        out = trial;
        lambda = std::max(lambda * 0.1, 1e-12);
        improved = true;
        if (converged) return true;
      } else {
        lambda *= 10.0;
      }
    }
    if (!improved) break;
  }
  return std::isfinite(out.error);
}

}  // namespace

namespace detail {

scene::Mvp toCvMvp(const scene::Mvp& mvp) {
  scene::Mvp cv = mvp;
  glm::mat4 flip(1.0f);
  flip[2][2] = -1.0f;
  cv.view = flip * mvp.view;
  cv.inverseView = glm::inverse(cv.view);
  return cv;
}

std::array<double, 9> toCvCalibration(const glm::mat4& p) {
  // p[c][r] is row r, column c.
  return {p[0][0], p[1][0], -p[2][0],  //
          p[0][1], p[1][1], -p[2][1],  //
          p[0][3], p[1][3], -p[2][3]};
}

float calcResidual(const PointPair& pair, const scene::Mvp& mvp) {
  const glm::vec4 q = mvp.projection * mvp.view * mvp.model * glm::vec4(pair.objectPoint(), 1.0f);
  const glm::vec2 e(q.x / q.w - pair.imagePoint().x, q.y / q.w - pair.imagePoint().y);
  return glm::length(e);
}

}  // namespace detail

namespace {

bool epnpInputUsable(const std::vector<PointPair>& pairs, const scene::Mvp& mvp) {
  return pairs.size() >= EPNP_MIN_PAIRS && detail::allFinite(pairs) &&
         detail::allFinite(mvp.model) && detail::allFinite(mvp.view) &&
         detail::allFinite(mvp.projection);
}

// The pairs of one pose as the closed forms take them: the object points in
// the current OpenCV camera frame (so that EPnP returns the correction D of
// the current pose), the image points, the camera matrix and the points'
// scatter.
struct PoseInput {
  PoseInput(const std::vector<PointPair>& pairs, const scene::Mvp& mvp)
      : cvMvp(detail::toCvMvp(mvp)),
        w(cvMvp.view * mvp.model),  // object -> current OpenCV camera frame
        objects(pairs.size()),
        images(pairs.size()),
        k(detail::toCvCalibration(mvp.projection)) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      objects[i] = glm::dvec3(w * glm::vec4(pairs[i].objectPoint(), 1.0f));
      images[i] = glm::dvec2(pairs[i].imagePoint());
    }
    scatter = detail::scatterOf(objects.data(), objects.size());
  }
  std::size_t size() const { return objects.size(); }

  scene::Mvp cvMvp;
  glm::mat4 w;
  detail::SmallBuffer<glm::dvec3, detail::INLINE_POINTS> objects;
  detail::SmallBuffer<glm::dvec2, detail::INLINE_POINTS> images;
  std::array<double, 9> k;
  detail::PointScatter scatter;
};

// EPnP's outcome as a candidate with its reprojection error (infinite when
// EPnP refused the points).
Candidate epnpCandidate(const PoseInput& in, bool solved, const glm::dmat3& rotation,
                        const glm::dvec3& translation) {
  Candidate out;
  if (!solved) return out;
  out.rotation = rotation;
  out.translation = translation;
  out.error = reprojectionError(in.objects.data(), in.images.data(), in.size(), in.k, rotation,
                                translation);
  return out;
}

// After EPnP (its candidate `best`): on (near-)planar sets IPPE competes with
// it on the points moved onto their best-fit plane (its pose judged on the
// points as they are), SQPnP steps in when both fail, and the smallest
// reprojection error wins; then the optional refinement and the model.
glm::mat4 finishPose(const PoseInput& in, const scene::Mvp& mvp, Candidate best,
                     SolveStatus* status, bool refine) {
  const std::size_t n = in.size();
  const glm::dvec3* objects = in.objects.data();
  const glm::dvec2* images = in.images.data();
  const std::array<double, 9>& k = in.k;
  Candidate candidate;
  if (!(in.scatter.thickness > NEAR_PLANAR_SPREAD_RATIO)) {
    // IPPE on the points' projection onto their best-fit plane; both of its
    // poses are judged on the points as they are.
    std::array<detail::PlanarPose, 2> planar;
    if (detail::ippe(objects, images, n, k, in.scatter.centroid, in.scatter.axes[2], planar)) {
      for (const detail::PlanarPose& pose : planar) {
        candidate.rotation = pose.rotation;
        candidate.translation = pose.translation;
        candidate.error =
            reprojectionError(objects, images, n, k, candidate.rotation, candidate.translation);
        if (candidate.error < best.error) best = candidate;
      }
    }
    if (!std::isfinite(best.error) &&
        opencvPose(objects, images, n, k, cv::SOLVEPNP_SQPNP, candidate))
      best = candidate;
  }
  // Neither EPnP nor IPPE minimises the reprojection error itself: a few
  // Levenberg-Marquardt steps on it finish the winner (on five points this
  // brings EPnP's share of poses more than 2 degrees off from 1.5 % to that
  // of SQPnP, 0.4 %, for a few microseconds).
  if (refine && std::isfinite(best.error) &&
      refineReprojection(objects, images, n, k, best, candidate) && candidate.error < best.error)
    best = candidate;
  if (!std::isfinite(best.error)) {
    setStatus(status, SolveStatus::Failed);
    return mvp.model;
  }
  glm::mat4 d(1.0f);
  for (int c = 0; c < 3; ++c) d[c] = glm::vec4(glm::vec3(best.rotation[c]), 0.0f);
  d[3] = glm::vec4(glm::vec3(best.translation), 1.0f);
  const glm::mat4 model = in.cvMvp.inverseView * d * in.w;
  if (!detail::allFinite(model)) {
    setStatus(status, SolveStatus::Failed);
    return mvp.model;
  }
  setStatus(status, SolveStatus::Solved);
  return model;
}

glm::mat4 epnpPose(const std::vector<PointPair>& pairs, const scene::Mvp& mvp, SolveStatus* status,
                   bool refine) {
  if (!epnpInputUsable(pairs, mvp)) {
    setStatus(status, SolveStatus::BadInput);
    return mvp.model;
  }
  const PoseInput in(pairs, mvp);
  glm::dmat3 rotation(1.0);
  glm::dvec3 translation(0.0);
  const bool solved = detail::epnp(in.objects.data(), in.images.data(), in.size(), in.k, in.scatter,
                                   rotation, translation);
  return finishPose(in, mvp, epnpCandidate(in, solved, rotation, translation), status, refine);
}

}  // namespace

glm::mat4 solveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                    SolveStatus* status) {
  return epnpPose(pairs, mvp, status, /*refine=*/true);
}

namespace detail {

glm::mat4 solveEPnPUnrefined(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                             SolveStatus* status) {
  return epnpPose(pairs, mvp, status, /*refine=*/false);
}

void solveEPnPUnrefinedPair(const std::vector<PointPair>& first,
                            const std::vector<PointPair>& second, const scene::Mvp& mvp,
                            std::array<glm::mat4, 2>& models, std::array<SolveStatus, 2>& status) {
  if (!epnpInputUsable(first, mvp) || !epnpInputUsable(second, mvp)) {
    models[0] = epnpPose(first, mvp, &status[0], /*refine=*/false);
    models[1] = epnpPose(second, mvp, &status[1], /*refine=*/false);
    return;
  }
  const PoseInput inFirst(first, mvp);
  const PoseInput inSecond(second, mvp);
  std::array<EpnpProblem, 2> problems;
  const PoseInput* inputs[2] = {&inFirst, &inSecond};
  for (int j = 0; j < 2; ++j) {
    problems[j].objectPoints = inputs[j]->objects.data();
    problems[j].imagePoints = inputs[j]->images.data();
    problems[j].n = inputs[j]->size();
    problems[j].camera = &inputs[j]->k;
    problems[j].scatter = &inputs[j]->scatter;
  }
  epnpPair(problems);
  for (int j = 0; j < 2; ++j)
    models[j] = finishPose(*inputs[j], mvp,
                           epnpCandidate(*inputs[j], problems[j].solved, problems[j].rotation,
                                         problems[j].translation),
                           &status[j], /*refine=*/false);
}

}  // namespace detail

glm::mat4 solveP1P(const PointPair& pair, const scene::Mvp& mvp) {
  if (!finitePair(pair)) return mvp.model;
  const glm::mat4 mv = mvp.view * mvp.model;
  const glm::vec4 c = mv * glm::vec4(pair.objectPoint(), 1.0f);
  const glm::vec3 d = viewingRay(mvp.projection, pair.imagePoint());
  // A ray parallel to the image plane has no point at the pin's depth.
  if (!math::allFinite(d) || !(std::abs(d.z) > DEGENERATE_RELATIVE)) return mvp.model;
  const glm::vec3 target = d * (c.z / d.z);
  const glm::mat4 t = glm::translate(glm::mat4(1.0f), target - glm::vec3(c));
  const glm::mat4 model = mvp.inverseView * t * mv;
  return detail::allFinite(model) ? model : mvp.model;
}

glm::mat4 solveP2P(PointPair a, PointPair b, const scene::Mvp& mvp) {
  if (!finitePair(a) || !finitePair(b)) return mvp.model;
  // b becomes the anchor: the pair with the smaller current error.
  if (detail::calcResidual(b, mvp) > detail::calcResidual(a, mvp)) std::swap(a, b);

  const glm::mat4 mv = mvp.view * mvp.model;
  const glm::vec3 anchor(mv * glm::vec4(b.objectPoint(), 1.0f));
  const float anchorLength = glm::length(anchor);
  if (!(anchorLength > 0.0f) || !std::isfinite(anchorLength)) return solveP1P(a, mvp);
  const glm::vec3 n = anchor / anchorLength;
  const glm::vec3 pointA(mv * glm::vec4(a.objectPoint(), 1.0f));
  const float lengthA = glm::length(pointA);

  // The part of A along the anchor's line of sight, and the rest.
  const float m = glm::dot(pointA, n);
  const glm::vec3 projA = m * n;
  const glm::vec3 perpA = pointA - projA;
  const float perpALength = glm::length(perpA);

  // The point of a's viewing ray at the same distance along n.
  const glm::vec3 dA = viewingRay(mvp.projection, a.imagePoint());
  const float along = glm::dot(n, dA);
  if (!math::allFinite(dA) || !(m > DEGENERATE_RELATIVE * lengthA) || !(along > DEGENERATE_RELATIVE) ||
      !(perpALength > DEGENERATE_RELATIVE * lengthA)) {
    // A on (or behind) the anchor's line of sight: no rotation about that
    // line moves it; put a on its ray by translation instead.
    return solveP1P(a, mvp);
  }
  const glm::vec3 targetPoint = (m / along) * dA;
  const glm::vec3 perpT = targetPoint - projA;
  const float perpTLength = glm::length(perpT);
  if (!(perpTLength > DEGENERATE_RELATIVE * glm::length(targetPoint))) {
    // The pin sits on the anchor's viewing ray: the slide would be unbounded.
    return mvp.model;
  }

  // Signed angle from perpA to perpT about n (both are perpendicular to n).
  const glm::vec3 uA = perpA / perpALength;
  const glm::vec3 uT = perpT / perpTLength;
  const float angle = std::atan2(glm::dot(glm::cross(uA, uT), n), glm::dot(uA, uT));
  const float shift = (perpALength / perpTLength - 1.0f) * m;
  const glm::mat4 r = glm::rotate(glm::mat4(1.0f), angle, n);
  const glm::mat4 t = glm::translate(glm::mat4(1.0f), n * shift);
  const glm::mat4 model = mvp.inverseView * t * r * mv;
  return detail::allFinite(model) ? model : mvp.model;
}

}  // namespace cn::pnp
