/*
 * Generates random camera and object poses with matching 3D and pixel points, and measures how far
 * an estimated pose lies from the true one. makeScene chooses the camera, then the object relative
 * to it, and projects each point through the combined matrix before adding noise or replacing it
 * with an outlier. perturbPose supplies a displaced starting pose, and the error functions compare
 * poses directly or through their projections. The random functions share the caller's generator,
 * so the order of draws is part of what a seed reproduces.
 */
#include "tests/support/scenes.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace test {

// The w row yields -z_c, so the -cx entry becomes +cx after the division. With focal 1000, cx 960,
// x_c 1 and z_c -2, x is (1000 + 1920) / 2 = 1460, that is 500 + 960.
glm::mat4 pixelProjection(float focal, float cx, float cy, float near, float far) {
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -(far + near) / (far - near);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * far * near / (far - near);
  return p;
}

std::vector<std::size_t> SyntheticScene::inlierIndices() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < isOutlier.size(); ++i)
    if (!isOutlier[i]) out.push_back(i);
  return out;
}

// Very short axes are drawn again because normalising a vector near zero is unstable; the zero
// start value makes the loop run at least once.
glm::mat4 randomRotation(Rng& rng, double maxAngleRad) {
  glm::vec3 axis(0.0f);
  while (glm::length(axis) < 1e-3f) axis = rng.uniformVec3(-1.0f, 1.0f);
  const auto angle = static_cast<float>(rng.uniform(0.0, maxAngleRad));
  return glm::rotate(glm::mat4(1.0f), angle, glm::normalize(axis));
}

namespace {

glm::vec2 project(const glm::mat4& m, const glm::vec3& p) {
  const glm::vec4 q = m * glm::vec4(p, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

}  // namespace

SyntheticScene makeScene(const SceneOptions& options, std::uint64_t seed) {
  Rng rng(seed);
  SyntheticScene scene;
  scene.focal =
      options.focal > 0.0f ? options.focal : static_cast<float>(rng.uniform(600.0, 3000.0));
  // Pixel centres lie on whole coordinates, so a width of 1920 covers 0 to 1919 and its middle is
  // 959.5.
  const float cx = 0.5f * (options.width - 1.0f);
  const float cy = 0.5f * (options.height - 1.0f);
  scene.mvp.projection = pixelProjection(scene.focal, cx, cy);

  // A random camera in the world, and the object in front of it: depth
  // chosen so that the object fills a good part of the image.
  const glm::mat4 cameraRotation = randomRotation(rng, M_PI);
  const glm::vec3 cameraPosition = rng.uniformVec3(-5.0f, 5.0f);
  const glm::mat4 worldFromCamera =
      glm::translate(glm::mat4(1.0f), cameraPosition) * cameraRotation;
  scene.mvp.inverseView = worldFromCamera;
  scene.mvp.view = glm::inverse(worldFromCamera);

  // The first term makes the object's diameter 2r span 0.6 of the image height: for focal 1000,
  // radius 1 and height 1080 it is 2000 / 648 = 3.09. The random term moves the object back by up
  // to one more diameter.
  const float depth = scene.focal * options.objectRadius * 2.0f / (0.6f * options.height) +
                      static_cast<float>(rng.uniform(0.0, 2.0)) * options.objectRadius;
  // Multiplying by depth / focal turns a pixel shift into camera units, so the object's centre
  // lands within 20% of cx and cy from the principal point.
  const glm::vec3 offset(static_cast<float>(rng.uniform(-0.2, 0.2)) * depth * cx / scene.focal,
                         static_cast<float>(rng.uniform(-0.2, 0.2)) * depth * cy / scene.focal,
                         -depth);
  const glm::mat4 camFromObject =
      glm::translate(glm::mat4(1.0f), offset) * randomRotation(rng, M_PI);
  // view * model reduces to camFromObject, so the random camera placement changes the world
  // coordinates but not the image, apart from rounding.
  scene.mvp.model = worldFromCamera * camFromObject;

  const glm::mat4 full = scene.mvp.projection * scene.mvp.view * scene.mvp.model;
  const float r = options.objectRadius;
  scene.object.reserve(options.points);
  scene.image.reserve(options.points);
  scene.isOutlier.reserve(options.points);
  for (std::size_t i = 0; i < options.points; ++i) {
    glm::vec3 p = rng.uniformVec3(-r, r);
    // z is drawn before it is cleared, so planar and non-planar scenes consume the same random
    // numbers.
    if (options.planar) p.z = 0.0f;
    const glm::vec2 truth = project(full, p);
    // Noise is drawn even at sigma 0, which keeps the object points of a seed the same across
    // noise levels.
    glm::vec2 u = truth + glm::vec2(static_cast<float>(rng.normal(0.0, options.noisePx)),
                                    static_cast<float>(rng.normal(0.0, options.noisePx)));
    const bool outlier = rng.uniform() < options.outlierRatio;
    if (outlier) {
      // The image must have room at least minOutlierPx away from the true point, or this loop
      // cannot end.
      do {
        u = glm::vec2(static_cast<float>(rng.uniform(0.0, options.width)),
                      static_cast<float>(rng.uniform(0.0, options.height)));
      } while (glm::length(u - truth) < options.minOutlierPx);
    }
    scene.object.push_back(p);
    scene.image.push_back(u);
    scene.isOutlier.push_back(outlier);
  }
  return scene;
}

glm::mat4 perturbPose(const glm::mat4& model, double angleDeg, double translation, Rng& rng) {
  glm::vec3 axis(0.0f);
  while (glm::length(axis) < 1e-3f) axis = rng.uniformVec3(-1.0f, 1.0f);
  glm::vec3 shift(0.0f);
  while (glm::length(shift) < 1e-3f) shift = rng.uniformVec3(-1.0f, 1.0f);
  shift = glm::normalize(shift) * static_cast<float>(translation);
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), static_cast<float>(glm::radians(angleDeg)),
                                     glm::normalize(axis));
  // turn acts first, in the object's own frame, so it leaves the object's origin in place; shift
  // acts last, along the world axes.
  return glm::translate(glm::mat4(1.0f), shift) * model * turn;
}

double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  // trace(Ra^T Rb) = 1 + 2 cos(angle).
  double trace = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) trace += static_cast<double>(a[c][r]) * b[c][r];
  // Rounding can push the cosine just past 1 for equal rotations, and acos would then return NaN.
  // A quarter turn has trace 1, hence cosine 0 and 90 degrees.
  const double cosAngle = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(cosAngle) * 180.0 / M_PI;
}

double translationError(const glm::mat4& a, const glm::mat4& b) {
  const glm::dvec3 d = glm::dvec3(a[3]) - glm::dvec3(b[3]);
  return glm::length(d);
}

// An empty index list selects every point, so a caller whose filter kept nothing gets the error
// over the full set. With no points at all the result is 0, not a division by zero.
double reprojectionRmsPx(const cn::scene::Mvp& mvp, const std::vector<glm::vec3>& object,
                         const std::vector<glm::vec2>& image,
                         const std::vector<std::size_t>& indices) {
  const glm::mat4 full = mvp.projection * mvp.view * mvp.model;
  double sum = 0.0;
  std::size_t count = 0;
  auto add = [&](std::size_t i) {
    const glm::vec2 e = project(full, object[i]) - image[i];
    sum += static_cast<double>(glm::dot(e, e));
    ++count;
  };
  if (indices.empty()) {
    for (std::size_t i = 0; i < object.size(); ++i) add(i);
  } else {
    for (std::size_t i : indices) add(i);
  }
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

}  // namespace test
