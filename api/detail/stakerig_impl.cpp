#include "api/detail/stakerig_impl.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "api/builder.h"
#include "api/detail/builder_impl.h"
#include "api/detail/glm_archive.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/math/finite.h"
#include "core/scene/geometer.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "texture/skinloom.h"

namespace hx::detail {
namespace {

constexpr const char* kRequiresGeo = "the operation requires geo";

void checkFinite(const glm::mat4& m, const char* what) {
  for (glm::length_t c = 0; c < 4; ++c)
    for (glm::length_t r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r]))
        throw InvalidArgumentException(std::string(what) + ": the matrix is not finite");
}

void checkFinite(const glm::vec2& v, const char* what) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y))
    throw InvalidArgumentException(std::string(what) + ": the image position is not finite");
}

// The 3D point of a surface point on the geometry, or nothing when one of
// its indices lies beyond the geometry's points.
std::optional<glm::vec3> pointOn(const rg::Geo& geo, const SurfacePoint& surfacePoint) {
  glm::vec3 point(0.0f);
  if (!rg::getSurfacePoint(geo, convert(surfacePoint), point)) return std::nullopt;
  return point;
}

// Runs of the rigid solver per solve, and the change of every matrix element
// (relative for the focal length) below which a run counts as settled.
constexpr int kSolveRuns = 6;
constexpr float kSettled = 1e-6f;

float largestChange(const glm::mat4& a, const glm::mat4& b) {
  float change = 0.0f;
  for (glm::length_t c = 0; c < 4; ++c)
    for (glm::length_t r = 0; r < 4; ++r) change = std::max(change, std::abs(a[c][r] - b[c][r]));
  return change;
}

// The sum of the squared distances between the image points and their
// object points seen through the view.
double squaredError(const cn::scene::Mvp& view, const std::vector<glm::vec2>& imagePoints,
                    const std::vector<glm::vec3>& objectPoints) {
  const glm::dmat4 toImage = glm::dmat4(view.projection) * glm::dmat4(view.view) *
                             glm::dmat4(view.model);
  double sum = 0.0;
  for (std::size_t i = 0; i < imagePoints.size(); ++i) {
    const glm::dvec4 clip = toImage * glm::dvec4(glm::dvec3(objectPoints[i]), 1.0);
    const glm::dvec2 d = glm::dvec2(clip.x / clip.w, clip.y / clip.w) - glm::dvec2(imagePoints[i]);
    sum += glm::dot(d, d);
  }
  return sum;
}

}  // namespace

StakerigImpl::StakerigImpl() = default;
StakerigImpl::~StakerigImpl() = default;

void StakerigImpl::setGeo(rg::Geo&& geo) { geometry_ = std::make_unique<rg::Geo>(std::move(geo)); }

const rg::Geo& StakerigImpl::requireGeo() const {
  if (!geometry_) throw AbsentGeoException(kRequiresGeo);
  return *geometry_;
}

const rg::Geo& StakerigImpl::geo() const { return requireGeo(); }

void StakerigImpl::setProjectionMat(const glm::mat4& m) {
  checkFinite(m, "setProjectionMat");
  projection_ = m;
}

void StakerigImpl::setModelMat(int keyframe, const glm::mat4& m) {
  checkFinite(m, "setModelMat");
  keyframeSet_.insert(keyframe);
  modelMats_[keyframe] = m;
}

glm::mat4 StakerigImpl::modelMat(int keyframe) const {
  const auto found = modelMats_.find(keyframe);
  return found == modelMats_.end() ? glm::mat4(1.0f) : found->second;
}

void StakerigImpl::centerModelMat(int keyframe) {
  setModelMat(keyframe, detail::centerModelMat(requireGeo(), projection_));
}

void StakerigImpl::removeKeyframe(int keyframe) {
  keyframeSet_.erase(keyframe);
  modelMats_.erase(keyframe);
}

std::vector<int> StakerigImpl::keyframes() const {
  return std::vector<int>(keyframeSet_.begin(), keyframeSet_.end());
}

