/*
 * Projects the frames of a shot onto the UV layout of a mesh and merges them into one texture. For
 * each frame buildTexture() calls the loader, has paintLayer() find the visible faces with an id
 * render, and hands the painted layer to the merger. reprojectFace() takes a face to eye space,
 * clips it and projects it; fillTriangle() then scans its texels and samples the image, with the
 * face's confidence multiplied into alpha. One layer is shared by the frames and must be zero
 * before each paint, which RowSpans makes cheap.
 */
#include "texture/texture_reproject.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/math/geometry_math.h"
#include "core/render/clipping.h"
#include "core/render/ids_renderer.h"
#include "core/utils/base_exception.h"
#include "texture/confidence_blending_merger.h"
#include "texture/equalization.h"

namespace texture_reproject {
namespace {

// Rounded texel positions beyond this are refused: such a triangle is no
// UV layout, and the integer arithmetic of the scan stays exact.
constexpr double kMaxTexelCoordinate = 1e9;

// Halves away from zero.
inline double roundHalfAway(double x) { return x >= 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5); }

struct Corner {
  // Clip-space w from the projection, kept undivided as the weight for perspective-correct
  // sampling.
  double w;
  glm::dvec2 uv;    // texel space, unrounded
  glm::dvec2 img;   // image position
  std::int64_t rx;  // rounded uv
  std::int64_t ry;
};

// value = fy ((1 - fx) I(y0 + 1, x0) + fx I(y0 + 1, x0 + 1))
//       + (1 - fy) ((1 - fx) I(y0, x0) + fx I(y0, x0 + 1)).
inline cv::Vec4f bilinear(const cv::Mat_<cv::Vec4f>& image, double sx, double sy) {
  // Needs 0 <= sx < cols - 1 and 0 <= sy < rows - 1, because column x0 + 1 and row y0 + 1 are read
  // unchecked; fillTriangle() tests this first. For (2.25, 5.5), rows 5 and 6 count half each, and
  // columns 2 and 3 count 0.75 and 0.25.
  const double fx0 = std::floor(sx);
  const double fy0 = std::floor(sy);
  const int x0 = static_cast<int>(fx0);
  const int y0 = static_cast<int>(fy0);
  const float fx = static_cast<float>(sx - fx0);
  const float fy = static_cast<float>(sy - fy0);
  const cv::Vec4f* top = image[y0];
  const cv::Vec4f* bottom = image[y0 + 1];
  cv::Vec4f v;
  for (int k = 0; k < 4; ++k)
    v[k] = fy * ((1.0f - fx) * bottom[x0][k] + fx * bottom[x0 + 1][k]) +
           (1.0f - fy) * ((1.0f - fx) * top[x0][k] + fx * top[x0 + 1][k]);
  return v;
}

// The columns of each layer row that a reprojection may have written, so
// that a reused layer is cleared where it was painted only.
struct RowSpans {
  std::vector<int> first;  // per row; first > last: nothing
  std::vector<int> last;
  // The inverted limits mark a row as empty and let the first add() replace both. Adding 10..20
  // and then 40..45 to a row gives 10..45; clearing the gap as well does no harm.
  void reset(int rows) {
    first.assign(static_cast<std::size_t>(rows), INT_MAX);
    last.assign(static_cast<std::size_t>(rows), INT_MIN);
  }
  void add(int row, int x0, int x1) {
    const auto r = static_cast<std::size_t>(row);
    first[r] = std::min(first[r], x0);
    last[r] = std::max(last[r], x1);
  }
};

// Scans one triangle in texel space. Rows run from the smallest rounded ry up to but not including
// the largest, so triangles stacked on a shared row do not both paint it there. The corners come
// by value because they are reordered below.
void fillTriangle(Corner v0, Corner v1, Corner v2, float confidence,
                  const cv::Mat_<cv::Vec4f>& image, cv::Mat_<cv::Vec4f>& layer, RowSpans* spans) {
  if (v0.ry == v1.ry && v1.ry == v2.ry) return;
  // Sorts by rounded row. Whole corners are swapped, so w, UV and image position stay together,
  // and the barycentric weights do not depend on the winding.
  if (v0.ry > v1.ry) std::swap(v0, v1);
  if (v0.ry > v2.ry) std::swap(v0, v2);
  if (v1.ry > v2.ry) std::swap(v1, v2);

  // Barycentric weights of P in the unrounded triangle are affine in P:
  // b1 = (P - U0) . k1, b2 = (P - U0) . k2.
  const glm::dvec2 e0 = v1.uv - v0.uv;
  const glm::dvec2 e1 = v2.uv - v0.uv;
  const double d00 = glm::dot(e0, e0);
  const double d01 = glm::dot(e0, e1);
  const double d11 = glm::dot(e1, e1);
  const double den = d00 * d11 - d01 * d01;
  // den is four times the squared area, so slivers below about 0.0016 square texels are dropped
  // before the division. The negated comparison also drops NaN.
  if (!(std::abs(den) >= 1e-5)) return;
  const glm::dvec2 k1 = (d11 * e0 - d01 * e1) / den;
  const glm::dvec2 k2 = (d00 * e1 - d01 * e0) / den;

  const std::int64_t total = v2.ry - v0.ry;
  const std::int64_t h1 = v1.ry - v0.ry;
  const std::int64_t h2 = v2.ry - v1.ry;
  // The edges run between rounded corners while the weights refer to the unrounded triangle. A
  // border texel may therefore get a slightly negative weight and sample just outside the face.
  const glm::dvec2 r0(static_cast<double>(v0.rx), static_cast<double>(v0.ry));
  const glm::dvec2 r1(static_cast<double>(v1.rx), static_cast<double>(v1.ry));
  const glm::dvec2 r2(static_cast<double>(v2.rx), static_cast<double>(v2.ry));
  const double maxSx = image.cols - 1;
  const double maxSy = image.rows - 1;

  // Only the rows inside the layer are walked; the others would be skipped.
  const std::int64_t iBegin = std::max<std::int64_t>(0, -v0.ry);
  // With v0.ry = 90, total = 30 and 100 layer rows, i stops before 10, so row 99 is the last one.
  // A triangle wholly above or below the layer gives an empty range.
  const std::int64_t iEnd = std::min<std::int64_t>(total, layer.rows - v0.ry);
  for (std::int64_t i = iBegin; i < iEnd; ++i) {
    // Chooses the short edge: v0 to v1 up to and including row h1, then v1 to v2. A flat start (h1
    // == 0) goes straight to the second edge, which avoids dividing by zero. With rows 0, 4 and
    // 10, i = 4 lands on v1 and i = 7 is halfway from v1 to v2.
    const bool lower = !(h1 == 0 || i > h1);
    glm::dvec2 a = r0 + (static_cast<double>(i) / static_cast<double>(total)) * (r2 - r0);
    glm::dvec2 b = lower ? r0 + (static_cast<double>(i) / static_cast<double>(h1)) * (r1 - r0)
                         : r1 + (static_cast<double>(i - h1) / static_cast<double>(h2)) * (r2 - r1);
    if (a.x > b.x) std::swap(a, b);
    // Takes the whole columns between the edges, both ends included: 3.2 to 6.8 gives 4..6, while
    // 3.2 to 3.9 contains none and is skipped.
    const double xFirst = std::ceil(a.x);
    const double xLast = std::floor(b.x);
    if (xFirst > xLast) continue;
    const bool single = xFirst == xLast;
    const int row = static_cast<int>(v0.ry + i);
    cv::Vec4f* out = layer[row];
    const int xBegin = static_cast<int>(std::max(xFirst, 0.0));
    const int xEnd = static_cast<int>(std::min(xLast, static_cast<double>(layer.cols - 1)));
    const glm::dvec2 ab = b - a;
    // Recorded before sampling, so the span may include texels the image test rejects, but never
    // misses a written one. The guard keeps columns outside the layer from widening it.
    if (spans && xBegin <= xEnd) spans->add(row, xBegin, xEnd);
    for (int x = xBegin; x <= xEnd; ++x) {
      // With a single column ab.x can be zero, so the right end b stands for the texel. With two
      // or more columns ab.x is at least 1.
      const double phi = single ? 1.0 : (x - a.x) / ab.x;
      const glm::dvec2 e2 = a + phi * ab - v0.uv;
      const double b1 = glm::dot(e2, k1);
      const double b2 = glm::dot(e2, k2);
      const double b0 = 1.0 - b1 - b2;
      // UVs are affine on the face but image positions are not, so each weight is multiplied by
      // its corner's w and the sum normalised. Halfway between corners with w 1 and 3, the image
      // position is weighted 0.25 and 0.75.
      const double q0 = b0 * v0.w;
      const double q1 = b1 * v1.w;
      const double q2 = b2 * v2.w;
      const double inv = 1.0 / (q0 + q1 + q2);
      const double sx = (q0 * v0.img.x + q1 * v1.img.x + q2 * v2.img.x) * inv;
      const double sy = (q0 * v0.img.y + q1 * v1.img.y + q2 * v2.img.y) * inv;
      // trunc(s) < size - 1 is s < size - 1 for s >= 0; NaN fails every test.
      if (!(sx >= 0.0 && sy >= 0.0 && sx < maxSx && sy < maxSy)) continue;
      const cv::Vec4f value = bilinear(image, sx, sy);
      // Only alpha carries the confidence: alpha 0.5 at confidence 0.8 is stored as 0.4. The texel
      // is replaced, not blended, so where faces overlap in UV space the one painted later wins.
      out[x] = cv::Vec4f(value[0], value[1], value[2], value[3] * confidence);
    }
  }
}

// Buffers of the per-face step, reused from face to face.
struct FaceScratch {
  std::vector<glm::vec3> eye;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> clipPoints;
  std::vector<glm::vec2> clipUvs;
  std::vector<float> w;
  std::vector<glm::vec2> imagePoints;
  std::vector<Corner> corners;
  // Null when nobody needs the written rows, as for a layer that is painted once.
  RowSpans* spans = nullptr;
};

// The polygon fill of useBresenhamForFace, recording the rows it writes.
void fillPolygon(const std::vector<float>& w, const std::vector<glm::vec2>& uvs,
                 const std::vector<glm::vec2>& imagePoints, float confidence,
                 const cv::Mat_<cv::Vec4f>& image, cv::Mat_<cv::Vec4f>& layer,
                 std::vector<Corner>& corners, RowSpans* spans) {
  // Surplus entries in the longer vectors are ignored.
  const std::size_t n = std::min({w.size(), uvs.size(), imagePoints.size()});
  if (n < 3) return;
  corners.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    Corner& c = corners[k];
    c.w = w[k];
    c.uv = glm::dvec2(uvs[k]);
    c.img = glm::dvec2(imagePoints[k]);
    const double rx = roundHalfAway(c.uv.x);
    const double ry = roundHalfAway(c.uv.y);
    // One corner out of range, infinite or NaN drops the whole polygon. The test has to precede
    // the integer casts, which are undefined for such values.
    if (!(std::abs(rx) <= kMaxTexelCoordinate && std::abs(ry) <= kMaxTexelCoordinate)) return;
    c.rx = static_cast<std::int64_t>(rx);
    c.ry = static_cast<std::int64_t>(ry);
  }
  // Fans out from corner 0, so five corners give (0,1,2), (0,2,3) and (0,3,4). This covers the
  // polygon exactly only if it is convex.
  for (std::size_t k = 2; k < n; ++k)
    fillTriangle(corners[0], corners[k - 1], corners[k], confidence, image, layer, spans);
}

