#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "face/fbx/fbx_document.h"

namespace mn::fbx {

// One mesh geometry as stored: control points in file order, the
// polygon-vertex index list with each polygon's last corner stored as its
// complement (−index − 1), and normals and UV sets expanded to one value per
// entry of that list, whatever mapping ("ByPolygonVertex", "ByControlPoint"
// / "ByVertice", "ByPolygon") and reference ("Direct", "IndexToDirect") the
// file uses. A layer mapped "AllSame" stays one value (a list of size one
// stands for that value at every corner). UV sets are ordered by their layer
// index; at most MAX_UV_SETS are read.
struct MeshData {
  std::vector<glm::dvec3> points;
  std::vector<std::int32_t> polygonVertexIndex;
  std::vector<glm::dvec3> normals;             // empty when the file has none
  std::vector<std::vector<glm::dvec2>> uvSets;
};

inline constexpr std::size_t MAX_UV_SETS = 16;
// Polygon-vertex entries of one mesh beyond this are refused (a face mesh
// has well under a million).
inline constexpr std::size_t MAX_CORNERS = std::size_t{1} << 25;

// The first mesh of the scene: the geometry of the first "Mesh" model (in
// document order) that a connection links to a mesh geometry, else the
// first mesh geometry; FBX 6 models that carry their own vertices count as
// well. Throws FbxError when the document has no mesh, and when layer
// elements do not fit the mesh (counts, mapping, indices out of range),
// when it has more than MAX_CORNERS entries, and when expanding its layers
// per entry would take more than eight times the numbers the document
// holds (plus 2 MiB): a few values mapped to many corners cannot make a
// small file large. Control-point indices are not checked here.
MeshData readFirstMesh(const Document& document);

}  // namespace mn::fbx
