#include "tools/track/lock_report.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/detail/clip_polygon.h"
#include "tools/track/mesh_edges.h"
#include "tools/track/pose_geometry.h"

namespace ot::track {
namespace {

// The support's lengths at 640 x 480 (see edgeSupport).
constexpr double kStepPx = 4.0;
constexpr double kEndGapPx = 4.0;
constexpr double kFarPx = 10.0;
constexpr double kAgreePx = 1.0, kLeastAgreePx = 0.75;
constexpr double kReachPx = 2.0;
// Levels per pixel, and degrees: no scaling.
constexpr float kMinContrast = 4.0f;
constexpr double kMaxAngleDeg = 25.0;
// An edge needs kMinEdgeSamples samples to be judged. A line holds it when
// it holds the image edges of at least a quarter of its samples and of half
// the samples that see any image edge (a border that fades against what
// lies behind it shows only where it does not). Its image line lies where
// it is drawn (aligned) when a line within the reach at both ends holds it
// and is the strongest line of its orientation in the band: no line beside
// it (clear of the reach by twice the agreement, so that it is another
// line, not the same one found a little off) sums more than 1 / kBesideRatio
// times its contrast. It lies only beside the drawn edge (displaced) when,
// failing that, a line beside it holds it. Lines where another edge of the
// model is drawn are that edge's, and count for neither.
constexpr int kMinEdgeSamples = 5;
constexpr double kHeldOfSamples = 0.25, kHeldOfSeeing = 0.5;
constexpr double kBesideRatio = 0.75;
// An image edge within this much more than the agreement of where another
// drawn edge of the same orientation crosses the normal is that edge's.
constexpr double kOtherEdgePx = 0.5;
// A piece drawn within the agreement of an earlier one of its orientation
// at this share of its samples is judged with that one, not again.
constexpr double kTwinOfSamples = 0.8;
// The longest drawn edge judged, px: along one longer, a sample's place is
// not known to a thousandth of a pixel.
constexpr double kMaxEdgePx = 1e9;
// The drawn lines are judged in pieces (piecesOf): cut at corners of more
// than kCornerDeg, and where a curve has turned by kPieceTurnDeg, the
// direction taken over kWindowPx either side of a point.
constexpr double kCornerDeg = 30.0;
constexpr double kPieceTurnDeg = 45.0;
constexpr double kWindowPx = 4.0;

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
  // samples; `found[i]`: its image edges' offsets along the normal and
  // contrasts.
  void vote(const std::vector<double>& where,
            const std::vector<std::vector<std::pair<double, float>>>& found) {
    votes_.assign(std::size_t(cells_) * std::size_t(cells_), 0);
    strength_.assign(votes_.size(), 0.0f);
    last_.assign(votes_.size(), 0.0f);
    stamp_.assign(votes_.size(), -1);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const double l = where[i];
      for (const auto& [t, g] : found[i]) {
        for (int a = 0; a < cells_; ++a) {
          const double oa = offset(a);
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
            if (stamp_[c] == int(i)) {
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

  struct Best {
    int votes = 0;           // the most samples a line holds
    float strength = 0.0f;   // the most contrast a line sums
  };
  // Over the lines whose offsets at both ends lie within `hi`, the larger
  // one at least `lo`.
  Best best(double lo, double hi) const {
    Best most;
    for (int a = 0; a < cells_; ++a) {
      const double oa = std::fabs(offset(a));
      if (oa > hi + 1e-9) continue;
      for (int b = 0; b < cells_; ++b) {
        const double ob = std::fabs(offset(b));
        if (ob > hi + 1e-9 || std::max(oa, ob) < lo - 1e-9) continue;
        const std::size_t c = std::size_t(a) * std::size_t(cells_) + std::size_t(b);
        most.votes = std::max(most.votes, votes_[c]);
        most.strength = std::max(most.strength, strength_[c]);
      }
    }
    return most;
  }

 private:
  static constexpr double kCell = 0.5;
  double offset(int cell) const { return double(cell) * kCell - far_; }
  double far_, agree_;
  int cells_;
  std::vector<int> votes_, stamp_;
  std::vector<float> strength_, last_;
};

// The support's lengths at a frame's size (see edgeSupport), in pixels.
struct SupportLengths {
  double step = 0.0;    // between samples
  double endGap = 0.0;  // no sample this near a piece's ends
  double reach = 0.0;   // a line this near the drawn edge at both ends is where it is drawn
  double far = 0.0;     // image edges looked for this far either side
  double agree = 0.0;   // a line holds an image edge this near it
  double window = 0.0;  // a piece's direction: the chord over this much either side
  float maxSlope = 0.0f;  // an image edge's gradient within kMaxAngleDeg of the normal
  double maxSine = 0.0;   // another drawn edge of the same orientation, within kMaxAngleDeg
  // The normal is visited every half pixel, `visits` of them either side
  // (a step beyond `far`, so that a maximum at `far` is seen as one); the
  // derivatives reach kAcross half pixels further.
  int visits = 0;
  int levelsAcross = 0;  // half pixels of grey levels either side: visits + kAcross
  double margin = 0.0;   // samples stay this far inside the frame
};

constexpr double kHalf = 0.5;  // px between the visits along a normal
constexpr int kAcross = 2;     // half pixels in a pixel

SupportLengths supportLengths(int cols, int rows) {
  SupportLengths l;
  l.step = std::max(1.0, lockThreshold(cols, rows, kStepPx));
  l.endGap = std::max(1.0, lockThreshold(cols, rows, kEndGapPx));
  l.reach = std::max(0.5, lockThreshold(cols, rows, kReachPx));
  l.far = std::max(l.reach + 1.0, lockThreshold(cols, rows, kFarPx));
  l.agree = std::max(kLeastAgreePx, lockThreshold(cols, rows, kAgreePx));
  l.window = std::max(2.0, lockThreshold(cols, rows, kWindowPx));
  l.maxSlope = float(std::tan(kMaxAngleDeg * M_PI / 180.0));
  l.maxSine = std::sin(kMaxAngleDeg * M_PI / 180.0);
  l.visits = int(std::ceil(l.far / kHalf)) + 1;
  l.levelsAcross = l.visits + kAcross;
  l.margin = double(l.visits) * kHalf + 4.0;
  return l;
}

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

double angleBetween(const glm::dvec2& u, const glm::dvec2& v) {
  const double lu = glm::length(u), lv = glm::length(v);
  if (!(lu > 0.0) || !(lv > 0.0)) return 0.0;
  return std::acos(std::clamp(glm::dot(u, v) / (lu * lv), -1.0, 1.0)) * 180.0 / M_PI;
}

// The drawn lines cut into the pieces judged each as one line: at a
// corner (the chords over a window either side of a point turn by more
// than kCornerDeg) and where a curve has turned kPieceTurnDeg since the
// piece began, so that an image line's offset from the piece runs
// linearly along it; collinear edges stay one piece, and the zigzag of a
// tessellated outline, shorter than the window, is no corner. A line is
// also cut around a segment longer than kMaxEdgePx (drawn from a point
// within a hair of the camera's plane), which is left out.
std::vector<Piece> piecesOf(const std::vector<std::vector<glm::dvec2>>& lines, double window) {
  std::vector<Piece> pieces;
  for (const auto& line : lines) {
    Piece whole;
    const auto flush = [&pieces](Piece& p) {
      if (p.points.size() >= 2 && p.length() > 0.0) pieces.push_back(std::move(p));
      p = Piece();
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const glm::dvec2& q = line[i];
      if (!whole.points.empty()) {
        const double len = glm::length(q - whole.points.back());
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
      std::size_t sb = j - 1, sf = j;
      const glm::dvec2 back = whole.points[j] - whole.at(std::max(0.0, s - window), sb);
      const glm::dvec2 ahead = whole.at(std::min(whole.length(), s + window), sf) - whole.points[j];
      if (angleBetween(back, ahead) > kCornerDeg || angleBetween(startDir, ahead) > kPieceTurnDeg) {
        cuts.push_back(j);
        startDir = ahead;
      }
    }
    cuts.push_back(whole.points.size() - 1);
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      Piece p;
      for (std::size_t j = cuts[c]; j <= cuts[c + 1]; ++j) {
        p.points.push_back(whole.points[j]);
        p.arc.push_back(whole.arc[j] - whole.arc[cuts[c]]);
      }
      flush(p);
    }
  }
  return pieces;
}

// The drawn pieces' segments in a grid of cells, to find those that cross
// a sample's normal.
class DrawnGrid {
 public:
  DrawnGrid(const std::vector<Piece>& pieces, int cols, int rows, double reachPx)
      : cell_(std::max(16.0, 2.0 * reachPx)), pad_(reachPx + 1.0) {
    x0_ = -pad_;
    y0_ = -pad_;
    nx_ = int(std::ceil((double(cols) + 2.0 * pad_) / cell_));
    ny_ = int(std::ceil((double(rows) + 2.0 * pad_) / cell_));
    cells_.assign(std::size_t(nx_) * std::size_t(ny_), {});
    for (std::size_t p = 0; p < pieces.size(); ++p)
      for (std::size_t j = 0; j + 1 < pieces[p].points.size(); ++j) {
        const std::uint32_t id = std::uint32_t(segments_.size());
        segments_.push_back({pieces[p].points[j], pieces[p].points[j + 1], std::uint32_t(p)});
        // In chunks no longer than a cell, each over the cells of its box.
        const glm::dvec2 a = segments_.back().a, b = segments_.back().b;
        const double len = glm::length(b - a);
        const int chunks = std::max(1, int(std::min(std::ceil(len / cell_), 1e5)));
        for (int c = 0; c < chunks; ++c) {
          const glm::dvec2 u = a + (b - a) * (double(c) / chunks);
          const glm::dvec2 v = a + (b - a) * (double(c + 1) / chunks);
          forCells(glm::min(u, v), glm::max(u, v), [&](std::vector<std::uint32_t>& list) {
            if (list.empty() || list.back() != id) list.push_back(id);
          });
        }
      }
    stamp_.assign(segments_.size(), -1);
  }

  // Offsets t along the normal n at p where the segments of pieces other
  // than `piece`, of the orientation e (within maxSine), cross it within
  // `reach` (p + t n on the segment). `query` tells queries apart. The
  // least index of a piece crossing within `twin` goes into `twinPiece`
  // (kNoPiece when none does).
  static constexpr std::uint32_t kNoPiece = 0xffffffffu;
  void crossings(const glm::dvec2& p, const glm::dvec2& e, const glm::dvec2& n, std::uint32_t piece,
                 double maxSine, double reach, int query, std::vector<double>& out, double twin,
                 std::uint32_t& twinPiece) {
    out.clear();
    twinPiece = kNoPiece;
    const glm::dvec2 u = p - reach * n, v = p + reach * n;
    forCells(glm::min(u, v), glm::max(u, v), [&](std::vector<std::uint32_t>& list) {
      for (const std::uint32_t id : list) {
        if (stamp_[id] == query) continue;
        stamp_[id] = query;
        const Segment& s = segments_[id];
        if (s.piece == piece) continue;
        const glm::dvec2 f = s.b - s.a, w = s.a - p;
        const double lf = glm::length(f);
        if (!(lf > 1e-9) || std::fabs(e.x * f.y - e.y * f.x) > maxSine * lf) continue;
        const double den = f.x * n.y - f.y * n.x;
        if (std::fabs(den) < 1e-12) continue;
        const double t = (f.x * w.y - f.y * w.x) / den;
        const double along = (n.x * w.y - n.y * w.x) / den;
        if (along < 0.0 || along > 1.0 || std::fabs(t) > reach) continue;
        out.push_back(t);
        if (std::fabs(t) <= twin) twinPiece = std::min(twinPiece, s.piece);
      }
    });
  }

 private:
  struct Segment {
    glm::dvec2 a, b;
    std::uint32_t piece;
  };
  template <typename Visit>
  void forCells(const glm::dvec2& lo, const glm::dvec2& hi, Visit visit) {
    if (!(hi.x >= x0_ && hi.y >= y0_ && lo.x <= x0_ + nx_ * cell_ && lo.y <= y0_ + ny_ * cell_)) return;
    const int cx0 = std::clamp(int(std::floor((lo.x - x0_) / cell_)), 0, nx_ - 1);
    const int cy0 = std::clamp(int(std::floor((lo.y - y0_) / cell_)), 0, ny_ - 1);
    const int cx1 = std::clamp(int(std::floor((hi.x - x0_) / cell_)), 0, nx_ - 1);
    const int cy1 = std::clamp(int(std::floor((hi.y - y0_) / cell_)), 0, ny_ - 1);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) visit(cells_[std::size_t(cy) * std::size_t(nx_) + std::size_t(cx)]);
  }
  double cell_, pad_, x0_ = 0.0, y0_ = 0.0;
  int nx_ = 0, ny_ = 0;
  std::vector<Segment> segments_;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<int> stamp_;
};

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
void samplesOf(const Piece& piece, const SupportLengths& l, int cols, int rows,
               std::vector<Sample>& out) {
  out.clear();
  const double length = piece.length();
  if (!(length > 2.0 * l.endGap)) return;
  const double count = std::floor((length - 2.0 * l.endGap) / l.step) + 1.0;
  const double first = 0.5 * (length - (count - 1.0) * l.step);
  for (std::size_t j = 0; j + 1 < piece.points.size(); ++j) {
    const glm::dvec2 a = piece.points[j], b = piece.points[j + 1];
    const double segLength = piece.arc[j + 1] - piece.arc[j];
    if (!(segLength > 0.0)) continue;
    const glm::dvec2 dir = (b - a) / segLength;
    double lo = 0.0, hi = segLength;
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
    double i0 = std::max(0.0, std::ceil((piece.arc[j] + lo - first) / l.step));
    double i1 = std::min(count - 1.0, std::floor((piece.arc[j] + hi - first) / l.step));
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
      s.e = chordLength > 1e-9 ? chord / chordLength : dir;
      s.n = glm::dvec2(-s.e.y, s.e.x);
      out.push_back(s);
    }
  }
}

// Scratch of imageEdgesAt: the grey levels on 5 lines along the edge (a
// pixel apart) at every half pixel across it, and the derivative across
// at each visit.
struct NormalScratch {
  std::vector<float> levels, across;
};

// A sample's image edges: maxima of the derivative across the drawn edge
// over the contrast (placed between the half pixels by a parabola), their
// gradient near the normal; their offsets along the normal and contrasts.
void imageEdgesAt(const cv::Mat& grey, const Sample& s, const SupportLengths& l,
                  NormalScratch& scratch, std::vector<std::pair<double, float>>& out) {
  out.clear();
  const int width = 2 * l.levelsAcross + 1;
  scratch.levels.resize(std::size_t(5 * width));
  scratch.across.resize(std::size_t(2 * l.visits + 1));
  for (int line = -2; line <= 2; ++line)
    for (int h = -l.levelsAcross; h <= l.levelsAcross; ++h) {
      const glm::dvec2 q = s.p + double(line) * s.e + double(h) * kHalf * s.n;
      scratch.levels[std::size_t((line + 2) * width + h + l.levelsAcross)] = greyAt(grey, q.x, q.y);
    }
  // The derivative across at a visit: the sum over the lines of the level
  // 1 px out less the level 1 px in, as derivativesAt takes it.
  for (int v = -l.visits; v <= l.visits; ++v) {
    float sum = 0.0f;
    for (int line = 0; line < 5; ++line) {
      const float* levels = scratch.levels.data() + std::size_t(line * width + l.levelsAcross);
      sum += levels[v + kAcross] - levels[v - kAcross];
    }
    scratch.across[std::size_t(v + l.visits)] = std::fabs(sum / 10.0f);
  }
  for (int v = 1 - l.visits; v <= l.visits - 1; ++v) {
    const float g = scratch.across[std::size_t(v + l.visits)];
    const float prev = scratch.across[std::size_t(v + l.visits - 1)],
                next = scratch.across[std::size_t(v + l.visits + 1)];
    if (g < kMinContrast || g < prev || g < next) continue;
    const float curve = prev - 2.0f * g + next;
    const double t =
        (double(v) + (curve < 0.0f ? 0.5 * double(prev - next) / double(curve) : 0.0)) * kHalf;
    if (std::fabs(t) > l.far) continue;
    const Derivatives d = derivativesAt(grey, s.p + double(v) * kHalf * s.n, s.n, s.e);
    if (std::fabs(d.along) > l.maxSlope * std::fabs(d.across)) continue;
    out.emplace_back(t, g);
  }
}

// Image edges beside the drawn one that lie where another drawn edge of
// its orientation crosses the normal (`explained`) are that edge's.
void dropExplained(const std::vector<double>& explained, const SupportLengths& l,
                   std::vector<std::pair<double, float>>& found) {
  if (explained.empty()) return;
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const std::pair<double, float>& x) {
                               if (std::fabs(x.first) <= l.reach + l.agree) return false;
                               for (const double t : explained)
                                 if (std::fabs(x.first - t) <= l.agree + kOtherEdgePx) return true;
                               return false;
                             }),
              found.end());
}