void reprojectFace(const cv::Mat_<cv::Vec4f>& image, const glm::mat4& modelView, bool affine,
                   const glm::mat4& projection, const cn::render::ClippingBox& zBox,
                   const rg::Geo& geo, std::size_t faceId, float faceAnglesAffection,
                   cv::Mat_<cv::Vec4f>& layer, FaceScratch& s) {
  const auto vertices = geo.faceVertices(faceId);
  if (vertices.end() - vertices.begin() < 3) return;
  s.eye.clear();
  s.uvs.clear();
  for (const auto& fv : vertices) {
    if (fv.uv == nullptr) return;  // the mesh has no UVs
    glm::vec4 eye = modelView * glm::vec4(*fv.point, 1.0f);
    // An affine model-view leaves w at 1, so the division is needed only for the other matrices.
    if (!affine) eye /= eye.w;
    s.eye.emplace_back(eye);
    // There is no vertical flip: v = 0 falls on row 0. UV (0.5, 0.25) in a layer of 2048 columns
    // and 1024 rows becomes (1024, 256).
    s.uvs.emplace_back(fv.uv->x * static_cast<float>(layer.cols),
                       fv.uv->y * static_cast<float>(layer.rows));
  }
  // Clipping comes before the projection, since dividing by a w that is zero or negative would
  // give meaningless image points. The UVs are clipped along with the points so that both lists
  // keep matching. The corner count may change, hence the second size test.
  cn::render::detail::clipPolygon(zBox, s.eye, &s.uvs, s.clipPoints, s.clipUvs);
  if (s.eye.size() < 3) return;
  s.w.clear();
  s.imagePoints.clear();
  for (const glm::vec3& e : s.eye) {
    const glm::vec4 c = projection * glm::vec4(e, 1.0f);
    s.w.push_back(c.w);
    s.imagePoints.emplace_back(c.x / c.w, c.y / c.w);
  }
  const float confidence =
      detail::getPixelConfidence(s.eye, s.imagePoints, projection, faceAnglesAffection);
  // Returning here leaves the texels of earlier faces alone; painting would overwrite them with
  // zero alpha.
  if (confidence == 0.0f) return;
  fillPolygon(s.w, s.uvs, s.imagePoints, confidence, image, layer, s.corners, s.spans);
}

