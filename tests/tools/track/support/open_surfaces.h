#pragma once

#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// Surfaces without a closed inside, as users bring them. Each is written
// with its faces' corners counter-clockwise seen from one side (given
// below); turnedRound gives the other writing.

// A unit square in the plane z = 0, centred on the origin: one face, its
// normal +z.
PolyMesh unitQuad();
// A height field over [-1, 1] x [-1, 1] in x and y, z = 0.15 sin(2.5 x)
// cos(2 y): an n x n grid of squares, each two triangles, normals towards
// +z.
PolyMesh terrainPatch(int n);
// A cup without its lid: a profile (the bottom's centre, the bottom's rim
// of radius 0.35 at y = 0.5, the wall through radius 0.45 at y = 0 to the
// rim of radius 0.5 at y = -0.5) revolved about the y axis in `segments`
// steps; it opens towards -y (up in the camera's frame). The bottom is a
// fan of triangles, the wall quads; normals point out of the cup.
PolyMesh openCup(int segments);
// Every face's corners in the other order.
PolyMesh turnedRound(const PolyMesh& mesh);

// The pose of a camera at `distance` from the origin along `direction`
// (object frame, any length but zero), looking at the origin, the image's
// rows running along the object's +y as far as the view allows.
Pose lookingFrom(const glm::dvec3& direction, double distance);

}  // namespace ot::track
