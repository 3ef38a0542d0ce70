/*
 * Draws a node's posed geometry as a wireframe in the host's 2D viewer and reports camera and
 * model problems. build_handles registers two static callbacks and clears m_prepared; the next
 * DRAW_LINES pass refreshes caches and warnings through prepareForDrawing, and later passes reuse
 * them. The two adapters let the caches ask the node for hashes and geometry at the current frame.
 * Both callbacks and the panning step run inside guarded, which turns an exception into a node
 * error and drops the caches. Knob methods bind panel controls straight to the members that
 * drawing reads.
 */
#include "host/render/render2d.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/rigged/bone_colors.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/ViewerContext.h"

namespace cn::render {
namespace {

// Applies the matrix and the perspective divide. A point with w = 0 is not caught here and gives
// an infinite or NaN result.
glm::vec3 transformPoint(const glm::vec3& p, const glm::mat4& m) {
  const glm::vec4 h = m * glm::vec4(p, 1.0f);
  return glm::vec3(h) / h.w;
}

}  // namespace

// Only depth along the view axis is judged: the centre's sideways position is dropped, so geometry
// past the left or right edge of the view raises nothing.
RenderWarningConditions renderWarningConditions(const DD::Image::Box3& box,
                                                const glm::mat4& projection, const glm::mat4& model,
                                                const glm::mat4& view, std::size_t geoSize) {
  const glm::vec3 lo(box.min().x, box.min().y, box.min().z);
  const glm::vec3 hi(box.max().x, box.max().y, box.max().z);
  const float r = glm::length(hi - lo) * 0.5f;
  const glm::vec3 centre = (lo + hi) * 0.5f;
  const float z = transformPoint(centre, view * model).z;
  const float lowest = std::numeric_limits<float>::lowest();
  // The camera looks along -z, so a perspective w is -z, and at or behind the camera the projected
  // depth would mislead. With z = -10 and r = 2 the ends lie at -12 and -8 and both are projected;
  // with r = 11 the near end is at +1 and counts as lowest.
  const float farDepth =
      z - r < 0.0f ? transformPoint(glm::vec3(0.0f, 0.0f, z - r), projection).z : lowest;
  const float nearDepth =
      z + r < 0.0f ? transformPoint(glm::vec3(0.0f, 0.0f, z + r), projection).z : lowest;
  // Solves the near distance back out of an OpenGL perspective matrix. For near 1 and far 3,
  // P[2][2] is -2 and P[3][2] is -3, which gives -3 / -3 = 1.
  const float near = projection[3][2] / (projection[2][2] - 1.0f);

  RenderWarningConditions c;
  c.zeroNear = std::fabs(near) < 0.001f;
  // Depth normally grows with distance. With the planes swapped (near 3, far 1), ends at -1.5 and
  // -2.5 project to 0 and -0.8, so the near end comes out deeper.
  c.planesOrder = nearDepth > farDepth;
  // If even the farthest end lies before the near plane, the whole sphere does. Geometry wholly
  // behind the camera lands here too, because its far end is the lowest float.
  c.clippedByNear = farDepth < -1.0f;
  c.clippedByFar = nearDepth > 1.0f;
  // A tiny near plane squeezes depths together: with near 0.00001 and a very distant far plane,
  // ends at -8 and -12 differ by only about 0.0000008.
  c.zFighting = std::fabs(farDepth - nearDepth) < 0.000001f;
  c.modelSize = geoSize > 2000000u;
  return c;
}

}  // namespace cn::render

namespace {

// The menu index is stored in m_bonePaintingMode, and genPointColors casts 0 to 2 straight to
// rg::PaintingMode, so the order must match that enumeration. The nullptr ends the list.
const char* const kBonePaintingModes[] = {"two colors", "depth rainbow", "rainbow", "disabled",
                                          nullptr};
const char* const kShutterOffsets[] = {"centered", "start", "end", "custom", nullptr};

// The next two masks contain all bits of this one: 0x6100 adds 0x2000 and 0x4102 adds 0x0002.
constexpr DD::Image::Knob::FlagMask kNoAnimNoRerender = 0x4100;
constexpr DD::Image::Knob::FlagMask kEndLine = 0x6100;
constexpr DD::Image::Knob::FlagMask kSlider = 0x4102;
constexpr int kDrawAllPasses = 16;

}  // namespace

