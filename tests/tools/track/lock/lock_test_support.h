#pragma once

// What the lock verdict's tests share: a card on a floor drawn where a quad
// lies, the rendered clips with truth, and poses moved off the truth.

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/tools/track/support/scratch.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_types.h"
#include "tools/track/truth_clip.h"

namespace ot::track {

// `m` as written and cut into triangles: a verdict must not depend on it.
inline std::vector<std::pair<std::string, PolyMesh>> polygonsAndTriangles(const PolyMesh& m) {
  return {{"polygons", m}, {"triangles", triangulated(m)}};
}

// A quad 1.25 x 1 facing the camera 5 units away: 125 x 100 px.
inline PolyMesh quad() {
  PolyMesh m;
  m.points = {{-0.625, 0.5, 0.0}, {0.625, 0.5, 0.0}, {0.625, -0.5, 0.0}, {-0.625, -0.5, 0.0}};
  m.faces = {{0, 1, 2, 3}};
  return m;
}

// A card of grey `level` where `pose` puts the quad, on `floor` (by
// default a dark one), lightly blurred.
inline cv::Mat cardImage(const Intrinsics& k, const Pose& pose, cv::Mat floor = {}, int level = 170) {
  cv::Mat grey = floor.empty() ? cv::Mat(480, 640, CV_8U, cv::Scalar(60)) : floor.clone();
  std::vector<cv::Point> corners;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : quad().points) {
    const glm::dvec3 c = r * p + pose.translation;
    corners.emplace_back(int(std::lround(16.0 * (k.fx * c.x / c.z + k.cx))),
                         int(std::lround(16.0 * (k.fy * c.y / c.z + k.cy))));
  }
  cv::fillPoly(grey, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(level), cv::LINE_AA, 4);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), 0.8);
  return grey;
}

// A card 5 units in front of the camera, where the quad is drawn.
struct Card {
  Intrinsics k{500.0, 500.0, 319.5, 239.5};
  Pose pose{{0.0, 0.0, 0.0}, {0.0, 0.0, 5.0}};
  cv::Mat image = cardImage(k, pose);
  PolyMesh m = quad();
};

// The rendered clips' meshes and textures are installed.
inline bool truthDataInstalled() {
  for (const char* p : kPartsMeshPaths)
    if (!std::filesystem::exists(p)) return false;
  return std::filesystem::exists(kTruthMeshPath) && std::filesystem::exists(kTruthTexturePath) &&
         std::filesystem::exists(kPartsFloorPath) && std::filesystem::exists(kPlaneTexturePath);
}

// The textured truth clip of `mesh`, written as the OBJ file `name` in
// the scratch folder: `frames` frames at 640 x 480.
inline TruthClip truthClipOf(const PolyMesh& mesh, const std::string& name, int frames) {
  TruthClipOptions o;
  o.mesh = scratch() + "/" + name;
  EXPECT_TRUE(writeObj(mesh, o.mesh)) << o.mesh;
  o.frames = frames;
  return renderTruthClip(o);
}

// The Stanford bunny as scanned (holes in its base), and a closed rock.
constexpr const char* kBunnyPath = "/usr/share/doc/opencv-doc/examples/viz/data/bunny.ply";
constexpr const char* kRockPath = "/usr/share/assimp/models/3DS/fels.3ds";

// The truth moved across the line of sight by `px` pixels at the object's
// centre, in the direction of `angle` (radians).
inline Pose movedAcross(const Pose& truth, const Intrinsics& k, double px, double angle) {
  Pose p = truth;
  p.translation += glm::dvec3(std::cos(angle), std::sin(angle), 0.0) * (px * truth.translation.z / k.fx);
  return p;
}

}  // namespace ot::track
