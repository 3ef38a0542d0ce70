#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>

#include "tools/track/lock/edge_pieces.h"

namespace ot::track::lock {

// The drawn pieces' segments in a grid of cells, to find those that cross
// a sample's normal.
class DrawnGrid {
 public:
  DrawnGrid(const std::vector<Piece>& pieces, int cols, int rows, double reachPx);

  // Offsets t along the normal n at p where the segments of pieces other
  // than `piece`, of the orientation e (within maxSine), cross it within
  // `reach` (p + t n on the segment). `query` tells queries apart. The
  // least index of a piece crossing within `twin` goes into `twinPiece`
  // (kNoPiece when none does).
  static constexpr std::uint32_t kNoPiece = 0xffffffffu;
  void crossings(const glm::dvec2& p, const glm::dvec2& e, const glm::dvec2& n, std::uint32_t piece,
                 double maxSine, double reach, int query, std::vector<double>& out, double twin,
                 std::uint32_t& twinPiece);

 private:
  struct Segment {
    glm::dvec2 a, b;
    std::uint32_t piece;
  };
  template <typename Visit>
  void forCells(const glm::dvec2& lo, const glm::dvec2& hi, Visit visit);
  double cell_, pad_, x0_ = 0.0, y0_ = 0.0;
  int nx_ = 0, ny_ = 0;
  std::vector<Segment> segments_;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<int> stamp_;
};

}  // namespace ot::track::lock
