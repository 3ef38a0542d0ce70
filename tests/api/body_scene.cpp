#include "tests/api/body_scene.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "rig/scene_loader.h"
#include "tests/api/pose_scenes.h"

namespace apitest {

namespace fs = std::filesystem;

extern const char* const kBodyRig;
const char* const kBodyRig = "/usr/share/assimp/models/FBX/animation_with_skeleton.fbx";

std::string bodyDataDir(const std::string& parent) {
  const fs::path path = fs::path(parent) / "body_data";
  fs::create_directories(path);
  // ctest runs each test in its own process, all sharing this directory:
  // copy under a name of this process's own and rename it into place, so
  // a reader never sees a half-written file.
  const fs::path part = path / ("mh_rigged_man.fbx." + std::to_string(::getpid()));
  fs::copy_file(kBodyRig, part, fs::copy_options::overwrite_existing);
  fs::rename(part, path / "mh_rigged_man.fbx");
  return path.string();
}

const rg::RiggedGeo& fileRig() {
  static const rg::RiggedGeo rig = [] {
    rrg::SceneLoader loader;
    std::string error;
    if (!loader.loadScene(kBodyRig, &error, false)) throw std::runtime_error(error);
    return loader.getRedGeo();
  }();
  return rig;
}
glm::mat4 bodyCamera() {
  const float n = 10.0f, f = 100000.0f;
  glm::mat4 p(0.0f);
  p[0][0] = 600.0f;
  p[1][1] = 600.0f;
  p[2][0] = -320.0f;
  p[2][1] = -240.0f;
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  return p;
}

glm::mat4 pose(const glm::vec3& angles, const glm::vec3& translation) {
  return math::toMat4<float>(angles, translation);
}


glm::mat4 turned(const glm::mat4& local, const glm::vec3& axis) {
  return local * glm::rotate(glm::mat4(1.0f), glm::radians(kTurnDeg), glm::normalize(axis));
}

// The flat point indices of a face's first three corners.
std::vector<std::size_t> faceIndices(const rg::Geo& geo, std::size_t face) {
  const std::size_t first = geo.cumulativePointsCount(geo.meshIdxOfFace(face));
  std::vector<std::size_t> ids;
  for (const auto idx : geo.face(face)) {
    if (ids.size() == 3) break;
    ids.push_back(first + static_cast<std::size_t>(idx));
  }
  return ids;
}

double boneErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  return apitest::rotationErrorDeg(a, b);
}


BodyScene::BodyScene() {
  trueBones[kTurned[0]] = turned(trueBones[kTurned[0]], {0.3f, 0.2f, 1.0f});
  trueBones[kTurned[1]] = turned(trueBones[kTurned[1]], {1.0f, -0.4f, 0.2f});
  rg::RiggedGeo posed = fileRig();
  for (std::size_t b = 0; b < trueBones.size(); ++b) posed.setLocalTransform(b, trueBones[b]);
  truth = posed.transformed();
  for (int k = 0; k < 3; ++k)
    startPose[k] = truePose[k] * pose({0.03f, -0.04f, 0.02f}, {150.0f, -120.0f, 300.0f});
}


std::vector<std::size_t> BodyScene::facesOf(int bone, unsigned seed) {
  const rg::RiggedGeo& rig = fileRig();
  const rg::Geo& rest = rig.transformed();
  auto dominant = [&](std::size_t point) -> int {
    for (std::size_t k = 0; k < rig.pointBoneAffectionsCount(point); ++k)
      if (rig.pointBoneAffection(point, k).weight > 0.5f)
        return int(rig.pointBoneAffection(point, k).boneIdx);
    return -2;
  };
  std::vector<std::size_t> faces;
  for (std::size_t f = 0; f < rest.facesCount(); ++f) {
    bool all = true;
    std::vector<std::size_t> ids = faceIndices(rest, f);
    for (const std::size_t id : ids) {
      const int d = dominant(id);
      if (bone >= 0 ? d != bone : (d == int(kTurned[0]) || d == int(kTurned[1]) || d < 0))
        all = false;
    }
    if (all) faces.push_back(f);
  }
  std::shuffle(faces.begin(), faces.end(), std::mt19937(seed));
  return faces;
}

// Pins keyframe k of the builder at the faces' centres: placed where the
// centre shows under the builder's current pose and bones, moved to where
// the pin's surface point shows on the truth. Faces whose centre is hidden
// or missed are passed over; returns the number placed.
std::size_t pinFaces(hx::detail::Builder& builder, int k, const BodyScene& scene,
                     const std::vector<std::size_t>& faces, std::size_t count) {
  const rg::Geo current = hx::detail::convert(builder.appliedArgsModel());
  std::size_t placed = 0;
  for (std::size_t i = 0; i < faces.size() && placed < count; ++i) {
    const std::vector<std::size_t> ids = faceIndices(current, faces[i]);
    if (ids.size() < 3) continue;
    const glm::vec3 centre =
        (current.point(ids[0]) + current.point(ids[1]) + current.point(ids[2])) / 3.0f;
    const std::optional<hx::Pin> pin = builder.addPin(
        k, project(builder.projectionMat(), builder.modelMat(k), centre));
    if (!pin) continue;
    glm::vec3 onTruth;
    if (!rg::getSurfacePoint(scene.truth, hx::detail::convert(pin->surfacePoint()), onTruth))
      continue;
    builder.movePin(k, builder.pinsCount(k) - 1,
                    project(builder.projectionMat(), scene.truePose[k], onTruth));
    ++placed;
  }
  return placed;
}

// Keyframes 0, 1, 2 at the scene's start poses, 15 pins each.
bool pinBody(hx::detail::Builder& builder, const BodyScene& scene) {
  builder.setProjectionMat(bodyCamera());
  for (int k = 0; k < 3; ++k) builder.setModelMat(k, scene.startPose[k]);
  for (int k = 0; k < 3; ++k) {
    std::size_t placed = 0;
    // The root's skin holds the pose, bone 11's the chain above the turned
    // bones, theirs the turned bones.
    const std::pair<int, std::size_t> skins[] = {{0, 4}, {11, 4}, {12, 4}, {13, 3}};
    for (const auto& [bone, count] : skins)
      placed += pinFaces(builder, k, scene, BodyScene::facesOf(bone, 10 * bone + k), count);
    if (placed != 15) return false;
  }
  return true;
}
// The mean distance (pixels) between the builder's pins and their surface
// points on its posed body, over all keyframes.
double meanPinResidual(const hx::detail::Builder& builder) {
  const rg::Geo geo = hx::detail::convert(builder.appliedArgsModel());
  double sum = 0.0;
  std::size_t count = 0;
  for (const int k : builder.keyframes())
    for (std::uint64_t i = 0; i < builder.pinsCount(k); ++i) {
      const hx::Pin pin = builder.pin(k, i);
      glm::vec3 point;
      if (!rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), point)) return NAN;
      sum += glm::length(project(builder.projectionMat(), builder.modelMat(k), point) -
                         pin.imgPos());
      ++count;
    }
  return count ? sum / double(count) : NAN;
}

}  // namespace apitest
