#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "adjust/edges/edge_integrals.h"
#include "solvers/pnp/point_pair.h"
#include "tracking/executor/executor_types.h"

namespace edges {
struct EdgeResponses;
namespace details {
struct Mesh;
}  // namespace details
}  // namespace edges

// Overlays of the engines' debug data, drawn over the plate in the 2D
// viewer. Every renderer copies (or shares) its data when built, never
// changes afterwards and can be drawn any number of times from the drawing
// thread. Each draw takes the model-view and the projection of the node's
// current view: projection * modelView maps an object point to the viewer's
// model coordinates (image pixels in the 2D viewer) after division by w;
// image points are in those coordinates too. Every draw opens and closes a
// ScopedOpenGlStateHandle, so the GL state after it is the state before.
namespace cn::render::debug {

// RGBA colours of tracked features: inliers, outliers and their residuals.
extern const glm::dvec4 INLIER_COLOR;
extern const glm::dvec4 OUTLIER_COLOR;
extern const glm::dvec4 RESIDUAL_COLOR;

// The 2D-3D pairs of a pose detection: per pair a residual from the image
// point to the projected object point in (0, 1, 1, 0.3), then a magenta
// cross of 5 pixels at the image point.
class DetectedFeaturesRenderer {
 public:
  explicit DetectedFeaturesRenderer(const std::vector<pnp::PointPair>& pairs);
  void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

 private:
  std::vector<pnp::PointPair> pairs_;
};

// The features a tracking run used, per frame: list i of the data belongs
// to frame firstFrame + i. Each record gets a residual from its image point
// to its projected object point in RESIDUAL_COLOR and a 5-pixel cross at the
// image point in INLIER_COLOR or OUTLIER_COLOR.
class TrackRenderer {
 public:
  using Data = ot::tracking::DebugRendererData;

  explicit TrackRenderer(const Data& data);
  // Draws the list of `frame`; nothing for a frame outside the data's range.
  void renderAt(int frame, const glm::mat4& modelView, const glm::mat4& projection) const;

 private:
  int firstFrame_;
  std::vector<std::vector<Data::Record>> frames_;
};

// Half of an edge tick from the projected sample point a and the projected
// point b one direction unit further: the vector of length 2 pixels along
// b - a. Empty when b - a has zero length (the direction lies along the view
// ray) or is not finite, so that no tick gets an infinite or NaN end.
std::optional<glm::vec2> edgeTickHalf(const glm::vec2& a, const glm::vec2& b);

// The edge responses of an edge-based pose adjustment: mesh-edge responses
// (positive magenta, negative black) and then keyframe-edge responses
// (positive red, negative blue). Copies share both parts.
class EdgeResponseRenderer {
 public:
  // One list of responses. Each is drawn as a tick of 4 pixels, line width
  // 3, across the edge at the projected sample point: along the projection
  // of the sample's direction, brightest (alpha 1) at the point and fading
  // to alpha 0 at both ends. The colour is the positive one for a response
  // r >= 0, else the negative one, every channel scaled by
  // k = (log2(255 |r| + 1) - 1) / 8: 0 at |r| = 1/255, 0.875 at |r| = 1,
  // negative (black) below 1/255. A sample whose direction projects to a
  // zero length (it lies along the view ray) or to a non-finite point has
  // no tick direction and is skipped.
  class RendererImpl {
   public:
    RendererImpl(const std::vector<edges::EdgeResponseAtPoint>& responses,
                 const glm::vec3& positiveColor, const glm::vec3& negativeColor);
    void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

   private:
    std::vector<edges::EdgeResponseAtPoint> responses_;
    glm::vec4 positiveColor_;
    glm::vec4 negativeColor_;
  };

  explicit EdgeResponseRenderer(const edges::EdgeResponses& responses);
  ~EdgeResponseRenderer();
  EdgeResponseRenderer(const EdgeResponseRenderer&) = default;
  EdgeResponseRenderer& operator=(const EdgeResponseRenderer&) = default;

  // The mesh-edge part, then the keyframe-edge part.
  void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

 private:
  boost::shared_ptr<RendererImpl> meshBased_;
  boost::shared_ptr<RendererImpl> kfBased_;
};

// The faces that the edge adjustment's view-direction precalc leaves to the
// per-pose test (face side 2) for the precalc view nearest the model-view,
// as blue (0, 0, 1, 0.7) wireframe triangles in object space. Nothing for
// an empty mesh pointer.
class IcospherePrecalcRenderer {
 public:
  explicit IcospherePrecalcRenderer(const std::shared_ptr<const edges::details::Mesh>& mesh);
  void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

 private:
  std::shared_ptr<const edges::details::Mesh> mesh_;
};

}  // namespace cn::render::debug
