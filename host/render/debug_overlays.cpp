/*
 * Draws stored debug data with immediate-mode OpenGL. The feature, track and edge renderers
 * project their points on the CPU and give the state guard identity matrices, while the mesh
 * renderer gives the guard the view's matrices and sends object-space vertices. Each guard is a
 * local object, so it covers all drawing up to the end of its method. Residuals and edge ticks are
 * checked for finite coordinates before their vertices reach OpenGL.
 */
#include "host/render/debug_overlays.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <boost/make_shared.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>

#include "adjust/edges/edge_responses.h"
#include "adjust/edges/mesh.h"
#include "adjust/edges/precalc_data.h"
#include "core/math/geometry_math.h"
#include "host/render/debug_primitives.h"
#include "host/render/gl_state.h"

namespace cn::render::debug {

const glm::dvec4 INLIER_COLOR(1.0, 0.1, 0.5, 1.0);
const glm::dvec4 OUTLIER_COLOR(0.75, 0.75, 0.75, 0.75);
const glm::dvec4 RESIDUAL_COLOR(0.75, 0.75, 0.75, 0.75);

namespace {

// For points that are already projected; passing the view's matrices as well would transform them
// twice.
const glm::mat4 kIdentity(1.0f);
constexpr float kCrossSize = 5.0f;

glm::vec2 projectXy(const glm::vec3& p, const glm::mat4& mvp) {
  return glm::vec2(math::transform(p, mvp));
}

bool isFinite(const glm::vec2& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A residual to a point the view cannot project (on the camera plane, w = 0,
// or from non-finite input) would reach infinity: only the cross is drawn.
void residualIfFinite(const glm::vec2& imagePoint, const glm::vec2& projected) {
  if (isFinite(imagePoint) && isFinite(projected)) drawResidual(imagePoint, projected);
}

void color(const glm::dvec4& c) { glColor4d(c.r, c.g, c.b, c.a); }

}  // namespace

std::optional<glm::vec2> edgeTickHalf(const glm::vec2& a, const glm::vec2& b) {
  // For a = (10, 10) and b = (13, 14) the difference is (3, 4) with length 5, and scaling by 2 / 5
  // gives (1.2, 1.6), which is 2 long.
  if (!isFinite(a)) return std::nullopt;
  const glm::vec2 ab = b - a;
  const float length = glm::length(ab);
  // The negated comparison also holds for NaN, so a NaN length is refused together with zero. The
  // second test catches an infinite b and a length beyond the float range.
  if (!(length > 0.0f) || !std::isfinite(length)) return std::nullopt;
  return ab * (2.0f / length);
}

DetectedFeaturesRenderer::DetectedFeaturesRenderer(const std::vector<pnp::PointPair>& pairs)
    : pairs_(pairs) {}

void DetectedFeaturesRenderer::operator()(const glm::mat4& modelView,
                                          const glm::mat4& projection) const {
  const ScopedOpenGlStateHandle guard(kIdentity, kIdentity);
  const glm::mat4 mvp = projection * modelView;
  for (const pnp::PointPair& pair : pairs_) {
    // Set again for each pair, because the colour is OpenGL state and the previous pair's cross
    // left it magenta.
    glColor4d(0.0, 1.0, 1.0, 0.3);
    residualIfFinite(pair.imagePoint(), projectXy(pair.objectPoint(), mvp));
    glColor3d(1.0, 0.0, 1.0);
    drawCross(pair.imagePoint(), kCrossSize);
  }
}

TrackRenderer::TrackRenderer(const Data& data) : firstFrame_(data.firstFrame), frames_(data.frames) {}

void TrackRenderer::renderAt(int frame, const glm::mat4& modelView,
                             const glm::mat4& projection) const {
  // In 64 bits: frame - firstFrame_ may leave the int range.
  const long long i = static_cast<long long>(frame) - firstFrame_;
  // With first frame 100 and three lists, frames 100 to 102 give indexes 0 to 2, while 99 gives -1
  // and 103 gives 3 and both return. The return comes before the guard, so such a frame touches no
  // OpenGL state.
  if (i < 0 || i >= static_cast<long long>(frames_.size())) return;
  const ScopedOpenGlStateHandle guard(kIdentity, kIdentity);
  const glm::mat4 mvp = projection * modelView;
  for (const Data::Record& record : frames_[static_cast<std::size_t>(i)]) {
    const auto& [objectPoint, imagePoint, inlier] = record;
    color(RESIDUAL_COLOR);
    residualIfFinite(imagePoint, projectXy(objectPoint, mvp));
    // The inlier flag colours just the cross; the residual looks the same for both kinds.
    color(inlier ? INLIER_COLOR : OUTLIER_COLOR);
    drawCross(imagePoint, kCrossSize);
  }
}

EdgeResponseRenderer::RendererImpl::RendererImpl(
    const std::vector<edges::EdgeResponseAtPoint>& responses, const glm::vec3& positiveColor,
    const glm::vec3& negativeColor)
    : responses_(responses),
      positiveColor_(positiveColor, 1.0f),
      negativeColor_(negativeColor, 1.0f) {}

void EdgeResponseRenderer::RendererImpl::operator()(const glm::mat4& modelView,
                                                    const glm::mat4& projection) const {
  const ScopedOpenGlStateHandle guard(kIdentity, kIdentity);
  const glm::mat4 mvp = projection * modelView;
  // Set outside the drawing loop, as OpenGL does not accept a line width change between glBegin
  // and glEnd.
  glLineWidth(3.0f);
  for (const edges::EdgeResponseAtPoint& response : responses_) {
    const double m = std::abs(response.response);
    // The logarithm lifts weak responses: |r| = 7/255, under 3 percent of full strength, gives
    // (log2(8) - 1) / 8 = 0.25.
    const double k = (std::log2(255.0 * m + 1.0) - 1.0) * 0.125;
    const glm::dvec4 c = glm::dvec4(response.response >= 0.0 ? positiveColor_ : negativeColor_) * k;
    const glm::vec2 a = projectXy(response.point, mvp);
    // Serves just to find the direction on screen. Its distance from a varies with depth, which is
    // why edgeTickHalf rescales it to a fixed length.
    const glm::vec2 b = projectXy(response.point + response.direction, mvp);
    const std::optional<glm::vec2> half = edgeTickHalf(a, b);
    // Along the view ray the projected direction vanishes: no tick direction.
    if (!half || !std::isfinite(k)) continue;
    const glm::vec2 u = *half;
    // Three vertices make the tick: for a = (50, 20) and u = (2, 0) it runs from x = 48 through 50
    // to 52. OpenGL interpolates the alpha values 0, 1, 0 between them, which gives the fade.
    // Skipped samples leave the loop body before this call, so no strip is left open.
    glBegin(GL_LINE_STRIP);
    glColor4d(c.r, c.g, c.b, 0.0);
    drawPoint(a - u);
    glColor4d(c.r, c.g, c.b, 1.0);
    drawPoint(a);
    glColor4d(c.r, c.g, c.b, 0.0);
    drawPoint(a + u);
    glEnd();
  }
}

// Each part copies its list, so `responses` need not outlive the constructor.
EdgeResponseRenderer::EdgeResponseRenderer(const edges::EdgeResponses& responses)
    : meshBased_(boost::make_shared<RendererImpl>(responses.meshBased, glm::vec3(1, 0, 1),
                                                  glm::vec3(0, 0, 0))),
      kfBased_(boost::make_shared<RendererImpl>(responses.kfBased, glm::vec3(1, 0, 0),
                                                glm::vec3(0, 0, 1))) {}

EdgeResponseRenderer::~EdgeResponseRenderer() = default;

void EdgeResponseRenderer::operator()(const glm::mat4& modelView,
                                      const glm::mat4& projection) const {
  (*meshBased_)(modelView, projection);
  (*kfBased_)(modelView, projection);
}

IcospherePrecalcRenderer::IcospherePrecalcRenderer(
    const std::shared_ptr<const edges::details::Mesh>& mesh)
    : mesh_(mesh) {}

void IcospherePrecalcRenderer::operator()(const glm::mat4& modelView,
                                          const glm::mat4& projection) const {
  if (!mesh_) return;
  // Looked up on every draw because the result depends on the model-view; the triangles index the
  // vertices of this same result.
  const edges::PrecalcData data = edges::loadPrecalcData(*mesh_, modelView);
  // The vertices below are sent untransformed, so OpenGL needs the real matrices here.
  const ScopedOpenGlStateHandle guard(modelView, projection);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  glBegin(GL_TRIANGLES);
  glColor4d(0.0, 0.0, 1.0, 0.7);
  // Triangles and face infos are paired by index; the shorter list bounds the loop, so t is valid
  // in both.
  const std::size_t count = std::min(data.triangles.size(), data.faceInfos.size());
  for (std::size_t t = 0; t < count; ++t) {
    if (data.faceInfos[t].side != 2) continue;
    const glm::uvec3& tri = data.triangles[t];
    // All three indexes are checked before the first vertex is sent. The triangles share one
    // glBegin, which groups vertices in threes, so a triangle abandoned halfway would shift the
    // corners of all those after it.
    if (tri.x >= data.vertices.size() || tri.y >= data.vertices.size() ||
        tri.z >= data.vertices.size())
      continue;
    drawPoint(data.vertices[tri.x]);
    drawPoint(data.vertices[tri.y]);
    drawPoint(data.vertices[tri.z]);
  }
  glEnd();
}

}  // namespace cn::render::debug
