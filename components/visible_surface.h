#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/geo/geo.h"
#include "host/render/state_watcher.h"
#include "ndk/Box.h"
#include "ndk/Hash.h"
#include "ndk/Vector2.h"

namespace DD::Image {
class ViewerContext;
}  // namespace DD::Image

namespace cn::render {
class IdsRenderer;
}  // namespace cn::render

namespace ot::mask3d::details {

// What the surface-mask brush hands over at a stroke start: the posed
// geometry (object space), its hash, worldFromObject, the camera's view and
// projection, the viewer's model matrix, the viewer and back-face culling.
struct GeoDataClient {
  const rg::Geo& geometry;
  DD::Image::Hash hash;
  glm::mat4 globalTransformation;
  glm::mat4 cameraView;
  glm::mat4 cameraProjection;
  glm::mat4 viewerModel;
  const DD::Image::ViewerContext& context;
  bool culling;
};

// What the visibility depends on; compared exactly (a NaN never matches).
struct ViewerState {
  DD::Image::Hash hash{~std::uint64_t(0)};
  glm::mat4 viewProjection{1.0f};
  DD::Image::Box viewport{0, 0, 1, 1};
  bool culling = false;

  bool operator==(const ViewerState& o) const;
  bool operator!=(const ViewerState& o) const { return !(*this == o); }
};

// (model-view, projection) of the geometry in the viewer. 2D viewer (mode
// 0): view x model, and viewerProjection x viewerModel x projection (the
// camera's projection, then the viewer's transform of the image). 3D
// viewers: viewerModel x model, and viewerProjection.
std::pair<glm::mat4, glm::mat4> calcViewerMatrices(const glm::mat4& model, const glm::mat4& view,
                                                   const glm::mat4& projection,
                                                   const glm::mat4& viewerModel,
                                                   const glm::mat4& viewerProjection,
                                                   int viewerMode);

// Window positions of the id-image pixels where one face is the front
// surface, in row-major order of the id image. Either a plain array of
// points, or the pixels' indices (y * width + x) in the stretched id image
// with the stretch that maps them back to window pixels.
class VisiblePointsView {
 public:
  // Id-image pixel (x, y) lies at window (float(x - 1) * sx + minX,
  // float(y - 1) * sy + minY).
  struct Stretch {
    float sx = 1.0f;
    float sy = 1.0f;
    float minX = 0.0f;
    float minY = 0.0f;
    std::uint32_t width = 1;
  };

  VisiblePointsView() = default;
  VisiblePointsView(const DD::Image::Vector2* points, std::size_t count)
      : points_(points), count_(count) {}
  VisiblePointsView(const std::uint32_t* pixels, std::size_t count, const Stretch& stretch)
      : pixels_(pixels), count_(count), stretch_(stretch) {}
  std::size_t size() const { return count_; }
  DD::Image::Vector2 operator[](std::size_t i) const {
    if (points_) return points_[i];
    const std::uint32_t x = pixels_[i] % stretch_.width, y = pixels_[i] / stretch_.width;
    return DD::Image::Vector2(static_cast<float>(static_cast<int>(x) - 1) * stretch_.sx + stretch_.minX,
                              static_cast<float>(static_cast<int>(y) - 1) * stretch_.sy + stretch_.minY);
  }

 private:
  const DD::Image::Vector2* points_ = nullptr;
  const std::uint32_t* pixels_ = nullptr;
  std::size_t count_ = 0;
  Stretch stretch_;
};

// Flat face ids in increasing order, each once.
class VisibleFaceList {
 public:
  using const_iterator = std::vector<std::size_t>::const_iterator;
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  std::size_t operator[](std::size_t i) const { return ids_[i]; }
  bool contains(std::size_t faceId) const;

