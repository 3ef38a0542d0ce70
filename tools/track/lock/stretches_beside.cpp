#include "tools/track/lock/stretches_beside.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/image_sampling.h"
#include "tools/track/lock/detail/outline_points.h"
#include "tools/track/lock/detail/support_lengths.h"
#include "tools/track/lock/lock_threshold.h"
#include "tools/track/lock/print_border.h"

namespace ot::track::lock {
namespace {

using detail::greyAt;
using detail::kMaxAngleDeg;
using detail::kOutlineStepPx;
using detail::kPiecePoints;
using detail::outwardNormal;
using detail::Polygons;
using detail::silhouetteMask;

// A stretch found beside: where its line lies in the image relative to it
// (px), its contour and its place among that contour's stretches.
struct StretchShift {
  glm::dvec2 shift;
  int contour = 0, index = 0;
};

// Whether two of `shifts`, apart on their contour (which holds `perContour`
// stretches, closed round), lie shifted the same way.
bool shiftedAlike(const std::vector<StretchShift>& shifts, const std::vector<int>& perContour) {
  const double cosMax = std::cos(kSameShiftDeg * M_PI / 180.0);
  for (std::size_t a = 0; a < shifts.size(); ++a)
    for (std::size_t b = a + 1; b < shifts.size(); ++b) {
      const StretchShift &u = shifts[a], &v = shifts[b];
      if (u.contour == v.contour) {
        const int gap = std::abs(u.index - v.index);
        if (gap <= 1 || gap >= perContour[std::size_t(u.contour)] - 1) continue;
      }
      const double lu = glm::length(u.shift), lv = glm::length(v.shift);
      if (!(lu > 0.0) || !(lv > 0.0) || std::max(lu, lv) > kSameShiftRatio * std::min(lu, lv)) continue;
      if (glm::dot(u.shift, v.shift) >= cosMax * lu * lv) return true;
    }
  return false;
}

// Per offset of a stretch along its normals, -reach to reach, whether one
// of the drawn lines `inner` lies there: most of the stretch's points
// moved by it lie within `nearPx` of one of them, within kMaxAngleDeg of
// the stretch's direction. Each point is (place in the frame, outward
// normal); `explained` gets 2 * reach + 1 flags.
void explainedOffsets(const std::vector<std::pair<glm::dvec2, glm::dvec2>>& points, int reach,
                      const std::vector<std::pair<glm::dvec2, glm::dvec2>>& inner, double nearPx,
                      std::vector<char>& explained,
                      std::vector<std::pair<glm::dvec2, glm::dvec2>>& scratch) {
  explained.assign(std::size_t(2 * reach + 1), 0);
  if (points.empty() || inner.empty()) return;
  // The lines near the stretch and along it.
  glm::dvec2 lo(1e300), hi(-1e300), normal(0.0);
  for (const auto& [f, outward] : points) {
    lo = glm::min(lo, f);
    hi = glm::max(hi, f);
    normal += outward;
  }
  if (!(glm::length(normal) > 0.0)) return;
  normal /= glm::length(normal);
  const double pad = double(reach) + nearPx;
  lo -= glm::dvec2(pad);
  hi += glm::dvec2(pad);
  const double sinMax = std::sin(kMaxAngleDeg * M_PI / 180.0);
  scratch.clear();
  for (const auto& [a, b] : inner) {
    const glm::dvec2 d = b - a;
    if (std::max(a.x, b.x) < lo.x || std::min(a.x, b.x) > hi.x || std::max(a.y, b.y) < lo.y ||
        std::min(a.y, b.y) > hi.y)
      continue;
    if (std::fabs(glm::dot(d, normal)) > sinMax * glm::length(d)) continue;
    scratch.emplace_back(a, b);
  }
  if (scratch.empty()) return;
  for (int o = -reach; o <= reach; ++o) {
    std::size_t near = 0;
    for (const auto& [f, outward] : points) {
      const glm::dvec2 q = f + double(o) * outward;
      for (const auto& [a, b] : scratch) {
        const glm::dvec2 d = b - a;
        const double t = std::clamp(glm::dot(q - a, d) / glm::dot(d, d), 0.0, 1.0);
        if (glm::length(q - (a + t * d)) <= nearPx) {
          ++near;
          break;
        }
      }
    }
    explained[std::size_t(o + reach)] = 2 * near >= points.size();
  }
}

// Lines by their two ends (the creases).
using Lines = std::vector<std::pair<glm::dvec2, glm::dvec2>>;

// The silhouette's mask the stretches are drawn from, at stretchScale, and
// the creases in its pixels.
struct StretchMask {
  double scale = 1.0;     // the mask's pixels per pixel of the frame
  double unit = 1.0;      // the mask's pixels per pixel at 640 x 480: 1 on frames up to that size
  int left = 0, top = 0;  // the mask's first pixel, in pixels of its scale
  cv::Mat mask;
  Lines creases;
  // A point of the mask in the frame's pixels.
  glm::dvec2 inFrame(const glm::dvec2& q) const {
    return glm::dvec2((q.x + double(left)) / scale, (q.y + double(top)) / scale);
  }
};

// The mask at the frame's size serves when the scale is 1; else the
// silhouette is drawn again, scaled.
StretchMask stretchMask(const Polygons& polygons, const cv::Mat& frameMask, int frameLeft,
                        int frameTop, const cv::Mat& grey, const Lines& creases) {
  StretchMask m;
  m.scale = stretchScale(grey.cols, grey.rows);
  m.unit = m.scale * lockThreshold(grey.cols, grey.rows, 1.0);
  m.left = frameLeft;
  m.top = frameTop;
  m.mask = frameMask;
  if (m.scale > 1.0) {
    Polygons scaled = polygons;
    for (glm::dvec2& p : scaled.points) p *= m.scale;
    m.mask = silhouetteMask(scaled, m.left, m.top);
  }
  m.creases.reserve(creases.size());
  for (const auto& [a, b] : creases)
    m.creases.emplace_back(a * m.scale - glm::dvec2(m.left, m.top),
                           b * m.scale - glm::dvec2(m.left, m.top));
  return m;
}

// The stretch test's lengths in the mask's pixels.
struct StretchLengths {
  int pointStep = 0;    // between the outline's points, along its contour
  int reach = 0;        // the stretch moved along its normal this far either side
  double nearPx = 0.0;  // the stretch's own place: offsets this near
  double fromPx = 0.0;  // a line beside: offsets from this far
  int tangentHalf = 0;  // a point's normal from the contour's points this far either side
  int offsets = 0;      // 2 * reach + 1
  int depth = 0;        // strip pixels, `unit` apart (the frame's scale), as the outline test's
  // The image along the stretch is read this far either side: out to the
  // band past a line beside at the reach (printLineBeside).
  int variationReach = 0;
  double margin = 0.0;  // points stay this far inside the frame, in the frame's pixels
};

StretchLengths stretchLengths(double scale, double unit) {
  StretchLengths l;
  l.pointStep = std::max(1, int(std::lround(kOutlineStepPx * unit)));
  l.reach = std::max(2, int(std::lround(kBesideToPx * unit)));
  l.nearPx = kNearPx * unit;
  l.fromPx = kBesideFromPx * unit;
  l.tangentHalf = l.pointStep + 1;
  l.offsets = 2 * l.reach + 1;
  l.depth = std::max(1, int(std::lround(kStretchDepthPx)));
  const int band = std::max(1, int(std::lround(kPrintBandPx * unit)));
  l.variationReach = l.reach + 2 * band - std::max(1, int(std::lround(unit)));
  const double beyond = double(std::max(l.depth * unit, double(l.variationReach - l.reach)));
  l.margin = (beyond + double(l.reach)) / scale + 2.0;
  return l;
}

// One stretch's points as they are sampled: per offset along its normal
// the grey levels summed inside and outside, the image along it
// (AlongVariation) and the sum of its normals.
class StretchSamples {
 public:
  explicit StretchSamples(const StretchLengths& l)
      : in(std::size_t(l.offsets)), out(std::size_t(l.offsets)), variation(l.variationReach) {}

