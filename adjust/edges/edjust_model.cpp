#include "adjust/edges/edjust_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <nlopt.hpp>

#include <opencv2/core.hpp>

#include "adjust/edges/edge_gauss_newton.h"
#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/edge_objective.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "adjust/edges/pose_search.h"
#include "core/math/geometry_math.h"
#include "core/render/aabbox.h"
#include "core/scene/mvp.h"
#include "core/threading/claimed_job.h"
#include "core/threading/cpu_relax.h"
#include "core/threading/hot_team.h"
#include "core/threading/thread_pool.h"
#include "core/utils/progress_callback.h"

namespace edges {
namespace {

using details::calcEdgeIntegral;
using details::Gradient;
using details::IntegralAdapter;
using details::MeshBasedIntegralCalculator;
using details::NanCatcher;
using details::SumOfIntegrals;

// Members of the gradient team besides the calling thread: one per further
// processor the process may use, at most the pool's size and at most 12 (a
// request of 13 pose steps and about a hundred parts keeps no more threads
// busy). On one processor, none: members waiting for work there only take
// turns with the caller, which would do the work alone in less time.
unsigned gradientTeamSize(const cn::threading::ThreadPool& pool) {
  static const unsigned processors = cn::threading::usableProcessors();
  return std::min({pool.size(), processors - 1, 12u});
}

constexpr double kMultiplier = 100.0;
constexpr double kSamplingDensity = 0.2;
// Box of the projected points, [x0, x1) x [y0, y1) in whole pixels. False
// when a projected coordinate is not finite or out of the int range.
bool calcProjectionBBox(const std::vector<glm::vec3>& points, const glm::mat4& matrix,
                        math::AABBox<int, false>& box) {
  box = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  for (const glm::vec3& v : points) {
    const glm::vec3 p = math::transform(v, matrix);
    const auto inRange = [](float f) {
      return std::isfinite(f) && f > -2147483520.0f && f < 2147483520.0f;
    };
    if (!inRange(p.x) || !inRange(p.y)) return false;
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    box.x0 = std::min(box.x0, x);
    box.y0 = std::min(box.y0, y);
    box.x1 = std::max(box.x1, x + 1);
    box.y1 = std::max(box.y1, y + 1);
  }
  return true;
}

struct Roi {
  glm::mat4 projection{1.0f};
  cv::Mat_<float> image;
  cv::Mat_<unsigned char> mask;
};

// The box widened by `margin` pixels on every side (negative: by a third
// of its width plus height), clipped to the image. False when that holds
// no pixel.
bool widenedRect(const math::AABBox<int, false>& box, const cv::Size& image, cv::Rect& rect,
                 int margin = -1) {
  const long long e = margin >= 0 ? margin
                                  : (static_cast<long long>(box.x1) + box.y1 - box.x0 - box.y0) / 3;
  long long x0 = box.x0 - e, y0 = box.y0 - e, x1 = box.x1 + e, y1 = box.y1 + e;
  x0 = std::max(0LL, x0);
  y0 = std::max(0LL, y0);
  x1 = std::min<long long>(image.width, x1);
  y1 = std::min<long long>(image.height, y1);
  if (x1 <= x0 || y1 <= y0) return false;
  rect = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
  return true;
}

// The region `rect` of the image and mask, and the projection to its pixels.
Roi roiOf(const cv::Rect& rect, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
          const cv::Mat_<unsigned char>& mask) {
  Roi roi;
  glm::mat4 shift(1.0f);
  shift[3] = glm::vec4(-static_cast<float>(rect.x), -static_cast<float>(rect.y), 0.0f, 1.0f);
  roi.projection = shift * mvp.projection;
  roi.image = image(rect);
  roi.mask = mask.empty() ? mask : mask(rect);
  return roi;
}

void initOpt(nlopt::opt& opt, double bound) {
  opt.set_lower_bounds(-bound);
  opt.set_upper_bounds(bound);
  opt.set_maxeval(-1);
  opt.set_maxtime(-1);
  opt.set_xtol_abs(-1);
  opt.set_xtol_rel(-1);
  opt.set_ftol_abs(-1);
  opt.set_ftol_rel(-1);
}

// Bounds of a hop: the caller's test of the model matrix.
template <typename A>
class PositionTestWrapper : public details::Bounds {
 public:
  PositionTestWrapper(const PositionTest& test, const A& adapter)
      : test_(test), adapter_(adapter) {}
  PositionTestWrapper(const PositionTestWrapper&) = delete;
  PositionTestWrapper& operator=(const PositionTestWrapper&) = delete;
  bool shouldAccept(const std::vector<double>& x) const override {
    if (x.size() != 6) return false;
    return test_.isAcceptable(adapter_.makeModelMat(x.data()));
  }