 private:
  friend class GeoDataHandle;
  std::vector<std::size_t> ids_;
};

// Which faces of the geometry the viewer shows and where: the geometry
// projected to window pixels, the faces that are the front surface
// somewhere (by an id render of the geometry's on-screen box stretched over
// a 2048 x 2048 image), minus those seen edge-on, and for each the window
// points of its pixels and its window box. Rebuilt by update() only when the view, geometry
// or culling changed. The id image and depth (48 MiB) are allocated at the
// first rebuild, once. UI thread only.
class GeoDataHandle : public cn::StateWatcher<ViewerState, const GeoDataClient&> {
 public:
  static constexpr int kIdImageSize = 2048;

  GeoDataHandle();
  ~GeoDataHandle() override;
  GeoDataHandle(const GeoDataHandle&) = delete;
  GeoDataHandle& operator=(const GeoDataHandle&) = delete;

  const VisibleFaceList& visibleFaces() const { return visibleFaces_; }
  // The window box (min x, min y, max x, max y) of each visible face's
  // projected corners, in the order of visibleFaces().
  const std::vector<glm::vec4>& visibleFaceBoxes() const { return boxes_; }
  // Positions in visibleFaces() (increasing, each once) of the faces whose
  // window box comes within `radius` of `centre` (a superset: found through
  // a uniform grid of the boxes built with the data).
  void facesNear(const glm::vec2& centre, float radius, std::vector<std::uint32_t>& out) const;
  // The geometry with every point replaced by its window x, y and depth.
  const rg::Geo& projectedMesh() const { return projectedMesh_; }
  // Points of a visible face; empty for ids the storage does not hold.
  VisiblePointsView visiblePoints(std::size_t faceId) const;
  void clear();
  // How many rebuilds ran (for callers that report their cost).
  std::size_t rebuildCount() const { return rebuilds_; }
  bool idImageAllocated() const { return renderer_ != nullptr; }

  // Drops faces whose normal is within 86.56 degrees of perpendicular to
  // the viewing direction (|N . d| <= 0.06): towards the camera position in
  // modes 0 and 1, the view's fixed axis in the orthographic modes 2 to 7;
  // every face in any other mode.
  void filterVisibleFaces(const rg::Geo& geometry, const glm::vec3& cameraPosition, int viewerMode);

 protected:
  void makeUpdating(const GeoDataClient& client) override;
  ViewerState createState(const GeoDataClient& client) const override;

 private:
  static bool facingEnough(const rg::Mesh& mesh, std::size_t localFace,
                           const glm::vec3& cameraPosition, int viewerMode);
  static glm::vec4 windowBox(const rg::Mesh& window, std::size_t localFace);
  void buildGrid(float minX, float minY, float maxX, float maxY);

  std::unique_ptr<cn::render::IdsRenderer> renderer_;
  VisibleFaceList visibleFaces_;
  std::vector<glm::vec4> boxes_;
  // Pixels of face f: pixels_[begins_[f], begins_[f + 1]).
  std::vector<std::uint32_t> begins_;
  std::vector<std::uint32_t> cursors_;
  std::vector<std::uint32_t> pixels_;
  VisiblePointsView::Stretch stretch_;
  // The boxes' grid: cells of cellSize_ window pixels from gridOrigin_,
  // gridW_ x gridH_ of them, row-major; cell c lists the positions
  // gridFaces_[gridBegins_[c], gridBegins_[c + 1]) of the faces whose box's
  // lower corner it holds (clamped into the grid), maxExtent_ the largest
  // width or height of those boxes. Faces with larger boxes are in
  // bigFaces_ instead, searched every time.
  glm::vec2 gridOrigin_{0.0f};
  float cellSize_ = 1.0f;
  float maxExtent_ = 0.0f;
  int gridW_ = 0;
  int gridH_ = 0;
  std::vector<std::uint32_t> gridBegins_;
  std::vector<std::uint32_t> gridFaces_;
  std::vector<std::uint32_t> bigFaces_;
  rg::Geo projectedMesh_;
  std::size_t rebuilds_ = 0;
};

}  // namespace ot::mask3d::details