cn::scene::Mvp StakerigImpl::getMvp(int keyframe) const {
  cn::scene::Mvp mvp;
  mvp.model = modelMat(keyframe);
  mvp.view = glm::mat4(1.0f);
  mvp.inverseView = glm::mat4(1.0f);
  mvp.projection = projection_;
  return mvp;
}

glm::vec2 StakerigImpl::project(int keyframe, const SurfacePoint& surfacePoint) const {
  const std::optional<glm::vec3> point = pointOn(requireGeo(), surfacePoint);
  if (!point)
    throw BaseException("the pin's surface point lies beyond the geometry's " +
                        std::to_string(geometry_->pointsCount()) + " points");
  const cn::scene::Mvp mvp = getMvp(keyframe);
  const glm::vec4 clip = mvp.projection * mvp.view * mvp.model * glm::vec4(*point, 1.0f);
  return {clip.x / clip.w, clip.y / clip.w};
}

AnimatedPinsStorage::Projection StakerigImpl::getProjector(int keyframe) const {
  return [this, keyframe](const SurfacePoint& surfacePoint) {
    return project(keyframe, surfacePoint);
  };
}

void StakerigImpl::setFocalLength(int /*keyframe*/, float focal) {
  detail::setFocalLength(projection_, focal);
}

Pin StakerigImpl::pin(int keyframe, std::uint64_t index) const {
  return pins_.pin(keyframe, index, getProjector(keyframe));
}

std::optional<Pin> StakerigImpl::addPin(int keyframe, const glm::vec2& position) {
  const rg::Geo& geometry = requireGeo();
  checkFinite(position, "addPin");
  const std::optional<Pin> added = pinUnder(geometry, getMvp(keyframe), position);
  if (added) pins_.addPin(keyframe, *added);
  return added;
}

void StakerigImpl::movePin(int keyframe, std::uint64_t index, const glm::vec2& position) {
  checkFinite(position, "movePin");
  pins_.movePin(keyframe, index, position);
}

void StakerigImpl::pinEnable(int keyframe, std::uint64_t index, bool enabled) {
  pins_.pinEnable(keyframe, index, enabled);
}

void StakerigImpl::removePin(std::uint64_t index) { pins_.removePin(index); }

