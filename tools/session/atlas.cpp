#include "tools/session/atlas.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace ot::session {
namespace {

// Running sums of a correlation.
struct Sums {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  void add(double a, double b) {
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
    ++n;
  }
  double ncc() const {
    if (n == 0) return 0.0;
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n, cab = sab - sa * sb / n;
    return va > 0 && vb > 0 ? cab / std::sqrt(va * vb) : 0.0;
  }
};

}  // namespace

int QuadAtlas::faceOfTexel(int x, int y, bool* inside) const {
  const int cx = x / cell, cy = y / cell;
  const int ix = x - cx * cell, iy = y - cy * cell;
  *inside = ix >= margin && ix <= cell - margin && iy >= margin && iy <= cell - margin;
  return cy * columns + cx;
}

ndk::testing::TestGeometry withQuadAtlas(ndk::testing::TestGeometry g, const QuadAtlas& atlas) {
  if (g.faces.size() > std::size_t(atlas.columns) * std::size_t(atlas.rows))
    throw ot::track::InputError("The mesh has " + std::to_string(g.faces.size()) +
                                " faces, more than the atlas's " +
                                std::to_string(atlas.columns * atlas.rows) + " cells.");
  const glm::vec2 corner[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const float inset = float(atlas.margin) / float(atlas.cell);
  g.uvs.clear();
  for (std::size_t f = 0; f < g.faces.size(); ++f) {
    if (g.faces[f].size() != 4)
      throw ot::track::InputError("Face " + std::to_string(f) + " has " +
                                  std::to_string(g.faces[f].size()) +
                                  " corners; the atlas takes quads only.");
    const glm::vec2 origin(float(f % atlas.columns), float(f / atlas.columns));
    for (int k = 0; k < 4; ++k) {
      const glm::vec2 inCell = inset + corner[k] * (1.0f - 2.0f * inset);
      g.uvs.push_back({(origin.x + inCell.x) / float(atlas.columns),
                       (origin.y + inCell.y) / float(atlas.rows)});
    }
  }
  return g;
}

std::vector<double> faceViewCosines(const ot::track::PolyMesh& mesh, const ot::track::Pose& pose) {
  const glm::dmat3 r = ot::track::rotationMatrix(pose.rotation);
  glm::dvec3 centre(0.0);
  for (const glm::dvec3& p : mesh.points) centre += p;
  if (!mesh.points.empty()) centre /= double(mesh.points.size());
  std::vector<double> out;
  for (const auto& face : mesh.faces) {
    glm::dvec3 c(0.0);
    for (std::uint32_t i : face) c += mesh.points[i];
    c /= double(face.empty() ? 1 : face.size());
    const glm::dvec3 normal = r * glm::normalize(c - centre);
    const glm::dvec3 ray = glm::normalize(r * c + pose.translation);
    out.push_back(-glm::dot(normal, ray));
  }
  return out;
}

BakeAgreement bakeAgreement(const cv::Mat& a, const cv::Mat& b, const QuadAtlas& atlas, int inset,
                            const std::vector<bool>& use) {
  const int faces = atlas.columns * atlas.rows;
  Sums all;
  std::vector<Sums> perFace(faces);
  const int lo = atlas.margin + inset, hi = atlas.cell - atlas.margin - inset;
  const int rows = std::min({a.rows, b.rows, atlas.height()}),
            cols = std::min({a.cols, b.cols, atlas.width()});
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      bool inside = false;
      const int face = atlas.faceOfTexel(x, y, &inside);
      const int ix = x % atlas.cell, iy = y % atlas.cell;
      if (ix < lo || ix > hi || iy < lo || iy > hi) continue;
      if (!use.empty() && (std::size_t(face) >= use.size() || !use[face])) continue;
      const cv::Vec4f& p = a.at<cv::Vec4f>(y, x);
      const cv::Vec4f& q = b.at<cv::Vec4f>(y, x);
      if (p[3] < 0.5f || q[3] < 0.5f) continue;
      all.add(p[0], q[0]);
      perFace[face].add(p[0], q[0]);
    }
  BakeAgreement r;
  r.texels = all.n;
  r.ncc = all.ncc();
  for (int f = 0; f < faces; ++f) {
    r.faces += perFace[f].n > atlas.cell * atlas.cell / 10 ? 1 : 0;
    r.faceNcc.push_back(perFace[f].ncc());
  }
  return r;
}

}  // namespace ot::session
