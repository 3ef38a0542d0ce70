#include "tracking/executor/executor.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "adjust/edges/edjust_model.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "core/threading/run_parallel.h"
#include "core/threading/thread_pool.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/solve_face_pnp.h"
#include "face/solver/solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/inliers.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/sample_consensus.h"
#include "solvers/rigged/rigged_geo_smoothing.h"
#include "solvers/rigged/rigged_geo_solve.h"
#include "tracking/executor/debug_data.h"
#include "tracking/executor/execution_context.h"
#include "tracking/executor/experimental_postprocessing.h"
#include "tracking/executor/feature_checkers.h"
#include "tracking/executor/keyframe_anchors.h"

namespace ot {

void decomposeHelpers(const std::vector<Helper>& helpers,
                      std::vector<rg::SurfacePoint>& surfacePoints,
                      std::vector<glm::vec2>& imagePoints, std::vector<double>& tolerances) {
  for (const Helper& h : helpers) {
    surfacePoints.push_back(h.surfacePoint);
    imagePoints.push_back(h.imagePoint);
    tolerances.push_back(h.tolerance);
  }
}

void decomposeHelpers(const rg::Geo& geo, const std::vector<Helper>& helpers,
                      std::vector<cn::pnp::PointPair>& pairs, std::vector<double>& tolerances) {
  for (const Helper& h : helpers) {
    glm::vec3 p;
    if (!rg::getSurfacePoint(geo, h.surfacePoint, p)) continue;
    pairs.emplace_back(h.imagePoint, p);
    tolerances.push_back(h.tolerance);
  }
}

}  // namespace ot

namespace ot::tracking {
namespace {

// Huber, then Tukey: the rigid solves' loss cascade; the edge refinement's
// pose test uses the last one.
const std::vector<boost::shared_ptr<cn::pnp::LossFunction>> LOSS_FUNCTIONS =
    cn::pnp::buildHuberAndTukeyBundle();

enum Weight { kZ, kXY, kRot, kFocal, kFaceArgs, kBoneRot, kBoneTrans };

glm::mat4 withFocal(glm::mat4 projection, float f) {
  const float aspect = projection[1][1] / projection[0][0];
  projection[0][0] = f;
  projection[1][1] = f * aspect;
  return projection;
}

}  // namespace

namespace details {

std::vector<std::uint64_t> fixedModsIds(const mn::solver::SolverFaceModelI& faceModel) {
  if (faceModel.blinkingEnabled()) return {};
  const std::uint64_t n = faceModel.mods().argsCount();
  if (n < 2) return {};
  return {n - 1, n - 2};
}

std::vector<double> computeRegularizationInitialValue(ExecutionContext& ctx) {
  const long long d = std::llabs(static_cast<long long>(ctx.curFrame) - ctx.fromFrame);
  const double ramp = d <= 10 ? 1.0 - static_cast<double>(d - 1) / 10.0 : 0.0;
  std::vector<double> args = ctx.client.initialArgsAt(ctx.fromFrame).modelArgs;
  for (double& a : args) a *= ramp;
  return args;
}

float predictProjectionScale(const ExecutionContext& ctx) {
  // A focal length is a positive, finite number of pixels. A keyframe
  // stored without its lens (0, NaN, negative) gives the solve no camera:
  // it would fail on every frame and report its start as the result. Then
  // the client's lens of the frame before is the start, and an
  // extrapolation that leaves the valid range falls back to the last value.
  const auto valid = [](float f) { return std::isfinite(f) && f > 0.0f; };
  const float last = ctx.history.back().projectionScale;
  if (!valid(last)) return ctx.client.projectionMatAt(ctx.prevFrame)[0][0];
  if (ctx.history.size() < 2) return last;
  const float before = ctx.history[ctx.history.size() - 2].projectionScale;
  if (!valid(before)) return last;
  const float extrapolated = 2.0f * last - before;
  return valid(extrapolated) ? extrapolated : last;
}

}  // namespace details

Executor::Executor(const ot::precalc::Loader& loader, const math::AABBox<int, false>& imageBox,
                   const rg::FaceIdSet& ignoredFaces, bool estimateFocalLength, bool cullBackFaces,
                   const SmoothingCoeffs& coeffs, ::tracking::ExperimentalDataProvider* provider)
    : params_(static_cast<std::uint64_t>(std::max(imageBox.width(), 0)),
              static_cast<std::uint64_t>(std::max(imageBox.height(), 0))),
      imageBox_(imageBox),
      loader_(loader),
      estimateFocalLength_(estimateFocalLength),
      smoothingWeights_{
          smoothingWeight(coeffs.zTranslation),    smoothingWeight(coeffs.xyTranslations),
          smoothingWeight(coeffs.rotations),       smoothingWeight(coeffs.focalLength),
          smoothingWeight(coeffs.faceModelArgs),   smoothingWeight(coeffs.boneRotations),
          smoothingWeight(coeffs.boneTranslations)},
      experimentalDataProvider_(provider),
      featuresProcessing_(params_, loader, ignoredFaces, cullBackFaces) {
  checkPrecalcHeader();
}

void Executor::checkPrecalcHeader() const {
  ot::precalc::Info info;
  try {
    info = loader_.loadInfo();
  } catch (const ot::precalc::LoadingException& e) {
    throw details::ExecutionException(std::string("Analysis file can't be loaded.\nWith error: ") +
                                      e.what());
  }
  const long long w = imageBox_.width();
  const long long h = imageBox_.height();
  if (static_cast<long long>(info.width) != w || static_cast<long long>(info.height) != h) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Analysis file format (%llux%llu) doesn't match image format (%lldx%lld).",
                  static_cast<unsigned long long>(info.width),
                  static_cast<unsigned long long>(info.height), w, h);
    throw details::ExecutionException(text);
  }
}

