#pragma once

#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/geo/geo.h"
#include "facetool/face_geo_base.h"
#include "ndk/Hash.h"

namespace DD::Image {
class Knob;
}  // namespace DD::Image

namespace cn {
class Undo;
}  // namespace cn

namespace mn::sr {
class ModelArgsAnimatedStorageKnob;
}  // namespace mn::sr

// What the tracker's expression geometry needs of its node, beyond the
// base's: the connected face and its face-model version.
class FaceEmotionsGeoI : public mn::sr::FaceGeoBaseI {
 public:
  // The hash of the input face geometry.
  virtual DD::Image::Hash inputFaceHash() = 0;
  // The face-model version whose mesh matches the input face, if any.
  virtual const std::optional<mn::FaceModelVersion>& appropriateFaceVersion() = 0;
  // The input face (empty when none is connected).
  virtual const rg::Geo& inputFaceGeometry() = 0;
  // The input face's scale relative to the face model.
  virtual float inputFaceScale() = 0;
};

// The tracker's face geometry: the input face, scaled by the tracker's
// scale, with the expression arguments of a frame applied. The arguments
// live per keyed frame in "ModelEmotionsStorageKnob"; stored keys pin the
// face-model version, a knob without keys follows the input face's
// version (and takes its argument count). Carries the "track_blinking"
// switch. Host thread only; the argument operations, geometryHashAt and
// geometryAt of a face with points need the knobs made.
class FaceEmotionsGeo : public mn::sr::FaceGeoBase {
 public:
  static const char* const
      ARGS_MISMATCH_ERROR;  // "input geometry version doesn't match emotions stored"

  explicit FaceEmotionsGeo(boost::shared_ptr<FaceEmotionsGeoI> adapter);
  ~FaceEmotionsGeo() override;

  void processModelKnobs(DD::Image::Knob_Closure& f) override;
  void processResultsKnobs(DD::Image::Knob_Closure& f);
  int knob_changed(DD::Image::Knob* knob);

  mn::FaceModelVersion currentFaceVersion() override;
  // The tracker's scale times the input face's.
  float currentScale() const override;
  const mn::model::MWModel& mods() override;
  // The input face scaled by the tracker's scale; copied again only when
  // the input face's hash or currentScale() changes.
  const rg::Geo& modelGeometry() override;
  void onModelUpdated(const mn::FaceModel& model) override;

  bool blinkingEnabled() const { return m_blinking; }
  std::vector<double> modelArgsAt(double frame) const;
  void setModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo) const;
  void setModelArgsKeyAt(double frame, cn::Undo& undo) const;
  void removeModelArgsKeyAt(double frame, cn::Undo& undo) const;
  bool isModelArgsKeyAt(double frame) const;

  // The face with the frame's expression. Arguments or a face that do not
  // fit the expression model give the node error ARGS_MISMATCH_ERROR and
  // the undeformed face; no face gives an empty geometry without error.
  rg::Geo geometryAt(double frame);
  // 4415, then the input face hash, currentScale(), the frame's argument
  // count and arguments. Blinking and version are not part of it.
  DD::Image::Hash geometryHashAt(double frame) const;

  mn::sr::ModelArgsAnimatedStorageKnob* emotionsKnob() const { return m_knob; }

 private:
  boost::shared_ptr<FaceEmotionsGeoI> m_emotionsAdapter;
  DD::Image::Hash m_cachedKey{0};
  rg::Geo m_cachedGeometry;
  mn::sr::ModelArgsAnimatedStorageKnob* m_knob = nullptr;
  bool m_blinking = true;
};
