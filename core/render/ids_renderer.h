#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/render/aabbox.h"
#include "core/render/clipping.h"
#include "core/render/projectors.h"

namespace cn::render {

namespace detail {
// The instruction sets the renderers' span fill may use, widest last.
enum class SimdLevel { Sse2, Avx2, Avx512 };
// Caps the level renderers take (no cap by default; the processor's own
// level caps it too). Every level gives identical ids and depths; the cap
// is for tests and benchmarks comparing them. Process-wide; renders under
// way see either setting.
void setSimdLimit(SimdLevel limit);
// The level renderers take now: the lower of the cap and the processor's.
SimdLevel simdLevel();
}  // namespace detail

// CPU z-buffered rasteriser of face ids: after render(), every pixel holds
// the flat face index (rg::Geo numbering) of the nearest face drawn there,
// or kNoFace.
//
// Pixel (i, j) is centred on the integer coordinates (i, j) of the
// projector's output; row j is stored at j * width. Triangles are drawn
// with their corners rounded to whole pixels (halves away from zero): a
// triangle covers, on each row from its top corner's row up to but not
// including its bottom corner's row, the pixels whose centres lie between
// its two edges (both ends included). Depth is interpolated linearly in
// image space; a pixel is taken only by a strictly smaller depth, so of two
// faces at the same depth the one drawn first (the lower flat index) keeps
// it.
//
// A renderer is made for one image size and reused; each render first
// clears what the previous one drew. The `touched` rectangle bounds every
// pixel the last render can have written, so reset() and faceIdSet() need
// not scan the whole image. Memory: 8 bytes per pixel (a 32-bit id and a
// float depth). One renderer serves one thread at a time; render in
// parallel with one renderer per thread.
//
// Ids are stored in 32 bits: a geometry of more than kMaxFaces faces cannot
// be drawn (render() throws std::length_error before clearing or drawing
// anything, so the last render's image stays), and ids above kMaxId cannot
// be stored (std::out_of_range).
//
// A full-size image's buffers are tens of megabytes, and memory fresh from
// the system is faulted in page by page at several times the cost of a
// render. A renderer's buffers therefore go, when it is destroyed, to a
// small process-wide store (one id and one depth buffer of 1 MiB or more,
// the larger when two compete: at most 8 bytes per pixel of one image
// stay allocated while no renderer uses them), and the next renderer takes
// them and fills them afresh: every pixel of a new renderer holds kNoFace
// and FLT_MAX, whatever the buffers held before.
class IdsRenderer {
 public:
  static constexpr std::size_t kNoFace = std::numeric_limits<std::size_t>::max();

  // The id image: height x width ids, row-major. Each pixel is stored as a
  // 32-bit Pixel, kNoFacePixel where no face is; the accessors taking and
  // returning std::size_t map kNoFacePixel to and from kNoFace.
  class IdsMat {
   public:
    using Pixel = std::uint32_t;
    static constexpr Pixel kNoFacePixel = std::numeric_limits<Pixel>::max();

    // Height first; every pixel starts with kNoFace.
    IdsMat(std::size_t rows, std::size_t cols);

    std::size_t height() const { return height_; }
    std::size_t width() const { return width_; }

    std::size_t at(std::size_t x, std::size_t y) const { return toId(pixels_[y * width_ + x]); }

    // The stored pixels of row y (width() of them), for scans; compare with
    // kNoFacePixel, not kNoFace.
    const Pixel* row(std::size_t y) const { return pixels_.data() + y * width_; }
    Pixel* row(std::size_t y) { return pixels_.data() + y * width_; }
    // Every pixel, rows one after the other.
    const std::vector<Pixel>& pixels() const { return pixels_; }

    // The id a stored pixel stands for.
    static std::size_t toId(Pixel p) { return p == kNoFacePixel ? kNoFace : std::size_t{p}; }