TrackingResult Executor::doTracking(int from, int to, ExecutorClient& client, bool toIsKeyFrame,
                                    bool collectDebugData) const {
  if (running_.exchange(true)) {
    throw details::ExecutionException(
        "The tracker is already tracking; a second run must wait until the first has ended.");
  }
  struct EndOfRun {
    std::atomic<bool>& running;
    ~EndOfRun() { running.store(false); }
  } endOfRun{running_};
  // from == to is an empty range: nothing to do (stepping away from `to`
  // would never meet it).
  if (from == to) return details::createTrackingResult(true, nullptr);
  const int step = from < to ? 1 : -1;
  const bool forward = step > 0;
  if (from + step == to) return details::createTrackingResult(true, nullptr);

  std::optional<details::DebugRendererDataCollector> collector;
  if (collectDebugData) collector.emplace(from, to);
  details::DebugRendererDataCollector* collectorPtr = collector ? &*collector : nullptr;

  const ExecutorArguments argsFrom = client.initialArgsAt(from);
  const ExecutorArguments argsTo = client.initialArgsAt(to);
  details::ExecutionContext ctx(client, imageBox_.width(), imageBox_.height(), argsFrom, from, to,
                                toIsKeyFrame);
  const bool splitSharedIds = toIsKeyFrame && !client.faceModel();
  featuresProcessing_.detectKeyFrameFeatures(ctx, from, to, argsFrom.transforms, argsTo.transforms,
                                             toIsKeyFrame, splitSharedIds);
  if (client.faceModel()) {
    ctx.anchors =
        details::anchorsAtStartKeyframe(ctx, argsFrom, featuresProcessing_.ignoredFaces());
  }
  if (collectorPtr) {
    collectorPtr->addEnabledFeaturesAt(
        from, client.transformedGeoAt(from),
        features::getAllFeatures(ctx.startKeyFeatures.begin(), ctx.startKeyFeatures.end()));
    if (toIsKeyFrame) {
      collectorPtr->addEnabledFeaturesAt(
          to, client.transformedGeoAt(to),
          features::getAllFeatures(ctx.endKeyFeatures.begin(), ctx.endKeyFeatures.end()));
    }
  }
  client.onTrackedMetricAt(from, 0.0f);

  const features::FeaturesProcessing& processing = featuresProcessing_;
  // The lists come through a pointer so that the frame takes them over
  // instead of copying them out of the shared future.
  auto prefetch = [&processing, forward](int frame) {
    return cn::threading::runParallel(
        [&processing, frame, forward] {
          return std::make_shared<features::FeatureInfoLists>(
              processing.loadFeatureInfoLists(frame, forward));
        },
        cn::threading::defaultThreadPool());
  };
  auto pending = prefetch(from + step);

  int prev = from;
  int cur = from + step;
  try {
    for (;;) {
      if (!client.shouldContinueTracking(prev)) {
        pending.wait();
        TrackingResult stopped = details::createTrackingResult(false, collectorPtr);
        stopped.lostFrames = ctx.lostFrames;
        return stopped;
      }
      ctx.prevFrame = prev;
      ctx.curFrame = cur;
      ctx.featureInfoLists = std::move(*pending.get());
      if (cur + step != to) pending = prefetch(cur + step);
      execute(ctx, collectorPtr);
      if (cur + step == to) {
        TrackingResult done = details::createTrackingResult(true, collectorPtr);
        done.lostFrames = ctx.lostFrames;
        return done;
      }
      prev = cur;
      cur += step;
    }
  } catch (...) {
    if (pending.valid()) pending.wait();
    throw;
  }
}