void checkSize(int rows, int cols) {
  if (rows < 0 || cols < 0)
    throw utils::BaseException("texture size " + std::to_string(cols) + " x " +
                               std::to_string(rows) + " is negative");
}

}  // namespace

namespace detail {

// Gives one value for the whole face: |cos|^a of the angle between its normal and the camera ray
// through the centroid of its image points. At 60 degrees the cosine is 0.5, so an exponent of 1
// gives 0.5 and an exponent of 10 about 0.001.
float getPixelConfidence(const std::vector<glm::vec3>& eyePoints,
                         const std::vector<glm::vec2>& imagePoints, const glm::mat4& projection,
                         float faceAnglesAffection) {
  // Exponent 0 means equal weights, so even a face without a usable normal gets 1 here.
  if (faceAnglesAffection == 0.0f) return 1.0f;
  if (imagePoints.empty()) return 0.0f;
  glm::vec2 centroid(0.0f);
  for (const glm::vec2& p : imagePoints) centroid += p;
  centroid /= static_cast<float>(imagePoints.size());
  const glm::vec3 d = glm::normalize(math::createCameraRay(projection, centroid).direction);
  const glm::vec3 n = math::calculatePolygonNormal(eyePoints);
  const double cosTheta = -static_cast<double>(glm::dot(d, n));
  // The absolute value makes the result independent of the winding; back faces are left to the id
  // render's culling flag.
  const double confidence = std::pow(std::abs(cosTheta), static_cast<double>(faceAnglesAffection));
  // A face without area has no normal: nothing of it can be trusted.
  return std::isfinite(confidence) ? static_cast<float>(confidence) : 0.0f;
}

// Form for a single face: it works out the affine test and the clipping box itself, which
// paintLayer() does once per frame.
void useBresenhamForFace(const cv::Mat_<cv::Vec4f>& image, const glm::mat4& modelView,
                         const glm::mat4& projection, const rg::Geo& geo, std::size_t faceId,
                         float faceAnglesAffection, cv::Mat_<cv::Vec4f>& layer) {
  FaceScratch scratch;
  reprojectFace(image, modelView, math::detail::noProjectionTransformation(modelView), projection,
                cn::render::createZClippingBox(projection), geo, faceId, faceAnglesAffection,
                layer, scratch);
}

void useBresenhamForFace(const std::vector<float>& w, const std::vector<glm::vec2>& uvs,
                         const std::vector<glm::vec2>& imagePoints, float confidence,
                         const cv::Mat_<cv::Vec4f>& image, cv::Mat_<cv::Vec4f>& layer) {
  std::vector<Corner> corners;
  fillPolygon(w, uvs, imagePoints, confidence, image, layer, corners, nullptr);
}

}  // namespace detail

