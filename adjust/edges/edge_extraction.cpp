/*
 * Turns one grey image and a posed polygon model into 3D edge points on the model's surface. An id
 * render tells which face covers each pixel and bounds the region to work in; the mesh's own drawn
 * outline joins the caller's mask as pixels to ignore. Canny then runs inside that region, and its
 * edge map doubles as the visited map of a breadth-first walk along the edge chains. The walk
 * hands pixels at regular distances to processPoint, which lifts them onto the face under them.
 * The id render must come first, since the region, the Canny thresholds and the unprojection all
 * read its result.
 */
#include "adjust/edges/edge_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/render/clipping.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"

namespace edges::details {
namespace {

constexpr float kCosMaxViewAngle = 0.34202f;  // cos(70 degrees)
constexpr int kMeshEdgeThickness = 10;
constexpr std::uint64_t kNoFaceId = std::numeric_limits<std::uint64_t>::max();

struct EdgePointInfo {
  EdgePoint edgePoint;
  std::uint64_t faceId = kNoFaceId;
  float viewCosine = 0.0f;
};

// Region gradient used in image coordinates.
struct GradientRoiAdapter {
  // Built from the cropped region, so its own coordinates start at the region's corner. Both
  // methods subtract origin, which lets callers pass whole-image positions.
  Gradient gradient;
  glm::vec2 origin{0.0f};
  bool canTakeAt(const glm::vec2& p) const { return gradient.canTakeAt(p - origin); }
  glm::vec2 at(const glm::vec2& p) const { return gradient.at(p - origin); }
};

// Contour and visible sharp edges of the mesh drawn 255 with the given
// thickness; returns the image and the total drawn (clipped) length.
std::pair<cv::Mat_<unsigned char>, float> drawMeshEdges(const Mesh& mesh,
                                                        const glm::mat4& modelView,
                                                        const glm::mat4& projection, int width,
                                                        int height, int thickness) {
  std::vector<glm::vec2> projected;
  doProjection(mesh.vertices, projection * modelView, projected);
  std::vector<std::uint8_t> types;
  // The types have to be filled from the projected triangles before markInvisibleFaces changes
  // them, because isShownEdge below decides from the final types of the two faces beside an edge.
  detectTypesOfFaces(mesh.triangles, projected, types);
  mesh.visibilityChecker.markInvisibleFaces(modelView, types);
  cv::Mat_<unsigned char> image(height, width, static_cast<unsigned char>(0));
  float total = 0.0f;
  const cn::render::ClippingBox box{
      0.0f, static_cast<float>(width - 1), 0.0f, static_cast<float>(height - 1), -1.0f, 1.0f};
  for (const EdgeInfo& e : mesh.edgeInfos) {
    // An edge whose face index lies outside the type list is skipped, which also keeps the lookups
    // on the next line in range.
    if (e.face0 >= types.size() || e.face1 >= types.size()) continue;
    if (!isShownEdge(e, types[e.face0], types[e.face1])) continue;
    glm::vec3 a(projected[e.vertex0], 0.0f), b(projected[e.vertex1], 0.0f);
    // Non-finite projections are dropped before clipping, as they could neither be clipped nor
    // rounded to a pixel.
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
      continue;
    // Clipping changes a and b in place, so the length added below counts just the part inside the
    // image. That total later sets how many strong pixels calcCannyEdges expects.
    if (!cn::render::clipLine(box, a, b)) continue;
    const auto roundHalfAway = [](float v) { return static_cast<int>(std::round(v)); };
    cv::line(image, cv::Point(roundHalfAway(a.x), roundHalfAway(a.y)),
             cv::Point(roundHalfAway(b.x), roundHalfAway(b.y)), cv::Scalar(255), thickness,
             cv::LINE_8);
    total += glm::length(glm::vec2(b) - glm::vec2(a));
  }
  return {image, total};
}

// Canny edge map of the region with thresholds from the magnitudes of the
// covered, not ignored pixels.
cv::Mat_<unsigned char> calcCannyEdges(const cv::Mat_<unsigned char>& grey8, const cv::Rect& region,
                                       const cn::render::IdsRenderer::IdsMat& ids,
                                       const cv::Mat_<unsigned char>& ignoreMask,
                                       float meshEdgeLength) {
  const cv::Mat_<unsigned char> roi = grey8(region);
  cv::Mat_<float> dx, dy, magnitude;
  cv::Sobel(roi, dx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Sobel(roi, dy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
  cv::magnitude(dx, dy, magnitude);
  std::vector<float> values;
  for (int r = 0; r < region.height; ++r)
    for (int c = 0; c < region.width; ++c) {
      const int x = region.x + c, y = region.y + r;
      if (ignoreMask(y, x) != 0) continue;
      if (ids.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) ==
          cn::render::IdsRenderer::kNoFace)
        continue;
      values.push_back(magnitude(r, c));
    }
  double low = 20.0, high = 40.0;
  const std::size_t n = values.size();
  if (n > 0) {
    // Sorted from strongest to weakest, so an index is a count of stronger pixels and a smaller
    // index gives a higher threshold.
    std::sort(values.begin(), values.end(), std::greater<float>());
    const float diagonal = std::sqrt(static_cast<float>(region.width) * region.width +
                                     static_cast<float>(region.height) * region.height);
    // The expected edge length in pixels is at least twice the region's diagonal. A 300 x 400
    // region has diagonal 500, so length is 1000 unless the drawn mesh edges are longer; then q is
    // 333 and r is 2000.
    const float length = std::max(2.0f * diagonal, meshEdgeLength);
    const std::size_t q = static_cast<std::size_t>(std::round(length / 3.0f));
    const std::size_t r = static_cast<std::size_t>(std::round(2.0f * length));
    // With few usable pixels the counts would reach too deep into the list, so fixed fractions are
    // used instead. With q = 333 and n = 1000, 1332 exceeds n, and the thresholds are values[250]
    // and values[500].
    if (4 * q > n) {
      high = values[n / 4];
      low = values[n / 2];
    } else {
      high = values[q];
      // r is about six times q while n is only known to be at least 4 * q, so r may pass the end:
      // with n = 1500 and r = 2000 the last value, 1499, is taken.
      low = values[std::min(r, n - 1)];
    }
    // Keeps nearly flat regions from turning noise into edges: the low threshold never falls under
    // 20, and when it is raised the high one is at least 40.
    if (low < 20.0) {
      low = 20.0;
      high = std::max(high, 40.0);
    }
  }
  cv::Mat_<unsigned char> edges;
  // Aperture 3 and the L2 norm match the Sobel magnitudes measured above, so the thresholds are on
  // the same scale.
  cv::Canny(roi, edges, low, high, 3, true);
  return edges;
}

bool processPoint(const glm::vec2& pixelCentre, const cn::scene::IdsMaskGeometer& geometer,
                  const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces, const cn::scene::Mvp& mvp,
                  const GradientRoiAdapter& gradient, EdgePointInfo& info) {
  if (!gradient.canTakeAt(pixelCentre)) return false;
  glm::vec3 P;
  // The geometer works in the id render's frame, where pixel centres are integers, hence the half
  // pixel taken off. The gradient and the camera ray below use the unshifted centre.
  const std::size_t faceId = geometer.unproject(pixelCentre - glm::vec2(0.5f), &P, nullptr);
  if (faceId == cn::scene::Geometer::kNoFace || faceId >= geo.facesCount() ||
      ignoredFaces.contains(faceId))
    return false;
  const glm::vec2 g = gradient.at(pixelCentre);
  std::vector<glm::vec3> corners;
  for (const auto& v : geo.faceVertices(faceId)) corners.push_back(*v.point);
  const std::size_t n = corners.size();
  if (n < 3) return false;
  // Three corners spread around the polygon stand for its plane: indices 0, 1, 2 for a triangle,
  // 0, 1, 3 for a quad and 0, 2, 4 for a hexagon. N follows their winding.
  const glm::vec3 A = corners[0], B = corners[n / 3], C = corners[n - n / 3];
  const glm::vec3 N = glm::normalize(glm::cross(B - A, C - A));
  const glm::mat4 modelView = mvp.view * mvp.model;
  const glm::vec3 Pc = math::transform(P, modelView);
  // The normal is moved as the difference of two points, so the translation of modelView cancels
  // out.
  const glm::vec3 Nc = math::transform(P + N, modelView) - Pc;
  const float viewCosine = glm::dot(-Pc / glm::length(Pc), Nc);
  // Written as a negated comparison so that a NaN, as from a polygon with no area, is refused too.
  if (!(viewCosine >= kCosMaxViewAngle)) return false;
  const float gLength = glm::length(g);
  if (!(gLength > 0.0f)) return false;
  // One pixel along the image gradient. The ray through this target meets the face's plane at H,
  // so H - P is the gradient's direction laid onto the surface, in the object frame.
  const glm::vec2 target = pixelCentre + g / gLength;
  const math::Ray ray = math::createCameraRay(mvp.projection, target);
  const glm::vec3 Hc = math::intersect(math::Plane{Pc, Nc}, ray);
  const glm::vec3 H = math::transform(Hc, glm::inverse(modelView));
  // Gives the direction a length that follows the polygon's size: a triangle with sides 3, 4 and 5
  // gets length 4.
  const float meanSide = (glm::length(B - A) + glm::length(C - B) + glm::length(C - A)) / 3.0f;
  const glm::vec3 direction = glm::normalize(H - P) * meanSide;
  if (!std::isfinite(direction.x) || !std::isfinite(direction.y) || !std::isfinite(direction.z) ||
      !std::isfinite(N.x) || !std::isfinite(N.y) || !std::isfinite(N.z))
    return false;
  // info is written only once every test has passed; after a false return it still holds its
  // defaults.
  info.edgePoint = EdgePoint{P, N, direction};
  info.faceId = faceId;
  info.viewCosine = viewCosine;
  return true;
}

}  // namespace

std::vector<EdgePoint> unprojectEdges(const cv::Mat_<float>& image,
                                      const cv::Mat_<unsigned char>& mask, const rg::Geo& geo,
                                      const rg::FaceIdSet& ignoredFaces, const Mesh& mesh,
                                      const cn::scene::Mvp& mvp, double step) {
  if (!mask.empty() && (mask.rows != image.rows || mask.cols != image.cols))
    throw EdgeInputError("keyframe edges: the ignore mask is " + std::to_string(mask.cols) + " x " +
                         std::to_string(mask.rows) + " pixels, the image " +
                         std::to_string(image.cols) + " x " + std::to_string(image.rows));
  std::vector<EdgePoint> result;
  // The negated test also catches a NaN step. The mask size was checked first, so a mismatched
  // mask throws even when the step is unusable.
  if (!(step > 0.0) || !std::isfinite(step) || image.empty()) return result;
  const double spacing = 1.0 / step;
  const glm::mat4 modelView = mvp.view * mvp.model;

  // The id rasteriser centres pixel (c, r) on the integer point (c, r) of
  // its projection, our images on (c + 0.5, r + 0.5): it renders through the
  // projection moved by half a pixel, and the geometer answers in that
  // frame, so that the id of a pixel is the face under the pixel's centre.
  glm::mat4 halfPixel(1.0f);
  // The fourth column is the translation. Applied after the projection, it takes 0.5 off x and y
  // once they are divided by w.
  halfPixel[3] = glm::vec4(-0.5f, -0.5f, 0.0f, 1.0f);
  cn::scene::Mvp idsMvp = mvp;
  idsMvp.projection = halfPixel * mvp.projection;
  cn::render::IdsRenderer renderer(image.cols, image.rows);
  renderer.render(geo, modelView, idsMvp.projection, true);
  const auto& box = renderer.touched;
  // An empty box means the render touched no pixel, so there is nothing to lift edges onto.
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return result;
  const cv::Rect region(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);

  cv::Mat_<unsigned char> grey8;
  image.convertTo(grey8, CV_8U, 255.0);

  auto [meshEdges, meshEdgeLength] =
      drawMeshEdges(mesh, modelView, mvp.projection, image.cols, image.rows, kMeshEdgeThickness);
  cv::Mat_<unsigned char> ignoreMask;
  if (!mask.empty()) {
    cv::Mat combined;
    cv::max(static_cast<const cv::Mat&>(mask), static_cast<const cv::Mat&>(meshEdges), combined);
    ignoreMask = combined;
  } else
    ignoreMask = meshEdges;
  cv::Mat_<unsigned char> edges =
      calcCannyEdges(grey8, region, renderer.ids, ignoreMask, meshEdgeLength);

  GradientRoiAdapter gradient;
  {
    cv::Mat_<float> roi;
    // The gradient is taken from the same 8-bit greys that Canny sees, scaled back to [0, 1].
    grey8(region).convertTo(roi, CV_32F, 1.0 / 255.0);
    gradient.gradient = Gradient(roi, false, Gradient::InterpolationMethod::Bilinear,
                                 Gradient::DerivationMethod::Sobel);
    gradient.origin = glm::vec2(static_cast<float>(region.x), static_cast<float>(region.y));
  }
  const cn::scene::IdsMaskGeometer geometer(geo, idsMvp, renderer.ids);

  const auto inside = [&](int x, int y) {
    return x >= region.x && y >= region.y && x < region.x + region.width &&
           y < region.y + region.height;
  };
  // The map covers the region only, so x and y must pass inside first. Its values carry the walk's
  // state: 255 is an edge pixel not yet queued, 0 is no edge or already queued, 1 is a kept point.
  const auto edgeAt = [&](int x, int y) -> unsigned char& {
    return edges(y - region.y, x - region.x);
  };
  const auto acceptable = [&](int x, int y) {
    return inside(x, y) && ignoreMask(y, x) == 0 && edgeAt(x, y) == 255;
  };
  constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                  {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  // Chain steps are 1 or sqrt(2) long, so a point is tried up to half their mean, about 0.6,
  // early. With step 0.2 the spacing is 5 and the threshold about 4.4: on a straight run the
  // distance 4 is too short and 5 is tried.
  const double threshold = spacing - (1.0 + std::sqrt(2.0)) / 4.0;
  std::deque<std::pair<cv::Point, double>> queue;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) {
      if (!acceptable(x, y)) continue;
      // A chain's first pixel starts at the full spacing, so it is tried at once.
      queue.emplace_back(cv::Point(x, y), spacing);
      // Cleared when queued, not when taken out, so no pixel enters the queue twice.
      edgeAt(x, y) = 0;
      while (!queue.empty()) {
        auto [p, d] = queue.front();
        queue.pop_front();
        EdgePointInfo info;
        bool made = false;
        if (d >= threshold) {
          made = processPoint(glm::vec2(p.x + 0.5f, p.y + 0.5f), geometer, geo, ignoredFaces, mvp,
                              gradient, info);
          if (made) d = spacing - d;
        }
        // Where lifting fails, the distance stays at no more than one spacing, so the next pixels
        // along the chain are tried straight away without the distance growing over a long
        // unusable stretch.
        d = std::min(d, spacing);
        for (int k = 0; k < 8; ++k) {
          const int nx = p.x + kOffsets[k][0], ny = p.y + kOffsets[k][1];
          const bool diagonal = kOffsets[k][0] != 0 && kOffsets[k][1] != 0;
          if (acceptable(nx, ny)) {
            queue.emplace_back(cv::Point(nx, ny), d + (diagonal ? std::sqrt(2.0) : 1.0));
            // For spacings over one pixel, a point directly beside a kept one, horizontally or
            // vertically, is given up, so that neighbouring branches do not yield adjacent points.
            // Diagonal neighbours do not count.
            edgeAt(nx, ny) = 0;
          } else if (!diagonal && inside(nx, ny) && edgeAt(nx, ny) == 1 && spacing > 1.0) {
            made = false;
          }
        }
        if (made) {
          result.push_back(info.edgePoint);
          // Marked only after the neighbours were looked at. Since 1 is not 255, the pixel cannot
          // be queued again, but it still blocks points beside it.
          edgeAt(p.x, p.y) = 1;
        }
      }
    }
  return result;
}

}  // namespace edges::details
