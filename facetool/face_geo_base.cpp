/*
 * Keeps one face model handle in step with what the derived component wants. The constructor loads
 * the latest version; after that each faceModel() call asks for version, scale and UV set and
 * applies whatever differs. Problems with the version or UV set go to the adapter as keyed
 * warnings.
 */
#include "facetool/face_geo_base.h"

#include <cmath>
#include <utility>

#include "face/model/hmodel_exception.h"
#include "ndk/Op.h"

namespace mn::sr {

void FaceGeoBase::showLoadFailure() {
  DD::Image::Op::message_f('!', "Failed to load face model! Check your installation.");
}

const char* const FaceGeoBase::OLD_VERSION_WARNING_KEY = "FACEGEOBASE_OLD_VERSION";
const char* const FaceGeoBase::WRONG_UV_SELECTED_WARNING_KEY = "FACEGEOBASE_UV_OUT_OF_BOUNDS";
const char* const FaceGeoBase::OLD_VERSION_WARNING_TEXT =
    "You're using old deformation model\nnow, since this node was created\nbefore we released a "
    "new one.\nTo use our new deformation model\nyou need to create a new node.";
const char* const FaceGeoBase::WRONG_UV_SELECTED_WARNING_TEXT = "Non existing uv set selected.";

// The virtual currentFaceVersion() cannot reach the derived class during construction, so the
// latest version is loaded here and the wanted one at the first faceModel() call.
FaceGeoBase::FaceGeoBase(boost::shared_ptr<FaceGeoBaseI> adapter)
    : m_adapter(std::move(adapter)), m_model([] {
        try {
          return mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath());
        } catch (const mn::HModelException&) {
          showLoadFailure();
          throw;
        }
      }()) {}

FaceGeoBase::~FaceGeoBase() = default;

float FaceGeoBase::currentScale() const { return m_adapter->scale(); }

std::size_t FaceGeoBase::currentSelectedUv() const { return 0; }

void FaceGeoBase::onModelUpdated(const mn::FaceModel& model) {
  if (model.version() != mn::LATEST_FACE_VERSION)
    m_adapter->showWarning(OLD_VERSION_WARNING_KEY, OLD_VERSION_WARNING_TEXT);
}

// The version comes first because a new handle brings its own scale and number of UV sets, which
// the later steps compare against.
const mn::FaceModel& FaceGeoBase::faceModel() {
  const mn::FaceModelVersion wanted = currentFaceVersion();
  if (wanted != m_model.version()) {
    m_model = mn::FaceModel::instance(wanted, mn::defaultModifiersPath());
    // The hook runs before scale and UV set are applied to the new model, so overrides should not
    // depend on either.
    onModelUpdated(m_model);
  }
  const float scale = currentScale();
  // A NaN differs from every scale. The face model refuses a scale that is
  // not finite (every point would be too): the model keeps the last finite
  // one rather than every request for the face failing.
  if (!(scale == m_model.currentScale()) && std::isfinite(scale)) m_model.changeScale(scale);
  const std::size_t uv = currentSelectedUv();
  // Indices count from zero: with two sets, 0 and 1 are selected and 2 gives the warning.
  if (uv < m_model.uvsCount()) {
    m_model.selectUv(uv);
    m_adapter->hideWarning(WRONG_UV_SELECTED_WARNING_KEY);
  } else {
    m_adapter->showWarning(WRONG_UV_SELECTED_WARNING_KEY, WRONG_UV_SELECTED_WARNING_TEXT);
  }
  return m_model;
}

}  // namespace mn::sr
