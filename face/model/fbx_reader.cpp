/*
 * Turns the first mesh of an FBX file into an HModelGeo. The file is read whole into memory and
 * parsed into double-precision lists, which are then copied into a mesh builder in single
 * precision: points first, then faces, normals and UV sets. The face pass also counts how many
 * corners belong to finished polygons, and the normals and UVs copied afterwards are cut to that
 * count. Failures on the way leave as HModelException, so a caller has one type to catch.
 */
#include <fstream>
#include <iterator>
#include <limits>

#include "face/fbx/fbx_document.h"
#include "face/fbx/fbx_mesh.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"

namespace mn::geo {
namespace {

glm::vec3 convertVec3(const glm::dvec3& v) {
  return glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

glm::vec2 convertVec2(const glm::dvec2& v) {
  return glm::vec2(static_cast<float>(v.x), static_cast<float>(v.y));
}

fbx::MeshData loadScene(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw HModelException("failed to open face geometry file");
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is the normal way out of the read above; only bad() tells a real
  // read error apart from it.
  if (file.bad()) throw HModelException("failed to open face geometry file");
  try {
    return fbx::readFirstMesh(fbx::parse(bytes));
  } catch (const fbx::FbxError& e) {
    throw HModelException(std::string("failed to parse face geometry FBX: ") + e.what());
  }
}

}  // namespace

HModelGeo readFbx(const std::string& path) {
  const fbx::MeshData scene = loadScene(path);
  if (scene.points.empty()) throw HModelException("face geometry has no points");
  // Face indices are stored in 32 bits; this bound is what lets the cast in the face loop keep
  // every index intact.
  if (scene.points.size() > std::numeric_limits<std::uint32_t>::max())
    throw HModelException("failed to parse face geometry FBX: too many points");

  rg::MeshBuilder builder;
  builder.reserve(scene.points.size(), 0, scene.polygonVertexIndex.size());
  for (const glm::dvec3& point : scene.points) builder.addPoint(convertVec3(point));

  if (scene.polygonVertexIndex.empty()) throw HModelException("face geometry has no faces");
  // Corners after the last polygon end form no face; their normals and UVs
  // are dropped with them, so every kept list has one value per corner.
  std::size_t cornersKept = 0;
  std::vector<std::uint32_t> polygon;
  for (std::size_t i = 0; i < scene.polygonVertexIndex.size(); ++i) {
    const std::int32_t entry = scene.polygonVertexIndex[i];
    // A negative entry closes its polygon and holds -index - 1, so 0, 1, -3 is the triangle 0, 1,
    // 2. Widening to 64 bits before negating keeps the smallest 32-bit value from overflowing.
    const std::int64_t index = entry < 0 ? -static_cast<std::int64_t>(entry) - 1 : entry;
    // The index is never negative here, so the unsigned comparison is exact, and it runs before
    // the index can reach the builder.
    if (static_cast<std::uint64_t>(index) >= scene.points.size())
      throw HModelException("failed to parse face geometry FBX: polygon vertex " +
                            std::to_string(i) + " refers to point " + std::to_string(index) +
                            " of " + std::to_string(scene.points.size()));
    polygon.push_back(static_cast<std::uint32_t>(index));
    if (entry < 0) {
      builder.addFace(polygon);
      polygon.clear();
      // With entries 0, 1, -3, 4, 5 this stays at 3, and the last two corners are left out.
      cornersKept = i + 1;
    }
  }
  // Reached when the list has entries but none of them is negative, so no polygon was ever closed.
  if (cornersKept == 0) throw HModelException("face geometry has no faces");

  if (!scene.normals.empty()) {
    std::vector<glm::vec3> normals;
    normals.reserve(cornersKept);
    // A one-value ("AllSame") layer holds the value of every corner.
    const std::size_t step = scene.normals.size() == 1 ? 0 : 1;
    // A step of 0 reads element 0 for every corner; with a step of 1 the layer is read by corner
    // number.
    for (std::size_t i = 0; i < cornersKept; ++i) normals.push_back(convertVec3(scene.normals[i * step]));
    builder.setNormalsAttribute(rg::VERTEX_BASED, std::move(normals));
  }

  HModelGeo result;
  for (std::size_t set = 0; set < scene.uvSets.size(); ++set) {
    std::vector<glm::vec2> uvs;
    uvs.reserve(cornersKept);
    const std::size_t step = scene.uvSets[set].size() == 1 ? 0 : 1;
    for (std::size_t i = 0; i < cornersKept; ++i) uvs.push_back(convertVec2(scene.uvSets[set][i * step]));
    // Set 0 travels inside the mesh and later sets shift down by one, so set 2 ends up as
    // additionalUvs[1].
    if (set == 0) builder.setUvsAttribute(rg::VERTEX_BASED, std::move(uvs));
    else result.additionalUvs.push_back(std::move(uvs));
  }
  result.geo.addMesh(builder.mesh());
  return result;
}

}  // namespace mn::geo
