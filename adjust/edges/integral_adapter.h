#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec3.hpp>

namespace edges {

// The caller's judgement of a pose: whether the object may be placed with
// this model matrix (object to world). Called only from the thread that
// runs the search.
class PositionTest {
 public:
  virtual bool isAcceptable(const glm::mat4& model) const = 0;
  // Whether a refinement step may end at this pose, for refinements that
  // walk from the start (the Gauss-Newton one): by default the same test;
  // a test that bounds a search on both sides of the start may allow every
  // pose it finds no worse here.
  virtual bool allowsStep(const glm::mat4& model) const { return isAcceptable(model); }
  // The object-frame points whose image positions the test holds (the
  // tracked features), none by default. Where the edges constrain the pose
  // far less than these points' image positions do (a turn about a
  // symmetry axis), the Gauss-Newton refinement keeps the pose it started
  // from (EdgeGaussNewtonOptions::weakShare); without them it weighs the
  // mesh's own points so.
  virtual const std::vector<glm::vec3>& heldPoints() const {
    static const std::vector<glm::vec3> none;
    return none;
  }
  virtual ~PositionTest() = default;
};

namespace details {

// Default rotation scale and bound-search limit of the angles, radians.
inline constexpr double ROTATION_LIMIT_SIZE = 0.5235987755982988;  // pi / 6
// Half-width of the search box of the normalised parameters.
inline constexpr double RELATIVE_LIMIT_SIZE = 1.0;

// Connects the six normalised search parameters with an edge score.
//
// Parameters (each meant to stay within [-1, 1]): 0-2 offsets of pitch, yaw
// and roll of the start pose in camera space, in units of rotationScale
// radians; 3-4 offsets of the camera-space x and y translation in units of
// translationScale; 5 offset of the depth in units of depthScale. All zeros
// is the start pose. The object's scale is the length of the start model's
// first column, applied uniformly.
//
// T is any calculator with `double operator()(mat4 modelView, mat4
// projection) const`; it is not owned and must outlive the adapter. Every
// operation is const and allocation-free: one adapter serves many threads.
template <typename T>
class IntegralAdapter {
 public:
  IntegralAdapter(const T& calc, const glm::mat4& model, const glm::mat4& view,
                  const glm::mat4& proj, double mult, double rotScale, double transScale,
                  double depthScl)
      : calculator(&calc),
        multiplier(mult),
        rotationScale(rotScale),
        translationScale(transScale),
        depthScale(depthScl),
        inverseView(glm::inverse(view)),
        projection(proj) {
    const float s = glm::length(glm::vec3(model[0]));
    // A model without scale (zero first column) cannot be normalised; it is
    // kept as it is (scale 1) so that the adapter stays finite.
    const float inv = (s > 0.0f && std::isfinite(s)) ? 1.0f / s : 1.0f;
    glm::mat4 normalised = model;
    for (int c = 0; c < 3; ++c) normalised[c] *= inv;
    const glm::mat4 mv = view * normalised;
    const float sc = (s > 0.0f && std::isfinite(s)) ? s : 1.0f;
    scale = glm::vec3(sc);
    const glm::quat q = glm::quat_cast(glm::mat3(mv));
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    const float py = 2.0f * (y * z + w * x), px = w * w - x * x - y * y + z * z;
    const float pitch = (px == 0.0f && py == 0.0f) ? 2.0f * std::atan2(x, w) : std::atan2(py, px);
    const float yaw = std::asin(glm::clamp(-2.0f * (x * z - w * y), -1.0f, 1.0f));
    const float roll = std::atan2(2.0f * (x * y + w * z), w * w + x * x - y * y - z * z);
    startAngles = glm::dvec3(pitch, yaw, roll);
    startTranslation = glm::dvec3(mv[3][0], mv[3][1], mv[3][2]);
  }

