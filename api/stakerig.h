#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "core/hx/exceptions.h"
#include "core/hx/geo.h"
#include "core/hx/impl_ptr.h"
#include "core/hx/pin.h"

namespace hx {

namespace detail {
class StakerigImpl;
}  // namespace detail

// Aligns one geometry to images through pins, without the host. The caller
// sets a geometry and one projection for all keyframes, places pins on a
// keyframe by image position (each pin is fixed to the surface point seen
// there), moves, disables or springs them back per keyframe, and solves a
// keyframe's model matrix rigidly, optionally with the focal length.
//
// A keyframe's pose is its model matrix (model space to camera space, the
// camera at the origin looking down -z), the identity when it has none;
// there is no interpolation between keyframes. Image positions are in the
// coordinates the projection gives after division by w: a pixel convention
// lives in the projection matrix.
//
// Pins live for the whole clip: one surface point each and, per frame, an
// optional image position and an enabled flag. Where a frame stores no
// position the pin stands at its surface point's projection under that
// frame's pose. Keyframes are the caller's: placing, moving or disabling
// pins makes no keyframe, and removing a keyframe keeps the pins' data.
//
// Errors: operations that need the geometry (geo, addPin, centerModelMat,
// solveForCurrentPins, and pin where it must project) throw
// hx::AbsentGeoException ("the operation requires geo") when none is set;
// pin indices not below pinsCount() throw hx::BaseException; non-finite
// positions and matrices throw hx::InvalidArgumentException; a failed solve
// throws hx::SolveFailedException. Nothing changes then.
//
// Neither copied nor moved (serialize and deserialize carry its state);
// calls on one object must not overlap.
class Stakerig {
 public:
  Stakerig();
  ~Stakerig();
  Stakerig(const Stakerig&) = delete;
  Stakerig& operator=(const Stakerig&) = delete;

  // A copy of the geometry replaces the previous one; pins keep their
  // surface points (flat point indices and weights), which then refer to
  // the new geometry. Pins whose points the new geometry lacks take no part
  // in solves.
  void setGeo(const Geo& geo);
  Geo geo() const;

  void setProjectionMat(const glm::mat4& m);
  glm::mat4 projectionMat() const;
  // Makes the frame a keyframe and stores its pose.
  void setModelMat(int keyframe, const glm::mat4& m);
  glm::mat4 modelMat(int keyframe) const;
  // Poses the keyframe so that the geometry's bounding box is in view.
  void centerModelMat(int keyframe);
  void setKeyframe(int keyframe);
  // Removes the keyframe and its pose; the pins' data at it stays.
  void removeKeyframe(int keyframe);
  std::vector<int> keyframes() const;
  std::uint64_t keyframesCount() const;

  std::uint64_t pinsCount() const;
  Pin pin(int keyframe, std::uint64_t index) const;
  // A pin on the surface point seen at `position` in the keyframe's view
  // (back faces skipped); empty, and nothing stored, when the geometry is
  // not seen there.
  std::optional<Pin> addPin(int keyframe, const glm::vec2& position);
  void movePin(int keyframe, std::uint64_t index, const glm::vec2& position);
  void pinEnable(int keyframe, std::uint64_t index, bool enabled);
  // Later pins move down by one index.
  void removePin(std::uint64_t index);
  void removePins();
  // The pins with data at the keyframe drop their stored positions there
  // and follow their surface points again.
  void springPinsBack(int keyframe);

  // With estimation on, a solve from four or more enabled pins also fits
  // the focal length: projection [0][0] and [1][1] change alike, for every
  // keyframe.
  void setFocalLengthEstimation(bool on);
  // Solves the keyframe's pose from its enabled pins, starting from its
  // current pose; the keyframe joins the keyframes. With no enabled pin the
  // pose stays.
  void solveForCurrentPins(int keyframe);

  // Pins, projection, poses, keyframes and the estimation flag as text; the
  // geometry is not included. deserialize returns false, nothing changed,
  // for text it cannot read and for a state the operations cannot reach (a
  // pose of a frame that is no keyframe, pins out of step with their
  // frames).
  std::string serialize() const;
  bool deserialize(const std::string& text);

 private:
  detail::UniqueImplPtr<detail::StakerigImpl> impl_;
};

}  // namespace hx
