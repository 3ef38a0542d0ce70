#pragma once

// Poses and the camera: rotations, the engine's matrices, differences of
// poses, the visible edges of a posed mesh, and whether a pose can be
// tracked from.
// The conventions of track_types.h: our camera looks down +z, y down; the
// engine's down -z, y up.

#include <string>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// Throws InputError when a mesh point is not in front of the camera; the
// message gives the depth of the mesh's origin against the mesh's size
// (a mesh in millimetres posed in metres is the usual cause).
void checkInFront(const PolyMesh& mesh, const Pose& pose);

glm::dmat3 rotationMatrix(const glm::dvec3& thetaU);
glm::dvec3 rotationVector(const glm::dmat3& r);
// The engine's model matrix for a camera-from-object pose.
glm::mat4 toEngineModel(const Pose& pose);
Pose fromEngineModel(const glm::mat4& model);
// The engine's projection (camera to pixels, y up) for an image `height` rows high.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near = 0.01f,
                             float far = 1000.0f);

// Angle of a^-1 b in degrees, and the translation distance.
double rotationDifferenceDeg(const Pose& a, const Pose& b);
double translationDifference(const Pose& a, const Pose& b);

// The projected edges of faces turned to the camera, less the stretches
// that a nearer face hides (an object of several parts, or a concave one,
// hides some of its own edges): pairs of image points, pixels. An edge is
// tested every 2 pixels of its projection against the faces, as the edge
// refinement tests its samples (edges::Occluders); a hidden stretch ends
// within that of where it truly ends.
std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose);

// Why a pose cannot be a tracked pose of a `width` x `height` frame: "" when
// it can; else the reason (some point of the model behind the camera, or no
// edge of a face turned to the camera inside the image).
std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height);

}  // namespace ot::track
