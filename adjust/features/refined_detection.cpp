#include <cmath>
#include <memory>
#include <optional>

#include <boost/make_shared.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_responses.h"
#include "adjust/edges/edjust_model.h"
#include "adjust/edges/mesh.h"
#include "adjust/features/pose_detection.h"
#include "adjust/features/pose_from_matches.h"
#include "adjust/features/refinement_memo.h"
#include "core/math/finite.h"
#include "solvers/lsq/loss_function.h"

namespace features {
namespace details {

std::vector<edges::KeyFrameData> buildKeyFramesForEdjusting(
    DetectionClient& client, const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    double time, const glm::vec3& centre, const glm::mat4& modelView) {
  std::vector<edges::KeyFrameData> out;
  const std::size_t n = keyFrames.size();
  if (n <= MAX_EDGE_KEYFRAMES) {
    out.reserve(n);
    for (const auto& kf : keyFrames) out.push_back(client.loadFrameEdgeDataAt(kf.first));
    return out;
  }
  // Nearest strictly before and strictly after; strict comparisons keep the
  // earlier of equal times, and a NaN time is neither.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t before = NONE, after = NONE;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = keyFrames[i].first;
    if (t < time && (before == NONE || t > keyFrames[before].first)) before = i;
    if (t > time && (after == NONE || t < keyFrames[after].first)) after = i;
  }
  if (before != NONE) out.push_back(client.loadFrameEdgeDataAt(keyFrames[before].first));
  if (after != NONE) out.push_back(client.loadFrameEdgeDataAt(keyFrames[after].first));

  const glm::vec3 o = calcOrientationVec(centre, modelView);
  std::size_t best = NONE;
  float bestDot = -2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == before || i == after) continue;
    const float d = glm::dot(o, calcOrientationVec(centre, computeModelView(keyFrames[i].second)));
    if (d > bestDot) {
      bestDot = d;
      best = i;
    }
  }
  if (best != NONE) out.push_back(client.loadFrameEdgeDataAt(keyFrames[best].first));
  return out;
}

PositionTest::PositionTest(const glm::mat4& viewProjection,
                           const std::vector<cn::pnp::PointPair>& pairs,
                           const glm::mat4& detectedModel, double maxDeviation)
    : calculator_(viewProjection, pairs, boost::make_shared<cn::pnp::TukeyLoss>()),
      maxDeviation_(maxDeviation),
      referenceError_(calculator_(detectedModel)) {}

bool PositionTest::isAcceptable(const glm::mat4& model) const {
  // Written so that a NaN on either side gives false.
  return std::abs(calculator_(model) - referenceError_) <= maxDeviation_;
}

}  // namespace details

edges::EdjustBudget DetectionClient::edgeSearchBudget() const {
  return edges::EdjustBudget{details::EDGE_SEARCH_HOPS, details::EDGE_SEARCH_CAP_SECONDS,
                             details::EDGE_SEARCH_HOPS};
}

namespace {

cn::scene::Mvp withModel(const cn::scene::Mvp& mvp, const glm::mat4& model) {
  cn::scene::Mvp out = mvp;
  out.model = model;
  out.inverseView = glm::inverse(out.view);
  return out;
}

}  // namespace

