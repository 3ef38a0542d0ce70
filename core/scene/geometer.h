#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/mvp.h"

namespace cn::scene {

class FaceBoxTree;

// Turns an image point (pixels, the projection's image) into the flat index
// of the face seen there, the 3D point hit on it (object space of the
// geometry given to the geometer) and the surface point naming it (flat
// point indices of that geometry). unproject() is const and keeps nothing
// between calls; geometers are built for one view and geometry.
class Geometer {
 public:
  static constexpr std::size_t kNoFace = std::numeric_limits<std::size_t>::max();

  Geometer(const glm::mat4& projection, const glm::mat4& inverseView, const glm::mat4& model,
           bool backFaceCulling);
  virtual ~Geometer();

  // The face hit at imagePoint, or kNoFace. point3d and surfacePoint are
  // written only on a hit, and only when not null.
  virtual std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                                rg::SurfacePoint* surfacePoint) const = 0;

  const glm::mat4& model() const { return model_; }

  // Camera space to object space: p = inverse(model) * inverseView * (p, 1),
  // x y z only, no division by w.
  void transformToWorldSpace(glm::vec3& p) const;

  // Face test for one face whose mesh points are already in camera space:
  // corners are the face's mesh-local point indices, points the first point
  // of its mesh, pointOffset the flat index of that point. The face's image
  // outline must contain imagePoint (and face the camera under
  // backFaceCulling); then the viewing ray is intersected with the fan of
  // the face's duplicate-free corners. A triangle that contains the crossing
  // with non-negative weights wins at once; otherwise the last triangle that
  // intersectTriangle accepted within its tolerance counts. hit and
  // surfacePoint then both describe that same triangle; the surface point's
  // indices are those of the corners actually used. On false, surfacePoint
  // is untouched.
  template <class PointIt>
  bool intersect(const glm::vec2& imagePoint, rg::Mesh::ConstFaceView corners, PointIt points,
                 glm::vec3& hit, rg::SurfacePoint& surfacePoint, std::size_t pointOffset) const {
    cornerPointsScratch().clear();
    for (const std::uint32_t c : corners) cornerPointsScratch().push_back(points[c]);
    return intersectPolygon(math::createCameraRay(projection_, imagePoint), imagePoint, corners,
                            cornerPointsScratch(), hit, surfacePoint, pointOffset);
  }

 protected:
  bool intersectPolygon(const math::Ray& ray, const glm::vec2& imagePoint,
                        rg::Mesh::ConstFaceView corners, const std::vector<glm::vec3>& cornerPoints,
                        glm::vec3& hit, rg::SurfacePoint& surfacePoint,
                        std::size_t pointOffset) const;
  static std::vector<glm::vec3>& cornerPointsScratch();

  bool backFaceCulling_;
  glm::mat4 projection_;
  glm::mat4 inverseView_;
  glm::mat4 model_;
};

// Tests every face of the caller's geometry on each call: the nearest hit in
// front of the camera wins (largest camera z below 0), the lower flat index
// on a tie. For interactive single queries; costs one pass over all points
// and faces. The geometry is referenced and must outlive the geometer.
class BruteForceGeometer : public Geometer {
 public:
  BruteForceGeometer(const rg::Geo& geo, const Mvp& mvp, bool backFaceCulling);

  std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                        rg::SurfacePoint* surfacePoint) const override;

 private:
  const rg::Geo& geo_;
  glm::mat4 view_;
};

// Reads the face from an id image rendered from the same geometry and view
// (cn::render::IdsRenderer) and tests that face first. Keeps a camera-space
// copy of the geometry made at construction; the id image is referenced and
// must outlive the geometer. Ids beyond the geometry's faces are misses.
//
// A face smaller than a pixel may own no pixel centre, and the face owning
// the point's pixel then need not contain the point: a dense scan's surface
// would be full of holes. So when the pixel's face does not contain the
// point (or the pixel holds no face), the small faces (projected within
// kSmallFacePx in x and y, wholly in front of the camera) whose bounds hold
// the point's pixel are tested and the nearest hit wins. It counts unless
// it lies behind the plane of the pixel's face (what the render drew
// there) by more than twice the depth the two faces span (the surface's
// own relief within a pixel; the pixel face's span only when it is small
// too): a point within half a pixel of a nearer surface's outline is taken
// as hidden. Faces larger than that are found through their pixels only.
//
// The small faces at a pixel come from `faces` when it is given (a tree
// built from this same geometry, which the caller keeps for many views:
// each miss then costs a walk down the tree) and the model view is affine;
// otherwise the small faces are listed per pixel on the first miss, in
// time and memory proportional to the faces and (when there are small
// faces) the pixels. Either way the answers are the same; construction
// costs the camera-space copy alone.
class IdsMaskGeometer : public Geometer {
 public:
  // Faces whose projection spans at most this many pixels in x and in y.
  static constexpr float kSmallFacePx = 2.0f;

  // `faces`, when not null, must have been built from `geo`
  // (FaceBoxTree::builtFrom) and outlive the geometer.
  IdsMaskGeometer(const rg::Geo& geo, const Mvp& mvp, const render::IdsRenderer::IdsMat& ids,
                  const FaceBoxTree* faces = nullptr);

  // With both outputs null, only the id image is read (no face test).
  std::size_t unproject(const glm::vec2& imagePoint, glm::vec3* point3d,
                        rg::SurfacePoint* surfacePoint) const override;

 private:
  // Fills the per-pixel table of small faces (once, on the first miss).
  void listSmallFaces() const;
  // The small faces listed at pixel (x, y), ascending, into `out`.
  void smallFacesAt(std::int64_t x, std::int64_t y, std::vector<std::uint32_t>& out) const;
  // The small faces' test for a point whose pixel holds pixelFace.
  std::size_t unprojectSmall(const glm::vec2& imagePoint, std::size_t pixelFace,
                             glm::vec3* point3d, rg::SurfacePoint* surfacePoint) const;
  // Depth (camera z) the face's corners span, and whether it is small.
  float depthSpan(std::size_t face, bool* small) const;

  rg::Geo cameraGeo_;
  const render::IdsRenderer::IdsMat& ids_;
  const FaceBoxTree* faces_;
  glm::mat4 modelView_;
  // Without a tree: small faces by pixel, those of pixel (x, y) are
  // smallFaces_[cellStarts_[i] .. cellStarts_[i + 1]) with i = y * width +
  // x. Both empty until the first miss, and when the geometry has no small
  // face in the image.
  mutable std::once_flag smallFacesListed_;
  mutable std::vector<std::uint32_t> cellStarts_;
  mutable std::vector<std::uint32_t> smallFaces_;
};

}  // namespace cn::scene
