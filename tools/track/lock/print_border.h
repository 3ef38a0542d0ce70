#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ot::track::lock {

// A line beside a stretch of the outline that lies inside a print whose
// border is faint (the print's grey near its border much the background's)
// is the print's own: the print's strong lines a few pixels inside the
// border look to the contrast like the outline drawn beside it. The
// texture tells them apart: along the stretch, the image varies from point
// to point over the object's print and hardly at all over a plain
// background. Where, 1 to kPrintBandPx in on the line's side of the drawn
// place, it varies more than kPrintRatio times as much as 1 to kPrintBandPx
// out on the other side, and kPrintLevels grey levels more, and as much
// again from kPrintBandPx past the line (the print goes on beyond it), the
// drawn place is the print's border and the line the print's own: were the
// outline at the line, the band between would lie on the outline's other
// side and vary as that side does. The other side of a thin limb (plain
// background past it) is no such line, nor is a print's line beside a
// stretch drawn off the print (plain on both sides of the drawn place).
constexpr double kPrintBandPx = 2.0, kPrintRatio = 2.0, kPrintLevels = 4.0;

// How much the image varies along a stretch of the outline, per offset
// along its normals (-reach to reach): the mean step of grey level between
// its consecutive points moved by that offset. Over a plain background it
// is the sensor's noise; over a print, its texture.
class AlongVariation {
 public:
  explicit AlongVariation(int reach)
      : reach_(reach), sum_(std::size_t(2 * reach + 1)), last_(sum_.size()), now_(sum_.size()) {}
  int reach() const { return reach_; }
  void clear() {
    std::fill(sum_.begin(), sum_.end(), 0.0);
    steps_ = 0;
    started_ = false;
  }
  // The next point's grey levels, offset -reach first: filled by the
  // caller, then added.
  std::vector<double>& next() { return now_; }
  void add() {
    if (started_) {
      for (std::size_t o = 0; o < sum_.size(); ++o) sum_[o] += std::fabs(now_[o] - last_[o]);
      ++steps_;
    }
    started_ = true;
    last_.swap(now_);
  }
  // The mean over the offsets side * (from to to), side 1 or -1.
  double mean(int side, int from, int to) const {
    if (steps_ == 0) return 0.0;
    double total = 0.0;
    for (int d = from; d <= to; ++d) total += sum_[std::size_t(reach_ + side * d)];
    return total / (double(steps_) * double(to - from + 1));
  }

 private:
  int reach_;
  std::vector<double> sum_, last_, now_;
  int steps_ = 0;
  bool started_ = false;
};

// Whether the line beside a stretch at `besideAt` (its offset along the
// outward normals, in the mask's pixels, `unit` of them per pixel at
// 640 x 480) is a print's line inside its faint border (see kPrintBandPx).
bool printLineBeside(const AlongVariation& v, int besideAt, double unit);

}  // namespace ot::track::lock