  // The model-view matrix of a parameter vector (six doubles).
  glm::mat4 makeModelViewMat(const double* p) const {
    const float pitch = static_cast<float>(startAngles.x + p[0] * rotationScale);
    const float yaw = static_cast<float>(startAngles.y + p[1] * rotationScale);
    const float roll = static_cast<float>(startAngles.z + p[2] * rotationScale);
    const float cp = std::cos(pitch * 0.5f), sp = std::sin(pitch * 0.5f);
    const float cy = std::cos(yaw * 0.5f), sy = std::sin(yaw * 0.5f);
    const float cr = std::cos(roll * 0.5f), sr = std::sin(roll * 0.5f);
    const float w = cp * cy * cr + sp * sy * sr;
    const float x = sp * cy * cr - cp * sy * sr;
    const float y = cp * sy * cr + sp * cy * sr;
    const float z = cp * cy * sr - sp * sy * cr;
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y),
                     0.0f) *
           scale.x;
    m[1] = glm::vec4(2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x),
                     0.0f) *
           scale.y;
    m[2] = glm::vec4(2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y),
                     0.0f) *
           scale.z;
    m[3] = glm::vec4(static_cast<float>(startTranslation.x + p[3] * translationScale),
                     static_cast<float>(startTranslation.y + p[4] * translationScale),
                     static_cast<float>(startTranslation.z + p[5] * depthScale), 1.0f);
    return m;
  }

  // The model (object-to-world) matrix of a parameter vector.
  glm::mat4 makeModelMat(const double* p) const { return inverseView * makeModelViewMat(p); }

  // multiplier x the calculator's score at the parameters.
  double operator()(const double* p) const {
    return multiplier * (*calculator)(makeModelViewMat(p), projection);
  }

  const T* calculator;
  double multiplier;
  double rotationScale;
  double translationScale;
  double depthScale;
  glm::vec3 scale{1.0f};
  glm::dvec3 startAngles{0.0};
  glm::dvec3 startTranslation{0.0};
  glm::mat4 inverseView{1.0f};
  glm::mat4 projection{1.0f};
};

// A tenth of the mean side of the points' axis-aligned bounding box. An
// empty or non-finite list gives 0.
double calcTranslationLimitSize(const std::vector<glm::vec3>& points);

// Bisection (to 1e-6) along one parameter axis for the first pose, from the
// start towards `limit`, that `test` refuses; `limit` when every tested
// pose passes. The start itself is not tested.
template <typename T>
double findBound(const IntegralAdapter<T>& adapter, const PositionTest& test, std::uint64_t axis,
                 double limit) {
  double p[6] = {0, 0, 0, 0, 0, 0};
  double lo = 0.0, hi = limit;
  while (std::abs(lo - hi) > 1e-6) {
    const double mid = lo + 0.5 * (hi - lo);
    p[axis] = mid;
    if (test.isAcceptable(adapter.makeModelMat(p)))
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// The adapter with multiplier 100 and the parameter scales: without a test
// pi/6, T and 2T (T = calcTranslationLimitSize(points)); with a test, the
// mean half-width of the poses the test accepts along each axis group,
// never beyond those defaults.
template <typename T>
IntegralAdapter<T> createScaledIntegralAdapter(const T& calculator,
                                               const std::vector<glm::vec3>& points,
                                               const glm::mat4& model, const glm::mat4& view,
                                               const glm::mat4& projection,
                                               const PositionTest* test) {
  const double t = calcTranslationLimitSize(points);
  const double r = ROTATION_LIMIT_SIZE;
  if (test == nullptr)
    return IntegralAdapter<T>(calculator, model, view, projection, 100.0, r, t, 2.0 * t);
  const IntegralAdapter<T> unit(calculator, model, view, projection, 100.0, 1.0, 1.0, 1.0);
  const auto b = [&](std::uint64_t axis, double limit) {
    return findBound(unit, *test, axis, limit);
  };
  double rotation = 0.0;
  rotation += b(0, r);
  rotation -= b(0, -r);
  rotation += b(1, r);
  rotation -= b(1, -r);
  rotation += b(2, r);
  rotation -= b(2, -r);
  rotation /= 6.0;
  double translation = b(3, t);
  translation -= b(3, -t);
  translation += b(4, t);
  translation -= b(4, -t);
  translation *= 0.25;
  double depth = b(5, 2.0 * t);
  depth -= b(5, -2.0 * t);
  depth *= 0.5;
  return IntegralAdapter<T>(calculator, model, view, projection, 100.0, rotation, translation,
                            depth);
}

}  // namespace details
}  // namespace edges