enum class PieceVerdict { Aligned, Displaced, Unseen };

// A piece's verdict from its samples' image edges, by the lines they vote
// for (see kMinEdgeSamples).
PieceVerdict judgePiece(const std::vector<Sample>& samples,
                        const std::vector<std::vector<std::pair<double, float>>>& found,
                        const SupportLengths& l, EdgeLines& lines, std::vector<double>& where) {
  where.assign(samples.size(), 0.5);
  const double extent = samples.back().along - samples.front().along;
  if (extent > 0.0)
    for (std::size_t i = 0; i < where.size(); ++i)
      where[i] = (samples[i].along - samples.front().along) / extent;
  lines.vote(where, found);
  const EdgeLines::Best near = lines.best(0.0, l.reach),
                        beside = lines.best(l.reach + 2.0 * l.agree, l.far);
  int seeing = 0;
  for (const auto& f : found) seeing += !f.empty();
  const double holds = std::max({double(kMinEdgeSamples), kHeldOfSamples * double(samples.size()),
                                 kHeldOfSeeing * seeing});
  if (double(near.votes) >= holds && double(near.strength) >= kBesideRatio * double(beside.strength))
    return PieceVerdict::Aligned;
  if (double(beside.votes) >= holds) return PieceVerdict::Displaced;
  return PieceVerdict::Unseen;
}

