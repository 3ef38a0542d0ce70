#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "core/geo/geo.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/pin.h"
#include "core/hx/surface_point.h"
#include "core/hx/text_archive.h"
#include "core/scene/mvp.h"

namespace hx::detail {

// The state and operations behind hx::Stakerig: one geometry aligned to
// images through pins that live for the whole clip (each with a per-frame
// image position and enabled flag), one projection for every keyframe, and
// a model matrix per keyframe solved rigidly from the keyframe's pins.
//
// A keyframe's view is its model matrix (identity when it has none), an
// identity camera and the projection; image positions are in the
// coordinates the projection gives after division by w.
//
// A pin's surface point names three flat point indices. After setGeo with a
// smaller geometry some may lie beyond it: such a pin takes no part in a
// solve, and pin() throws hx::BaseException when it would have to project
// it (no stored position at that frame).
class StakerigImpl {
 public:
  StakerigImpl();
  ~StakerigImpl();

  // Takes the geometry over; pins, matrices and keyframes stay.
  void setGeo(rg::Geo&& geo);
  // Throws hx::AbsentGeoException when none is set.
  const rg::Geo& geo() const;
  bool hasGeo() const { return static_cast<bool>(geometry_); }

  // Non-finite matrices throw hx::InvalidArgumentException.
  void setProjectionMat(const glm::mat4& m);
  glm::mat4 projectionMat() const { return projection_; }
  void setModelMat(int keyframe, const glm::mat4& m);
  glm::mat4 modelMat(int keyframe) const;
  void centerModelMat(int keyframe);
  void setKeyframe(int keyframe) { keyframeSet_.insert(keyframe); }
  void removeKeyframe(int keyframe);
  std::vector<int> keyframes() const;
  std::uint64_t keyframesCount() const { return keyframeSet_.size(); }

  std::uint64_t pinsCount() const { return pins_.pinsCount(); }
  // Pin indices not below pinsCount() throw hx::BaseException.
  Pin pin(int keyframe, std::uint64_t index) const;
  std::optional<Pin> addPin(int keyframe, const glm::vec2& position);
  void movePin(int keyframe, std::uint64_t index, const glm::vec2& position);
  void pinEnable(int keyframe, std::uint64_t index, bool enabled);
  void removePin(std::uint64_t index);
  void removePins() { pins_.removePins(); }
  void springPinsBack(int keyframe) { pins_.springPinsBack(keyframe); }

  void setFocalLengthEstimation(bool on) { focalLengthEstimation_ = on; }
  bool focalLengthEstimation() const { return focalLengthEstimation_; }
  // Solves the keyframe's model matrix from its enabled pins (and, with
  // estimation on and four or more of them, the focal length); the keyframe
  // joins the keyframes. Throws hx::AbsentGeoException without a geometry
  // and hx::SolveFailedException, nothing changed, when the fit fails.
  void solveForCurrentPins(int keyframe);

  std::string serialize() const;
  // Reads into a fresh state and takes it over only when the whole record
  // was read and is consistent: false, and nothing changed, otherwise. The
  // geometry is never part of the record.
  bool deserialize(const std::string& text);

  cn::scene::Mvp getMvp(int keyframe) const;
  // The image position of the surface point under the keyframe's view.
  // Throws hx::AbsentGeoException without a geometry and hx::BaseException
  // for a surface point beyond it.
  glm::vec2 project(int keyframe, const SurfacePoint& surfacePoint) const;
  AnimatedPinsStorage::Projection getProjector(int keyframe) const;
  void setFocalLength(int keyframe, float focal);

  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 private:
  const rg::Geo& requireGeo() const;

  AnimatedPinsStorage pins_;
  glm::mat4 projection_{1.0f};
  std::map<int, glm::mat4> modelMats_;
  std::set<int> keyframeSet_;
  bool focalLengthEstimation_ = false;
  std::unique_ptr<rg::Geo> geometry_;
};

}  // namespace hx::detail
