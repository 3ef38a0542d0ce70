#include "api/detail/torsomold_impl.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <utility>

#include "api/detail/body_pose_fit.h"
#include "api/detail/glm_archive.h"
#include "core/geo/surface_point.h"
#include "core/hx/exceptions.h"
#include "core/math/finite.h"
#include "rig/scene_loader.h"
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
  const std::lock_guard<CacheMutex> lock(posedMutex_);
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

// The full solve is one least-squares fit of every keyframe's pose and the
// rotations of the bones that the pins follow, together (fitBodyAndPoses).
// Bones that no pinned point follows mostly keep their transforms: a bone
// that moves the pins only through small skin weights, or only through its
// descendants, cannot be told from its neighbours by these pins and would
// wander. The first root of the bone forest is held as well: turning it and
// every pose by opposite rotations shows the same images. The fit runs
// until its steps vanish (an iteration budget guards against a run that
// does not settle); a failed fit throws and leaves the builder as it was.
std::vector<glm::mat4> TorsomoldImpl::solveForMatchings(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings, std::size_t /*currentIndex*/) {
  const std::size_t pointsCount = bodyPointsCount();
  for (const mn::solver::KeyFrameMatchings& frame : matchings) {
    if (!math::allFinite(frame.mvp.model) || !math::allFinite(frame.mvp.view) ||
        !math::allFinite(frame.mvp.projection))
      throw SolveFailedException("a keyframe's pose or camera is not finite");
    for (const mn::solver::Matching& m : frame.matchings) {
      if (!math::allFinite(m.imgPos)) throw SolveFailedException("a pin's position is not finite");
      for (const std::size_t idx : m.surfacePoint.pointIdxs)
        if (idx >= pointsCount)
          throw SolveFailedException("a pin names a point the body does not have");
    }
  }
  BodyPoseFit fit = fitBodyAndPoses(*scene_, boneLocalTransforms_,
                                                fittedBones(matchings), matchings,
                                                kFullSolveIterations);
  if (!fit.solved)
    throw SolveFailedException("the full solve of the body gave no finite fit");
  boneLocalTransforms_ = std::move(fit.bones);
  return fit.poses;
}

std::size_t TorsomoldImpl::bodyPointsCount() const {
  const rg::RiggedGeo& rig = scene_->riggedGeo();
  return scene_->getBonesCount() > 0 ? rig.untransformed().points.size()
                                     : rig.transformed().pointsCount();
}

// A bone is fitted when it is the strongest influence of a corner of some
// pinned point; the first root never is.
std::vector<bool> TorsomoldImpl::fittedBones(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings) const {
  const rg::RiggedGeo& rig = scene_->riggedGeo();
  std::vector<bool> fitted(scene_->getBonesCount(), false);
  for (const mn::solver::KeyFrameMatchings& frame : matchings)
    for (const mn::solver::Matching& m : frame.matchings)
      for (std::size_t c = 0; c < 3; ++c) {
        if (m.surfacePoint.barycentric[static_cast<int>(c)] == 0.0f) continue;
        const std::size_t point = m.surfacePoint.pointIdxs[c];
        float strongest = 0.0f;
        std::size_t bone = fitted.size();
        for (std::size_t k = 0; k < rig.pointBoneAffectionsCount(point); ++k) {
          const rg::PointBoneAffection a = rig.pointBoneAffection(point, k);
          if (a.weight > strongest && a.boneIdx < fitted.size()) {
            strongest = a.weight;
            bone = a.boneIdx;
          }
        }
        if (bone < fitted.size()) fitted[bone] = true;
      }
  const std::vector<rg::BonesTree>& forest = scene_->getBonesForest();
  if (!forest.empty()) fitted[forest.front().boneIdx()] = false;
  return fitted;
}

void TorsomoldImpl::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  ar << static_cast<const BuilderImpl&>(*this);
  ar << boneLocalTransforms_;
}

void TorsomoldImpl::archiveLoad(TextIArchive& ar, unsigned version) {
  if (version > 0) throw SerializationException(static_cast<int>(version), "unsupported version");
  ar >> static_cast<BuilderImpl&>(*this);
  checkPinsOnModel(bodyPointsCount());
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
