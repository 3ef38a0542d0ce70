#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "api/mienmold.h"
#include "core/geo/geo.h"

namespace apitest {

// The generator's face data (full size: 3072 points, 115 identity
// arguments), written once per program into a temporary directory.
const std::string& faceDataDir();

// A pinhole projection to pixels of a 1920 x 1080 image (y up), OpenGL
// depth rows: x = focal * X / -Z + 960.
glm::mat4 projection(float focal);

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point);

// The neutral face mesh with `args` applied (the generator's latest
// version).
rg::Geo deformedFace(const std::vector<double>& args);
// Seeded identity arguments in [-0.3, 0.3].
std::vector<double> someArgs(unsigned seed);

// Point indices on the front of the face: the generator's ten landmarks,
// then further front points, `count` in all.
std::vector<std::size_t> frontPoints(std::size_t count);

// Pins the builder's keyframe the way a user does: a pin where each point
// appears under the keyframe's current pose, then moved to where that pin's
// surface point appears on `truth` under `truePose`.
void pinPoints(hx::Mienmold& builder, int keyframe, const std::vector<std::size_t>& points,
               const rg::Geo& truth, const glm::mat4& truePose);

// The pins' residuals (pixels) of one keyframe: distance between each
// enabled pin's image position and its surface point on the builder's
// model under the keyframe's pose.
std::vector<double> pinResiduals(const hx::Mienmold& builder, int keyframe);

}  // namespace apitest
