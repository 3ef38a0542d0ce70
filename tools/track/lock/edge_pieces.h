#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <glm/vec2.hpp>

#include "tools/track/lock/detail/support_lengths.h"

namespace ot::track::lock {

// A stretch of a drawn line judged as one line: a polyline, with the arc
// length at each of its points.
struct Piece {
  std::vector<glm::dvec2> points;
  std::vector<double> arc;
  double length() const { return arc.empty() ? 0.0 : arc.back(); }
  // The point at arc length s, from segment `seg` on (moved to s's).
  glm::dvec2 at(double s, std::size_t& seg) const {
    while (seg + 2 < points.size() && s > arc[seg + 1]) ++seg;
    while (seg > 0 && s < arc[seg]) --seg;
    const double len = arc[seg + 1] - arc[seg];
    const double t = len > 0.0 ? std::clamp((s - arc[seg]) / len, 0.0, 1.0) : 0.0;
    return points[seg] + (points[seg + 1] - points[seg]) * t;
  }
};

// The drawn lines cut into the pieces judged each as one line: at a
// corner (the chords over a window either side of a point turn by more
// than kCornerDeg) and where a curve has turned kPieceTurnDeg since the
// piece began, so that an image line's offset from the piece runs
// linearly along it; collinear edges stay one piece, and the zigzag of a
// tessellated outline, shorter than the window, is no corner. A line is
// also cut around a segment longer than kMaxEdgePx (drawn from a point
// within a hair of the camera's plane), which is left out.
std::vector<Piece> piecesOf(const std::vector<std::vector<glm::dvec2>>& lines, double window);

// A sample of a piece: its place, the piece's direction there (the chord
// over a window either side) and normal, and its arc length on the piece.
struct Sample {
  glm::dvec2 p{0.0}, e{0.0}, n{0.0};
  double along = 0.0;
};

// The piece's samples inside the frame (by the margin): every `step` along
// it, centred, none within `endGap` of its ends; only the stretch of each
// segment inside the frame is visited, so that a segment drawn from a point
// just in front of the camera costs what its stretch in the frame does.
void samplesOf(const Piece& piece, const detail::SupportLengths& l, int cols, int rows,
               std::vector<Sample>& out);

}  // namespace ot::track::lock