namespace {

// Paints one frame into `layer` (zero where it is to stay untouched),
// recording the written rows in `spans` when given.
void paintLayer(const cv::Mat_<cv::Vec4f>& image, const cn::scene::Mvp& mvp, const rg::Geo& geo,
                float faceAnglesAffection, bool backFaceCulling, utils::ProgressCallback& progress,
                cv::Mat_<cv::Vec4f>& layer, RowSpans* spans) {
  if (image.empty() || geo.empty() || layer.empty()) return;
  const glm::mat4 modelView = mvp.view * mvp.model;
  // The id render uses the image's size and the frame's matrices, so its faces match what the
  // image shows. Visibility is decided per face, not per texel.
  cn::render::IdsRenderer renderer(image.cols, image.rows);
  renderer.render(geo, modelView, mvp.projection, backFaceCulling);
  const rg::FaceIdSet visible = renderer.faceIdSet();
  const bool affine = math::detail::noProjectionTransformation(modelView);
  const cn::render::ClippingBox zBox = cn::render::createZClippingBox(mvp.projection);
  FaceScratch scratch;
  scratch.spans = spans;
  const double count = static_cast<double>(visible.size());
  std::size_t done = 0;
  for (const std::size_t faceId : visible) {
    reprojectFace(image, modelView, affine, mvp.projection, zBox, geo, faceId, faceAnglesAffection,
                  layer, scratch);
    ++done;
    // An abort leaves the layer partly painted and is not returned; buildTexture() asks the
    // progress object again at the end of the frame.
    if (progress.setProgressAndCheckAbort(static_cast<double>(done) / count)) break;
  }
}

}  // namespace

