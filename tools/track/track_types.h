#pragma once

// What the tracking programs' readers, writers and runs share: the errors
// they throw, a camera's intrinsics, a pose and a polygon mesh.
//
// Conventions here are the usual computer-vision ones, as in the files the
// program reads: the camera looks down +z with x right and y down, image rows
// run top to bottom, and a pose is camera-from-object (a rotation vector
// theta*u in radians and a translation in the mesh's units). The tracking
// engine looks down -z with y up and rows bottom to top; toEngineModel,
// toEngineProjection and the row flip of the frames convert.

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "core/utils/base_exception.h"

namespace ot::track {

// Bad input given to the program: the message names the file or option.
// The programs exit with status 2 for it.
class InputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// An output that could not be written, moved into place or removed (a full
// disk, a file size limit, a folder gone): the message names the file and
// the system's reason. Not bad input: the programs exit with status 1 for
// it, as for any other failure of a run under way.
class OutputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

struct Intrinsics {
  double fx = 0.0, fy = 0.0;  // pixels
  double cx = 0.0, cy = 0.0;  // pixels, from the top-left pixel's centre
};

struct Pose {
  glm::dvec3 rotation{0.0};     // theta * u, radians
  glm::dvec3 translation{0.0};  // mesh units
};

// A mesh as polygons (faces of 3 or more corners, counter-clockwise seen
// from outside). The points are held relative to `centre`: a point of the
// file lies at centre + point. The readers set it (mesh_centre.h) only for
// a mesh whose points lie far from the file's origin against their spread
// (georeferenced coordinates), so that the single precision of the
// renders and the engine keeps their detail; a pose of the file's frame
// and one of the mesh's convert by poseFromFileFrame and poseToFileFrame.
struct PolyMesh {
  std::vector<glm::dvec3> points;
  std::vector<std::vector<std::uint32_t>> faces;
  glm::dvec3 centre{0.0};
};

}  // namespace ot::track
