#pragma once

// The points and polygons of text mesh formats read in double precision:
// Assimp holds coordinates in float, which rounds points millions of units
// from the origin to whole units or worse, while the text keeps every
// digit the file was written with.

#include <optional>
#include <string>

#include "tools/track/track_types.h"

namespace ot::track {

// OBJ (v and f records; f corners as i, i/j, i//k or i/j/k, negative
// indices counting back), OFF (and its COFF, NOFF, ... kinds) and ASCII
// PLY (the vertex element's x, y, z and the face element's vertex_indices
// or vertex_index list), by the file's extension: its points as written,
// in double, and its faces of 3 or more corners (points and lines left
// out); points that no face uses are dropped, the rest kept in the file's
// order. nullopt for any other format (binary PLY among them). Throws
// InputError, naming the file and line, for a damaged record or a corner
// out of range. The file is read a line at a time.
std::optional<PolyMesh> readTextMeshInDouble(const std::string& path);

}  // namespace ot::track