void Executor::execute(details::ExecutionContext& ctx,
                       details::DebugRendererDataCollector* collector) const {
  ExecutorClient& client = ctx.client;
  const int cur = ctx.curFrame;
  featuresProcessing_.processFeaturesBeforeSolution(ctx);
  const std::vector<features::Feature*> enabled = features::getEnabledFeatures(ctx);
  features::checkEnabledFeatures(cur, enabled);

  ExecutorResult result;
  // A solve that does not estimate the focal length leaves the frame's own.
  result.projectionScale = client.projectionMatAt(cur)[0][0];
  if (!computeSolution(ctx, enabled, result)) {
    // The pose was not fitted to this frame: it is no key, its metric would
    // measure the prediction, and judging or creating features on it would
    // pin them to wrong surface points. The next frame is predicted from it
    // (the motion carried on) and tracks the features as they are.
    result.status = FrameStatus::Lost;
    ctx.lostFrames.push_back(cur);
    client.onLostAt(cur, result);
    if (collector) collector->addEnabledFeaturesAt(cur, client.transformedGeoAt(cur), enabled);
    ExecutorArguments args;
    args.transforms = result.transforms;
    args.projectionScale = result.projectionScale;
    args.modelArgs = result.modelArgs;
    ctx.storeCurArgs(args);
    return;
  }
  client.onTrackedResultAt(cur, result);

  const glm::mat4 model =
      result.transforms.empty() ? glm::mat4(1.0f) : math::toMat4(result.transforms.front());
  const glm::mat4 view = client.viewMatAt(cur);
  // The pose was solved with the result's focal length; measuring it, or
  // back-projecting new features through any other lens, would pin the
  // features to wrong surface points and drag the following frames with them.
  // The client's projection for this frame may still be the one it had before
  // this solve, so the solved focal length replaces its scale.
  glm::mat4 projection = client.projectionMatAt(cur);
  if (estimateFocalLength_ && std::isfinite(result.projectionScale) &&
      result.projectionScale > 0.0f) {
    projection = withFocal(projection, result.projectionScale);
  }
  const glm::mat4 toPixels = projection * view * model;
  if (collector) collector->addEnabledFeaturesAt(cur, client.transformedGeoAt(cur), enabled);

  features::disableOutliers(ctx.frameFeatures.begin(), ctx.frameFeatures.end());
  features::disableOutliers(ctx.startKeyFeatures.begin(), ctx.startKeyFeatures.end());
  if (client.faceModel()) {
    features::filterFeaturesByError(client.transformedGeoAt(cur), toPixels, ctx.endKeyFeatures,
                                    0.5f * params_.maxPnPErr, 0);
  }
  const float metric = featuresProcessing_.computeMedianReprErr(ctx, toPixels);
  client.onTrackedMetricAt(cur, metric);
  featuresProcessing_.processFeaturesAfterSolution(
      ctx, cn::scene::Mvp{model, view, glm::inverse(view), projection}, metric);

  ExecutorArguments args;
  args.transforms = result.transforms;
  args.projectionScale = result.projectionScale;
  args.modelArgs = result.modelArgs;
  ctx.storeCurArgs(args);
}

