/*
 * Supplies pose tests with scenes, a synthetic camera and box, pins dragged to a known pose, error
 * measures and an OpenCV reference solver. pinTowardPose places pins through the rig's current
 * pose, moves them to where the true pose puts them and returns the same pairs, which
 * solvePnPOpenCv can solve for comparison. Matrices are glm's, indexed [column][row], with pixels
 * counted upward; only the OpenCV part leaves that convention, and it converts back before
 * returning.
 */
#include "tests/api/pose_scenes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "tools/track/track_io.h"

namespace apitest {
namespace {

const std::string kVisp = "/usr/share/visp-images-data/ViSP-images/";

// F = diag(1, -1, -1): our camera (looking down -z, y up) to OpenCV's.
const glm::dmat4 kFlip(glm::dvec4(1, 0, 0, 0), glm::dvec4(0, -1, 0, 0), glm::dvec4(0, 0, -1, 0),
                       glm::dvec4(0, 0, 0, 1));

}  // namespace

std::vector<PoseScene> vispScenes() {
  struct Files {
    const char* name;
    std::string cao, xml, pos, image;
  };
  const Files files[] = {
      {"cube", kVisp + "mbt/cube.cao", kVisp + "mbt/cube.xml", kVisp + "mbt/cube.0.pos",
       kVisp + "mbt/cube.ppm"},
      {"castle", kVisp + "mbt-depth/castel/chateau.cao", kVisp + "mbt-depth/castel/chateau.xml",
       kVisp + "mbt-depth/castel/chateau.0.pos", kVisp + "mbt-depth/castel/chateau.ppm"},
  };
  std::vector<PoseScene> scenes;
  for (const Files& f : files) {
    // A missing model or image skips just this scene; the camera and .pos files get no such test.
    // The image serves only for its height, which the projection conversion takes.
    if (!std::filesystem::exists(f.cao) || !std::filesystem::exists(f.image)) continue;
    const cv::Mat image = cv::imread(f.image, cv::IMREAD_GRAYSCALE);
    if (image.empty()) continue;
    PoseScene s;
    s.name = f.name;
    s.geo = ot::track::toGeo(ot::track::readCao(f.cao));
    s.projection = ot::track::toEngineProjection(ot::track::readVispCameraXml(f.xml), image.rows);
    s.truePose = ot::track::toEngineModel(ot::track::readPos(f.pos));
    scenes.push_back(std::move(s));
  }
  return scenes;
}

glm::mat4 camera(float focal) {
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  // Column 2 multiplies z, and w is -z, so -320 turns into +320 after the division: x = 0.35 at z
  // = -3.5 with focal 600 lands at 60 + 320 = 380.
  p[2][0] = -320.0f;
  p[2][1] = -240.0f;
  p[2][2] = -1.0002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.020002f;
  return p;
}

rg::Geo box(const glm::vec3& size) {
  const glm::vec3 h = size * 0.5f;
  rg::MeshBuilder b;
  // Bits 0, 1 and 2 of the index pick the signs of x, y and z, so point 5 is (+x, -y, +z); the
  // quads below rely on this numbering.
  for (int i = 0; i < 8; ++i)
    b.addPoint({(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z});
  // Counter-clockwise seen from outside.
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    b.addFace({q[0], q[1], q[2]});
    b.addFace({q[0], q[2], q[3]});
  }
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point) {
  const glm::vec4 clip = projection * model * glm::vec4(point, 1.0f);
  return {clip.x / clip.w, clip.y / clip.w};
}

PinPairs pinTowardPose(hx::Stakerig& rig, int keyframe, const rg::Geo& geo,
                       const glm::mat4& truePose, std::size_t maxPins, double noisePx,
                       unsigned seed, std::optional<glm::mat4> trueProjection) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noisePx);
  const glm::mat4 start = rig.modelMat(keyframe);
  const glm::mat4 projection = rig.projectionMat();
  std::vector<glm::vec3> aims;
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    std::vector<glm::vec3> corners;
    for (const auto& v : geo.faceVertices(f)) corners.push_back(*v.point);
    glm::vec3 centre(0.0f);
    for (const glm::vec3& c : corners) centre += c / float(corners.size());
    for (const glm::vec3& c : corners) aims.push_back(c + 0.02f * (centre - c));
  }
  // A box has 36 aims, so 12 pins give a step of 3, one corner of each triangle. `maxPins` is a
  // divisor here and must be at least 1.
  const std::size_t step = std::max<std::size_t>(1, aims.size() / maxPins);
  PinPairs pairs;
  for (std::size_t i = 0; i < aims.size() && pairs.image.size() < maxPins; i += step) {
    const std::optional<hx::Pin> pin = rig.addPin(keyframe, project(projection, start, aims[i]));
    if (!pin) continue;
    glm::vec3 point(0.0f);
    // The pair takes the point the pin holds, not the aim: addPin gets only an image position, so
    // an aim on a hidden face may end up on a nearer surface.
    if (!rg::getSurfacePoint(geo, hx::detail::convert(pin->surfacePoint()), point)) continue;
    glm::vec2 image = project(trueProjection.value_or(projection), truePose, point);
    image += glm::vec2(float(noise(rng)), float(noise(rng)));
    // The pin just added is the last one, hence this index.
    rig.movePin(keyframe, rig.pinsCount() - 1, image);
    pairs.object.push_back(point);
    pairs.image.push_back(image);
  }
  return pairs;
}

