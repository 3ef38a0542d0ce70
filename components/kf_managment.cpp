/*
 * Keeps a node's user keyframes in a storage knob and connects them to the host's keyframe
 * toolbar. The toolbar calls the delegate, which matches its float frame to a stored double and
 * then adds or removes the key through the owner. Each such change updates the storage knob first
 * and then lets the node change its own keys under the same Undo.
 */
#include "components/kf_managment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/framework/custom_knob.h"
#include "host/framework/kf_storage_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/OutputContext.h"

namespace cn {

KFManagment::KFManagment(const boost::shared_ptr<KFManagmentI>& adapter)
    : adapter_(adapter), delegate_(*this) {}

void KFManagment::processKeyFrameKnobs(DD::Image::Knob_Closure& f) {
  // getKfStorageKnob looks the knob up by this same name.
  customKnob<KfStorageKnob>(f, "keyframes");
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
}

void KFManagment::processMetaKeyFrameKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::Knob* k = DD::Image::MetaKeyFrameKnob(f, "meta_keyframes", "", 0);
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
  DD::Image::Tooltip(f, "Keyframes toolbar");
  // The knob receives the address of a member, so this object must outlive the knob's use of it.
  if (k && k->metaKeyFrameKnob()) k->metaKeyFrameKnob()->setDelegate(&delegate_);
}

KfStorageKnob* KFManagment::getKfStorageKnob() const {
  return dynamic_cast<KfStorageKnob*>(adapter_->knob("keyframes"));
}

std::vector<double> KFManagment::allKeyFrames() const {
  KfStorageKnob* k = getKfStorageKnob();
  return k ? k->keys() : std::vector<double>{};
}

bool KFManagment::isKeyAt(double frame) const {
  KfStorageKnob* k = getKfStorageKnob();
  return k && k->isKeyAt(frame);
}

void KFManagment::setKeyAt(double frame, Undo& undo) {
  if (KfStorageKnob* k = getKfStorageKnob()) {
    // The knob joins the undo before it is changed, so that its earlier state can be restored.
    undo.addKnob(*k);
    k->addKey(frame);
  }
  adapter_->setKeysAt(frame, undo);
}

void KFManagment::removeKeyAt(double frame, Undo& undo) {
  if (KfStorageKnob* k = getKfStorageKnob()) {
    undo.addKnob(*k);
    k->removeKey(frame);
  }
  adapter_->removeKeysAt(frame, undo);
}

void KFManagment::build_handles(DD::Image::ViewerContext*) {
  const bool active = adapter_->isNodeActive();
  // lastActive_ starts as false, so the first call on an inactive node changes nothing.
  if (active == lastActive_) return;
  lastActive_ = active;
  if (KfStorageKnob* k = getKfStorageKnob()) k->setDisplayKeyFrames(active);
}

void KFManagment::onCameraFocalLengthModeChangedCallback() {
  if (adapter_->cameraFocalLengthMode() != 2) return;
  const std::vector<double> keys = allKeyFrames();
  if (keys.empty()) return;
  for (double t : keys) adapter_->setCameraFocalLengthKeyAt(t);
  const double x = adapter_->uiContext().frame();
  auto it = std::lower_bound(keys.begin(), keys.end(), x);
  // With keys 10 and 20, the focal key at x = 15 is removed, since the search stops at 20; at x =
  // 20 it stays. The search needs ascending keys.
  if (it == keys.end() || *it > x) adapter_->removeCameraFocalLengthKeyAt(x);
}

bool KFManagment::keyFrameForToolbar(float frame, double& keyframe) const {
  const std::vector<double> keys = allKeyFrames();
  if (!std::isfinite(frame)) return false;
  // A key stored as the double 0.1 arrives as 0.1f, about 1.5e-9 higher, within the half spacing
  // of about 3.7e-9.
  const double f = frame;
  // Half the spacing of floats around `frame`, on each side.
  const double below = (f - std::nextafter(frame, -std::numeric_limits<float>::infinity())) / 2.0;
  const double above = (std::nextafter(frame, std::numeric_limits<float>::infinity()) - f) / 2.0;
  auto it = std::lower_bound(keys.begin(), keys.end(), f - below);
  double best = 0.0;
  bool found = false;
  for (; it != keys.end() && *it <= f + above; ++it) {
    // The nearest key wins, and on a tie the earlier one stays.
    if (!found || std::abs(*it - f) < std::abs(best - f)) best = *it;
    found = true;
  }
  if (found) keyframe = best;
  return found;
}

void KFManagment::KeyFrameDelegate::getKeyFrames(const DD::Image::MetaKeyFrame_KnobI*,
                                                 std::set<float>& keys) {
  // Keys that round to the same float merge into one mark.
  for (double t : owner_.allKeyFrames()) keys.insert(static_cast<float>(t));
}

void KFManagment::KeyFrameDelegate::metaKeyFrameKeyPressed(const DD::Image::MetaKeyFrame_KnobI*,
                                                           KeyPressed pressed, float frame) {
  double keyframe = 0.0;
  const bool existing = owner_.keyFrameForToolbar(frame, keyframe);
  if (pressed == AddKey) {
    if (existing || !std::isfinite(frame)) return;
    Undo undo;
    owner_.setKeyAt(frame, undo);
  } else if (pressed == DeleteKey) {
    if (!existing) return;
    Undo undo;
    // Passes the stored double, not the toolbar's rounded float, so the exact key is removed.
    owner_.removeKeyAt(keyframe, undo);
  }
}

}  // namespace cn
