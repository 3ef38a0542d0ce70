#include "components/visible_surface.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/render/projectors.h"
#include "host/render/gl_state.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"

namespace ot::mask3d::details {

namespace {

// |N . d| at or below this is edge-on: 86.56 degrees or more from the normal.
constexpr float kEdgeOnCosine = 0.06f;

using Projector = cn::render::StretchingProjector<cn::render::NukeProjector>;

// Near and far distances of the id render for a viewer mode: from the
// perspective matrix `m` in the 2D and 3D perspective viewers, unbounded in
// the orthographic views, and an empty range otherwise.
std::pair<float, float> nearFar(int viewerMode, const glm::mat4& viewerProjection,
                                const glm::mat4& cameraProjection) {
  if (viewerMode == 0 || viewerMode == 1) {
    const glm::mat4& m = viewerMode == 1 ? viewerProjection : cameraProjection;
    float farDivisor = 1.0f + m[2][2];
    // An infinitely distant far plane: +infinity, whatever the sign of m[3][2].
    if (farDivisor == 0.0f) farDivisor = -0.0f;
    return {m[3][2] / (m[2][2] - 1.0f), m[3][2] / farDivisor};
  }
  if (viewerMode >= 2 && viewerMode <= 7) {
    const float big = std::numeric_limits<float>::max();
    return {-big, big};
  }
  return {0.0f, 0.0f};
}

glm::vec3 viewDirection(int viewerMode, const glm::vec3& cameraPosition, const glm::vec3& centre) {
  switch (viewerMode) {
    case 0:
    case 1: return glm::normalize(cameraPosition - centre);
    case 2: return {1, 0, 0};
    case 3: return {-1, 0, 0};
    case 4: return {0, 1, 0};
    case 5: return {0, -1, 0};
    case 6: return {0, 0, 1};
    case 7: return {0, 0, -1};
    default: return {0, 0, 0};
  }
}

}  // namespace

bool ViewerState::operator==(const ViewerState& o) const {
  if (viewport.x != o.viewport.x || viewport.y != o.viewport.y || viewport.r != o.viewport.r ||
      viewport.t != o.viewport.t)
    return false;
  if (hash != o.hash) return false;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(viewProjection[c][r] == o.viewProjection[c][r])) return false;
  return culling == o.culling;
}

std::pair<glm::mat4, glm::mat4> calcViewerMatrices(const glm::mat4& model, const glm::mat4& view,
                                                   const glm::mat4& projection,
                                                   const glm::mat4& viewerModel,
                                                   const glm::mat4& viewerProjection,
                                                   int viewerMode) {
  if (viewerMode == 0) return {view * model, viewerProjection * viewerModel * projection};
  return {viewerModel * model, viewerProjection};
}

GeoDataHandle::GeoDataHandle() = default;
GeoDataHandle::~GeoDataHandle() = default;

bool VisibleFaceList::contains(std::size_t faceId) const {
  return std::binary_search(ids_.begin(), ids_.end(), faceId);
}

VisiblePointsView GeoDataHandle::visiblePoints(std::size_t faceId) const {
  if (begins_.size() < 2 || faceId > begins_.size() - 2) return {};
  return {pixels_.data() + begins_[faceId], begins_[faceId + 1] - begins_[faceId], stretch_};
}

void GeoDataHandle::clear() {
  if (renderer_) renderer_->reset();
  visibleFaces_.ids_.clear();
  boxes_.clear();
  gridW_ = gridH_ = 0;
  gridBegins_.clear();
  gridFaces_.clear();
  bigFaces_.clear();
  begins_.clear();
  pixels_.clear();
}

ViewerState GeoDataHandle::createState(const GeoDataClient& client) const {
  const auto mats = calcViewerMatrices(client.globalTransformation, client.cameraView,
                                       client.cameraProjection, client.viewerModel,
                                       client.context.proj_matrix().toGlm(),
                                       client.context.viewer_mode());
  ViewerState s;
  s.hash = client.hash;
  s.viewProjection = mats.second * mats.first;
  s.viewport = client.context.viewport();
  s.culling = client.culling;
  return s;
}