// Supplies m_geoHandle with geometry and point colours, each beside a hash of what it depends on.
// The owner holds this adapter, so a plain pointer back is enough.
class Render2d::RenderableGeoHandleAdapter : public cn::render::RenderableGeoHandleI {
 public:
  explicit RenderableGeoHandleAdapter(Render2d* owner) : m_owner(owner) {}
  DD::Image::Hash singleGeometryHash() override {
    return m_owner->m_node->singleGeometryHashAt(m_owner->frame());
  }
  const rg::Geo& transformedGeo() override {
    return m_owner->m_node->transformedGeoAt(m_owner->frame());
  }
  // Covers the panel values that genPointColors reads. A new one used there must be appended here
  // too, or colours cached under this hash would go stale.
  DD::Image::Hash pointColorsHash() override {
    DD::Image::Hash hash;
    const glm::vec4& c = m_owner->m_renderingParams.color;
    hash.append(c.r);
    hash.append(c.g);
    hash.append(c.b);
    hash.append(c.a);
    for (float v : m_owner->m_boneColor) hash.append(v);
    hash.append(m_owner->m_bonePaintingMode);
    return hash;
  }
  boost::optional<std::vector<glm::vec4>> genPointColors() override {
    const rg::RiggedGeo* rigged = m_owner->m_node->riggedGeo();
    const int mode = m_owner->m_bonePaintingMode;
    // No per-point colours without bones or in mode 3 (disabled). The range test also keeps the
    // cast below within the three painting modes.
    if (!rigged || rigged->bonesCount() == 0 || mode < 0 || mode > 2) return boost::none;
    const glm::vec4& c = m_owner->m_renderingParams.color;
    const glm::vec3 bone(m_owner->m_boneColor[0], m_owner->m_boneColor[1], m_owner->m_boneColor[2]);
    const std::vector<glm::vec3> rgb = rg::generateAffectionsBasedColors(
        *rigged, static_cast<rg::PaintingMode>(mode), glm::vec3(c), bone);
    std::vector<glm::vec4> rgba;
    rgba.reserve(rgb.size());
    // The generated colours have no opacity of their own, so each point takes the alpha of the
    // wireframe colour.
    for (const glm::vec3& p : rgb) rgba.emplace_back(p, c.a);
    return rgba;
  }

 private:
  Render2d* m_owner;
};

// Offers no colour hash, since the box depends on the geometry alone and repainting must not force
// a new one.
class Render2d::CachedBoundingBoxAdapter : public cn::render::CachedBoundingBoxI {
 public:
  explicit CachedBoundingBoxAdapter(Render2d* owner) : m_owner(owner) {}
  DD::Image::Hash singleGeometryHash() override {
    return m_owner->m_node->singleGeometryHashAt(m_owner->frame());
  }
  const rg::Geo& transformedGeo() override {
    return m_owner->m_node->transformedGeoAt(m_owner->frame());
  }

 private:
  Render2d* m_owner;
};

// The adapters receive this while the object is still under construction, which works because
// their constructors only store the pointer.
Render2d::Render2d(const boost::shared_ptr<Render2dI>& node, bool restartDensityOnGeometryChange)
    : m_node(node),
      m_geoAdapter(new RenderableGeoHandleAdapter(this)),
      m_boxAdapter(new CachedBoundingBoxAdapter(this)),
      m_density(restartDensityOnGeometryChange),
      m_renderingParams(node->textureAvailable()) {
  // A new scene may gain or lose bones, so the visibility of the bone knobs is decided again on
  // each change the node announces.
  m_node->addSceneChangeCallback(
      [this](const rg::SceneHolder& scene) { drawAffectionsDrawingKnobsEnabled(scene); });
}

Render2d::~Render2d() = default;

double Render2d::frame() const { return m_node->uiContext().frame(); }

// Passes run in the order added. An empty function is accepted here and skipped at drawing time.
void Render2d::addExtraRenderPass(const boost::function0<void>& pass) {
  m_extraRenderPasses.push_back(pass);
}

