#pragma once

#include <array>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/geo/geo.h"
#include "face/model/face_model_version.h"
#include "ndk/Hash.h"

namespace DD::Image {
class GeoOp;
class Op;
}  // namespace DD::Image

namespace mn {
class FaceModel;
}  // namespace mn

namespace mn::sr {

// What the tracker's face input needs of its node; the node implements it
// with an adapter.
class MienmoldInputI {
 public:
  virtual ~MienmoldInputI() = default;
  // The tracker node.
  virtual DD::Image::Op* op() = 0;
  // The op on the tracker's face input (null when none).
  virtual DD::Image::Op* geometryInput() const = 0;
  // A keyed warning in the node's panel (no time-out) and its removal.
  virtual void showWarning(const std::string& key, const std::string& text) = 0;
  virtual void hideWarning(const std::string& key) = 0;
};

// The tracker's face input: the face a "Mienmold" node built, read from the
// tracker's geometry input as one mesh, with the face-model version whose
// mesh has its point count and its scale relative to that model.
//
// It reloads only when the input's geometry hash changes; the hash leaves
// the matrix group out, so moving the input face reloads nothing. A face of
// several meshes (or none), or of a point count that no version has, is the
// node's error and the warning MIENMOLD_INPUT_WRONG, and leaves an empty
// face and no version; a valid face hides the warning. Without a geometry
// op on the input the face is empty and the version and scale keep their
// last values.
//
// Computing the input's hash validates the input and walks its geometry
// hashes, and a tracking run asks for the face hundreds of times a frame:
// the node says when its input may have changed (inputMayHaveChanged: on
// each validation, knob change and geometry request of the node), and in
// between, while the same op stays connected, the face, version, scale and
// full hash are those of the last check. Host thread only; no locks.
class MienmoldInput {
 public:
  static const char* const MIENMOLD_INPUT_WRONG_WARNING_KEY;  // "MIENMOLD_INPUT_WRONG"
  // The sample count of the scale solve.
  static constexpr int kScaleSamples = 333;
  // The host's geometry groups (primitives, vertices, points, object,
  // matrix, attributes).
  static constexpr int kGroups = 6;

  explicit MienmoldInput(boost::shared_ptr<MienmoldInputI> adapter);
  ~MienmoldInput();

  // True exactly for a geometry op.
  static bool test_input(DD::Image::Op* op);

  // The face input's geometry hash of `group`; the initial hash (all bits
  // set) for the matrix group (4) and without a geometry op. Since the last
  // check: the hash then.
  DD::Image::Hash inputFaceHash(int group) const;
  // The input validated, then the initial hash with the six group hashes
  // appended in order, the matrix group's as the initial hash; the initial
  // hash without a geometry op. Since the last check: the hash then.
  DD::Image::Hash inputFaceHash() const;
  // The next query checks the input's hash again.
  void inputMayHaveChanged() { checked_ = false; }
  void validateInput() const;

  // Each reloads first when the input's hash changed.
  const rg::Geo& inputFaceGeometry();
  const std::optional<mn::FaceModelVersion>& appropriateFaceVersion();
  float inputFaceScale();

  // How many times the face was read from the input (a changed hash).
  int reloadsCount() const { return reloads_; }

 private:
  void reloadInputFace();
  DD::Image::GeoOp* geoInput() const;
  // The input's full hash now; `groups` gets its six group hashes.
  DD::Image::Hash currentInputFaceHash(
      std::array<DD::Image::Hash, kGroups>* groups = nullptr) const;
  bool stillChecked() const;

  boost::shared_ptr<MienmoldInputI> adapter_;
  std::optional<DD::Image::Hash> loadedHash_;
  std::optional<mn::FaceModelVersion> version_;
  rg::Geo face_;
  // What is wrong with the loaded input; empty when nothing is.
  std::string error_;
  float scale_ = 1.0f;
  int reloads_ = 0;
  // loadedHash_ is the input's hash as of now: no inputMayHaveChanged
  // since the check, and the same op (or none) on the input.
  bool checked_ = false;
  const DD::Image::Op* checkedOp_ = nullptr;
  // The input's group hashes at the check.
  std::array<DD::Image::Hash, kGroups> groupHashes_;
};

// The face as one geometry: the op's geometry list read as a rigged scene
// (its placement matrix left out) and skinned. Throws rg::GeometryListError
// for a list whose faces name missing points.
rg::Geo inputGeometry(DD::Image::GeoOp& op);

// The scale of `face` relative to the model's neutral geometry: the factor
// of the neutral geometry in the least-squares fit of `face` by the neutral
// geometry and the identity modifiers' derivatives at the zero arguments,
// over min(samples, points) vertices spread evenly (every
// max(1, points / samples)-th). When the fit fails (singular, or not a
// positive finite factor), the ratio of the bounding-box diagonals. The
// face must have the model's point count (otherwise 1 is returned).
float detectScale(const mn::FaceModel& model, const rg::Geo& face, int samples);

}  // namespace mn::sr