std::pair<DetectionResult, bool> detectAndAdjustPosition(
    DetectionClient& client, utils::ProgressCallback& progress, double time,
    const math::AABBox<int, false>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
    const rg::FaceIdSet& ignoredFaces, const edges::details::Mesh& mesh,
    const std::pair<glm::vec3, glm::vec3>& bbox,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    const std::vector<cn::pnp::PointPair>& helperPairs,
    const std::vector<double>& helperTolerances) {
  const std::pair<DetectionResult, bool> notDetected{DetectionResult{}, false};
  details::ProgressFinisher finisher(progress);
  const auto [width, height] = details::formatSize(imageBox);

  details::PositionRecord record;
  if (!keyFrames.empty()) {
    const glm::vec3 centre = details::objectCentre(bbox);
    const auto cover = details::findBestKeyFramesCover(keyFrames, centre, time);
    utils::ProgressIntervalWrapper loading(finisher, 0.0, 0.35);
    const auto infos = details::buildKeyFrameInfos(client, loading, cover);
    if (!infos) return notDetected;
    const details::FrameData frame = details::loadFrameDataAt(time, client);
    if (finisher.setProgressAndCheckAbort(0.425)) return notDetected;
    record = details::detectPositionImpl(mvp, geo, ignoredFaces, frame, width, height, *infos,
                                         helperPairs, helperTolerances);
  }
  if (finisher.setProgressAndCheckAbort(0.5)) return notDetected;

  const cn::scene::Mvp start = withModel(mvp, record.found ? record.model : mvp.model);
  if (details::isBiggestObjectPartOutsideFOV(geo, start.projection * start.view * start.model,
                                             width, height)) {
    client.showWarning(details::OUTSIDE_FOV_WARNING);
    return notDetected;
  }

  const cv::Mat_<cv::Vec3f> rgb = client.loadImageAt(time);
  cv::Mat_<float> gray;
  // An empty image leaves nothing to refine against; the edge adjustment
  // then keeps the start pose.
  if (!rgb.empty()) cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const cv::Mat_<unsigned char> mask = client.loadIgnorableMaskAt(time);
  const std::vector<edges::KeyFrameData> edgeKeyFrames = details::buildKeyFramesForEdjusting(
      client, keyFrames, time, details::objectCentre(bbox), start.view * start.model);

  // Refinements of this frame that an earlier detection ran (a second press
  // at the same frame) come from the client's memo instead of a new search.
  RefinementMemo* const memo = client.refinementMemo();
  if (memo) memo->bindFrame(mesh, start, gray, mask, edgeKeyFrames);
  struct Refined {
    edges::EdjustOutcome outcome;
    std::optional<double> score;
  };
  const edges::EdjustBudget budget = client.edgeSearchBudget();
  const auto refine = [&](const cn::scene::Mvp& from, const details::PositionTest* test,
                          const std::vector<cn::pnp::PointPair>* hold,
                          utils::ProgressCallback& refineProgress) {
    Refined r;
    if (memo) {
      if (const auto hit = memo->find(from.model, hold)) {
        r.outcome.model = hit->model;
        r.outcome.refined = hit->refined;
        r.score = hit->score;
        return r;
      }
    }
    r.outcome = edges::edjustModelWithBudget(mesh, from, gray, mask, edgeKeyFrames, refineProgress,
                                             test, budget);
    // A search the user cut short is not the frame's answer, nor one its
    // cap ended: that depends on the machine's load.
    if (memo && !r.outcome.aborted && !r.outcome.capped) {
      memo->store(from.model, hold, {r.outcome.model, r.outcome.refined, std::nullopt});
      if (hold == nullptr && r.outcome.refined)
        memo->store(r.outcome.model, nullptr, {r.outcome.model, true, std::nullopt});
    }
    return r;
  };
  const auto scoreOf = [&](Refined& r) {
    if (!r.score) {
      r.score =
          edges::edgeScore(mesh, withModel(start, r.outcome.model), gray, mask, edgeKeyFrames);
      if (memo) memo->storeScore(r.outcome.model, *r.score);
    }
    return *r.score;
  };

  // A detection held by its own pairs cannot leave them, and a small
  // consensus of wrong matches (a plain object seen from a new side) would
  // hold the pose where they put it. Then the caller's pose, refined freely
  // on the edges, is a second hypothesis; the one whose edges the frame
  // supports better wins. A well-supported detection is trusted as it is.
  const bool secondHypothesis = record.found && !gray.empty() && math::allFinite(mvp.model) &&
                                mvp.model != record.model &&
                                details::countPointPairsWithUniqueImagePoint(record.pairs) <
                                    details::MIN_TRUSTED_INLIER_POINTS;
  utils::ProgressIntervalWrapper refining(finisher, 0.5, secondHypothesis ? 0.75 : 1.0);
  details::EdgesProgressCallback edgesProgress(refining);
  Refined held;
  if (record.found) {
    const details::PositionTest test(start.projection * start.view, record.pairs, record.model);
    held = refine(start, &test, &record.pairs, edgesProgress);
  } else {
    held = refine(start, nullptr, nullptr, edgesProgress);
  }
  edges::EdjustOutcome adjusted = held.outcome;
  bool capped = held.outcome.capped;
  bool fromCallersPose = false;
  if (secondHypothesis && !finisher.aborted() && !adjusted.aborted) {
    utils::ProgressIntervalWrapper refiningOwn(finisher, 0.75, 1.0);
    details::EdgesProgressCallback ownProgress(refiningOwn);
    Refined own = refine(withModel(mvp, mvp.model), nullptr, nullptr, ownProgress);
    capped = capped || own.outcome.capped;
    if (own.outcome.aborted) {
      adjusted.aborted = true;
    } else if (scoreOf(own) > scoreOf(held)) {
      // Kept or moved, the caller's pose is the refinement's answer: a pose
      // already at its best (a second press at the same frame) competes too.
      adjusted = own.outcome;
      fromCallersPose = true;
    }
  }
  // The user cancelled: nothing is applied, whatever the search had found.
  if (finisher.aborted() || adjusted.aborted) return notDetected;
  // Without a features' pose, an unchanged start pose is the caller's own
  // guess, not a detection.
  if (!record.found && !adjusted.refined) return notDetected;
  if (capped) client.showWarning(details::EDGE_SEARCH_CAPPED_WARNING);
  const cn::scene::Mvp final = withModel(start, adjusted.model);
  DetectionResult result;
  result.model = adjusted.model;
  // Pairs only support a pose that came from them.
  if (!fromCallersPose) result.pairs = std::move(record.pairs);
  if (!gray.empty())
    result.edgeResponses = std::make_shared<const edges::EdgeResponses>(
        edges::calcEdgeResponses(mesh, final, gray, mask, edgeKeyFrames));
  result.outcome =
      record.found && !fromCallersPose ? DetectionOutcome::Detected : DetectionOutcome::RefinedOnly;
  return {std::move(result), true};
}

}  // namespace features
