#include "tracking/executor/experimental_postprocessing.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/integral_adapter.h"
#include "core/scene/mvp.h"
#include "core/threading/thread_pool.h"
#include "core/utils/progress_callback.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/point_pair.h"
#include "solvers/pnp/weighted_avg_error_calculator.h"
#include "tracking/executor/experimental_postprocessing_detail.h"

namespace tracking::experimental {
namespace detail {

EdgePositionTest::EdgePositionTest(const glm::mat4& viewProjection,
                                   const std::vector<cn::pnp::PointPair>& pairs,
                                   const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                   const glm::mat4& model, double tolerance)
    : calculator_(viewProjection, pairs, loss), tolerance_(tolerance), e0_(calculator_(model)) {
  points_.reserve(pairs.size());
  for (const cn::pnp::PointPair& pair : pairs) points_.push_back(pair.objectPoint());
}

EdgePositionTest::~EdgePositionTest() = default;

bool EdgePositionTest::isAcceptable(const glm::mat4& model) const {
  return std::fabs(calculator_(model) - e0_) <= tolerance_;
}

double EdgePositionTest::error(const glm::mat4& model) const { return calculator_(model); }

bool EdgePositionTest::isNoWorse(const glm::mat4& model) const {
  return calculator_(model) <= e0_ + tolerance_;
}

cv::Mat_<float> loadImage(int frame, ExperimentalDataProvider& provider) {
  cv::Mat_<float> grey;
  if (!provider.loadGreyImageAt(frame, grey) || grey.empty()) return cv::Mat_<float>();
  return grey;
}

cv::Mat_<unsigned char> loadMask(int frame, ot::tracking::ExecutorClient& client) {
  cv::Mat_<float> mask;
  bool inverted = false;
  if (!client.loadMaskAt(frame, mask, inverted) || mask.empty()) return cv::Mat_<unsigned char>();
  cv::Mat_<unsigned char> out(mask.rows, mask.cols);
  for (int r = 0; r < mask.rows; ++r) {
    for (int c = 0; c < mask.cols; ++c) {
      const bool nonZero = !(mask(r, c) == 0.0f);
      out(r, c) = (nonZero != inverted) ? 255 : 0;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// How near the pairs' tolerance a refined pose's error must come to count
// as stopped there (ExperimentalDataProvider::refinementAtFeatureLimit):
// a tenth of the 3 px tolerance. Gauss-Newton halves a refused step four
// times before it gives up, so a search held by the limit may end a step's
// sixteenth inside it (0.12 px on a box whose edges lie 8 px off its
// features).
constexpr double kFeatureLimitMarginPx = 0.3;

class DummyProgressCallback : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// The edge refinement moves all six degrees of freedom: it does not run
// while the client holds any of them fixed.
bool anyDoFFixed(ot::tracking::ExecutorClient& client) {
  for (const bool fixed : client.fixedDoF())
    if (fixed) return true;
  return false;
}

}  // namespace

glm::mat4 doExperimentalPostprocessing(
    ot::tracking::ExecutorClient& client, ExperimentalDataProvider& provider, int frame,
    const std::vector<cn::pnp::PointPair>& pairs,
    const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& losses, const glm::mat4& model,
    const glm::mat4& view, const glm::mat4& projection, const edges::EdgeLevelsAhead* levels) {
  if (pairs.size() <= 9 || losses.empty() || anyDoFFixed(client)) return model;
  const std::shared_ptr<edges::details::Mesh> mesh = provider.loadEdjustingMesh();
  if (!mesh) return model;
  const cv::Mat_<float> grey = detail::loadImage(frame, provider);
  if (grey.empty()) return model;
  cv::Mat_<unsigned char> mask = detail::loadMask(frame, client);
  if (!mask.empty() && (mask.rows != grey.rows || mask.cols != grey.cols)) {
    mask = cv::Mat_<unsigned char>();  // a mask of another format cannot apply
  }
  const detail::EdgePositionTest test(projection * view, pairs, losses.back(), model, 3.0);
  // Without the half-pixel shift every refined pose would be pulled half a
  // pixel up and left of the image's edges, on every frame.
  const cn::scene::Mvp mvp{model, view, glm::inverse(view), edgeImageProjection(projection)};
  DummyProgressCallback progress;
  provider.refinementStarts(frame, model);
  edges::EdjustOutcome outcome;
  if (provider.edgeSearch() == ExperimentalDataProvider::EdgeSearch::GaussNewton) {
    outcome = edges::edjustModelGaussNewton(*mesh, mvp, grey, mask, &test,
                                            edges::EdgeGaussNewtonOptions(), nullptr, levels);
  } else {
    const auto [firstTime, secondTime] = provider.edgeTimeLimits();
    const std::uint64_t hops = provider.edgeHopBudget();
    outcome = hops == 0 ? edges::edjustModelWithOutcome(*mesh, mvp, grey, mask, {}, progress, &test,
                                                        firstTime, secondTime)
                        : edges::edjustModelWithBudget(*mesh, mvp, grey, mask, {}, progress, &test,
                                                       edges::EdjustBudget{hops, secondTime});
  }
  // The adjustment judges its hops by the test but its last local step is
  // not held to it: a pose the pairs fit worse than the tolerance allows is
  // no refinement (one they fit better is).
  const glm::mat4 refined = test.isNoWorse(outcome.model) ? outcome.model : model;
  // A refined pose where the pairs fit as badly as the tolerance allows
  // is where the features stopped the search, not where the image's edges
  // settled it: the two disagree there.
  if (refined != model && test.error(refined) >= test.limit() - kFeatureLimitMarginPx)
    provider.refinementAtFeatureLimit(frame, refined);
  return provider.acceptRefinedPose(frame, model, refined, outcome.capped) ? refined : model;
}

std::unique_ptr<edges::EdgeLevelsAhead> prepareEdgeLevels(ot::tracking::ExecutorClient& client,
                                                          ExperimentalDataProvider& provider,
                                                          int frame, const glm::mat4& predicted,
                                                          const glm::mat4& view,
                                                          const glm::mat4& projection,
                                                          int frameWidth, int frameHeight) {
  // Pixels the region gains on every side beyond what a refinement from the
  // predicted pose reads: on ViSP's castle the solved pose's box lies up to
  // a dozen pixels beyond that of the motion carried on (mostly its lower
  // edge), twice as far when carried on over two frames, as the levels
  // started a frame ahead are; a refinement whose region leaves this one
  // makes its own levels.
  constexpr int kSlackPx = 24;
  // Levels are made ahead only for regions this large (the castle's 640 x
  // 480 frames), whose levels take about 1 ms on the critical path even in
  // bands; the rendered clips' regions of 270 x 250 pixels make theirs in
  // bands sooner than the workers start, and their search stays as it was.
  constexpr long long kMinPixels = 150000;
  if (provider.edgeSearch() != ExperimentalDataProvider::EdgeSearch::GaussNewton ||
      anyDoFFixed(client))
    return nullptr;
  const std::shared_ptr<edges::details::Mesh> mesh = provider.loadEdjustingMesh();
  if (!mesh) return nullptr;
  const cn::scene::Mvp mvp{predicted, view, glm::inverse(view), edgeImageProjection(projection)};
  // The frame is read only for a region worth it: reading one the workers
  // have not decoded yet would decode it here.
  if (edges::EdgeLevelsAhead::regionPixels(*mesh, mvp, cv::Size(frameWidth, frameHeight), kSlackPx) <
      kMinPixels)
    return nullptr;
  const cv::Mat_<float> grey = detail::loadImage(frame, provider);
  if (grey.empty()) return nullptr;
  auto levels = std::make_unique<edges::EdgeLevelsAhead>(
      *mesh, mvp, grey, kSlackPx, cn::threading::usableProcessors() > 1, kMinPixels);
  if (!levels->hasRegion()) return nullptr;
  return levels;
}

glm::mat4 edgeImageProjection(const glm::mat4& trackingProjection) {
  glm::mat4 halfPixel(1.0f);
  halfPixel[3] = glm::vec4(0.5f, 0.5f, 0.0f, 1.0f);
  return halfPixel * trackingProjection;
}

}  // namespace tracking::experimental
