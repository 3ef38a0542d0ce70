#include "tools/track/lock_report.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace ot::track {

double lockThreshold(int width, int height, double pxAt640x480) {
  return pxAt640x480 * std::hypot(double(width), double(height)) / 800.0;
}

LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<double>& edgeScores,
                     double thresholdPx) {
  LockReport r;
  r.thresholdPx = thresholdPx;
  for (std::size_t i = 0; i < edgeScores.size() && i < frameNumbers.size(); ++i) {
    ++r.frames;
    const bool locked = std::isfinite(edgeScores[i]) && edgeScores[i] <= thresholdPx;
    if (i == 0) r.firstLocked = locked;
    if (locked)
      ++r.locked;
    else
      r.unlocked.push_back(frameNumbers[i]);
  }
  return r;
}

std::string LockReport::text() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << "locked: " << locked << " of " << frames
      << " frames (edge score at most " << thresholdPx << " px)";
  if (!unlocked.empty()) {
    out << "; not locked: frame";
    if (unlocked.size() > 1) out << "s";
    for (std::size_t i = 0; i < unlocked.size() && i < 10; ++i) out << (i ? ", " : " ") << unlocked[i];
    if (unlocked.size() > 10) out << " and " << unlocked.size() - 10 << " more";
  }
  if (frames > 0 && !firstLocked)
    out << "; the first frame already fails: the start pose (or the model) does not fit the image";
  return out.str();
}

}  // namespace ot::track
