/*
 * Keeps pins, a projection, keyframes and their poses, and turns them into solves, texture bakes
 * and text archives. For a solve, loadMatchings collects the enabled pins, solve picks either the
 * derived builder's full fit or a rigid re-pose of one keyframe, and the new poses come back
 * through setModelMat. The geometry comes from the derived class through appliedArgsModelRg, so
 * pin placement, centering, the rigid re-pose and the bake work on the same model. A pose is
 * stored only together with its keyframe, a rule that removal keeps and loading checks.
 */
#include "api/detail/builder_impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <new>
#include <sstream>
#include <utility>

#include <glm/common.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "api/detail/glm_archive.h"
#include "api/no_progress_callback.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/scene/framing.h"
#include "core/scene/geometer.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "texture/skinloom.h"
#include "texture/texture_reproject.h"

namespace hx {

SolveFailedException::SolveFailedException(const std::string& message) : BaseException(message) {}
SolveFailedException::~SolveFailedException() = default;

namespace detail {
namespace {

// GLM's Euler angles of a unit quaternion (pitch x, yaw y, roll z), with
// its fallback for the pitch when both atan2 arguments vanish.
glm::vec3 eulerAngles(const glm::quat& q) {
  // For a quarter turn about y, w and y are about 0.7071 and x and z are 0. Then py and px both
  // come to 0 and the fallback gives pitch 0, while the yaw term is 1 and gives 90 degrees.
  const float py = 2.0f * (q.y * q.z + q.w * q.x);
  const float px = q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z;
  const float pitch = (py == 0.0f && px == 0.0f) ? 2.0f * std::atan2(q.x, q.w) : std::atan2(py, px);
  // Rounding can push the argument slightly past 1 in magnitude, where asin returns NaN; the clamp
  // prevents that.
  const float yaw = std::asin(std::clamp(-2.0f * (q.x * q.z - q.w * q.y), -1.0f, 1.0f));
  const float roll =
      std::atan2(2.0f * (q.x * q.y + q.w * q.z), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z);
  return {pitch, yaw, roll};
}

bool finite(const glm::vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }

void checkFinite(const glm::mat4& m, const char* what) {
  for (glm::length_t c = 0; c < 4; ++c)
    for (glm::length_t r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r]))
        throw InvalidArgumentException(std::string(what) + ": the matrix is not finite");
}

void checkFinite(const glm::vec2& position, const char* what) {
  if (!finite(position))
    throw InvalidArgumentException(std::string(what) + ": the image position is not finite");
}

}  // namespace

void setFocalLength(glm::mat4& projection, float focal) {
  // Both old values are read before [0][0] is overwritten, since the ratio needs them. With [0][0]
  // = 1, [1][1] = 2 and a focal of 3, the result is 3 and 6.
  const float a = projection[1][1];
  const float b = projection[0][0];
  projection[0][0] = focal;
  projection[1][1] = b == 0.0f ? focal : a / b * focal;
}

// The check runs one way only. A keyframe without a pose is valid, as setKeyframe creates just
// that and modelMat then answers with the identity.
void checkPosesOfKeyframes(const std::map<int, glm::mat4>& poses, const std::set<int>& keyframes) {
  for (const auto& entry : poses)
    if (keyframes.count(entry.first) == 0)
      throw ArchiveException("pose of frame " + std::to_string(entry.first) +
                             " without a keyframe");
}

glm::mat4 centerModelMat(const rg::Geo& geo, const glm::mat4& projection) {
  // The box starts inside out, so the first point sets both corners and no made-up start value
  // such as the origin can widen it.
  std::pair<glm::vec3, glm::vec3> box(glm::vec3(FLT_MAX), glm::vec3(-FLT_MAX));
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    const glm::vec3 p = geo.point(i);
    box.first = glm::min(box.first, p);
    box.second = glm::max(box.second, p);
  }
  return geo_processing::scene::calcCenteringMat(box, projection, glm::mat4(1.0f));
}

BuilderImpl::BuilderImpl() = default;
BuilderImpl::~BuilderImpl() = default;

void BuilderImpl::setProjectionMat(const glm::mat4& m) {
  // Checked before the assignment, so a refused matrix leaves the current projection in place.
  checkFinite(m, "setProjectionMat");
  projection_ = m;
}

glm::mat4 BuilderImpl::projectionMat() const { return projection_; }

Geo BuilderImpl::appliedArgsModel() const { return convert(appliedArgsModelRg()); }

