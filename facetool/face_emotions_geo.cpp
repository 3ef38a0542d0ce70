/*
 * Builds the tracker's face by scaling the input face and deforming it with the expression
 * arguments stored for a frame. The adapter supplies the input face, its hash and the scales, and
 * the storage knob supplies the arguments. That knob is obtained in processResultsKnobs; until
 * then reads give no arguments and edits do nothing. Stored keys decide which face-model version
 * is used, and a knob without keys is switched along when the model changes.
 */
#include "facetool/face_emotions_geo.h"

#include <exception>
#include <utility>

#include "facetool/model_args_storage_knobs.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

const char* const FaceEmotionsGeo::ARGS_MISMATCH_ERROR =
    "input geometry version doesn't match emotions stored";

// The base is initialised first and gets its own copy of the pointer, so moving from adapter
// afterwards is harmless.
FaceEmotionsGeo::FaceEmotionsGeo(boost::shared_ptr<FaceEmotionsGeoI> adapter)
    : mn::sr::FaceGeoBase(adapter), m_emotionsAdapter(std::move(adapter)) {}

FaceEmotionsGeo::~FaceEmotionsGeo() = default;

// Stored keys come first, because their arguments belong to one version. If their version is not
// recognised, or there are no keys, the input face decides, and the latest version is the last
// resort.
mn::FaceModelVersion FaceEmotionsGeo::currentFaceVersion() {
  if (!m_knob) return mn::LATEST_FACE_VERSION;
  if (!m_knob->keyFrames().empty())
    if (const std::optional<mn::FaceModelVersion> stored =
            mn::getFaceModelVersion(m_knob->argsVersion()))
      return *stored;
  const std::optional<mn::FaceModelVersion>& input = m_emotionsAdapter->appropriateFaceVersion();
  return input ? *input : mn::LATEST_FACE_VERSION;
}

float FaceEmotionsGeo::currentScale() const {
  return m_emotionsAdapter->scale() * m_emotionsAdapter->inputFaceScale();
}

const mn::model::MWModel& FaceEmotionsGeo::mods() { return faceModel().emotionsMods().model; }

void FaceEmotionsGeo::onModelUpdated(const mn::FaceModel& model) {
  mn::sr::FaceGeoBase::onModelUpdated(model);
  // A knob with keys is left alone, since its stored vectors were made for another argument count
  // or meaning.
  if (m_knob && m_knob->keyFrames().empty())
    m_knob->switchToVersion(model.version().id, model.emotionsMods().model.argsCount());
}

const rg::Geo& FaceEmotionsGeo::modelGeometry() {
  DD::Image::Hash key = m_emotionsAdapter->inputFaceHash();
  key.append(currentScale());
  if (key == m_cachedKey) return m_cachedGeometry;
  // Only the tracker's scale is applied to the points, while the cache key holds the product of
  // both scales: with 2 and 1.5 the key gets 3 and the points are multiplied by 2.
  rg::Geo scaled = m_emotionsAdapter->inputFaceGeometry();
  scaled.applyScale(m_emotionsAdapter->scale());
  m_cachedGeometry = std::move(scaled);
  // Set after the geometry, so an exception while copying or scaling leaves the old pair intact.
  m_cachedKey = key;
  return m_cachedGeometry;
}

std::vector<double> FaceEmotionsGeo::modelArgsAt(double frame) const {
  return m_knob ? m_knob->modelArgsAt(frame) : std::vector<double>();
}

void FaceEmotionsGeo::setModelArgsAt(double frame, const std::vector<double>& args,
                                     cn::Undo& undo) const {
  if (m_knob) m_knob->setModelArgsAt(frame, args, undo);
}

void FaceEmotionsGeo::setModelArgsKeyAt(double frame, cn::Undo& undo) const {
  if (m_knob) m_knob->setKeyAt(frame, undo);
}

void FaceEmotionsGeo::removeModelArgsKeyAt(double frame, cn::Undo& undo) const {
  if (m_knob) m_knob->removeKeyAt(frame, undo);
}

bool FaceEmotionsGeo::isModelArgsKeyAt(double frame) const {
  return m_knob && m_knob->isKeyAt(frame);
}

rg::Geo FaceEmotionsGeo::geometryAt(double frame) {
  // A copy, so the deformation below never reaches the cached face.
  rg::Geo geo = modelGeometry();
  // Returns before the face model is requested, so a missing face raises no mismatch error.
  if (geo.pointsCount() == 0 || !m_knob) return geo;
  const std::vector<double> args = m_knob->modelArgsAt(frame);
  const mn::model::MWModel& model = faceModel().emotionsMods().model;
  // Both the argument count and the point count have to match before the model is applied.
  if (model.argsCount() == args.size() && geo.pointsCount() == model.verticesCount()) {
    model.apply(args, geo);
  } else if (DD::Image::Op* op = adapter().op()) {
    op->error("%s", ARGS_MISMATCH_ERROR);
  }
  return geo;
}

DD::Image::Hash FaceEmotionsGeo::geometryHashAt(double frame) const {
  DD::Image::Hash hash(4415);
  hash.append(m_emotionsAdapter->inputFaceHash());
  hash.append(currentScale());
  const std::vector<double> args = modelArgsAt(frame);
  // The count goes in before the values, so vectors of different lengths also differ here.
  hash.append(static_cast<std::uint32_t>(args.size()));
  for (const double value : args) hash.append(value);
  return hash;
}

void FaceEmotionsGeo::processModelKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::TextKnob(f, "", nullptr, " ");
  DD::Image::BoolKnob(f, &m_blinking, "track_blinking", "track blinking");
  // Flags apply to the knob declared just before, so this call must directly follow the BoolKnob.
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
}

void FaceEmotionsGeo::processResultsKnobs(DD::Image::Knob_Closure& f) {
  // As for the face geometry: only the make pass needs the model's pair; a
  // stored version whose data can't be read is the node's error later.
  std::pair<std::size_t, int> countAndVersion(0, mn::LATEST_FACE_VERSION.id);
  try {
    const mn::FaceModel& model = faceModel();
    countAndVersion = {static_cast<std::size_t>(model.emotionsMods().model.argsCount()),
                       static_cast<int>(model.version().id)};
  } catch (const std::exception& e) {
    // Making the knob needs the real count and version, so the exception goes on; other passes
    // report it on the node and continue with the fallback pair.
    if (f.makeKnobs()) throw;
    if (DD::Image::Op* op = adapter().op()) op->error("%s", e.what());
  }
  // A null result keeps the pointer from an earlier pass.
  if (auto* knob = mn::sr::ModelArgsAnimatedStorageKnob::declare(f, countAndVersion,
                                                                 "ModelEmotionsStorageKnob"))
    m_knob = knob;
  // The storage knob carries the modifies-geometry flag, as its unanimated
  // twin does.
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);
  if (m_knob) m_knob->knobs(f);
}

int FaceEmotionsGeo::knob_changed(DD::Image::Knob* knob) {
  return m_knob ? m_knob->knob_changed(knob) : 0;
}