void Render2d::processRenderSetupKnobs(DD::Image::Knob_Closure& f, bool withMotionBlur) {
  using namespace DD::Image;
  BoolKnob(f, &m_renderingParams.lit, "lit_wireframe", "lit wireframe");
  Tooltip(f, "Enable wireframe lighting.");
  SetFlags(f, kNoAnimNoRerender);
  BoolKnob(f, &m_renderingParams.adaptiveOpacity, "adaptive_opacity", "adaptive opacity");
  Tooltip(f, "Enable adaptive wireframe opacity.");
  SetFlags(f, kEndLine);
  BoolKnob(f, &m_renderingParams.backFaceCulling, "back_face_culling", "back-face culling");
  Tooltip(f, "Enable back-face culling.");
  SetFlags(f, kNoAnimNoRerender);
  Knob* boneDrawing = EnumerationKnob(f, &m_bonePaintingMode, kBonePaintingModes,
                                      "draw_bone_weights", "bone drawing");
  Tooltip(f,
          "If enabled wireframe will be colored according to bone weights for each vertex. The "
          "modes are:<ul>   <li><b>two colors:</b> two colors depending on parity of depth of the "
          "bones affecting.</li>   <li><b>depth rainbow:</b> unique color for each bone depth "
          "level.</li>   <li><b>rainbow:</b> unique color for each bone.</li>   "
          "<li><b>disabled:</b> disable bone based wireframe painting.</li></ul>");
  SetFlags(f, kEndLine);
  // The call can return null; a pointer kept from an earlier run must then survive, because the
  // visibility methods use it later.
  if (boneDrawing) m_boneDrawingKnob = boneDrawing;
  if (m_node->textureAvailable()) {
    BoolKnob(f, &m_renderingParams.textured, "textured_wireframe", "textured wireframe");
    Tooltip(f, "Enable textured wireframe.");
    SetFlags(f, kEndLine);
  }
  if (!withMotionBlur) return;
  TextKnob(f, "", nullptr, " ");
  DividerKnob(f);
  TextKnob(f, "", nullptr, " ");
  BoolKnob(f, &m_motionBlurParams.enabled, "enable_motion_blur", "motion blur");
  Tooltip(f, "Enable multisample wireframe drawing for motion blur imitation.");
  SetFlags(f, kEndLine);
  IntKnob(f, &m_motionBlurParams.samples, "samples");
  Tooltip(f, "Specify samples count for motion blur imitation.");
  SetRange(f, 1, 16);
  // Clamps the value itself, not just the slider, so the sample count stays between 1 and 16.
  SetFlags(f, Knob::FORCE_RANGE);
  SetFlags(f, kSlider);
  FloatKnob(f, &m_motionBlurParams.shutter, "shutter");
  Tooltip(f, "Specify how long the shutter should be open for in frames.");
  SetRange(f, 0, 2);
  SetFlags(f, Knob::FORCE_RANGE);
  SetFlags(f, kSlider);
  EnumerationKnob(f, &m_motionBlurParams.shutterOffset, kShutterOffsets, "shutter_offset",
                  "shutter offset");
  Tooltip(f,
          "Specify when the shutter should be opened with respect to current frame "
          "number:<ul>   <li><b>centered:</b> centers the shutter around the frame.</li>   "
          "<li><b>start:</b> opens the shutter at the frame.</li>   <li><b>end:</b> closes the "
          "shutter at the frame.</li>   <li><b>custom:</b> opens the shutter at the specified "
          "time (custom shutter offset).</li></ul>");
  SetFlags(f, Knob::NO_RERENDER);
  FloatKnob(f, &m_motionBlurParams.customOffset, "shutter_custom_offset", "");
  Tooltip(f, "Specify custom shutter offset (used only if shutter offset set to 'custom').");
  SetRange(f, -1, 1);
  SetFlags(f, Knob::FORCE_RANGE);
  SetFlags(f, kSlider);
}

void Render2d::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  // The knob works on four consecutive floats starting at the red component, so alpha is edited
  // along with the colour.
  AColorKnob(f, &m_renderingParams.color[0], "wireframe_color", "wireframe");
  Tooltip(f, "Specify wireframe color.");
  SetFlags(f, Knob::NO_RERENDER);
  Knob* boneColor = ColorKnob(f, m_boneColor, "bone_weights_color", "bone painting color");
  Tooltip(f, "Specify color used for bone weights based wireframe painting.");
  SetFlags(f, Knob::NO_RERENDER);
  if (boneColor) m_boneColorKnob = boneColor;
}

void Render2d::processCenteringViewKnobs(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  BoolKnob(f, &m_centerView, "center_view", "@Tracker/CenterViewer");
  Tooltip(f, "Pan viewer so the geometry is in the middle while playing.");
  SetFlags(f, kNoAnimNoRerender);
  SpacerKnob(f, 5);
}