void Executor::prepareNextEdgeLevels(details::ExecutionContext& ctx,
                                     const glm::mat4& predicted) const {
  ctx.nextEdgeLevels = details::PreparedEdgeLevels();
  ExecutorClient& client = ctx.client;
  using ::tracking::ExperimentalDataProvider;
  if (experimentalDataProvider_->edgeSearch() != ExperimentalDataProvider::EdgeSearch::GaussNewton)
    return;
  const int next = ctx.curFrame + (ctx.curFrame > ctx.prevFrame ? 1 : -1);
  if (next == ctx.toFrame) return;
  // The next frame's prediction should this frame land on its own: the
  // motion carried on once more.
  std::deque<ExecutorArguments> history{ctx.history.back()};
  ExecutorArguments args;
  args.transforms.assign(1, math::toEulerAnglesAndTranslation(predicted));
  history.push_back(args);
  details::PreparedEdgeLevels early;
  early.frame = next;
  early.view = client.viewMatAt(next);
  early.projection = client.projectionMatAt(next);
  try {
    early.levels = ::tracking::experimental::prepareEdgeLevels(
        client, *experimentalDataProvider_, next,
        details::predictGlobalTransform(history, client.fixedDoF()), early.view, early.projection,
        imageBox_.width(), imageBox_.height());
  } catch (const std::exception&) {
    // The next frame's own turn reads it again and reports what fails.
    return;
  }
  if (early.levels) ctx.nextEdgeLevels = std::move(early);
}

bool Executor::computeSolution(details::ExecutionContext& ctx,
                               const std::vector<features::Feature*>& enabled,
                               ExecutorResult& result) const {
  const bool bones = ctx.client.sceneHolder().getBonesCount() > 0;
  const auto faceModel = ctx.client.faceModel();
  if (estimateFocalLength_ && bones) {
    throw details::ExecutionException(
        "You can only track with focal length estimation enabled or with bones in the geometry "
        "and/or fixed degrees of freedom");
  }
  if (faceModel) return computeFaceSolution(ctx, enabled, result);
  if (estimateFocalLength_ || !bones) return computePnPSolution(ctx, enabled, result);
  return computeRGSolution(ctx, enabled, result);
}

