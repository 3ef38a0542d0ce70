#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "api/detail/builder_impl.h"
#include "api/detail/cache_mutex.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "face/model/mw_model.h"
#include "face/solver/model_args_animated_storage.h"

namespace hx::detail {

// The body modeller: a rigged body read from "mh_rigged_man.fbx" in its data
// directory, whose bones' local transforms are shared by all keyframes,
// over the shared builder. The full solve fits the rotations of the bones
// that the pins follow and the poses of the pinned keyframes together.
//
// The body modifier model (100 arguments, each scaling the rest body along
// x) is kept with its arguments for the archive and setArgs, but neither
// the posed geometry nor the full solve uses it: the arguments would move
// nothing that the pins see, so fitting them could only drift.
class TorsomoldImpl : public BuilderImpl {
 public:
  static constexpr const char* kBodyFile = "mh_rigged_man.fbx";
  static constexpr std::size_t kBodyArgsCount = 100;
  // Iteration budget of the full solve, which ends once its steps vanish
  // (a few dozen iterations from poses a few degrees off).
  static constexpr std::size_t kFullSolveIterations = 200;

  // Throws hx::ModelLoadingException with the scene loader's text when the
  // body file cannot be read or holds no geometry.
  explicit TorsomoldImpl(const std::string& dataPath);
  ~TorsomoldImpl() override;

  std::string serialize() const override;
  // Reads into a copy and takes it over only when the whole text was read
  // and its state fits this body (one transform per bone, pins on its
  // points, poses of keyframes only): false, nothing changed, otherwise.
  bool deserialize(const std::string& text) override;
  // Bones back to the file's local transforms, arguments to zero.
  void unmorph() override;

  const rg::Geo& appliedArgsModelRg() const override;
  std::string currentArgs() const override;
  // False, the arguments unchanged, for unreadable text, another argument
  // count than the model's and non-finite values.
  bool setArgs(const std::string& text) override;
  std::vector<glm::mat4> solveForMatchings(
      const std::vector<mn::solver::KeyFrameMatchings>& matchings,
      std::size_t currentIndex) override;

  std::uint64_t bonesCount() const { return scene_->getBonesCount(); }
  // Indices not below bonesCount() throw hx::InvalidArgumentException, and
  // so do non-finite matrices.
  glm::mat4 boneMat(std::uint64_t index) const;
  void setBoneMat(std::uint64_t index, const glm::mat4& m);
  std::vector<double> modelArgs() const { return modelArgs_.modelArgs(); }
  const mn::model::MWModel& bodyModel() const { return *bodyModel_; }

  // Per bone, whether the full solve of these matchings fits its rotation:
  // the bones that are the strongest influence of a corner of some pinned
  // point, except the first root of the bone forest.
  std::vector<bool> fittedBones(const std::vector<mn::solver::KeyFrameMatchings>& matchings) const;

  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 private:
  TorsomoldImpl(const TorsomoldImpl&) = default;
  TorsomoldImpl& operator=(const TorsomoldImpl&) = default;

  // The points of the body that pins may name.
  std::size_t bodyPointsCount() const;

  // The rig and the modifier model never change after construction; copies
  // of the builder (made by deserialize) share them.
  std::shared_ptr<const rg::SceneHolder> scene_;
  std::shared_ptr<const mn::model::MWModel> bodyModel_;
  mn::sr::ModelArgsAnimatedStorage modelArgs_;
  std::vector<glm::mat4> boneLocalTransforms_;
  // The rig posed by boneLocalTransforms_; its skinned geometry is the
  // applied model. Const methods on several threads pose and skin it under
  // the lock; once skinned it changes only when the bones do, which takes a
  // non-const call.
  mutable CacheMutex posedMutex_;
  mutable rg::RiggedGeo posed_;
};

// The body modifier model's displacements: for every point of the skinned
// rest geometry, in flat point order, 100 copies of (x, 0, 0), x being the
// point's x coordinate. Reads no file.
std::vector<std::vector<glm::dvec3>> loadBodyModifiers(const std::string& dataPath,
                                                       const rg::RiggedGeo& rigged);

}  // namespace hx::detail