void GeoDataHandle::makeUpdating(const GeoDataClient& client) {
  ++rebuilds_;
  const DD::Image::ViewerContext& ctx = client.context;
  const int mode = ctx.viewer_mode();
  const glm::mat4 viewerProjection = ctx.proj_matrix().toGlm();
  const auto [modelView, projection] =
      calcViewerMatrices(client.globalTransformation, client.cameraView, client.cameraProjection,
                         client.viewerModel, viewerProjection, mode);
  const DD::Image::Box vp = ctx.viewport();

  // The geometry in window pixels.
  const cn::render::NukeProjector toWindow{DD::Image::Matrix4::fromGlm(projection * modelView), vp};
  projectedMesh_ = client.geometry;
  const float big = std::numeric_limits<float>::max();
  float minX = big, minY = big, maxX = -big, maxY = -big;
  for (std::size_t m = 0; m < projectedMesh_.meshesCount(); ++m) {
    rg::Mesh& mesh = projectedMesh_.mesh(m);
    for (auto p = mesh.pBegin(); p != mesh.pEnd(); ++p) {
      *p = toWindow(*p);
      minX = std::min(minX, p->x);
      minY = std::min(minY, p->y);
      maxX = std::max(maxX, p->x);
      maxY = std::max(maxY, p->y);
    }
  }
  minX = std::max(minX, static_cast<float>(vp.x));
  minY = std::max(minY, static_cast<float>(vp.y));
  maxX = std::min(maxX, static_cast<float>(vp.r - 1));
  maxY = std::min(maxY, static_cast<float>(vp.t - 1));
  if (!(maxX - minX >= 1.0f) || !(maxY - minY >= 1.0f)) {
    // Not on screen: nothing can be painted.
    clear();
    return;
  }

  const auto [nearZ, farZ] = nearFar(mode, viewerProjection, client.cameraProjection);
  const Projector projector{minX, minY, maxX, maxY, kIdImageSize, kIdImageSize, nearZ, farZ,
                            cn::render::NukeProjector{DD::Image::Matrix4::fromGlm(projection), vp}};
  if (!renderer_) renderer_ = std::make_unique<cn::render::IdsRenderer>(kIdImageSize, kIdImageSize);
  renderer_->render(client.geometry, modelView, projector, client.culling);

  // The camera in object space.
  const glm::mat4 objectFromWorld = glm::inverse(client.globalTransformation);
  glm::vec3 camera;
  if (mode == 0) {
    camera = math::transform(glm::vec3(0.0f), objectFromWorld * glm::inverse(client.cameraView));
  } else {
    const DD::Image::Vector3& c = ctx.camera_position();
    camera = math::transform(glm::vec3(c.x, c.y, c.z), objectFromWorld);
  }

  // Pixels per face (a counting sort of the id image's pixels by id): count
  // them, keep the faces that show and are not edge-on, then place each
  // kept face's pixel indices in row-major order. Only the touched area can
  // hold ids. A render draws at most IdsRenderer::kMaxFaces faces, so the
  // no-face pixel value is never below `faces`.
  const std::size_t faces = client.geometry.facesCount();
  const auto& ids = renderer_->ids;
  const auto& t = renderer_->touched;
  const std::size_t width = static_cast<std::size_t>(kIdImageSize);
  begins_.assign(faces + 1, 0);
  for (int y = t.y0; y < t.y1; ++y) {
    const cn::render::IdsRenderer::IdsMat::Pixel* row = ids.row(static_cast<std::size_t>(y));
    for (int x = t.x0; x < t.x1; ++x) {
      const std::size_t id = row[x];
      if (id < faces) ++begins_[id + 1];
    }
  }
  visibleFaces_.ids_.clear();
  boxes_.clear();
  for (std::size_t m = 0, f = 0; m < client.geometry.meshesCount(); ++m) {
    const rg::Mesh& mesh = client.geometry.mesh(m);
    const rg::Mesh& window = projectedMesh_.mesh(m);
    for (std::size_t local = 0; local < mesh.facesCount(); ++local, ++f) {
      if (begins_[f + 1] == 0) continue;
      if (!facingEnough(mesh, local, camera, mode)) {
        begins_[f + 1] = 0;  // no pixels kept
        continue;
      }
      visibleFaces_.ids_.push_back(f);
      boxes_.push_back(windowBox(window, local));
    }
  }
  for (std::size_t i = 1; i < begins_.size(); ++i) begins_[i] += begins_[i - 1];
  cursors_.assign(begins_.begin(), begins_.end() - 1);
  pixels_.resize(begins_.back());
  for (int y = t.y0; y < t.y1; ++y) {
    const cn::render::IdsRenderer::IdsMat::Pixel* row = ids.row(static_cast<std::size_t>(y));
    const std::uint32_t rowStart = static_cast<std::uint32_t>(static_cast<std::size_t>(y) * width);
    for (int x = t.x0; x < t.x1; ++x) {
      const std::size_t id = row[x];
      if (id >= faces) continue;
      std::uint32_t& c = cursors_[id];
      if (c < begins_[id + 1]) pixels_[c++] = rowStart + static_cast<std::uint32_t>(x);
    }
  }
  buildGrid(minX, minY, maxX, maxY);
  stretch_.sx = (maxX - minX) / static_cast<float>(kIdImageSize - 2);
  stretch_.sy = (maxY - minY) / static_cast<float>(kIdImageSize - 2);
  stretch_.minX = minX;
  stretch_.minY = minY;
  stretch_.width = static_cast<std::uint32_t>(kIdImageSize);
}

