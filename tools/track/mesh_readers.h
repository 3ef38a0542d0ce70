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
// 1 GiB, and for a mesh whose faces all have zero area. Points far from
// the file's origin are held about their centre (mesh_centre.h). The file
// is read a line at a time: memory goes to the mesh.
PolyMesh readCao(const std::string& path);
// What readCao takes of a .cao file, for the user.
const char* caoFeaturesRead();
// .cao through readCao, other formats through Assimp (polygons kept, points
// and lines left out). Points far from the file's origin are held about
// their centre (mesh_centre.h), read again in double from OBJ, OFF and
// ASCII PLY (text_mesh_reader.h), where Assimp holds them in float. Throws
// InputError, also for what is not a regular file or holds more than 1
// GiB, a file the importer reads only in part (it drops faces whose
// indices lie out of range, saying so only in its log), a format read in
// float whose step at the points' coordinates is coarse against the
// mesh's size (naming them), and a mesh whose faces all have zero area.
PolyMesh loadPolyMesh(const std::string& path);
// The triangulated mesh (fans) for the engine.
rg::Geo toGeo(const PolyMesh& mesh);

}  // namespace ot::track
