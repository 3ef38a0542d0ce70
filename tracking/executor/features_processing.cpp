/*
 * Carries features through a tracking run, from birth at the keyframes to the choice of those that
 * support each frame's pose. Before a pose is solved, the features take their new image points
 * from the frame's analysis lists, then are filtered and thinned. After it, the object is rendered
 * at the solved pose, the frame features are checked against that render, and new ones are born
 * from ids not yet known. The execution context holds what passes between these steps: the feature
 * vectors, the known ids and the last render. The id lists must be sorted, as the merging, set
 * difference and searches depend on it.
 */
#include "tracking/executor/features_processing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/face_box_tree_cache.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "tracking/executor/execution_context.h"
#include "tracking/executor/feature_checkers.h"
#include "tracking/executor/feature_thinning.h"

namespace ot::tracking::features {
namespace {

using InfoIt = std::vector<ot::precalc::FeatureInfo>::const_iterator;

// std::lower_bound over [hint, end) by id, galloping from the hint (steps
// 1, 2, 4, ... then a binary search in the last step): the same position
// as a plain lower_bound when every record before the hint has a smaller
// id, in O(log d) for a distance d from the hint, so a walk of ascending
// ids through the list costs about one step per record.
InfoIt lowerBoundFrom(InfoIt hint, InfoIt end, std::uint32_t id) {
  // With ids 1 to 20 and the hint at the front, a search for 10 moves low to positions 1, 3 and 7,
  // stops at id 16 and searches only positions 7 to 15. The distance to the end is tested before
  // each read, so the gallop can't run past the list.
  std::ptrdiff_t step = 1;
  InfoIt low = hint;
  while (end - low > step && (low + step)->id < id) {
    low += step;
    step *= 2;
  }
  const InfoIt high = end - low > step ? low + step + 1 : end;
  return std::lower_bound(
      low, high, id,
      [](const ot::precalc::FeatureInfo& info, std::uint32_t value) { return info.id < value; });
}

bool idLess(const ot::precalc::FeatureInfo& a, const ot::precalc::FeatureInfo& b) {
  return a.id < b.id;
}

std::vector<Feature*> enabledOf(std::vector<Feature>& features) {
  std::vector<Feature*> out;
  for (Feature& f : features) {
    if (f.enabled()) out.push_back(&f);
  }
  return out;
}

void appendInliers(const std::vector<Feature*>& from, std::vector<Feature*>& to) {
  for (Feature* f : from) {
    if (f->inlier()) to.push_back(f);
  }
}

}  // namespace

FeaturesProcessing::FeaturesProcessing(const details::ExecutionParams& params,
                                       const ot::precalc::Loader& loader,
                                       const rg::FaceIdSet& ignoredFaces, bool cullBackFaces)
    : params_(params),
      ignoredFaces_(ignoredFaces),
      loader_(loader),
      cullBackFaces_(cullBackFaces) {}

FeatureInfoLists FeaturesProcessing::loadFeatureInfoLists(double frame, bool forward) const {
  return features::loadFeatureInfoLists(loader_, frame, forward);
}

void FeaturesProcessing::detectFeatures(const rg::Geo& geo, const cn::scene::Geometer& geometer,
                                        const std::vector<ot::precalc::FeatureInfo>& infos,
                                        std::vector<Feature>& out,
                                        std::vector<std::uint32_t>& knownIds,
                                        float initialReprErr) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(infos.size());
  for (const auto& info : infos) ids.push_back(info.id);
  std::vector<std::uint32_t> newIds;
  // Both inputs must be ascending: ids 3, 5, 8 with 5 known leave 3 and 8.
  std::set_difference(ids.begin(), ids.end(), knownIds.begin(), knownIds.end(),
                      std::back_inserter(newIds));
  // All of the list's ids become known, including those rejected below, so a point that misses the
  // object is not tried again at the next call with this list. An id that drops out of the list is
  // forgotten here and counts as new when it returns.
  knownIds = ids;

  auto it = infos.begin();
  // New ids come in the order of infos, so one forward walk finds all their records.
  for (const std::uint32_t id : newIds) {
    while (it != infos.end() && it->id != id) ++it;
    if (it == infos.end()) break;  // only for lists out of order
    glm::vec3 point(0.0f);
    rg::SurfacePoint surfacePoint;
    const glm::vec2 position(it->x, it->y);
    const std::size_t face = geometer.unproject(position, &point, &surfacePoint);
    if (face != cn::scene::Geometer::kNoFace && !ignoredFaces_.contains(face)) {
      // A newborn is an inlier but neither enabled nor tracked: it takes no part in a solution
      // until trackFeatures() finds its id in a list and switches it on.
      out.emplace_back(id, face, position, point, surfacePoint, true, false, false, it->quality,
                       it->flowQuality, initialReprErr);
    }
  }
}

