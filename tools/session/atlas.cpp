/*
 * Gives each quad of a mesh its own square cell in a texture grid, then compares, aligns and
 * normalises bakes made on that grid, cell by cell. Face f sits in column f % columns and row f /
 * columns, and the functions that take an atlas share this numbering, so per-face results line up
 * with the mesh's face order. In the bakes, channel 0 is the value measured and channel 3 the
 * coverage, where 0.5 or more counts as covered.
 */
#include "tools/session/atlas.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tools/track/pose_geometry.h"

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
  // The terms are n times the variances and covariance; the factor n cancels in the ratio. Pairs
  // (1,2), (2,4), (3,6) give va = 2, vb = 8, cab = 4, hence 4 / sqrt(16) = 1. No samples, or a
  // constant side, gives 0 instead of a division by zero.
  double ncc() const {
    if (n == 0) return 0.0;
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n, cab = sab - sa * sb / n;
    return va > 0 && vb > 0 ? cab / std::sqrt(va * vb) : 0.0;
  }
};

}  // namespace

// Returns the cell's face index even for a texel in the margin; only `inside` tells them apart.
// With cell 32 and 10 columns, texel (70, 40) lies in column 2, row 1: face 12.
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
  // The inset as a fraction of a cell: margin 4 in a cell of 32 gives 0.125, so the quad spans
  // 0.125 to 0.875, the same texels 4 to 28 that faceOfTexel calls inside.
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

// One cosine per face, in face order: near 1 when the face looks at the camera, negative when it
// is turned away. The camera is at the origin of the posed space.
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
    // The direction from the mesh's centre to the face's centre stands in for the normal, so
    // winding has no effect, but the result is only as good as the shape is round.
    const glm::dvec3 normal = r * glm::normalize(c - centre);
    const glm::dvec3 ray = glm::normalize(r * c + pose.translation);
    out.push_back(-glm::dot(normal, ray));
  }
  return out;
}

// An empty `use` admits all faces; otherwise faces beyond its end are left out. Both bakes must
// hold four-channel floats, since the texels are read as cv::Vec4f.
BakeAgreement bakeAgreement(const cv::Mat& a, const cv::Mat& b, const QuadAtlas& atlas, int inset,
                            const std::vector<bool>& use) {
  const int faces = atlas.columns * atlas.rows;
  Sums all;
  std::vector<Sums> perFace(faces);
  const int lo = atlas.margin + inset, hi = atlas.cell - atlas.margin - inset;
  // Clipping to the atlas size also keeps `face` within perFace.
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
      // The pooled sum fits one gain and offset to all faces together, so brightness differences
      // between faces affect it but not the per-face values.
      all.add(p[0], q[0]);
      perFace[face].add(p[0], q[0]);
    }
  BakeAgreement r;
  r.texels = all.n;
  r.ncc = all.ncc();
  for (int f = 0; f < faces; ++f) {
    // Only faces with more than a tenth of a cell's texels are counted; for cell 32 that means at
    // least 103. faceNcc still gets an entry for every cell, 0 where nothing was compared.
    r.faces += perFace[f].n > atlas.cell * atlas.cell / 10 ? 1 : 0;
    r.faceNcc.push_back(perFace[f].ncc());
  }
  return r;
}

