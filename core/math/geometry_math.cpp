/*
 * Converts between rotations and matrices, builds projections and camera rays, and tests points,
 * rays and polygons, keeping no state between calls. Matrices are indexed column first and act on
 * column vectors, so m[3] holds the translation. Euler angles become a matrix by way of a
 * quaternion in toMat4 and return by way of toQuatAndTranslation, so the signs in these functions
 * must change together. One triangle test serves both intersectTriangle and the vec3 polygon test.
 * Templates are defined here, so other files can link only to the instances named explicitly.
 */
#include "core/math/geometry_math.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace math {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// Inside test of a triangle judged along its own normal n: the three edge
// cross products projected on n all share one sign (zero allowed, with a
// tolerance relative to their spread). A degenerate triangle (n = 0) contains
// every point.
bool isInsideTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b,
                      const glm::vec3& c) {
  // The part of p along n drops out of the products, so p is judged by its projection onto the
  // triangle's plane. Inside points give values of zero or less for either winding, since n flips
  // together with the edges.
  const glm::vec3 n = glm::cross(c - a, b - a);
  const float s1 = glm::dot(glm::cross(b - a, p - a), n);
  const float s2 = glm::dot(glm::cross(c - b, p - b), n);
  const float s3 = glm::dot(glm::cross(a - c, p - c), n);
  const float hi = std::max({0.0f, s1, s2, s3});
  const float lo = std::min({0.0f, s1, s2, s3});
  const float tol = 1e-6f * (hi - lo);
  return hi <= tol || lo >= -tol;
}

// b moved by a multiple of 2*pi to lie within pi of the reference a. k is
// |d| rounded to the nearest multiple of 2*pi (ties upward), then given d's
// sign.
float unbreakAngle(float a, float b) {
  const float d = b - a;
  const float ad = std::fabs(d);
  // For a = 3 and b = -3, ad is 6, fmod(9.1416, 6.2832) is 2.8584 and k is 6.2832; d is negative,
  // so k becomes -6.2832 and the result is 3.2832.
  float k = ad - std::fmod(ad + kPi, kTwoPi) + kPi;
  if (std::signbit(k) != std::signbit(d)) k = -k;
  return b - k;
}

}  // namespace

namespace detail {

// True when the bottom row is (0, 0, 0, 1) within eps, which is what lets transformPointsInPlace
// leave out the division by w.
template <typename T>
bool noProjectionTransformation(const Mat4T<T>& m) {
  const T eps = static_cast<T>(1e-6f);
  return std::abs(m[0][3]) < eps && std::abs(m[1][3]) < eps && std::abs(m[2][3]) < eps &&
         std::abs(m[3][3] - T(1)) < eps;
}

template bool noProjectionTransformation<float>(const glm::mat4&);

}  // namespace detail

// Dividing by w makes this right for projections too; a point that m sends to w = 0 has no finite
// image.
template <typename T>
Vec3T<T> transform(const Vec3T<T>& p, const Mat4T<T>& m) {
  const glm::vec<4, T, glm::defaultp> v = m * glm::vec<4, T, glm::defaultp>(p, T(1));
  return Vec3T<T>(v.x / v.w, v.y / v.w, v.z / v.w);
}

template glm::vec3 transform<float>(const glm::vec3&, const glm::mat4&);

template <typename T>
Vec3T<T> transformNoDiv(const Vec3T<T>& p, const Mat4T<T>& m) {
  const glm::vec<4, T, glm::defaultp> v = m * glm::vec<4, T, glm::defaultp>(p, T(1));
  // The results are rounded to single precision for both instances; a no-op
  // for float.
  if constexpr (std::is_same_v<T, float>) {
    return Vec3T<T>(v);
  } else {
    return Vec3T<T>(roundToFloat(v.x), roundToFloat(v.y), roundToFloat(v.z));
  }
}

template glm::vec3 transformNoDiv<float>(const glm::vec3&, const glm::mat4&);
template glm::dvec3 transformNoDiv<double>(const glm::dvec3&, const glm::dmat4&);

