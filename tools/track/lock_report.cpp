#include "tools/track/lock_report.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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
// The longest drawn edge judged, px: along one longer, a sample's place is
// not known to a thousandth of a pixel.
constexpr double kMaxEdgePx = 1e9;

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
  const double maxSine = std::sin(kMaxAngleDeg * M_PI / 180.0);
  // The normal is visited every half pixel, a step beyond `far` either
  // side, so that a maximum at `far` is seen as one; the derivatives reach
  // 3 pixels further.
  constexpr double kHalf = 0.5;
  const int steps = int(std::ceil(far / kHalf)) + 1;
  const double margin = double(steps) * kHalf + 4.0;
  EdgeSupport out;
  EdgeLines lines(far, agree);
  std::vector<float> across(std::size_t(2 * steps + 1));
  // The grey levels on 5 lines along the edge (a pixel apart) at every half
  // pixel across it, 1 px beyond the visits either side: the derivative
  // across at a visit is the sum over the lines of the level 1 px out less
  // the level 1 px in, as derivativesAt takes it.
  constexpr int kAcross = 2;  // half pixels in a pixel
  const int span = steps + kAcross;
  std::vector<float> levels(std::size_t(5 * (2 * span + 1)));
  // Per sample inside the frame: its image edges (offset along the normal,
  // contrast), and its place on the edge, px.
  std::vector<std::vector<std::pair<double, float>>> found;
  std::vector<double> along;
  const auto drawn = edgesOnce(mesh, k, pose);
  std::vector<std::pair<glm::dvec2, glm::dvec2>> parallel;
  std::vector<double> explained;
  for (const auto& [a, b] : drawn) {
    const double length = glm::length(b - a);
    // An edge drawn from a point within a hair of the camera's plane runs
    // so far out that its samples could not be placed to a pixel: not
    // judged.
    if (!std::isfinite(length) || length <= 2.0 * endGap || length > kMaxEdgePx) continue;
    const glm::dvec2 e = (b - a) / length, n(-e.y, e.x);
    // Samples every `step`, centred on the edge, none within `endGap` of
    // its ends; only those of the stretch inside the frame (by the margin)
    // are visited, so that an edge drawn from a point just in front of the
    // camera, millions of pixels long, costs what its stretch in the frame
    // does.
    double lo = endGap, hi = length - endGap;
    for (int axis = 0; axis < 2; ++axis) {
      const double from = axis == 0 ? a.x : a.y, dir = axis == 0 ? e.x : e.y;
      const double least = margin, most = double((axis == 0 ? cols : rows) - 1) - margin;
      if (std::fabs(dir) < 1e-12) {
        if (from < least || from > most) hi = -1.0;
        continue;
      }
      const double s0 = (least - from) / dir, s1 = (most - from) / dir;
      lo = std::max(lo, std::min(s0, s1));
      hi = std::min(hi, std::max(s0, s1));
    }
    if (!(lo <= hi)) continue;
    const double count = std::floor((length - 2.0 * endGap) / step) + 1.0;
    const double first = 0.5 * (length - (count - 1.0) * step);
    const double firstIn = std::max(0.0, std::ceil((lo - first) / step));
    const double lastIn = std::min(count - 1.0, std::floor((hi - first) / step));
    // Other edges of the model drawn at this one's orientation.
    parallel.clear();
    for (const auto& [c, d] : drawn) {
      const glm::dvec2 f = d - c;
      const double lf = glm::length(f);
      if (!std::isfinite(lf) || lf < 1e-9 || (c == a && d == b)) continue;
      if (std::fabs(e.x * f.y - e.y * f.x) > maxSine * lf) continue;
      parallel.emplace_back(c, d);
    }
    found.clear();
    along.clear();
    if (!(lastIn >= firstIn)) continue;
    const int inFrame = int(lastIn - firstIn);  // the frame's diagonal over the step at most
    for (int j = 0; j <= inFrame; ++j) {
      const double s = first + (firstIn + double(j)) * step;
      const glm::dvec2 p = a + e * s;
      if (!(p.x >= margin && p.y >= margin && p.x <= double(cols - 1) - margin &&
            p.y <= double(rows - 1) - margin))
        continue;
      along.push_back(s);
      found.emplace_back();
      for (int l = -2; l <= 2; ++l)
        for (int h = -span; h <= span; ++h) {
          const glm::dvec2 q = p + double(l) * e + double(h) * kHalf * n;
          levels[std::size_t((l + 2) * (2 * span + 1) + h + span)] = greyAt(grey, q.x, q.y);
        }
      for (int j = -steps; j <= steps; ++j) {
        float sum = 0.0f;
        for (int l = 0; l < 5; ++l) {
          const float* line = levels.data() + std::size_t(l * (2 * span + 1) + span);
          sum += line[j + kAcross] - line[j - kAcross];
        }
        across[std::size_t(j + steps)] = std::fabs(sum / 10.0f);
      }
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
        found.back().emplace_back(t, g);
      }
      if (!parallel.empty() && !found.back().empty()) {
        // Where the model's other edges of this orientation cross the
        // normal (p + t n = c + u (d - c), u in [0, 1]): image lines there
        // are theirs, not this edge's.
        explained.clear();
        for (const auto& [c, d] : parallel) {
          const glm::dvec2 f = d - c, w = c - p;
          const double den = f.x * n.y - f.y * n.x;
          if (std::fabs(den) < 1e-12) continue;
          const double t = (f.x * w.y - f.y * w.x) / den;
          const double u = (n.x * w.y - n.y * w.x) / den;
          if (u < 0.0 || u > 1.0 || std::fabs(t) > far + agree + kOtherEdgePx) continue;
          explained.push_back(t);
        }
        auto& list = found.back();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const std::pair<double, float>& x) {
                     if (std::fabs(x.first) <= reach + agree) return false;
                     for (const double t : explained)
                       if (std::fabs(x.first - t) <= agree + kOtherEdgePx) return true;
                     return false;
                   }), list.end());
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
    const EdgeLines::Best near = lines.best(0.0, reach),
                          beside = lines.best(reach + 2.0 * agree, far);
    int seeing = 0;
    for (const auto& f : found) seeing += !f.empty();
    const double holds = std::max(
        {double(kMinEdgeSamples), kHeldOfSamples * samples, kHeldOfSeeing * seeing});
    if (double(near.votes) >= holds && double(near.strength) >= kBesideRatio * double(beside.strength)) {
      ++out.alignedEdges;
      out.aligned += samples;
    } else if (double(beside.votes) >= holds) {
      ++out.displacedEdges;
      out.displaced += samples;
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

// A polygon clipped to the half-plane where side(p) >= 0, side linear.
template <typename P, typename Side>
void clipTo(std::vector<P>& poly, Side side) {
  std::vector<P> out;
  out.reserve(poly.size() + 2);
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const P& a = poly[i];
    const P& b = poly[(i + 1) % poly.size()];
    const double sa = side(a), sb = side(b);
    if (sa >= 0.0) out.push_back(a);
    if ((sa >= 0.0) != (sb >= 0.0)) out.push_back(a + (b - a) * (sa / (sa - sb)));
  }
  poly.swap(out);
}

