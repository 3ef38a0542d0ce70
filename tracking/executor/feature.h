#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/surface_point.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::tracking::features {

// One analysed point followed during a tracking run. Born at one frame,
// where its image point was unprojected onto the posed geometry: that gives
// its fixed anchor (surface point, and the 3D point in the geometry's own
// coordinates, before the pose's model matrix). The analysis id (globalId)
// identifies it in every later frame's analysis list. Features are kept by
// value in the run's vectors; selections (std::vector<Feature*>) point into
// them and stay valid while the vectors do not grow.
class Feature {
 public:
  Feature(std::uint32_t globalId, const std::size_t& faceId, const glm::vec2& imagePoint,
          const glm::vec3& objectPoint, const rg::SurfacePoint& surfacePoint, bool inlier,
          bool enabled, bool tracked, float quality, const ot::precalc::FlowQuality& flowQuality,
          float initialReprErr);

  // The previous image point takes the current one, which becomes p.
  void setImagePoint(const glm::vec2& p) {
    prevImagePoint_ = imagePoint_;
    imagePoint_ = p;
  }
  void setInlier(bool v) { inlier_ = v; }
  void setEnabled(bool v) { enabled_ = v; }
  void setTracked(bool v) { tracked_ = v; }
  void setFlowQuality(const ot::precalc::FlowQuality& q) { flowQuality_ = q; }

  std::uint32_t globalId() const { return globalId_; }
  const std::size_t& faceId() const { return faceId_; }
  // Pixels, in the frame processed last and in the one before it.
  const glm::vec2& imagePoint() const { return imagePoint_; }
  const glm::vec2& prevImagePoint() const { return prevImagePoint_; }
  const glm::vec3& objectPoint() const { return objectPoint_; }
  const rg::SurfacePoint& surfacePoint() const { return surfacePoint_; }
  bool inlier() const { return inlier_; }
  bool enabled() const { return enabled_; }
  bool tracked() const { return tracked_; }
  // Corner quality (minimum eigenvalue) at birth.
  float quality() const { return quality_; }
  const ot::precalc::FlowQuality& flowQuality() const { return flowQuality_; }
  // Reprojection error carried from birth (0 at keyframes), pixels.
  float initialReprErr() const { return initialReprErr_; }

 private:
  std::uint32_t globalId_;
  std::size_t faceId_;
  glm::vec2 imagePoint_;
  glm::vec2 prevImagePoint_;
  rg::SurfacePoint surfacePoint_;
  glm::vec3 objectPoint_;
  bool inlier_;
  bool enabled_;
  bool tracked_;
  float quality_;
  ot::precalc::FlowQuality flowQuality_;
  float initialReprErr_;
};

// The two analysis lists of one frame, each sorted by id: `along` from the
// pass running in the tracking direction, `against` from the other.
struct FeatureInfoLists {
  std::vector<ot::precalc::FeatureInfo> along;
  std::vector<ot::precalc::FeatureInfo> against;
};

// Reads a frame's lists (against first, then along). A LoadingException
// becomes an ExecutionException "Analysis file for frame <n> can't be
// loaded.\nWith error: <text>".
FeatureInfoLists loadFeatureInfoLists(const ot::precalc::Loader& loader, double frame,
                                      bool forward);

}  // namespace ot::tracking::features
