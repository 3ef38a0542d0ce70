#include "adjust/edges/occluders.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace edges {

namespace {
// Cells any grid may have, and cell-list entries a face may cost beyond.
constexpr std::size_t kMinCells = 64 * 64;
constexpr std::size_t kEntriesPerFace = 16;
}  // namespace

inline int Occluders::cellCol(double x) const {
  return int(std::clamp((x - lo_.x) / cell_, 0.0, double(cols_ - 1)));
}
inline int Occluders::cellRow(double y) const {
  return int(std::clamp((y - lo_.y) / cell_, 0.0, double(rows_ - 1)));
}

void Occluders::build(const std::vector<std::vector<std::uint32_t>>& faces,
                      const std::vector<glm::dvec3>& camera, const std::vector<glm::dvec2>& image,
                      const glm::dvec3& forward, bool grid) {
  forward_ = forward;
  faces_.clear();
  corners_.clear();
  const std::size_t n = std::min(camera.size(), image.size());
  for (const auto& polygon : faces) {
    if (polygon.size() < 3) continue;
    Face face;
    face.first = static_cast<std::uint32_t>(corners_.size());
    face.lo = glm::dvec2(HUGE_VAL);
    face.hi = glm::dvec2(-HUGE_VAL);
    bool ok = true;
    for (const std::uint32_t i : polygon) {
      if (i >= n || !(glm::dot(camera[i], forward) > 0.0) || !std::isfinite(image[i].x) ||
          !std::isfinite(image[i].y)) {
        ok = false;
        break;
      }
      face.lo = glm::min(face.lo, image[i]);
      face.hi = glm::max(face.hi, image[i]);
      corners_.push_back(image[i]);
    }
    if (!ok) {
      corners_.resize(face.first);
      continue;
    }
    const glm::dvec3& o = camera[polygon[0]];
    for (std::size_t k = 1; k + 1 < polygon.size(); ++k)
      face.normal += glm::cross(camera[polygon[k]] - o, camera[polygon[k + 1]] - o);
    face.offset = glm::dot(face.normal, o);
    face.count = static_cast<std::uint32_t>(polygon.size());
    // Convex when every corner turns the same way (straight corners allowed).
    const glm::dvec2* c = corners_.data() + face.first;
    bool left = false, right = false;
    for (std::uint32_t i = 0; i < face.count; ++i) {
      const glm::dvec2 u = c[(i + 1) % face.count] - c[i];
      const glm::dvec2 v = c[(i + 2) % face.count] - c[(i + 1) % face.count];
      const double cross = u.x * v.y - u.y * v.x;
      left = left || cross > 0.0;
      right = right || cross < 0.0;
    }
    face.turn = left == right ? 0.0 : (left ? 1.0 : -1.0);
    faces_.push_back(face);
  }
  cols_ = rows_ = 0;
  cellStart_.clear();
  cellFaces_.clear();
  if (faces_.empty()) return;
  lo_ = faces_[0].lo;
  hi_ = faces_[0].hi;
  for (const Face& f : faces_) {
    lo_ = glm::min(lo_, f.lo);
    hi_ = glm::max(hi_, f.hi);
  }
  if (!grid) {  // one cell holding every face
    cols_ = rows_ = 1;
    cellStart_ = {0u, static_cast<std::uint32_t>(faces_.size())};
    cellFaces_.resize(faces_.size());
    for (std::uint32_t i = 0; i < faces_.size(); ++i) cellFaces_[i] = i;
    cell_ = HUGE_VAL;
    return;
  }
  // Cells about as wide as the faces' mean outline, and as many at most as
  // there are faces (with kMinCells over any model): a point or a short
  // stretch then meets a few faces, however fine the mesh. A grid whose
  // cell lists would hold more than kEntriesPerFace entries a face (large
  // faces over many small cells) doubles its cells' width until it fits,
  // so its memory and cost grow linearly with the faces.
  double meanExtent = 0.0;
  for (const Face& f : faces_) meanExtent += std::max(f.hi.x - f.lo.x, f.hi.y - f.lo.y);
  meanExtent /= double(faces_.size());
  const double width = hi_.x - lo_.x, height = hi_.y - lo_.y;
  const double maxCells = double(std::max(kMinCells, faces_.size()));
  cell_ = std::max({kMinCellSize, meanExtent, std::sqrt(width * height / maxCells),
                    width / maxCells, height / maxCells});
  const std::size_t entryBudget = kMinCells + kEntriesPerFace * faces_.size();
  spans_.resize(faces_.size());
  for (;;) {
    cols_ = int(std::min(maxCells, std::floor(width / cell_) + 1.0));
    rows_ = int(std::min(maxCells, std::floor(height / cell_) + 1.0));
    std::size_t entries = 0;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
      const Face& f = faces_[i];
      Span& span = spans_[i];
      span = {cellCol(f.lo.x), cellCol(f.hi.x), cellRow(f.lo.y), cellRow(f.hi.y)};
      entries += std::size_t(span.r1 - span.r0 + 1) * std::size_t(span.c1 - span.c0 + 1);
    }
    if (entries <= entryBudget || (cols_ == 1 && rows_ == 1)) break;
    cell_ *= 2.0;
  }
  // Two passes: counts per cell, then the faces in place.
  cellStart_.assign(std::size_t(cols_) * std::size_t(rows_) + 1, 0u);
  for (const Span& span : spans_)
    for (int r = span.r0; r <= span.r1; ++r)
      for (int c = span.c0; c <= span.c1; ++c)
        ++cellStart_[std::size_t(r) * std::size_t(cols_) + std::size_t(c) + 1];
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
  cellFaces_.resize(cellStart_.back());
  for (std::uint32_t i = 0; i < faces_.size(); ++i) {
    const Span& span = spans_[i];
    for (int r = span.r0; r <= span.r1; ++r)
      for (int c = span.c0; c <= span.c1; ++c)
        cellFaces_[cellStart_[std::size_t(r) * std::size_t(cols_) + std::size_t(c)]++] = i;
  }
  // The fill moved each start to the next cell's; shift them back.
  for (std::size_t c = cellStart_.size() - 1; c > 0; --c) cellStart_[c] = cellStart_[c - 1];
  cellStart_[0] = 0;
}


