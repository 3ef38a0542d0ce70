#include "tools/track/lock_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <utility>

#include <opencv2/core.hpp>

namespace ot::track {
namespace {

// The support's lengths at 640 x 480 (see edgeSupport).
constexpr double kStepPx = 4.0;
constexpr double kEndGapPx = 4.0;
constexpr double kFarPx = 8.0;
constexpr double kAgreePx = 1.0, kLeastAgreePx = 0.75;
constexpr double kReachPx = 2.0;
// Levels per pixel, and degrees: no scaling.
constexpr float kMinContrast = 4.0f;
constexpr double kMaxAngleDeg = 25.0;
// An edge needs kMinEdgeSamples samples to be judged. Its image line lies
// where it is drawn (aligned) when a line within the reach at both ends
// holds the image edges of at least a quarter of its samples, of half the
// samples that see any image edge (a border that fades against what lies
// behind it shows only where it does not), and of 70% as many samples as
// the line that holds most: a line that a texture's edges happen to make
// along a drawn edge that moved does not pass for it, while the object's
// edge beside a stronger printed border still does. It lies only beside
// the drawn edge (displaced) when, failing that, a line holds half its
// samples and 70% of those that see an image edge.
constexpr int kMinEdgeSamples = 5;
constexpr double kAlignedOfSamples = 0.25, kAlignedOfSeeing = 0.5, kAlignedOfBest = 0.7;
constexpr double kDisplacedOfSamples = 0.5, kDisplacedOfSeeing = 0.7;

// Bilinear grey level at (x, y); the caller keeps the point inside the frame.
float greyAt(const cv::Mat& grey, double x, double y) {
  const int c = std::min(int(x), grey.cols - 2), r = std::min(int(y), grey.rows - 2);
  const float fx = float(x - c), fy = float(y - r);
  const std::uint8_t* a = grey.ptr<std::uint8_t>(r) + c;
  const std::uint8_t* b = grey.ptr<std::uint8_t>(r + 1) + c;
  return (1.0f - fy) * ((1.0f - fx) * a[0] + fx * a[1]) + fy * ((1.0f - fx) * b[0] + fx * b[1]);
}

// The grey-level derivatives at q across the drawn edge (along its normal
// n, averaged over 5 pixels along its tangent e) and along it (averaged
// over 3 pixels across), in levels per pixel.
struct Derivatives {
  float across = 0.0f, along = 0.0f;
};

Derivatives derivativesAt(const cv::Mat& grey, const glm::dvec2& q, const glm::dvec2& n,
                          const glm::dvec2& e) {
  Derivatives d;
  for (int s = -2; s <= 2; ++s) {
    const glm::dvec2 m = q + double(s) * e;
    d.across += greyAt(grey, m.x + n.x, m.y + n.y) - greyAt(grey, m.x - n.x, m.y - n.y);
  }
  d.across /= 10.0f;
  for (int u = -1; u <= 1; ++u) {
    const glm::dvec2 m = q + double(u) * n;
    d.along += greyAt(grey, m.x + 2.0 * e.x, m.y + 2.0 * e.y) -
               greyAt(grey, m.x - 2.0 * e.x, m.y - 2.0 * e.y);
  }
  d.along /= 12.0f;
  return d;
}

// Lines along a drawn edge, by votes over their offsets at its two ends
// (cells of half a pixel, within `far`): each sample votes once for every
// line that passes within `agree` of one of its image edges.
class EdgeLines {
 public:
  EdgeLines(double far, double agree)
      : far_(far), agree_(agree), cells_(2 * int(std::ceil(far / kCell)) + 1) {}

