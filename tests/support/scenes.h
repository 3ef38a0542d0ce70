#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/scene/mvp.h"
#include "tests/support/random.h"

// Synthetic pose scenes with known ground truth, and pose-error measures,
// for the solver tests and benchmarks.
namespace test {

// A projection straight to pixels: x = f x_c / -z_c + cx, y = f y_c / -z_c
// + cy (camera looking along -z), with an OpenGL-style normalised depth
// between near and far. The OpenCV camera matrix of this projection is
// ((f, 0, cx), (0, f, cy), (0, 0, 1)).
glm::mat4 pixelProjection(float focal, float cx, float cy, float near = 0.1f, float far = 1000.0f);

struct SceneOptions {
  std::size_t points = 100;
  double noisePx = 0.0;        // sigma of the Gaussian pixel noise of the inliers
  double outlierRatio = 0.0;   // share of pairs whose image point is replaced
  double minOutlierPx = 20.0;  // an outlier lies at least this far from its true image point
  float focal = 0.0f;          // 0: uniform in [600, 3000]
  float width = 1920.0f;
  float height = 1080.0f;
  bool planar = false;        // object points on the plane z = 0
  float objectRadius = 1.0f;  // object points uniform in [-r, r]^3
};

// One view of a point cloud: `mvp` holds the true model, a random camera
// (view, inverseView) and the pixel projection; image[i] is the projection
// of object[i] plus noise, or an outlier when isOutlier[i].
struct SyntheticScene {
  cn::scene::Mvp mvp;
  float focal = 0.0f;
  std::vector<glm::vec3> object;
  std::vector<glm::vec2> image;
  std::vector<bool> isOutlier;

  glm::mat4 camFromObject() const { return mvp.view * mvp.model; }
  std::vector<std::size_t> inlierIndices() const;
};

SyntheticScene makeScene(const SceneOptions& options, std::uint64_t seed);

// A random rotation (uniform axis, angle in [0, maxAngleRad]) as a matrix.
glm::mat4 randomRotation(Rng& rng, double maxAngleRad);

// `model` moved by a random rotation of exactly angleDeg about a random axis
// through the object's origin, and a random translation of length
// translation (world units).
glm::mat4 perturbPose(const glm::mat4& model, double angleDeg, double translation, Rng& rng);

// Angle of the rotation between the upper 3x3 blocks of a and b, in degrees.
double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b);
// Distance between the translations of a and b.
double translationError(const glm::mat4& a, const glm::mat4& b);

// Root mean square pixel distance of projection * view * model over the
// given points (all of them when indices is empty).
double reprojectionRmsPx(const cn::scene::Mvp& mvp, const std::vector<glm::vec3>& object,
                         const std::vector<glm::vec2>& image,
                         const std::vector<std::size_t>& indices = {});

}  // namespace test
