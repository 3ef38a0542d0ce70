#include "tools/track/edge_score.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glm/geometric.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/pose_geometry.h"

namespace ot::track {

cv::Mat edgeDistanceMap(const cv::Mat& grey) {
  cv::Mat blurred, edges, dist;
  cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 1.0);
  cv::Canny(blurred, edges, 40, 100);
  cv::distanceTransform(255 - edges, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  return dist;
}

namespace {

// Each pixel's distance to the nearest edge pixel of its column, counted up
// to `far` (an 8-bit edge map, rows x cols values row by row): down the
// columns, then up. Built for AVX2 and for any x86-64 like
// cappedEdgeDistances.
__attribute__((target_clones("avx2", "default")))
void columnEdgeDistances(const cv::Mat& edges, std::int16_t far, std::vector<std::int16_t>& column) {
  const int rows = edges.rows, cols = edges.cols;
  column.resize(std::size_t(rows) * std::size_t(cols));
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* e = edges.ptr<std::uint8_t>(r);
    std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    const std::int16_t* above = r > 0 ? g - cols : nullptr;
    for (int c = 0; c < cols; ++c) {
      const std::int16_t next = above ? std::int16_t(std::min<int>(far, above[c] + 1)) : far;
      g[c] = e[c] != 0 ? std::int16_t(0) : next;
    }
  }
  for (int r = rows - 2; r >= 0; --r) {
    std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    const std::int16_t* below = g + cols;
    for (int c = 0; c < cols; ++c) g[c] = std::min<std::int16_t>(g[c], std::int16_t(below[c] + 1));
  }
}

}  // namespace

// Built twice, for AVX2 and for any x86-64, the one the processor runs
// chosen at load time: the compiler unrolls its loops 16 distances at a
// time on AVX2, 8 without; integers and the same table either way.
__attribute__((target_clones("avx2", "default")))
void cappedEdgeDistances(const cv::Mat& edges, double cap, cv::Mat& out) {
  if (edges.type() != CV_8UC1)
    throw InputError("The capped edge distances need an 8-bit, one-channel edge map.");
  if (!(cap >= 0.0 && cap <= 100.0))
    throw InputError("The edge distances' cap must lie in [0, 100] pixels.");
  const int rows = edges.rows, cols = edges.cols;
  out.create(rows, cols, CV_32F);
  if (rows == 0 || cols == 0) return;
  // An edge further than `reach` pixels along a column or a row adds more
  // than the cap to a squared distance, so column distances are counted up
  // to `far` only, and a row's pixels look `reach` pixels either way: a
  // squared distance that these limits change stays at or above far^2, and
  // that of the full transform with it, both capped alike. Every sum fits
  // in 16 bits (at most 100^2 + 101^2).
  const int reach = int(std::floor(cap));
  const std::int16_t far = std::int16_t(reach + 1);
  const int farSq = int(far) * int(far);
  std::vector<std::int16_t> column;
  columnEdgeDistances(edges, far, column);
  // Along each row: the least of dx^2 + g^2 over |dx| <= reach, the row
  // padded with far^2 either side.
  std::vector<std::int16_t> padded(std::size_t(cols) + 2 * std::size_t(reach), std::int16_t(farSq));
  std::vector<std::int16_t> best(static_cast<std::size_t>(cols));
  // sqrt of each squared distance as the transform takes it (in float),
  // capped as cv::min caps it; far^2 and beyond give the cap.
  std::vector<float> root(std::size_t(farSq) + 1);
  const float capF = float(cap);
  for (int d2 = 0; d2 <= farSq; ++d2) root[std::size_t(d2)] = std::min(std::sqrt(float(d2)), capF);
  std::int16_t* row = padded.data() + reach;
  for (int r = 0; r < rows; ++r) {
    const std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    for (int c = 0; c < cols; ++c) row[c] = std::int16_t(g[c] * g[c]);
    std::copy(row, row + cols, best.begin());
    std::int16_t* b = best.data();
    for (int d = 1; d <= reach; ++d) {
      const std::int16_t dd = std::int16_t(d * d);
      const std::int16_t* left = row - d;
      const std::int16_t* right = row + d;
      for (int c = 0; c < cols; ++c)
        b[c] = std::min<std::int16_t>(b[c], std::int16_t(std::min(left[c], right[c]) + dd));
    }
    float* o = out.ptr<float>(r);
    for (int c = 0; c < cols; ++c) o[c] = root[std::size_t(std::min<int>(b[c], farSq))];
  }
}