  // `where[i]` in [0, 1]: sample i's place between the first and last
  // samples; `found[i]`: its image edges' offsets along the normal.
  void vote(const std::vector<double>& where, const std::vector<std::vector<double>>& found) {
    votes_.assign(std::size_t(cells_) * std::size_t(cells_), 0);
    stamp_.assign(votes_.size(), -1);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const double l = where[i];
      for (const double t : found[i]) {
        for (int a = 0; a < cells_; ++a) {
          const double oa = offset(a);
          // The end offsets ob with |(1 - l) oa + l ob - t| <= agree.
          int b0 = 0, b1 = cells_ - 1;
          if (l > 1e-6) {
            b0 = std::max(
                b0, int(std::ceil(((t - agree_ - (1.0 - l) * oa) / l + far_) / kCell - 1e-9)));
            b1 = std::min(
                b1, int(std::floor(((t + agree_ - (1.0 - l) * oa) / l + far_) / kCell + 1e-9)));
          } else if (std::fabs(oa - t) > agree_) {
            continue;
          }
          for (int b = b0; b <= b1; ++b) {
            const std::size_t c = std::size_t(a) * std::size_t(cells_) + std::size_t(b);
            if (stamp_[c] == int(i)) continue;
            stamp_[c] = int(i);
            ++votes_[c];
          }
        }
      }
    }
  }

  // The most samples a line holds whose offsets at both ends are at most
  // `within` pixels.
  int best(double within) const {
    int most = 0;
    for (int a = 0; a < cells_; ++a) {
      if (std::fabs(offset(a)) > within + 1e-9) continue;
      for (int b = 0; b < cells_; ++b)
        if (std::fabs(offset(b)) <= within + 1e-9)
          most = std::max(most, votes_[std::size_t(a) * std::size_t(cells_) + std::size_t(b)]);
    }
    return most;
  }

 private:
  static constexpr double kCell = 0.5;
  double offset(int cell) const { return double(cell) * kCell - far_; }
  double far_, agree_;
  int cells_;
  std::vector<int> votes_, stamp_;
};

// The visible edges, each once: an edge between two faces turned to the
// camera is drawn for each of them.
std::vector<std::pair<glm::dvec2, glm::dvec2>> edgesOnce(const PolyMesh& mesh, const Intrinsics& k,
                                                         const Pose& pose) {
  using Segment = std::pair<glm::dvec2, glm::dvec2>;
  std::vector<Segment> edges = visibleEdges(mesh, k, pose);
  const auto before = [](const glm::dvec2& p, const glm::dvec2& q) {
    return p.x < q.x || (p.x == q.x && p.y < q.y);
  };
  const auto key = [&](const Segment& s) {
    return before(s.second, s.first) ? Segment(s.second, s.first) : s;
  };
  std::stable_sort(edges.begin(), edges.end(), [&](const Segment& x, const Segment& y) {
    const Segment kx = key(x), ky = key(y);
    if (kx.first != ky.first) return before(kx.first, ky.first);
    return before(kx.second, ky.second);
  });
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [&](const Segment& x, const Segment& y) { return key(x) == key(y); }),
              edges.end());
  return edges;
}

}  // namespace

double lockThreshold(int width, int height, double pxAt640x480) {
  return pxAt640x480 * std::hypot(double(width), double(height)) / 800.0;
}

EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge support needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const double step = std::max(1.0, lockThreshold(cols, rows, kStepPx));
  const double endGap = std::max(1.0, lockThreshold(cols, rows, kEndGapPx));
  const double reach = std::max(0.5, lockThreshold(cols, rows, kReachPx));
  const double far = std::max(reach + 1.0, lockThreshold(cols, rows, kFarPx));
  const double agree = std::max(kLeastAgreePx, lockThreshold(cols, rows, kAgreePx));
  const float maxSlope = float(std::tan(kMaxAngleDeg * M_PI / 180.0));
  // The normal is visited every half pixel, a step beyond `far` either
  // side, so that a maximum at `far` is seen as one; the derivatives reach
  // 3 pixels further.
  constexpr double kHalf = 0.5;
  const int steps = int(std::ceil(far / kHalf)) + 1;
  const double margin = double(steps) * kHalf + 4.0;
  EdgeSupport out;
  EdgeLines lines(far, agree);
  std::vector<float> across(std::size_t(2 * steps + 1));
  std::vector<std::vector<double>> found;  // per sample inside the frame: its image edges
  std::vector<double> along;               // per sample inside the frame: its place on the edge, px
  for (const auto& [a, b] : edgesOnce(mesh, k, pose)) {
    const double length = glm::length(b - a);
    if (!std::isfinite(length) || length <= 2.0 * endGap) continue;
    const glm::dvec2 e = (b - a) / length, n(-e.y, e.x);
    const int count = std::min(100000, int(std::floor((length - 2.0 * endGap) / step)) + 1);
    const double first = 0.5 * (length - double(count - 1) * step);
    found.clear();
    along.clear();
    for (int i = 0; i < count; ++i) {
      const double s = first + double(i) * step;
      const glm::dvec2 p = a + e * s;
      if (!(p.x >= margin && p.y >= margin && p.x <= double(cols - 1) - margin &&
            p.y <= double(rows - 1) - margin))
        continue;
      along.push_back(s);
      found.emplace_back();
      for (int j = -steps; j <= steps; ++j)
        across[std::size_t(j + steps)] =
            std::fabs(derivativesAt(grey, p + double(j) * kHalf * n, n, e).across);
      // Image edges: maxima of the derivative across over the contrast
      // (placed between the half pixels by a parabola), their gradient
      // near the normal.
      for (int j = 1 - steps; j <= steps - 1; ++j) {
        const float g = across[std::size_t(j + steps)];
        const float prev = across[std::size_t(j + steps - 1)],
                    next = across[std::size_t(j + steps + 1)];
        if (g < kMinContrast || g < prev || g < next) continue;
        const float curve = prev - 2.0f * g + next;
        const double t =
            (double(j) + (curve < 0.0f ? 0.5 * double(prev - next) / double(curve) : 0.0)) * kHalf;
        if (std::fabs(t) > far) continue;
        const Derivatives d = derivativesAt(grey, p + double(j) * kHalf * n, n, e);
        if (std::fabs(d.along) > maxSlope * std::fabs(d.across)) continue;
        found.back().push_back(t);
      }
    }
    const int samples = int(found.size());
    out.samples += samples;
    if (samples < kMinEdgeSamples) continue;
    ++out.edges;
    std::vector<double> where(found.size(), 0.5);
    const double span = along.back() - along.front();
    if (span > 0.0)
      for (std::size_t i = 0; i < where.size(); ++i) where[i] = (along[i] - along.front()) / span;
    lines.vote(where, found);
    const int nearBest = lines.best(reach), anyBest = lines.best(far);
    int seeing = 0;
    for (const auto& f : found) seeing += !f.empty();
    const double least = double(kMinEdgeSamples);
    if (double(nearBest) >=
            std::max({least, kAlignedOfSamples * samples, kAlignedOfSeeing * seeing}) &&
        double(nearBest) >= kAlignedOfBest * double(anyBest)) {
      ++out.alignedEdges;
      out.aligned += samples;
    } else if (double(anyBest) >=
               std::max({least, kDisplacedOfSamples * samples, kDisplacedOfSeeing * seeing})) {
      ++out.displacedEdges;
      out.displaced += samples;
    }
  }
  return out;
}

int lockMinSamples(int width, int height) {
  return std::max(8, int(std::lround(lockThreshold(width, height, 24.0))));
}

bool supportLocks(const EdgeSupport& support, int width, int height) {
  return support.samples >= lockMinSamples(width, height) && support.percent() >= kLockSupportPct;
}

LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<bool>& locked) {
  LockReport r;
  for (std::size_t i = 0; i < locked.size() && i < frameNumbers.size(); ++i) {
    ++r.frames;
    if (i == 0) r.firstLocked = locked[i];
    if (locked[i])
      ++r.locked;
    else
      r.unlocked.push_back(frameNumbers[i]);
  }
  return r;
}

std::string LockReport::text() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << "locked: " << locked << " of " << frames
      << " frames (edge support at least " << kLockSupportPct << "%)";
  if (!unlocked.empty()) {
    out << "; not locked: frame";
    if (unlocked.size() > 1) out << "s";
    for (std::size_t i = 0; i < unlocked.size() && i < 10; ++i)
      out << (i ? ", " : " ") << unlocked[i];
    if (unlocked.size() > 10) out << " and " << unlocked.size() - 10 << " more";
  }
  if (frames > 0 && !firstLocked)
    out << "; the first frame already fails: the start pose (or the model) does not fit the image";
  return out.str();
}

}  // namespace ot::track