double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  const glm::dmat3 ra(a), rb(b);
  // The trace of this relative rotation is 1 + 2 cos, and its antisymmetric part has length 2 sin.
  // The sine is thus never negative and the angle lies between 0 and 180 degrees.
  const glm::dmat3 d = glm::transpose(ra) * rb;
  // atan2 of sine and cosine: acos of the trace alone loses small angles
  // to the rounding of float matrices (1e-7 in the cosine is 0.03 degrees).
  const double c = (d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0;
  const double s = 0.5 * glm::length(glm::dvec3(d[1][2] - d[2][1], d[2][0] - d[0][2],
                                                 d[0][1] - d[1][0]));
  return std::atan2(s, c) * 180.0 / M_PI;
}

double relativeTranslationError(const glm::mat4& a, const glm::mat4& truth) {
  // The true z must not be zero; 0.045 units off at depth 4.5 gives 0.01.
  return glm::length(glm::dvec3(a[3]) - glm::dvec3(truth[3])) / std::abs(double(truth[3][2]));
}

glm::mat4 solvePnPOpenCv(const PinPairs& pairs, const glm::mat4& projection,
                         const glm::mat4& start) {
  const double fx = projection[0][0], fy = projection[1][1];
  const double cx = -projection[2][0], cy = -projection[2][1];
  const cv::Matx33d k(fx, 0, cx, 0, fy, cy, 0, 0, 1);
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (std::size_t i = 0; i < pairs.object.size(); ++i) {
    object.emplace_back(pairs.object[i].x, pairs.object[i].y, pairs.object[i].z);
    // With cy = 240, a pin at y = 300 goes to row 180.
    image.emplace_back(pairs.image[i].x, 2.0 * cy - pairs.image[i].y);
  }
  const glm::dmat4 cvStart = kFlip * glm::dmat4(start);
  cv::Matx33d r;
  // glm's [column][row] against OpenCV's (row, column), hence the swapped indices.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = cvStart[j][i];
  cv::Vec3d rvec, tvec(cvStart[3][0], cvStart[3][1], cvStart[3][2]);
  cv::Rodrigues(r, rvec);
  // rvec and tvec carry the starting guess in and the solution out.
  cv::solvePnP(object, image, k, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
  cv::Rodrigues(rvec, r);
  glm::dmat4 cvPose(1.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) cvPose[j][i] = r(i, j);
    cvPose[3][i] = tvec[i];
  }
  // kFlip is its own inverse, so the same product leads back to our camera.
  return glm::mat4(kFlip * cvPose);
}

}  // namespace apitest
