/*
 * Sets up a feature at its birth and reads one frame's two analysis lists, turning a loading
 * failure into the run's own exception so that callers handle a single error type.
 */
#include "tracking/executor/feature.h"

#include <cstdio>
#include <string>

#include "tracking/executor/executor_types.h"

namespace ot::tracking::features {

// The previous point starts equal to the current one, so a newborn shows no motion until
// setImagePoint() runs.
Feature::Feature(std::uint32_t globalId, const std::size_t& faceId, const glm::vec2& imagePoint,
                 const glm::vec3& objectPoint, const rg::SurfacePoint& surfacePoint, bool inlier,
                 bool enabled, bool tracked, float quality,
                 const ot::precalc::FlowQuality& flowQuality, float initialReprErr)
    : globalId_(globalId),
      faceId_(faceId),
      imagePoint_(imagePoint),
      prevImagePoint_(imagePoint),
      surfacePoint_(surfacePoint),
      objectPoint_(objectPoint),
      inlier_(inlier),
      enabled_(enabled),
      tracked_(tracked),
      quality_(quality),
      flowQuality_(flowQuality),
      initialReprErr_(initialReprErr) {}

FeatureInfoLists loadFeatureInfoLists(const ot::precalc::Loader& loader, double frame,
                                      bool forward) {
  FeatureInfoLists lists;
  try {
    lists.against = loader.load(frame, !forward);
    lists.along = loader.load(frame, forward);
  } catch (const ot::precalc::LoadingException& e) {
    char number[64];
    // Without decimals, frame 12.0 reads "12" in the message, where std::to_string on a double
    // would give "12.000000".
    std::snprintf(number, sizeof number, "%.0f", frame);
    throw details::ExecutionException(std::string("Analysis file for frame ") + number +
                                      " can't be loaded.\nWith error: " + e.what());
  }
  return lists;
}

}  // namespace ot::tracking::features