// A part of the drawn model seen whole in the frame and drawn smaller than
// kWholePartPx (at 640 x 480, scaled with the frame's diagonal; the
// diagonal of its box) is sampled at lengths scaled by its size over
// that, down to kLeastPartScale: its outline turns within a few pixels,
// and at the frame's lengths its pieces hold too few samples to be judged
// (a part 50 px across shows next to none), though it shows as much of its
// outline for its size as a large one. The distances a line is looked for
// and held to stay the frame's: a pose is judged to the same pixels.
constexpr double kWholePartPx = 200.0;
constexpr double kLeastPartScale = 0.25;
// Per line of `lines`, the scale of the sampling lengths (at most 1): by
// the part of the pose's silhouette it lies on (defined with the outline
// test below).
std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines, const PolyMesh& mesh,
                                 const Intrinsics& k, const Pose& pose, int cols, int rows);

}  // namespace

double lockThreshold(int width, int height, double pxAt640x480) {
  return pxAt640x480 * std::hypot(double(width), double(height)) / 800.0;
}

EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge support needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const SupportLengths l = supportLengths(cols, rows);
  const std::vector<std::vector<glm::dvec2>> drawnLines = visibleEdgeLines(mesh, k, pose, cols, rows);
  const std::vector<double> scales = partScalesOf(drawnLines, mesh, k, pose, cols, rows);
  // The pieces, and per piece the lengths it is sampled at.
  std::vector<Piece> pieces;
  std::vector<SupportLengths> pieceLengths;
  for (std::size_t i = 0; i < drawnLines.size(); ++i) {
    SupportLengths li = l;
    li.step = std::max(1.0, l.step * scales[i]);
    li.endGap = std::max(1.0, l.endGap * scales[i]);
    li.window = std::max(2.0, l.window * scales[i]);
    for (Piece& piece : piecesOf({drawnLines[i]}, li.window)) {
      pieces.push_back(std::move(piece));
      pieceLengths.push_back(li);
    }
  }
  DrawnGrid drawn(pieces, cols, rows, l.far + l.agree + kOtherEdgePx);
  EdgeLines lines(l.far, l.agree);
  NormalScratch scratch;
  std::vector<Sample> samples;
  std::vector<std::vector<std::pair<double, float>>> found;
  std::vector<double> explained, where;
  EdgeSupport out;
  int query = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    samplesOf(pieces[p], pieceLengths[p], cols, rows, samples);
    // Too few samples to judge: left out, of the count too.
    if (int(samples.size()) < kMinEdgeSamples) continue;
    found.resize(samples.size());
    int twinned = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::uint32_t twin = DrawnGrid::kNoPiece;
      drawn.crossings(samples[i].p, samples[i].e, samples[i].n, std::uint32_t(p), l.maxSine,
                      l.far + l.agree + kOtherEdgePx, query++, explained, l.agree, twin);
      twinned += twin < p;
      imageEdgesAt(grey, samples[i], l, scratch, found[i]);
      dropExplained(explained, l, found[i]);
    }
    // Drawn along an edge judged already (the two sides of a thin rim, a
    // part resting on another): the image shows one line for both, which
    // counts once.
    if (double(twinned) >= kTwinOfSamples * double(samples.size())) continue;
    const int count = int(samples.size());
    out.samples += count;
    ++out.edges;
    switch (judgePiece(samples, found, l, lines, where)) {
      case PieceVerdict::Aligned:
        ++out.alignedEdges;
        out.aligned += count;
        break;
      case PieceVerdict::Displaced:
        ++out.displacedEdges;
        out.displaced += count;
        break;
      case PieceVerdict::Unseen:
        break;
    }
  }
  return out;
}

