/*
 * Turns the chosen mask mode into a float alpha matrix, read from the source image or from the
 * mask input, and passes surface mask calls on to its knob. modeSource picks source and polarity
 * for the mode-driven loaders and the hash; pixels come back as read, with an `inverted` flag that
 * the caller has to apply. Alpha from the mask input goes through loadMaskAlphaFromIop, which
 * refuses an absent, unconnected or differently framed input. Until process3dMaskKnobs has stored
 * a knob, the surface mask calls fall back to an empty set and a local counter.
 */
#include "components/masks.h"

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "components/mask3d_knob.h"
#include "host/framework/image_loading.h"
#include "ndk/Format.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"

namespace cn {

// The knob stores the index of the chosen entry in mode_, so the order must match Masks::Mode:
// "mask alpha" is entry 3, MaskAlpha.
const char* const MASK_MODE_ENTRIES[] = {"none", "source alpha", "source alpha inverted",
                                         "mask alpha", "mask alpha inverted", nullptr};
const char* const MASK2D_FORMAT_MISMATCH_KEY = "MASK2D_FORMAT_MISMATCH";
const char* const MASK2D_FORMAT_MISMATCH_TEXT = "2D mask format is not equal to frame format";

namespace {

// The warning comes back after five hours if the user dismissed it.
constexpr unsigned long kFormatWarningTimeoutSeconds = 18000;

DD::Image::Hash allOnesHash() {
  return DD::Image::Hash(std::numeric_limits<std::uint64_t>::max());
}

// Moves the node to a context for the lifetime of the guard, then back to
// where it was (both without update).
class ScopedContextMove {
 public:
  ScopedContextMove(MasksI& adapter, double frame) : adapter_(adapter) {
    const DD::Image::OutputContext& current = adapter.outputContext();
    if (current.frame() == frame) return;  // NaN compares unequal: moves
    // `current` refers to the adapter's own context, which the move may change, so the way back is
    // copied first.
    saved_ = current;
    DD::Image::OutputContext target = current;
    target.setFrame(frame);
    adapter.gotoContext(target, false);
    moved_ = true;
  }
  // saved_ is filled only when a move took place; without the moved_ test the node would be sent
  // to a default context.
  ~ScopedContextMove() {
    if (moved_) adapter_.gotoContext(saved_, false);
  }
  ScopedContextMove(const ScopedContextMove&) = delete;
  ScopedContextMove& operator=(const ScopedContextMove&) = delete;

 private:
  MasksI& adapter_;
  DD::Image::OutputContext saved_;
  bool moved_ = false;
};

}  // namespace

Masks::Masks(const boost::shared_ptr<MasksI>& adapter) : adapter_(adapter) {}

Masks::~Masks() = default;

void Masks::process2dMaskKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::EnumerationKnob(f, &mode_, MASK_MODE_ENTRIES, "ignore_mask", "mask");
  DD::Image::Tooltip(f, "Specify regions to exclude from tracking.");
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
}

// The pointer is kept without ownership, and the surface mask methods below test it for null
// before use.
void Masks::process3dMaskKnobs(DD::Image::Knob_Closure& f) {
  knob3d_ = ot::mask3d::Mask3DKnob::knobs(f, *this, "mask3d");
}

void Masks::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  if (knob3d_ != nullptr) knob3d_->processColorSetupKnob(f);
}

// Any knob the surface mask handles brings the pins guard in line with the brush state. Clearing
// the mask while the brush is on therefore just swaps one guard for another.
bool Masks::knob_changed(DD::Image::Knob* knob) {
  if (knob3d_ == nullptr || !knob3d_->knob_changed(knob)) return false;
  if (knob3d_->isBrushEnabled()) {
    // Take the new guard before dropping the old one, so the pins never show
    // in between.
    std::unique_ptr<DrawingDisabler> next(new DrawingDisabler(adapter_->disablePinsDrawing()));
    pinsGuard_ = std::move(next);
  } else {
    pinsGuard_.reset();
  }
  return true;
}

const rg::FaceIdSet& Masks::getIgnorableFaceIds() const {
  // Static, so that the returned reference stays valid after the call.
  static const rg::FaceIdSet none;
  return knob3d_ != nullptr ? knob3d_->ignorableFaceIds() : none;
}

DrawingDisabler Masks::disable3dMaskDrawing() {
  // Before the node made its knobs there is no mask to draw; the guard still
  // counts, on the component.
  if (knob3d_ == nullptr) return DrawingDisabler(noKnobDisabled_);
  return knob3d_->disableDrawing();
}

// False for None and for an index outside the enum, with both outputs untouched. Mode 4, for
// example, gives inverted = true and useMaskInput = true.
bool Masks::modeSource(bool& inverted, bool& useMaskInput) const {
  switch (mode_) {
    case SourceAlpha: inverted = false; useMaskInput = false; return true;
    case SourceAlphaInverted: inverted = true; useMaskInput = false; return true;
    case MaskAlpha: inverted = false; useMaskInput = true; return true;
    case MaskAlphaInverted: inverted = true; useMaskInput = true; return true;
    default: return false;
  }
}

