#include "solvers/pnp/closed_form_pose.h"

#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "solvers/pnp/detail/epnp.h"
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

// OpenCV's EPnP, for the configurations our own leaves out (planar points):
// D = [R | t] of its rotation vector and translation.
bool opencvEPnP(const std::vector<glm::dvec3>& objects, const std::vector<glm::dvec2>& images,
                const std::array<double, 9>& k, glm::mat4& d) {
  const int n = static_cast<int>(objects.size());
  cv::Mat objectMat(n, 3, CV_64F);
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
    cv::solvePnP(objectMat, imageMat, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec,
                 /*useExtrinsicGuess=*/true, cv::SOLVEPNP_EPNP);
  } catch (const cv::Exception&) {
    return false;
  }
  const std::vector<double> r = detail::convertToRotationTranslationVec(rvec.val, tvec.val);
  if (!detail::allFinite(r)) return false;
  d = detail::rotationTranslationVecToMatrix(r, /*useRodrigues=*/true);
  return true;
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

glm::mat4 solveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                    SolveStatus* status) {
  if (pairs.size() < EPNP_MIN_PAIRS || !detail::allFinite(pairs) || !detail::allFinite(mvp.model) ||
      !detail::allFinite(mvp.view) || !detail::allFinite(mvp.projection)) {
    setStatus(status, SolveStatus::BadInput);
    return mvp.model;
  }
  const scene::Mvp cvMvp = detail::toCvMvp(mvp);
  const glm::mat4 w = cvMvp.view * mvp.model;  // object -> current OpenCV camera frame

  // The object points in the current camera frame, so that EPnP returns the
  // correction D of the current pose.
  const std::size_t n = pairs.size();
  std::vector<glm::dvec3> objects(n);
  std::vector<glm::dvec2> images(n);
  for (std::size_t i = 0; i < n; ++i) {
    objects[i] = glm::dvec3(w * glm::vec4(pairs[i].objectPoint(), 1.0f));
    images[i] = glm::dvec2(pairs[i].imagePoint());
  }
  const std::array<double, 9> k = detail::toCvCalibration(mvp.projection);
  glm::mat4 d(1.0f);
  glm::dmat3 rotation;
  glm::dvec3 translation;
  if (detail::epnp(objects, images, k, rotation, translation)) {
    for (int c = 0; c < 3; ++c) d[c] = glm::vec4(glm::vec3(rotation[c]), 0.0f);
    d[3] = glm::vec4(glm::vec3(translation), 1.0f);
  } else if (!opencvEPnP(objects, images, k, d)) {
    setStatus(status, SolveStatus::Failed);
    return mvp.model;
  }
  const glm::mat4 model = cvMvp.inverseView * d * w;
  if (!detail::allFinite(model)) {
    setStatus(status, SolveStatus::Failed);
    return mvp.model;
  }
  setStatus(status, SolveStatus::Solved);
  return model;
}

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
