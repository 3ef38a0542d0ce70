/*
 * Finds the straight line that best fits the image edges seen along a piece, by letting samples
 * vote in a square table indexed by the line's offsets at the piece's two ends. The vote fills the
 * table afresh and must come before the query, which reads maxima from it.
 */
#include "tools/track/lock/edge_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ot::track::lock {

void EdgeLines::vote(const std::vector<double>& where,
                     const std::vector<std::vector<std::pair<double, float>>>& found) {
  votes_.assign(std::size_t(cells_) * std::size_t(cells_), 0);
  strength_.assign(votes_.size(), 0.0f);
  last_.assign(votes_.size(), 0.0f);
  // Sample indices start at 0, so -1 marks a cell no sample has voted for yet.
  stamp_.assign(votes_.size(), -1);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const double l = where[i];
    for (const auto& [t, g] : found[i]) {
      for (int a = 0; a < cells_; ++a) {
        const double oa = offset(a);
        int b0 = 0, b1 = cells_ - 1;
        if (l > 1e-6) {
          // At place l a line lies at (1 - l) * oa + l * ob, solved here for the ob within agree_
          // of t. With l 0.5, oa 0, t 1, agree_ 1 and far_ 10, ob runs from 0 to 4, cells 20 to
          // 28.
          b0 = std::max(
              b0, int(std::ceil(((t - agree_ - (1.0 - l) * oa) / l + far_) / kCell - 1e-9)));
          b1 = std::min(
              b1, int(std::floor(((t + agree_ - (1.0 - l) * oa) / l + far_) / kCell + 1e-9)));
        } else if (std::fabs(oa - t) > agree_) {
          continue;
        }
        for (int b = b0; b <= b1; ++b) {
          const std::size_t c = std::size_t(a) * std::size_t(cells_) + std::size_t(b);
          if (stamp_[c] == int(i)) {
            // A sample's second edge on the same line adds no vote and only its excess contrast: 5
            // then 8 sums to 8.
            if (g > last_[c]) {
              strength_[c] += g - last_[c];
              last_[c] = g;
            }
            continue;
          }
          stamp_[c] = int(i);
          ++votes_[c];
          strength_[c] += g;
          last_[c] = g;
        }
      }
    }
  }
}

EdgeLines::Best EdgeLines::best(double lo, double hi) const {
  Best most;
  for (int a = 0; a < cells_; ++a) {
    const double oa = std::fabs(offset(a));
    if (oa > hi + 1e-9) continue;
    for (int b = 0; b < cells_; ++b) {
      const double ob = std::fabs(offset(b));
      if (ob > hi + 1e-9 || std::max(oa, ob) < lo - 1e-9) continue;
      const std::size_t c = std::size_t(a) * std::size_t(cells_) + std::size_t(b);
      // The two maxima are taken apart and may come from different lines.
      most.votes = std::max(most.votes, votes_[c]);
      most.strength = std::max(most.strength, strength_[c]);
    }
  }
  return most;
}

}  // namespace ot::track::lock