namespace {

// Faces whose box is wider or taller than this many cells are searched by
// every query instead of through the grid.
constexpr float kMaxExtentCells = 4.0f;

// The cell (clamped into [0, n)) holding window coordinate v along an axis
// starting at o; NaN gives cell 0.
int cellOf(float v, float o, float inverseCell, int n) {
  const float c = std::floor((v - o) * inverseCell);
  if (!(c >= 0.0f)) return 0;
  return c >= static_cast<float>(n) ? n - 1 : static_cast<int>(c);
}

}  // namespace

void GeoDataHandle::buildGrid(float minX, float minY, float maxX, float maxY) {
  gridBegins_.clear();
  gridFaces_.clear();
  bigFaces_.clear();
  // About four faces per cell, cells of at least 4 px, at most 512 x 512.
  const float w = maxX - minX + 1.0f, h = maxY - minY + 1.0f;
  const float perFace = w * h / static_cast<float>(std::max<std::size_t>(boxes_.size(), 1));
  cellSize_ = std::max({4.0f, std::sqrt(perFace * 4.0f), std::max(w, h) / 512.0f});
  const float inverse = 1.0f / cellSize_;
  const float maxExtent = kMaxExtentCells * cellSize_;
  gridOrigin_ = glm::vec2(minX, minY);
  gridW_ = std::max(1, static_cast<int>(std::ceil(w * inverse)));
  gridH_ = std::max(1, static_cast<int>(std::ceil(h * inverse)));
  maxExtent_ = 0.0f;
  // Each face goes to the cell of its box's lower corner (clamped into the
  // grid); a query widens its cell range by the largest box extent below.
  const std::size_t cells = static_cast<std::size_t>(gridW_) * static_cast<std::size_t>(gridH_);
  gridBegins_.assign(cells + 1, 0);
  cursors_.resize(boxes_.size());  // the cell of each face, or kBig
  constexpr std::uint32_t kBig = ~std::uint32_t(0);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const glm::vec4& b = boxes_[i];
    const float extent = std::max(b.z - b.x, b.w - b.y);
    if (!(extent <= maxExtent)) {  // NaN corners too
      cursors_[i] = kBig;
      bigFaces_.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    maxExtent_ = std::max(maxExtent_, extent);
    const std::uint32_t c =
        static_cast<std::uint32_t>(cellOf(b.y, minY, inverse, gridH_)) * static_cast<std::uint32_t>(gridW_) +
        static_cast<std::uint32_t>(cellOf(b.x, minX, inverse, gridW_));
    cursors_[i] = c;
    ++gridBegins_[c + 1];
  }
  for (std::size_t c = 1; c < gridBegins_.size(); ++c) gridBegins_[c] += gridBegins_[c - 1];
  gridFaces_.resize(gridBegins_.back());
  std::vector<std::uint32_t> next(gridBegins_.begin(), gridBegins_.end() - 1);
  for (std::size_t i = 0; i < boxes_.size(); ++i)
    if (cursors_[i] != kBig) gridFaces_[next[cursors_[i]]++] = static_cast<std::uint32_t>(i);
}

