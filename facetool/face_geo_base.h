#pragma once

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "face/model/face_model.h"

namespace DD::Image {
class Knob_Closure;
class Op;
}  // namespace DD::Image

namespace rg {
class Geo;
}  // namespace rg

namespace mn::sr {

// What a face geometry component needs of its node; the node implements it
// with an adapter.
class FaceGeoBaseI {
 public:
  virtual ~FaceGeoBaseI() = default;
  // The node as a host op.
  virtual DD::Image::Op* op() = 0;
  // The scale at which the node wants the face.
  virtual float scale() = 0;
  // A keyed warning in the node's panel (no time-out, not modal).
  virtual void showWarning(const std::string& key, const std::string& text) = 0;
  // Removes the keyed warning from the panel (nothing when it is not shown).
  virtual void hideWarning(const std::string& key) = 0;
};

// The base of the face geometry components: owns the node's handle on the
// shared face model and keeps it at the version, scale and UV set that the
// derived component asks for (faceModel()), reporting an outdated version
// or a missing UV set in the node's warning panel. Host thread only.
class FaceGeoBase {
 public:
  static const char* const OLD_VERSION_WARNING_KEY;        // "FACEGEOBASE_OLD_VERSION"
  static const char* const WRONG_UV_SELECTED_WARNING_KEY;  // "FACEGEOBASE_UV_OUT_OF_BOUNDS"
  // The outdated-version text, as the panel shows it (line feeds break it).
  static const char* const OLD_VERSION_WARNING_TEXT;
  static const char* const WRONG_UV_SELECTED_WARNING_TEXT;  // "Non existing uv set selected."

  // Loads the latest version from mn::defaultModifiersPath(). When that
  // fails, shows the host's error dialog "Failed to load face model! Check
  // your installation." and rethrows mn::HModelException: no node is made.
  explicit FaceGeoBase(boost::shared_ptr<FaceGeoBaseI> adapter);
  virtual ~FaceGeoBase();
  FaceGeoBase(const FaceGeoBase&) = delete;
  FaceGeoBase& operator=(const FaceGeoBase&) = delete;

  virtual void processModelKnobs(DD::Image::Knob_Closure& f) = 0;
  // The version the node wants now.
  virtual mn::FaceModelVersion currentFaceVersion() = 0;
  // Default: the adapter's scale().
  virtual float currentScale() const;
  // Default: 0, the mesh's own UVs.
  virtual std::size_t currentSelectedUv() const;
  // The modifier model whose arguments the component stores.
  virtual const mn::model::MWModel& mods() = 0;
  // The undeformed geometry the arguments apply to.
  virtual const rg::Geo& modelGeometry() = 0;
  // After a model of another version was loaded. Default: the
  // outdated-version warning when the model is not the latest.
  virtual void onModelUpdated(const mn::FaceModel& model);

  // The model at the wanted version (reloaded when it changed; a load
  // failure throws mn::HModelException and keeps the model held before),
  // scale (a scale that is not finite is not applied) and UV set (one that
  // the model lacks shows "Non existing uv set selected." and keeps the set
  // selected before; a valid one hides that warning again). The reference
  // stays valid until the next call.
  const mn::FaceModel& faceModel();

 protected:
  FaceGeoBaseI& adapter() const { return *m_adapter; }
  // The error dialog of face data that can't be read.
  static void showLoadFailure();

 private:
  boost::shared_ptr<FaceGeoBaseI> m_adapter;
  mn::FaceModel m_model;
};

}  // namespace mn::sr
