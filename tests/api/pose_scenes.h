#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "api/stakerig.h"
#include "core/geo/geo.h"

namespace apitest {

// A real object with its camera and first pose: ViSP's cube and castle
// (visp-images-data), the intrinsics of their tracker files as a projection
// into pixels (y up) and the start pose of their .pos files.
struct PoseScene {
  std::string name;
  rg::Geo geo;
  glm::mat4 projection{1.0f};
  glm::mat4 truePose{1.0f};
};

// The scenes whose files are installed (none when the package is missing).
std::vector<PoseScene> vispScenes();

// A pinhole camera to pixels of a 640 x 480 image, y up, depth from 0.01
// to 100.
glm::mat4 camera(float focal);

// A closed box of the given size centred at the origin (12 triangles).
rg::Geo box(const glm::vec3& size);

// The pairs a pin tool ends up with: where each pin's surface point lies on
// the geometry (model space) and where the pin stands in the image.
struct PinPairs {
  std::vector<glm::vec3> object;
  std::vector<glm::vec2> image;
};

// Pins keyframe k the way a user does: a pin wherever the geometry shows
// near a face corner under k's current pose (2 % in from the corner toward
// the face's centre), each moved to where its surface point appears under
// `truePose`, plus Gaussian noise of `noisePx` (seeded). At most `maxPins`,
// spread over the faces. The true image is seen through `trueProjection`
// (the rig's projection when it is empty).
PinPairs pinTowardPose(hx::Stakerig& rig, int keyframe, const rg::Geo& geo,
                       const glm::mat4& truePose, std::size_t maxPins, double noisePx,
                       unsigned seed, std::optional<glm::mat4> trueProjection = std::nullopt);

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point);

// Angle between the rotations of two poses (degrees), and the distance
// between their translations relative to the second pose's depth.
double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b);
double relativeTranslationError(const glm::mat4& a, const glm::mat4& truth);

// OpenCV's pose solver on the same pairs and camera (cv::SOLVEPNP_ITERATIVE
// from `start`, extrinsic guess on): our projection's K, image rows
// mirrored about cy and the camera flipped to look down +z, and back.
glm::mat4 solvePnPOpenCv(const PinPairs& pairs, const glm::mat4& projection,
                         const glm::mat4& start);

}  // namespace apitest
