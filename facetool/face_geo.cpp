/*
 * Turns a face node's knob values into geometry: a copy of the model's mesh is deformed by the
 * stored arguments, then filtered by the switched-on masks. Switches, mask knobs and the name
 * index share one numbering, the order of maskNames(). Knob pointers are null until
 * processModelKnobs() has run, and their users fall back or do nothing until then. The model comes
 * from faceModel(), which asks back for version, scale and UV set; geometryHash() reads those
 * values without it.
 */
#include "facetool/face_geo.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>

#include "core/geo/geo.h"
#include "face/model/hmodel_exception.h"
#include "facetool/model_args_storage_knobs.h"
#include "host/framework/table_holder.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace {

// The mask names of every version, read once per process.
const std::vector<std::string>& maskNames() {
  // If reading throws, the static stays uninitialised and the next call tries again.
  static const std::vector<std::string> names = mn::getMaskNames();
  return names;
}

const std::vector<std::string>& maskKnobNames() {
  // A mask called "Neck" gets the knob name "geo_neck". The strings are static, so the pointers
  // passed to BoolKnob stay valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const std::string& name : maskNames())
      out.push_back(FaceGeo::MASKS_KNOBS_PREFIX + boost::algorithm::to_lower_copy(name));
    return out;
  }();
  return names;
}

const std::map<std::string, std::size_t>& maskIndex() {
  static const std::map<std::string, std::size_t> index = [] {
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < maskNames().size(); ++i) out.emplace(maskNames()[i], i);
    return out;
  }();
  return index;
}

}  // namespace

const char* const FaceGeo::MASKS_KNOBS_PREFIX = "geo_";
const char* const FaceGeo::ARGS_MISMATCH_ERROR =
    "input geometry version doesn't match emotions stored";

// m_maskKnobs takes its size from m_masks, so m_masks must stay declared before it. Every switch
// starts on.
FaceGeo::FaceGeo(boost::shared_ptr<mn::sr::FaceGeoBaseI> adapter)
    : mn::sr::FaceGeoBase(adapter),
      m_masks(maskCount(), true),
      m_maskKnobs(m_masks.size(), nullptr) {}

FaceGeo::~FaceGeo() = default;

std::size_t FaceGeo::maskCount() {
  try {
    return maskNames().size();
  } catch (const mn::HModelException&) {
    showLoadFailure();
    throw;
  }
}

// faceModel() calls this to learn which version to load, so it must not call faceModel() itself.
mn::FaceModelVersion FaceGeo::currentFaceVersion() {
  if (!m_argsKnob) return mn::LATEST_FACE_VERSION;
  const std::optional<mn::FaceModelVersion> version =
      mn::getFaceModelVersion(m_argsKnob->argsVersion());
  return version ? *version : mn::LATEST_FACE_VERSION;
}

// A negative index wraps to a huge value, -1 to the largest size_t, and so fails the range check
// in faceModel() like any missing set.
std::size_t FaceGeo::currentSelectedUv() const { return static_cast<std::size_t>(m_selectedUv); }

const mn::model::MWModel& FaceGeo::mods() { return faceModel().faceMods().model; }

const rg::Geo& FaceGeo::modelGeometry() { return faceModel().mesh().geo; }

void FaceGeo::processModelKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::TextKnob(f, "", nullptr, " ");
  const std::vector<std::string>& names = maskNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The knob gets the address of the switch, so m_masks is a deque<bool>, which holds real bools
    // unlike vector<bool>, and must not be resized afterwards.
    m_maskKnobs[i] =
        DD::Image::BoolKnob(f, &m_masks[i], maskKnobNames()[i].c_str(), names[i].c_str());
    DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY | DD::Image::Knob::HIDDEN);
  }
  DD::Image::TextKnob(f, "", nullptr, " ");

  // Only the make pass can need the model (its pair sizes the new knob);
  // later passes load the stored version here, and a version whose data
  // can't be read is reported on the node rather than thrown at the host.
  const mn::FaceModel* model = nullptr;
  try {
    // When the stored version has changed, this call also runs onModelUpdated(), which needs the
    // mask knobs set above.
    model = &faceModel();
  } catch (const std::exception& e) {
    if (f.makeKnobs()) throw;
    if (DD::Image::Op* op = adapter().op()) op->error("%s", e.what());
  }
  const std::pair<std::size_t, int> countAndVersion =
      model ? std::make_pair(static_cast<std::size_t>(model->faceMods().model.argsCount()),
                             static_cast<int>(model->version().id))
            : std::make_pair(std::size_t{0}, static_cast<int>(mn::LATEST_FACE_VERSION.id));
  if (auto* knob =
          mn::sr::ModelArgsStorageKnob::declare(f, countAndVersion, "ModelArgsStorageKnob"))
    m_argsKnob = knob;
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);

  static const char* const noItems[] = {nullptr};
  m_uvKnob = DD::Image::EnumerationKnob(f, &m_selectedUv, noItems, "selected_uv_set", "uv");
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);
  DD::Image::Tooltip(f, "Selected uv set");

  // The constructor has already loaded the latest version, so on the make pass faceModel() sees no
  // change and skips the hook. Without this call the UV menu would stay empty and the mask
  // switches hidden.
  if (f.makeKnobs() && model) onModelUpdated(*model);
}

