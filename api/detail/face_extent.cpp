#include "api/detail/face_extent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <Eigen/Core>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "face/model/mw_model.h"

namespace hx::detail {
namespace {

// A float deformation adds two roundings to a point (the displacement's
// and the sum's), each at most 2^-24 of its value; twice that is the slack.
constexpr double kFloatSlack = 0x1p-22;
// Relative slack of a float 4-term dot product and division, with room to
// spare (the exact bound is below 3e-7).
constexpr double kProjectionSlack = 1e-6;

// The points that the probe compares: every 13th is plenty to catch a
// deformation that sums in another order.
constexpr std::size_t kProbeStride = 13;

// Cells a side of the grid that clusters the face's points: the clusters'
// spheres are bounded first, and only clusters whose sphere can reach a
// side of the box are looked at point by point.
constexpr std::size_t kGridCells = 11;

// A point's own sum reads its rows across the whole matrix: beyond one
// point in this many, deforming the whole face is cheaper.
constexpr std::size_t kMaxKeptShare = 8;

// The displacements of the whole-face deformation (MWModel::apply), in
// double: the model's column-major matrix times the arguments.
Eigen::VectorXd wholeFaceDisplacements(const mn::model::MWModel& model,
                                       const std::vector<double>& args) {
  const Eigen::Map<const Eigen::MatrixXd, Eigen::Aligned64> mods(
      model.data().data(), static_cast<Eigen::Index>(3 * model.verticesCount()),
      static_cast<Eigen::Index>(model.argsCount()));
  const Eigen::Map<const Eigen::VectorXd> a(args.data(), static_cast<Eigen::Index>(args.size()));
  return mods * a;
}

glm::vec3 deformedPoint(const mn::model::MWModel& model, const std::vector<double>& args,
                        std::size_t index, glm::vec3 point) {
  // The model's own per-point sum, from zero, then the float addition its
  // whole-face deformation makes.
  const glm::dvec3 d = model.apply(args, index, glm::dvec3(0.0));
  point.x += static_cast<float>(d.x);
  point.y += static_cast<float>(d.y);
  point.z += static_cast<float>(d.z);
  return point;
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

FaceExtent::FaceExtent(const mn::model::MWModel& model, const rg::Geo& neutral)
    : vertices_(model.verticesCount()), args_(model.argsCount()) {
  if (neutral.meshesCount() == 0 || neutral.pointsCount() != vertices_) return;
  const std::size_t points = neutral.mesh(0).pointsCount();
  const std::size_t rows = 3 * vertices_;
  const double* column = model.data().data();
  std::vector<double> squares(points, 0.0);
  for (std::size_t j = 0; j < args_; ++j, column += rows)
    for (std::size_t r = 0; r < 3 * points; ++r) squares[r / 3] += column[r] * column[r];
  // Per point: the Frobenius norm of its modifier rows and its distance
  // from the origin (kept in order_ below, beside the points).
  std::vector<double> radius(points), length(points);
  neutral_.resize(points);
  const rg::Mesh& neutralFace = neutral.mesh(0);
  for (std::size_t i = 0; i < points; ++i) {
    radius[i] = std::sqrt(squares[i]);
    neutral_[i] = neutralFace.point(i);
    const glm::dvec3 p(neutralFace.point(i));
    length[i] = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    maxAbs_ = glm::max(maxAbs_, glm::abs(p));
  }
  if (!std::isfinite(maxAbs_.x + maxAbs_.y + maxAbs_.z)) return;
  maxRadius_ = points ? *std::max_element(radius.begin(), radius.end()) : 0.0;
  maxLength_ = points ? *std::max_element(length.begin(), length.end()) : 0.0;
  // Cells of a grid over the neutral face's box: a cell's points are a
  // small patch of the surface.
  glm::dvec3 low(std::numeric_limits<double>::infinity()), high(-low);
  for (std::size_t i = 0; i < points; ++i) {
    low = glm::min(low, glm::dvec3(neutralFace.point(i)));
    high = glm::max(high, glm::dvec3(neutralFace.point(i)));
  }
  centre_ = 0.5 * (low + high);
  const glm::dvec3 cell = glm::max((high - low) / double(kGridCells), glm::dvec3(1e-30));
  const auto cellOf = [&](std::size_t i) {
    const glm::dvec3 c = glm::floor((glm::dvec3(neutralFace.point(i)) - low) / cell);
    const auto at = [](double v) {
      return static_cast<std::size_t>(std::clamp(v, 0.0, double(kGridCells - 1)));
    };
    return (at(c.z) * kGridCells + at(c.y)) * kGridCells + at(c.x);
  };
  std::vector<std::vector<std::size_t>> cells(kGridCells * kGridCells * kGridCells);
  for (std::size_t i = 0; i < points; ++i) cells[cellOf(i)].push_back(i);
  for (const std::vector<std::size_t>& members : cells) {
    if (members.empty()) continue;
    Cluster c;
    c.begin = order_.size();
    glm::dvec3 cLow(neutralFace.point(members.front())), cHigh = cLow;
    double maxRadius = 0.0, maxLength = 0.0;
    for (const std::size_t i : members) {
      order_.push_back(i);
      for (int a = 0; a < 3; ++a) orderedAt_[a].push_back(double(neutralFace.point(i)[a]));
      orderedRadius_.push_back(radius[i]);
      orderedLength_.push_back(length[i]);
      cLow = glm::min(cLow, glm::dvec3(neutralFace.point(i)));
      cHigh = glm::max(cHigh, glm::dvec3(neutralFace.point(i)));
      maxRadius = std::max(maxRadius, radius[i]);
      maxLength = std::max(maxLength, length[i]);
    }
    c.end = order_.size();
    const glm::dvec3 centre = 0.5 * (cLow + cHigh);
    double spread = 0.0;
    for (const std::size_t i : members)
      spread = std::max(spread, glm::length(glm::dvec3(neutralFace.point(i)) - centre));
    for (int a = 0; a < 3; ++a) clusterAt_[a].push_back(centre[a]);
    clusterSpread_.push_back(spread * (1.0 + 1e-12) + 1e-12);
    clusterRadius_.push_back(maxRadius);
    clusterLength_.push_back(maxLength);
    clusters_.push_back(c);
  }
  // The per-point sum must add in the order of the whole-face product
  // (Eigen's matrix-vector kernel sums a row's terms in column order while
  // there are fewer than 128 columns): checked once, in double, on
  // arguments that touch every modifier. A model where it does not gets no
  // shortcut.
  std::vector<double> probe(args_);
  for (std::size_t j = 0; j < args_; ++j) probe[j] = 0.7 * std::sin(1.0 + 2.3 * double(j));
  const Eigen::VectorXd whole = wholeFaceDisplacements(model, probe);
  for (std::size_t i = 0; i < points; i += kProbeStride) {
    const glm::dvec3 d = model.apply(probe, i, glm::dvec3(0.0));
    if (d.x != whole[Eigen::Index(3 * i)] || d.y != whole[Eigen::Index(3 * i + 1)] ||
        d.z != whole[Eigen::Index(3 * i + 2)])
      return;
  }
  exact_ = true;
}

// A keyframe measured: its projection rows and slacks, the bounds of every
// cluster, and the thresholds of the four sides.
struct FaceExtent::View {
  double row[3][4];  // x - cx w, y - cy w and w rows of the float projection
  double cx, cy;
  double norm[3];
  double slack[3];
  double minHighX, maxLowX, minHighY, maxLowY;
  std::vector<double> clusterBounds;  // per cluster: x low, x high, y low, y high
  double largestSideLow = 0.0;
  double widthHigh = 0.0, heightHigh = 0.0;  // bounds of the box's sides
};

namespace {

// How far the float deformation may move a point of modifier norm
// `radius` at `length` from the origin, under arguments of norm
// `argsNorm`.
double reachOf(double argsNorm, double radius, double length) {
  const double move = radius * argsNorm;
  return move * (1.0 + kProjectionSlack) + kFloatSlack * (length + move);
}

// The projected x and y of every float point within `reach` of p, as
// computed in float, for `count` spheres in a row: centres at[0..2][k],
// reach spread[k] (none: 0) plus reachOf(radius[k], length[k]); bounds to
// b[4k, 4k + 4) (x low, x high, y low, y high). False when any of them may
// reach the camera plane. No branch in the loop: the divisions of
// neighbouring spheres overlap.
template <typename View>
bool intervals(const View& v, double argsNorm, const double* const at[3], const double* spread,
               const double* radius, const double* length, std::size_t count, double* b) {
  bool ok = true;
  for (std::size_t k = 0; k < count; ++k, b += 4) {
    const double px = at[0][k], py = at[1][k], pz = at[2][k];
    const double reach = (spread != nullptr ? spread[k] : 0.0) + reachOf(argsNorm, radius[k], length[k]);
    // x and y measured from the centre (cx, cy): rows x - cx w and
    // y - cy w, so that moving along the view does not widen the bounds.
    const double gx = v.row[0][0] * px + v.row[0][1] * py + v.row[0][2] * pz + v.row[0][3];
    const double gy = v.row[1][0] * px + v.row[1][1] * py + v.row[1][2] * pz + v.row[1][3];
    const double hw = v.row[2][0] * px + v.row[2][1] * py + v.row[2][2] * pz + v.row[2][3];
    // (g + dg) / (hw + dw) - g / hw = (dg - (g / hw) dw) / (hw + dw), with
    // hw + dw kept away from the camera plane: for q = dw / hw <= 1/2,
    // 1 / (hw + dw) <= (1 + 2q) / hw.
    const double inverse = 1.0 / hw;
    const double dw = v.norm[2] * reach + v.slack[2];
    const double q = dw * inverse;
    ok &= (hw > 0.0) & (q <= 0.5);
    const double sx = gx * inverse, sy = gy * inverse;
    const double x = v.cx + sx, y = v.cy + sy;
    const double grow = inverse * (1.0 + 2.0 * q);
    double ex = (v.norm[0] * reach + v.slack[0] + std::abs(sx) * dw) * grow;
    double ey = (v.norm[1] * reach + v.slack[1] + std::abs(sy) * dw) * grow;
    // The float division's rounding is relative to x itself.
    ex += kProjectionSlack * (std::abs(x) + ex);
    ey += kProjectionSlack * (std::abs(y) + ey);
    b[0] = x - ex;
    b[1] = x + ex;
    b[2] = y - ey;
    b[3] = y + ey;
    const double sum = b[0] + b[1] + b[2] + b[3];
    ok &= sum - sum == 0.0;  // finite
  }
  return ok;
}

// The thresholds are the smallest upper and the largest lower bound of
// each side over real points: the point with the smallest x lies below
// every point's upper bound, so its own lower bound (and its cluster's)
// does too.
template <typename View>
void tighten(View& v, const double* b) {
  v.minHighX = std::min(v.minHighX, b[1]);
  v.maxLowX = std::max(v.maxLowX, b[0]);
  v.minHighY = std::min(v.minHighY, b[3]);
  v.maxLowY = std::max(v.maxLowY, b[2]);
}

// Whether an interval reaches the x sides (and the y sides) of the box.
template <typename View>
bool reaches(const View& v, const double* b, bool x, bool y) {
  return (x && (b[0] <= v.minHighX || b[1] >= v.maxLowX)) ||
         (y && (b[2] <= v.minHighY || b[3] >= v.maxLowY));
}

}  // namespace

bool FaceExtent::fits(const mn::model::MWModel& model, const rg::Geo& neutral,
                      const std::vector<double>& args) const {
  if (!exact_ || model.verticesCount() != vertices_ || model.argsCount() != args_ ||
      args.size() != args_ || neutral.meshesCount() == 0 || neutral.pointsCount() != vertices_ ||
      neutral.mesh(0).pointsCount() != neutral_.size())
    return false;
  const rg::Mesh& face = neutral.mesh(0);
  const std::size_t n = face.pointsCount();
  // The bounds were made for the neutral face seen at construction (the
  // same bits: a zero of the other sign goes the whole face's way too).
  return n == 0 || std::memcmp(&*face.pBegin(), neutral_.data(), n * sizeof(glm::vec3)) == 0;
}

bool FaceExtent::pointIntervals(const View& v, double argsNorm, std::size_t begin, std::size_t end,
                                double* b) const {
  const double* const at[3] = {orderedAt_[0].data() + begin, orderedAt_[1].data() + begin,
                               orderedAt_[2].data() + begin};
  return intervals(v, argsNorm, at, nullptr, orderedRadius_.data() + begin,
                   orderedLength_.data() + begin, end - begin, b);
}

bool FaceExtent::project(const mn::solver::KeyFrameMatchings& kf, double maxReach, View& v) const {
  // The product the face-size measure projects with, in float as there.
  const glm::mat4 pvm = kf.mvp.projection * kf.mvp.view * kf.mvp.model;
  const int rowOf[3] = {0, 1, 3};
  double slack[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) v.row[r][c] = static_cast<double>(pvm[c][rowOf[r]]);
    // The float evaluation's rounding, relative to the terms' size.
    slack[r] = kProjectionSlack * (std::abs(v.row[r][0]) * (maxAbs_.x + maxReach) +
                                   std::abs(v.row[r][1]) * (maxAbs_.y + maxReach) +
                                   std::abs(v.row[r][2]) * (maxAbs_.z + maxReach) +
                                   std::abs(v.row[r][3]));
  }
  // The centre: where the face's middle shows.
  const glm::dvec3& m = centre_;
  const double w0 = v.row[2][0] * m.x + v.row[2][1] * m.y + v.row[2][2] * m.z + v.row[2][3];
  v.cx = (v.row[0][0] * m.x + v.row[0][1] * m.y + v.row[0][2] * m.z + v.row[0][3]) / w0;
  v.cy = (v.row[1][0] * m.x + v.row[1][1] * m.y + v.row[1][2] * m.z + v.row[1][3]) / w0;
  if (!finite(v.cx + v.cy)) return false;
  for (int c = 0; c < 4; ++c) {
    v.row[0][c] -= v.cx * v.row[2][c];
    v.row[1][c] -= v.cy * v.row[2][c];
  }
  v.slack[0] = slack[0] + std::abs(v.cx) * slack[2];
  v.slack[1] = slack[1] + std::abs(v.cy) * slack[2];
  v.slack[2] = slack[2];
  for (int r = 0; r < 3; ++r)
    v.norm[r] = std::sqrt(v.row[r][0] * v.row[r][0] + v.row[r][1] * v.row[r][1] + v.row[r][2] * v.row[r][2]);
  return true;
}

bool FaceExtent::boundClusters(View& v, double argsNorm) const {
  thread_local std::vector<double> scratch;
  v.minHighX = v.minHighY = std::numeric_limits<double>::infinity();
  v.maxLowX = v.maxLowY = -v.minHighX;
  v.clusterBounds.resize(4 * clusters_.size());
  double lowX = v.minHighX, highX = -lowX, lowY = lowX, highY = -lowX;
  std::size_t outermost[4] = {0, 0, 0, 0};
  const double* const clusterAt[3] = {clusterAt_[0].data(), clusterAt_[1].data(), clusterAt_[2].data()};
  if (!intervals(v, argsNorm, clusterAt, clusterSpread_.data(), clusterRadius_.data(),
                 clusterLength_.data(), clusters_.size(), v.clusterBounds.data()))
    return false;
  for (std::size_t k = 0; k < clusters_.size(); ++k) {
    const double* b = &v.clusterBounds[4 * k];
    if (b[0] < lowX) lowX = b[0], outermost[0] = k;
    if (b[1] > highX) highX = b[1], outermost[1] = k;
    if (b[2] < lowY) lowY = b[2], outermost[2] = k;
    if (b[3] > highY) highY = b[3], outermost[3] = k;
  }
  for (const std::size_t k : outermost) {
    const Cluster& c = clusters_[k];
    scratch.resize(4 * (c.end - c.begin));
    if (!pointIntervals(v, argsNorm, c.begin, c.end, scratch.data())) return false;
    for (std::size_t j = 0; j < scratch.size(); j += 4) tighten(v, &scratch[j]);
  }
  v.largestSideLow = std::max(v.maxLowX - v.minHighX, v.maxLowY - v.minHighY);
  v.widthHigh = highX - lowX;
  v.heightHigh = highY - lowY;
  return true;
}

bool FaceExtent::markExtremes(std::vector<View>& views, std::size_t viewCount, double argsNorm,
                              std::vector<char>& keep) const {
  // The measure keeps the larger side of the box on the keyframe where the
  // face is largest. A side (the width or the height on one keyframe) that
  // is surely shorter than another cannot decide it: its extreme points are
  // not looked for, and the side that the points kept for others give it
  // is shorter still (they are real points of the same face). The side that
  // decides is kept whole, so the measure is the whole face's.
  double largest = 0.0;
  for (std::size_t k = 0; k < viewCount; ++k) largest = std::max(largest, views[k].largestSideLow);

  const std::size_t n = keep.size();
  thread_local std::vector<double> bounds;  // per place in order_: x low, x high, y low, y high
  bounds.resize(4 * n);
  thread_local std::vector<std::size_t> open;  // clusters whose points are looked at
  for (std::size_t view = 0; view < viewCount; ++view) {
    View& v = views[view];
    const bool x = v.widthHigh >= largest, y = v.heightHigh >= largest;
    if (!x && !y) continue;
    open.clear();
    for (std::size_t k = 0; k < clusters_.size(); ++k)
      if (reaches(v, &v.clusterBounds[4 * k], x, y)) open.push_back(k);
    // Past a share of the points the per-point sums cost more than
    // deforming the whole face.
    std::size_t looked = 0;
    for (const std::size_t k : open) looked += clusters_[k].end - clusters_[k].begin;
    if (looked > n / 2) return false;
    for (const std::size_t k : open) {
      const Cluster& c = clusters_[k];
      if (!pointIntervals(v, argsNorm, c.begin, c.end, &bounds[4 * c.begin])) return false;
      for (std::size_t o = c.begin; o < c.end; ++o) tighten(v, &bounds[4 * o]);
    }
    for (const std::size_t k : open)
      for (std::size_t o = clusters_[k].begin; o < clusters_[k].end; ++o)
        if (reaches(v, &bounds[4 * o], x, y)) keep[order_[o]] = 1;
  }
  return true;
}

bool FaceExtent::collect(const mn::model::MWModel& model, const rg::Geo& neutral,
                         const std::vector<double>& args,
                         const std::vector<mn::solver::KeyFrameMatchings>& keyFrames,
                         rg::Geo& out) const {
  if (!fits(model, neutral, args)) return false;
  const rg::Mesh& face = neutral.mesh(0);
  const std::size_t n = face.pointsCount();

  double argsNorm = 0.0;
  for (const double a : args) argsNorm += a * a;
  argsNorm = std::sqrt(argsNorm);
  if (!finite(argsNorm)) return false;
  // How far the float deformation may move any point (for the projection's
  // rounding slack).
  const double maxReach = reachOf(argsNorm, maxRadius_, maxLength_);
  if (!finite(maxReach)) return false;

  // First, per keyframe, each cluster's sphere and the points of the
  // clusters that reach furthest out on each side: thresholds close to the
  // sides, and bounds of the face's larger side.
  thread_local std::vector<View> views;
  std::size_t viewCount = 0;
  for (const mn::solver::KeyFrameMatchings& kf : keyFrames) {
    if (kf.matchings.size() <= 2 || clusters_.empty()) continue;
    if (views.size() <= viewCount) views.emplace_back();
    View& v = views[viewCount++];
    if (!project(kf, maxReach, v) || !boundClusters(v, argsNorm)) return false;
  }

  // Then the points that may be extreme along a side that may decide.
  thread_local std::vector<char> keep;
  keep.assign(n, 0);
  if (!markExtremes(views, viewCount, argsNorm, keep)) return false;
  if (std::size_t(std::count(keep.begin(), keep.end(), char(1))) > n / kMaxKeptShare) return false;

  // Those points deformed, each by the model's own per-point sum.
  std::vector<glm::vec3> points;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) points.push_back(deformedPoint(model, args, i, face.point(i)));
  rg::MeshBuilder builder;
  builder.addPoints(std::move(points));
  out = rg::Geo();
  out.addMesh(builder.mesh());
  return true;
}

}  // namespace hx::detail