  void clear() {
    count = 0;
    normalSum = glm::dvec2(0.0);
    points.clear();
    std::fill(in.begin(), in.end(), 0.0);
    std::fill(out.begin(), out.end(), 0.0);
    variation.clear();
  }

  // The point q of the mask (f in the frame), its outward normal.
  void add(const cv::Mat& grey, const glm::dvec2& q, const glm::dvec2& f, const glm::dvec2& outward,
           const StretchLengths& l, const StretchMask& m) {
    normalSum += outward;
    points.emplace_back(q, outward);
    for (int o = 0; o < l.offsets; ++o) {
      const glm::dvec2 c = f + (double(o - l.reach) / m.scale) * outward;
      for (int d = 1; d <= l.depth; ++d) {
        const glm::dvec2 s = (double(d) * m.unit / m.scale) * outward;
        in[std::size_t(o)] += greyAt(grey, c.x - s.x, c.y - s.y);
        out[std::size_t(o)] += greyAt(grey, c.x + s.x, c.y + s.y);
      }
    }
    std::vector<double>& along = variation.next();
    for (int o = -variation.reach(); o <= variation.reach(); ++o) {
      const glm::dvec2 c = f + (double(o) / m.scale) * outward;
      along[std::size_t(o + variation.reach())] = greyAt(grey, c.x, c.y);
    }
    variation.add();
    ++count;
  }