namespace {

// Scratch of cannyEdges, kept per thread: the frames' edges are found on
// the look-ahead pool's threads and on the tracking thread alike.
struct CannyScratch {
  std::vector<std::uint8_t> state;             // (rows + 2) x (cols + 2)
  std::vector<std::int16_t> gx, gy, magnitude;  // rings of rows
  std::vector<std::uint8_t*> stack;
};

// One row's Sobel derivatives (3 x 3, the image's border replicated) and
// their L1 norm, into dx, dy and mag (mag[-1] and mag[cols] stay 0). The
// rows' loops run in vector lanes; like cappedEdgeDistances, they are
// built for AVX2 and for any x86-64, chosen at load time.
__attribute__((target_clones("avx2", "default"))) void sobelRow(
    const std::uint8_t* __restrict up, const std::uint8_t* __restrict mid,
    const std::uint8_t* __restrict down, int cols, std::int16_t* __restrict dx,
    std::int16_t* __restrict dy, std::int16_t* __restrict mag) {
  const auto at = [&](const std::uint8_t* row, int c) {
    return std::int16_t(row[std::clamp(c, 0, cols - 1)]);
  };
  const auto one = [&](int c) {
    const std::int16_t l = std::int16_t(c - 1), r = std::int16_t(c + 1);
    dx[c] = std::int16_t(at(up, r) - at(up, l) + 2 * (at(mid, r) - at(mid, l)) + at(down, r) - at(down, l));
    dy[c] = std::int16_t(at(down, l) + 2 * at(down, c) + at(down, r) - at(up, l) - 2 * at(up, c) - at(up, r));
    mag[c] = std::int16_t(std::abs(dx[c]) + std::abs(dy[c]));
  };
  if (cols <= 2) {
    for (int c = 0; c < cols; ++c) one(c);
    return;
  }
  one(0);
  for (int c = 1; c + 1 < cols; ++c) {
    const std::int16_t ul = up[c - 1], ur = up[c + 1], ml = mid[c - 1], mr = mid[c + 1];
    const std::int16_t dl = down[c - 1], dr = down[c + 1];
    const std::int16_t x = std::int16_t(ur - ul + 2 * (mr - ml) + dr - dl);
    const std::int16_t y = std::int16_t(dl + 2 * std::int16_t(down[c]) + dr - ul - 2 * std::int16_t(up[c]) - ur);
    dx[c] = x;
    dy[c] = y;
    mag[c] = std::int16_t((x < 0 ? -x : x) + (y < 0 ? -y : y));
  }
  one(cols - 1);
}

// Non-maximum suppression of one row: 0 no edge, 1 a weak candidate, 2 a
// strong one. A pixel stands when its norm exceeds `low` and is a maximum
// across the gradient's direction, quantised to four by tan(22.5 deg) in
// 15-bit fixed point: strictly above the neighbour behind, at least the one
// ahead (both strictly on the diagonals).
__attribute__((target_clones("avx2", "default"))) void suppressRow(
    const std::int16_t* __restrict above, const std::int16_t* __restrict mag,
    const std::int16_t* __restrict below, const std::int16_t* __restrict dx,
    const std::int16_t* __restrict dy, int cols, int low, int high, std::uint8_t* __restrict out) {
  constexpr int kTan22 = 13573;  // tan(22.5 deg) * 2^15
  // Every test is taken and combined bit by bit, without branches, so that
  // the loop runs in vector lanes.
  for (int c = 0; c < cols; ++c) {
    const int m = mag[c];
    const int xs = dx[c], ys = dy[c];
    const int x = xs < 0 ? -xs : xs;
    const int y = (ys < 0 ? -ys : ys) << 15;
    const int tg22x = x * kTan22;
    const int tg67x = tg22x + (x << 16);
    const int across = int(m > mag[c - 1]) & int(m >= mag[c + 1]);
    const int along = int(m > above[c]) & int(m >= below[c]);
    const int rising = int(m > above[c - 1]) & int(m > below[c + 1]);
    const int falling = int(m > above[c + 1]) & int(m > below[c - 1]);
    const int opposite = int((xs ^ ys) < 0);
    const int flat = int(y < tg22x), steep = int(y > tg67x) & (flat ^ 1);
    const int slanted = (flat | steep) ^ 1;
    const int diagonal = (opposite & falling) | ((opposite ^ 1) & rising);
    const int peak = (flat & across) | (steep & along) | (slanted & diagonal);
    const int keep = int(m > low) & peak;
    out[c] = std::uint8_t(keep + (keep & int(m > high)));
  }
}

}  // namespace