void GeoDataHandle::facesNear(const glm::vec2& centre, float radius,
                              std::vector<std::uint32_t>& out) const {
  out.clear();
  const auto boxNear = [&](std::uint32_t i) {
    const glm::vec4& b = boxes_[i];
    return !(b.x > centre.x + radius || b.z < centre.x - radius || b.y > centre.y + radius ||
             b.w < centre.y - radius);
  };
  if (gridW_ > 0 && gridH_ > 0 && std::isfinite(centre.x) && std::isfinite(centre.y) &&
      std::isfinite(radius)) {
    // A box near the disc has its lower corner within [centre - radius -
    // maxExtent_, centre + radius]; corners outside the grid were clamped
    // into it, and so is this range.
    const float inverse = 1.0f / cellSize_;
    const int x0 = cellOf(centre.x - radius - maxExtent_, gridOrigin_.x, inverse, gridW_);
    const int x1 = cellOf(centre.x + radius, gridOrigin_.x, inverse, gridW_);
    const int y0 = cellOf(centre.y - radius - maxExtent_, gridOrigin_.y, inverse, gridH_);
    const int y1 = cellOf(centre.y + radius, gridOrigin_.y, inverse, gridH_);
    for (int y = y0; y <= y1; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(gridW_);
      for (std::uint32_t k = gridBegins_[row + static_cast<std::size_t>(x0)];
           k < gridBegins_[row + static_cast<std::size_t>(x1) + 1]; ++k)
        if (boxNear(gridFaces_[k])) out.push_back(gridFaces_[k]);
    }
  }
  for (const std::uint32_t i : bigFaces_)
    if (boxNear(i)) out.push_back(i);
  // Each face is in one cell or the big list: sorting suffices.
  std::sort(out.begin(), out.end());
}

bool GeoDataHandle::facingEnough(const rg::Mesh& mesh, std::size_t localFace,
                                 const glm::vec3& cameraPosition, int viewerMode) {
  const auto face = mesh.face(localFace);
  const std::size_t n = face.size();
  // Fewer than three corners span no plane: no normal, never paintable.
  if (n < 3) return false;
  const glm::vec3 a = mesh.point(face[0]);
  const glm::vec3 b = mesh.point(face[n / 3]);
  const glm::vec3 c = mesh.point(face[n - n / 3]);
  const glm::vec3 centre = (a + b + c) / 3.0f;
  const glm::vec3 normal = glm::normalize(glm::cross(b - a, c - a));
  const glm::vec3 d = viewDirection(viewerMode, cameraPosition, centre);
  // NaN (a degenerate face or a camera on the face) counts as edge-on.
  return std::fabs(glm::dot(normal, d)) > kEdgeOnCosine;
}

glm::vec4 GeoDataHandle::windowBox(const rg::Mesh& window, std::size_t localFace) {
  const float big = std::numeric_limits<float>::max();
  glm::vec4 box(big, big, -big, -big);
  for (const std::uint32_t i : window.face(localFace)) {
    const glm::vec3& p = window.point(i);
    box.x = std::min(box.x, p.x);
    box.y = std::min(box.y, p.y);
    box.z = std::max(box.z, p.x);
    box.w = std::max(box.w, p.y);
  }
  return box;
}

void GeoDataHandle::filterVisibleFaces(const rg::Geo& geometry, const glm::vec3& cameraPosition,
                                       int viewerMode) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < visibleFaces_.ids_.size(); ++i) {
    const std::size_t f = visibleFaces_.ids_[i];
    if (f >= geometry.facesCount()) continue;
    const std::size_t m = geometry.meshIdxOfFace(f);
    if (!facingEnough(geometry.mesh(m), f - geometry.cumulativeFacesCount(m), cameraPosition,
                      viewerMode))
      continue;
    visibleFaces_.ids_[kept] = f;
    if (i < boxes_.size()) boxes_[kept] = boxes_[i];
    ++kept;
  }
  visibleFaces_.ids_.resize(kept);
  boxes_.resize(std::min(boxes_.size(), kept));
  // Positions changed: the grid is rebuilt over the same area.
  if (gridW_ > 0 && gridH_ > 0)
    buildGrid(gridOrigin_.x, gridOrigin_.y,
              gridOrigin_.x + static_cast<float>(gridW_) * cellSize_ - 1.0f,
              gridOrigin_.y + static_cast<float>(gridH_) * cellSize_ - 1.0f);
}

}  // namespace ot::mask3d::details
