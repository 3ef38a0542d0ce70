#pragma once

#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "face/model/mesh_mask.h"

namespace mn::geo {

// The face mesh as the readers return it and the face-model loader
// completes it. `geo` holds exactly one mesh; its UVs, when present, are UV
// set 0. Each entry of `additionalUvs` (UV sets 1, 2, ...) has one point
// per face corner, in the mesh's corner order. `uvSetNames[0]` names the
// mesh's own UVs, entry i names additionalUvs[i - 1]. Each mask has one flag
// per face of `geo`.
struct HModelGeo {
  rg::Geo geo;
  std::vector<MeshMask> masks;
  std::vector<std::vector<glm::vec2>> additionalUvs;
  std::vector<std::string> uvSetNames;
};

// Reads a Wavefront OBJ face mesh: "v", "vt", "vn", "f", "g"/"o"; other
// statements are skipped, "#" starts a comment anywhere on a line. Points
// keep file order and are shared by index; normals and texture coordinates
// become per-corner values (a corner without one takes the file's first).
// Indices are 1-based, or negative to count back from the last element read
// before the line. Each group name ("g" or "o") becomes a mask, in name
// order; a file without groups yields one mask named "". Faces with fewer
// than three corners are dropped. uvSetNames is {"default uv"} when the
// file has texture coordinates, empty otherwise.
// Throws mn::HModelException: "failed to read model geometry" when the file
// cannot be opened; "failed to parse model geometry: line N: ..." for a
// corner index that is not a number, is 0 or out of range, and for a
// coordinate that is not finite.
HModelGeo readObj(const std::string& path);

// Reads the first mesh of an FBX file (binary 7.x or ASCII): control points
// unchanged and in file order (no transform), polygons as stored (not
// triangulated), per-corner normals when present, UV set 0 as the mesh's
// per-corner UVs and UV sets 1 to 15 into additionalUvs. Masks and UV set
// names stay empty. Throws mn::HModelException: "failed to open face
// geometry file", "failed to parse face geometry FBX: <parser error>",
// "face geometry has no points", "face geometry has no faces".
HModelGeo readFbx(const std::string& path);

// Reads a polygroups table: lines "<1-based face number>,<group name>"; one
// mask per distinct name, in name order, each of facesCount flags. Throws
// mn::HModelException: "failed to open polygroups file", "failed to parse
// polygroups CSV file: illegal format" (not exactly two fields), "failed to
// parse polygroups file: the first field must be a number", "invalid
// polygroups file: face index out of range" (0 or above facesCount), and
// "invalid polygroups file: ... out of proportion to the file" when the
// masks would take more than 64 bytes per byte of the file (plus 1 MiB).
std::vector<MeshMask> readPolygroups(const std::string& path, std::uint64_t facesCount);

// Names the UV sets of `geo` (1 + additionalUvs.size() names) from a table
// of "<key>,<name>" lines: a key is a set's UV hash, or the ordinal of a set
// among those no hash matched; remaining sets are named "custom N". A
// missing or malformed table only logs a warning; nothing throws for file
// contents.
std::vector<std::string> readUvSetNames(const std::string& path, const HModelGeo& geo);

}  // namespace mn::geo