void FeaturesProcessing::detectFrameFeatures(
    ExecutorClient& client, cn::render::IdsRenderer& renderer, int frame,
    const std::vector<std::pair<glm::vec3, glm::vec3>>& transforms, const FeatureInfoLists& lists,
    std::vector<Feature>& out, std::vector<std::uint32_t>& alongKnownIds,
    std::vector<std::uint32_t>& againstKnownIds, cn::scene::FaceBoxTreeCache* faceTrees) const {
  const glm::mat4 view = client.viewMatAt(frame);
  const glm::mat4 projection = client.projectionMatAt(frame);
  const glm::mat4 model = transforms.empty() ? glm::mat4(1.0f) : math::toMat4(transforms.front());
  const rg::Geo& geo = client.transformedGeoAt(frame);
  // The render has to come first, because the geometer below works from the id image it leaves in
  // the renderer.
  renderer.render(geo, view * model, projection, cullBackFaces_);
  const cn::scene::Mvp mvp{model, view, glm::inverse(view), projection};
  const cn::scene::IdsMaskGeometer geometer(geo, mvp, renderer.ids,
                                            faceTrees ? faceTrees->treeFor(geo) : nullptr);
  // Both lists append to the same vector but have separate known ids, so an id present in both can
  // be born twice.
  detectFeatures(geo, geometer, lists.along, out, alongKnownIds, 0.0f);
  detectFeatures(geo, geometer, lists.against, out, againstKnownIds, 0.0f);
}

void FeaturesProcessing::detectKeyFrameFeatures(
    details::ExecutionContext& ctx, int from, int to,
    const std::vector<std::pair<glm::vec3, glm::vec3>>& fromTransforms,
    const std::vector<std::pair<glm::vec3, glm::vec3>>& toTransforms, bool toIsKeyFrame,
    bool splitSharedIds) const {
  const bool forward = from < to;
  std::vector<std::uint32_t> scratch;
  FeatureInfoLists listsTo;
  if (toIsKeyFrame) {
    // The end frame's lists are read before the start frame's births because, with splitSharedIds,
    // their against ids decide which features the start frame leaves out.
    listsTo = loadFeatureInfoLists(to, forward);
    if (splitSharedIds) {
      for (const auto& info : listsTo.against) scratch.push_back(info.id);
    }
  }
  const FeatureInfoLists listsFrom = loadFeatureInfoLists(from, forward);
  detectFrameFeatures(ctx.client, ctx.idsRenderer, from, fromTransforms, listsFrom,
                      ctx.startKeyFeatures, ctx.alongIds, scratch, &ctx.faceTrees);
  if (toIsKeyFrame) {
    // The end frame's along births skip the ids seen along at the start frame. The call below then
    // replaces againstIds with the end frame's along ids, or with nothing when that list has been
    // cleared.
    ctx.againstIds = ctx.alongIds;
    // Take against ids 4, 7 at the start frame and 7, 9 at the end. With splitSharedIds the start
    // frame may bear 4 and the end frame 7 and 9. Otherwise the start frame may bear 4 and 7,
    // scratch then holds those two, and only 9 is left for the end frame.
    if (splitSharedIds) {
      scratch.clear();
    } else {
      listsTo.along.clear();
    }
    // A renderer of its own leaves the start frame's render in the context, where the first
    // thinning reads its touched box.
    cn::render::IdsRenderer endRenderer(ctx.idsRenderer.width(), ctx.idsRenderer.height());
    detectFrameFeatures(ctx.client, endRenderer, to, toTransforms, listsTo, ctx.endKeyFeatures,
                        ctx.againstIds, scratch, &ctx.faceTrees);
  }
}