 private:
  const PositionTest& test_;
  const A& adapter_;
};

template <typename A>
std::shared_ptr<details::Bounds> createBounds(const PositionTest* test, const A& adapter) {
  if (test != nullptr) return std::make_shared<PositionTestWrapper<A>>(*test, adapter);
  return std::make_shared<details::LowerAndUpperBounds>(-1.0, details::RELATIVE_LIMIT_SIZE);
}

// Remembers whether the caller asked to stop.
class AbortRecorder : public utils::ProgressCallback {
 public:
  explicit AbortRecorder(utils::ProgressCallback& inner) : inner_(inner) {}
  bool setProgressAndCheckAbort(double fraction) override {
    const bool abort = inner_.setProgressAndCheckAbort(fraction);
    aborted_ = aborted_ || abort;
    return abort;
  }
  bool aborted() const { return aborted_; }

 private:
  utils::ProgressCallback& inner_;
  bool aborted_ = false;
};

void setLevel(MeshBasedIntegralCalculator& c, const Gradient& g) { c.setGradient(g); }
void setLevel(SumOfIntegrals& c, const Gradient& g) { c.setGradient(g); }

// Holds the calculator's face-type lookup at the start pose of each local
// optimisation for the whole of it. The precalculated types change from
// one view cell to the next: each cell counts every polygon that any of its
// corner directions sees, so the hidden polygons it counts (and the contour
// edges they add) differ between neighbouring cells and the score steps at
// a cell's border. A local optimisation would read such a step as a slope
// (a central difference straddling the border returns the step over 0.002)
// and settle at a border rather than on the image's edges. Held per local
// optimisation, each one optimises a continuous score; hops still look up
// their own cells.
template <typename T, typename A>
class TypeLookupHolder : public details::LocalOptimisationListener {
 public:
  TypeLookupHolder(T& calculator, const A& adapter) : calculator_(calculator), adapter_(adapter) {}
  TypeLookupHolder(const TypeLookupHolder&) = delete;
  TypeLookupHolder& operator=(const TypeLookupHolder&) = delete;
  ~TypeLookupHolder() override { calculator_.setTypeLookupPose(nullptr); }

  void onLocalOptimisation(const std::vector<double>& start) override {
    // The search's thread, between gradient requests: no evaluation runs.
    if (start.size() != 6) {
      calculator_.setTypeLookupPose(nullptr);
      return;
    }
    pose_ = adapter_.makeModelViewMat(start.data());
    calculator_.setTypeLookupPose(&pose_);
  }