void StakerigImpl::solveForCurrentPins(int keyframe) {
  const rg::Geo& geometry = requireGeo();
  const AnimatedPinsStorage::Projection projector = getProjector(keyframe);
  std::vector<glm::vec2> imagePoints;
  std::vector<glm::vec3> objectPoints;
  for (std::size_t i = 0; i < pins_.pinsCount(); ++i) {
    // A pin whose surface point the current geometry does not have cannot
    // be placed: it is left out rather than solved at the origin.
    const std::optional<glm::vec3> point = pointOn(geometry, pins_.pins()[i].surfacePoint());
    if (!point) continue;
    const Pin p = pins_.pin(keyframe, i, projector);
    if (!p.enabled()) continue;
    imagePoints.push_back(p.imgPos());
    objectPoints.push_back(*point);
  }

  // One run of the rigid solver stops after a fixed number of iterations,
  // short of the minimum when the start is far (a centred pose, a focal
  // length 20 % off): it is run again from its own result until the pose
  // and focal length stop moving, within a fixed budget of runs.
  cn::scene::Mvp view = getMvp(keyframe);
  cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Solved;
  for (int run = 0; run < kSolveRuns; ++run) {
    const cn::pnp::RigidStakerigSolver solver(view, std::vector<bool>(6, false));
    const glm::mat4 pose = solver.findTransformation(imagePoints, objectPoints, &status);
    if (status != cn::pnp::SolveStatus::Solved || !math::allFinite(pose))
      throw SolveFailedException("the pose of keyframe " + std::to_string(keyframe) +
                                 " could not be solved");
    const bool settled = largestChange(pose, view.model) < kSettled;
    view.model = pose;
    if (settled || imagePoints.size() < 3) break;
  }
  if (focalLengthEstimation_ && imagePoints.size() > 3) {
    // Two candidates: the local fit of pose and focal length from the pose
    // just solved, run until it settles, and the rigid solver's search over
    // focal lengths, which also finds a focal length far from the start.
    // The one that fits the pins better wins.
    const std::vector<cn::pnp::PointPair> pairs =
        cn::pnp::detail::makePointPairs(imagePoints, objectPoints);
    cn::scene::Mvp local = view;
    bool localSolved = true;
    for (int run = 0; run < kSolveRuns && localSolved; ++run) {
      const auto [pose, focal] = cn::pnp::solvePnPWithFocalLengthEstimation(
          pairs, local, std::vector<bool>(6, false),
          cn::pnp::LossList{boost::shared_ptr<cn::pnp::LossFunction>()}, {},
          cn::pnp::SmoothingConfig(), &status);
      localSolved = status == cn::pnp::SolveStatus::Solved && math::allFinite(pose) &&
                    std::isfinite(focal) && focal > 0.0f;
      if (!localSolved) break;
      const bool settled = largestChange(pose, local.model) < kSettled &&
                           std::abs(focal - local.projection[0][0]) < kSettled * focal;
      local.model = pose;
      detail::setFocalLength(local.projection, focal);
      if (settled) break;
    }
    const cn::pnp::RigidStakerigSolver solver(view, std::vector<bool>(6, false));
    const auto [searchedPose, searchedFocal] =
        solver.findTransformationAndFocalLength(imagePoints, objectPoints, &status);
    cn::scene::Mvp searched = view;
    const bool searchSolved = status == cn::pnp::SolveStatus::Solved &&
                              math::allFinite(searchedPose) && std::isfinite(searchedFocal) &&
                              searchedFocal > 0.0f;
    if (searchSolved) {
      searched.model = searchedPose;
      detail::setFocalLength(searched.projection, searchedFocal);
    }
    if (!localSolved && !searchSolved)
      throw SolveFailedException("the pose and focal length of keyframe " +
                                 std::to_string(keyframe) + " could not be solved");
    const bool takeLocal =
        localSolved && (!searchSolved || squaredError(local, imagePoints, objectPoints) <=
                                             squaredError(searched, imagePoints, objectPoints));
    view = takeLocal ? local : searched;
    projection_ = view.projection;
  }
  setModelMat(keyframe, view.model);
}

std::string StakerigImpl::serialize() const {
  std::ostringstream stream;
  hx::detail::serialize(stream, *this);
  return stream.str();
}

bool StakerigImpl::deserialize(const std::string& text) {
  StakerigImpl loaded;
  std::istringstream stream(text);
  if (!hx::detail::deserialize(stream, loaded) || !loaded.pins_.isValidState()) return false;
  pins_ = std::move(loaded.pins_);
  projection_ = loaded.projection_;
  modelMats_ = std::move(loaded.modelMats_);
  keyframeSet_ = std::move(loaded.keyframeSet_);
  focalLengthEstimation_ = loaded.focalLengthEstimation_;
  return true;
}

void StakerigImpl::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  ar << pins_ << projection_ << modelMats_;
  // A set of ints is written without a class record.
  ar.saveCollectionHeader(keyframeSet_.size(), 0);
  for (const int k : keyframeSet_) ar << k;
  ar << focalLengthEstimation_;
}

// Later class versions are read as this one: the record has had one form.
void StakerigImpl::archiveLoad(TextIArchive& ar, unsigned /*version*/) {
  ar >> pins_ >> projection_ >> modelMats_;
  keyframeSet_.clear();
  const std::size_t count = ar.loadCollectionHeader();
  for (std::size_t i = 0; i < count; ++i) {
    int k = 0;
    ar >> k;
    keyframeSet_.insert(k);
  }
  ar >> focalLengthEstimation_;
  checkPosesOfKeyframes(modelMats_, keyframeSet_);
}

}  // namespace hx::detail