// The silhouette of the faces turned to the camera, as polygons in the
// frame's pixels: each face clipped to just in front of the camera, then to
// `box` (the frame widened), so that every coordinate is finite and small
// however near the camera a point lies.
std::vector<std::vector<glm::dvec2>> silhouette(const PolyMesh& mesh, const Intrinsics& k,
                                                const Pose& pose, const cv::Rect2d& box) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(mesh.points.size());
  double size = 0.0;
  for (const glm::dvec3& p : mesh.points) {
    cam.push_back(r * p + pose.translation);
    size = std::max(size, glm::length(cam.back()));
  }
  const double nearZ = 1e-9 * size;
  std::vector<std::vector<glm::dvec2>> polygons;
  std::vector<glm::dvec3> face;
  for (const auto& f : mesh.faces) {
    if (f.size() < 3) continue;
    const glm::dvec3 n = glm::cross(cam[f[1]] - cam[f[0]], cam[f[2]] - cam[f[0]]);
    if (!(glm::dot(n, cam[f[0]]) < 0.0)) continue;  // turned away, or not finite
    face.clear();
    for (const auto i : f) face.push_back(cam[i]);
    clipTo(face, [&](const glm::dvec3& c) { return c.z - nearZ; });
    if (face.size() < 3) continue;
    std::vector<glm::dvec2> poly;
    for (const glm::dvec3& c : face) poly.emplace_back(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
    clipTo(poly, [&](const glm::dvec2& p) { return p.x - box.x; });
    clipTo(poly, [&](const glm::dvec2& p) { return box.x + box.width - p.x; });
    clipTo(poly, [&](const glm::dvec2& p) { return p.y - box.y; });
    clipTo(poly, [&](const glm::dvec2& p) { return box.y + box.height - p.y; });
    const bool finite = std::all_of(poly.begin(), poly.end(), [](const glm::dvec2& p) {
      return std::isfinite(p.x) && std::isfinite(p.y);
    });
    if (poly.size() >= 3 && finite) polygons.push_back(std::move(poly));
  }
  return polygons;
}

