#include "tools/track/lock/edge_support.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <opencv2/core.hpp>

#include "tools/track/lock/detail/image_sampling.h"
#include "tools/track/lock/detail/joined_lines.h"
#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/detail/support_lengths.h"
#include "tools/track/lock/drawn_grid.h"
#include "tools/track/lock/edge_lines.h"
#include "tools/track/lock/edge_pieces.h"
#include "tools/track/lock/part_scales.h"
#include "tools/track/pose_geometry.h"

namespace ot::track {
namespace {

using lock::DrawnGrid;
using lock::EdgeLines;
using lock::Piece;
using lock::Sample;
using lock::partScalesOf;
using lock::piecesOf;
using lock::samplesOf;
using lock::detail::derivativesAt;
using lock::detail::Derivatives;
using lock::detail::greyAt;
using lock::detail::kAcross;
using lock::detail::kHalf;
using lock::detail::kMinContrast;
using lock::detail::SupportLengths;
using lock::detail::supportLengths;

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
// A small part's drawn lines whose ends meet within kJoinPx are joined
// where they turn by at most kJoinTurnDeg (the corners pieces are cut at,
// edge_pieces.h): a scanned surface's outline comes as chains of a few
// pixels (joinedLines), and a part drawn some 50 px across or less shows
// too few of them long enough to judge.
constexpr double kJoinPx = 0.01;
constexpr double kJoinTurnDeg = 30.0;
// An unseen piece is blank when at least this share of its samples see a
// plain band (imageEdgesAt) and lie on a narrow part's outline
// (onNarrowOutline).
constexpr double kBlankOfSamples = 0.8;

// Scratch of imageEdgesAt: the grey levels on 5 lines along the edge (a
// pixel apart) at every half pixel across it, and the derivative across
// at each visit.
struct NormalScratch {
  std::vector<float> levels, across;
};

// A sample's image edges: maxima of the derivative across the drawn edge
// over the contrast (placed between the half pixels by a parabola), their
// gradient near the normal; their offsets along the normal and contrasts.
// Returns whether the band is plain: nowhere in it does the grey level
// change by kMinContrast per pixel, across the drawn edge or along it.
bool imageEdgesAt(const cv::Mat& grey, const Sample& s, const SupportLengths& l,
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
  // Along the drawn edge: the outer lines' levels, 4 px apart.
  bool plain = true;
  for (int v = -l.visits; v <= l.visits && plain; ++v) {
    const float along = scratch.levels[std::size_t(4 * width + v + l.levelsAcross)] -
                        scratch.levels[std::size_t(v + l.levelsAcross)];
    plain = scratch.across[std::size_t(v + l.visits)] < kMinContrast &&
            std::fabs(along) < 4.0f * kMinContrast;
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
  return plain;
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

// The lines of small parts (scale under 1) joined where they meet
// (joinedLines), those of each scale among themselves; the others as
// drawn. `scales` follows the lines.
void joinSmallParts(std::vector<std::vector<glm::dvec2>>& lines, std::vector<double>& scales,
                    double window) {
  std::vector<double> small;
  for (const double s : scales)
    if (s < 1.0 && std::find(small.begin(), small.end(), s) == small.end()) small.push_back(s);
  if (small.empty()) return;
  std::vector<std::vector<glm::dvec2>> kept;
  std::vector<double> keptScales;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!(scales[i] < 1.0)) {
      kept.push_back(std::move(lines[i]));
      keptScales.push_back(scales[i]);
    }
  for (const double s : small) {
    std::vector<std::vector<glm::dvec2>> part;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (scales[i] == s) part.push_back(std::move(lines[i]));
    for (auto& line : lock::detail::joinedLines(std::move(part), kJoinPx, window, kJoinTurnDeg)) {
      kept.push_back(std::move(line));
      keptScales.push_back(s);
    }
  }
  lines = std::move(kept);
  scales = std::move(keptScales);
}

enum class PieceVerdict { Aligned, Displaced, Unseen };

// A piece's verdict from its samples' image edges, by the lines they vote
// for (see kMinEdgeSamples).
// Whether the drawn edge at sample `s` is the outline of a narrow stretch
// of the silhouette: the silhouette lies on one side of it (`reach` along
// the normal) and not on the other, and ends again within `far` on its
// side, so that the band imageEdgesAt looks at spans the drawn part across.
// Where that band is plain, the image shows nothing of the part at all (a
// post of a fence drawn one post along its rails). A crease, a smooth edge
// inside the silhouette or the outline of a wide part may show no line
// where its faces look alike or like what lies behind it (a flat-shaded
// part on a floor of its grey), and is never blank.
bool onNarrowOutline(const lock::detail::PoseSilhouette& silhouette, const Sample& s, double reach,
                     double far) {
  if (silhouette.mask.empty()) return false;
  const auto inside = [&](const glm::dvec2& q) {
    const int x = int(std::lround(q.x)) - silhouette.left, y = int(std::lround(q.y)) - silhouette.top;
    return x >= 0 && y >= 0 && x < silhouette.mask.cols && y < silhouette.mask.rows &&
           silhouette.mask.at<std::uint8_t>(y, x) != 0;
  };
  const bool ahead = inside(s.p + s.n * reach);
  if (ahead == inside(s.p - s.n * reach)) return false;
  const glm::dvec2 in = ahead ? s.n : -s.n;
  for (double d = reach + 1.0; d <= far; d += 1.0)
    if (!inside(s.p + in * d)) return true;
  return false;
}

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

}  // namespace

EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge support needs a non-empty 8-bit grey frame.");
  return edgeSupport(grey, mesh, k, pose, lock::detail::poseSilhouette(mesh, k, pose, grey.cols, grey.rows));
}

EdgeSupport edgeSupport(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose, const lock::detail::PoseSilhouette& silhouette) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge support needs a non-empty 8-bit grey frame.");
  const int cols = grey.cols, rows = grey.rows;
  const SupportLengths l = supportLengths(cols, rows);
  std::vector<std::vector<glm::dvec2>> drawnLines = visibleEdgeLines(mesh, k, pose, cols, rows);
  std::vector<double> scales = partScalesOf(drawnLines, silhouette, cols, rows);
  joinSmallParts(drawnLines, scales, l.window);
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
    int twinned = 0, plain = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::uint32_t twin = DrawnGrid::kNoPiece;
      drawn.crossings(samples[i].p, samples[i].e, samples[i].n, std::uint32_t(p), l.maxSine,
                      l.far + l.agree + kOtherEdgePx, query++, explained, l.agree, twin);
      twinned += twin < p;
      if (imageEdgesAt(grey, samples[i], l, scratch, found[i]) &&
          onNarrowOutline(silhouette, samples[i], l.reach, l.far))
        ++plain;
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
        if (double(plain) >= kBlankOfSamples * double(count)) {
          ++out.blankEdges;
          out.blank += count;
        }
        break;
    }
  }
  return out;
}

}  // namespace ot::track