// The matrix is checked once for the whole list, not per point, and then decides which transform
// they all take.
void transformPointsInPlace(std::vector<glm::vec3>& points, const glm::mat4& m) {
  if (detail::noProjectionTransformation(m)) {
    for (auto& p : points) p = transformNoDiv(p, m);
  } else {
    for (auto& p : points) p = transform(p, m);
  }
}

// Angles are in radians and the rotation is Rz * Ry * Rx: x turns first, z last, then the
// translation is added. Angles (0, 0, pi/2) give qw = qz = 0.7071, hence m[0][0] = 0 and m[0][1] =
// 1: the x axis turns onto y.
template <typename T>
Mat4T<T> toMat4(const Vec3T<T>& eulerAngles, const Vec3T<T>& translation) {
  const T half = T(0.5);
  const T cx = std::cos(eulerAngles.x * half), sx = std::sin(eulerAngles.x * half);
  const T cy = std::cos(eulerAngles.y * half), sy = std::sin(eulerAngles.y * half);
  const T cz = std::cos(eulerAngles.z * half), sz = std::sin(eulerAngles.z * half);
  const T qw = cx * cy * cz + sx * sy * sz;
  const T qx = sx * cy * cz - cx * sy * sz;
  const T qy = cx * sy * cz + sx * cy * sz;
  const T qz = cx * cy * sz - sx * sy * cz;

  Mat4T<T> m(T(1));
  m[0][0] = T(1) - T(2) * (qy * qy + qz * qz);
  m[0][1] = T(2) * (qx * qy + qw * qz);
  m[0][2] = T(2) * (qx * qz - qw * qy);
  m[1][0] = T(2) * (qx * qy - qw * qz);
  m[1][1] = T(1) - T(2) * (qx * qx + qz * qz);
  m[1][2] = T(2) * (qy * qz + qw * qx);
  m[2][0] = T(2) * (qx * qz + qw * qy);
  m[2][1] = T(2) * (qy * qz - qw * qx);
  m[2][2] = T(1) - T(2) * (qx * qx + qy * qy);
  m[0][3] = m[1][3] = m[2][3] = T(0);
  m[3] = glm::vec<4, T, glm::defaultp>(translation, T(1));
  return m;
}

template glm::mat4 toMat4<float>(const glm::vec3&, const glm::vec3&);
template glm::dmat4 toMat4<double>(const glm::dvec3&, const glm::dvec3&);

template <typename T>
Mat4T<T> toMat4(const std::pair<Vec3T<T>, Vec3T<T>>& anglesAndTranslation) {
  return toMat4<T>(anglesAndTranslation.first, anglesAndTranslation.second);
}

template glm::mat4 toMat4<float>(const std::pair<glm::vec3, glm::vec3>&);

// The upper 3x3 part must be a pure rotation, as scale or shear would distort the candidates.
template <typename T>
std::pair<glm::qua<T, glm::defaultp>, Vec3T<T>> toQuatAndTranslation(const Mat4T<T>& m) {
  // Candidates 4q^2 - 1 for w, x, y, z; a later one wins only when strictly
  // greater, so ties keep the earlier component.
  const T candidates[4] = {m[0][0] + m[1][1] + m[2][2], m[0][0] - m[1][1] - m[2][2],
                           m[1][1] - m[0][0] - m[2][2], m[2][2] - m[0][0] - m[1][1]};
  int biggest = 0;
  for (int i = 1; i < 4; ++i)
    if (candidates[i] > candidates[biggest]) biggest = i;

  // The squares of a unit quaternion sum to 1, so its largest component is at least 0.5 and the
  // division is well conditioned. Identity gives candidates 3, -1, -1, -1, so big = 1 and mult =
  // 0.25.
  const T big = std::sqrt(candidates[biggest] + T(1)) * T(0.5);
  const T mult = T(0.25) / big;
  T qw = 0, qx = 0, qy = 0, qz = 0;
  switch (biggest) {
    case 0:
      qw = big;
      qx = (m[1][2] - m[2][1]) * mult;
      qy = (m[2][0] - m[0][2]) * mult;
      qz = (m[0][1] - m[1][0]) * mult;
      break;
    case 1:
      qx = big;
      qw = (m[1][2] - m[2][1]) * mult;
      qy = (m[0][1] + m[1][0]) * mult;
      qz = (m[2][0] + m[0][2]) * mult;
      break;
    case 2:
      qy = big;
      qw = (m[2][0] - m[0][2]) * mult;
      qx = (m[0][1] + m[1][0]) * mult;
      qz = (m[1][2] + m[2][1]) * mult;
      break;
    default:
      qz = big;
      qw = (m[0][1] - m[1][0]) * mult;
      qx = (m[2][0] + m[0][2]) * mult;
      qy = (m[1][2] + m[2][1]) * mult;
      break;
  }
  // glm::qua's constructor takes (w, x, y, z).
  return {glm::qua<T, glm::defaultp>(qw, qx, qy, qz), Vec3T<T>(m[3][0], m[3][1], m[3][2])};
}

