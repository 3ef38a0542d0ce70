#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cn::pnp::detail {

// Storage for `size` elements, inline up to N and on the heap beyond: the
// point buffers of one pose, so that the minimal samples of the sample
// consensus (four to a dozen pairs) allocate nothing. Elements start
// default-constructed; not copyable (data() points into the object).
template <typename T, std::size_t N>
class SmallBuffer {
 public:
  explicit SmallBuffer(std::size_t size) : size_(size) {
    if (size > N) heap_.resize(size);
    data_ = size > N ? heap_.data() : local_.data();
  }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

 private:
  std::size_t size_;
  std::array<T, N> local_;
  std::vector<T> heap_;
  T* data_;
};

// Pairs held inline by the pose solvers' point buffers.
inline constexpr std::size_t INLINE_POINTS = 16;

// The scatter of a point set: its centroid, the eigenvalues of the scatter
// matrix sum_i (p_i - c)(p_i - c)^T (largest first, clamped at 0) and their
// unit eigenvectors, the principal axes (the same order; axes[2] is the
// normal of the best-fit plane), with the signs OpenCV's SVD gives them.
struct PointScatter {
  glm::dvec3 centroid{0.0};
  std::array<glm::dvec3, 3> axes{glm::dvec3(1.0, 0.0, 0.0), glm::dvec3(0.0, 1.0, 0.0),
                                 glm::dvec3(0.0, 0.0, 1.0)};
  std::array<double, 3> eigenvalues{0.0, 0.0, 0.0};
  // Ratio of the smallest to the largest spread (square roots of the
  // extreme eigenvalues), in [0, 1]; 0 for planar and collinear sets, for
  // fewer than two points and for non-finite input.
  double thickness = 0.0;
};
PointScatter scatterOf(const glm::dvec3* points, std::size_t n);

// EPnP (Lepetit, Moreno-Noguer, Fua 2009), the algorithm of OpenCV's
// SOLVEPNP_EPNP: the points are written in barycentric coordinates of four
// control points (centroid and principal axes), whose camera coordinates
// lie in the null space of a 12x12 system; the null-space combinations of
// dimension 1, 2 and 3 are refined by Gauss-Newton on the control-point
// distances, and the one with the smallest reprojection error wins. The
// four smallest eigenvectors of M^T M come from its tridiagonal form by
// eigenvalues alone and inverse iteration (the full eigendecomposition is
// the fallback), so one pose of a handful of points allocates nothing and
// costs a few microseconds.
//
// objectPoints and imagePoints (n of each) in pixels under `camera`
// (row-major 3x3, the OpenCV camera matrix); `scatter` is scatterOf() of
// the object points. Returns false on fewer than four points, a singular
// camera matrix, (near-)planar points (thickness at most
// EPNP_PLANAR_SPREAD_RATIO) or a non-finite result; otherwise the rotation
// (GLM column-major) and translation with camera point = R p + t, camera
// looking along +z.
bool epnp(const glm::dvec3* objectPoints, const glm::dvec2* imagePoints, std::size_t n,
          const std::array<double, 9>& camera, const PointScatter& scatter, glm::dmat3& rotation,
          glm::dvec3& translation);
bool epnp(const std::vector<glm::dvec3>& objectPoints, const std::vector<glm::dvec2>& imagePoints,
          const std::array<double, 9>& camera, glm::dmat3& rotation, glm::dvec3& translation);

// One problem of epnpPair: the arguments of epnp() and its outcome
// (rotation and translation are written only when solved).
struct EpnpProblem {
  const glm::dvec3* objectPoints = nullptr;
  const glm::dvec2* imagePoints = nullptr;
  std::size_t n = 0;
  const std::array<double, 9>* camera = nullptr;
  const PointScatter* scatter = nullptr;
  glm::dmat3 rotation{1.0};
  glm::dvec3 translation{0.0};
  bool solved = false;
};

// epnp() of two problems, their null-space eigenvalue iterations and their
// Gauss-Newton runs stepped together (independent chains of square roots
// and divisions, whose latencies overlap); each outcome is bit for bit that
// of its own epnp() call. The sample consensus solves its minimal samples
// two at a time.
void epnpPair(std::array<EpnpProblem, 2>& problems);

// The eigenvectors of the four smallest eigenvalues of a symmetric 12x12
// matrix (row-major, 144 values), ascending; EPnP's null space. Exposed for
// tests against a full eigendecomposition.
void smallestEigenvectors12(const double* symmetric, std::array<std::array<double, 12>, 4>& out);
// The same for two matrices at once (their iterations interleaved).
void smallestEigenvectors12Pair(const double* first, const double* second,
                                std::array<std::array<double, 12>, 4>& outFirst,
                                std::array<std::array<double, 12>, 4>& outSecond);

// scatterOf(points).thickness; with the centroid and the plane normal.
double spreadRatio(const std::vector<glm::dvec3>& points);
double spreadRatio(const std::vector<glm::dvec3>& points, glm::dvec3& centroid, glm::dvec3& normal);

// At or below this thickness epnp() refuses the points: the control point
// off their plane gets no weight and the 12x12 system gains spurious null
// vectors.
inline constexpr double EPNP_PLANAR_SPREAD_RATIO = 1e-3;

}  // namespace cn::pnp::detail