bool Occluders::inside(const Face& face, const glm::dvec2& p) const {
  // Crossing number: a ray from p towards +x crosses the border an odd
  // number of times from inside.
  const glm::dvec2* c = corners_.data() + face.first;
  bool in = false;
  for (std::uint32_t i = 0, j = face.count - 1; i < face.count; j = i++) {
    if ((c[i].y > p.y) != (c[j].y > p.y) &&
        p.x < c[j].x + (c[i].x - c[j].x) * (p.y - c[j].y) / (c[i].y - c[j].y))
      in = !in;
  }
  if (!in) return false;
  // Not within kBorder of a side: a ray grazing an edge of the model (a
  // contour seen edge-on, a corner) would be decided by rounding.
  for (std::uint32_t i = 0, j = face.count - 1; i < face.count; j = i++) {
    const glm::dvec2 d = c[i] - c[j];
    const double length2 = glm::dot(d, d);
    const double t = length2 > 0.0 ? std::clamp(glm::dot(p - c[j], d) / length2, 0.0, 1.0) : 0.0;
    const glm::dvec2 e = p - (c[j] + t * d);
    if (glm::dot(e, e) < kBorder * kBorder) return false;
  }
  return true;
}

inline bool Occluders::hidesBy(const Face& f, const glm::dvec3& x, const glm::dvec2& p) const {
  if (p.x < f.lo.x || p.y < f.lo.y || p.x > f.hi.x || p.y > f.hi.y) return false;
  // The ray t x meets the face's plane at t = offset / (normal . x).
  const double denom = glm::dot(f.normal, x);
  if (!(std::fabs(denom) > 0.0)) return false;
  const double t = f.offset / denom;
  if (!(t > 0.0 && t < 1.0 - kMargin)) return false;
  return inside(f, p);
}

