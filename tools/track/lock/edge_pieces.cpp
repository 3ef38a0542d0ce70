/*
 * Turns projected polylines into nearly straight pieces, then places evenly spaced samples on a
 * piece. Cutting first drops unusable segments, then measures turning by chords over a window, so
 * that tiny zigzags do not count. Sampling works in arc length: it fixes the sample places for the
 * whole piece, then visits on each segment the places that fall inside the frame.
 */
#include "tools/track/lock/edge_pieces.h"

#include <cmath>
#include <utility>

#include <glm/geometric.hpp>

namespace ot::track::lock {
namespace {

// The longest drawn edge judged, px: along one longer, a sample's place is
// not known to a thousandth of a pixel.
constexpr double kMaxEdgePx = 1e9;
// The drawn lines are judged in pieces (piecesOf): cut at corners of more
// than kCornerDeg, and where a curve has turned by kPieceTurnDeg, the
// direction taken over kWindowPx either side of a point.
constexpr double kCornerDeg = 30.0;
constexpr double kPieceTurnDeg = 45.0;

double angleBetween(const glm::dvec2& u, const glm::dvec2& v) {
  const double lu = glm::length(u), lv = glm::length(v);
  // A vector without length has no direction, so it counts as no turn and causes no cut.
  if (!(lu > 0.0) || !(lv > 0.0)) return 0.0;
  // Rounding can push the cosine just past 1, where acos would give NaN.
  return std::acos(std::clamp(glm::dot(u, v) / (lu * lv), -1.0, 1.0)) * 180.0 / M_PI;
}

}  // namespace

std::vector<Piece> piecesOf(const std::vector<std::vector<glm::dvec2>>& lines, double window) {
  std::vector<Piece> pieces;
  for (const auto& line : lines) {
    Piece whole;
    // Keeps a run only if it has a segment of some length, since Piece::at reads two points, and
    // leaves p empty for the next run.
    const auto flush = [&pieces](Piece& p) {
      if (p.points.size() >= 2 && p.length() > 0.0) pieces.push_back(std::move(p));
      p = Piece();
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const glm::dvec2& q = line[i];
      if (!whole.points.empty()) {
        const double len = glm::length(q - whole.points.back());
        // The finiteness test also catches a NaN or infinite q, which would spoil the arc lengths
        // after it.
        if (!std::isfinite(len) || len > kMaxEdgePx) {
          flush(whole);
          continue;
        }
        whole.arc.push_back(whole.arc.back() + len);
      } else {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
        whole.arc.push_back(0.0);
      }
      whole.points.push_back(q);
    }
    if (whole.points.size() < 2) {
      flush(whole);
      continue;
    }
    // Cut points of the whole line.
    std::vector<std::size_t> cuts{0};
    std::size_t seg = 0;
    glm::dvec2 startDir = whole.at(std::min(window, whole.length()), seg) - whole.points[0];
    for (std::size_t j = 1; j + 1 < whole.points.size(); ++j) {
      const double s = whole.arc[j];
      // Piece::at moves the segment index it is given, so the two directions have their own,
      // starting from the segments that meet at point j.
      std::size_t sb = j - 1, sf = j;
      const glm::dvec2 back = whole.points[j] - whole.at(std::max(0.0, s - window), sb);
      const glm::dvec2 ahead = whole.at(std::min(whole.length(), s + window), sf) - whole.points[j];
      // The first test finds a sharp corner at j; the second a gentle curve whose small turns have
      // added up since the last cut, which is why startDir is reset there.
      if (angleBetween(back, ahead) > kCornerDeg || angleBetween(startDir, ahead) > kPieceTurnDeg) {
        cuts.push_back(j);
        startDir = ahead;
      }
    }
    cuts.push_back(whole.points.size() - 1);
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      Piece p;
      // Neighbouring pieces share the cut point, and arc restarts at 0: arcs 0, 5, 9, 12 cut at 9
      // give 0, 5, 9 and 0, 3.
      for (std::size_t j = cuts[c]; j <= cuts[c + 1]; ++j) {
        p.points.push_back(whole.points[j]);
        p.arc.push_back(whole.arc[j] - whole.arc[cuts[c]]);
      }
      flush(p);
    }
  }
  return pieces;
}

void samplesOf(const Piece& piece, const detail::SupportLengths& l, int cols, int rows,
               std::vector<Sample>& out) {
  out.clear();
  const double length = piece.length();
  if (!(length > 2.0 * l.endGap)) return;
  // With length 20 and both endGap and step 4, count is 4 and first is 4, so samples lie at 4, 8,
  // 12 and 16.
  const double count = std::floor((length - 2.0 * l.endGap) / l.step) + 1.0;
  const double first = 0.5 * (length - (count - 1.0) * l.step);
  for (std::size_t j = 0; j + 1 < piece.points.size(); ++j) {
    const glm::dvec2 a = piece.points[j], b = piece.points[j + 1];
    const double segLength = piece.arc[j + 1] - piece.arc[j];
    if (!(segLength > 0.0)) continue;
    const glm::dvec2 dir = (b - a) / segLength;
    double lo = 0.0, hi = segLength;
    // Clips the segment to the frame less its margin, one axis at a time; lo and hi are arc
    // lengths from a. A segment parallel to a border and outside it gets hi -1, an empty range.
    for (int axis = 0; axis < 2; ++axis) {
      const double from = a[axis], d = dir[axis];
      const double least = l.margin, most = double((axis == 0 ? cols : rows) - 1) - l.margin;
      if (std::fabs(d) < 1e-12) {
        if (from < least || from > most) hi = -1.0;
        continue;
      }
      const double s0 = (least - from) / d, s1 = (most - from) / d;
      lo = std::max(lo, std::min(s0, s1));
      hi = std::min(hi, std::max(s0, s1));
    }
    if (!(lo <= hi)) continue;
    // Samples of this segment: arc in [arc[j], arc[j + 1]), the last
    // segment's end included.
    const bool last = j + 2 == piece.points.size();
    // Turns the clipped range into sample indices: with first 4, step 4, arc[j] 0, lo 5 and hi 15,
    // indices 1 to 2 remain, at 8 and 12.
    double i0 = std::max(0.0, std::ceil((piece.arc[j] + lo - first) / l.step));
    double i1 = std::min(count - 1.0, std::floor((piece.arc[j] + hi - first) / l.step));
    // A sample exactly on a shared point is left to the next segment, or it would be output twice.
    if (!last && first + i1 * l.step >= piece.arc[j + 1]) i1 -= 1.0;
    if (!(i1 >= i0)) continue;
    const int inSegment = int(i1 - i0);  // the frame's diagonal over the step at most
    for (int i = 0; i <= inSegment; ++i) {
      Sample s;
      s.along = first + (i0 + double(i)) * l.step;
      s.p = a + dir * (s.along - piece.arc[j]);
      if (!(s.p.x >= l.margin && s.p.y >= l.margin && s.p.x <= double(cols - 1) - l.margin &&
            s.p.y <= double(rows - 1) - l.margin))
        continue;
      std::size_t sb = j, sf = j;
      const glm::dvec2 chord = piece.at(std::min(length, s.along + l.window), sf) -
                               piece.at(std::max(0.0, s.along - l.window), sb);
      const double chordLength = glm::length(chord);
      // The chord can vanish where the piece folds back on itself; the segment's own direction
      // then stands in.
      s.e = chordLength > 1e-9 ? chord / chordLength : dir;
      s.n = glm::dvec2(-s.e.y, s.e.x);
      out.push_back(s);
    }
  }
}

}  // namespace ot::track::lock
