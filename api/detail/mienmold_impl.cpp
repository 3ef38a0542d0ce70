/*
 * Holds a face model with its arguments, mask selection and rigidity, and turns them into a
 * deformed face, a solve or an archive. The deformed geometry is a cache built on demand: the
 * methods here that change the arguments, the masks or the UV set clear appliedValid_, and the
 * next appliedArgsModelRg rebuilds it. A solve first measures the current face to choose the
 * rigidity, then runs the solver, and replaces the arguments only once the result has passed its
 * checks. Text input is read into copies, so refused text changes nothing.
 */
#include "api/detail/mienmold_impl.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "core/hx/exceptions.h"
#include "core/math/geometry_math.h"
#include "face/model/hmodel_exception.h"
#include "face/model/mesh_mask.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver.h"
#include "face/solver/solver_exception.h"
#include "host/texts/ui_strings.h"
#include "texture/skinloom.h"

namespace hx::detail {
namespace {

// An unknown version and a model that fails to load both reach the caller as
// ModelLoadingException.
mn::FaceModel loadFaceModel(int version, const std::string& dataPath) {
  const std::optional<mn::FaceModelVersion> record = mn::getFaceModelVersion(std::int32_t{version});
  if (!record)
    throw ModelLoadingException(
        ui_strings::mienmoldCannotFindVersionSpecified(version, mn::LATEST_FACE_VERSION.id));
  try {
    return mn::FaceModel::instance(*record, dataPath);
  } catch (const mn::HModelException& e) {
    throw ModelLoadingException(e.what());
  }
}

}  // namespace

// The arguments and the mask selection are sized from faceModel_, so it must be declared before
// them in the class: members are initialised in declaration order. Every mask starts selected.
MienmoldImpl::MienmoldImpl(int version, const std::string& dataPath)
    : faceModel_(loadFaceModel(version, dataPath)),
      modelArgs_(faceModel_.faceMods().model.argsCount(), faceModel_.version().id),
      maskSelection_(faceModel_.masks().size(), true) {}

MienmoldImpl::~MienmoldImpl() = default;

std::string MienmoldImpl::serialize() const {
  std::ostringstream stream;
  hx::detail::serialize(stream, *this);
  return stream.str();
}

bool MienmoldImpl::deserialize(const std::string& text) {
  // Loading goes into a copy, so a false return or an exception part-way leaves this object
  // unchanged.
  MienmoldImpl loaded(*this);
  std::istringstream stream(text);
  if (!hx::detail::deserialize(stream, loaded)) return false;
  *this = std::move(loaded);
  return true;
}

void MienmoldImpl::unmorph() {
  modelArgs_.clear();
  appliedValid_ = false;
}

// Returns a reference into the cache, not a copy: after a change of arguments, masks or UV set,
// the next call overwrites what it refers to.
const rg::Geo& MienmoldImpl::appliedArgsModelRg() const {
  const std::lock_guard<CacheMutex> lock(appliedMutex_);
  if (appliedValid_) return appliedGeo_;
  // Each rebuild starts again from the model's own geometry, since apply works in place and would
  // otherwise deform an already deformed face.
  appliedGeo_ = faceModel_.geo().geo;
  faceModel_.faceMods().model.apply(modelArgs_.modelArgs(), appliedGeo_);
  if (!maskSelection_.empty()) {
    mn::geo::MeshMask mask(appliedGeo_.facesCount());
    const std::vector<mn::geo::MeshMask>& all = faceModel_.masks();
    // The selected masks are united before being applied once: with the selection {on, off, on},
    // masks 0 and 2 are combined.
    for (std::size_t i = 0; i < maskSelection_.size() && i < all.size(); ++i)
      if (maskSelection_[i]) mask |= all[i];
    mask.apply(appliedGeo_);
  }
  // Set last, so that an exception during the rebuild leaves the cache marked stale.
  appliedValid_ = true;
  return appliedGeo_;
}

std::string MienmoldImpl::currentArgs() const {
  std::ostringstream stream;
  modelArgs_.serialize(stream, false);
  return stream.str();
}

// Arguments for another model (another count) or with non-finite values
// are refused like unreadable text: the face could not be built from them.
bool MienmoldImpl::setArgs(const std::string& text) {
  // Parsed into a copy, which replaces the current arguments only after the count and every value
  // have passed.
  mn::sr::ModelArgsAnimatedStorage read = modelArgs_;
  if (!read.deserialize(text) || read.argsCount() != faceModel_.faceMods().model.argsCount())
    return false;
  for (const double frame : read.keyFrames())
    for (const double value : read.modelArgsAt(frame))
      if (!std::isfinite(value)) return false;
  modelArgs_ = std::move(read);
  appliedValid_ = false;
  return true;
}

// Takes the cheapest source first: the cached face, then only its possible extreme points, then a
// full rebuild. The extent depends on the model and its neutral face alone, so it is built once
// and outlives changes of arguments.
const rg::Geo& MienmoldImpl::rigidityGeo(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings) {
  if (appliedValid_) return appliedGeo_;
  const mn::model::MWModel& model = faceModel_.faceMods().model;
  const rg::Geo& neutral = faceModel_.geo().geo;
  if (!faceExtent_) faceExtent_ = std::make_shared<const FaceExtent>(model, neutral);
  if (faceExtent_->collect(model, neutral, modelArgs_.modelArgs(), matchings, extentGeo_))
    return extentGeo_;
  // A failed collect leaves extentGeo_ unspecified, so it must not be used here.
  return appliedArgsModelRg();
}

double MienmoldImpl::getResidualsScale(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings) {
  double scale = 0.0;
  // Only a keyframe with three or more matchings can be measured; with counts of 2 and 1 the
  // stored rigidity is used as it is.
  const bool measured = std::any_of(matchings.begin(), matchings.end(),
                                    [](const auto& kf) { return kf.matchings.size() > 2; });
  if (autoRigidity_ && measured &&
      mn::reg::findRegularization(rigidityGeo(matchings), matchings, scale))
    rigidity_ = mn::reg::residualsScale2rigidityKnob(scale);
  // The scale is derived from the knob even when it was just measured, so the solve uses exactly
  // what rigidity_ stores.
  return mn::reg::rigidityKnob2residualsScale(rigidity_);
}

std::vector<glm::mat4> MienmoldImpl::solveForMatchings(
    const std::vector<mn::solver::KeyFrameMatchings>& matchings, std::size_t currentIndex) {
  // The rigidity found is kept only when the solve succeeds.
  const double rigidityBefore = rigidity_;
  mn::solver::SolverResult result;
  try {
    // May overwrite rigidity_, which is why every failure path below restores it.
    const double residualsScale = getResidualsScale(matchings);
    const mn::ModsData& mods = faceModel_.faceMods();
    mn::solver::Solver solver(mods.model, faceModel_.mesh().geo, modelArgs_.modelArgs(),
                              residualsScale, mods.options, {}, {}, {},
                              mn::solver::SmoothingConfig());
    mn::solver::SolverArguments arguments;
    arguments.keyFrames = matchings;
    arguments.currentKeyFrame = currentIndex;
    arguments.fixedDoF = std::vector<bool>(6, false);
    arguments.estimateFocalLength = focalLengthEstimation_;
    result = solver.solve(arguments);
  } catch (const mn::solver::SolverException& e) {
    rigidity_ = rigidityBefore;
    throw SolveFailedException(std::string("the face solve refused its input: ") + e.what());
  } catch (...) {
    // Other exceptions keep their type; only the rigidity is put back.
    rigidity_ = rigidityBefore;
    throw;
  }
  // The caller matches poses to keyframes by position, so there must be one transform for each.
  // The focal length is checked only when it was estimated, as it is not used otherwise.
  if (!result.success || result.transforms.size() != matchings.size() ||
      (focalLengthEstimation_ && !std::isfinite(result.focalLength))) {
    rigidity_ = rigidityBefore;
    throw SolveFailedException("the face solve did not converge to a finite result");
  }
  modelArgs_.setModelArgs(result.modelArgs);
  appliedValid_ = false;
  std::vector<glm::mat4> poses;
  poses.reserve(result.transforms.size());
  for (const auto& transform : result.transforms) poses.push_back(math::toMat4<float>(transform));
  if (focalLengthEstimation_) setFocalLength(result.focalLength);
  return poses;
}

// Unlike selectUvSet, an index out of range throws: with 3 masks, 0 to 2 are accepted.
void MienmoldImpl::setMask(std::uint64_t index, bool on) {
  if (index >= maskSelection_.size())
    throw InvalidArgumentException("setMask: mask " + std::to_string(index) +
                                   " does not exist (the face model has " +
                                   std::to_string(maskSelection_.size()) + " masks)");
  maskSelection_[index] = on;
  appliedValid_ = false;
}

std::vector<std::string> MienmoldImpl::masksNames() const {
  std::vector<std::string> names;
  for (const mn::geo::MeshMask& mask : faceModel_.masks()) names.push_back(mask.name);
  return names;
}

void MienmoldImpl::selectUvSet(std::uint64_t index) {
  if (index >= faceModel_.uvsCount()) return;
  faceModel_.selectUv(index);
  // The cached geometry was copied from the model under the previous UV set, so it has to be
  // copied again.
  appliedValid_ = false;
}

std::uint64_t MienmoldImpl::selectedUvSet() const { return faceModel_.currentSelectedUv(); }

std::vector<std::string> MienmoldImpl::uvSetsList() const { return faceModel_.uvSetNames(); }

// The order of the fields is the format: archiveLoad must read them in the same sequence.
void MienmoldImpl::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  ar << static_cast<const BuilderImpl&>(*this);
  ar << focalLengthEstimation_ << autoRigidity_ << rigidity_ << selectedUvSet();
}

void MienmoldImpl::archiveLoad(TextIArchive& ar, unsigned version) {
  if (version > 0) throw SerializationException(static_cast<int>(version), "unsupported version");
  ar >> static_cast<BuilderImpl&>(*this);
  // The pins just read may come from a model with another number of points, so they are checked
  // before anything else is read.
  checkPinsOnModel(faceModel_.mesh().geo.pointsCount());
  ar >> focalLengthEstimation_ >> autoRigidity_ >> rigidity_;
  if (!std::isfinite(rigidity_)) throw ArchiveException("the rigidity is not finite");
  std::uint64_t uvSet = 0;
  ar >> uvSet;
  // An archive written with a model of more UV sets still loads its pins,
  // poses and arguments: selectUvSet ignores a set this model lacks, and
  // the one selected before stays.
  selectUvSet(uvSet);
}

}  // namespace hx::detail