 private:
  T& calculator_;
  const A& adapter_;
  glm::mat4 pose_{1.0f};
};

template <typename T>
EdjustOutcome edjustModelImpl(T& calculator, details::TerminationCriterion& criterion,
                              std::uint64_t hopCount, const glm::mat4& model, const glm::mat4& view,
                              const glm::mat4& projection, const details::Mesh& mesh,
                              const cv::Mat_<float>& image, utils::ProgressCallback& progress,
                              const PositionTest* positionTest) {
  // The search reads the sharpest level and the most blurred one.
  const auto levels = details::buildSharpestAndBlurredGradients(image);
  setLevel(calculator, levels[1]);
  const NanCatcher<T> catcher{calculator};
  const auto adapter = details::createScaledIntegralAdapter(catcher, mesh.vertices, model, view,
                                                            projection, positionTest);
  details::EdgeObjective<T> objective;
  objective.adapter = &adapter;
  // The search makes hundreds of gradient requests of about a dozen short
  // evaluations each; a team that stays awake between requests spares the
  // wake-up of sleeping pool workers on every request.
  cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
  cn::threading::HotTeam team(pool, gradientTeamSize(pool));
  objective.team = team.members() > 0 ? &team : nullptr;

  nlopt::opt opt(nlopt::LD_SLSQP, 6);
  initOpt(opt, details::RELATIVE_LIMIT_SIZE);
  opt.set_max_objective(&calcEdgeIntegral<T>, &objective);
  const auto bounds = createBounds(positionTest, adapter);
  std::vector<double> x(6, 0.0);

  AbortRecorder recorder(progress);
  details::SearchRandom firstDraws;
  TypeLookupHolder<T, std::decay_t<decltype(adapter)>> typeLookup(calculator, adapter);
  opt.set_xtol_abs(0.005);
  opt.set_ftol_abs(0.01);
  opt.set_maxeval(100);
  details::runBasinHopping(opt, x, *bounds, static_cast<unsigned long>(hopCount), 1.0, 0.2, 8,
                           false, &criterion, &recorder, &firstDraws, &typeLookup);

  // The polish draws from a sequence of its own. Stage 1 ends on its clock,
  // so the number of draws it used depends on the machine's load; were the
  // polish to continue that sequence, its hops (and so the pose) would
  // change with the load even when stage 1 ended on the same point.
  setLevel(calculator, levels[0]);
  details::SearchRandom polishDraws;
  opt.set_xtol_abs(1e-5);
  opt.set_ftol_abs(2e-5);
  opt.set_maxeval(700);
  details::runBasinHopping(opt, x, *bounds, 5, 1.0, 1.0 / 30.0, 8, false, nullptr, nullptr,
                           &polishDraws, &typeLookup);
  // The acceptance compares the two poses each with its own view cell.
  calculator.setTypeLookupPose(nullptr);

  EdjustOutcome outcome;
  outcome.aborted = recorder.aborted();
  const glm::mat4 newModel = adapter.inverseView * adapter.makeModelViewMat(x.data());
  const double startScore = calculator(view * model, projection);
  const double newScore = calculator(view * newModel, projection);
  if (details::acceptRefined(startScore, newScore)) {
    outcome.model = newModel;
    outcome.refined = true;
  } else {
    outcome.model = model;
  }
  return outcome;
}

}  // namespace

namespace details {
namespace {

// Waits until pose step `pose` of a shared request has ended; false when it
// threw or was skipped after another step threw.
template <typename T>
bool waitForPose(const EdgeObjective<T>& objective, std::size_t pose) {
  for (unsigned spins = 0;; ++spins) {
    const int state = objective.poseState[pose].load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    if (objective.poseFailed.load(std::memory_order_relaxed)) return false;
    if (spins < 2048)
      cn::threading::cpuRelax();
    else
      std::this_thread::yield();
  }
}

// The thirteen records' results, shared out between the team and the
// calling thread. With t threads, the first t floor(13 / t) records are
// evaluated whole, one per index (no data crosses threads); the rest are cut
// into pose steps and parts, pose-major, so that the last round spreads
// over every thread. The results are those of the adapter, bit for bit:
// the same steps in the same order of addition, only on other threads.
template <typename T>
void runSharedRequest(EdgeObjective<T>& objective) {
  using Objective = EdgeObjective<T>;
  constexpr std::size_t kPoses = Objective::kPoses, kParts = T::kParts;
  const auto& adapter = *objective.adapter;
  const T& calculator = adapter.calculator->calculator;
  const std::size_t threads = std::size_t(objective.team->members()) + 1;
  const std::size_t whole =
      objective.wholeEvaluations >= 0
          ? std::min<std::size_t>(kPoses, static_cast<std::size_t>(objective.wholeEvaluations))
          : threads * (kPoses / threads);
  const std::size_t split = kPoses - whole;
  for (auto& state : objective.poseState) state.store(0, std::memory_order_relaxed);
  objective.poseFailed.store(false, std::memory_order_relaxed);
  // Indices: [0, whole) whole records; then one pose step per split record;
  // then kParts parts per split record.
  objective.team->run(whole + split + split * kParts, [&, whole, split](std::size_t i) {
    if (i < whole) {
      objective.records[i].result = adapter(objective.records[i].x);
      return;
    }
    if (i < whole + split) {
      try {
        calculator.preparePose(adapter.makeModelViewMat(objective.records[i].x), adapter.projection,
                               objective.poses[i]);
      } catch (...) {
        objective.poseFailed.store(true, std::memory_order_relaxed);
        objective.poseState[i].store(2, std::memory_order_release);
        throw;
      }
      objective.poseState[i].store(1, std::memory_order_release);
      return;
    }
    const std::size_t pose = whole + (i - whole - split) / kParts;
    const std::size_t part = (i - whole - split) % kParts;
    if (!waitForPose(objective, pose)) return;  // the run rethrows the step's exception
    objective.parts[pose][part].value = calculator.calcPart(objective.poses[pose], part);
  });
  for (std::size_t pose = whole; pose < kPoses; ++pose) {
    SumAndCount parts[kParts];
    for (std::size_t part = 0; part < kParts; ++part)
      parts[part] = objective.parts[pose][part].value;
    const double v = T::combineParts(parts);
    objective.records[pose].result = adapter.multiplier * (std::isnan(v) ? 0.0 : v);
  }
}

}  // namespace

template <typename T>
double calcEdgeIntegral(unsigned n, const double* x, double* gradient, void* data) {
  auto& objective = *static_cast<EdgeObjective<T>*>(data);
  const auto& adapter = *objective.adapter;
  if (gradient == nullptr || n != 6) return adapter(x);
  constexpr double h = EdgeObjective<T>::kGradientStep;
  for (int k = 0; k < 6; ++k) {
    auto& lower = objective.records[2 * k];
    auto& upper = objective.records[2 * k + 1];
    std::copy(x, x + 6, lower.x);
    std::copy(x, x + 6, upper.x);
    lower.x[k] -= h;
    upper.x[k] += h;
  }
  std::copy(x, x + 6, objective.records[12].x);
  if (objective.team != nullptr)
    runSharedRequest(objective);
  else
    for (auto& record : objective.records) record.result = adapter(record.x);
  for (int k = 0; k < 6; ++k)
    gradient[k] =
        (objective.records[2 * k + 1].result - objective.records[2 * k].result) / (2.0 * h);
  return objective.records[12].result;
}

template double calcEdgeIntegral<MeshBasedIntegralCalculator>(unsigned, const double*, double*,
                                                              void*);
template double calcEdgeIntegral<SumOfIntegrals>(unsigned, const double*, double*, void*);

IterCounts calcIterCounts(std::uint64_t vertexCount, std::uint64_t triangleCount,
                          std::uint64_t edgePointCount) {
  const double k1 = 25000.0 / static_cast<double>(vertexCount + triangleCount);
  const double k2 = 3000.0 / (static_cast<double>(edgePointCount) + 1.0);
  const auto count = [&](double f, double lo, double hi) {
    double v = std::min(f * k1, f * k2);
    v = std::max(v, lo);
    v = std::min(v, hi);
    return static_cast<std::uint64_t>(v);
  };
  return {count(40.0, 40.0, 1000.0), count(20.0, 20.0, 200.0), count(100.0, 100.0, 2000.0)};
}

std::pair<double, double> findMedianAndMaxLvl2Energy(const std::vector<KeyFrameData>& keyFrames) {
  std::vector<double> energies;
  energies.reserve(keyFrames.size());
  for (const KeyFrameData& k : keyFrames)
    if (!std::isnan(k.lvl2Energy)) energies.push_back(k.lvl2Energy);
  if (energies.empty()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  const auto middle = energies.begin() + static_cast<std::ptrdiff_t>(energies.size() / 2);
  std::nth_element(energies.begin(), middle, energies.end());
  return {*middle, *std::max_element(middle, energies.end())};
}

bool acceptRefined(double startScore, double newScore) {
  if (std::isnan(newScore)) return false;
  if (std::isnan(startScore)) return true;
  return !(newScore < startScore);
}

}  // namespace details

namespace {

// The projected mesh's box at `mvp`. False for a mesh without vertices, an
// empty image, a model without scale, or a box not finite or far off the
// image.
bool projectedBox(const details::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Size& image,
                  math::AABBox<int, false>& box) {
  if (mesh.vertices.empty() || image.empty()) return false;
  const float scale = glm::length(glm::vec3(mvp.model[0]));
  if (!(scale > 0.0f) || !std::isfinite(scale)) return false;
  if (!calcProjectionBBox(mesh.vertices, mvp.projection * mvp.view * mvp.model, box)) return false;
  const long long cols = image.width, rows = image.height;
  return !(box.x0 < -2 * cols || box.x1 > 3 * cols || box.y0 < -2 * rows || box.y1 > 3 * rows ||
           box.x0 > box.x1 || box.y0 > box.y1);
}

// The start stands (false) for a mesh without vertices, an empty image, a
// start model without scale, a pose projecting far off or wholly outside
// the image, or a non-finite projection; otherwise the region of the image
// the search reads, and its projection.
bool prepareRegion(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                   const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask, Roi& roi,
                   int margin = -1) {
  math::AABBox<int, false> box;
  cv::Rect rect;
  if (!projectedBox(mesh, mvp, image.size(), box) || !widenedRect(box, image.size(), rect, margin))
    return false;
  roi = roiOf(rect, mvp, image, mask);
  return true;
}

// How far the Gauss-Newton refinement's region reaches beyond the projected
// mesh: the farthest reach of a sample and more than the blurred level's
// kernels, so that the region's border does not blur into any gradient a
// search reads (the levels' normalisation is the region's own). Reaches
// scale with the image's diagonal (`reachScale`).
int gaussNewtonMargin(const cv::Size& image, const EdgeGaussNewtonOptions& options,
                      double& reachScale) {
  reachScale = std::hypot(double(image.width), double(image.height)) / 800.0;
  const double reach = std::max(options.blurredReachPx, options.sharpReachPx) * reachScale;
  if (!(reach >= 0.0 && reach <= 4096.0))
    throw EdgeInputError("edge adjustment: the search reach must lie in [0, 4096] pixels");
  return static_cast<int>(std::ceil(reach)) + 16;
}

void checkMask(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask) {
  if (!mask.empty() && (mask.rows != image.rows || mask.cols != image.cols))
    throw EdgeInputError("edge adjustment: the ignore mask is " + std::to_string(mask.cols) +
                         " x " + std::to_string(mask.rows) + " pixels, the image " +
                         std::to_string(image.cols) + " x " + std::to_string(image.rows));
}

// The driver's common part: the timed search when `budget` is null, the
// budgeted one otherwise.
EdjustOutcome edjustModelDriver(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                                const std::vector<KeyFrameData>& keyFrames,
                                utils::ProgressCallback& progress, const PositionTest* positionTest,
                                double firstTime, double secondTime, const EdjustBudget* budget) {
  checkMask(image, mask);
  if (budget != nullptr && (budget->hops == 0 || !(budget->capSeconds > 0.0)))
    throw EdgeInputError("edge adjustment: a search budget needs at least one hop and a positive cap");
  EdjustOutcome start;
  start.model = mvp.model;
  Roi roi;
  if (!prepareRegion(mesh, mvp, image, mask, roi)) return start;
  const details::Mask2D mask2D(roi.mask);

  // Timed: ((hop criteria) AND at least firstTime) OR secondTime. Budgeted:
  // ((hop criteria) AND at least budget->minHops hops) OR the cap, over at
  // most budget->hops hops.
  details::TimeBasedCriterion first(budget != nullptr ? 0.0 : firstTime);
  details::TimeBasedCriterion second(budget != nullptr ? budget->capSeconds : secondTime);
  details::HopCountCriterion minHops(budget != nullptr ? budget->minHops : 0);
  const auto run = [&](auto& calculator, details::TerminationCriterion& hopCriteria,
                       std::uint64_t hopCount) {
    details::ConjunctionOfCriteria withFirst(hopCriteria, first);
    details::DisjunctionOfCriteria timed(withFirst, second);
    details::ConjunctionOfCriteria withMinHops(hopCriteria, minHops);
    details::DisjunctionOfCriteria budgeted(withMinHops, second);
    const std::uint64_t hops = budget != nullptr ? std::min(hopCount, budget->hops) : hopCount;
    EdjustOutcome outcome =
        edjustModelImpl(calculator, budget != nullptr ? static_cast<details::TerminationCriterion&>(budgeted)
                                                      : static_cast<details::TerminationCriterion&>(timed),
                        hops, mvp.model, mvp.view, roi.projection, mesh, roi.image, progress,
                        positionTest);
    outcome.capped = budget != nullptr && second.expired;
    return outcome;
  };
  if (keyFrames.empty()) {
    MeshBasedIntegralCalculator calculator(mesh, mask2D, kSamplingDensity);
    const auto counts = details::calcIterCounts(mesh.vertices.size(), mesh.triangles.size(), 0);
    details::IterBasedCriterion iter(counts.minIterations, counts.maxStallIterations);
    return run(calculator, iter, counts.hopCount);
  }
  const std::vector<EdgePoint> points = details::mergeEdgePointLists(keyFrames);
  SumOfIntegrals calculator(mesh, mask2D, kSamplingDensity, points);
  const auto counts =
      details::calcIterCounts(mesh.vertices.size(), mesh.triangles.size(), points.size());
  const auto [median, maximum] = details::findMedianAndMaxLvl2Energy(keyFrames);
  details::IterBasedCriterion iter(counts.minIterations, counts.maxStallIterations);
  // Without any finite keyframe energy the keyframe criterion never fires:
  // its thresholds are then +infinity.
  const double inf = std::numeric_limits<double>::infinity();
  details::KfBasedCriterion kf(std::isnan(median) ? inf : kMultiplier * median,
                               std::isnan(maximum) ? inf : kMultiplier * maximum);
  details::DisjunctionOfCriteria iterOrKf(iter, kf);
  return run(calculator, iterOrKf, counts.hopCount);
}

}  // namespace

EdjustOutcome edjustModelWithOutcome(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const std::vector<KeyFrameData>& keyFrames,
                                     utils::ProgressCallback& progress,
                                     const PositionTest* positionTest, double firstTime,
                                     double secondTime) {
  return edjustModelDriver(mesh, mvp, image, mask, keyFrames, progress, positionTest, firstTime,
                           secondTime, nullptr);
}

EdjustOutcome edjustModelWithBudget(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                    const cv::Mat_<float>& image,
                                    const cv::Mat_<unsigned char>& mask,
                                    const std::vector<KeyFrameData>& keyFrames,
                                    utils::ProgressCallback& progress,
                                    const PositionTest* positionTest, const EdjustBudget& budget) {
  return edjustModelDriver(mesh, mvp, image, mask, keyFrames, progress, positionTest, 0.0, 0.0,
                           &budget);
}

namespace {

// The region of levels made for a predicted pose (EdgeLevelsAhead).
bool predictedRegion(const details::Mesh& mesh, const cn::scene::Mvp& predicted,
                     const cv::Size& image, int slackPx, const EdgeGaussNewtonOptions& options,
                     cv::Rect& rect) {
  double reachScale = 0.0;
  const int margin = gaussNewtonMargin(image, options, reachScale);
  math::AABBox<int, false> box;
  return projectedBox(mesh, predicted, image, box) &&
         widenedRect(box, image, rect, margin + std::max(0, slackPx));
}

}  // namespace

struct EdgeLevelsAhead::State {
  cv::Mat_<float> image;  // the frame
  bool hasRegion = false;
  cv::Rect rect;
  // Made ahead on pool workers, else left unstarted.
  cn::threading::ClaimedJob<details::Gradient> blurred, sharpest;
};

EdgeLevelsAhead::EdgeLevelsAhead(const details::Mesh& mesh, const cn::scene::Mvp& predicted,
                                 const cv::Mat_<float>& image, int slackPx, bool ahead,
                                 long long minPixels, const EdgeGaussNewtonOptions& options)
    : state_(std::make_unique<State>()) {
  state_->image = image;
  if (!predictedRegion(mesh, predicted, image.size(), slackPx, options, state_->rect) ||
      static_cast<long long>(state_->rect.width) * state_->rect.height < minPixels)
    return;
  state_->hasRegion = true;
  if (!ahead) return;
  // Each job holds its own view of the region's pixels. The blurred level
  // goes first: the search reads it first, and it takes the longer.
  const cv::Mat_<float> region = image(state_->rect);
  cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
  state_->blurred = cn::threading::ClaimedJob<details::Gradient>(
      [region] { return details::buildBlurredGradient(region, 1, nullptr); }, pool);
  state_->sharpest = cn::threading::ClaimedJob<details::Gradient>(
      [region] { return details::buildSharpestGradient(region); }, pool);
}

EdgeLevelsAhead::~EdgeLevelsAhead() = default;

long long EdgeLevelsAhead::regionPixels(const details::Mesh& mesh, const cn::scene::Mvp& predicted,
                                        const cv::Size& imageSize, int slackPx,
                                        const EdgeGaussNewtonOptions& options) {
  cv::Rect rect;
  if (!predictedRegion(mesh, predicted, imageSize, slackPx, options, rect)) return 0;
  return static_cast<long long>(rect.width) * rect.height;
}

bool EdgeLevelsAhead::hasRegion() const { return state_->hasRegion; }

EdjustOutcome edjustModelGaussNewton(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const PositionTest* positionTest,
                                     const EdgeGaussNewtonOptions& options,
                                     details::GaussNewtonReport* report) {
  return edjustModelGaussNewton(mesh, mvp, image, mask, positionTest, options, report, nullptr);
}

EdjustOutcome edjustModelGaussNewton(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const PositionTest* positionTest,
                                     const EdgeGaussNewtonOptions& options,
                                     details::GaussNewtonReport* report,
                                     const EdgeLevelsAhead* levels) {
  checkMask(image, mask);
  if (report != nullptr) *report = details::GaussNewtonReport();
  EdjustOutcome start;
  start.model = mvp.model;
  double reachScale = 0.0;
  const int margin = gaussNewtonMargin(image.size(), options, reachScale);
  math::AABBox<int, false> box;
  cv::Rect own;
  if (!projectedBox(mesh, mvp, image.size(), box) || !widenedRect(box, image.size(), own, margin))
    return start;
  // The region of the levels made for the predicted pose where it holds
  // this one's; their fields where they are this image's.
  const EdgeLevelsAhead::State* ahead = levels != nullptr ? levels->state_.get() : nullptr;
  const bool fromAhead = ahead != nullptr && ahead->hasRegion &&
                         ahead->image.size() == image.size() && (own & ahead->rect) == own;
  const Roi roi = roiOf(fromAhead ? ahead->rect : own, mvp, image, mask);
  const details::Mask2D mask2D(roi.mask);
  // The search reads the blurred level first: the sharpest is made beside it.
  std::optional<details::BlurredThenSharpest> here;
  const bool madeAhead = fromAhead && ahead->blurred.valid() && ahead->image.data == image.data &&
                         ahead->image.step == image.step;
  if (!madeAhead) here.emplace(roi.image);
  const details::Gradient& blurred = madeAhead ? ahead->blurred.get() : here->blurred();
  const auto sharpest = [&]() -> const details::Gradient& {
    return madeAhead ? ahead->sharpest.get() : here->sharpest();
  };
  MeshBasedIntegralCalculator samples(mesh, mask2D, options.samplingDensity);
  const glm::mat4 modelView = mvp.view * mvp.model;
  const glm::mat4 refined = details::refineOnEdgesGaussNewton(
      samples, mask2D, blurred, sharpest, modelView, roi.projection, mvp.inverseView, positionTest,
      options, reachScale, report);
  // The acceptance of the search: the edge score on the sharpest level,
  // each pose with its own view cell.
  MeshBasedIntegralCalculator score(mesh, mask2D, kSamplingDensity);
  score.setGradient(sharpest());
  const glm::mat4 newModel = mvp.inverseView * refined;
  EdjustOutcome outcome;
  if (details::acceptRefined(score(modelView, roi.projection), score(mvp.view * newModel, roi.projection))) {
    outcome.model = newModel;
    outcome.refined = true;
  } else {
    outcome.model = mvp.model;
  }
  return outcome;
}

glm::mat4 edjustModel(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                      const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                      const std::vector<KeyFrameData>& keyFrames, utils::ProgressCallback& progress,
                      const PositionTest* positionTest, double firstTime, double secondTime) {
  return edjustModelWithOutcome(mesh, mvp, image, mask, keyFrames, progress, positionTest,
                                firstTime, secondTime)
      .model;
}

}  // namespace edges