void cannyEdges(const cv::Mat& grey, int low, int high, cv::Mat& edges) {
  if (grey.type() != CV_8UC1) throw InputError("Canny's edges need an 8-bit, one-channel image.");
  if (!(low >= 0 && low <= high && high <= 32767))
    throw InputError("Canny's thresholds must satisfy 0 <= low <= high <= 32767.");
  const int rows = grey.rows, cols = grey.cols;
  edges.create(rows, cols, CV_8U);
  if (rows == 0 || cols == 0) return;
  thread_local CannyScratch s;
  const std::size_t step = std::size_t(cols) + 2;
  s.state.assign(step * (std::size_t(rows) + 2), 0);
  // Three rows of norms (row r - 1, r, r + 1), each padded with a 0 either
  // side, and two rows of derivatives (r, r + 1).
  s.magnitude.assign(3 * step, 0);
  s.gx.resize(2 * step);
  s.gy.resize(2 * step);
  std::int16_t* mag[3] = {s.magnitude.data() + 1, s.magnitude.data() + step + 1,
                          s.magnitude.data() + 2 * step + 1};
  std::int16_t* gx[2] = {s.gx.data(), s.gx.data() + step};
  std::int16_t* gy[2] = {s.gy.data(), s.gy.data() + step};
  const auto rowOf = [&](int r) { return grey.ptr<std::uint8_t>(std::clamp(r, 0, rows - 1)); };
  // mag[0] holds the row above (zeros above the image), mag[1] the row,
  // mag[2] the row below.
  sobelRow(rowOf(-1), rowOf(0), rowOf(1), cols, gx[0], gy[0], mag[1]);
  s.stack.clear();
  for (int r = 0; r < rows; ++r) {
    if (r + 1 < rows) {
      sobelRow(rowOf(r), rowOf(r + 1), rowOf(r + 2), cols, gx[1], gy[1], mag[2]);
    } else {
      std::fill(mag[2], mag[2] + cols, std::int16_t(0));
    }
    std::uint8_t* out = s.state.data() + (std::size_t(r) + 1) * step + 1;
    suppressRow(mag[0], mag[1], mag[2], gx[0], gy[0], cols, low, high, out);
    // The strong ones start the hysteresis: eight pixels at a time (each
    // 0, 1 or 2) are skipped unless one of them is 2.
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
      std::uint64_t word;
      std::memcpy(&word, out + c, 8);
      if ((word & 0x0202020202020202ull) == 0) continue;
      for (int i = c; i < c + 8; ++i)
        if (out[i] == 2) s.stack.push_back(out + i);
    }
    for (; c < cols; ++c)
      if (out[c] == 2) s.stack.push_back(out + c);
    std::rotate(mag, mag + 1, mag + 3);
    std::swap(gx[0], gx[1]);
    std::swap(gy[0], gy[1]);
  }
  // Hysteresis: the candidates joined to a strong one through candidates,
  // 8-connected. The padding holds no candidate, so nothing leaves the map.
  const std::ptrdiff_t st = std::ptrdiff_t(step);
  const std::ptrdiff_t around[8] = {-st - 1, -st, -st + 1, -1, 1, st - 1, st, st + 1};
  while (!s.stack.empty()) {
    std::uint8_t* p = s.stack.back();
    s.stack.pop_back();
    for (const std::ptrdiff_t d : around)
      if (p[d] == 1) {
        p[d] = 2;
        s.stack.push_back(p + d);
      }
  }
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* in = s.state.data() + (std::size_t(r) + 1) * step + 1;
    std::uint8_t* e = edges.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c) e[c] = in[c] == 2 ? 255 : 0;
  }
}