    // Writes id (kNoFace or at most kMaxId) into every pixel of [x0, x1) x
    // [y0, y1), clipped to the image. Throws std::out_of_range, changing
    // nothing, for an id that does not fit.
    void set(int x0, int y0, int x1, int y1, std::size_t id);

    // Id of the pixel nearest to p (x and y rounded, halves away from zero);
    // kNoFace outside the image or for a non-finite point.
    std::size_t findFaceId(const glm::vec2& p) const;

    // Every id other than kNoFace present in [x0, x1) x [y0, y1) (clipped to
    // the image).
    rg::FaceIdSet faceIdSet(int x0, int y0, int x1, int y1) const;

   private:
    friend class IdsRenderer;
    // Takes `buffer`'s memory (any content) and fills it as the public
    // constructor does.
    IdsMat(std::size_t rows, std::size_t cols, std::vector<Pixel>&& buffer);

    std::vector<Pixel> pixels_;
    std::size_t height_;
    std::size_t width_;
  };

  // Depth of the face owning each pixel (projector depth), FLT_MAX where no
  // face was drawn; same layout as the ids.
  struct DepthMat {
    std::vector<float> data;
    int rows = 0;
    int cols = 0;

    float at(int x, int y) const {
      return data[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) +
                  static_cast<std::size_t>(x)];
    }
  };

  // The largest id a pixel can hold, and so the most faces a render can
  // draw (ids 0 .. kMaxFaces - 1).
  static constexpr std::size_t kMaxId = IdsMat::kNoFacePixel - std::size_t{1};
  static constexpr std::size_t kMaxFaces = kMaxId + 1;
  // Throws std::length_error when a geometry of faceCount faces cannot be
  // drawn (more than kMaxFaces).
  static void checkFaceCount(std::size_t faceCount);

  // Width first. Negative sizes count as 0.
  IdsRenderer(int width, int height);
  ~IdsRenderer();

  int width() const { return width_; }
  int height() const { return height_; }

  // Clears what the last render drew (ids to kNoFace, depths to FLT_MAX
  // inside `touched`) and empties `touched`.
  void reset();

  // Renders geo seen through modelView (object to camera) and a projection
  // matrix straight to pixels with normalised depth (a view's projection).
  // The kept depth range follows from the matrix: near = P[3][2] / (P[2][2]
  // - 1), far = P[3][2] / (P[2][2] + 1).
  void render(const rg::Geo& geo, const glm::mat4& modelView, const glm::mat4& projection,
              bool backFaceCulling);

