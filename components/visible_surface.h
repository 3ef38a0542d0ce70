#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/face_id_set.h"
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

// Window positions of the id-image pixels where each face is the front
// surface, grouped by face id, in row-major order of the id image.
class VisiblePointsView {
 public:
  VisiblePointsView() = default;
  VisiblePointsView(const DD::Image::Vector2* points, std::size_t count)
      : points_(points), count_(count) {}
  std::size_t size() const { return count_; }
  const DD::Image::Vector2& operator[](std::size_t i) const { return points_[i]; }

 private:
  const DD::Image::Vector2* points_ = nullptr;
  std::size_t count_ = 0;
};

// Which faces of the geometry the viewer shows and where: the geometry
// projected to window pixels, the faces that are the front surface
// somewhere (by an id render of the geometry's on-screen box stretched over
// a 2048 x 2048 image), minus those seen edge-on, and for each the window
// points of its pixels. Rebuilt by update() only when the view, geometry
// or culling changed. The id image and depth (48 MiB) are allocated at the
// first rebuild, once. UI thread only.
class GeoDataHandle : public cn::StateWatcher<ViewerState, const GeoDataClient&> {
 public:
  static constexpr int kIdImageSize = 2048;

  GeoDataHandle();
  ~GeoDataHandle() override;
  GeoDataHandle(const GeoDataHandle&) = delete;
  GeoDataHandle& operator=(const GeoDataHandle&) = delete;

  const rg::FaceIdSet& visibleFaces() const { return visibleFaces_; }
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
  std::unique_ptr<cn::render::IdsRenderer> renderer_;
  rg::FaceIdSet visibleFaces_;
  std::vector<std::size_t> begins_;
  std::vector<DD::Image::Vector2> points_;
  rg::Geo projectedMesh_;
  std::size_t rebuilds_ = 0;
};

}  // namespace ot::mask3d::details