bool Executor::computePnPSolution(details::ExecutionContext& ctx,
                                  const std::vector<features::Feature*>& enabled,
                                  ExecutorResult& result) const {
  ExecutorClient& client = ctx.client;
  const std::vector<bool> fixed = client.fixedDoF();
  const glm::mat4 model0 = details::predictGlobalTransform(ctx.history, fixed);
  const glm::mat4 view = client.viewMatAt(ctx.curFrame);
  glm::mat4 projection = client.projectionMatAt(ctx.curFrame);
  if (estimateFocalLength_) {
    projection =
        withFocal(client.projectionMatAt(ctx.prevFrame), details::predictProjectionScale(ctx));
  }
  const cn::scene::Mvp mvp{model0, view, glm::inverse(view), projection};
  // The refinement's gradient levels, made while the poses are solved:
  // those the last frame started for this one, when they were started for
  // this view and projection, else those of this frame's prediction.
  std::shared_ptr<edges::EdgeLevelsAhead> edgeLevels;
  if (experimentalDataProvider_ && !estimateFocalLength_) {
    const details::PreparedEdgeLevels& early = ctx.nextEdgeLevels;
    if (early.levels && early.frame == ctx.curFrame && early.view == view &&
        early.projection == projection) {
      edgeLevels = early.levels;
    } else {
      edgeLevels = ::tracking::experimental::prepareEdgeLevels(
          client, *experimentalDataProvider_, ctx.curFrame, model0, view, projection,
          imageBox_.width(), imageBox_.height());
    }
    ctx.nextEdgeLevels = details::PreparedEdgeLevels();
    // The run takes the frames in its direction, up to but not including
    // `to`.
    const int next = ctx.curFrame + (ctx.curFrame > ctx.prevFrame ? 1 : -1);
    experimentalDataProvider_->prepareFrame(ctx.curFrame, model0, next == ctx.toFrame ? -1 : next);
    prepareNextEdgeLevels(ctx, model0);
  }

  std::vector<cn::pnp::PointPair> pairs;
  pairs.reserve(enabled.size());
  for (const features::Feature* f : enabled) pairs.emplace_back(f->imagePoint(), f->objectPoint());
  std::vector<cn::pnp::PointPair> helperPairs;
  std::vector<double> tolerances;
  ot::decomposeHelpers(client.transformedGeoAt(ctx.prevFrame),
                       client.loadHelpers(ctx.prevFrame, ctx.curFrame), helperPairs, tolerances);

  const cn::pnp::SmoothingConfig smoothing(smoothingWeights_[kZ], smoothingWeights_[kXY],
                                           smoothingWeights_[kRot], smoothingWeights_[kFocal]);
  std::vector<std::size_t> inlierIds;
  std::vector<std::size_t> helperInliers;
  const bool found = cn::pnp::runParallelRansac(
      mvp, pairs, helperPairs, fixed, smoothing, params_.maxPnPErr,
      static_cast<std::size_t>(params_.ransacIterations), params_.minInliersRatio,
      estimateFocalLength_, inlierIds, helperInliers, cn::pnp::DEFAULT_CONSENSUS_SEED,
      cn::pnp::AdaptiveStop{params_.ransacConfidence});
  std::vector<cn::pnp::PointPair> solvePairs;
  if (found) {
    solvePairs.reserve(inlierIds.size() + helperPairs.size());
    for (const std::size_t i : inlierIds) solvePairs.push_back(pairs[i]);
  } else {
    solvePairs = pairs;
  }
  solvePairs.insert(solvePairs.end(), helperPairs.begin(), helperPairs.end());

  glm::mat4 model;
  glm::mat4 solvedProjection = projection;
  cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Failed;
  if (estimateFocalLength_) {
    const auto solved = cn::pnp::solvePnPWithFocalLengthEstimation(
        solvePairs, mvp, fixed, LOSS_FUNCTIONS, tolerances, smoothing, &status);
    model = solved.first;
    result.projectionScale = solved.second;
    solvedProjection = withFocal(projection, solved.second);
  } else {
    model = cn::pnp::solvePnP(solvePairs, mvp, fixed, LOSS_FUNCTIONS, tolerances, smoothing,
                              &status);
  }
  if (status != cn::pnp::SolveStatus::Solved) {
    // The solver handed back the prediction it started from.
    result.transforms.assign(1, math::toEulerAnglesAndTranslation(model));
    return false;
  }

  const glm::mat4 toPixels = solvedProjection * view * model;
  std::vector<std::size_t> ids;
  cn::findInliers(toPixels, params_.maxPnPErr, pairs, ids);
  for (features::Feature* f : enabled) f->setInlier(false);
  for (const std::size_t i : ids) enabled[i]->setInlier(true);

  if (experimentalDataProvider_ && !estimateFocalLength_) {
    std::vector<std::size_t> solveIds;
    cn::findInliers(toPixels, params_.maxPnPErr, solvePairs, solveIds);
    std::vector<cn::pnp::PointPair> inlierPairs;
    inlierPairs.reserve(solveIds.size());
    for (const std::size_t i : solveIds) inlierPairs.push_back(solvePairs[i]);
    model = ::tracking::experimental::doExperimentalPostprocessing(
        client, *experimentalDataProvider_, ctx.curFrame, inlierPairs, LOSS_FUNCTIONS, model, view,
        solvedProjection, edgeLevels.get());
  }
  result.transforms.assign(1, math::toEulerAnglesAndTranslation(model));
  return true;
}