cv::Mat alignFacesOnto(const cv::Mat& reference, const cv::Mat& bake, const QuadAtlas& atlas,
                       std::vector<double>* shift) {
  CV_Assert(reference.type() == CV_32FC4 && bake.type() == CV_32FC4 && reference.size() == bake.size());
  cv::Mat out = bake.clone();
  const int faces = atlas.columns * atlas.rows;
  // -1 marks a face that was left unaligned; aligned ones get a distance of 0 or more.
  if (shift) shift->assign(std::size_t(faces), -1.0);
  // The quad but a two-texel rim, where the fill rounds either way.
  const int lo = atlas.margin + 2, side = atlas.cell - 2 * lo;
  for (int f = 0; f < faces; ++f) {
    const cv::Rect box((f % atlas.columns) * atlas.cell + lo, (f / atlas.columns) * atlas.cell + lo, side, side);
    if (box.br().x > bake.cols || box.br().y > bake.rows) continue;
    cv::Mat a, b, aAlpha, bAlpha;
    cv::extractChannel(reference(box), a, 0);
    cv::extractChannel(bake(box), b, 0);
    cv::extractChannel(reference(box), aAlpha, 3);
    cv::extractChannel(bake(box), bAlpha, 3);
    const cv::Mat covered = (aAlpha >= 0.5f) & (bAlpha >= 0.5f);
    if (cv::countNonZero(covered) < side * side / 2) continue;
    // The search starts from no movement; findTransformECC takes a float matrix here.
    cv::Mat warp = cv::Mat::eye(3, 3, CV_32F);
    try {
      cv::findTransformECC(a, b, warp, cv::MOTION_HOMOGRAPHY,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6), covered, 3);
    } catch (const cv::Exception&) {
      continue;  // no convergence: the face stays unaligned
    }
    cv::Mat moved;
    // The warp found maps reference positions to bake positions, hence WARP_INVERSE_MAP. Texels
    // drawn from outside the box become 0, alpha included, and so count as uncovered.
    cv::warpPerspective(bake(box), moved, warp, box.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Writes through to `out`, while `bake` stays the source; the rim outside the box keeps its
    // old texels.
    moved.copyTo(out(box));
    if (shift) {
      double worst = 0;
      const float s = float(side);
      for (const cv::Point2f c : {cv::Point2f(0, 0), cv::Point2f(s, 0), cv::Point2f(0, s), cv::Point2f(s, s)}) {
        const cv::Mat q = warp * (cv::Mat_<float>(3, 1) << c.x, c.y, 1.0f);
        // The largest corner displacement, in texels, after the homogeneous divide.
        worst = std::max(worst, double(std::hypot(q.at<float>(0) / q.at<float>(2) - c.x,
                                                  q.at<float>(1) / q.at<float>(2) - c.y)));
      }
      (*shift)[std::size_t(f)] = worst;
    }
  }
  return out;
}

// Brings channel 0 of each cell to mean 0 and deviation 1 over its covered texels: values 2 and 4
// become -1 and 1. Cells with fewer than two covered texels, or no variation, are copied
// unchanged.
cv::Mat normalisedFaces(const cv::Mat& bake, const QuadAtlas& atlas) {
  CV_Assert(bake.type() == CV_32FC4);
  cv::Mat out = bake.clone();
  for (int f = 0; f < atlas.columns * atlas.rows; ++f) {
    const cv::Rect cell = cv::Rect((f % atlas.columns) * atlas.cell, (f / atlas.columns) * atlas.cell, atlas.cell,
                                   atlas.cell) & cv::Rect(0, 0, bake.cols, bake.rows);
    Sums s;
    for (int y = cell.y; y < cell.y + cell.height; ++y)
      for (int x = cell.x; x < cell.x + cell.width; ++x)
        if (bake.at<cv::Vec4f>(y, x)[3] >= 0.5f) s.add(bake.at<cv::Vec4f>(y, x)[0], 0.0);
    if (s.n < 2) continue;
    // Rounding can push the variance of a flat cell just below zero, which the max keeps out of
    // the square root.
    const double mean = s.sa / s.n, sd = std::sqrt(std::max(0.0, s.saa / s.n - mean * mean));
    if (!(sd > 0)) continue;
    for (int y = cell.y; y < cell.y + cell.height; ++y)
      for (int x = cell.x; x < cell.x + cell.width; ++x) {
        // Uncovered texels in the cell are rescaled too; alpha is untouched, so they can still be
        // told apart.
        float& r = out.at<cv::Vec4f>(y, x)[0];
        r = float((r - mean) / sd);
      }
  }
  return out;
}

}  // namespace ot::session
