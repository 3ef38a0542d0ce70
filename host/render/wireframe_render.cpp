/*
 * Draws a wireframe in layers under one GL state guard: settings and lights, a depth-only fill,
 * the blended outlines, then optional motion-blur copies kept off the current silhouette.
 * motionBlurLayout turns shutter settings into copy counts and reaches, which drawSamples turns
 * into interpolated poses; adaptiveOpacityFactor scales the alpha that outlines and copies share.
 * The order matters: lights are placed while the model-view holds only the view, and the depth
 * fill must precede the lines it hides.
 */
#include "host/render/wireframe_render.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/type_ptr.hpp>
#include <glm/gtx/matrix_interpolation.hpp>

#include "host/render/gl_state.h"
#include "host/render/renderable_geo.h"
#include "host/render/wireframe_density_handle.h"
#include "ndk/ViewerContext.h"

namespace cn::render {
namespace {

glm::vec3 transformPoint(const glm::vec3& p, const glm::mat4& m) {
  const glm::vec4 h = m * glm::vec4(p, 1.0f);
  return glm::vec3(h) / h.w;
}

void setLight(GLenum light, const glm::vec3& eyePoint, const glm::mat4& view) {
  // The model-view is the view matrix now: a world position of
  // inverse(view) * eyePoint puts the light at eyePoint in eye space.
  const glm::vec4 position(transformPoint(eyePoint, glm::inverse(view)), 1.0f);
  const GLfloat white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  glLightfv(light, GL_POSITION, glm::value_ptr(position));
  // With factors 1, 0, 0 the attenuation is 1 at every distance, so moving a light changes its
  // direction but not its strength.
  glLightf(light, GL_CONSTANT_ATTENUATION, 1.0f);
  glLightf(light, GL_LINEAR_ATTENUATION, 0.0f);
  glLightf(light, GL_QUADRATIC_ATTENUATION, 0.0f);
  glLightfv(light, GL_DIFFUSE, white);
  glLightfv(light, GL_SPECULAR, white);
  glLightfv(light, GL_AMBIENT, black);
}

void initRenderSettings(bool culling, bool lit, const glm::mat4& model, const glm::mat4& view) {
  glEnable(GL_BLEND);
  glEnable(GL_LINE_SMOOTH);
  glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  if (culling) {
    glFrontFace(GL_CCW);
    glCullFace(GL_BACK);
    glEnable(GL_CULL_FACE);
  }
  if (!lit) return;
  glEnable(GL_LIGHTING);
  glEnable(GL_NORMALIZE);
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
  glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SINGLE_COLOR);
  const GLfloat ambient[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
  const float c =
      glm::length(transformPoint(glm::vec3(0.0f), model) - transformPoint(glm::vec3(0.0f), view));
  setLight(GL_LIGHT0, glm::vec3(0.0f), view);
  // Eye space looks down -z, so with c = 5 these two lights stand at (-10, 0, -5) and (10, 0, -5),
  // left and right of the axis and ahead of the eye.
  setLight(GL_LIGHT1, glm::vec3(-2.0f * c, 0.0f, -c), view);
  setLight(GL_LIGHT2, glm::vec3(2.0f * c, 0.0f, -c), view);
  glEnable(GL_LIGHT0);
  glEnable(GL_LIGHT1);
  glEnable(GL_LIGHT2);
}

// One side of the motion blur: `count` copies from the other frame's pose
// (s = 1 - reach) towards the current one (s -> 1).
void drawSamples(const RenderableGeoHandle& geo, int count, float reach,
                 const glm::mat4& otherModel, const glm::mat4& model, glm::vec4 color) {
  if (count == 0) return;
  color.a *= MotionBlurLayout::alphaFactor(count);
  glColor4fv(glm::value_ptr(color));
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  for (int i = 0; i < count; ++i) {
    // For count 4 and reach 0.25, s runs 0.75, 0.8125, 0.875, 0.9375; it stops short of 1, the
    // pose already drawn.
    const float s = static_cast<float>(i) * reach / static_cast<float>(count) + (1.0f - reach);
    const glm::mat4 sample = glm::interpolate(otherModel, model, s);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(sample));
    geo.drawGeo();
    glPopMatrix();
  }
}

}  // namespace

// Mirrors the spacing of drawSamples, where s - 1 is this offset, so the two formulas have to
// change together: 4 copies with reach 0.25 give -0.25, -0.1875, -0.125, -0.0625.
std::vector<float> MotionBlurLayout::previousOffsets() const {
  std::vector<float> out;
  for (int i = 0; i < previousCount; ++i)
    out.push_back(-previousReach *
                  (1.0f - static_cast<float>(i) / static_cast<float>(previousCount)));
  return out;
}

std::vector<float> MotionBlurLayout::nextOffsets() const {
  std::vector<float> out;
  for (int i = 0; i < nextCount; ++i)
    out.push_back(nextReach * (1.0f - static_cast<float>(i) / static_cast<float>(nextCount)));
  return out;
}