bool Masks::load2dMaskAt(double frame, cv::Mat_<float>& mat, bool& inverted) {
  bool inv = false;
  bool useMask = false;
  if (!modeSource(inv, useMask)) return false;
  // Set before loading, so the flag can change even when the load then fails.
  inverted = inv;
  if (!useMask) return adapter_->loadBGAlpfaAt(frame, mat);
  return loadMaskAlphaFromIop(maskAt(frame), adapter_->imageFormatAt(frame), mat);
}

bool Masks::load2dMask(cv::Mat_<float>& mat, bool& inverted, double frame) {
  bool inv = false;
  bool useMask = false;
  if (!modeSource(inv, useMask)) return false;
  inverted = inv;
  // Placed after the mode check, so mode None never moves the node. The guard lives until the
  // result of the load is known, so input, format and pixels are all taken at `frame`.
  const ScopedContextMove move(*adapter_, frame);
  if (useMask) return loadMaskAlphaFromIop(mask(), adapter_->imageFormat(), mat);
  return adapter_->loadBGAlpfa(mat);
}

bool Masks::load2dMask(cv::Mat_<float>& mat, bool& inverted) {
  bool inv = false;
  bool useMask = false;
  if (!modeSource(inv, useMask)) return false;
  inverted = inv;
  if (useMask) return loadMaskAlphaFromIop(mask(), adapter_->imageFormat(), mat);
  return adapter_->loadBGAlpfa(mat);
}

DD::Image::Hash Masks::hashMask2dAt(double frame) {
  bool inverted = false;
  bool useMask = false;
  if (!modeSource(inverted, useMask)) return allOnesHash();
  // The inverted flag is part of the mask's identity in every mode: caches
  // keyed by this hash must not hand a mask of the other polarity back.
  DD::Image::Hash h;
  if (useMask) {
    DD::Image::Iop* op = maskAt(frame);
    // A missing mask input hashes the same as mode None, since neither yields a mask.
    if (op == nullptr) return allOnesHash();
    op->validate(false);  // the hash is current only once validated
    h = op->hash();
  } else {
    h = adapter_->bgHashAt(frame);
  }
  h.append(inverted);
  return h;
}

// Ignores mode_: the mask input is read even when the mode names the source alpha or no mask.
bool Masks::loadMaskAlphaAt(double frame, cv::Mat_<float>& mat) {
  return loadMaskAlphaFromIop(maskAt(frame), adapter_->imageFormatAt(frame), mat);
}

bool Masks::loadMaskAlpha(cv::Mat_<float>& mat) {
  return loadMaskAlphaFromIop(mask(), adapter_->imageFormat(), mat);
}

// Null both when there is no input and when the input is not an Iop; callers test for it.
DD::Image::Iop* Masks::mask() { return dynamic_cast<DD::Image::Iop*>(adapter_->maskInput()); }

DD::Image::Iop* Masks::maskAt(double frame) {
  return dynamic_cast<DD::Image::Iop*>(adapter_->maskInputAt(frame));
}

void Masks::validate(bool forReal) {
  if (DD::Image::Iop* op = mask()) op->validate(forReal);
}

bool Masks::loadMaskAlphaFromIop(DD::Image::Iop* op, const DD::Image::Format& format,
                                 cv::Mat_<float>& mat) {
  if (op == nullptr) return false;
  // Not connected: the host's default (black) input.
  if (op == DD::Image::Iop::default_input(adapter_->outputContext())) return false;
  // Has to precede format(), which is settled by validation.
  op->validate(true);
  const DD::Image::Format& f = op->format();
  // All four edges must agree, not just the size: a box from 0 to 1920 and one from 10 to 1930 are
  // equally wide but still count as a mismatch.
  if (f.x() != format.x() || f.y() != format.y() || f.r() != format.r() || f.t() != format.t()) {
    adapter_->showWarning(MASK2D_FORMAT_MISMATCH_KEY, MASK2D_FORMAT_MISMATCH_TEXT,
                          kFormatWarningTimeoutSeconds);
    return false;
  }
  adapter_->hideWarning(MASK2D_FORMAT_MISMATCH_KEY);
  return loadMat(op, DD::Image::Mask_Alpha, &Masks::calcMaskCoef, mat);
}

float Masks::calcMaskCoef(DD::Image::Channel) { return 1.0f; }

bool load2dDetectionMaskAt(Masks& masks, double frame, cv::Mat_<unsigned char>& mask8) {
  cv::Mat_<float> mask;
  bool inverted = false;
  if (!masks.load2dMaskAt(frame, mask, inverted)) return false;
  cv::Mat_<unsigned char> out;
  // compare writes 255 where the test holds and 0 elsewhere. An alpha of 0.2 becomes 255 in a
  // plain mode and 0 in an inverted one; an alpha of 0 gives the opposite.
  cv::compare(mask, 0.0, out, inverted ? cv::CMP_EQ : cv::CMP_NE);
  mask8 = out;
  return true;
}

}  // namespace cn
