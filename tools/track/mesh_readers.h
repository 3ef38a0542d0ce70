#pragma once

// Polygon meshes from files: ViSP's .cao read here, other formats through
// Assimp; and the triangulated mesh the engine takes.

#include <string>

#include "tools/track/track_types.h"

namespace rg {
class Geo;
}  // namespace rg

namespace ot::track {

// ViSP .cao, version V1, as ViSP writes it: load("file") statements after
// the version line read part files first (relative paths from the including
// file's folder; a file already read is skipped), each with its own point
// numbering; faces from points and faces from 3D lines become polygons;
// "key=value" labels (name=...) and '#' comments are skipped. Lines that
// make no face are left out. Throws InputError, naming the file and line,
// for cylinders and circles (only polygons are tracked) and damaged files,
// and, naming the file, for what is not a regular file or holds more than
// 1 GiB. The file is read a line at a time: memory goes to the mesh.
PolyMesh readCao(const std::string& path);
// What readCao takes of a .cao file, for the user.
const char* caoFeaturesRead();
// .cao through readCao, other formats through Assimp (polygons kept, points
// and lines left out). Throws InputError, also for what is not a regular
// file or holds more than 1 GiB.
PolyMesh loadPolyMesh(const std::string& path);
// The triangulated mesh (fans) for the engine.
rg::Geo toGeo(const PolyMesh& mesh);

}  // namespace ot::track
