#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/surface_point.h"
#include "core/scene/mvp.h"
#include "face/model/face_model.h"
#include "face/solver/matching.h"
#include "tests/support/random.h"

namespace mn::test {

// The latest version of a small generated face-data directory (a coarse head
// mesh, 12 identity and 18 expression arguments), generated once per test
// program into a temporary directory that is removed at exit.
const FaceModel& testFaceModel();

// A camera looking at the head: view = a rigid transform, projection with
// focal length `focal` (P[0][0] = P[1][1]) and principal point (cx, cy).
glm::mat4 makeProjection(float focal, float cx = 960.0f, float cy = 540.0f);
glm::mat4 randomView(::test::Rng& rng);
// A head pose (Euler angles, translation) in front of `view`'s camera at a
// depth of about 60 cm, turned by up to `maxAngle` radians.
std::pair<glm::vec3, glm::vec3> randomPoseInFront(::test::Rng& rng, const glm::mat4& view,
                                                  float maxAngle = 0.4f);

// `count` surface points on random faces of the geometry's first mesh, with
// random barycentric weights inside the face's first triangle.
std::vector<rg::SurfacePoint> randomSurfacePoints(::test::Rng& rng, const rg::Geo& geo,
                                                  std::size_t count);

// Pixel position of a surface point deformed by `args`, posed by `pose` and
// seen through `view` and `projection` (x = (P V M p).xy / w), in double.
glm::dvec2 projectSurfacePoint(const model::HModel& model, const rg::Geo& geo,
                               const std::vector<double>& args, const rg::SurfacePoint& sp,
                               const std::pair<glm::vec3, glm::vec3>& pose, const glm::mat4& view,
                               const glm::mat4& projection);

// A keyframe whose matchings are the exact projections of the points.
solver::KeyFrameMatchings makeKeyFrame(const model::HModel& model, const rg::Geo& geo,
                                       const std::vector<double>& args,
                                       const std::vector<rg::SurfacePoint>& points,
                                       const std::pair<glm::vec3, glm::vec3>& pose,
                                       const glm::mat4& view, const glm::mat4& projection);

double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace mn::test