  // Renders geo through any projector (see projectors.h). Every face, in
  // flat order, is clipped to view-space depth [-far, -near], projected,
  // clipped to the image, and drawn as the fan (P0, Pj-1, Pj). With
  // backFaceCulling, triangles whose projected corners are not
  // counter-clockwise (x right, y up) are not drawn.
  template <class Projector>
  void render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector,
              bool backFaceCulling);

  // Rasterises one projected triangle (pixel x, y and depth per corner).
  // Triangles with a non-finite x or y are skipped; only pixels inside the
  // image are visited. Does not change `touched`. Throws std::out_of_range,
  // drawing nothing, when faceId is above kMaxId.
  void renderTriangle(std::size_t faceId, glm::vec3 a, glm::vec3 b, glm::vec3 c,
                      bool backFaceCulling);

  // The ids present inside `touched`; empty when it is empty.
  rg::FaceIdSet faceIdSet() const;
  // Whether some pixel holds faceId after the last render: the face's
  // pixels are looked for within the bounds of what the render drew of it
  // only, so for the ids of a render this answers as faceIdSet() does, at
  // the cost of the face's own bounds. Ids written through IdsMat::set()
  // (or into its rows directly) are not seen. False after reset().
  bool showsFace(std::size_t faceId) const;
  // One more than the largest face id the last render looked at (its
  // geometry's face count); showsFace() is false from there on.
  std::size_t renderedFaceCount() const { return faceBounds_.size(); }

  IdsMat ids;
  DepthMat depth;
  // Half-open rectangle [x0, x1) x [y0, y1) covering every pixel the last
  // render can have written; empty is (INT_MAX, INT_MAX, INT_MIN, INT_MIN).
  ::math::AABBox<int, false> touched;

 private:
  using ProjectFn = glm::vec3 (*)(const void* projector, const glm::vec3& pointInView);

  template <class Projector>
  static glm::vec3 projectThunk(const void* projector, const glm::vec3& pointInView) {
    return (*static_cast<const Projector*>(projector))(pointInView);
  }

  // Fills viewPoints_ with the mesh's points moved by modelView (the way
  // rg::transform moves them).
  void toView(const rg::Mesh& mesh, const glm::mat4& modelView, bool identity, bool projective);
  // Computes the outcodes of viewPoints_ and projectedPoints_.
  void computeCodes(const ClippingBox& zBox, const ClippingBox& imageBox);
  void renderMesh(const rg::Mesh& mesh, std::size_t firstFaceId, ProjectFn project,
                  const void* projector, const ClippingBox& zBox, const ClippingBox& imageBox,
                  bool backFaceCulling);
  void renderClipped(std::size_t faceId, ProjectFn project, const void* projector,
                     const ClippingBox& zBox, const ClippingBox& imageBox, bool backFaceCulling);
  // Corner of a triangle snapped to its pixel, with its depth.
  struct SnappedCorner {
    int x;
    int y;
    float depth;
  };
  void rasterSnapped(std::size_t faceId, SnappedCorner a, SnappedCorner b, SnappedCorner c);
  void rasterLarge(std::size_t faceId, double ax, double ay, float ad, double bx, double by,
                   float bd, double cx, double cy, float cd);
  void growTouched(const glm::vec3& p);
  void finishTouched();
  static bool isIdentity(const glm::mat4& m);
  static bool isProjective(const glm::mat4& m);

  // Half-open pixel bounds of what a render drew of one face (empty when
  // it drew nothing of it).
  struct FaceBounds {
    int x0 = INT_MAX;
    int y0 = INT_MAX;
    int x1 = INT_MIN;
    int y1 = INT_MIN;
  };
  // Widens bounds by a corner's pixel; same rounding as growTouched().
  void growBounds(FaceBounds& b, const glm::vec3& p) const;

  int width_;
  int height_;
  // Per face id of the last render.
  std::vector<FaceBounds> faceBounds_;

  // Scratch reused from render to render, so that a render allocates
  // nothing once they have grown.
  std::vector<glm::vec3> viewPoints_;
  std::vector<glm::vec3> projectedPoints_;
  std::vector<std::uint8_t> zCodes_;
  std::vector<std::uint8_t> imageCodes_;  // bit 6: non-finite x or y
  std::vector<int> pixelX_;               // snapped x, y of points inside the image
  std::vector<int> pixelY_;
  std::vector<glm::vec3> polygon_;
  std::vector<glm::vec3> clipScratch_;
  std::vector<glm::vec2> uvScratch_;
};

template <class Projector>
void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector,
                         bool backFaceCulling) {
  checkFaceCount(geo.facesCount());
  reset();
  const ClippingBox zBox = createZClippingBox(-projector.far, -projector.near);
  const ClippingBox imageBox = createClippingBox(width_, height_);
  const bool identity = isIdentity(modelView);
  const bool projective = isProjective(modelView);
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    if (mesh.facesCount() == 0) continue;
    toView(mesh, modelView, identity, projective);
    projectedPoints_.resize(viewPoints_.size());
    for (std::size_t i = 0; i < viewPoints_.size(); ++i)
      projectedPoints_[i] = projector(viewPoints_[i]);
    computeCodes(zBox, imageBox);
    renderMesh(mesh, geo.cumulativeFacesCount(m), &projectThunk<Projector>, &projector, zBox,
               imageBox, backFaceCulling);
  }
  finishTouched();
}

}  // namespace cn::render