// The name must match the one given in processRenderSetupKnobs. The painting mode matters here
// because the bone colour knob shows in mode 0 only.
bool Render2d::knob_changed(DD::Image::Knob* knob) {
  if (knob && knob->name() == "draw_bone_weights") {
    setBoneAffectionsColorKnobVisibility();
    return true;
  }
  return false;
}

void Render2d::setBoneAffectionsColorKnobVisibility() {
  // The two knobs come from different sections, and a node may not have built both.
  if (!m_boneColorKnob || !m_boneDrawingKnob) return;
  m_boneColorKnob->visible(m_boneDrawingKnob->isVisible() && m_bonePaintingMode == 0);
}

void Render2d::drawAffectionsDrawingKnobsEnabled(const rg::SceneHolder& scene) {
  if (!m_boneDrawingKnob) return;
  m_boneDrawingKnob->visible(scene.getBonesCount() != 0);
  // Must come after the drawing knob's own visibility is set, because it reads that state. A scene
  // without bones thus hides both knobs.
  setBoneAffectionsColorKnobVisibility();
}

DD::Image::Box3 Render2d::transformedGeoBBox() {
  m_boundingBox.update(*m_boxAdapter);
  return m_boundingBox.boundingBox();
}

// Runs outside guarded, so a failure while refreshing or drawing reaches the caller.
void Render2d::renderInputGeo() {
  m_geoHandle.update(*m_geoAdapter);
  m_node->loadOrUpdateTexture();
  m_geoHandle.drawGeo();
}

void Render2d::build_handles(DD::Image::ViewerContext* viewer) {
  if (!viewer || !m_node->panel_visible() || m_disableCounter != 0) return;
  const int event = viewer->event();
  // Lets through DRAW_OPAQUE and the events numbered above DRAW_STIPPLED; the others register
  // nothing.
  if (event != DD::Image::DRAW_OPAQUE && event <= DD::Image::DRAW_STIPPLED) return;
  // Makes the next draw refresh its data, as the frame or a knob may have changed since the last
  // build.
  m_prepared = false;
  // The geometry behind the box may fail to build (its data gone): the node
  // says so and draws nothing this time.
  if (!guarded([&] { panToGeometry(viewer); })) return;
  // The host passes this back as the callbacks' data pointer, so the component must still exist
  // when they run.
  viewer->add_draw_handle(&Render2d::drawWireframeCaller, this, m_node->node(), kDrawAllPasses);
  viewer->add_draw_handle(&Render2d::doExtraRenderPassCaller, this, m_node->node(), kDrawAllPasses);
}

void Render2d::panToGeometry(DD::Image::ViewerContext* viewer) {
  if (m_centerView && viewer->playing()) {
    m_boundingBox.update(*m_boxAdapter);
    const DD::Image::Box3& box = m_boundingBox.boundingBox();
    // An empty box has no centre to pan to.
    if (!box.empty()) {
      const glm::vec3 centre((box.min().x + box.max().x) * 0.5f, (box.min().y + box.max().y) * 0.5f,
                             (box.min().z + box.max().z) * 0.5f);
      const double t = frame();
      // Takes the centre from object space to world, then through the camera to image pixels,
      // still before the divide by w.
      const glm::vec4 h = m_node->cameraViewProjMatAt(t) * m_node->globalTransformationMatAt(t) *
                          glm::vec4(centre, 1.0f);
      const float px = h.x / h.w, py = h.y / h.w;
      // A centre level with the camera has w = 0 and gives infinite or NaN quotients; no pan is
      // requested then.
      if (std::isfinite(px) && std::isfinite(py)) viewer->request_pan(px, py);
    }
  }
}

// The host catches nothing a draw callback throws: every failure stops here.
void Render2d::drawWireframeCaller(void* data, DD::Image::Node*, DD::Image::ViewerContext* ctx) {
  auto* self = static_cast<Render2d*>(data);
  self->guarded([&] { self->drawWireframe(ctx); });
}

void Render2d::doExtraRenderPassCaller(void* data, DD::Image::Node*,
                                       DD::Image::ViewerContext* ctx) {
  auto* self = static_cast<Render2d*>(data);
  self->guarded([&] { self->doExtraRenderPass(ctx); });
}

template <typename F>
bool Render2d::guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    // The text belongs to the exception and ends with this handler, so the node must copy whatever
    // it keeps.
    m_node->drawingFailed(e.what());
  } catch (...) {
    m_node->drawingFailed(nullptr);
  }
  // A rebuild that threw may have left its data half made under the key it
  // had before: everything is rebuilt on the next draw.
  m_prepared = false;
  m_geoHandle.clearState();
  m_boundingBox.clearState();
  m_density.clearState();
  return false;
}