void FeaturesProcessing::trackFeatures(const std::vector<ot::precalc::FeatureInfo>& infos,
                                       std::vector<Feature>& features) const {
  // Features mostly come in ascending id order (births append in id
  // order): each search starts where the previous one ended, and from the
  // front when an id is smaller than the previous one.
  InfoIt hint = infos.begin();
  std::uint32_t previousId = 0;
  for (Feature& f : features) {
    // Ids fall back where along births are followed by against births. The search needs every
    // record before the hint to have a smaller id, so it would miss records without this restart.
    if (f.globalId() < previousId) hint = infos.begin();
    previousId = f.globalId();
    const auto it = lowerBoundFrom(hint, infos.end(), f.globalId());
    hint = it;
    if (it == infos.end() || it->id != f.globalId()) {
      // A lost feature keeps its last image point and stays in the vector, so it can resume if its
      // id returns.
      f.setEnabled(false);
      f.setTracked(false);
      continue;
    }
    // Only a newborn or a returning feature is enabled. One that a filter disabled while it was
    // tracked keeps its tracked flag, so finding it again doesn't undo the filter.
    if (!f.tracked()) {
      f.setEnabled(true);
      f.setTracked(true);
    }
    f.setImagePoint(glm::vec2(it->x, it->y));
    f.setFlowQuality(it->flowQuality);
  }
}

void FeaturesProcessing::filterByFlowQuality(std::vector<Feature>& features) const {
  // The checker is built before filter() disables anything, so its limits rest on all features
  // enabled at this point.
  filter(features, FlowQualityFeatureChecker(features, params_.flowQualityQuantile),
         kMinFilterCount);
}

void FeaturesProcessing::filterFeaturesByError(const rg::Geo& geo, const glm::mat4& toPixels,
                                               std::vector<Feature>& features) const {
  filter(features, ErrorFeatureChecker(geo, toPixels, params_.maxFilterErr), kMinFilterCount);
}

void FeaturesProcessing::preProcessFeatures(
    details::ExecutionContext& ctx, std::vector<Feature>& features,
    const std::vector<ot::precalc::FeatureInfo>& infos) const {
  // Tracking comes first, since the filters read the new positions and flow quality. Thinning
  // comes last so that it counts only what they left.
  trackFeatures(infos, features);
  {
    cv::Mat_<float> mask;
    bool inverted = false;
    if (ctx.client.loadMaskAt(ctx.curFrame, mask, inverted)) {
      filter(features, MaskFeatureChecker(mask, inverted), kMinFilterCount);
    }
  }
  // Zero skips the test altogether; running it at rank 0 would still reject features whose flow
  // quality is not marked tracked.
  if (!(params_.flowQualityQuantile == 0.0f)) filterByFlowQuality(features);
  // The touched box comes from the last render, before this frame's pose is known, which is why
  // thinning compares it with the previous image points.
  thinFeatures(enabledOf(features), ctx.idsRenderer.touched);
}

void FeaturesProcessing::processFeaturesBeforeSolution(details::ExecutionContext& ctx) const {
  const FeatureInfoLists& lists = ctx.featureInfoLists;
  std::vector<ot::precalc::FeatureInfo> merged;
  merged.reserve(lists.along.size() + lists.against.size());
  // std::merge is stable: on equal ids the along record comes first.
  std::merge(lists.along.begin(), lists.along.end(), lists.against.begin(), lists.against.end(),
             std::back_inserter(merged), idLess);
  preProcessFeatures(ctx, ctx.startKeyFeatures, merged);
  preProcessFeatures(ctx, ctx.endKeyFeatures, merged);
  // Frame features are looked up in the along list only, the list they are born from after each
  // solution.
  preProcessFeatures(ctx, ctx.frameFeatures, lists.along);
}

void FeaturesProcessing::postProcessFeatures(details::ExecutionContext& ctx,
                                             const cn::scene::Geometer& geometer,
                                             std::vector<Feature>& features,
                                             const glm::mat4& toPixels, const rg::Geo& geo) const {
  if (params_.filterByError) filterFeaturesByError(geo, toPixels, features);
  filter(features, OnObjectFeatureChecker(geometer), kMinFilterCount);
  // The checker's matrix and geometry must be those of the renderer's last render, or its depth
  // comparison would mix two poses.
  filter(features, VisibilityFeatureChecker(ctx.idsRenderer, geo, toPixels), kMinFilterCount);
}