template std::pair<glm::quat, glm::vec3> toQuatAndTranslation<float>(const glm::mat4&);

template <typename T>
std::pair<Vec3T<T>, Vec3T<T>> toEulerAnglesAndTranslation(const Mat4T<T>& m) {
  const auto [q, translation] = toQuatAndTranslation<T>(m);
  const T qw = q.w, qx = q.x, qy = q.y, qz = q.z;

  const T z = std::atan2(T(2) * (qx * qy + qw * qz), qw * qw + qx * qx - qy * qy - qz * qz);
  // The argument is the sine of y; rounding can push it just past 1, where asin would return NaN,
  // hence the clamp. y therefore stays within a quarter turn of zero, and larger input angles
  // return as an equivalent triple.
  const T y = std::asin(std::clamp(T(-2) * (qx * qz - qw * qy), T(-1), T(1)));
  const T yArg = T(2) * (qy * qz + qw * qx);
  const T xArg = qw * qw - qx * qx - qy * qy + qz * qz;
  // At gimbal lock both arguments vanish; the angle about x then follows
  // from the quaternion's x and w alone.
  const T x = (yArg == T(0) && xArg == T(0)) ? T(2) * std::atan2(qx, qw) : std::atan2(yArg, xArg);
  return {Vec3T<T>(x, y, z), translation};
}

template std::pair<glm::vec3, glm::vec3> toEulerAnglesAndTranslation<float>(const glm::mat4&);

// Each axis is shifted by whole turns on its own, so the rotation stays the same while its angles
// run on smoothly from the reference.
glm::vec3 unbreakRotation(const glm::vec3& reference, const glm::vec3& angles) {
  return {unbreakAngle(reference.x, angles.x), unbreakAngle(reference.y, angles.y),
          unbreakAngle(reference.z, angles.z)};
}

// The view looks along negative z: m[2][3] makes w = -z, and depths near and far map to -1 and 1.
// With near = 1 and far = 3, m[2][2] = -2 and m[3][2] = -3, so z = -3 gives 3 / 3 = 1. near and
// far must differ.
glm::mat4 projMat(float a, float b, float near, float far) {
  glm::mat4 m(0.0f);
  m[0][0] = 2.0f * a;
  m[1][1] = 2.0f * a * b;
  m[2][2] = -(far + near) / (far - near);
  m[2][3] = -1.0f;
  m[3][2] = -2.0f * far * near / (far - near);
  return m;
}

// Both axes scale by half the width, which keeps proportions: x from -1 to 1 spans the width,
// while y spans the height from -height/width to height/width. For 1920 x 1080, y = 0.5625 lands
// on 1080.
glm::mat4 toFormat(float width, float height) {
  glm::mat4 m(0.0f);
  m[0][0] = width / 2.0f;
  m[1][1] = width / 2.0f;
  m[2][2] = 1.0f;
  m[3][0] = width / 2.0f;
  m[3][1] = height / 2.0f;
  m[3][3] = 1.0f;
  return m;
}

