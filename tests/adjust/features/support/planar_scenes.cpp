/*
 * Makes test pictures whose geometry is known exactly, and a client that serves images from
 * memory. A mesh and a look-at camera are built first, then a renderer draws textures onto the
 * mesh through that camera. The renderers start from mid-grey or a resized background and write
 * only where the geometry shows. The plane needs a single homography; the other two ask a face-id
 * render which face each pixel sees. The client computes detection data on demand and keeps it
 * serialised by time.
 */
#include "tests/adjust/features/support/planar_scenes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/geometric.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/mesh.h"
#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"
#include "tests/support/scenes.h"

namespace test::features {

std::string opencvSampleDir() {
  const std::string dir = "/usr/share/doc/opencv-doc/examples/data";
  // One file is the probe for the whole set, so loadSampleRgb still has to test its own read.
  return std::filesystem::exists(dir + "/graf1.png") ? dir : std::string();
}

cv::Mat_<cv::Vec3f> loadSampleRgb(const std::string& name) {
  const std::string dir = opencvSampleDir();
  if (dir.empty()) return {};
  const cv::Mat bgr = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
  if (bgr.empty()) return {};
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat_<cv::Vec3f> out;
  rgb.convertTo(out, CV_32FC3, 1.0 / 255.0);
  return out;
}

glm::mat4 cvPixelProjection(float focal, float cx, float cy) {
  glm::mat4 p = test::pixelProjection(focal, cx, cy, 0.1f, 1000.0f);
  // Only the y scale changes sign; the offset cy sits in column 2 and stays. With focal 600, cy
  // 240 and a point at yc = 1, zc = -10, the row is 240 - 60 = 180. The flip also reverses winding
  // on screen.
  p[1][1] = -p[1][1];
  return p;
}

rg::Geo makePlane(float hw, float hh) {
  rg::MeshBuilder b;
  b.addPoint({-hw, -hh, 0.0f}).addPoint({hw, -hh, 0.0f}).addPoint({hw, hh, 0.0f}).addPoint({-hw, hh, 0.0f});
  // Counter-clockwise seen from +z in a y-up frame; the row-down projection
  // mirrors it, and the rasteriser's culling judges with y up.
  b.addFace({0u, 3u, 2u}).addFace({0u, 2u, 1u});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

rg::Geo makeCube(float h) {
  rg::MeshBuilder b;
  // Bits 0, 1 and 2 of the index pick the signs of x, y and z, so point 5 is (h, -h, h); the face
  // table relies on this.
  for (int i = 0; i < 8; ++i)
    b.addPoint({(i & 1) ? h : -h, (i & 2) ? h : -h, (i & 4) ? h : -h});
  // Each face listed counter-clockwise seen from outside in a y-up frame,
  // then reversed for the row-down projection (as makePlane).
  const std::uint32_t faces[6][4] = {{4, 5, 7, 6}, {0, 2, 3, 1}, {1, 3, 7, 5},
                                     {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}};
  // Corner 0 stays first: 4, 5, 7, 6 becomes 4, 6, 7, 5. renderQuadMesh puts the texture's top
  // left on that corner.
  for (const auto& f : faces) b.addFace({f[0], f[3], f[2], f[1]});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

cn::scene::Mvp lookAtPlane(float yawDeg, float pitchDeg, float rollDeg, float distance,
                           const glm::mat4& projection) {
  const float yaw = glm::radians(yawDeg);
  const float pitch = glm::radians(pitchDeg);
  // Yaw 0 and pitch 0 put the eye on +z. Pitch must stay away from +-90 degrees, where the line of
  // sight runs along the up vector and lookAt has no side axis.
  const glm::vec3 eye(distance * std::sin(yaw) * std::cos(pitch), distance * std::sin(pitch),
                      distance * std::cos(yaw) * std::cos(pitch));
  glm::mat4 view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  // Multiplying from the left rolls the picture about the viewing axis and leaves the eye where it
  // is.
  view = glm::rotate(glm::mat4(1.0f), glm::radians(rollDeg), glm::vec3(0, 0, 1)) * view;
  cn::scene::Mvp mvp;
  mvp.view = view;
  mvp.inverseView = glm::inverse(view);
  mvp.projection = projection;
  return mvp;
}

cv::Mat_<cv::Vec3f> renderPlane(const cv::Mat_<cv::Vec3f>& texture, float hw, float hh,
                                const cn::scene::Mvp& mvp, int width, int height,
                                const cv::Mat_<cv::Vec3f>& background) {
  const glm::mat4 m = mvp.projection * mvp.view * mvp.model;
  // (X, Y, 1) -> pixel homogeneous (x, y, w): columns 0, 1, 3 and rows 0,
  // 1, 3 of m.
  cv::Matx33d planeToPixel;
  // Points on the plane have z = 0, which cancels column 2, and row 2 only gives depth.
  const int rows[3] = {0, 1, 3};
  const int cols[3] = {0, 1, 3};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) planeToPixel(r, c) = m[cols[c]][rows[r]];
  // texture pixel (u, v) -> (X, Y): X = -hw + 2 hw (u + 0.5) / W, Y = hh -
  // 2 hh (v + 0.5) / H.
  const double sx = 2.0 * hw / texture.cols;
  const double sy = 2.0 * hh / texture.rows;
  // The half steps hit texel centres: with hw = 2 and 4 columns, sx is 1 and u = 0 lands on X =
  // -1.5, u = 3 on 1.5.
  const cv::Matx33d texToPlane(sx, 0, -hw + 0.5 * sx, 0, -sy, hh - 0.5 * sy, 0, 0, 1);
  const cv::Matx33d h = planeToPixel * texToPlane;
  cv::Mat_<cv::Vec3f> out(height, width, cv::Vec3f(0.5f, 0.5f, 0.5f));
  if (!background.empty()) cv::resize(background, out, out.size(), 0, 0, cv::INTER_LINEAR);
  // Pixels outside the texture are left untouched, so out must already hold the background at its
  // final size and type.
  cv::warpPerspective(texture, out, cv::Mat(h), out.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  return out;
}

cv::Mat_<cv::Vec3f> renderQuadMesh(const rg::Geo& geo,
                                   const std::vector<cv::Mat_<cv::Vec3f>>& textures,
                                   const cn::scene::Mvp& mvp, int width, int height,
                                   const cv::Mat_<cv::Vec3f>& background) {
  cv::Mat_<cv::Vec3f> out(height, width, cv::Vec3f(0.5f, 0.5f, 0.5f));
  if (!background.empty()) cv::resize(background, out, out.size(), 0, 0, cv::INTER_LINEAR);
  cn::render::IdsRenderer ids(width, height);
  ids.render(geo, mvp.view * mvp.model, mvp.projection, /*backFaceCulling=*/true);
  const glm::mat4 toPixels = mvp.projection * mvp.view * mvp.model;
  // Only the first mesh is textured. Its faces need four corners each, and textures must not be
  // empty, as its size is the divisor below.
  const rg::Mesh& mesh = geo.mesh(0);
  for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
    const cv::Mat_<cv::Vec3f>& texture = textures[f % textures.size()];
    const cv::Point2f from[4] = {{0.0f, 0.0f},
                                 {float(texture.cols), 0.0f},
                                 {float(texture.cols), float(texture.rows)},
                                 {0.0f, float(texture.rows)}};
    cv::Point2f to[4];
    // A corner with w <= 0 would divide to a meaningless position, so one such corner drops the
    // whole face.
    bool inFront = true;
    for (int k = 0; k < 4; ++k) {
      const glm::vec4 p = toPixels * glm::vec4(mesh.point(mesh.facePoint(f, std::size_t(k))), 1.0f);
      inFront = inFront && p.w > 0.0f;
      to[k] = {p.x / p.w, p.y / p.w};
    }
    if (!inFront) continue;
    cv::Mat_<cv::Vec3f> layer;
    // The layer covers the full image; the id test below copies just the pixels where this face is
    // the visible one.
    cv::warpPerspective(texture, layer, cv::getPerspectiveTransform(from, to), out.size());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (ids.ids.at(std::size_t(x), std::size_t(y)) == f) out(y, x) = layer(y, x);
  }
  return out;
}

cv::Mat_<cv::Vec3f> renderTexturedMesh(const rg::Geo& geo, const cv::Mat_<cv::Vec3f>& photo,
                                       const cn::scene::Mvp& mvp, int width, int height,
                                       const cv::Mat_<cv::Vec3f>& background) {
  cv::Mat_<cv::Vec3f> out(height, width, cv::Vec3f(0.5f, 0.5f, 0.5f));
  if (!background.empty()) cv::resize(background, out, out.size(), 0, 0, cv::INTER_LINEAR);
  std::vector<glm::vec3> vertices;
  std::vector<edges::details::FaceRecord> faces;
  edges::details::flattenGeo(geo, vertices, faces);
  if (vertices.empty() || photo.empty()) return out;
  std::unordered_map<std::uint64_t, std::size_t> byId;
  for (std::size_t i = 0; i < faces.size(); ++i) byId[faces[i].second] = i;
  glm::dvec3 lo(1e300), hi(-1e300);
  // One bounding box serves all faces, so those projected along the same axis share one continuous
  // picture.
  for (const glm::vec3& v : vertices) {
    lo = glm::min(lo, glm::dvec3(v));
    hi = glm::max(hi, glm::dvec3(v));
  }
  cn::render::IdsRenderer ids(width, height);
  ids.render(geo, mvp.view * mvp.model, mvp.projection, /*backFaceCulling=*/false);
  const glm::dmat4 toPixels = glm::dmat4(mvp.projection) * glm::dmat4(mvp.view) * glm::dmat4(mvp.model);
  const glm::dmat4 inverse = glm::inverse(toPixels);
  // The last column of the inverse model-view matrix is the camera position in object space.
  const glm::dvec3 eye = glm::dvec3(glm::inverse(glm::dmat4(mvp.view) * glm::dmat4(mvp.model))[3]);
  cv::Mat_<cv::Vec3f> sample(1, 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t id = ids.ids.at(std::size_t(x), std::size_t(y));
      if (id == cn::render::IdsRenderer::kNoFace) continue;
      const auto it = byId.find(id);
      if (it == byId.end()) continue;
      const auto& poly = faces[it->second].first;
      const glm::dvec3 v0(vertices[poly[0]]), v1(vertices[poly[1]]), v2(vertices[poly[2]]);
      const glm::dvec3 n = glm::cross(v1 - v0, v2 - v0);
      // Collinear first corners give no plane; the negated test also catches NaN.
      if (!(glm::length(n) > 0.0)) continue;
      // The pixel's line of sight in object space, cut with the face plane.
      const glm::dvec4 a4 = inverse * glm::dvec4(x, y, -1.0, 1.0);
      const glm::dvec4 b4 = inverse * glm::dvec4(x, y, 1.0, 1.0);
      const glm::dvec3 a = glm::dvec3(a4) / a4.w, b = glm::dvec3(b4) / b4.w;
      const double denom = glm::dot(n, b - a);
      if (std::abs(denom) < 1e-300) continue;
      const glm::dvec3 p = a + (b - a) * (glm::dot(n, v0 - a) / denom);
      // Drops the axis where the normal is longest: n = (0.1, -0.9, 0.3) gives k = 1, ua = 2, va =
      // 0.
      int k = 0;
      for (int j = 1; j < 3; ++j)
        if (std::abs(n[j]) > std::abs(n[k])) k = j;
      const int ua = (k + 1) % 3, va = (k + 2) % 3;
      // The floor avoids a division by zero. A 640 x 480 photo over an extent of 2 gives a scale
      // of 479 / 2 = 239.5, so the far edge lands on texel 479.
      const double extent = std::max({hi[ua] - lo[ua], hi[va] - lo[va], 1e-12});
      const double scale = (std::min(photo.cols, photo.rows) - 1) / extent;
      const float u = float((p[ua] - lo[ua]) * scale), v = float((hi[va] - p[va]) * scale);
      cv::getRectSubPix(photo, cv::Size(1, 1), cv::Point2f(u, v), sample);
      // Without culling the normal may point away from the eye, so the absolute value lights both
      // sides alike.
      const double cosine = std::abs(glm::dot(glm::normalize(n), glm::normalize(eye - p)));
      out(y, x) = sample(0, 0) * float(0.35 + 0.65 * cosine);
    }
  }
  return out;
}

cv::Mat_<cv::Vec3f> MemoryClient::loadImageAt(double time) {
  // The time must equal a key exactly. The returned Mat shares its pixels with the stored one, so
  // writing to it changes the map's image.
  const auto it = images.find(time);
  return it == images.end() ? cv::Mat_<cv::Vec3f>() : it->second;
}

cv::Mat_<unsigned char> MemoryClient::loadIgnorableMaskAt(double time) {
  const auto it = masks.find(time);
  return it == masks.end() ? cv::Mat_<unsigned char>() : it->second;
}

edges::KeyFrameData MemoryClient::loadFrameEdgeDataAt(double time) {
  const auto it = edgeData.find(time);
  return it == edgeData.end() ? edges::KeyFrameData{} : it->second;
}

::features::FrameDetectionData MemoryClient::loadFrameDetectionDataAt(double time) {
  // Logged before the lookup, so calls answered from a blob count too.
  detectionLoads.push_back(time);
  auto it = blobs_.find(time);
  if (it == blobs_.end()) {
    std::vector<char> blob;
    ::features::FrameDetectionData::serialize(DetectionClient::loadFrameDetectionDataAt(time), blob);
    it = blobs_.emplace(time, std::move(blob)).first;
  }
  // The first call reads the blob as well, so callers get data that has been through
  // serialisation.
  const auto data = ::features::FrameDetectionData::deserialize(it->second);
  if (!data) throw std::runtime_error("detection blob did not read back");
  return *data;
}

}  // namespace test::features