void FeaturesProcessing::processFeaturesAfterSolution(details::ExecutionContext& ctx,
                                                      const cn::scene::Mvp& mvp,
                                                      float medianReprErr) const {
  const glm::mat4 modelView = mvp.view * mvp.model;
  const glm::mat4 toPixels = mvp.projection * modelView;
  const rg::Geo& geo = ctx.client.transformedGeoAt(ctx.curFrame);
  // This replaces the previous frame's render; the checks and births below and the next frame's
  // thinning all use it.
  ctx.idsRenderer.render(geo, modelView, mvp.projection, cullBackFaces_);
  const cn::scene::IdsMaskGeometer geometer(geo, mvp, ctx.idsRenderer.ids, ctx.faceTrees.treeFor(geo));
  postProcessFeatures(ctx, geometer, ctx.frameFeatures, toPixels, geo);
  std::vector<std::uint32_t> known;
  known.reserve(ctx.alongIds.size() + ctx.againstIds.size());
  // Ids known from either list are not born again: along 2, 5 and against 5, 9 merge to 2, 5, 5,
  // 9, so a list 5, 6, 9 bears only 6. Repeats do no harm to the set difference. alongIds then
  // becomes the new list, while againstIds stays as it is and goes on excluding its ids.
  std::merge(ctx.alongIds.begin(), ctx.alongIds.end(), ctx.againstIds.begin(), ctx.againstIds.end(),
             std::back_inserter(known));
  ctx.alongIds = std::move(known);
  // Newborns are anchored with the solved pose, so they carry its median error as their starting
  // error.
  detectFeatures(geo, geometer, ctx.featureInfoLists.along, ctx.frameFeatures, ctx.alongIds,
                 medianReprErr);
}

float FeaturesProcessing::computeMedianReprErr(details::ExecutionContext& ctx,
                                               const glm::mat4& toPixels) const {
  std::vector<Feature*> pool;
  appendInliers(enabledOf(ctx.startKeyFeatures), pool);
  appendInliers(enabledOf(ctx.endKeyFeatures), pool);
  // Frame features join only when the keyframe inliers are four or fewer, since their anchors rest
  // on solved poses.
  if (pool.size() <= 4) appendInliers(enabledOf(ctx.frameFeatures), pool);
  const rg::Geo& geo = ctx.client.transformedGeoAt(ctx.curFrame);
  std::vector<float> values;
  values.reserve(pool.size());
  for (const Feature* f : pool) {
    glm::vec3 p;
    if (!rg::getSurfacePoint(geo, f->surfacePoint(), p)) continue;
    const glm::vec3 q = math::transform(p, toPixels);
    const glm::vec2 d = glm::vec2(q) - f->imagePoint();
    // Adding the error from birth keeps a frame feature from looking better than the pose that
    // anchored it.
    values.push_back(std::sqrt(d.x * d.x + d.y * d.y) + f->initialReprErr());
  }
  // With too few values for a median, the filter's error limit stands in.
  if (values.size() < kMinSolveFeatures) return params_.maxFilterErr;
  // For an even count this is the upper of the two middle values: of six, the fourth smallest.
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// The pointers lead into the context's vectors, so births that make a vector grow can invalidate
// them.
std::vector<Feature*> getEnabledFeatures(details::ExecutionContext& ctx) {
  std::vector<Feature*> out = enabledOf(ctx.startKeyFeatures);
  for (Feature* f : enabledOf(ctx.endKeyFeatures)) out.push_back(f);
  for (Feature* f : enabledOf(ctx.frameFeatures)) out.push_back(f);
  return out;
}

std::vector<Feature*> getAllFeatures(std::vector<Feature>::iterator begin,
                                     std::vector<Feature>::iterator end) {
  std::vector<Feature*> out;
  for (auto it = begin; it != end; ++it) out.push_back(&*it);
  return out;
}

// The enabled flag is not tested here; the caller passes a selection already made. Order is kept,
// so entry i matches entry i of enabledFeaturesToSurfacePoints() for the same list.
std::vector<glm::vec2> enabledFeaturesToImagePoints(const std::vector<Feature*>& features) {
  std::vector<glm::vec2> out;
  out.reserve(features.size());
  for (const Feature* f : features) out.push_back(f->imagePoint());
  return out;
}

std::vector<rg::SurfacePoint> enabledFeaturesToSurfacePoints(
    const std::vector<Feature*>& features) {
  std::vector<rg::SurfacePoint> out;
  out.reserve(features.size());
  for (const Feature* f : features) out.push_back(f->surfacePoint());
  return out;
}

void checkEnabledFeatures(int frame, const std::vector<Feature*>& features) {
  // The size of the list is what counts, so it should hold enabled features only.
  if (features.size() >= FeaturesProcessing::kMinSolveFeatures) return;
  throw details::FeaturesRunOut(
      frame, "There is not enougth features to track the object from frame " + std::to_string(frame) +
      ". Possibly the object is too small or the filtering is too strong");
}

}  // namespace ot::tracking::features