namespace {

// The mean of distance(x, y), capped, over points every pixel along the
// pose's visible edges (the edges the lock verdict judges), rounded to the
// pixels of a cols x rows frame. The points run along the edges joined into
// lines (visibleEdgeLines) and cut at their corners, so that an edge cut
// into pieces (a mesh's tessellation) is sampled as the whole edge is; a
// straight run is sampled at most 10,000 times.
template <typename Distance>
double meanAlongVisibleEdges(int cols, int rows, const PolyMesh& mesh, const Intrinsics& k,
                             const Pose& pose, const Distance& distance) {
  double sum = 0.0;
  std::size_t n = 0;
  const auto add = [&](const glm::dvec2& p) {
    if (!(p.x > -1.0 && p.y > -1.0 && p.x < double(cols) && p.y < double(rows))) return;
    const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
    if (x < 0 || y < 0 || x >= cols || y >= rows) return;
    sum += std::min(kEdgeScoreCap, double(distance(x, y)));
    ++n;
  };
  // A line's straight runs, cut where it turns by more than 30 degrees
  // (a polygon's corner): each sampled from end to end.
  const double cornerCos = std::cos(30.0 * M_PI / 180.0);
  std::vector<glm::dvec2> run;
  const auto sampleRun = [&] {
    double length = 0.0;
    for (std::size_t j = 0; j + 1 < run.size(); ++j) length += glm::length(run[j + 1] - run[j]);
    if (run.size() < 2 || !std::isfinite(length)) return;
    const int steps = std::max(1, int(std::min(length, 1e4)));
    const double spacing = length / steps;
    // Point i lies at arc length i * spacing; each segment takes those from
    // its start on, the last one up to the run's end.
    double from = 0.0;
    int i = 0;
    for (std::size_t j = 0; j + 1 < run.size(); ++j) {
      const glm::dvec2 a = run[j], b = run[j + 1];
      const double len = glm::length(b - a);
      const bool last = j + 2 == run.size();
      for (; i <= steps && (last || double(i) * spacing < from + len); ++i)
        add(last && i == steps ? b : a + (b - a) * (len > 0.0 ? std::clamp((double(i) * spacing - from) / len, 0.0, 1.0) : 0.0));
      from += len;
    }
  };
  for (const auto& line : visibleEdgeLines(mesh, k, pose, cols, rows)) {
    run.clear();
    for (std::size_t j = 0; j < line.size(); ++j) {
      if (run.size() >= 2) {
        const glm::dvec2 u = run.back() - run[run.size() - 2], v = line[j] - run.back();
        const double lu = glm::length(u), lv = glm::length(v);
        if (lu > 0.0 && lv > 0.0 && glm::dot(u, v) < cornerCos * lu * lv) {
          sampleRun();
          run = {run.back()};
        }
      }
      run.push_back(line[j]);
    }
    sampleRun();
  }
  return n == 0 ? kEdgeScoreCap : sum / double(n);
}

}  // namespace

double edgeScoreOnMap(const cv::Mat& dist, const PolyMesh& mesh, const Intrinsics& k,
                      const Pose& pose) {
  return meanAlongVisibleEdges(dist.cols, dist.rows, mesh, k, pose,
                               [&dist](int x, int y) { return dist.at<float>(y, x); });
}

// Pixels of the frame around the distances' box that the box's edges are
// found with: the blur (radius 3 at sigma 1), the Sobel derivatives and the
// non-maximum suppression (1 each) make edges further than 5 pixels from
// the border of the part (where it is not the frame's) those of Canny on the
// whole frame, but for a chain of weak gradients that joins a strong one
// only through pixels outside the part. The margin leaves such chains room
// to close within it.
constexpr int kEdgeMarginPx = 24;