// The ray starts at the origin of the space that m maps from, and m must be invertible. The
// direction is not normalised: t = 1 is the point that m sends to the given x and y at depth 0.
Ray createCameraRay(const glm::mat4& m, const glm::vec2& point) {
  const glm::vec4 v = glm::inverse(m) * glm::vec4(point.x, point.y, 0.0f, 1.0f);
  Ray ray;
  ray.origin = glm::vec3(0.0f);
  ray.direction = glm::vec3(v.x, v.y, v.z) / v.w;
  return ray;
}

// Solves dot(origin + t * direction - point, normal) = 0, so neither vector needs unit length. The
// ray must not run parallel to the plane, and a negative t yields a point behind the origin.
glm::vec3 intersect(const Plane& plane, const Ray& ray) {
  const float t =
      -glm::dot(ray.origin - plane.point, plane.normal) / glm::dot(ray.direction, plane.normal);
  return ray.origin + t * ray.direction;
}

// out is written before the inside test, so it also changes when the result is false. Hits behind
// the origin count as well.
bool intersectTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                       glm::vec3& out) {
  const glm::vec3 n = glm::cross(c - a, b - a);
  const float t = -glm::dot(ray.origin - a, n) / glm::dot(ray.direction, n);
  out = ray.origin + t * ray.direction;
  return isInsideTriangle(out, a, b, c);
}

// Splits the polygon into a fan around its first vertex, which suits convex outlines. Writing i +
// 2 < size avoids unsigned wrap-around, and fewer than three points yield false.
bool isInside(const glm::vec3& p, const std::vector<glm::vec3>& polygon) {
  for (std::size_t i = 0; i + 2 < polygon.size(); ++i)
    if (isInsideTriangle(p, polygon[0], polygon[i + 1], polygon[i + 2])) return true;
  return false;
}

// For a convex polygon of either winding, p is inside when it lies on the same side of every edge;
// points on an edge count as inside.
bool isInside(const glm::vec2& p, const std::vector<glm::vec2>& polygon) {
  float hi = 0.0f;
  float lo = 0.0f;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec2& vi = polygon[i];
    const glm::vec2& vj = polygon[(i + 1) % n];
    const float s = (vj.x - vi.x) * (p.y - vi.y) - (vj.y - vi.y) * (p.x - vi.x);
    hi = std::max(hi, s);
    lo = std::min(lo, s);
  }
  const float tol = 1e-6f * (hi - lo);
  return hi <= tol || lo >= -tol;
}

// The sum is twice the signed area, positive for counter-clockwise order with y up: the unit
// square gives 2. Clockwise and zero-area polygons count as back faces.
bool isBackFace(const std::vector<glm::vec2>& polygon) {
  float twiceArea = 0.0f;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec2& vi = polygon[i];
    const glm::vec2& vj = polygon[(i + 1) % n];
    twiceArea += (vi.x - vj.x) * (vi.y + vj.y);
  }
  return twiceArea <= 0.0f;
}

// Newell's method: summing over all edges tolerates collinear vertices and slight bends. The
// normal faces the side from which the vertices run counter-clockwise; the area must not be zero.
glm::vec3 calculatePolygonNormal(const std::vector<glm::vec3>& polygon) {
  glm::vec3 n(0.0f);
  const std::size_t count = polygon.size();
  for (std::size_t i = 0; i < count; ++i) {
    const glm::vec3& p = polygon[i];
    const glm::vec3& q = polygon[(i + 1) % count];
    n.x += (p.y - q.y) * (p.z + q.z);
    n.y += (p.z - q.z) * (p.x + q.x);
    n.z += (p.x - q.x) * (p.y + q.y);
  }
  return n / glm::length(n);
}

// Only neighbours that compare exactly equal are merged, then a last point that repeats the first
// is dropped: A A B A becomes A B. One pop is enough because unique has already made the last two
// points differ.
void removeDuplicates(std::vector<glm::vec3>& points) {
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() > 1 && points.back() == points.front()) points.pop_back();
}

}  // namespace math
