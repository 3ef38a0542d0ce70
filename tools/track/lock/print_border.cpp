/*
 * Compares the texture either side of the drawn outline and past the line beside it.
 */
#include "tools/track/lock/print_border.h"

#include <cstdlib>

namespace ot::track::lock {

bool printLineBeside(const AlongVariation& v, int besideAt, double unit) {
  const int side = besideAt < 0 ? -1 : 1;
  const int from = std::max(1, int(std::lround(unit)));
  const int to = std::max(from, int(std::lround(kPrintBandPx * unit)));
  const int past = std::abs(besideAt) + to;
  // mean() checks no bounds: at unit 1, besideAt 4 reads offsets 6 to 7.
  if (past + to - from > v.reach()) return false;
  const double plain = kPrintRatio * v.mean(-side, from, to) + kPrintLevels;
  return v.mean(side, from, to) > plain && v.mean(side, past, past + to - from) > plain;
}

}  // namespace ot::track::lock
