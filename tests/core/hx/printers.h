#pragma once

#include <ostream>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pins_storage.h"

namespace hx::detail {

// GoogleTest shows storages by their archive text.
inline void PrintTo(const PinsStorage& storage, std::ostream* os) { *os << storage.serialize(); }
inline void PrintTo(const AnimatedPinsStorage& storage, std::ostream* os) {
  *os << storage.serialize();
}

}  // namespace hx::detail
