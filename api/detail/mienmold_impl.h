#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/detail/builder_impl.h"
#include "api/detail/cache_mutex.h"
#include "api/detail/face_extent.h"
#include "face/model/face_model.h"
#include "face/solver/model_args_animated_storage.h"

namespace hx::detail {

// The face modeller: the face model of one version, its identity arguments
// (kept at frame 0), rigidity, focal-length estimation, masks and UV set
// over the shared builder.
//
// The applied geometry is cached and rebuilt only after the arguments, the
// masks or the UV set changed. Const methods may run on several threads at
// once: the first that finds the cache stale rebuilds it under a lock, the
// others wait and then share it, and it stays as it is until the next
// non-const call, which needs the builder to itself.
class MienmoldImpl : public BuilderImpl {
 public:
  // Residual scale of the node's full solve, taken as the default rigidity
  // (0.001 / 0.6 is the pins' weight then).
  static constexpr double kDefaultRigidity = 0.6;

  // Throws hx::ModelLoadingException for a version missing from the table
  // and for face data that cannot be read.
  MienmoldImpl(int version, const std::string& dataPath);
  ~MienmoldImpl() override;

  std::string serialize() const override;
  // Reads into a copy and takes it over only when the whole text was read
  // and its state fits this builder (pins on the model's points, poses of
  // keyframes only, a UV set the model has): false, and nothing changed,
  // otherwise.
  bool deserialize(const std::string& text) override;
  void unmorph() override;

  const rg::Geo& appliedArgsModelRg() const override;
  std::string currentArgs() const override;
  // False, the arguments unchanged, for text the storage cannot read, for
  // another argument count than the model's and for non-finite values.
  bool setArgs(const std::string& text) override;
  std::vector<glm::mat4> solveForMatchings(
      const std::vector<mn::solver::KeyFrameMatchings>& matchings,
      std::size_t currentIndex) override;

  // The pins' residual scale of a full solve over `matchings`; with
  // automatic rigidity on it first updates the rigidity from the largest
  // projected face among the keyframes with more than two matchings.
  double getResidualsScale(const std::vector<mn::solver::KeyFrameMatchings>& matchings);
  // The geometry whose projected size the automatic rigidity measures over
  // `matchings`: the applied model when it is at hand, else only the points
  // of the deformed face that can bound its projection on those keyframes
  // (the same box, without deforming the whole face). The reference stays
  // valid until the next call.
  const rg::Geo& rigidityGeo(const std::vector<mn::solver::KeyFrameMatchings>& matchings);

  void setRigidity(double value) { rigidity_ = value; }
  double currentRigidity() const { return rigidity_; }
  void setAutoRigidity(bool on) { autoRigidity_ = on; }
  void setFocalLengthEstimation(bool on) { focalLengthEstimation_ = on; }
  // Throws hx::InvalidArgumentException for an index not below the number
  // of masks.
  void setMask(std::uint64_t index, bool on);
  std::vector<bool> masks() const { return maskSelection_; }
  std::vector<std::string> masksNames() const;
  void selectUvSet(std::uint64_t index);
  std::uint64_t selectedUvSet() const;
  std::vector<std::string> uvSetsList() const;
  std::vector<double> modelArgs() const { return modelArgs_.modelArgs(); }

  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 private:
  MienmoldImpl(const MienmoldImpl&) = default;
  MienmoldImpl& operator=(const MienmoldImpl&) = default;

  mn::FaceModel faceModel_;
  mn::sr::ModelArgsAnimatedStorage modelArgs_;
  double rigidity_ = kDefaultRigidity;
  bool autoRigidity_ = true;
  bool focalLengthEstimation_ = false;
  std::vector<bool> maskSelection_;
  // Guards appliedGeo_ and appliedValid_ in const methods.
  mutable CacheMutex appliedMutex_;
  mutable rg::Geo appliedGeo_;
  mutable bool appliedValid_ = false;
  // Built on the first automatic rigidity; the model is this builder's for
  // life, so copies share it.
  std::shared_ptr<const FaceExtent> faceExtent_;
  rg::Geo extentGeo_;
};

}  // namespace hx::detail
