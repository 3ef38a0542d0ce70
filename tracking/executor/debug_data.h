#pragma once

#include <vector>

#include "tracking/executor/executor_types.h"
#include "tracking/executor/feature.h"

namespace rg {
class Geo;
}  // namespace rg

namespace ot::tracking::details {

// Collects, per frame of a run, the features used there (see
// DebugRendererData). Frames outside [min(a, b), max(a, b)] are ignored.
class DebugRendererDataCollector {
 public:
  using DebugRendererData = ot::tracking::DebugRendererData;

  DebugRendererDataCollector(int a, int b);

  // Appends one record per feature: its anchor resolved on `geo` ((0, 0, 0)
  // when it does not resolve), its image point and its inlier flag.
  void addEnabledFeaturesAt(int frame, const rg::Geo& geo,
                            const std::vector<features::Feature*>& features);
  DebugRendererData data() const;
  bool areFeaturesAddedAt(int frame) const;
  int toIdx(int frame) const { return frame - firstFrame_; }

 private:
  int firstFrame_;
  int lastFrame_;
  std::vector<std::vector<DebugRendererData::Record>> frames_;
};

TrackingResult createTrackingResult(bool completed, const DebugRendererDataCollector* collector);

}  // namespace ot::tracking::details
