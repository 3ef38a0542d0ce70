#pragma once

// Meshes whose points lie far from their file's origin (CAD and survey
// tools write georeferenced coordinates, millions of units out): the
// points are held relative to their centre (PolyMesh::centre), so that the
// single precision of the renders and the engine keeps their detail, and
// the poses that come in and go out convert between the file's frame and
// the mesh's. Near its origin a mesh is left exactly as read, and every
// conversion here is the identity, bit for bit.

#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// A mesh counts as far from its origin when the centre of its bounding
// box lies farther out than this many box diagonals: there a float keeps
// fewer than about 1e-5 of the mesh's size in its coordinates.
constexpr double kFarFromOriginRatio = 100.0;

// Whether points spanning the box [lo, hi] lie far from the origin (see
// kFarFromOriginRatio).
bool farFromOrigin(const glm::dvec3& lo, const glm::dvec3& hi);

// The centre of the mesh's bounding box, in the frame its points are held
// in; zero for a mesh without points.
glm::dvec3 boxCentre(const PolyMesh& mesh);

// Moves a mesh far from its origin by minus the centre of its bounding box
// (in double), adding that to mesh.centre; leaves any other mesh untouched.
void centreFarMesh(PolyMesh& mesh);

// camFromCentred = camFromFile * translate(centre): the translation becomes
// t + R centre, in double. The pose itself when centre is zero.
Pose poseFromFileFrame(const Pose& camFromFile, const glm::dvec3& centre);
// camFromFile = camFromCentred * translate(-centre): t - R centre. The pose
// itself when centre is zero.
Pose poseToFileFrame(const Pose& camFromCentred, const glm::dvec3& centre);

// Significant digits that numbers of the file's frame (poses, points) are
// written with, for a mesh held about `centre`: 9 for a mesh near its
// origin (as ever), 17 (every bit of a double) for one far from it, whose
// points and translations in the file's frame carry its coordinates'
// millions.
int fileDigits(const glm::dvec3& centre);

}  // namespace ot::track