// The score's distances are found where its points fall, not over the
// whole box: of the capped transform (cappedEdgeDistances) only the column
// distances are made for the box, and a point's distance is the least of
// dx^2 + (column distance)^2 over the 2 kReach + 1 pixels of its row around
// it, as the transform's row pass finds it. A score reads a few thousand
// points; the row pass would visit every pixel of the box kReach times.
constexpr int kReach = int(kEdgeScoreCap);  // floor of the cap
constexpr int kFar = kReach + 1;
constexpr int kFarSq = kFar * kFar;
static_assert(double(kReach) == kEdgeScoreCap, "the distances' reach is the whole cap");

struct EdgeDistances::Maps {
  cv::Mat grey;      // the frame (shared, not copied)
  // The squared column distances of the transformed box, row by row, each
  // row with kReach values of kFarSq (no edge within the cap) either side:
  // only inside the box, where a pose's samples lie (between its projected
  // points, inside the box made for it).
  std::vector<std::int16_t> squares;
  std::size_t stride = 0;
  int doneX0 = 0, doneY0 = 0, doneX1 = 0, doneY1 = 0;  // transformed: [x0, x1) x [y0, y1)
  int transforms = 0;

  // The capped distance at a pixel of the box (the cap elsewhere), the
  // float cappedEdgeDistances gives there.
  float distanceAt(int x, int y) const {
    if (x < doneX0 || y < doneY0 || x >= doneX1 || y >= doneY1) return float(kEdgeScoreCap);
    const std::int16_t* row = squares.data() + std::size_t(y - doneY0) * stride + std::size_t(x - doneX0);
    // dx^2 + g^2 over dx in [-kReach, kReach]: eight at a time in 16-bit
    // lanes (every sum is at most kFarSq + kReach^2), the last alone.
    static_assert(2 * kReach == 40, "five vectors of eight, then one");
    alignas(16) static constexpr std::int16_t kAcross[40] = {
        400, 361, 324, 289, 256, 225, 196, 169, 144, 121, 100, 81, 64, 49, 36, 25, 16, 9, 4, 1,
        0,   1,   4,   9,   16,  25,  36,  49,  64,  81,  100, 121, 144, 169, 196, 225, 256, 289, 324, 361};
    __m128i m = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(kAcross)));
    for (int d = 8; d < 40; d += 8)
      m = _mm_min_epi16(m, _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + d)),
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(kAcross + d))));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
    const int best = std::min(_mm_extract_epi16(m, 0), int(row[40]) + kReach * kReach);
    return roots()[std::size_t(std::min(best, kFarSq))];
  }

  // sqrt of each squared distance in float, capped (cappedEdgeDistances'
  // table).
  static const std::array<float, kFarSq + 1>& roots() {
    static const std::array<float, kFarSq + 1> table = [] {
      std::array<float, kFarSq + 1> t{};
      for (int d2 = 0; d2 <= kFarSq; ++d2)
        t[std::size_t(d2)] = std::min(std::sqrt(float(d2)), float(kEdgeScoreCap));
      return t;
    }();
    return table;
  }
};

EdgeDistances::EdgeDistances(const cv::Mat& grey) : maps_(std::make_unique<Maps>()) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge score needs a non-empty 8-bit grey frame.");
  maps_->grey = grey;
}

EdgeDistances::~EdgeDistances() = default;
EdgeDistances::EdgeDistances(EdgeDistances&&) noexcept = default;
EdgeDistances& EdgeDistances::operator=(EdgeDistances&&) noexcept = default;

double EdgeDistances::score(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose) {
  cover(mesh, k, pose, 0);
  const Maps& m = *maps_;
  return meanAlongVisibleEdges(m.grey.cols, m.grey.rows, mesh, k, pose,
                               [&m](int x, int y) { return m.distanceAt(x, y); });
}

void EdgeDistances::prepare(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx) {
  cover(mesh, k, pose, std::max(0, slackPx));
}

int EdgeDistances::transforms() const { return maps_->transforms; }