  int count = 0;
  glm::dvec2 normalSum{0.0};
  // The stretch's points (place in the mask, outward normal).
  Lines points;
  std::vector<double> in, out;
  AlongVariation variation;
};

// The stretches judged so far: how many, how many beside, and the shifts
// of those beside per contour.
struct StretchTally {
  int judged = 0, beside = 0;
  std::vector<StretchShift> shifts;
  std::vector<int> perContour;  // stretches of each contour so far (of 3 points or more)
  // Scratch of explainedOffsets.
  std::vector<char> explained;
  Lines nearLines;
};

// Judges the stretch sampled (of at least 3 points): its contrast per
// offset, the most within nearPx and beside it from fromPx on, and whether
// a line beside is a crease's or the print's own.
void judgeStretch(const StretchSamples& s, const StretchLengths& l, const StretchMask& m,
                  StretchTally& tally) {
  const int points = s.count;
  if (points < 3) return;
  explainedOffsets(s.points, l.reach, m.creases, l.nearPx, tally.explained, tally.nearLines);
  double nearest = 0.0, besideMost = 0.0;
  int besideAt = 0;
  for (int o = 0; o < l.offsets; ++o) {
    const double c =
        std::fabs(s.in[std::size_t(o)] - s.out[std::size_t(o)]) / double(points * l.depth);
    const double d = std::fabs(double(o - l.reach));
    if (d <= l.nearPx) nearest = std::max(nearest, c);
    if (d >= l.fromPx && c > besideMost) {
      besideMost = c;
      besideAt = o - l.reach;
    }
  }
  const int index = tally.perContour.back()++;
  if (std::max(nearest, besideMost) < kStretchSeenLevels) return;
  ++tally.judged;
  if (besideMost > (1.0 + kStretchMargin) * nearest &&
      !tally.explained[std::size_t(besideAt + l.reach)] &&
      !printLineBeside(s.variation, besideAt, m.unit)) {
    ++tally.beside;
    const double n = glm::length(s.normalSum);
    if (n > 0.0)
      tally.shifts.push_back(
          {s.normalSum * (double(besideAt) / n), int(tally.perContour.size()) - 1, index});
  }
}

}  // namespace

double stretchScale(int cols, int rows) {
  return std::max(1.0, 1.0 / lockThreshold(cols, rows, 1.0));
}

void stretchesBeside(const Polygons& polygons, const cv::Mat& frameMask, int frameLeft,
                     int frameTop, const cv::Mat& grey,
                     const std::vector<std::pair<glm::dvec2, glm::dvec2>>& creases, int& judged,
                     int& beside, bool& alike) {
  judged = beside = 0;
  alike = false;
  const StretchMask m = stretchMask(polygons, frameMask, frameLeft, frameTop, grey, creases);
  const StretchLengths l = stretchLengths(m.scale, m.unit);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(m.mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  StretchSamples stretch(l);
  StretchTally tally;
  for (const auto& contour : contours) {
    const int n = int(contour.size());
    if (n < 4 * l.pointStep) continue;
    tally.perContour.push_back(0);
    stretch.clear();
    for (int i = 0; i < n; i += l.pointStep) {
      glm::dvec2 outward;
      if (!outwardNormal(m.mask, contour, i, l.tangentHalf, outward)) continue;
      const glm::dvec2 q(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
      const glm::dvec2 f = m.inFrame(q);
      if (f.x < l.margin || f.y < l.margin || f.x > grey.cols - 1 - l.margin ||
          f.y > grey.rows - 1 - l.margin)
        continue;
      stretch.add(grey, q, f, outward, l, m);
      if (stretch.count == kPiecePoints) {
        judgeStretch(stretch, l, m, tally);
        stretch.clear();
      }
    }
    judgeStretch(stretch, l, m, tally);
  }
  judged = tally.judged;
  beside = tally.beside;
  alike = shiftedAlike(tally.shifts, tally.perContour);
}

}  // namespace ot::track::lock