bool Executor::computeFaceSolution(details::ExecutionContext& ctx,
                                   const std::vector<features::Feature*>& enabled,
                                   ExecutorResult& result) const {
  ExecutorClient& client = ctx.client;
  const std::vector<bool> fixed = client.fixedDoF();
  const glm::mat4 model0 = details::predictGlobalTransform(ctx.history, fixed);
  const glm::mat4 view = client.viewMatAt(ctx.curFrame);
  const glm::mat4 projection = client.projectionMatAt(ctx.curFrame);
  const cn::scene::Mvp mvp{model0, view, glm::inverse(view), projection};

  const auto faceModel = client.faceModel();
  const double scale = faceModel->residualsWeightScaleAt(ctx.curFrame);
  const auto prevArgs = details::getPrevModelArgsList(ctx.history);
  const std::vector<rg::SurfacePoint> surfacePoints =
      features::enabledFeaturesToSurfacePoints(enabled);
  const std::vector<glm::vec2> imagePoints = features::enabledFeaturesToImagePoints(enabled);
  std::vector<rg::SurfacePoint> helperSurface;
  std::vector<glm::vec2> helperImage;
  std::vector<double> tolerances;
  ot::decomposeHelpers(client.loadHelpers(ctx.prevFrame, ctx.curFrame), helperSurface, helperImage,
                       tolerances);

  // The expression model's tracking options (identity activations and no
  // regularisation when it has none, or none of its argument count), with
  // every single-argument regularisation centred on the ramped keyframe
  // arguments.
  const mn::model::MWModel& model = faceModel->mods();
  const mn::model::HModelOptions* tracking = faceModel->trackingOptions();
  mn::model::HModelOptions options = tracking && tracking->activations.size() == model.argsCount()
                                         ? *tracking
                                         : mn::model::HModelOptions(model.argsCount());
  const std::vector<double> regInit = details::computeRegularizationInitialValue(ctx);
  for (auto& reg : options.regularizations) {
    if (reg.firstArg == reg.secondArg && reg.firstArg < regInit.size()) {
      reg.center = regInit[reg.firstArg];
    }
  }
  const mn::solver::SmoothingConfig smoothing(smoothingWeights_[kZ], smoothingWeights_[kXY],
                                              smoothingWeights_[kRot],
                                              smoothingWeights_[kFaceArgs]);
  const std::vector<std::uint64_t> fixedMods = details::fixedModsIds(*faceModel);

  // Image positions under a solved result: with the focal length the solve
  // estimated, as the rigid solve does.
  const auto toPixelsOf = [&](const ExecutorResult& solved) {
    const glm::mat4 solvedProjection = estimateFocalLength_ && solved.projectionScale > 0.0f
                                           ? withFocal(projection, solved.projectionScale)
                                           : projection;
    return solvedProjection * view * math::toMat4(solved.transforms.front());
  };

  std::vector<std::uint64_t> ids;
  // The second pass refines the first on its inliers; when it fails, the
  // first pass's result and inliers stand.
  ExecutorResult firstPass;
  std::vector<std::uint64_t> firstIds;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<rg::SurfacePoint> passSurface;
    std::vector<glm::vec2> passImage;
    if (pass == 0) {
      passSurface = surfacePoints;
      passImage = imagePoints;
    } else {
      for (const std::uint64_t i : ids) {
        passSurface.push_back(surfacePoints[i]);
        passImage.push_back(imagePoints[i]);
      }
    }
    passSurface.insert(passSurface.end(), helperSurface.begin(), helperSurface.end());
    passImage.insert(passImage.end(), helperImage.begin(), helperImage.end());
    if (pass == 1) {
      firstPass = result;
      firstIds = ids;
    }
    const bool solved = mn::solver::solveFacePnP(
        model, faceModel->modelGeometry(), options, prevArgs, scale, mvp, fixed, fixedMods,
        smoothing, estimateFocalLength_, passSurface, passImage, tolerances, result);
    if (!solved) {
      if (pass == 0) return false;  // the result holds the start values
      result = firstPass;
      ids = firstIds;
      break;
    }
    ids = mn::solver::findInliers(*faceModel, result.modelArgs, toPixelsOf(result),
                                  surfacePoints, imagePoints, 5.0 * params_.maxPnPErr);
    if (ids.size() < 5) break;
  }
  // The start keyframe's textured points, found again in this frame around
  // the solved pose, hold the pose to the keyframe's appearance, which the
  // chain of frame-to-frame steps alone lets drift: the solve is run again
  // from the solved pose on those points and every kAnchorWeight-th inlier
  // feature, the measurements weighted by sqrt(kAnchorWeight) so that they
  // keep their weight against the priors (each point then counts as much
  // as kAnchorWeight features, at a fraction of a full solve's cost); the
  // points are searched again around the new pose for the second round.
  cv::Mat_<float> image;
  if (ctx.anchors && client.loadGreyImageAt(ctx.curFrame, image)) {
    constexpr int kAnchorRounds = 2;
    constexpr std::size_t kAnchorWeight = 5;
    constexpr std::size_t kMinAnchors = 10;
    const double anchoredScale = scale * std::sqrt(double(kAnchorWeight));
    for (int round = 0; round < kAnchorRounds; ++round) {
      const glm::mat4 solvedModel = math::toMat4(result.transforms.front());
      std::vector<rg::SurfacePoint> anchorSurface;
      std::vector<glm::vec2> anchorImage;
      ctx.anchors->match(*faceModel, result.modelArgs, toPixelsOf(result), image, anchorSurface,
                         anchorImage);
      if (anchorSurface.size() < kMinAnchors) break;
      std::vector<rg::SurfacePoint> passSurface;
      std::vector<glm::vec2> passImage;
      for (std::size_t k = 0; k < ids.size(); k += kAnchorWeight) {
        passSurface.push_back(surfacePoints[ids[k]]);
        passImage.push_back(imagePoints[ids[k]]);
      }
      passSurface.insert(passSurface.end(), anchorSurface.begin(), anchorSurface.end());
      passImage.insert(passImage.end(), anchorImage.begin(), anchorImage.end());
      passSurface.insert(passSurface.end(), helperSurface.begin(), helperSurface.end());
      passImage.insert(passImage.end(), helperImage.begin(), helperImage.end());
      ExecutorResult anchored = result;
      if (!mn::solver::solveFacePnP(model, faceModel->modelGeometry(), options, prevArgs,
                                    anchoredScale,
                                    {solvedModel, view, glm::inverse(view), projection}, fixed,
                                    fixedMods, smoothing, estimateFocalLength_, passSurface,
                                    passImage, tolerances, anchored))
        break;
      result = anchored;
      ids = mn::solver::findInliers(*faceModel, result.modelArgs, toPixelsOf(result),
                                    surfacePoints, imagePoints, 5.0 * params_.maxPnPErr);
    }
  }
  for (features::Feature* f : enabled) f->setInlier(false);
  for (const std::uint64_t i : ids) enabled[i]->setInlier(true);
  return true;
}