cv::Mat_<cv::Vec4f> reprojectTexture(const cv::Mat_<cv::Vec4f>& image, const cn::scene::Mvp& mvp,
                                     const rg::Geo& geo, int rows, int cols,
                                     float faceAnglesAffection, bool backFaceCulling,
                                     utils::ProgressCallback& progress) {
  checkSize(rows, cols);
  cv::Mat_<cv::Vec4f> layer(rows, cols, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
  paintLayer(image, mvp, geo, faceAnglesAffection, backFaceCulling, progress, layer, nullptr);
  return layer;
}

// Returns false when the loader fails or a progress check in this function reports an abort.
// result is assigned only at the very end, so it keeps its old value in those cases.
bool buildTexture(std::uint64_t framesCount, int rows, int cols, float faceAnglesAffection,
                  float uvExpandPercents, bool backFaceCulling, bool equalizeBrightness,
                  bool equalizeColour, const FrameLoader& loader, cv::Mat_<cv::Vec4f>& result,
                  utils::ProgressCallback& progress) {
  checkSize(rows, cols);
  math::ConfidenceBlendingMerger merger(rows, cols);
  // One layer serves every frame: allocating and zeroing a fresh one per
  // frame (64 MiB at 2048 x 2048) cost more than painting it. After each
  // frame the painted rows are cleared again (the whole layer when an
  // equalisation touched every texel).
  cv::Mat_<cv::Vec4f> layer;
  RowSpans spans;
  for (std::uint64_t i = 0; i < framesCount; ++i) {
    // Each frame gets an equal share of the progress. With four frames, frame 1 covers 0.25 to 0.5
    // and its loading ends at 0.35.
    const double start = static_cast<double>(i) / static_cast<double>(framesCount);
    const double end = static_cast<double>(i + 1) / static_cast<double>(framesCount);
    cv::Mat_<cv::Vec4f> image;
    cn::scene::Mvp mvp;
    rg::Geo geo;
    if (!loader(i, image, mvp, geo)) return false;
    if (progress.setProgressAndCheckAbort(start + 0.4 * (end - start))) return false;
    utils::ProgressIntervalWrapper slice(progress, start, end);
    utils::ProgressIntervalWrapper reprojection(slice, 0.4, 0.9);
    if (layer.empty()) layer = cv::Mat_<cv::Vec4f>(rows, cols, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
    spans.reset(rows);
    paintLayer(image, mvp, geo, faceAnglesAffection, backFaceCulling, reprojection, layer, &spans);
    bool touchedAll = false;
    // The first frame has no merged result to be matched to. Colour is equalised on the layer that
    // the brightness step may already have changed, against a result built anew.
    if (i >= 1) {
      if (equalizeBrightness) touchedAll |= math::equalizeBrightness(merger.buildResult(true), layer);
      if (equalizeColour) touchedAll |= math::equalizeColour(merger.buildResult(true), layer);
    }
    // The layer is cleared straight afterwards, so the merger must have taken what it needs when
    // this call returns.
    merger.addImg(layer);
    if (touchedAll) {
      layer.setTo(cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
    } else {
      for (int r = 0; r < rows; ++r) {
        const auto k = static_cast<std::size_t>(r);
        if (spans.first[k] > spans.last[k]) continue;
        std::fill(layer[r] + spans.first[k], layer[r] + spans.last[k] + 1, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
      }
    }
    if (progress.setProgressAndCheckAbort(end)) return false;
  }
  cv::Mat_<cv::Vec4f> texture = merger.finalize(false);
  // Islands grow only after the merge, so grown texels never enter the blending. At 2048 rows, 0.5
  // percent is 10.24 texels.
  math::expandEdges(texture, static_cast<float>(rows) * (uvExpandPercents / 100.0f));
  result = texture;
  return true;
}

}  // namespace texture_reproject