std::vector<glm::vec3> BuilderImpl::appliedArgsModelVertices() const {
  const rg::Geo& geo = appliedArgsModelRg();
  std::vector<glm::vec3> points;
  points.reserve(geo.pointsCount());
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) points.push_back(geo.point(i));
  return points;
}

cn::scene::Mvp BuilderImpl::kfMpv(int keyframe) const {
  cn::scene::Mvp mvp;
  // A keyframe without a stored pose gets the identity here, through modelMat.
  mvp.model = modelMat(keyframe);
  mvp.view = glm::mat4(1.0f);
  mvp.inverseView = glm::inverse(mvp.view);
  mvp.projection = projection_;
  return mvp;
}

// Positions in the result are not keyframe numbers. With keyframes 5, 9 and 12, where 9 has no
// enabled pin, keyframesOut becomes 5 and 12, and frame 12 is element 1. Pins on a frame that is
// not in keyframeSet_ do not take part.
std::vector<mn::solver::KeyFrameMatchings> BuilderImpl::loadMatchings(
    std::vector<int>& keyframesOut) const {
  keyframesOut.clear();
  std::vector<mn::solver::KeyFrameMatchings> result;
  for (const int k : keyframes()) {
    mn::solver::KeyFrameMatchings frame;
    // The solvers get the start pose twice: as Euler angles with a translation here, and as the
    // full matrix inside the mvp below.
    const auto [q, t] = math::toQuatAndTranslation<float>(modelMat(k));
    frame.initialTransform = {eulerAngles(q), t};
    frame.mvp = kfMpv(k);
    const std::uint64_t count = pinsCount(k);
    for (std::uint64_t i = 0; i < count; ++i) {
      const Pin p = pin(k, i);
      if (!p.enabled()) continue;
      frame.matchings.push_back({p.imgPos(), convert(p.surfacePoint())});
    }
    // The two outputs are filled together or not at all, which keeps their indices matched.
    if (frame.matchings.empty()) continue;
    keyframesOut.push_back(k);
    result.push_back(std::move(frame));
  }
  return result;
}

// The solvers report input they refuse with exceptions of their own; the
// builder's callers are promised hx:: ones. Running out of memory passes as
// it is.
void BuilderImpl::solveForCurrentPins(int keyframe) {
  try {
    // The order of the handlers matters. Both hx exceptions and std::bad_alloc must be caught
    // ahead of std::exception, from which bad_alloc derives, or it would be reworded as a failed
    // solve.
    solve(keyframe);
  } catch (const BaseException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw SolveFailedException("the solve of keyframe " + std::to_string(keyframe) +
                               " failed: " + e.what());
  }
}

// Chooses the solve by the number of enabled pins on the requested keyframe alone. Four or more
// start the full fit, which may move every keyframe that has enabled pins; one to three re-pose
// this keyframe and leave the model and the other poses as they are.
void BuilderImpl::solve(int keyframe) {
  std::vector<int> frames;
  const std::vector<mn::solver::KeyFrameMatchings> matchings = loadMatchings(frames);
  const auto found = std::find(frames.begin(), frames.end(), keyframe);
  // A frame that is no keyframe, or has no enabled pins, leaves nothing to solve, which is not an
  // error.
  if (found == frames.end()) return;
  const std::size_t n = static_cast<std::size_t>(found - frames.begin());
  const mn::solver::KeyFrameMatchings& current = matchings[n];

  if (current.matchings.size() > 3) {
    const std::vector<glm::mat4> poses = solveForMatchings(matchings, n);
    // Compared before the first pose is stored: the loop below pairs poses with frames by index
    // and would otherwise read past the end or leave poses over.
    if (poses.size() != frames.size())
      throw SolveFailedException("the full solve returned " + std::to_string(poses.size()) +
                                 " poses for " + std::to_string(frames.size()) + " keyframes");
    for (std::size_t i = 0; i < frames.size(); ++i) setModelMat(frames[i], poses[i]);
    return;
  }

  std::vector<glm::vec2> imagePoints;
  std::vector<rg::SurfacePoint> surfacePoints;
  for (const mn::solver::Matching& m : current.matchings) {
    imagePoints.push_back(m.imgPos);
    surfacePoints.push_back(m.surfacePoint);
  }
  // The pins are tied to the surface, so their 3D positions are taken from the model as it
  // currently stands, in model space.
  const std::vector<glm::vec3> objectPoints =
      rg::toObjectPoints(appliedArgsModelRg(), surfacePoints);
  // The solver pairs the two lists by index, so a missing object point would leave them out of
  // step.
  if (objectPoints.size() != imagePoints.size())
    throw SolveFailedException("a pin of keyframe " + std::to_string(keyframe) +
                               " names a point the model does not have");
  const cn::pnp::RigidStakerigSolver solver(current.mvp, std::vector<bool>(6, false));
  cn::pnp::SolveStatus status{};
  const glm::mat4 pose = solver.findTransformation(imagePoints, objectPoints, &status);
  // The status is tested before setModelMat, so a failed solve keeps the keyframe's old pose.
  if (status != cn::pnp::SolveStatus::Solved)
    throw SolveFailedException("the rigid re-pose of keyframe " + std::to_string(keyframe) +
                               " failed");
  setModelMat(keyframe, pose);
}