bool Occluders::hides(const glm::dvec3& x, const glm::dvec2& p) const {
  if (faces_.empty() || !(glm::dot(x, forward_) > 0.0)) return false;
  if (!(p.x >= lo_.x && p.y >= lo_.y && p.x <= hi_.x && p.y <= hi_.y)) return false;
  const std::size_t cell = std::size_t(cellRow(p.y)) * std::size_t(cols_) + std::size_t(cellCol(p.x));
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k)
    if (hidesBy(faces_[cellFaces_[k]], x, p)) return true;
  return false;
}

bool Occluders::outsideOfASide(const Face& f, const glm::dvec2& pa, const glm::dvec2& pb) const {
  // Inside a convex outline the distance to its border is the least
  // distance to its sides' lines; both ends within kBorder of one side's
  // line, or beyond it, put the whole stretch there.
  const glm::dvec2* c = corners_.data() + f.first;
  for (std::uint32_t i = 0, j = f.count - 1; i < f.count; j = i++) {
    const glm::dvec2 d = c[i] - c[j];
    const double length = std::sqrt(glm::dot(d, d));
    if (!(length > 0.0)) continue;
    // Signed distance, positive on the inner side.
    const auto inward = [&](const glm::dvec2& p) {
      const glm::dvec2 q = p - c[j];
      return f.turn * (d.x * q.y - d.y * q.x) / length;
    };
    if (inward(pa) < kBorder && inward(pb) < kBorder) return true;
  }
  return false;
}

void Occluders::candidates(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec2& pa,
                           const glm::dvec2& pb, std::vector<std::uint32_t>& out) const {
  out.clear();
  const glm::dvec2 lo = glm::min(pa, pb), hi = glm::max(pa, pb);
  if (faces_.empty() || !(hi.x >= lo_.x && hi.y >= lo_.y && lo.x <= hi_.x && lo.y <= hi_.y))
    return;  // no face's box meets the stretch's (also NaN ends)
  // Along the segment normal . x / offset is linear, and a point is hidden
  // only where it exceeds 1 / (1 - kMargin): at an end, if anywhere.
  const double limit = 1.0 / (1.0 - kMargin);
  // The faces of the cells under the stretch's box: every face whose box
  // meets it is listed there, some in several cells; kept once, ascending.
  for (int r = cellRow(lo.y); r <= cellRow(hi.y); ++r)
    for (int c = cellCol(lo.x); c <= cellCol(hi.x); ++c) {
      const std::size_t cell = std::size_t(r) * std::size_t(cols_) + std::size_t(c);
      for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
        const std::uint32_t i = cellFaces_[k];
        const Face& f = faces_[i];
        if (f.hi.x < lo.x || f.hi.y < lo.y || f.lo.x > hi.x || f.lo.y > hi.y) continue;
        if (!(std::fabs(f.offset) > 0.0)) continue;  // a plane through the camera hides nothing
        const double ra = glm::dot(f.normal, a) / f.offset, rb = glm::dot(f.normal, b) / f.offset;
        if (!(ra > limit || rb > limit)) continue;
        if (f.turn != 0.0 && outsideOfASide(f, pa, pb)) continue;
        out.push_back(i);
      }
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool Occluders::hidesAmong(const std::vector<std::uint32_t>& faces, const glm::dvec3& x,
                           const glm::dvec2& p) const {
  if (!(glm::dot(x, forward_) > 0.0)) return false;
  for (const std::uint32_t i : faces)
    if (hidesBy(faces_[i], x, p)) return true;
  return false;
}

}  // namespace edges
