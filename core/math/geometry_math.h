#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/math/finite.h"

// Small stateless geometry shared by the whole system.
//
// Conventions: GLM matrices are column-major, m[c][r] is column c, row r, and
// a point p is moved as the column vector M * (p, 1). The translation of a
// pose matrix is (m[3][0], m[3][1], m[3][2]); its projective row is
// (m[0][3], m[1][3], m[2][3], m[3][3]). Angles are radians; Euler angles
// (x, y, z) stand for R = Rz(z) * Ry(y) * Rx(x), i.e. about x first.
namespace math {

// A ray; nothing here normalises the direction.
struct Ray {
  glm::vec3 origin{0.0f};
  glm::vec3 direction{0.0f};
};

// A plane through `point` with normal `normal` (any length).
struct Plane {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f};
};

// Weights of red, green and blue in a grey value (Rec. 709 luma).
inline constexpr float RGB_TO_GRAY_COEFFS[3] = {0.212656f, 0.715158f, 0.072186f};

template <typename T>
using Vec3T = glm::vec<3, T, glm::defaultp>;
template <typename T>
using Mat4T = glm::mat<4, 4, T, glm::defaultp>;

namespace detail {

// True when M has no projective part: |m[0][3]|, |m[1][3]|, |m[2][3]| and
// |m[3][3] - 1| are all strictly below 1e-6. Instantiated for float.
template <typename T>
bool noProjectionTransformation(const Mat4T<T>& m);

}  // namespace detail

// M * (p, 1) divided by its w. Always divides, for affine matrices too; w = 0
// is not tested. Instantiated for float.
template <typename T>
Vec3T<T> transform(const Vec3T<T>& p, const Mat4T<T>& m);

// v rounded to the nearest float, returned as double. The float value is
// pinned in a register, because GCC 12 at -O2 and above, when it vectorises
// two neighbouring (double)(float)v conversions together, drops the pair and
// keeps v unrounded; a plain cast is not enough wherever two such values are
// built side by side.
inline double roundToFloat(double v) {
  float f = static_cast<float>(v);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
  asm("" : "+x"(f));
#elif defined(__GNUC__)
  asm("" : "+m"(f));
#endif
  return static_cast<double>(f);
}

// x, y, z of M * (p, 1), never divided. Instantiated for float and double;
// the double instance rounds each result to single precision before it
// returns it as double.
template <typename T>
Vec3T<T> transformNoDiv(const Vec3T<T>& p, const Mat4T<T>& m);

// Replaces every point by M * (p, 1): without division when M has no
// projective part (tested once), with division otherwise.
void transformPointsInPlace(std::vector<glm::vec3>& points, const glm::mat4& m);

// T(translation) * Rz * Ry * Rx, built through the quaternion of the angles.
// Instantiated for float and double.
template <typename T>
Mat4T<T> toMat4(const Vec3T<T>& eulerAngles, const Vec3T<T>& translation);

// The same with first = Euler angles, second = translation. Float only.
template <typename T>
Mat4T<T> toMat4(const std::pair<Vec3T<T>, Vec3T<T>>& anglesAndTranslation);

// Quaternion of the upper 3x3 (largest-candidate method, not normalised
// afterwards: pass matrices without scale) and the translation. Float only.
template <typename T>
std::pair<glm::qua<T, glm::defaultp>, Vec3T<T>> toQuatAndTranslation(const Mat4T<T>& m);

// Euler angles (x, z in [-pi, pi], y in [-pi/2, pi/2]) and translation of a
// pose matrix; toMat4 of the result rebuilds the rotation. Float only.
template <typename T>
std::pair<Vec3T<T>, Vec3T<T>> toEulerAnglesAndTranslation(const Mat4T<T>& m);

// `angles` with each component moved by a multiple of 2*pi so that it lies
// within pi of the same component of `reference` (a difference of exactly +pi
// becomes -pi and -pi becomes +pi). Keeps keyed rotations continuous.
glm::vec3 unbreakRotation(const glm::vec3& reference, const glm::vec3& angles);

// Perspective projection: m[0][0] = 2a, m[1][1] = 2ab,
// m[2][2] = -(far + near) / (far - near), m[2][3] = -1,
// m[3][2] = -2 far near / (far - near), every other element 0.
glm::mat4 projMat(float a, float b, float near, float far);

// Normalised device coordinates to pixels, one scale (width / 2) for both
// axes: (0, 0) goes to (width / 2, height / 2), x = +-1 to the left and right
// edges, y covers +-height / width.
glm::mat4 toFormat(float width, float height);

// Ray from the origin through inverse(M) * (p, 0, 1), divided by w. With a
// projection matrix and a point in normalised device coordinates this is the
// viewing ray in camera space.
Ray createCameraRay(const glm::mat4& m, const glm::vec2& point);

// Intersection of the ray's line with the plane. Neither a parallel ray nor a
// crossing behind the origin is tested.
glm::vec3 intersect(const Plane& plane, const Ray& ray);

// Intersects the ray's line with the triangle's plane, writes the crossing to
// `out` in every case and returns whether it lies inside the triangle (edges
// included). A crossing behind the ray's origin counts as a hit.
bool intersectTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                       glm::vec3& out);

// Point in polygon by a fan of triangles from the first vertex, each judged
// along its own normal (the point need not lie in the plane). Edges count as
// inside; fewer than three vertices contain nothing.
bool isInside(const glm::vec3& p, const std::vector<glm::vec3>& polygon);

// Point in polygon by the signs of the edge cross products, with a relative
// tolerance of 1e-6. Either winding; exact for convex polygons; edges and
// vertices are inside; an empty polygon contains every point.
bool isInside(const glm::vec2& p, const std::vector<glm::vec2>& polygon);

// True when the polygon's signed area (y up) is not positive: clockwise,
// degenerate or empty polygons are back faces.
bool isBackFace(const std::vector<glm::vec2>& polygon);

// Unit normal by Newell's method. A polygon of zero area gives non-finite
// components.
glm::vec3 calculatePolygonNormal(const std::vector<glm::vec3>& polygon);

// Removes every point exactly equal to its predecessor, then the last point
// when more than one remain and it equals the first.
void removeDuplicates(std::vector<glm::vec3>& points);

}  // namespace math
