#pragma once

#include <string>

#include "core/geo/geo.h"

namespace test {

// The polygons of a model file read by Assimp (node transforms baked in,
// one rg::Mesh per Assimp mesh, no triangulation, no welding). Empty when
// the file is missing or unreadable.
rg::Geo loadModel(const std::string& path);

// The real models the edge-mesh tests use (Debian's assimp-testmodels).
inline const char* const kSpiderObj = "/usr/share/assimp/models/OBJ/spider.obj";
inline const char* const kWusonObj = "/usr/share/assimp/models/OBJ/WusonOBJ.obj";

// A closed axis-aligned box of six quads (outward, counter-clockwise), each
// corner a separate point per face when `split` (so welding has work), and
// the unit cube's eight shared points otherwise.
rg::Geo makeBox(const glm::vec3& lo, const glm::vec3& hi, bool split);

// A closed sphere of 20 * 4^level triangles around `centre`.
rg::Geo makeSphere(int level, float radius, const glm::vec3& centre = glm::vec3(0.0f));

}  // namespace test