// An outline point: the frame's pixels of its two strips, and their box.
struct OutlinePoint {
  int piece = 0;
  int box[4] = {0, 0, 0, 0};  // x0, y0, x1, y1
};

}  // namespace

OutlineContrast outlineContrast(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                                const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The outline contrast needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const double unit = lockThreshold(cols, rows, 1.0);
  const int strip = std::max(2, int(std::lround(kStripPx * unit)));
  const double stripStep = std::max(1.0, unit);
  const int pointStep = std::max(1, int(std::lround(kOutlineStepPx * unit)));
  const int moveStep = std::max(2, int(std::lround(kMoveStepPx * unit)));
  const int moveReach = std::max(moveStep, int(std::lround(kMoveReachPx * unit)));
  OutlineContrast result;

  // The silhouette drawn into a mask over its box (within the frame
  // widened by the strips: points further out have no strip inside it).
  const double widen = double(strip) * stripStep + 2.0;
  const auto polygons =
      silhouette(mesh, k, pose, cv::Rect2d(-widen, -widen, cols + 2.0 * widen, rows + 2.0 * widen));
  if (polygons.empty()) return result;
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const auto& poly : polygons)
    for (const glm::dvec2& p : poly) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  const int left = int(std::floor(x0)) - 2, top = int(std::floor(y0)) - 2;
  cv::Mat mask(int(std::ceil(y1)) + 3 - top, int(std::ceil(x1)) + 3 - left, CV_8U, cv::Scalar(0));
  constexpr int kShift = 4;  // sixteenths of a pixel
  std::vector<std::vector<cv::Point>> fill;
  for (const auto& poly : polygons) {
    fill.emplace_back();
    for (const glm::dvec2& p : poly)
      fill.back().emplace_back(int(std::lround((p.x - left) * (1 << kShift))),
                               int(std::lround((p.y - top) * (1 << kShift))));
  }
  cv::fillPoly(mask, fill, cv::Scalar(255), cv::LINE_8, kShift);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);

  // The outline's points every pointStep whose strips lie inside the frame,
  // in stretches (pieces) of kPiecePoints; per point its strips' 2 * strip
  // pixels (inside first) as offsets into the frame's rows.
  std::vector<OutlinePoint> points;
  std::vector<std::ptrdiff_t> pixels;
  std::vector<int> pieceSize;
  const std::ptrdiff_t stride = std::ptrdiff_t(grey.step1());
  const auto inMask = [&](const glm::dvec2& p) {
    const int c = int(std::lround(p.x)), r = int(std::lround(p.y));
    return c >= 0 && r >= 0 && c < mask.cols && r < mask.rows && mask.at<std::uint8_t>(r, c) != 0;
  };
  for (const auto& contour : contours) {
    const int n = int(contour.size());
    if (n < 4 * pointStep) continue;
    // The tangent from the points this far either side.
    const int span = pointStep + 1;
    pieceSize.push_back(0);
    for (int i = 0; i < n; i += pointStep) {
      const cv::Point& a = contour[std::size_t((i + n - span) % n)];
      const cv::Point& b = contour[std::size_t((i + span) % n)];
      const glm::dvec2 t(b.x - a.x, b.y - a.y);
      if (glm::length(t) < 1e-9) continue;
      glm::dvec2 out = glm::dvec2(t.y, -t.x) / glm::length(t);
      const glm::dvec2 p(contour[std::size_t(i)].x, contour[std::size_t(i)].y);
      if (inMask(p + 2.0 * out) && !inMask(p - 2.0 * out)) out = -out;
      OutlinePoint q;
      q.piece = int(pieceSize.size()) - 1;
      q.box[0] = q.box[1] = 1 << 30;
      q.box[2] = q.box[3] = -(1 << 30);
      const std::size_t first = pixels.size();
      bool inside = true;
      for (int side = -1; side <= 1 && inside; side += 2)
        for (int j = 1; j <= strip && inside; ++j) {
          const glm::dvec2 s = p + (double(side * j) * stripStep) * out;
          const int x = int(std::lround(s.x)) + left, y = int(std::lround(s.y)) + top;
          inside = x >= 0 && y >= 0 && x < cols && y < rows;
          pixels.push_back(std::ptrdiff_t(y) * stride + x);
          q.box[0] = std::min(q.box[0], x);
          q.box[1] = std::min(q.box[1], y);
          q.box[2] = std::max(q.box[2], x);
          q.box[3] = std::max(q.box[3], y);
        }
      if (!inside) {
        pixels.resize(first);
        continue;
      }
      points.push_back(q);
      if (++pieceSize.back() == kPiecePoints) pieceSize.push_back(0);
    }
  }
  if (points.empty()) return result;

  // The mean over the pieces of |mean inside - mean outside| with the
  // outline moved by (dx, dy); a piece counts while at least half its
  // points' strips stay inside the frame.
  const std::size_t pieces = pieceSize.size();
  std::vector<long> sums(pieces * 3);
  const auto contrast = [&](int dx, int dy, int& judged) {
    std::fill(sums.begin(), sums.end(), 0L);
    // The moved strips' pixels, offsets from the frame's first pixel (each
    // point's box keeps them inside the frame).
    const std::uint8_t* base = grey.ptr<std::uint8_t>(0);
    const std::ptrdiff_t shift = std::ptrdiff_t(dy) * stride + dx;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const OutlinePoint& q = points[i];
      if (q.box[0] + dx < 0 || q.box[1] + dy < 0 || q.box[2] + dx >= cols || q.box[3] + dy >= rows)
        continue;
      const std::ptrdiff_t* px = pixels.data() + i * std::size_t(2 * strip);
      long in = 0, out = 0;
      for (int j = 0; j < strip; ++j) in += base[px[j] + shift];
      for (int j = strip; j < 2 * strip; ++j) out += base[px[j] + shift];
      long* s = sums.data() + std::size_t(q.piece) * 3;
      s[0] += in;
      s[1] += out;
      s[2] += 1;
    }
    double total = 0.0;
    judged = 0;
    for (std::size_t pc = 0; pc < pieces; ++pc) {
      const long* s = sums.data() + pc * 3;
      if (s[2] < 3 || 2 * s[2] < pieceSize[pc]) continue;
      ++judged;
      total += std::fabs(double(s[0] - s[1])) / double(s[2] * strip);
    }
    return judged > 0 ? total / double(judged) : 0.0;
  };
  result.drawn = contrast(0, 0, result.pieces);
  if (result.pieces < OutlineContrast::kMinPieces) return result;
  const int cells = moveReach / moveStep;
  for (int gy = -cells; gy <= cells; ++gy)
    for (int gx = -cells; gx <= cells; ++gx) {
      if ((gx == 0 && gy == 0) || gx * gx + gy * gy > cells * cells) continue;
      int judged = 0;
      double c = contrast(gx * moveStep, gy * moveStep, judged);
      if (gx * gx + gy * gy < 4)
        c /= 1.0 + kNearMoveMargin;
      else
        c *= 1.0 + kFarMoveMargin;
      if (judged < OutlineContrast::kMinPieces || c <= result.moved) continue;
      result.moved = c;
      result.movedByPx = std::hypot(double(gx), double(gy)) * double(moveStep);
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
  v.locked = !v.outline.beside();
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
