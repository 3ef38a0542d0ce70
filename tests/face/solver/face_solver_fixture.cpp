/*
 * Builds synthetic scenes with a known answer for the solver tests: a generated face model,
 * cameras, head poses, surface points and key frames. The matchings of a key frame are projections
 * of the model deformed by the given arguments and placed by the given pose, so those inputs are
 * the solution a solver should find again. Random values are drawn from the caller's Rng, which
 * makes the order of calls part of the scene.
 */
#include "tests/face/solver/face_solver_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "tools/datagen/face_data_generator.h"
#include "face/solver/mn_analytic_objective.h"

namespace mn::test {
namespace {

// Owns a directory that is filled with generated face data on construction and removed with its
// contents on destruction.
class TempFaceData {
 public:
  TempFaceData() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "face_solver_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temp dir");
    path_ = pattern;
    datagen::FaceDataOptions options;
    options.seed = 3;
    options.rings = 16;
    options.segments = 20;
    options.identityArgs = 12;
    options.expressionArgs = 18;
    options.textureSize = 16;
    options.writeFbx = false;
    datagen::generateFaceData(path_, options);
  }
  ~TempFaceData() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const FaceModel& testFaceModel() {
  // The order of these two statics matters: they are destroyed in reverse, so the directory
  // outlives the model loaded from it. Both are built once, on the first call.
  static const std::unique_ptr<TempFaceData> data = std::make_unique<TempFaceData>();
  static const FaceModel model = FaceModel::instance(LATEST_FACE_VERSION, data->path());
  return model;
}

glm::mat4 makeProjection(float focal, float cx, float cy) {
  // glm indexes by column first. The fourth row makes w equal to -z, so x lands at focal · x / -z
  // + cx: with focal 1000, cx 320, x 3 and z -60 that is 50 + 320 = 370. The entries in the third
  // row affect depth only.
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -1.0002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.20002f;
  return p;
}

glm::mat4 randomView(::test::Rng& rng) {
  const glm::vec3 angles = rng.uniformVec3(-0.3f, 0.3f);
  const glm::vec3 translation = rng.uniformVec3(-5.0f, 5.0f);
  return math::toMat4<float>(angles, translation);
}

std::pair<glm::vec3, glm::vec3> randomPoseInFront(::test::Rng& rng, const glm::mat4& view,
                                                  float maxAngle) {
  // A point 60 cm in front of the camera, in world coordinates.
  const glm::vec4 inCamera(static_cast<float>(rng.uniform(-4.0, 4.0)),
                           static_cast<float>(rng.uniform(-3.0, 3.0)),
                           static_cast<float>(rng.uniform(-65.0, -55.0)), 1.0f);
  const glm::vec4 inWorld = glm::inverse(view) * inCamera;
  // Face the camera: the head's +z axis toward the camera, then turn.
  const glm::mat4 cameraToWorld = glm::inverse(view);
  // Multiplied on the right of cameraToWorld, the turn acts in the head's own axes, which start
  // aligned with the camera's. Since the camera looks along -z, maxAngle therefore bounds each
  // angle away from facing it.
  const glm::mat4 turn = math::toMat4<float>(rng.uniformVec3(-maxAngle, maxAngle), glm::vec3(0.0f));
  glm::mat4 model = cameraToWorld * turn;
  // Replaces the camera's own position, carried in the fourth column, with the chosen head
  // position.
  model[3] = inWorld;
  return math::toEulerAnglesAndTranslation<float>(model);
}

std::vector<rg::SurfacePoint> randomSurfacePoints(::test::Rng& rng, const rg::Geo& geo,
                                                  std::size_t count) {
  const rg::Mesh& mesh = geo.mesh(0);
  std::vector<rg::SurfacePoint> points;
  // Repeats until enough points are found, so the mesh needs at least one face with three or more
  // corners. Of a larger face only the first three corners are used.
  while (points.size() < count) {
    const auto f = static_cast<std::size_t>(
        rng.uniformInt(0, static_cast<std::int64_t>(mesh.facesCount()) - 1));
    const auto face = mesh.face(f);
    std::vector<std::size_t> idx(face.begin(), face.end());
    if (idx.size() < 3) continue;
    double a = rng.uniform(0.05, 0.9), b = rng.uniform(0.05, 0.9);
    // Mirrors a pair whose sum leaves too little for the third weight: 0.8 and 0.6 become 0.15 and
    // 0.35, leaving 0.5. The third weight thus stays at about 0.05 or more, and the points keep
    // away from the triangle's edges.
    if (a + b > 0.95) {
      a = 0.95 - a;
      b = 0.95 - b;
      if (a < 0.02) a = 0.02;
      if (b < 0.02) b = 0.02;
    }
    rg::SurfacePoint sp;
    sp.barycentric = glm::vec3(static_cast<float>(a), static_cast<float>(b),
                               static_cast<float>(1.0 - a - b));
    sp.pointIdxs = {idx[0], idx[1], idx[2]};
    points.push_back(sp);
  }
  return points;
}

glm::dvec2 projectSurfacePoint(const model::HModel& model, const rg::Geo& geo,
                               const std::vector<double>& args, const rg::SurfacePoint& sp,
                               const std::pair<glm::vec3, glm::vec3>& pose, const glm::mat4& view,
                               const glm::mat4& projection) {
  // Deforms first and then applies pose, view and projection, all in double, so the float inputs
  // are the main source of rounding. The division by w at the end gives the image position.
  const glm::dvec3 p = solver::deformSurfacePoint(model, geo, args, sp);
  const glm::dmat4 m = math::toMat4<double>(glm::dvec3(pose.first), glm::dvec3(pose.second));
  const glm::dvec4 h = glm::dmat4(projection) * glm::dmat4(view) * m * glm::dvec4(p, 1.0);
  return glm::dvec2(h.x / h.w, h.y / h.w);
}

solver::KeyFrameMatchings makeKeyFrame(const model::HModel& model, const rg::Geo& geo,
                                       const std::vector<double>& args,
                                       const std::vector<rg::SurfacePoint>& points,
                                       const std::pair<glm::vec3, glm::vec3>& pose,
                                       const glm::mat4& view, const glm::mat4& projection) {
  solver::KeyFrameMatchings kf;
  // The matrix and initialTransform below describe the same pose, and inverseView must stay the
  // inverse of view; a test that changes one has to update the other.
  kf.mvp.model = math::toMat4<float>(pose);
  kf.mvp.view = view;
  kf.mvp.inverseView = glm::inverse(view);
  kf.mvp.projection = projection;
  kf.initialTransform = pose;
  for (const rg::SurfacePoint& sp : points) {
    const glm::dvec2 uv = projectSurfacePoint(model, geo, args, sp, pose, view, projection);
    // The position is narrowed to float here, so residuals at the true solution are tiny but not
    // exactly zero.
    kf.matchings.push_back(solver::Matching{glm::vec2(uv), sp});
  }
  return kf;
}

// Compares only the common length and gives 0 when either vector is empty, so a test that cares
// about sizes has to check them separately.
double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

}  // namespace mn::test