namespace {

// The outline test's lengths at 640 x 480 (see outlineContrast).
constexpr double kStripPx = 5.0;      // strip depth either side of the outline
constexpr double kOutlineStepPx = 2.0;  // between the outline's points
constexpr int kPiecePoints = 15;        // points a stretch of the outline holds
constexpr double kMoveStepPx = 6.0;   // between the moved outlines
constexpr double kMoveReachPx = 48.0;  // the furthest moved outline
// An outline moved by one step of the grid may lie as near the object as
// the drawn one of a pose a few pixels off, on its other side: it counts
// only with this much more contrast. An outline moved further lies clearly
// elsewhere: the drawn one needs this much more contrast than it, so that
// a floor that repeats itself (stripes, tiles), which shows as much
// contrast along an outline drawn beside the object as at the object,
// confirms no pose.
constexpr double kNearMoveMargin = 0.1;
constexpr double kFarMoveMargin = 0.1;
// How much more contrast than the drawn outline an outline moved by a step
// shows where the contrast rises towards it (see outlineContrast).
constexpr double kRiseMargin = 0.05;

using detail::clipTo;

// The outline test's lengths at a frame's size (see outlineContrast), in
// whole pixels but for the strips' step.
struct OutlineLengths {
  int strip = 0;           // pixels of each strip
  double stripStep = 0.0;  // between a strip's pixels
  int pointStep = 0;       // between the outline's points, along its contour
  int moveStep = 0;        // between the moved outlines
  int moveReach = 0;       // the furthest moved outline
};

OutlineLengths outlineLengths(int cols, int rows) {
  const double unit = lockThreshold(cols, rows, 1.0);
  OutlineLengths l;
  l.strip = std::max(2, int(std::lround(kStripPx * unit)));
  l.stripStep = std::max(1.0, unit);
  l.pointStep = std::max(1, int(std::lround(kOutlineStepPx * unit)));
  l.moveStep = std::max(2, int(std::lround(kMoveStepPx * unit)));
  l.moveReach = std::max(l.moveStep, int(std::lround(kMoveReachPx * unit)));
  return l;
}

// Polygons in the frame's pixels, one after the other: counts[i] points of
// polygon i.
struct Polygons {
  std::vector<glm::dvec2> points;
  std::vector<int> counts;
};

// The silhouette of the mesh, as polygons in the frame's pixels: its faces
// (each surface once, mesh_edges.h) but those of closed surfaces turned
// away, which lie inside it; each face clipped to just in front of the camera,
// then to `box` (the frame widened), so that every coordinate is finite and
// small however near the camera a point lies.
Polygons silhouette(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                    const cv::Rect2d& box) {
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  const MeshEdges& me = *edges;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(me.points.size());
  double size = 0.0;
  for (const glm::dvec3& p : me.points) {
    cam.push_back(r * p + pose.translation);
    size = std::max(size, glm::length(cam.back()));
  }
  const double nearZ = 1e-9 * size;
  Polygons out;
  std::vector<glm::dvec3> face, scratch3;
  std::vector<glm::dvec2> poly, scratch;
  const auto inBox = [&](const glm::dvec2& p) {
    return p.x >= box.x && p.y >= box.y && p.x <= box.x + box.width && p.y <= box.y + box.height;
  };
  for (std::size_t fi = 0; fi < me.faces.size(); ++fi) {
    const std::vector<std::uint32_t>& f = me.faces[fi];
    if (f.size() < 3) continue;
    if (!me.twoSided[fi] && !(glm::dot(r * me.normals[fi], cam[f[0]]) < 0.0)) continue;  // turned away
    // Most faces lie in front of the camera and inside the box: as they are.
    poly.clear();
    bool whole = true;
    for (const auto i : f) {
      const glm::dvec3& c = cam[i];
      poly.emplace_back(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
      whole = whole && c.z > nearZ && inBox(poly.back());
    }
    if (!whole) {
      face.clear();
      for (const auto i : f) face.push_back(cam[i]);
      clipTo(face, scratch3, [&](const glm::dvec3& c) { return c.z - nearZ; });
      if (face.size() < 3) continue;
      poly.clear();
      for (const glm::dvec3& c : face) poly.emplace_back(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return p.x - box.x; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return box.x + box.width - p.x; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return p.y - box.y; });
      clipTo(poly, scratch, [&](const glm::dvec2& p) { return box.y + box.height - p.y; });
    }
    const bool finite = std::all_of(poly.begin(), poly.end(), [](const glm::dvec2& p) {
      return std::isfinite(p.x) && std::isfinite(p.y);
    });
    if (poly.size() < 3 || !finite) continue;
    out.points.insert(out.points.end(), poly.begin(), poly.end());
    out.counts.push_back(int(poly.size()));
  }
  return out;
}

// The silhouette drawn into a mask over its box; `left` and `top` are the
// frame's pixel of the mask's first.
cv::Mat silhouetteMask(const Polygons& polygons, int& left, int& top) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const glm::dvec2& p : polygons.points) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  left = int(std::floor(x0)) - 2;
  top = int(std::floor(y0)) - 2;
  cv::Mat mask(int(std::ceil(y1)) + 3 - top, int(std::ceil(x1)) + 3 - left, CV_8U, cv::Scalar(0));
  constexpr int kShift = 4;  // sixteenths of a pixel
  std::vector<cv::Point> fixed;
  fixed.reserve(polygons.points.size());
  for (const glm::dvec2& p : polygons.points)
    fixed.emplace_back(int(std::lround((p.x - left) * (1 << kShift))),
                       int(std::lround((p.y - top) * (1 << kShift))));
  // One polygon a call: polygons filled in one call are filled by the
  // even-odd rule over all their sides, which would leave out where two
  // faces overlap (a face and the one behind it).
  std::size_t first = 0;
  for (const int count : polygons.counts) {
    const cv::Point* start = fixed.data() + first;
    if (count == 3)
      cv::fillConvexPoly(mask, start, count, cv::Scalar(255), cv::LINE_8, kShift);
    else
      cv::fillPoly(mask, &start, &count, 1, cv::Scalar(255), cv::LINE_8, kShift);
    first += std::size_t(count);
  }
  return mask;
}