void Render2d::prepareForDrawing(DD::Image::ViewerContext*) {
  if (m_prepared) return;
  // Skipped while adaptive opacity is off, so m_density may lag behind the geometry until the
  // option is used again.
  if (m_renderingParams.adaptiveOpacity) m_density.update(*m_node);
  // Has to precede processRenderWarnings, which takes the model size from this handle.
  m_geoHandle.update(*m_geoAdapter);
  m_node->loadOrUpdateTexture();
  processRenderWarnings();
  // Set last: if a step above throws, the flag stays false and the next draw tries again.
  m_prepared = true;
}

void Render2d::drawWireframe(DD::Image::ViewerContext* viewer) {
  // The handle may be called for several drawing passes; answering one of them keeps the wireframe
  // from being drawn repeatedly.
  if (!viewer || viewer->event() != DD::Image::DRAW_LINES) return;
  prepareForDrawing(viewer);
  const double t = frame();
  const unsigned int texture = m_node->textureIdx();
  // The model matrix is taken a frame to either side as well, to go with the motion blur
  // parameters, while the camera is taken at t only.
  const glm::mat4 nextModel = m_node->globalTransformationMatAt(t + 1);
  const glm::mat4 model = m_node->globalTransformationMatAt(t);
  const glm::mat4 previousModel = m_node->globalTransformationMatAt(t - 1);
  const glm::mat4 projection = m_node->cameraProjMatAt(t);
  const glm::mat4 view = m_node->cameraViewMatAt(t);
  cn::render::render(*viewer, m_geoHandle, m_density, view, projection, previousModel, model,
                     nextModel, m_renderingParams, texture, m_motionBlurParams);
}

// Does not call prepareForDrawing, so a pass cannot count on refreshed caches from here.
void Render2d::doExtraRenderPass(DD::Image::ViewerContext* viewer) {
  if (!viewer || viewer->event() != DD::Image::DRAW_LINES) return;
  for (const auto& pass : m_extraRenderPasses)
    if (pass) pass();
}

void Render2d::processRenderWarnings() {
  static const std::string ZERO_NEAR = "RENDER_WARNING_ZERO_NEAR";
  static const std::string PLANES_ORDER_KEY = "RENDER_WARNING_NEAR_FAR_ORDER";
  static const std::string CLIPED_BY_NEAR_KEY = "RENDER_WARNING_NEAR";
  static const std::string CLIPED_BY_FAR_KEY = "RENDER_WARNING_FAR";
  static const std::string Z_FIGHTING_KEY = "RENDER_WARNING_Z_FIGHTING";
  static const std::string MODEL_SIZE_KEY = "RENDER_WARNING_MODEL_SIZE";

  m_boundingBox.update(*m_boxAdapter);
  const DD::Image::Box3& box = m_boundingBox.boundingBox();
  // Without points there is no centre or radius to judge, and the warnings stay as they were last
  // set.
  if (box.empty()) return;
  const double t = frame();
  const cn::render::RenderWarningConditions c = cn::render::renderWarningConditions(
      box, m_node->cameraProjMatAt(t), m_node->globalTransformationMatAt(t),
      m_node->cameraViewMatAt(t), m_geoHandle.geoSize());
  // Plain texts: the warning panel quotes them for Python itself.
  cn::WarningsManager& warnings = m_node->warningsManager();
  // Each condition is handed over even when false, so that a warning can be withdrawn once its
  // cause is gone.
  cn::statusWarning(warnings, c.zeroNear, ZERO_NEAR, "Camera's near plane is close to zero.");
  cn::statusWarning(warnings, c.planesOrder, PLANES_ORDER_KEY,
                "Wrong camera's near and far planes order.");
  cn::statusWarning(warnings, c.clippedByNear, CLIPED_BY_NEAR_KEY,
                "The object is fully clipped by near plane.");
  cn::statusWarning(warnings, c.clippedByFar, CLIPED_BY_FAR_KEY,
                "The object is fully clipped by far plane.");
  cn::statusWarning(warnings, c.zFighting, Z_FIGHTING_KEY,
                "Z fighting is possible. Fix camera's near and far planes.");
  cn::statusWarning(warnings, c.modelSize, MODEL_SIZE_KEY,
                "Model is too big and may cause performance issues.");
}
