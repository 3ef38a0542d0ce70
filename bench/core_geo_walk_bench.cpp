// Walking every face vertex of a multi-mesh geometry through the flat
// iterators, against the same walk over plain vectors with nested index
// loops: the price of the iterator layers on the hottest geometry path.

#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/vec3.hpp>

#include "bench/support/ratios.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"

namespace {

// Divides the quad count in makeGrids, so a walk crosses eight meshes and the step from one mesh
// to the next is part of the timing.
constexpr int kMeshes = 8;

// kMeshes grids of quads, `quads` quads in all, with point-based normals.
rg::Geo makeGrids(int quads) {
  // The side is rounded so that the total is at least `quads`: for 1000, 1000 / 8 = 125, root
  // 11.18, side 12, so 8 x 144 = 1152 faces. The "faces" counter reports the real number.
  rg::Geo geo;
  const int side = 1 + static_cast<int>(std::sqrt(quads / kMeshes));
  for (int m = 0; m < kMeshes; ++m) {
    rg::MeshBuilder builder;
    for (int y = 0; y <= side; ++y)
      for (int x = 0; x <= side; ++x) builder.addPoint({x, y, m});
    // Points were added row by row, side + 1 to a row, so with side 12 the corner (0, 1) is index
    // 13.
    const auto at = [&](int x, int y) { return static_cast<std::uint32_t>(y * (side + 1) + x); };
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        builder.addFace({at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)});
    // One normal per point, in point order; walkPlain relies on this when it reads both arrays
    // with the same index.
    builder.setNormalsAttribute(
        rg::POINT_BASED, std::vector<glm::vec3>((side + 1) * (side + 1), glm::vec3(0, 0, 1)));
    geo.addMesh(builder.mesh());
  }
  return geo;
}

// Vertex indices count from the mesh's own first point. `faceStarts` holds only where each face
// begins in `vertices`, with no closing entry.
struct PlainMesh {
  std::vector<glm::vec3> points, normals;
  std::vector<std::uint32_t> vertices;
  std::vector<std::size_t> faceStarts;
};

std::vector<PlainMesh> toPlain(const rg::Geo& geo) {
  std::vector<PlainMesh> meshes;
  for (auto mesh = geo.mBegin(); mesh != geo.mEnd(); ++mesh) {
    PlainMesh plain;
    plain.points.assign(mesh->pBegin(), mesh->pEnd());
    plain.normals.assign(mesh->nBegin(), mesh->nEnd());
    for (const auto& face : mesh->faces()) {
      plain.faceStarts.push_back(plain.vertices.size());
      plain.vertices.insert(plain.vertices.end(), face.begin(), face.end());
    }
    meshes.push_back(std::move(plain));
  }
  return meshes;
}

glm::vec3 walkPlain(const std::vector<PlainMesh>& meshes) {
  glm::vec3 sum(0.0f);
  for (const PlainMesh& mesh : meshes) {
    const std::size_t faces = mesh.faceStarts.size();
    for (std::size_t f = 0; f < faces; ++f) {
      // The last face has no following start and ends with the array: two quads give starts 0 and
      // 4, and the second runs from 4 to 8.
      const std::size_t last = f + 1 < faces ? mesh.faceStarts[f + 1] : mesh.vertices.size();
      for (std::size_t i = mesh.faceStarts[f]; i < last; ++i) {
        const std::uint32_t p = mesh.vertices[i];
        sum += mesh.points[p] + mesh.normals[p];
      }
    }
  }
  return sum;
}

void BM_OursFlatFaceVertices(benchmark::State& state) {
  const rg::Geo geo = makeGrids(static_cast<int>(state.range(0)));
  glm::vec3 sum(0.0f);
  for (auto _ : state) {
    // Restarted on each pass, so the sum checked after the loop is that of a single walk.
    sum = glm::vec3(0.0f);
    for (const auto& face : geo.facesVertices())
      for (const auto& fv : face) sum += *fv.point + *fv.normal;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["faces"] = static_cast<double>(geo.facesCount());
  // Both walks visit the same corners in the same order: equal sums.
  const glm::vec3 reference = walkPlain(toPlain(geo));
  // Exact float equality needs the same order of additions: at the larger size the x sum passes
  // 2^24, where floats begin to round whole numbers.
  bench::recordCheck("BM_OursFlatFaceVertices", bench::argsOf(state, 1), sum == reference,
                     sum == reference ? "sum of visited points and normals equals the peer's"
                                      : "sum of visited points and normals differs from the peer's");
}

void BM_PeerNestedVectors(benchmark::State& state) {
  // Built before the timed loop, so the copying is not counted.
  const std::vector<PlainMesh> meshes = toPlain(makeGrids(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(walkPlain(meshes));
}

// Both sides take the same sizes, so each of our runs has a peer run on the same geometry.
BENCHMARK(BM_OursFlatFaceVertices)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PeerNestedVectors)->Arg(1000)->Arg(100000);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_OursFlatFaceVertices", "BM_PeerNestedVectors");
}