std::uint64_t BuilderImpl::pinsCount(int keyframe) const { return pins_.pinsCount(keyframe); }

Pin BuilderImpl::pin(int keyframe, std::uint64_t index) const { return pins_.pin(keyframe, index); }

std::optional<Pin> pinUnder(const rg::Geo& geo, const cn::scene::Mvp& view,
                            const glm::vec2& position) {
  const cn::scene::BruteForceGeometer geometer(geo, view, true);
  glm::vec3 hit(0.0f);
  rg::SurfacePoint surfacePoint;
  // The face index is needed only to tell a hit from a miss; the pin is built from the surface
  // point that unproject fills in.
  if (geometer.unproject(position, &hit, &surfacePoint) == cn::scene::Geometer::kNoFace)
    return std::nullopt;
  return Pin(position, convert(surfacePoint), true);
}

// Casts the position onto the model in the keyframe's current pose, so a later change of pose does
// not alter which surface point the pin holds. A miss stores nothing and returns an empty
// optional. Adding a pin does not make the frame a keyframe; setKeyframe or setModelMat does that.
std::optional<Pin> BuilderImpl::addPin(int keyframe, const glm::vec2& position) {
  checkFinite(position, "addPin");
  const rg::Geo& geo = appliedArgsModelRg();
  cn::scene::Mvp view;
  view.model = modelMat(keyframe);
  view.projection = projection_;
  const std::optional<Pin> added = pinUnder(geo, view, position);
  if (added) pins_.addPin(keyframe, *added);
  return added;
}

void BuilderImpl::movePin(int keyframe, std::uint64_t index, const glm::vec2& position) {
  checkFinite(position, "movePin");
  pins_.movePin(keyframe, index, position);
}

void BuilderImpl::pinEnable(int keyframe, std::uint64_t index, bool enabled) {
  pins_.pinEnable(keyframe, index, enabled);
}

void BuilderImpl::removePin(int keyframe, std::uint64_t index) { pins_.removePin(keyframe, index); }

void BuilderImpl::removePins(int keyframe) { pins_.removePins(keyframe); }

void BuilderImpl::setModelMat(int keyframe, const glm::mat4& m) {
  checkFinite(m, "setModelMat");
  // Registers the frame along with its pose. Without this, a saved archive could hold a pose that
  // checkPosesOfKeyframes refuses on loading.
  setKeyframe(keyframe);
  modelMats_[keyframe] = m;
}

void BuilderImpl::centerModelMat(int keyframe) {
  // The qualifier is needed, because inside the class the plain name finds this member and hides
  // the free function.
  setModelMat(keyframe, detail::centerModelMat(appliedArgsModelRg(), projection_));
}

glm::mat4 BuilderImpl::modelMat(int keyframe) const {
  // Looked up with find, since operator[] would insert an entry and cannot be used on a const map.
  const auto found = modelMats_.find(keyframe);
  return found == modelMats_.end() ? glm::mat4(1.0f) : found->second;
}

std::vector<int> BuilderImpl::keyframes() const {
  return std::vector<int>(keyframeSet_.begin(), keyframeSet_.end());
}

std::uint64_t BuilderImpl::keyframesCount() const { return keyframeSet_.size(); }

// Pose and pins go with the keyframe. A pose left behind would break the rule checked on loading
// and would reappear if the frame became a keyframe again.
void BuilderImpl::removeKeyframe(int keyframe) {
  keyframeSet_.erase(keyframe);
  modelMats_.erase(keyframe);
  pins_.removePins(keyframe);
}

void BuilderImpl::setKeyframe(int keyframe) { keyframeSet_.insert(keyframe); }