void EdgeDistances::cover(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx) {
  Maps& m = *maps_;
  const int cols = m.grey.cols, rows = m.grey.rows;
  // The box of the projected points, widened beyond the cap and the
  // samples' rounding; the whole frame when a point has no projection.
  int x0 = 0, y0 = 0, x1 = cols, y1 = rows;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
  bool whole = mesh.points.empty();
  for (const glm::dvec3& p : mesh.points) {
    const glm::dvec3 c = r * p + pose.translation;
    const double x = k.cx + k.fx * c.x / c.z, y = k.cy + k.fy * c.y / c.z;
    if (!(c.z > 0.0) || !std::isfinite(x) || !std::isfinite(y)) {
      whole = true;
      break;
    }
    lx = std::min(lx, x);
    ly = std::min(ly, y);
    hx = std::max(hx, x);
    hy = std::max(hy, y);
  }
  if (!whole) {
    const double margin = kEdgeScoreCap + 3.0 + double(slackPx);
    x0 = int(std::clamp(std::floor(lx - margin), 0.0, double(cols)));
    y0 = int(std::clamp(std::floor(ly - margin), 0.0, double(rows)));
    x1 = int(std::clamp(std::ceil(hx + margin), 0.0, double(cols)));
    y1 = int(std::clamp(std::ceil(hy + margin), 0.0, double(rows)));
  }
  const bool inside = m.doneX0 < m.doneX1 && x0 >= m.doneX0 && y0 >= m.doneY0 && x1 <= m.doneX1 &&
                      y1 <= m.doneY1;
  if (!inside && x0 < x1 && y0 < y1) {
    // A few pixels more: the poses that follow on this frame (a refinement's
    // steps, the start it is judged against) then find the distances made,
    // instead of transforming the grown box again.
    constexpr int kSlackPx = 12;
    x0 = std::max(0, x0 - kSlackPx);
    y0 = std::max(0, y0 - kSlackPx);
    x1 = std::min(cols, x1 + kSlackPx);
    y1 = std::min(rows, y1 + kSlackPx);
    if (m.doneX0 < m.doneX1) {
      x0 = std::min(x0, m.doneX0);
      y0 = std::min(y0, m.doneY0);
      x1 = std::max(x1, m.doneX1);
      y1 = std::max(y1, m.doneY1);
    }
    const cv::Rect box(x0, y0, x1 - x0, y1 - y0);
    // The box's edges, found on the box and a margin around it (see
    // kEdgeMarginPx) rather than on the whole frame.
    const cv::Rect around = cv::Rect(x0 - kEdgeMarginPx, y0 - kEdgeMarginPx, box.width + 2 * kEdgeMarginPx,
                                     box.height + 2 * kEdgeMarginPx) &
                            cv::Rect(0, 0, cols, rows);
    // A copy, not a view: OpenCV blurs a view of a larger image by another
    // path whose rounding differs by a level here and there.
    cv::Mat blurred, edges;
    cv::GaussianBlur(m.grey(around).clone(), blurred, cv::Size(0, 0), 1.0);
    cannyEdges(blurred, 40, 100, edges);
    // Only distances under the cap count (the score caps the others).
    thread_local std::vector<std::int16_t> column;
    columnEdgeDistances(edges(box - around.tl()), std::int16_t(kFar), column);
    m.stride = std::size_t(box.width) + 2 * kReach;
    m.squares.resize(m.stride * std::size_t(box.height));
    for (int r = 0; r < box.height; ++r) {
      const std::int16_t* g = column.data() + std::size_t(r) * std::size_t(box.width);
      std::int16_t* out = m.squares.data() + std::size_t(r) * m.stride;
      std::fill(out, out + kReach, std::int16_t(kFarSq));
      out += kReach;
      for (int c = 0; c < box.width; ++c) out[c] = std::int16_t(g[c] * g[c]);
      std::fill(out + box.width, out + box.width + kReach, std::int16_t(kFarSq));
    }
    m.doneX0 = x0;
    m.doneY0 = y0;
    m.doneX1 = x1;
    m.doneY1 = y1;
    ++m.transforms;
  }
}

double edgeScore(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                 const Pose& pose) {
  // The edges and distances where the pose's edges read them, not over
  // the whole frame: the same score (see EdgeDistances).
  return EdgeDistances(grey).score(mesh, k, pose);
}

}  // namespace ot::track
