#include "api/detail/torsomold_impl.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "api/detail/glm_archive.h"
#include "core/geo/surface_point.h"
#include "core/hx/exceptions.h"
#include "core/math/finite.h"
#include "rig/scene_loader.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "solvers/rigged/body_solver.h"
#include "texture/skinloom.h"

namespace hx::detail {
namespace {

std::shared_ptr<const rg::SceneHolder> loadBody(const std::string& dataPath) {
  const std::string path = dataPath + "/" + TorsomoldImpl::kBodyFile;
  rrg::SceneLoader loader;
  std::string error;
  if (!loader.loadScene(path, &error, false))
    throw ModelLoadingException(error.empty() ? "Failed to load file \"" + path + "\"" : error);
  auto scene = std::make_shared<rg::SceneHolder>(loader.getRedGeo(), glm::mat4(1.0f));
  if (scene->empty())
    throw ModelLoadingException("the body file \"" + path + "\" holds no faces");
  return scene;
}

void checkFinite(const glm::mat4& m, const char* what) {
  if (!math::allFinite(m))
    throw InvalidArgumentException(std::string(what) + ": the matrix is not finite");
}

float largestChange(const glm::mat4& a, const glm::mat4& b) {
  float change = 0.0f;
  for (glm::length_t c = 0; c < 4; ++c)
    for (glm::length_t r = 0; r < 4; ++r) change = std::max(change, std::abs(a[c][r] - b[c][r]));
  return change;
}

}  // namespace

std::vector<std::vector<glm::dvec3>> loadBodyModifiers(const std::string& /*dataPath*/,
                                                       const rg::RiggedGeo& rigged) {
  const rg::Geo& rest = rigged.transformed();
  std::vector<std::vector<glm::dvec3>> mods;
  mods.reserve(rest.pointsCount());
  for (std::size_t i = 0; i < rest.pointsCount(); ++i)
    mods.emplace_back(TorsomoldImpl::kBodyArgsCount, glm::dvec3(rest.point(i).x, 0.0, 0.0));
  return mods;
}

TorsomoldImpl::TorsomoldImpl(const std::string& dataPath)
    : scene_(loadBody(dataPath)),
      bodyModel_(std::make_shared<const mn::model::MWModel>(
          loadBodyModifiers(dataPath, scene_->riggedGeo()))),
      modelArgs_(bodyModel_->argsCount(), 1),
      boneLocalTransforms_(scene_->getBoneLocalTransforms()),
      posed_(scene_->riggedGeo()) {}

TorsomoldImpl::~TorsomoldImpl() = default;

std::string TorsomoldImpl::serialize() const {
  std::ostringstream stream;
  hx::detail::serialize(stream, *this);
  return stream.str();
}

bool TorsomoldImpl::deserialize(const std::string& text) {
  TorsomoldImpl loaded(*this);
  std::istringstream stream(text);
  if (!hx::detail::deserialize(stream, loaded)) return false;
  *this = std::move(loaded);
  return true;
}

void TorsomoldImpl::unmorph() {
  modelArgs_.clear();
  boneLocalTransforms_ = scene_->getBoneLocalTransforms();
}

const rg::Geo& TorsomoldImpl::appliedArgsModelRg() const {
  for (std::size_t i = 0; i < scene_->getBonesCount(); ++i)
    posed_.setLocalTransform(i, boneLocalTransforms_[i]);
  return posed_.transformed();
}

std::string TorsomoldImpl::currentArgs() const {
  std::ostringstream stream;
  modelArgs_.serialize(stream, false);
  return stream.str();
}

bool TorsomoldImpl::setArgs(const std::string& text) {
  mn::sr::ModelArgsAnimatedStorage read = modelArgs_;
  if (!read.deserialize(text) || read.argsCount() != bodyModel_->argsCount()) return false;
  for (const double frame : read.keyFrames())
    for (const double value : read.modelArgsAt(frame))
      if (!std::isfinite(value)) return false;
  modelArgs_ = std::move(read);
  return true;
}

glm::mat4 TorsomoldImpl::boneMat(std::uint64_t index) const {
  if (index >= boneLocalTransforms_.size())
    throw InvalidArgumentException("boneMat: bone " + std::to_string(index) +
                                   " does not exist (the body has " +
                                   std::to_string(boneLocalTransforms_.size()) + " bones)");
  return boneLocalTransforms_[index];
}

void TorsomoldImpl::setBoneMat(std::uint64_t index, const glm::mat4& m) {
  if (index >= boneLocalTransforms_.size())
    throw InvalidArgumentException("setBoneMat: bone " + std::to_string(index) +
                                   " does not exist (the body has " +
                                   std::to_string(boneLocalTransforms_.size()) + " bones)");
  checkFinite(m, "setBoneMat");
  boneLocalTransforms_[index] = m;
}

// The body solver fits the bones for fixed keyframe poses; the poses are fitted
// here in turn with the rigid pin solver on the body posed by the bones, until
// no pose moves any more or the rounds run out. Each keyframe's pose starts
// from its stored one, so a caller's start is respected.
std::vector<glm::mat4> TorsomoldImpl::solveForMatchings(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings, std::size_t currentIndex) {
  std::vector<mn::solver::KeyFrameMatchings> frames = matchings;
  std::vector<glm::mat4> bones = boneLocalTransforms_;
  for (int round = 0; round < kFullSolveRounds; ++round) {
    for (std::size_t i = 0; i < scene_->getBonesCount(); ++i) posed_.setLocalTransform(i, bones[i]);
    const rg::Geo& geo = posed_.transformed();
    float moved = 0.0f;
    for (mn::solver::KeyFrameMatchings& frame : frames) {
      std::vector<glm::vec2> imagePoints;
      std::vector<rg::SurfacePoint> surfacePoints;
      for (const mn::solver::Matching& m : frame.matchings) {
        imagePoints.push_back(m.imgPos);
        surfacePoints.push_back(m.surfacePoint);
      }
      const std::vector<glm::vec3> objectPoints = rg::toObjectPoints(geo, surfacePoints);
      if (objectPoints.size() != imagePoints.size())
        throw SolveFailedException("a pin names a point the body does not have");
      const cn::pnp::RigidStakerigSolver solver(frame.mvp, std::vector<bool>(6, false));
      cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Solved;
      const glm::mat4 pose = solver.findTransformation(imagePoints, objectPoints, &status);
      if (status != cn::pnp::SolveStatus::Solved || !math::allFinite(pose))
        throw SolveFailedException("the rigid pose of a keyframe could not be solved");
      moved = std::max(moved, largestChange(pose, frame.mvp.model));
      frame.mvp.model = pose;
    }
    const body::BodySolveResult result = body::solveBodyPnP(
        *scene_, *bodyModel_, modelArgs_.modelArgs(), bones, frames, currentIndex);
    if (result.boneTransforms.size() != bones.size())
      throw SolveFailedException("the body solve returned " +
                                 std::to_string(result.boneTransforms.size()) + " bones for " +
                                 std::to_string(bones.size()));
    for (std::size_t b = 0; b < bones.size(); ++b) {
      if (!math::allFinite(result.boneTransforms[b]))
        throw SolveFailedException("the body solve gave a non-finite bone");
      moved = std::max(moved, largestChange(result.boneTransforms[b], bones[b]));
    }
    std::vector<glm::mat4> solved = result.boneTransforms;
    holdFirstRoot(bones, solved, frames);
    bones = std::move(solved);
    if (moved < 1e-6f) break;
  }
  boneLocalTransforms_ = std::move(bones);
  std::vector<glm::mat4> poses;
  poses.reserve(frames.size());
  for (const mn::solver::KeyFrameMatchings& frame : frames) poses.push_back(frame.mvp.model);
  return poses;
}

// A rotation of the whole skeleton and a rotation of every keyframe's pose
// show the same images: left free, the two drift against each other from
// round to round. The first root keeps its transform; its change moves into
// the poses, and every other root takes the inverse change, so that every
// pinned point keeps its image.
void TorsomoldImpl::holdFirstRoot(const std::vector<glm::mat4>& before,
                                  std::vector<glm::mat4>& after,
                                  std::vector<mn::solver::KeyFrameMatchings>& frames) const {
  const std::vector<rg::BonesTree>& forest = scene_->getBonesForest();
  if (forest.empty()) return;
  const std::size_t root = forest.front().boneIdx();
  if (after[root] == before[root]) return;
  const rg::RiggedGeo& rig = scene_->riggedGeo();
  const glm::mat4 worldFromParent = rig.globalParentTransform(root);
  const glm::mat4 change = worldFromParent * after[root] * glm::inverse(before[root]) *
                           glm::inverse(worldFromParent);
  if (!math::allFinite(change)) return;
  for (mn::solver::KeyFrameMatchings& frame : frames) frame.mvp.model = frame.mvp.model * change;
  after[root] = before[root];
  const glm::mat4 undo = glm::inverse(change);
  for (std::size_t t = 1; t < forest.size(); ++t) {
    const std::size_t other = forest[t].boneIdx();
    const glm::mat4 otherParent = rig.globalParentTransform(other);
    after[other] = glm::inverse(otherParent) * undo * otherParent * after[other];
  }
}

void TorsomoldImpl::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  ar << static_cast<const BuilderImpl&>(*this);
  ar << boneLocalTransforms_;
}

void TorsomoldImpl::archiveLoad(TextIArchive& ar, unsigned version) {
  if (version > 0) throw SerializationException(static_cast<int>(version), "unsupported version");
  ar >> static_cast<BuilderImpl&>(*this);
  std::vector<glm::mat4> bones;
  ar >> bones;
  // The posed body needs one transform per bone of this builder's rig.
  if (bones.size() != scene_->getBonesCount())
    throw ArchiveException("the archive holds " + std::to_string(bones.size()) +
                           " bone transforms for a body of " +
                           std::to_string(scene_->getBonesCount()) + " bones");
  boneLocalTransforms_ = std::move(bones);
}

}  // namespace hx::detail
