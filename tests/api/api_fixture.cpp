/*
 * Supplies generated face data, a known camera and pins with a known answer. The data is written
 * on first use and removed when the program exits normally. Pins are set under the builder's
 * current pose and then dragged to where the same surface points show on a deformed truth mesh;
 * the residuals measure, in pixels, how far the builder's model is from them.
 */
#include "tests/api/api_fixture.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "face/model/face_model.h"
#include "tools/datagen/face_data_generator.h"

namespace apitest {
namespace {

class TempFaceData {
 public:
  TempFaceData() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern then holds the
    // real name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "api_face_data_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    path_ = pattern;
    mn::datagen::FaceDataOptions options;
    options.writeObj = false;  // the FBX mesh brings the second UV set
    mn::datagen::generateFaceData(path_, options);
  }
  ~TempFaceData() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& faceDataDir() {
  // Built by the first call and shared by later ones; the returned reference lasts until static
  // destruction.
  static const TempFaceData data;
  return data.path();
}

glm::mat4 projection(float focal) {
  glm::mat4 p(0.0f);
  p[0][0] = p[1][1] = focal;
  // With focal 1000 and a point at X = 1, Z = -10, x is 1000 + 9600 = 10600 and w is 10, giving
  // pixel 1060.
  p[2][0] = -960.0f;
  p[2][1] = -540.0f;
  p[2][2] = -1.0002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.20002f;
  return p;
}

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point) {
  // Under projection() w equals -Z in camera space, so the point must lie in front of the camera.
  const glm::vec4 h = projection * model * glm::vec4(point, 1.0f);
  return {h.x / h.w, h.y / h.w};
}

rg::Geo deformedFace(const std::vector<double>& args) {
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, faceDataDir());
  rg::Geo geo = model.geo().geo;
  model.faceMods().model.apply(args, geo);
  return geo;
}

std::vector<double> someArgs(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  std::vector<double> args(115);
  for (double& a : args) a = u(rng);
  return args;
}

std::vector<std::size_t> frontPoints(std::size_t count) {
  const mn::datagen::HeadMesh head = mn::datagen::makeHeadMesh({});
  std::vector<std::size_t> points(head.landmarks.begin(), head.landmarks.end());
  // Then points of the front of the face, spread by a stride.
  for (std::size_t i = 0; i < head.points.size() && points.size() < count; i += 97) {
    const glm::vec3& p = head.points[i];
    // The bound on z widens with x: at x = 5 a point needs z above 5.
    if (p.z > 0.6f * std::abs(p.x) + 2.0f && std::abs(p.y) < 8.0f) points.push_back(i);
  }
  // Cuts the landmarks when count is below their number; the list can also end up shorter than
  // count if the mesh runs out.
  points.resize(std::min(points.size(), count));
  return points;
}

void pinPoints(hx::Mienmold& builder, int keyframe, const std::vector<std::size_t>& points,
               const rg::Geo& truth, const glm::mat4& truePose) {
  const glm::mat4 pose = builder.modelMat(keyframe);
  const glm::mat4 p = builder.projectionMat();
  const std::vector<glm::vec3> vertices = builder.appliedArgsModelVertices();
  for (const std::size_t point : points) {
    // A ray through a vertex may slip between its faces: aim a little aside.
    std::optional<hx::Pin> pin;
    for (const glm::vec2 aside : {glm::vec2(0.0f), glm::vec2(0.3f, 0.2f), glm::vec2(-0.2f, -0.3f)})
      if (!pin) pin = builder.addPin(keyframe, project(p, pose, vertices[point]) + aside);
    if (!pin) throw std::runtime_error("point " + std::to_string(point) + " is not in view");
    glm::vec3 onTruth;
    // Uses the pin's own surface point, not the vertex, because the aside may have moved the hit.
    if (!rg::getSurfacePoint(truth, hx::detail::convert(pin->surfacePoint()), onTruth))
      throw std::runtime_error("a pin's surface point is not on the truth");
    // Relies on the pin just added being the last one of the keyframe.
    builder.movePin(keyframe, builder.pinsCount(keyframe) - 1, project(p, truePose, onTruth));
  }
}

std::vector<double> pinResiduals(const hx::Mienmold& builder, int keyframe) {
  const hx::Geo model = builder.appliedArgsModel();
  const rg::Geo geo = hx::detail::convert(model);
  std::vector<double> residuals;
  for (std::uint64_t i = 0; i < builder.pinsCount(keyframe); ++i) {
    const hx::Pin pin = builder.pin(keyframe, i);
    // Skipped pins leave no gap, so an index into the result need not be a pin index.
    if (!pin.enabled()) continue;
    glm::vec3 point;
    if (!rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), point))
      throw std::runtime_error("a pin's surface point is not on the model");
    const glm::vec2 seen = project(builder.projectionMat(), builder.modelMat(keyframe), point);
    residuals.push_back(glm::length(seen - pin.imgPos()));
  }
  return residuals;
}

}  // namespace apitest