void FaceGeo::onModelUpdated(const mn::FaceModel& model) {
  mn::sr::FaceGeoBase::onModelUpdated(model);
  // Hiding all first removes switches that only the previous model had. Their values in m_masks
  // are kept.
  for (DD::Image::Knob* knob : m_maskKnobs)
    if (knob) knob->visible(false);
  for (const mn::geo::MeshMask& mask : model.masks()) {
    const auto found = maskIndex().find(mask.name);
    if (found == maskIndex().end()) continue;
    if (DD::Image::Knob* knob = m_maskKnobs[found->second]) knob->visible(true);
  }
  if (m_uvKnob) {
    m_uvKnob->visible(model.uvsCount() > 1);
    std::vector<std::string> items = model.uvSetNames();
    cn::addExtraSpaces(items);
    if (DD::Image::Enumeration_KnobI* menu = m_uvKnob->enumerationKnob()) menu->menu(items);
  }
}

std::vector<double> FaceGeo::modelArgs() const {
  return m_argsKnob ? m_argsKnob->modelArgs() : std::vector<double>();
}

void FaceGeo::setModelArgs(const std::vector<double>& args, cn::Undo& undo) const {
  if (m_argsKnob) m_argsKnob->setModelArgs(args, undo);
}

// Works on a copy because deformation and masks change the geometry in place. Masks come last, so
// the point count check sees the whole mesh.
rg::Geo FaceGeo::geometry() {
  const mn::FaceModel& model = faceModel();
  rg::Geo geo = model.mesh().geo;
  if (m_argsKnob) {
    const std::vector<double> args = m_argsKnob->modelArgs();
    const mn::model::MWModel& mw = model.faceMods().model;
    // Arguments of another count (a script of another model) would be
    // read out of range: the face stays undeformed and the node says why.
    if (args.size() == mw.argsCount() && geo.pointsCount() == mw.verticesCount()) {
      mw.apply(args, geo);
    } else if (DD::Image::Op* op = adapter().op()) {
      op->error("%s", ARGS_MISMATCH_ERROR);
    }
  }
  applyMasks(model, geo);
  return geo;
}

void FaceGeo::applyMasks(rg::Geo& geo) { applyMasks(faceModel(), geo); }

void FaceGeo::applyMasks(const mn::FaceModel& model, rg::Geo& geo) {
  const std::vector<mn::geo::MeshMask>& masks = model.masks();
  if (masks.empty()) return;
  MaskCache& cache = m_maskCache;
  // Comparing addresses is enough to recognise the model: the cached handle keeps its masks alive,
  // so another model's masks cannot take the same address.
  if (!cache.model || &cache.model->masks() != &masks || cache.facesCount != geo.facesCount() ||
      cache.switches != m_masks) {
    // With four faces and masks 1100 and 0011 both on, the union is 1111 and apply() is skipped;
    // with the second off it is 1100 and only the first two faces stay.
    mn::geo::MeshMask combined(geo.facesCount());
    for (const mn::geo::MeshMask& mask : masks) {
      const auto found = maskIndex().find(mask.name);
      if (found != maskIndex().end() && m_masks[found->second]) combined |= mask;
    }
    // Must run before combined is moved into the cache.
    cache.allMarked = std::all_of(combined.faceFlags.begin(), combined.faceFlags.end(),
                                  [](bool flag) { return flag; });
    cache.combined = std::move(combined);
    cache.model = model;
    cache.facesCount = geo.facesCount();
    cache.switches = m_masks;
  }
  // A mask that marks every face changes nothing.
  if (!cache.allMarked) cache.combined.apply(geo);
}

DD::Image::Hash FaceGeo::geometryHash() {
  DD::Image::Hash hash(1254);
  hash.append(static_cast<int>(currentFaceVersion().id));
  hash.append(static_cast<std::uint64_t>(currentSelectedUv()));
  hash.append(currentScale());
  for (const bool on : m_masks) hash.append(on);
  const std::vector<double> args = modelArgs();
  // The count goes in before the values, so argument lists of different lengths differ from the
  // start.
  hash.append(static_cast<std::uint32_t>(args.size()));
  for (const double value : args) hash.append(value);
  return hash;
}