std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines, const PolyMesh& mesh,
                                 const Intrinsics& k, const Pose& pose, int cols, int rows) {
  std::vector<double> scales(lines.size(), 1.0);
  const double whole = lockThreshold(cols, rows, kWholePartPx);
  // The parts: the silhouette's pieces apart from each other in the frame
  // (two pixels around it, so that a part cut by the frame's border shows
  // so), each with its box.
  const Polygons polygons = silhouette(mesh, k, pose, cv::Rect2d(-2.0, -2.0, cols + 4.0, rows + 4.0));
  if (polygons.counts.empty()) return scales;
  int left = 0, top = 0;
  const cv::Mat mask = silhouetteMask(polygons, left, top);
  cv::Mat labels, stats, centroids;
  const int parts = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  std::vector<double> partScale(std::size_t(std::max(parts, 1)), 1.0);
  for (int c = 1; c < parts; ++c) {
    const int x0 = stats.at<int>(c, cv::CC_STAT_LEFT) + left, y0 = stats.at<int>(c, cv::CC_STAT_TOP) + top;
    const int w = stats.at<int>(c, cv::CC_STAT_WIDTH), h = stats.at<int>(c, cv::CC_STAT_HEIGHT);
    if (x0 <= 0 || y0 <= 0 || x0 + w >= cols || y0 + h >= rows) continue;  // partly outside the frame
    partScale[std::size_t(c)] = std::clamp(std::hypot(double(w), double(h)) / whole, kLeastPartScale, 1.0);
  }
  // A line's part: the first that one of its points lies on (or next to,
  // for an outline drawn along the silhouette's border).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int part = 0;
    for (std::size_t j = 0; j < lines[i].size() && part == 0; ++j) {
      const glm::dvec2& q = lines[i][j];
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
      const double x = std::round(q.x) - left, y = std::round(q.y) - top;
      if (x < 1.0 || y < 1.0 || x > double(labels.cols - 2) || y > double(labels.rows - 2)) continue;
      for (int dy = -1; dy <= 1 && part == 0; ++dy)
        for (int dx = -1; dx <= 1 && part == 0; ++dx) part = labels.at<int>(int(y) + dy, int(x) + dx);
    }
    scales[i] = partScale[std::size_t(part)];
  }
  return scales;
}

// An outline point: its stretch of the outline (piece), and the box of
// its strips' pixels in the frame.
struct OutlinePoint {
  int piece = 0;
  int box[4] = {0, 0, 0, 0};  // x0, y0, x1, y1
};

// The outline's points whose strips lie inside the frame, in stretches
// (pieces) of kPiecePoints, and per point its strips' 2 * strip pixels
// (inside first) as offsets into the frame.
struct OutlineStrips {
  std::vector<OutlinePoint> points;
  std::vector<std::ptrdiff_t> pixels;
  std::vector<int> pieceSize;
};

