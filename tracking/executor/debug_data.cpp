/*
 * Gathers the features used at each frame of a run into per-frame lists, which
 * createTrackingResult copies into the run's result. The lists are allocated at the first frame
 * added, so a collector that got none hands out an empty set.
 */
#include "tracking/executor/debug_data.h"

#include <algorithm>

#include "core/geo/surface_point.h"

namespace ot::tracking::details {

// The ends may come in either order, as for a backward run: 20 and 10 give slots for 10 to 20.
DebugRendererDataCollector::DebugRendererDataCollector(int a, int b)
    : firstFrame_(std::min(a, b)), lastFrame_(std::max(a, b)) {}

void DebugRendererDataCollector::addEnabledFeaturesAt(
    int frame, const rg::Geo& geo, const std::vector<features::Feature*>& features) {
  if (frame < firstFrame_ || frame > lastFrame_) return;
  if (frames_.empty()) {
    // Widened before subtracting, since the span of two ints can overflow an int.
    frames_.resize(static_cast<std::size_t>(static_cast<long long>(lastFrame_) - firstFrame_ + 1));
  }
  auto& list = frames_[static_cast<std::size_t>(static_cast<long long>(frame) - firstFrame_)];
  for (const features::Feature* f : features) {
    glm::vec3 p(0.0f);
    rg::getSurfacePoint(geo, f->surfacePoint(), p);
    list.emplace_back(p, f->imagePoint(), f->inlier());
  }
}

DebugRendererData DebugRendererDataCollector::data() const {
  DebugRendererData d;
  d.firstFrame = firstFrame_;
  d.frames = frames_;
  return d;
}

// Also false for a frame that was added with no features.
bool DebugRendererDataCollector::areFeaturesAddedAt(int frame) const {
  if (frames_.empty() || frame < firstFrame_ || frame > lastFrame_) return false;
  return !frames_[static_cast<std::size_t>(static_cast<long long>(frame) - firstFrame_)].empty();
}

// Without a collector, debugData keeps its default.
TrackingResult createTrackingResult(bool completed, const DebugRendererDataCollector* collector) {
  TrackingResult r;
  r.completed = completed;
  if (collector) r.debugData = collector->data();
  return r;
}

}  // namespace ot::tracking::details
