/*
 * Builds the scenes that edge tests run on and measures, in pixels, how far one pose lies from
 * another or from the image's edges. handMesh and renderShaded make a synthetic mesh and image;
 * loadVispCube reads a real model, image and pose, which meanEdgeDistancePx then scores at a given
 * model matrix. The image code shares one convention: pixel c covers [c, c + 1) with its centre at
 * c + 0.5, and rows grow with camera y.
 */
#include "tests/adjust/edges/edge_scenes.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "tests/support/scenes.h"

namespace test {

edges::details::Mesh handMesh(const std::vector<glm::vec3>& vertices,
                              const std::vector<std::vector<std::uint32_t>>& polygons) {
  using namespace edges::details;
  Mesh mesh;
  mesh.vertices = vertices;
  mesh.triangles = triangulateFaces(polygons);
  mesh.planes = buildFacePlanes(mesh.vertices, mesh.triangles);
  // Takes the polygons, not the triangles, so the diagonal that splits a quad does not become an
  // edge. Sides of a single polygon are left out by this call; whoever rebuilds edgeInfos with
  // them must renew allEdges too.
  mesh.edgeInfos = buildEdgeInfos(mesh.vertices, polygons);
  // Without bands the face-type lookup hands out these full lists.
  auto& types = mesh.typeChecker;
  for (std::uint32_t i = 0; i < mesh.triangles.size(); ++i) types.allFaces.push_back(i);
  for (std::uint32_t i = 0; i < mesh.vertices.size(); ++i) types.allVertices.push_back(i);
  for (std::uint32_t i = 0; i < mesh.edgeInfos.size(); ++i) types.allEdges.push_back(i);
  return mesh;
}

cv::Mat_<float> renderShaded(const rg::Geo& geo, const cn::scene::Mvp& mvp, int width, int height,
                             float background) {
  cn::render::IdsRenderer renderer(width, height);
  // Moves the projection by half a pixel, so that a pixel's centre, say (10.5, 20.5), lands on the
  // integer position (10, 20). Applied to the left of the projection, it still amounts to 0.5 px
  // after the division by w.
  glm::mat4 shift(1.0f);
  shift[3] = glm::vec4(-0.5f, -0.5f, 0.0f, 1.0f);
  const glm::mat4 modelView = mvp.view * mvp.model;
  renderer.render(geo, modelView, shift * mvp.projection, true);
  std::vector<float> shade(geo.facesCount(), background);
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    std::vector<glm::vec3> c;
    for (const auto& v : geo.faceVertices(f)) c.push_back(math::transform(*v.point, modelView));
    if (c.size() < 3) continue;
    const glm::vec3 n = glm::normalize(glm::cross(c[1] - c[0], c[2] - c[0]));
    const glm::vec3 toCamera = glm::normalize(-c[0]);
    // The absolute value makes the winding irrelevant. The shade runs from 0.25 edge-on to 0.85
    // head-on, so a face at 60 degrees gets 0.55, and it stays above the default background.
    shade[f] = 0.25f + 0.6f * std::abs(glm::dot(n, toCamera));
  }
  cv::Mat_<float> image(height, width, background);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t id =
          renderer.ids.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      if (id < shade.size()) image(y, x) = shade[id];
    }
  cv::Mat_<float> blurred;
  cv::blur(image, blurred, cv::Size(3, 3));
  return blurred;
}

double projectedRmsPx(const std::vector<glm::vec3>& points, const cn::scene::Mvp& mvp,
                      const glm::mat4& otherModel) {
  const glm::mat4 a = mvp.projection * mvp.view * mvp.model;
  const glm::mat4 b = mvp.projection * mvp.view * otherModel;
  double sum = 0.0;
  for (const glm::vec3& p : points) {
    const glm::vec3 pa = math::transform(p, a), pb = math::transform(p, b);
    sum += glm::dot(glm::dvec2(pa.x - pb.x, pa.y - pb.y), glm::dvec2(pa.x - pb.x, pa.y - pb.y));
  }
  // Offsets of 3 and 4 px give sqrt((9 + 16) / 2), about 3.54. An empty list gives 0, the same
  // value as a perfect match.
  return points.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(points.size()));
}

namespace {

const char* const kVispDir = "/usr/share/visp-images-data/ViSP-images/mbt/";

// The next number of a CAO stream, skipping comments.
bool nextNumber(std::istream& in, double& value) {
  std::string token;
  while (in >> token) {
    if (token[0] == '#') {
      std::string rest;
      std::getline(in, rest);
      continue;
    }
    std::istringstream s(token);
    if (s >> value) return true;
  }
  return false;
}

glm::mat3 rotationFromThetaU(const glm::dvec3& tu) {
  const double angle = glm::length(tu);
  // The vector's length is the angle in radians and its direction the axis. Near length 0 there is
  // no axis to normalise, so the identity is returned.
  if (angle < 1e-12) return glm::mat3(1.0f);
  return glm::mat3(
      glm::rotate(glm::mat4(1.0f), static_cast<float>(angle), glm::vec3(glm::normalize(tu))));
}

}  // namespace

