#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/track/track_types.h"

namespace ot::track {

// The same object as meshes arrive from modelling tools.

// Each polygon cut into triangles, a fan from its first corner.
PolyMesh triangulated(const PolyMesh& mesh);
// Each quad cut into an n x n grid of squares of two triangles, with grid
// points of its own (so that neighbouring faces' points are split where
// they meet); other polygons into fans.
PolyMesh subdivided(const PolyMesh& mesh, int n);
// Every face with corners of its own, as at texture seams.
PolyMesh splitVertices(const PolyMesh& mesh);
// The same surface with its faces as tools store them, named: as it is,
// every face twice (the repeat starting at its second corner), double-sided
// (each face twice, once each way round), every second face turned round,
// all faces turned round.
std::vector<std::pair<std::string, PolyMesh>> faceOrderVariants(const PolyMesh& mesh);
// The mesh as an OBJ file at `path`; false when it cannot be written.
bool writeObj(const PolyMesh& mesh, const std::string& path);

}  // namespace ot::track
