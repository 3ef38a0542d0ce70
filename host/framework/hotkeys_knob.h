#pragma once

#include <cstdint>
#include <map>

#include <boost/function.hpp>

#include "ndk/Knob.h"

namespace DD::Image {
class Knob_Closure;
class ViewerContext;
}  // namespace DD::Image

namespace cn {

// An invisible knob that puts one key-area handle into the 2D viewer and
// runs the action bound to a pressed key. Letters bound in lower case fire
// for both cases ('A'..'Z' are folded to 'a'..'z'; no other code is
// folded, so codes of 128 and above, such as the stop key 0x01000000, are
// looked up as they are). A press with any modifier bit of 0xFE000000 set is
// not ours. The first binding of a key wins. One knob serves every op copy
// of its node; the host calls it on the viewer thread.
class HotkeysManagerKnob : public DD::Image::Knob {
 public:
  HotkeysManagerKnob(DD::Image::Knob_Closure* closure, const char* name);
  ~HotkeysManagerKnob() override;

  const char* Class() const override { return "HotkeysManagerKnob"; }

  void addShortcut(unsigned int key, const boost::function0<void>& action);
  void addShortcut(int key, const boost::function0<void>& action);
  void addShortcut(char key, const boost::function0<void>& action);
  bool isInitialized() const { return !m_shortcuts.empty(); }

  // Only in the 2D viewer.
  bool build_handle(DD::Image::ViewerContext* ctx) override;
  // Registers the key-area handle; draws nothing.
  void draw_handle(DD::Image::ViewerContext* ctx) override;

  static bool keyPressedCallbackCaller(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob,
                                       int index);
  // True when the event was a key press of a bound key and its action ran.
  // The action's exceptions reach the caller.
  bool keyPressedCallback(DD::Image::ViewerContext* ctx) const;

 private:
  std::map<std::uint32_t, boost::function0<void>> m_shortcuts;
};

}  // namespace cn
