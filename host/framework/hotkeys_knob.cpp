/*
 * Turns key presses in the 2D viewer into calls of bound actions. Bindings are gathered in a map;
 * drawing registers a handle with a static callback, and the host's events come back through it to
 * the knob that looks up the key. A false answer means that no action ran.
 */
#include "host/framework/hotkeys_knob.h"

#include "ndk/ViewerContext.h"

namespace cn {
namespace {

constexpr int kKeyPressEvent = 10;
constexpr std::uint32_t kModifierMask = 0xFE000000u;
constexpr int kKeyAreaHandle = 22;

std::uint32_t foldCase(std::uint32_t code) {
  return code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code;
}

}  // namespace

HotkeysManagerKnob::HotkeysManagerKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

HotkeysManagerKnob::~HotkeysManagerKnob() = default;

void HotkeysManagerKnob::addShortcut(unsigned int key, const boost::function0<void>& action) {
  // emplace keeps an entry that is already there, so a later binding of the same key is dropped.
  // The code is stored unfolded, while presses are folded before the lookup.
  m_shortcuts.emplace(static_cast<std::uint32_t>(key), action);
}

void HotkeysManagerKnob::addShortcut(int key, const boost::function0<void>& action) {
  addShortcut(static_cast<unsigned int>(key), action);
}

void HotkeysManagerKnob::addShortcut(char key, const boost::function0<void>& action) {
  addShortcut(static_cast<int>(key), action);
}

bool HotkeysManagerKnob::build_handle(DD::Image::ViewerContext* ctx) {
  return ctx && ctx->viewer_mode() == DD::Image::VIEWER_2D;
}

void HotkeysManagerKnob::draw_handle(DD::Image::ViewerContext* ctx) {
  begin_handle(kKeyAreaHandle, ctx, &HotkeysManagerKnob::keyPressedCallbackCaller, 0, 0.0f, 0.0f,
               0.0f, 0);
  end_handle(ctx);
}

bool HotkeysManagerKnob::keyPressedCallbackCaller(DD::Image::ViewerContext* ctx,
                                                  DD::Image::Knob* knob, int) {
  // The host hands back a plain Knob pointer; null or another class makes the cast null and the
  // event is declined.
  const auto* self = dynamic_cast<const HotkeysManagerKnob*>(knob);
  return self && self->keyPressedCallback(ctx);
}

bool HotkeysManagerKnob::keyPressedCallback(DD::Image::ViewerContext* ctx) const {
  if (!ctx || ctx->event() != kKeyPressEvent) return false;
  if ((static_cast<std::uint32_t>(ctx->state_) & kModifierMask) != 0) return false;
  // A press of 'A' (65) is looked up as 65 - 65 + 97 = 97, the code of 'a'.
  const auto it = m_shortcuts.find(foldCase(static_cast<std::uint32_t>(ctx->key_)));
  if (it == m_shortcuts.end()) return false;
  it->second();
  return true;
}

}  // namespace cn
