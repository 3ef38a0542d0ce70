#pragma once

#include <cstddef>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "core/utils/drawing_disabler.h"
#include "host/render/render2d_i.h"
#include "host/render/renderable_geo.h"
#include "host/render/wireframe_density_handle.h"
#include "host/render/wireframe_render.h"
#include "ndk/Box.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
class ViewerContext;
}  // namespace DD::Image

namespace cn::render {

// The six render warnings' conditions for one view. box: the object-space
// bounding box of the geometry; projection, model and view at the UI
// frame; geoSize the geometry handle's size estimate. See
// Render2d::processRenderWarnings.
struct RenderWarningConditions {
  bool zeroNear = false;       // |near| < 0.001
  bool planesOrder = false;    // near end deeper than far end
  bool clippedByNear = false;  // far end's depth < -1
  bool clippedByFar = false;   // near end's depth > 1
  bool zFighting = false;      // |far depth - near depth| < 1e-6
  bool modelSize = false;      // geoSize > 2,000,000
};

// The conditions: the box's bounding sphere (centre, half diagonal r) is
// put on the view axis at the centre's camera depth z; its far (z - r)
// and near (z + r) ends are projected to normalised depth when in front
// of the camera, and otherwise count as the lowest float. near =
// P[3][2] / (P[2][2] - 1). Comparisons that meet NaN are false.
RenderWarningConditions renderWarningConditions(const DD::Image::Box3& box,
                                                const glm::mat4& projection, const glm::mat4& model,
                                                const glm::mat4& view, std::size_t geoSize);

}  // namespace cn::render

// The component through which a node draws its posed geometry as a
// wireframe over the plate in the host's 2D viewer: display lists and
// bounding box of the geometry, wireframe density, rendering and motion
// blur parameters and their knobs, the viewer's draw handles, the node's
// extra render passes and six render warnings in the node's warning panel.
// It reaches its node only through Render2dI. Host UI and drawing thread.
class Render2d {
 public:
  // restartDensityOnGeometryChange goes to the density handle.
  Render2d(const boost::shared_ptr<Render2dI>& node, bool restartDensityOnGeometryChange);
  ~Render2d();
  Render2d(const Render2d&) = delete;
  Render2d& operator=(const Render2d&) = delete;

  void addExtraRenderPass(const boost::function0<void>& pass);

  // Knob sections; the node chooses which and where.
  void processRenderSetupKnobs(DD::Image::Knob_Closure& f, bool withMotionBlur);
  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  void processCenteringViewKnobs(DD::Image::Knob_Closure& f);

  bool knob_changed(DD::Image::Knob* knob);
  // Called by the node while it is the active instance.
  void build_handles(DD::Image::ViewerContext* viewer);

  // While a returned guard lives, nothing is registered or drawn.
  cn::DrawingDisabler disableWireframeDrawing() { return cn::DrawingDisabler(m_disableCounter); }
  // The geometry's object-space box (refreshed first); empty without points.
  DD::Image::Box3 transformedGeoBBox();
  // The geometry, refreshed, drawn in the caller's GL state.
  void renderInputGeo();
  bool backFaceCulling() const { return m_renderingParams.backFaceCulling; }

  void setBoneAffectionsColorKnobVisibility();
  void drawAffectionsDrawingKnobsEnabled(const rg::SceneHolder& scene);

  // Keeps the six render warnings of the node's panel up to date.
  void processRenderWarnings();

  // For the node's other components and tests.
  const cn::render::WireframeRenderingParams& renderingParams() const { return m_renderingParams; }
  cn::render::WireframeRenderingParams& renderingParams() { return m_renderingParams; }
  cn::render::MotionBlurParams& motionBlurParams() { return m_motionBlurParams; }
  const cn::render::RenderableGeoHandle& geometryHandle() const { return m_geoHandle; }
  const cn::render::WireframeDensityHandle& densityHandle() const { return m_density; }
  bool prepared() const { return m_prepared; }
  bool centerView() const { return m_centerView; }

 private:
  class RenderableGeoHandleAdapter;
  class CachedBoundingBoxAdapter;
  friend class RenderableGeoHandleAdapter;

  static void drawWireframeCaller(void* data, DD::Image::Node* node, DD::Image::ViewerContext* ctx);
  static void doExtraRenderPassCaller(void* data, DD::Image::Node* node,
                                      DD::Image::ViewerContext* ctx);
  // Runs f; a failure goes to the node's drawingFailed. False then.
  template <typename F>
  bool guarded(F&& f);
  void panToGeometry(DD::Image::ViewerContext* viewer);
  void drawWireframe(DD::Image::ViewerContext* viewer);
  void doExtraRenderPass(DD::Image::ViewerContext* viewer);
  void prepareForDrawing(DD::Image::ViewerContext* viewer);
  double frame() const;

  boost::shared_ptr<Render2dI> m_node;
  boost::shared_ptr<RenderableGeoHandleAdapter> m_geoAdapter;
  cn::render::RenderableGeoHandle m_geoHandle;
  boost::shared_ptr<CachedBoundingBoxAdapter> m_boxAdapter;
  cn::render::CachedBoundingBox m_boundingBox;
  cn::render::WireframeDensityHandle m_density;
  cn::render::WireframeRenderingParams m_renderingParams;
  cn::render::MotionBlurParams m_motionBlurParams;
  std::size_t m_disableCounter = 0;
  DD::Image::Knob* m_boneColorKnob = nullptr;
  float m_boneColor[3] = {1.0f, 0.0f, 1.0f};
  DD::Image::Knob* m_boneDrawingKnob = nullptr;
  int m_bonePaintingMode = 1;  // 0 two colors, 1 depth rainbow, 2 rainbow, 3 disabled
  bool m_centerView = false;
  std::vector<boost::function0<void>> m_extraRenderPasses;
  bool m_prepared = false;
};
