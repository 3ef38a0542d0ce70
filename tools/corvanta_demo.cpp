/*
 * Runs small checks of exceptions, the thread pool, progress, pose conversion, paths, logging and
 * time, then one long experiment on synthetic face data. The experiment writes face files to a
 * temporary folder, loads them, invents a true face, camera and poses, and measures how closely
 * the face solver, the renderer with unprojection, and the rigid pose solvers get back to that
 * truth. DemoScene carries the truth from step to step: the solver step fills it, the render step
 * adds the deformed mesh, and the tracking step reads both, so the three must run in that order.
 * One random generator runs through the whole experiment, so a draw added early changes every
 * later number. Accuracy is printed for a person to judge; a poor fit does not change the exit
 * code.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/program_options/value_semantic.hpp>
#include <glm/gtc/quaternion.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "core/threading/parallel_for.h"
#include "core/threading/run_parallel.h"
#include "core/utils/base_exception.h"
#include "core/utils/logging.h"
#include "core/utils/module_paths.h"
#include "core/utils/opt_processor.h"
#include "core/utils/progress_callback.h"
#include "core/utils/time_texts.h"
#include "tools/datagen/face_data_generator.h"
#include "face/model/face_model.h"
#include "face/model/face_model_version.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/matching.h"
#include "face/solver/mn_analytic_objective.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/point_pair.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/sample_consensus.h"

namespace {

void demoException() {
  try {
    throw utils::BaseException("demo: the exception path works");
  } catch (const utils::BaseException& e) {
    std::cout << e.what() << "\n";
  }
}

// Sum of i^2 over [0, count) by a parallel loop with per-index results,
// checked against the closed form.
void demoParallelLoop(std::size_t count) {
  // One slot per index lets the workers write without a lock, since no two of them touch the same
  // element.
  std::vector<std::uint64_t> squares(count);
  cn::threading::parallelFor(count,
                             [&squares](std::size_t i) { squares[i] = std::uint64_t(i) * i; });
  const std::uint64_t sum = std::accumulate(squares.begin(), squares.end(), std::uint64_t{0});
  const std::uint64_t n = count;
  // For n = 4 this gives 3 * 4 * 7 / 6 = 14, which is 0 + 1 + 4 + 9. The product before the
  // division is about 2e18 at the default count of 1000000, which fits in 64 bits.
  const std::uint64_t expected = n == 0 ? 0 : (n - 1) * n * (2 * n - 1) / 6;
  std::cout << "parallel loop: sum of i^2 for i < " << count << " = " << sum
            << (sum == expected ? " (matches the closed form)" : " (WRONG)") << " on "
            << cn::threading::defaultThreadPool().size() << " pool threads\n";

  // A job that posts jobs and waits for them, on the same pool.
  auto outer = cn::threading::runParallel([] {
    std::vector<cn::threading::SharedFuture<int>> inner;
    // k is captured by value because the job may run after the loop has moved on or ended.
    for (int k = 1; k <= 4; ++k) inner.push_back(cn::threading::runParallel([k] { return k * k; }));
    int total = 0;
    // The outer job blocks here while it occupies the pool, so this finishes only if the pool can
    // still run the inner jobs meanwhile.
    for (const auto& f : inner) total += f.get();
    return total;
  });
  std::cout << "nested jobs: 1 + 4 + 9 + 16 = " << outer.get() << "\n";
}

// A report of 0.5 made inside the range 0.5 to 1.0 should reach the worker callback as 0.5 + 0.5 *
// 0.5 = 0.75, the value to look for in the printed line.
void demoProgress() {
  utils::CrossThreadProgressCallback worker;
  utils::ProgressIntervalWrapper secondHalf(worker, 0.5, 1.0);
  secondHalf.setProgressAndCheckAbort(0.5);
  std::cout << "progress: half of the second half reads as " << worker.currentProgress() << "\n";
}

// Turns angles and a translation into a matrix and back. Each angle is below a quarter turn in
// size (1.2 < 1.57), which keeps clear of rotations that several Euler triples describe, so the
// inputs should return up to float rounding.
void demoGeometry() {
  const glm::vec3 angles(0.3f, -0.4f, 1.2f);
  const glm::vec3 translation(1.0f, 2.0f, -5.0f);
  const auto [back, t] = math::toEulerAnglesAndTranslation(math::toMat4(angles, translation));
  std::cout << "pose round trip: angles (" << back.x << ", " << back.y << ", " << back.z
            << "), translation (" << t.x << ", " << t.y << ", " << t.z << ")\n";
}

void demoPathsLogAndTime() {
  std::cout << "module: " << utils::getCurrentModulePath() << "\n";
  std::cout << "data path: " << utils::getCurrentDataPath() << "\n";
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::int64_t seconds = utils::toUnixTimestamp(now);
  std::cout << "now: " << seconds << " s since 1970 = "
            << utils::datetimeStr(std::chrono::duration<std::int64_t>(seconds)) << "\n";
  // This count of seconds is larger than 2147483647, the maximum of a signed 32-bit integer, so it
  // shows that the conversion works on the full 64-bit value.
  std::cout << "after 2038: "
            << utils::datetimeStr(std::chrono::duration<std::int64_t>(4102444800LL)) << "\n";
  std::cout << "log line (WARN is below the maximum severity and dropped, ERROR is written):\n";
  // Flushed so that the heading appears before the log record even if the log writes through
  // another stream or buffer.
  std::cout.flush();
  CN_LOG_WARN << "this warning is not written";
  CN_LOG_ERROR << "demo: an error record through the log";
}

// --- End-to-end run over the numerical core --------------------------------

// Seeded numbers with our own distributions over the standard 64-bit
// Mersenne Twister, whose raw output is fixed by the standard: the same seed
// prints the same run on every machine.
class DemoRandom {
 public:
  explicit DemoRandom(std::uint64_t seed) : engine_(seed) {}

  double uniform(double lo, double hi) {
    // The top 53 bits times 2^-53 give a multiple of 2^-53 in [0, 1), which a double holds
    // exactly. The largest value is 1 - 2^-53, so the unit number never reaches 1.
    const double unit = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    return lo + (hi - lo) * unit;
  }
  // n must not be zero, because the remainder would then be undefined. The slight preference of a
  // remainder for small results does not matter for n far below 2^64.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
  // Box-Muller transform: two uniform numbers give one normal number with mean 0 and deviation
  // sigma. The sine partner is dropped, so no value is kept between calls. A u1 of zero is drawn
  // again because its logarithm is minus infinity.
  double normal(double sigma) {
    double u1 = uniform(0.0, 1.0);
    while (u1 <= 0.0) u1 = uniform(0.0, 1.0);
    const double u2 = uniform(0.0, 1.0);
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  glm::vec3 vec3(float lo, float hi) {
    // Separate statements fix the order of the draws as x, y, z.
    const auto x = static_cast<float>(uniform(lo, hi));
    const auto y = static_cast<float>(uniform(lo, hi));
    const auto z = static_cast<float>(uniform(lo, hi));
    return {x, y, z};
  }

 private:
  // Every draw advances this state, so the generator is passed by reference; a copy would repeat
  // the same numbers in two places.
  std::mt19937_64 engine_;
};

// Starts on construction through the member initialiser. Reading it does not stop it, so one start
// can serve several readings, and the steady clock is not affected by changes of the system time.
class Stopwatch {
 public:
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A fresh directory under the system temp folder, removed with everything
// in it when the object dies.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvanta_demo_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw utils::BaseException("demo: cannot create a temporary directory");
    path_ = pattern;
  }
  ~TempDir() {
    // The error code overload reports a failed removal in ec, which is ignored, instead of
    // throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, perhaps while the other object still uses
  // it. Declaring these also suppresses the implicit moves.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr int kImageWidth = 1920;
constexpr int kImageHeight = 1080;

// Camera projection straight to pixels: focal length `focal` (P[0][0] =
// P[1][1]), principal point at the image centre, depth range [0.1, 1000] cm.
glm::mat4 pixelProjection(float focal) {
  // glm indexes by column and then row. The camera looks along -z, so w = -z, and the principal
  // point enters through the z column with a minus sign. With focal 1500, the point (2, 0, -60)
  // gives x = 3000 + 57600 = 60600 and w = 60, hence column 1010, which is 50 pixels right of the
  // centre at 960.
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  p[2][0] = -0.5f * kImageWidth;
  p[2][1] = -0.5f * kImageHeight;
  // Together with p[3][2] this maps depth 0.1 to -1 and depth 1000 to about 1 after division by w,
  // the OpenGL depth range. It has no influence on the pixel position.
  p[2][2] = -1.0002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.20002f;
  return p;
}

// The inverse is computed from the view here, so the two matrices in the result agree.
cn::scene::Mvp makeMvp(const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection) {
  cn::scene::Mvp mvp;
  mvp.model = model;
  mvp.view = view;
  mvp.inverseView = glm::inverse(view);
  mvp.projection = projection;
  return mvp;
}

// A head pose (Euler angles, translation) about 60 cm in front of `view`'s
// camera, facing it and turned by up to maxAngle radians about each axis.
std::pair<glm::vec3, glm::vec3> poseInFront(DemoRandom& rng, const glm::mat4& view,
                                            float maxAngle) {
  const glm::vec4 inCamera(static_cast<float>(rng.uniform(-4.0, 4.0)),
                           static_cast<float>(rng.uniform(-3.0, 3.0)),
                           static_cast<float>(rng.uniform(-65.0, -55.0)), 1.0f);
  const glm::mat4 cameraToWorld = glm::inverse(view);
  const glm::mat4 turn = math::toMat4<float>(rng.vec3(-maxAngle, maxAngle), glm::vec3(0.0f));
  // The view cancels cameraToWorld, so the head's rotation seen from the camera is just `turn`,
  // whatever the view is.
  glm::mat4 model = cameraToWorld * turn;
  // The translation column is replaced, since the product above would put the head at the camera's
  // own position. Now view * model takes the head's origin to inCamera.
  model[3] = cameraToWorld * inCamera;
  return math::toEulerAnglesAndTranslation<float>(model);
}

// Surface points inside the first triangle of rng faces of the geometry.
std::vector<rg::SurfacePoint> randomSurfacePoints(DemoRandom& rng, const rg::Geo& geo,
                                                  std::size_t count) {
  const rg::Mesh& mesh = geo.mesh(0);
  std::vector<rg::SurfacePoint> points;
  // Faces with fewer than three corners are drawn again, so the mesh needs at least one face with
  // three or more corners for the loop to end. The same face may be picked repeatedly.
  while (points.size() < count) {
    const auto face = mesh.face(rng.below(mesh.facesCount()));
    std::vector<std::size_t> corners(face.begin(), face.end());
    if (corners.size() < 3) continue;
    const double a = rng.uniform(0.05, 0.9);
    // The limits keep each weight at about 0.05 or more, so the point stays off the triangle's
    // edges. With a = 0.5, b lies between 0.05 and 0.45 and the third weight between 0.45 and
    // 0.05.
    const double b = rng.uniform(0.05, 0.95 - a);
    rg::SurfacePoint sp;
    sp.barycentric =
        glm::vec3(static_cast<float>(a), static_cast<float>(b), static_cast<float>(1.0 - a - b));
    sp.pointIdxs = {corners[0], corners[1], corners[2]};
    points.push_back(sp);
  }
  return points;
}

// x = (P V M p).xy / w in double.
glm::dvec2 projectPoint(const glm::dvec3& p, const glm::mat4& model, const glm::mat4& view,
                        const glm::mat4& projection) {
  // The matrices are widened before they are multiplied, so the products do not add float rounding
  // to the errors measured with this function. The point must not lie in the camera plane, where w
  // is zero.
  const glm::dvec4 h =
      glm::dmat4(projection) * glm::dmat4(view) * glm::dmat4(model) * glm::dvec4(p, 1.0);
  return {h.x / h.w, h.y / h.w};
}

// Angle in degrees between the rotation parts of two rigid transforms.
double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  const glm::dquat qa = glm::normalize(glm::quat_cast(glm::dmat3(glm::mat3(a))));
  const glm::dquat qb = glm::normalize(glm::quat_cast(glm::dmat3(glm::mat3(b))));
  // The dot product of two unit quaternions is the cosine of half the angle: 0.99619 is cos 5
  // degrees and gives 10 degrees. The absolute value is needed because q and -q are the same
  // rotation, and the minimum stops rounding above 1 from making acos return NaN.
  return 2.0 * std::acos(std::min(1.0, std::abs(glm::dot(qa, qb)))) * 180.0 / M_PI;
}

// Argument penalties that do nothing (code 0 on each argument's own row), so
// that the fit below is not pulled toward the neutral face.
mn::model::HModelOptions withoutPenalties(const mn::model::HModelOptions& options) {
  mn::model::HModelOptions result = options;
  // The list is replaced as a whole, while the activations and other options keep the model's
  // values.
  result.regularizations.clear();
  for (std::uint64_t j = 0; j < options.activations.size(); ++j) {
    mn::model::RegularizationDescription d;
    d.firstArg = d.secondArg = j;
    d.functionType = 0;
    result.regularizations.push_back(d);
  }
  return result;
}

// What the steps hand on to each other: the face, its true deformation and
// the first keyframe's camera and pose.
struct DemoScene {
  std::vector<double> trueArgs;
  // Empty until demoRenderAndUnproject fills it; demoRigidTracking returns at once if it has no
  // points.
  rg::Geo deformedGeo;  // the face mesh deformed by trueArgs
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::mat4 model{1.0f};  // true head pose of the first keyframe
  // Runs in step with cleanPins: entry i of both describes the same pin.
  std::vector<rg::SurfacePoint> pins;
  std::vector<glm::vec2> cleanPins;  // their exact projections
};

// Generates a small face data set from the seed and loads it through FaceModel. The second request
// for the same version and folder is timed to show the cost of a repeated load.
mn::FaceModel loadFaceModel(const TempDir& dir, std::uint64_t seed) {
  mn::datagen::FaceDataOptions options;
  options.seed = seed;
  options.rings = 16;
  options.segments = 20;
  options.identityArgs = 12;
  options.expressionArgs = 18;
  options.textureSize = 16;
  options.writeFbx = false;
  Stopwatch watch;
  mn::datagen::generateFaceData(dir.path(), options);
  const double generateMs = watch.ms();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  std::cout << "1. face data: " << files << " files generated in " << generateMs << " ms ("
            << options.rings << " x " << options.segments << " head, seed " << seed << ")\n";

  watch.restart();
  mn::FaceModel face = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dir.path());
  const double loadMs = watch.ms();
  watch.restart();
  const mn::FaceModel again = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dir.path());
  const double cachedMs = watch.ms();
  // The two handles are compared by the address of their geometry, so equal addresses prove that
  // the data is shared and not loaded twice.
  std::cout << "   face model version " << face.version().id << ": " << face.geo().geo.pointsCount()
            << " points, " << face.geo().geo.facesCount() << " faces, "
            << face.faceMods().model.argsCount() << " identity and "
            << face.emotionsMods().model.argsCount() << " expression arguments, "
            << face.masks().size() << " masks, " << face.uvsCount() << " UV sets; loaded in "
            << loadMs << " ms, second handle in " << cachedMs << " ms ("
            << (&again.geo() == &face.geo() ? "shared cached data" : "NOT SHARED") << ")\n";
  return face;
}

// Builds a problem with a known answer, solves it from a disturbed start and prints the distance
// to the answer. The returned scene holds true values, never solved ones, so the later steps do
// not depend on the quality of this fit.
DemoScene demoFaceSolver(const mn::FaceModel& face, DemoRandom& rng) {
  const mn::model::MWModel& model = face.faceMods().model;
  const rg::Geo& geo = face.geo().geo;
  const mn::model::HModelOptions options = withoutPenalties(face.faceMods().options);
  constexpr std::size_t kKeyFrames = 3;
  constexpr std::size_t kPins = 60;
  constexpr float kTrueFocal = 1500.0f;
  constexpr float kStartFocal = 1100.0f;
  constexpr double kNoisePx = 0.5;

  DemoScene scene;
  scene.trueArgs.resize(model.argsCount());
  for (double& a : scene.trueArgs) a = rng.uniform(-0.6, 0.6);

  mn::solver::SolverArguments arguments;
  // Zero-based index of the last keyframe.
  arguments.currentKeyFrame = kKeyFrames - 1;
  arguments.estimateFocalLength = true;
  std::vector<std::pair<glm::vec3, glm::vec3>> truePoses;
  const glm::mat4 trueProjection = pixelProjection(kTrueFocal);
  for (std::size_t k = 0; k < kKeyFrames; ++k) {
    const glm::mat4 view = math::toMat4<float>(rng.vec3(-0.3f, 0.3f), rng.vec3(-5.0f, 5.0f));
    const auto pose = poseInFront(rng, view, 0.5f);
    const glm::mat4 modelMatrix = math::toMat4<float>(pose);
    const auto pins = randomSurfacePoints(rng, geo, kPins);
    mn::solver::KeyFrameMatchings kf;
    // The solver receives the wrong focal length, while the pins below are projected with the true
    // one; it has to recover the difference from the pins.
    kf.mvp = makeMvp(modelMatrix, view, pixelProjection(kStartFocal));
    // The start is off by up to 0.08 radian (4.6 degrees) in each angle and 1.5 cm along each
    // axis.
    kf.initialTransform = {pose.first + rng.vec3(-0.08f, 0.08f),
                           pose.second + rng.vec3(-1.5f, 1.5f)};
    for (const rg::SurfacePoint& sp : pins) {
      // The pin is moved with the true face first and projected afterwards, so the image position
      // depends on the face arguments, the pose and the focal length together.
      const glm::dvec3 p = mn::solver::deformSurfacePoint(model, geo, scene.trueArgs, sp);
      const glm::vec2 clean(projectPoint(p, modelMatrix, view, trueProjection));
      const glm::vec2 noise(static_cast<float>(rng.normal(kNoisePx)),
                            static_cast<float>(rng.normal(kNoisePx)));
      kf.matchings.push_back(mn::solver::Matching{clean + noise, sp});
      if (k == 0) scene.cleanPins.push_back(clean);
    }
    if (k == 0) {
      scene.view = view;
      scene.projection = trueProjection;
      scene.model = modelMatrix;
      scene.pins = pins;
    }
    // Kept apart from the solver's input, for the comparison after the solve.
    truePoses.push_back(pose);
    arguments.keyFrames.push_back(kf);
  }

  Stopwatch watch;
  double rigidity = 0.0;
  const bool rigidityFound = mn::reg::findRegularization(geo, arguments.keyFrames, rigidity);
  // The fit starts with all arguments at zero, and the rigidity is passed on whether or not the
  // search above succeeded.
  mn::solver::Solver solver(model, geo, std::vector<double>(model.argsCount(), 0.0), rigidity,
                            options, {}, {}, {}, mn::solver::SmoothingConfig());
  const mn::solver::SolverResult result = solver.solve(arguments);
  const double solveMs = watch.ms();

  std::cout << "2. face solver: " << kKeyFrames << " keyframes x " << kPins << " pins, " << kNoisePx
            << " px noise, focal from " << kStartFocal << " (true " << kTrueFocal << "), rigidity "
            << (rigidityFound ? "found" : "default") << "; "
            << (result.success ? "solved" : "FAILED") << " in " << solveMs << " ms\n";
  // The loops below index the transforms by keyframe, so a result with another count is not
  // evaluated. The scene is already complete here, and the later steps can still run.
  if (!result.success || result.transforms.size() != kKeyFrames) return scene;

  double maxArgError = 0.0;
  for (std::size_t a = 0; a < scene.trueArgs.size(); ++a)
    maxArgError = std::max(maxArgError, std::abs(result.modelArgs[a] - scene.trueArgs[a]));
  std::cout << "   focal length " << result.focalLength << " (error "
            << std::abs(result.focalLength - kTrueFocal) << " px), max argument error "
            << maxArgError << "\n";
  // Two sums over the same noisy pins: one for the fitted face, one for the true face as a
  // yardstick. Noise of 0.5 px on each axis gives an expected RMS of sqrt(0.25 + 0.25), about 0.71
  // px, because the distance covers both axes. The fit can fall below that by absorbing some of
  // the noise.
  double squared = 0.0;
  double squaredAtTruth = 0.0;
  std::size_t residuals = 0;
  const glm::mat4 solvedProjection = pixelProjection(result.focalLength);
  for (std::size_t k = 0; k < kKeyFrames; ++k) {
    const glm::mat4 solved = math::toMat4<float>(result.transforms[k]);
    const glm::mat4 truth = math::toMat4<float>(truePoses[k]);
    std::cout << "   keyframe " << k << ": rotation error " << rotationErrorDeg(solved, truth)
              << " deg, translation error "
              << glm::length(result.transforms[k].second - truePoses[k].second) << " cm\n";
    const mn::solver::KeyFrameMatchings& kf = arguments.keyFrames[k];
    for (const mn::solver::Matching& m : kf.matchings) {
      const glm::dvec2 image(m.imgPos);
      const glm::dvec3 fitted =
          mn::solver::deformSurfacePoint(model, geo, result.modelArgs, m.surfacePoint);
      const glm::dvec3 real =
          mn::solver::deformSurfacePoint(model, geo, scene.trueArgs, m.surfacePoint);
      const glm::dvec2 d = projectPoint(fitted, solved, kf.mvp.view, solvedProjection) - image;
      const glm::dvec2 t = projectPoint(real, truth, kf.mvp.view, trueProjection) - image;
      squared += glm::dot(d, d);
      squaredAtTruth += glm::dot(t, t);
      residuals += 1;
    }
  }
  std::cout << "   reprojection RMS " << std::sqrt(squared / double(residuals))
            << " px (the true face gives " << std::sqrt(squaredAtTruth / double(residuals))
            << " px: the noise)\n";
  return scene;
}

void demoRenderAndUnproject(const mn::FaceModel& face, DemoScene& scene) {
  // The deformation is applied in place, so it works on a copy and leaves the face model's own
  // geometry unchanged.
  scene.deformedGeo = face.geo().geo;
  face.faceMods().model.apply(scene.trueArgs, scene.deformedGeo);

  // The renderer's buffers (8 bytes per pixel) are made once and reused
  // frame after frame: their first use and a render are timed apart.
  Stopwatch watch;
  cn::render::IdsRenderer renderer(kImageWidth, kImageHeight);
  const double makeMs = watch.ms();
  watch.restart();
  renderer.render(scene.deformedGeo, scene.view * scene.model, scene.projection, false);
  const double firstRenderMs = watch.ms();
  watch.restart();
  renderer.render(scene.deformedGeo, scene.view * scene.model, scene.projection, false);
  const double renderMs = watch.ms();
  const std::size_t covered = static_cast<std::size_t>(
      std::count_if(renderer.ids.pixels().begin(), renderer.ids.pixels().end(),
                    [](cn::render::IdsRenderer::IdsMat::Pixel id) {
                      return id != cn::render::IdsRenderer::IdsMat::kNoFacePixel;
                    }));
  std::cout << "3. ids render " << kImageWidth << " x " << kImageHeight
            << " of keyframe 0: " << covered << " face pixels, " << renderer.faceIdSet().size()
            << " of " << scene.deformedGeo.facesCount() << " faces visible; render " << renderMs
            << " ms (first render " << firstRenderMs << " ms, renderer made in " << makeMs
            << " ms)\n";

  watch.restart();
  // The geometer gets the same geometry and matrices as the render, because the ids in the image
  // have meaning only for that mesh seen from that camera.
  const cn::scene::IdsMaskGeometer geometer(
      scene.deformedGeo, makeMvp(scene.model, scene.view, scene.projection), renderer.ids);
  std::size_t hits = 0;
  std::size_t onTheirPin = 0;  // hit points within 1 mm of the pin's own point
  double maxBackError = 0.0;   // of those, the largest 3D distance
  std::size_t inFront = 0;     // hit points nearer to the camera than their pin
  std::size_t edgeMisses = 0;  // misses where the id image names a face
  const glm::mat4 modelView = scene.view * scene.model;
  // Negated because visible points have negative z in camera space; a larger result is farther
  // away.
  const auto cameraDepth = [&modelView](const glm::vec3& p) {
    return -(modelView * glm::vec4(p, 1.0f)).z;
  };
  for (std::size_t i = 0; i < scene.pins.size(); ++i) {
    glm::vec3 hit(0.0f);
    rg::SurfacePoint sp;
    if (geometer.unproject(scene.cleanPins[i], &hit, &sp) == cn::scene::Geometer::kNoFace) {
      // The id of the nearest pixel alone: a face there whose outline does
      // not hold the point means the point lies within half a pixel of an
      // edge of that face (pixels are whole; the face test is exact).
      if (geometer.unproject(scene.cleanPins[i], nullptr, nullptr) != cn::scene::Geometer::kNoFace)
        ++edgeMisses;
      continue;
    }
    ++hits;
    glm::vec3 pin(0.0f);
    // Such a pin stays counted as a hit but enters neither of the two groups below.
    if (!rg::getSurfacePoint(scene.deformedGeo, scene.pins[i], pin)) continue;
    const double distance = glm::length(hit - pin);
    // Lengths are in centimetres, so 0.1 is 1 mm. A larger distance counts as hidden only if the
    // hit is nearer: a pin at depth 60 with a hit at depth 54 does. A distant hit behind the pin
    // appears in the total alone.
    if (distance < 0.1) {
      ++onTheirPin;
      maxBackError = std::max(maxBackError, distance);
    } else if (cameraDepth(hit) < cameraDepth(pin)) {
      ++inFront;
    }
  }
  // Probes four points 5 pixels inside the image corners, where background is expected because the
  // head was placed near the middle of the view.
  std::size_t backgroundHits = 0;
  for (const glm::vec2 corner :
       {glm::vec2(5.0f, 5.0f), glm::vec2(kImageWidth - 5.0f, 5.0f),
        glm::vec2(5.0f, kImageHeight - 5.0f), glm::vec2(kImageWidth - 5.0f, kImageHeight - 5.0f)})
    if (geometer.unproject(corner, nullptr, nullptr) != cn::scene::Geometer::kNoFace)
      ++backgroundHits;
  std::cout << "   unprojected " << scene.pins.size() << " pin positions in " << watch.ms()
            << " ms: " << hits << " hits, " << onTheirPin
            << " on their own surface point (max error " << maxBackError * 10.0 << " mm), "
            << inFront << " on a nearer face hiding the pin; " << scene.pins.size() - hits
            << " misses (" << edgeMisses << " where the nearest pixel holds a neighbouring face, "
            << scene.pins.size() - hits - edgeMisses
            << " where it holds background); image corners: " << backgroundHits << " of 4 hit\n";
}

// Makes point pairs from the deformed mesh with known outliers, then lets two consensus methods
// find the inliers from the same pairs and start pose, and refines each result. Knowing the
// outliers lets it count how many reported inliers are genuine.
void demoRigidTracking(const DemoScene& scene, DemoRandom& rng, std::uint64_t seed) {
  constexpr std::size_t kPairs = 1000;
  constexpr double kOutlierRatio = 0.3;
  constexpr double kNoisePx = 1.0;
  const rg::Geo& geo = scene.deformedGeo;
  if (geo.pointsCount() == 0) return;

  std::vector<cn::pnp::PointPair> pairs;
  std::vector<bool> isOutlier;
  for (std::size_t i = 0; i < kPairs; ++i) {
    // Drawn with replacement and without a visibility test, so a vertex can occur several times
    // and can lie on the far side of the head.
    const glm::vec3 object = geo.point(rng.below(geo.pointsCount()));
    const bool outlier = rng.uniform(0.0, 1.0) < kOutlierRatio;
    glm::vec2 image;
    if (outlier) {
      // An outlier keeps its real mesh point but gets a position anywhere in the image. By chance
      // it may land close to the right place and be accepted as an inlier.
      image = glm::vec2(static_cast<float>(rng.uniform(0.0, kImageWidth)),
                        static_cast<float>(rng.uniform(0.0, kImageHeight)));
    } else {
      image =
          glm::vec2(projectPoint(glm::dvec3(object), scene.model, scene.view, scene.projection));
      image += glm::vec2(static_cast<float>(rng.normal(kNoisePx)),
                         static_cast<float>(rng.normal(kNoisePx)));
    }
    pairs.emplace_back(image, object);
    // Pushed together with the pair, so an index reported by a solver can be looked up in both
    // lists.
    isOutlier.push_back(outlier);
  }
  const auto outliers =
      static_cast<std::size_t>(std::count(isOutlier.begin(), isOutlier.end(), true));
  std::cout << "4. rigid tracking: " << kPairs << " pairs from the face mesh, " << outliers
            << " outliers, " << kNoisePx << " px noise\n";

  // The previous frame's pose as the prediction: off by a few degrees and cm.
  const glm::mat4 predicted =
      scene.model * math::toMat4<float>(rng.vec3(-0.05f, 0.05f), rng.vec3(-1.0f, 1.0f));
  // The offset in `predicted` is multiplied on the right, so it turns and shifts the head along
  // its own axes, by up to 0.05 radian (2.9 degrees) and 1 cm on each.
  const cn::scene::Mvp start = makeMvp(predicted, scene.view, scene.projection);
  std::cout << "   prediction: rotation error " << rotationErrorDeg(predicted, scene.model)
            << " deg\n";

  struct Method {
    const char* name;
    // The pointer type is taken from the PROSAC function, so the RANSAC function must have the
    // same signature or the table below does not compile.
    decltype(&cn::pnp::runParallelProsac) run;
  };
  for (const Method& method : {Method{"PROSAC", &cn::pnp::runParallelProsac},
                               Method{"RANSAC", &cn::pnp::runParallelRansac}}) {
    Stopwatch watch;
    std::vector<std::size_t> inliers;
    std::vector<std::size_t> anchorInliers;
    // Both methods get the same seed and inputs, so their lines can be compared. The inliers come
    // back as indices into `pairs`.
    const bool found = method.run(start, pairs, {}, {}, cn::pnp::SmoothingConfig(), 4.0f, 200, 0.5,
                                  false, inliers, anchorInliers, seed);
    const double consensusMs = watch.ms();
    std::size_t trueInliers = 0;
    for (std::size_t i : inliers) trueInliers += isOutlier[i] ? 0 : 1;
    std::cout << "   parallel " << method.name << ": " << (found ? "found" : "FAILED") << ", "
              << inliers.size() << " inliers (" << trueInliers << " true of " << kPairs - outliers
              << ") in " << consensusMs << " ms\n";
    if (!found) continue;

    watch.restart();
    std::vector<cn::pnp::PointPair> inlierPairs;
    for (std::size_t i : inliers) inlierPairs.push_back(pairs[i]);
    cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Failed;
    cn::scene::Mvp refined = start;
    // EPnP gives a pose directly from the inliers, and solvePnP then improves it iteratively from
    // there. The robust losses limit the pull of wrong pairs that the consensus step let through.
    refined.model = cn::pnp::solveEPnP(inlierPairs, start, &status);
    // Measured now because the next call overwrites the model. That call also overwrites the
    // status, so the printed word describes the solvePnP result.
    const double epnpError = rotationErrorDeg(refined.model, scene.model);
    refined.model = cn::pnp::solvePnP(inlierPairs, refined, {}, cn::pnp::buildHuberAndTukeyBundle(),
                                      {}, cn::pnp::SmoothingConfig(), &status);
    const double refineMs = watch.ms();
    // The error is taken over the inliers as reported, including any false ones, and against the
    // noisy positions.
    double squared = 0.0;
    for (std::size_t i : inliers) {
      const glm::dvec2 d = projectPoint(glm::dvec3(pairs[i].objectPoint()), refined.model,
                                        scene.view, scene.projection) -
                           glm::dvec2(pairs[i].imagePoint());
      squared += glm::dot(d, d);
    }
    std::cout << "   EPnP + solvePnP on the inliers: "
              << (status == cn::pnp::SolveStatus::Solved ? "solved" : "FAILED") << " in "
              << refineMs << " ms, rotation error " << epnpError << " -> "
              << rotationErrorDeg(refined.model, scene.model) << " deg, translation error "
              << glm::length(glm::vec3(refined.model[3] - scene.model[3])) << " cm, inlier RMS "
              << std::sqrt(squared / double(inliers.size())) << " px\n";
  }
}

void demoNumericalCore(std::uint64_t seed) {
  std::cout << "\n-- end-to-end run over the numerical core (seed " << seed << ") --\n";
  Stopwatch total;
  DemoRandom rng(seed);
  // Declared before the face model, so it is destroyed after it, and the folder exists for as long
  // as the model does.
  const TempDir dir;
  const mn::FaceModel face = loadFaceModel(dir, seed);
  DemoScene scene = demoFaceSolver(face, rng);
  // Fills scene.deformedGeo, from which the tracking step draws its points.
  demoRenderAndUnproject(face, scene);
  demoRigidTracking(scene, rng, seed);
  std::cout << "end-to-end run: " << total.ms() << " ms\n";
}

}  // namespace

// Exercises what is built so far and prints what it did.
int main(int argc, char** argv) {
  utils::OptProcessor options;
  // The parser writes into this variable through its address, so the default stays when the option
  // is not given.
  std::size_t count = 1000000;
  options.addOptions()("count,n", boost::program_options::value<std::size_t>(&count),
                       "Indices of the demo's parallel loop");
  std::uint64_t seed = 1;
  options.addOptions()("seed,s", boost::program_options::value<std::uint64_t>(&seed),
                       "Seed of the end-to-end run (face data, scene, noise, sampling)");
  const auto [stop, code] = options.process(argc, argv);
  // Ends before any demo runs when option processing asks for it, with the exit code it chose.
  if (stop) return code;

  demoException();
  demoParallelLoop(count);
  demoProgress();
  demoGeometry();
  demoPathsLogAndTime();
  // An exception from any step of the long run ends here. Catching it also unwinds the stack, so
  // the temporary folder is removed before the program returns 1.
  try {
    demoNumericalCore(seed);
  } catch (const std::exception& e) {
    std::cerr << "end-to-end run failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
