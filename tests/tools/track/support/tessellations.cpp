/*
 * Rewrites a mesh's faces and points without moving its surface, giving variants that should look
 * the same to code under test, and writes a mesh out as text. The variants are built into new
 * meshes, so the input stays as it was.
 */
#include "tests/tools/track/support/tessellations.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <glm/vec3.hpp>

namespace ot::track {
namespace {

void fan(const std::vector<std::uint32_t>& face, PolyMesh& out) {
  // A face of k corners gives k - 2 triangles in its own winding, 3 for a pentagon, and none below
  // 3 corners. Writing j + 1 < size() avoids the unsigned wrap that size() - 1 would have on an
  // empty face.
  for (std::size_t j = 1; j + 1 < face.size(); ++j) out.faces.push_back({face[0], face[j], face[j + 1]});
}

}  // namespace

PolyMesh triangulated(const PolyMesh& mesh) {
  PolyMesh out{mesh.points, {}};
  for (const auto& f : mesh.faces) fan(f, out);
  return out;
}

PolyMesh subdivided(const PolyMesh& mesh, int n) {
  PolyMesh out{mesh.points, {}};
  for (const auto& f : mesh.faces) {
    // n < 1 must take this path too, since the grid below divides by n.
    if (f.size() != 4 || n < 1) {
      fan(f, out);
      continue;
    }
    const glm::dvec3 a = mesh.points[f[0]], b = mesh.points[f[1]], c = mesh.points[f[2]], d = mesh.points[f[3]];
    std::vector<std::uint32_t> grid;
    for (int v = 0; v <= n; ++v)
      for (int u = 0; u <= n; ++u) {
        const double s = double(u) / n, t = double(v) / n;
        // Bilinear blend of the corners: t = 0 runs from a to b and t = 1 from d to c, so the
        // small triangles keep the quad's winding. With n = 4 a quad gets 25 points and 32
        // triangles.
        out.points.push_back((1 - t) * ((1 - s) * a + s * b) + t * ((1 - s) * d + s * c));
        grid.push_back(std::uint32_t(out.points.size() - 1));
      }
    const auto at = [&](int u, int v) { return grid[std::size_t(v * (n + 1) + u)]; };
    for (int v = 0; v < n; ++v)
      for (int u = 0; u < n; ++u) {
        out.faces.push_back({at(u, v), at(u + 1, v), at(u + 1, v + 1)});
        out.faces.push_back({at(u, v), at(u + 1, v + 1), at(u, v + 1)});
      }
  }
  return out;
}

PolyMesh splitVertices(const PolyMesh& mesh) {
  PolyMesh out;
  for (const auto& f : mesh.faces) {
    out.faces.emplace_back();
    for (const std::uint32_t i : f) {
      // The index is taken before the push, when the size equals the place the point is about to
      // fill. A cube of 6 quads ends with 24 points.
      out.faces.back().push_back(std::uint32_t(out.points.size()));
      out.points.push_back(mesh.points[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, PolyMesh>> faceOrderVariants(const PolyMesh& mesh) {
  const auto turnedRound = [](std::vector<std::uint32_t> f) {
    std::reverse(f.begin(), f.end());
    return f;
  };
  // The code below addresses these entries by position, so their order must not change alone.
  std::vector<std::pair<std::string, PolyMesh>> out{{"as it is", mesh}, {"every face twice", mesh},
                                                    {"double-sided", mesh},
                                                    {"every second face turned round", mesh},
                                                    {"all faces turned round", mesh}};
  for (const auto& f : mesh.faces) {
    // Moves the first corner to the end, {0, 1, 2, 3} to {1, 2, 3, 0}, which keeps the winding; an
    // empty face has no first corner to skip.
    std::vector<std::uint32_t> next(f.begin() + (f.empty() ? 0 : 1), f.end());
    if (!f.empty()) next.push_back(f.front());
    out[1].second.faces.push_back(next);
    out[2].second.faces.push_back(turnedRound(f));
  }
  for (std::size_t i = 1; i < mesh.faces.size(); i += 2) out[3].second.faces[i] = turnedRound(mesh.faces[i]);
  for (auto& f : out[4].second.faces) f = turnedRound(f);
  return out;
}

bool writeObj(const PolyMesh& mesh, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = true;
  // 17 significant digits let a double read back exactly. After a failed write, ok stops the later
  // ones.
  for (const glm::dvec3& p : mesh.points) ok = ok && std::fprintf(f, "v %.17g %.17g %.17g\n", p.x, p.y, p.z) > 0;
  for (const auto& face : mesh.faces) {
    ok = ok && std::fputc('f', f) != EOF;
    // OBJ counts vertices from 1.
    for (const std::uint32_t i : face) ok = ok && std::fprintf(f, " %u", unsigned(i) + 1u) > 0;
    ok = ok && std::fputc('\n', f) != EOF;
  }
  // fclose comes first so that the file is closed even after a failed write, and an error in its
  // final flush counts as well.
  return std::fclose(f) == 0 && ok;
}

}  // namespace ot::track