bool Executor::computeRGSolution(details::ExecutionContext& ctx,
                                 const std::vector<features::Feature*>& enabled,
                                 ExecutorResult& result) const {
  ExecutorClient& client = ctx.client;
  const glm::mat4 view = client.viewMatAt(ctx.curFrame);
  const glm::mat4 projection = client.projectionMatAt(ctx.curFrame);
  std::vector<rg::SurfacePoint> surfacePoints = features::enabledFeaturesToSurfacePoints(enabled);
  std::vector<glm::vec2> imagePoints = features::enabledFeaturesToImagePoints(enabled);
  std::vector<double> tolerances;
  ot::decomposeHelpers(client.loadHelpers(ctx.prevFrame, ctx.curFrame), surfacePoints, imagePoints,
                       tolerances);
  const rg::SmoothingConfig smoothing(smoothingWeights_[kZ], smoothingWeights_[kXY],
                                      smoothingWeights_[kRot], smoothingWeights_[kBoneRot],
                                      smoothingWeights_[kBoneTrans]);
  rg::DecomposedTransformations start;
  for (const auto& t : ctx.history.back().transforms) start.emplace_back(t);
  const auto solved =
      rg::solveRiggedGeoPnP(client.sceneHolder(), view, projection, client.fixedDoF(),
                            surfacePoints, imagePoints, start, tolerances, smoothing);
  result.transforms.clear();
  for (const auto& t : solved.transformations) result.transforms.emplace_back(t.first, t.second);
  // The solver keeps the start pose and a share of 0 when it could not fit
  // (malformed input, nothing free, a failed or non-finite run); a fit
  // whose robust loss rejected every residual matched nothing either.
  return solved.inliersCoeff > 0.0f;
}

}  // namespace ot::tracking