VispCube loadVispCube() {
  VispCube cube;
  std::ifstream cao(std::string(kVispDir) + "cube.cao");
  std::ifstream pos(std::string(kVispDir) + "cube.0.pos");
  const cv::Mat grey =
      cv::imread(std::string(kVispDir) + "cube/image0000.pgm", cv::IMREAD_GRAYSCALE);
  // One missing file is enough to return the cube still empty, which callers have to check before
  // using it.
  if (!cao || !pos || grey.empty()) return cube;
  std::string header;
  cao >> header;  // "V1"
  double v = 0;
  nextNumber(cao, v);
  const int points = static_cast<int>(v);
  for (int i = 0; i < points; ++i) {
    double x, y, z;
    nextNumber(cao, x);
    nextNumber(cao, y);
    nextNumber(cao, z);
    cube.corners.emplace_back(x, y, z);
  }
  // This count and the next are read only to step past them. No entries are read for them, so the
  // layout fits only when both are 0.
  nextNumber(cao, v);  // 3D lines
  nextNumber(cao, v);  // faces from lines
  nextNumber(cao, v);
  const int faces = static_cast<int>(v);
  for (int f = 0; f < faces; ++f) {
    double n;
    nextNumber(cao, n);
    std::vector<std::uint32_t> face;
    for (int k = 0; k < static_cast<int>(n); ++k) {
      double idx;
      nextNumber(cao, idx);
      face.push_back(static_cast<std::uint32_t>(idx));
    }
    cube.faces.push_back(face);
  }
  rg::MeshBuilder builder;
  for (const glm::vec3& c : cube.corners) builder.addPoint(c);
  for (const auto& f : cube.faces) builder.addFace(f);
  cube.geo.addMesh(builder.mesh());

  double p[6];
  for (double& x : p) pos >> x;
  // ViSP: camera x right, y down, z forward; pixels u = px X / Z + u0 with
  // pixel centres on integers. Ours: y up, z backward, centres at +0.5, and
  // rows growing with camera y, hence the flip of the image.
  const glm::mat3 r = rotationFromThetaU(glm::dvec3(p[3], p[4], p[5]));
  glm::mat4 cMo(r);
  cMo[3] =
      glm::vec4(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f);
  // Half a turn about x maps (x, y, z) to (x, -y, -z). It stands left of cMo because it acts on
  // camera coordinates, after the object has been placed.
  const glm::mat4 flip = glm::rotate(glm::mat4(1.0f), static_cast<float>(M_PI), glm::vec3(1, 0, 0));
  cube.mvp.model = glm::mat4(1.0f);
  cube.mvp.view = flip * cMo;
  cube.mvp.inverseView = glm::inverse(cube.mvp.view);
  const float px = 547.7367575f, u0 = 338.7036994f, v0 = 234.5083345f;
  // Flipping sends row r to rows - 1 - r and centres move by 0.5, so v0 becomes rows - 0.5 - v0,
  // which would be 244.99 for 480 rows.
  cube.mvp.projection =
      pixelProjection(px, u0 + 0.5f, static_cast<float>(grey.rows) - 0.5f - v0, 0.01f, 10.0f);
  cv::Mat flipped;
  cv::flip(grey, flipped, 0);
  flipped.convertTo(cube.image, CV_32F, 1.0 / 255.0);
  return cube;
}

double meanEdgeDistancePx(const VispCube& cube, const glm::mat4& model) {
  cv::Mat grey8;
  cube.image.convertTo(grey8, CV_8U, 255.0);
  cv::Mat edges;
  cv::Canny(grey8, edges, 40, 100, 3, true);
  // distanceTransform measures to the nearest zero pixel, while Canny marks edges with 255, so the
  // edges have to become the zeros.
  cv::Mat inverted = 255 - edges;
  cv::Mat distance;
  cv::distanceTransform(inverted, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  const glm::mat4 modelView = cube.mvp.view * model;
  const glm::mat4 full = cube.mvp.projection * modelView;
  // An edge is drawn when at least one of its two faces faces the camera.
  std::vector<bool> front(cube.faces.size());
  for (std::size_t f = 0; f < cube.faces.size(); ++f) {
    const auto& face = cube.faces[f];
    const glm::vec3 a = math::transform(cube.corners[face[0]], modelView);
    const glm::vec3 b = math::transform(cube.corners[face[1]], modelView);
    const glm::vec3 c = math::transform(cube.corners[face[2]], modelView);
    // The camera sits at the origin, so -a points to it. The sign is right only for faces whose
    // corners run counter-clockwise seen from outside.
    front[f] = glm::dot(glm::cross(b - a, c - a), -a) > 0.0f;
  }
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t f = 0; f < cube.faces.size(); ++f) {
    if (!front[f]) continue;
    const auto& face = cube.faces[f];
    for (std::size_t k = 0; k < face.size(); ++k) {
      const glm::vec3 a = math::transform(cube.corners[face[k]], full);
      const glm::vec3 b = math::transform(cube.corners[face[(k + 1) % face.size()]], full);
      const float length = glm::length(glm::vec2(b - a));
      // One sample per whole pixel of length, at least one: 10.7 px gives 10, each in the middle
      // of its piece. An edge between two front faces is walked once for each and so weighs
      // double.
      const int n = std::max(1, static_cast<int>(length));
      for (int i = 0; i < n; ++i) {
        const glm::vec3 p = a + (static_cast<float>(i) + 0.5f) / static_cast<float>(n) * (b - a);
        const int c = static_cast<int>(std::floor(p.x)), r = static_cast<int>(std::floor(p.y));
        if (c < 0 || r < 0 || c >= distance.cols || r >= distance.rows) continue;
        sum += distance.at<float>(r, c);
        ++count;
      }
    }
  }
  // Infinity makes a pose with no sample in the image rank as the worst, where 0 would look
  // perfect.
  return count == 0 ? std::numeric_limits<double>::infinity() : sum / static_cast<double>(count);
}

}  // namespace test