// The unit normal out of the mask at point i of a contour of it, from the
// tangent over the contour's points `half` either side; false where they
// coincide.
bool outwardNormal(const cv::Mat& mask, const std::vector<cv::Point>& contour, int i, int half,
                   glm::dvec2& outward) {
  const int n = int(contour.size());
  const cv::Point& a = contour[std::size_t((i + n - half) % n)];
  const cv::Point& b = contour[std::size_t((i + half) % n)];
  const glm::dvec2 t(b.x - a.x, b.y - a.y);
  if (glm::length(t) < 1e-9) return false;
  outward = glm::dvec2(t.y, -t.x) / glm::length(t);
  const auto inMask = [&](const glm::dvec2& p) {
    const int c = int(std::lround(p.x)), r = int(std::lround(p.y));
    return c >= 0 && r >= 0 && c < mask.cols && r < mask.rows && mask.at<std::uint8_t>(r, c) != 0;
  };
  const glm::dvec2 p(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
  if (inMask(p + 2.0 * outward) && !inMask(p - 2.0 * outward)) outward = -outward;
  return true;
}

OutlineStrips outlineStrips(const cv::Mat& mask, int left, int top, const cv::Mat& grey,
                            const OutlineLengths& l) {
  const int cols = grey.cols, rows = grey.rows;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  OutlineStrips out;
  const std::ptrdiff_t stride = std::ptrdiff_t(grey.step1());
  // The tangent at a point from the contour's points this far either side.
  const int tangentHalf = l.pointStep + 1;
  for (const auto& contour : contours) {
    const int n = int(contour.size());
    if (n < 4 * l.pointStep) continue;
    out.pieceSize.push_back(0);
    for (int i = 0; i < n; i += l.pointStep) {
      glm::dvec2 outward;
      if (!outwardNormal(mask, contour, i, tangentHalf, outward)) continue;
      const glm::dvec2 p(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
      OutlinePoint q;
      q.piece = int(out.pieceSize.size()) - 1;
      q.box[0] = q.box[1] = 1 << 30;
      q.box[2] = q.box[3] = -(1 << 30);
      const std::size_t first = out.pixels.size();
      bool inside = true;
      for (int side = -1; side <= 1 && inside; side += 2)
        for (int depth = 1; depth <= l.strip && inside; ++depth) {
          const glm::dvec2 s = p + (double(side * depth) * l.stripStep) * outward;
          const int x = int(std::lround(s.x)) + left, y = int(std::lround(s.y)) + top;
          inside = x >= 0 && y >= 0 && x < cols && y < rows;
          out.pixels.push_back(std::ptrdiff_t(y) * stride + x);
          q.box[0] = std::min(q.box[0], x);
          q.box[1] = std::min(q.box[1], y);
          q.box[2] = std::max(q.box[2], x);
          q.box[3] = std::max(q.box[3], y);
        }
      if (!inside) {
        out.pixels.resize(first);
        continue;
      }
      out.points.push_back(q);
      if (++out.pieceSize.back() == kPiecePoints) out.pieceSize.push_back(0);
    }
  }
  return out;
}

// The mean over the pieces of |mean inside - mean outside| with the
// outline moved by (dx, dy); a piece counts while at least half its
// points' strips stay inside the frame. `judged`: the pieces counted.
// `sums` is scratch.
double contrastMoved(const OutlineStrips& strips, const cv::Mat& grey, int strip, int dx, int dy,
                     int& judged, std::vector<long>& sums) {
  const std::size_t pieces = strips.pieceSize.size();
  sums.assign(pieces * 3, 0L);
  // The moved strips' pixels, offsets from the frame's first pixel (each
  // point's box keeps them inside the frame).
  const std::uint8_t* base = grey.ptr<std::uint8_t>(0);
  const std::ptrdiff_t shift = std::ptrdiff_t(dy) * std::ptrdiff_t(grey.step1()) + dx;
  for (std::size_t i = 0; i < strips.points.size(); ++i) {
    const OutlinePoint& q = strips.points[i];
    if (q.box[0] + dx < 0 || q.box[1] + dy < 0 || q.box[2] + dx >= grey.cols || q.box[3] + dy >= grey.rows)
      continue;
    const std::ptrdiff_t* px = strips.pixels.data() + i * std::size_t(2 * strip);
    long in = 0, out = 0;
    for (int d = 0; d < strip; ++d) in += base[px[d] + shift];
    for (int d = strip; d < 2 * strip; ++d) out += base[px[d] + shift];
    long* s = sums.data() + std::size_t(q.piece) * 3;
    s[0] += in;
    s[1] += out;
    s[2] += 1;
  }
  double total = 0.0;
  judged = 0;
  for (std::size_t pc = 0; pc < pieces; ++pc) {
    const long* s = sums.data() + pc * 3;
    if (s[2] < 3 || 2 * s[2] < strips.pieceSize[pc]) continue;
    ++judged;
    total += std::fabs(double(s[0] - s[1])) / double(s[2] * strip);
  }
  return judged > 0 ? total / double(judged) : 0.0;
}

// Per stretch of the outline (kPiecePoints points), whether the image
// shows its line clearly beside where it is drawn, which the outline moved
// as a whole cannot tell where the rest of it agrees (a thin figure's leg
// drawn a few pixels off while its body is where it is drawn). Strips
// kStretchDepthPx deep either side of the stretch, shallower than the
// outline test's so that a limb a few pixels wide fills one; the stretch
// moved along its normal up to kBesideToPx. It lies beside when its
// contrast, greatest at least kBesideFromPx off, is more than
// (1 + kStretchMargin) times the most within kNearPx. A stretch whose
// contrast stays under kStretchSeenLevels wherever it is moved shows the
// image nothing (an outline against a background of its own grey) and is
// not judged. A stretch whose line beside lies along a crease the pose
// draws there (within kNearPx; between two faces both turned to the
// camera, facingCreases) is not beside: the object's own fold shows that
// line wherever the pose is about right, and a weak outline next to a
// strongly shaded fold says nothing of where the outline lies.
//
// Nor is a line beside that lies inside a print whose border is faint (the
// print's grey near its border much the background's): the print's strong
// lines a few pixels inside the border look to the contrast like the
// outline drawn beside it. The texture tells them apart: along the
// stretch, the image varies from point to point over the object's print
// and hardly at all over a plain background. Where, 1 to kPrintBandPx in
// on the line's side of the drawn place, it varies more than kPrintRatio
// times as much as 1 to kPrintBandPx out on the other side, and
// kPrintLevels grey levels more, and as much again from kPrintBandPx past
// the line (the print goes on beyond it), the drawn place is the print's
// border and the line the print's own: were the outline at the line, the
// band between would lie on the outline's other side and vary as that
// side does. The other side of a thin limb (plain background past it) is
// no such line, nor is a print's line beside a stretch drawn off the
// print (plain on both sides of the drawn place).
//
// Two stretches beside, apart on the outline (not neighbours on it), whose
// lines lie shifted the same way in the image (directions within
// kSameShiftDeg, lengths within a factor kSameShiftRatio) show one piece of
// the figure drawn beside it: a limb's outline shifted as a whole. A band
// of shading along one side of the figure instead shows in neighbouring
// stretches, or round the outline where the normal turns with it.
constexpr double kStretchDepthPx = 2.0;
constexpr double kNearPx = 2.0, kBesideFromPx = 4.0, kBesideToPx = 12.0;
constexpr double kStretchMargin = 1.0;
constexpr double kStretchSeenLevels = 12.0;
constexpr double kPrintBandPx = 2.0, kPrintRatio = 2.0, kPrintLevels = 4.0;
constexpr double kSameShiftDeg = 20.0, kSameShiftRatio = 2.0;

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
bool printLineBeside(const AlongVariation& v, int besideAt, double unit) {
  const int side = besideAt < 0 ? -1 : 1;
  const int from = std::max(1, int(std::lround(unit)));
  const int to = std::max(from, int(std::lround(kPrintBandPx * unit)));
  const int past = std::abs(besideAt) + to;
  if (past + to - from > v.reach()) return false;
  const double plain = kPrintRatio * v.mean(-side, from, to) + kPrintLevels;
  return v.mean(side, from, to) > plain && v.mean(side, past, past + to - from) > plain;
}

// The silhouette as the stretch test draws it: in pixels of 640 x 480's
// scale at least (`scale` pixels of it per pixel of the frame), so that on
// a smaller frame its outline's points, their steps and the strips keep
// the fractions of a pixel they have at 640 x 480, not whole pixels of the
// frame (at 320 x 240 a whole pixel is two of 640 x 480's, and the truth's
// stretches would show their line "beside" them by the rounding alone).
double stretchScale(int cols, int rows) {
  return std::max(1.0, 1.0 / lockThreshold(cols, rows, 1.0));
}

// `polygons`: the silhouette in the frame's pixels, drawn into
// `frameMask` (silhouetteMask, its first pixel the frame's (`frameLeft`,
// `frameTop`)), which serves when the scale is 1; `creases`: facingCreases
// of the pose. Lengths in the mask's pixels (stretchScale), set at
// 640 x 480 and scaled with the frame's diagonal as the outline test's are.
void stretchesBeside(const Polygons& polygons, const cv::Mat& frameMask, int frameLeft, int frameTop,
                     const cv::Mat& grey,
                     const std::vector<std::pair<glm::dvec2, glm::dvec2>>& creases, int& judged,
                     int& beside, bool& alike) {
  judged = beside = 0;
  alike = false;
  const double scale = stretchScale(grey.cols, grey.rows);
  // The mask's pixels per pixel at 640 x 480: 1 on frames up to that size.
  const double unit = scale * lockThreshold(grey.cols, grey.rows, 1.0);
  int left = frameLeft, top = frameTop;
  cv::Mat mask = frameMask;
  if (scale > 1.0) {
    Polygons scaled = polygons;
    for (glm::dvec2& p : scaled.points) p *= scale;
    mask = silhouetteMask(scaled, left, top);
  }
  // A point of the mask in the frame's pixels.
  const auto inFrame = [&](const glm::dvec2& q) {
    return glm::dvec2((q.x + double(left)) / scale, (q.y + double(top)) / scale);
  };
  std::vector<std::pair<glm::dvec2, glm::dvec2>> creasesInMask;
  creasesInMask.reserve(creases.size());
  for (const auto& [a, b] : creases)
    creasesInMask.emplace_back(a * scale - glm::dvec2(left, top), b * scale - glm::dvec2(left, top));
  std::vector<StretchShift> shifts;
  std::vector<int> perContour;
  glm::dvec2 normalSum(0.0);
  // The stretch's points (place in the mask, outward normal), and scratch.
  std::vector<std::pair<glm::dvec2, glm::dvec2>> stretch, nearLines;
  std::vector<char> explained;
  const int pointStep = std::max(1, int(std::lround(kOutlineStepPx * unit)));
  const int reach = std::max(2, int(std::lround(kBesideToPx * unit)));
  const double nearPx = kNearPx * unit, fromPx = kBesideFromPx * unit;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  const int tangentHalf = pointStep + 1;
  const int offsets = 2 * reach + 1;
  // Per offset of the stretch along its normal: the grey levels summed inside and outside.
  std::vector<double> in(static_cast<std::size_t>(offsets)), out(static_cast<std::size_t>(offsets));
  // Strip pixels `unit` apart (the frame's scale), as the outline test's.
  const int depth = std::max(1, int(std::lround(kStretchDepthPx)));
  // The image along the stretch, out to the band past a line beside at
  // the reach (printLineBeside).
  const int band = std::max(1, int(std::lround(kPrintBandPx * unit)));
  AlongVariation variation(reach + 2 * band - std::max(1, int(std::lround(unit))));
  const double margin = (double(std::max(depth * unit, double(variation.reach() - reach))) + double(reach)) / scale + 2.0;
  const auto judge = [&](int points) {
    if (points < 3) return;
    explainedOffsets(stretch, reach, creasesInMask, nearPx, explained, nearLines);
    double nearest = 0.0, besideMost = 0.0;
    int besideAt = 0;
    for (int o = 0; o < offsets; ++o) {
      const double c = std::fabs(in[std::size_t(o)] - out[std::size_t(o)]) / double(points * depth);
      const double d = std::fabs(double(o - reach));
      if (d <= nearPx) nearest = std::max(nearest, c);
      if (d >= fromPx && c > besideMost) {
        besideMost = c;
        besideAt = o - reach;
      }
    }
    const int index = perContour.back()++;
    if (std::max(nearest, besideMost) < kStretchSeenLevels) return;
    ++judged;
    if (besideMost > (1.0 + kStretchMargin) * nearest && !explained[std::size_t(besideAt + reach)] &&
        !printLineBeside(variation, besideAt, unit)) {
      ++beside;
      const double n = glm::length(normalSum);
      if (n > 0.0)
        shifts.push_back({normalSum * (double(besideAt) / n), int(perContour.size()) - 1, index});
    }
  };
  for (const auto& contour : contours) {
    const int n = int(contour.size());
    if (n < 4 * pointStep) continue;
    perContour.push_back(0);
    int points = 0;
    normalSum = glm::dvec2(0.0);
    stretch.clear();
    std::fill(in.begin(), in.end(), 0.0);
    std::fill(out.begin(), out.end(), 0.0);
    variation.clear();
    for (int i = 0; i < n; i += pointStep) {
      glm::dvec2 outward;
      if (!outwardNormal(mask, contour, i, tangentHalf, outward)) continue;
      const glm::dvec2 q(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
      const glm::dvec2 f = inFrame(q);
      if (f.x < margin || f.y < margin || f.x > grey.cols - 1 - margin || f.y > grey.rows - 1 - margin)
        continue;
      normalSum += outward;
      stretch.emplace_back(q, outward);
      for (int o = 0; o < offsets; ++o) {
        const glm::dvec2 c = f + (double(o - reach) / scale) * outward;
        for (int d = 1; d <= depth; ++d) {
          const glm::dvec2 s = (double(d) * unit / scale) * outward;
          in[std::size_t(o)] += greyAt(grey, c.x - s.x, c.y - s.y);
          out[std::size_t(o)] += greyAt(grey, c.x + s.x, c.y + s.y);
        }
      }
      std::vector<double>& along = variation.next();
      for (int o = -variation.reach(); o <= variation.reach(); ++o) {
        const glm::dvec2 c = f + (double(o) / scale) * outward;
        along[std::size_t(o + variation.reach())] = greyAt(grey, c.x, c.y);
      }
      variation.add();
      if (++points == kPiecePoints) {
        judge(points);
        points = 0;
        normalSum = glm::dvec2(0.0);
        stretch.clear();
        std::fill(in.begin(), in.end(), 0.0);
        std::fill(out.begin(), out.end(), 0.0);
        variation.clear();
      }
    }
    judge(points);
  }
  alike = shiftedAlike(shifts, perContour);
}

// The drawn creases between two faces both turned to the camera (of a
// surface that shows both sides, turning it the same side), in the
// frame's pixels: lines of the object's own surface inside its outline
// (a fold of one part), which the image shows where the pose is about
// right. What hides part of one is left out, as in visibleEdges: the drawn
// edges kept are those lying along such a crease.
std::vector<std::pair<glm::dvec2, glm::dvec2>> facingCreases(const PolyMesh& mesh, const Intrinsics& k,
                                                             const Pose& pose, int cols, int rows) {
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  const MeshEdges& me = *edges;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  const auto facing = [&](std::uint32_t f) {
    const glm::dvec3 c = r * me.points[me.faces[f][0]] + pose.translation;
    return glm::dot(r * me.normals[f], c) < 0.0;
  };
  // A fold: of a closed surface, two faces turned to the camera; of one
  // that shows both sides, two faces turning it the same side.
  const auto fold = [&](const MeshEdges::Edge& e) {
    const std::uint32_t f0 = e.faces[0], f1 = e.faces[1];
    if (f1 == MeshEdges::kNoFace || !me.sided[f0] || !me.sided[f1]) return false;
    if (me.twoSided[f0] || me.twoSided[f1]) return e.facesAgree && facing(f0) == facing(f1);
    return facing(f0) && facing(f1);
  };
  std::vector<std::pair<glm::dvec2, glm::dvec2>> creases;
  for (const MeshEdges::Edge& e : me.edges) {
    if (e.kind != MeshEdges::Kind::Crease || !fold(e)) continue;
    const glm::dvec3 a = r * me.points[e.a] + pose.translation, b = r * me.points[e.b] + pose.translation;
    if (!(a.z > 0.0) || !(b.z > 0.0)) continue;
    creases.emplace_back(glm::dvec2(k.cx + k.fx * a.x / a.z, k.cy + k.fy * a.y / a.z),
                         glm::dvec2(k.cx + k.fx * b.x / b.z, k.cy + k.fy * b.y / b.z));
  }
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  if (creases.empty()) return out;
  constexpr double kOnPx = 0.5;
  for (const auto& [a, b] : visibleEdges(mesh, k, pose, cols, rows)) {
    const glm::dvec2 m = 0.5 * (a + b), d = b - a;
    for (const auto& [u, v] : creases) {
      const glm::dvec2 e = v - u;
      const double len = glm::length(e);
      if (!(len > 0.0)) continue;
      const double t = std::clamp(glm::dot(m - u, e) / (len * len), 0.0, 1.0);
      if (glm::length(m - (u + t * e)) <= kOnPx && std::fabs(d.x * e.y - d.y * e.x) <= kOnPx * len) {
        out.emplace_back(a, b);
        break;
      }
    }
  }
  return out;
}

}  // namespace

OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The outline contrast needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const OutlineLengths l = outlineLengths(cols, rows);
  OutlineContrast result;
  // The silhouette within the frame widened by the strips: points further
  // out have no strip inside it.
  const double widen = double(l.strip) * l.stripStep + 2.0;
  const Polygons polygons =
      silhouette(mesh, k, pose, cv::Rect2d(-widen, -widen, cols + 2.0 * widen, rows + 2.0 * widen));
  if (polygons.counts.empty()) return result;
  int left = 0, top = 0;
  const cv::Mat mask = silhouetteMask(polygons, left, top);
  stretchesBeside(polygons, mask, left, top, grey, facingCreases(mesh, k, pose, cols, rows), result.stretches,
                  result.stretchesBeside, result.besideAlike);
  const OutlineStrips strips = outlineStrips(mask, left, top, grey, l);
  if (strips.points.empty()) return result;
  std::vector<long> sums;
  result.drawn = contrastMoved(strips, grey, l.strip, 0, 0, result.pieces, sums);
  if (result.pieces < OutlineContrast::kMinPieces) return result;
  // The outline moved half a step and a whole one the same way: where its
  // contrast rises both times, the whole step by kRiseMargin over the drawn
  // one's, the drawn outline lies on the slope towards the object's, not at
  // its peak. A pose within a pixel or two has its peak within half a step,
  // and a whole step off lies past it, with less contrast than half a step
  // off; the margins of the grid below forgive such a slope when it rises
  // by less than they ask.
  for (int gy = -1; gy <= 1; ++gy)
    for (int gx = -1; gx <= 1; ++gx) {
      if (gx == 0 && gy == 0) continue;
      int judged = 0;
      const double half =
          contrastMoved(strips, grey, l.strip, gx * l.moveStep / 2, gy * l.moveStep / 2, judged, sums);
      if (judged < OutlineContrast::kMinPieces || half <= result.drawn) continue;
      const double whole = contrastMoved(strips, grey, l.strip, gx * l.moveStep, gy * l.moveStep, judged, sums);
      if (judged < OutlineContrast::kMinPieces || whole <= half || whole <= (1.0 + kRiseMargin) * result.drawn)
        continue;
      result.moved = whole;
      result.movedByPx = std::hypot(double(gx), double(gy)) * double(l.moveStep);
      return result;  // beside
    }
  // The outline moved on a grid, nearest first.
  const int cells = l.moveReach / l.moveStep;
  for (int gy = -cells; gy <= cells; ++gy)
    for (int gx = -cells; gx <= cells; ++gx) {
      if ((gx == 0 && gy == 0) || gx * gx + gy * gy > cells * cells) continue;
      int judged = 0;
      double c = contrastMoved(strips, grey, l.strip, gx * l.moveStep, gy * l.moveStep, judged, sums);
      if (gx * gx + gy * gy < 4)
        c /= 1.0 + kNearMoveMargin;
      else
        c *= 1.0 + kFarMoveMargin;
      if (judged < OutlineContrast::kMinPieces || c <= result.moved) continue;
      result.moved = c;
      result.movedByPx = std::hypot(double(gx), double(gy)) * double(l.moveStep);
      if (result.moved > result.drawn) return result;  // beside: no need to look further
    }
  return result;
}

int lockMinSamples(int width, int height) {
  return std::max(8, int(std::lround(lockThreshold(width, height, 24.0))));
}

bool supportLocks(const EdgeSupport& support, int width, int height) {
  return support.samples >= lockMinSamples(width, height) && support.percent() >= kLockSupportPct;
}

FrameVerdict judgeFrame(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose) {
  FrameVerdict v;
  v.support = edgeSupport(grey, mesh, k, pose);
  v.fewSamples = v.support.samples < lockMinSamples(grey.cols, grey.rows);
  if (!supportLocks(v.support, grey.cols, grey.rows)) return v;
  v.outline = outlineContrast(grey, mesh, k, pose);
  v.locked = !v.outline.beside() && !v.outline.partBeside();
  return v;
}

std::string FrameVerdict::why() const {
  if (locked) return "";
  std::ostringstream out;
  out << std::fixed << std::setprecision(0);
  if (fewSamples)
    out << "too little of the model's edges in the frame to judge";
  else if (outline.beside())
    out << "its outline shows more contrast " << outline.movedByPx << " px off";
  else if (outline.partBeside() && outline.besideAlike)
    out << "stretches apart on its outline show their line beside them, shifted alike";
  else if (outline.partBeside())
    out << outline.stretchesBeside << " stretches of its outline show their line beside them";
  else
    out << "edge support under " << kLockSupportPct << "%";
  return out.str();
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
      << " frames (edge support at least " << kLockSupportPct
      << "%, the outline's contrast greatest where it is drawn)";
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
