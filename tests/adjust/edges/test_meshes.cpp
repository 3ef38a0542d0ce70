/*
 * Builds the geometry the edge tests run on: polygons read from a model file through Assimp, an
 * axis-aligned box and a sphere. Each function adds points and then faces to a MeshBuilder, where
 * a face names its corners by the order in which the points went in, and returns the finished mesh
 * inside a Geo. No state is kept between calls.
 */
#include "tests/adjust/edges/test_meshes.h"

#include <utility>
#include <vector>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#include <glm/geometric.hpp>

#include "adjust/edges/icosphere.h"
#include "core/geo/mesh_builder.h"

namespace test {

rg::Geo loadModel(const std::string& path) {
  Assimp::Importer importer;
  // The importer owns the scene and frees it when this function returns, so points and indices are
  // copied out below.
  const aiScene* scene = importer.ReadFile(path, aiProcess_PreTransformVertices);
  rg::Geo geo;
  if (!scene) return geo;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* in = scene->mMeshes[m];
    rg::MeshBuilder b;
    for (unsigned v = 0; v < in->mNumVertices; ++v)
      b.addPoint({in->mVertices[v].x, in->mVertices[v].y, in->mVertices[v].z});
    for (unsigned f = 0; f < in->mNumFaces; ++f) {
      const aiFace& face = in->mFaces[f];
      // Point and line primitives are skipped as faces, though their vertices have already been
      // added.
      if (face.mNumIndices < 3) continue;
      std::vector<std::uint32_t> idx(face.mIndices, face.mIndices + face.mNumIndices);
      b.addFace(idx);
    }
    geo.addMesh(b.mesh());
  }
  return geo;
}

rg::Geo makeBox(const glm::vec3& lo, const glm::vec3& hi, bool split) {
  const glm::vec3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z},
                          {lo.x, hi.y, lo.z}, {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z},
                          {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
  // The winding faces outward only while lo is below hi on each axis; swapping one axis turns the
  // box inside out.
  const std::uint32_t quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                     {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
  rg::MeshBuilder b;
  if (!split) {
    for (const auto& p : c) b.addPoint(p);
    for (const auto& q : quads) b.addFace({q[0], q[1], q[2], q[3]});
  } else {
    // Six faces of four own corners make 24 points; face k uses indices 4k to 4k + 3.
    std::uint32_t next = 0;
    for (const auto& q : quads) {
      for (int k = 0; k < 4; ++k) b.addPoint(c[q[k]]);
      b.addFace({next, next + 1, next + 2, next + 3});
      next += 4;
    }
  }
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

rg::Geo makeSphere(int level, float radius, const glm::vec3& centre) {
  // The view icosphere's own subdivision: unit vertices, outward faces.
  const edges::details::precalc::Icosphere sphere(static_cast<std::uint64_t>(level));
  const auto& pts = sphere.vertices;
  const auto& tris = sphere.faces;
  rg::MeshBuilder b;
  // A positive radius keeps the faces outward; a negative one would mirror the sphere and turn
  // them inward.
  for (const auto& p : pts) b.addPoint(centre + radius * p);
  for (const auto& tr : tris) b.addFace({tr.x, tr.y, tr.z});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

}  // namespace test
