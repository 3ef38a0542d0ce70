#pragma once

#include "ndk/Knobs.h"

namespace cn {

// Declares a custom knob of class K (constructor K(Knob_Closure*, name)):
// made in the host's make pass, the node's existing knob in every other
// pass. Null when the node's knob of that name is of another class.
template <typename K>
K* customKnob(DD::Image::Knob_Closure& f, const char* name) {
  DD::Image::Knob* k = DD::Image::CustomKnob(f, f.makeKnobs() ? new K(&f, name) : nullptr, name);
  return dynamic_cast<K*>(k);
}

}  // namespace cn