// Image i belongs to keyframes[i]. Surplus images are ignored, but too few are refused, because
// the loader indexes both lists by the same number.
cv::Mat_<cv::Vec4f> BuilderImpl::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                              const std::vector<int>& keyframes, int rows, int cols,
                                              float faceAnglesAffection, float uvExpandPercents,
                                              bool backFaceCulling, bool equalizeBrightness,
                                              bool equalizeColour) const {
  if (images.size() < keyframes.size())
    throw InvalidArgumentException("buildTexture: " + std::to_string(images.size()) +
                                   " images for " + std::to_string(keyframes.size()) +
                                   " keyframes");
  const auto side = [](int value) {
    return value > 0 && static_cast<std::uint64_t>(value) <= Skinloom::kMaxTextureSide;
  };
  if (!side(rows) || !side(cols))
    throw InvalidArgumentException("buildTexture: texture size " + std::to_string(cols) + " x " +
                                   std::to_string(rows) + " is out of range (1 to " +
                                   std::to_string(Skinloom::kMaxTextureSide) + " texels a side)");
  // The finite test is needed beside the sign test: NaN compares false with everything and would
  // pass as not negative.
  if (!std::isfinite(faceAnglesAffection) || faceAnglesAffection < 0.0f ||
      !std::isfinite(uvExpandPercents) || uvExpandPercents < 0.0f)
    throw InvalidArgumentException(
        "buildTexture: face angles affection and UV expansion must be finite and not negative");

  const texture_reproject::FrameLoader loader =
      [this, &images, &keyframes](std::uint64_t frameIndex, cv::Mat_<cv::Vec4f>& image,
                                  cn::scene::Mvp& mvp, rg::Geo& geo) {
        image = images[frameIndex];
        mvp = kfMpv(keyframes[frameIndex]);
        geo = appliedArgsModelRg();
        return true;
      };
  cv::Mat_<cv::Vec4f> result;
  utils::NoProgressCallback progress;
  if (!texture_reproject::buildTexture(keyframes.size(), rows, cols, faceAnglesAffection,
                                       uvExpandPercents, backFaceCulling, equalizeBrightness,
                                       equalizeColour, loader, result, progress))
    throw BaseException("buildTexture: the bake did not complete");
  return result;
}

void BuilderImpl::setFocalLength(float focal) { detail::setFocalLength(projection_, focal); }

bool BuilderImpl::setPins(const std::string& text) { return pins_.deserialize(text); }

std::string BuilderImpl::currentPins() const { return pins_.serialize(); }

// Indices count from 0, so with 100 points index 99 passes and 100 throws. It walks the frames
// known to the pins storage, not keyframeSet_, and so covers pins on frames that are not
// keyframes. The caller passes the count because the model belongs to the derived builder.
void BuilderImpl::checkPinsOnModel(std::size_t pointsCount) const {
  for (const int k : pins_.keyframes())
    for (std::size_t i = 0; i < pins_.pinsCount(k); ++i) {
      const glm::uvec3 points = pins_.pin(k, i).surfacePoint().pointIdxs;
      for (glm::length_t c = 0; c < 3; ++c)
        if (points[c] >= pointsCount)
          throw ArchiveException("pin " + std::to_string(i) + " of frame " + std::to_string(k) +
                                 " names point " + std::to_string(points[c]) + " of a model with " +
                                 std::to_string(pointsCount) + " points");
    }
}

// The order of writing is the format: archiveLoad reads the same members in the same sequence, so
// a change here needs the matching change there.
void BuilderImpl::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  ar << pins_ << projection_ << modelMats_;
  // A set of ints is written without a class record.
  ar.saveCollectionHeader(keyframeSet_.size(), 0);
  for (const int k : keyframeSet_) ar << k;
  ar << currentArgs();
}

void BuilderImpl::archiveLoad(TextIArchive& ar, unsigned version) {
  // Tested before anything is read, so an archive of a newer version leaves the builder untouched.
  if (version > 0) throw SerializationException(static_cast<int>(version), "unsupported version");
  ar >> pins_ >> projection_ >> modelMats_;
  // The set is read by hand as a count and then its numbers, mirroring archiveSave. It must be
  // emptied first, or old keyframes would mix with the loaded ones.
  keyframeSet_.clear();
  const std::size_t count = ar.loadCollectionHeader();
  for (std::size_t i = 0; i < count; ++i) {
    int k = 0;
    ar >> k;
    keyframeSet_.insert(k);
  }
  // Can run only now, since the poses come before the keyframes in the archive and both are needed
  // for the comparison.
  checkPosesOfKeyframes(modelMats_, keyframeSet_);
  const std::string args = ar.readString();
  if (!setArgs(args)) throw ArchiveException("the model arguments cannot be read");
}

}  // namespace detail
}  // namespace hx