MotionBlurLayout motionBlurLayout(const MotionBlurParams& params) {
  MotionBlurLayout layout;
  // The shutter test is a negated comparison so that a NaN shutter also ends here.
  if (!params.enabled || params.samples <= 1 || !(params.shutter > 0.0f)) return layout;
  float start = 0.0f;
  switch (params.shutterOffset) {
    case MotionBlurParams::Centered:
      start = -params.shutter / 2.0f;
      break;
    case MotionBlurParams::Start:
      start = 0.0f;
      break;
    case MotionBlurParams::End:
      start = -params.shutter;
      break;
    case MotionBlurParams::Custom:
      start = params.customOffset;
      break;
    default:
      start = 0.0f;
      break;
  }
  // Taken from the unclamped start, so a custom offset of 0.2 with shutter 0.5 ends at 0.7, not
  // 0.5.
  float end = start + params.shutter;
  // A NaN offset clamps to the current frame.
  start = std::isnan(start) ? 0.0f : std::clamp(start, -1.0f, 0.0f);
  // Beyond one frame there is no pose to interpolate towards: render() gets models for t - 1, t
  // and t + 1 only.
  end = std::isnan(end) ? 0.0f : std::clamp(end, 0.0f, 1.0f);
  layout.start = start;
  layout.end = end;
  const float span = end - start;
  if (!(std::fabs(span) > 0.001f)) return layout;
  const float samples = static_cast<float>(params.samples);
  // Samples are shared out by each side's part of the span and rounded half up: 8 samples over
  // -0.25 to 0.25 give 4 and 4, while 5 samples give 2.5 each, so 3 and 3.
  layout.previousCount = static_cast<int>(static_cast<double>(samples * -start / span) + 0.5);
  layout.nextCount = static_cast<int>(static_cast<double>(end * samples / span) + 0.5);
  layout.previousReach = -start;
  layout.nextReach = end;
  layout.active = true;
  return layout;
}

double adaptiveOpacityFactor(double density, double zoom) {
  const double ratio = density / zoom;
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return 1.0;
  // A ratio of 1 gives 0.4, 2 gives 0.2 and 0.25 gives 0.8.
  const double factor = std::log(ratio) * -0.2 / std::log(2.0) + 0.4;
  return factor > 0.2 ? factor : 0.2;
}

void render(const DD::Image::ViewerContext& viewer, RenderableGeoHandle& geo,
            const WireframeDensityHandle& density, const glm::mat4& view,
            const glm::mat4& projection, const glm::mat4& previousModel, const glm::mat4& model,
            const glm::mat4& nextModel, const WireframeRenderingParams& params,
            unsigned int textureName, const MotionBlurParams& motionBlur) {
  ScopedOpenGlStateHandle guard(view, projection);
  initRenderSettings(params.backFaceCulling, params.lit, model, view);

  glm::vec4 color = params.color;
  if (params.textured) color = glm::vec4(1.0f, 1.0f, 1.0f, color.a);
  // Per-point colours replace the current colour at each corner, so a scaled alpha would not show
  // in them, and density(), which may block or throw, is not called.
  if (!geo.hasPredefinedColors() && params.adaptiveOpacity) {
    const double factor =
        adaptiveOpacityFactor(density.density(), static_cast<double>(viewer.zoom()));
    color.a = static_cast<float>(color.a * factor);
  }

  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glMultMatrixf(glm::value_ptr(model));
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_POLYGON_OFFSET_FILL);
  // Pushes the filled surface slightly back in depth, so outlines lying in the same plane pass the
  // depth test.
  glPolygonOffset(1.0f, 1.0f);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  geo.drawGeo();
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_POLYGON_OFFSET_FILL);

  // The blended outlines test against the fill's depth but write none, so they do not hide one
  // another.
  glDepthMask(GL_FALSE);
  // Set after the fill pass, which can leave another current colour behind when the geometry has
  // per-point colours.
  glColor4fv(glm::value_ptr(color));
  if (params.textured) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureName);
  }
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  geo.drawGeo();
  if (params.textured) glDisable(GL_TEXTURE_2D);
  glDepthMask(GL_TRUE);
  glDisable(GL_DEPTH_TEST);
  glPopMatrix();

  const MotionBlurLayout layout = motionBlurLayout(motionBlur);
  if (!layout.active) return;

  // The silhouette goes into the top stencil bit alone: the viewer's own
  // stencil bits are neither cleared nor read. The write mask limits the
  // clear to that bit; the state guard restores mask, clear value and test.
  // Without a stencil buffer the copies are drawn unmasked.
  GLint stencilBits = 0;
  glGetIntegerv(GL_STENCIL_BITS, &stencilBits);
  if (stencilBits > 0) {
    const GLuint silhouetteBit = 1u << (std::min(stencilBits, 8) - 1);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(silhouetteBit);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glStencilFunc(GL_ALWAYS, static_cast<GLint>(silhouetteBit), silhouetteBit);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(model));
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    geo.drawGeo();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPopMatrix();
    glStencilFunc(GL_NOTEQUAL, static_cast<GLint>(silhouetteBit), silhouetteBit);
    // GL_REPLACE is still the pass operation: with writes enabled, the first copy would mark its
    // pixels and block later copies there.
    glStencilMask(0);
  }

  drawSamples(geo, layout.previousCount, layout.previousReach, previousModel, model, color);
  drawSamples(geo, layout.nextCount, layout.nextReach, nextModel, model, color);
  glDisable(GL_STENCIL_TEST);
}

}  // namespace cn::render
