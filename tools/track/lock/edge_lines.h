#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace ot::track::lock {

// Lines along a drawn edge, by votes over their offsets at its two ends
// (cells of half a pixel, within `far`): each sample votes once for every
// line that passes within `agree` of one of its image edges.
class EdgeLines {
 public:
  EdgeLines(double far, double agree)
      : far_(far), agree_(agree), cells_(2 * int(std::ceil(far / kCell)) + 1) {}

  // `where[i]` in [0, 1]: sample i's place between the first and last
  // samples; `found[i]`: its image edges' offsets along the normal and
  // contrasts.
  void vote(const std::vector<double>& where,
            const std::vector<std::vector<std::pair<double, float>>>& found);

  struct Best {
    int votes = 0;           // the most samples a line holds
    float strength = 0.0f;   // the most contrast a line sums
  };
  // Over the lines whose offsets at both ends lie within `hi`, the larger
  // one at least `lo`.
  Best best(double lo, double hi) const;

 private:
  static constexpr double kCell = 0.5;
  double offset(int cell) const { return double(cell) * kCell - far_; }
  double far_, agree_;
  int cells_;
  std::vector<int> votes_, stamp_;
  std::vector<float> strength_, last_;
};

}  // namespace ot::track::lock
