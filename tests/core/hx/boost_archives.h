#pragma once

#include <string>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pins_storage.h"

namespace test {

// The archives that Boost.Serialization of this machine writes for the same
// classes, class versions and members as the pin storages (built from the
// storages' public views). Boost writes its own archive library version in
// the header and floats in scientific notation, so these texts check that
// our reader takes archives written by the Boost releases in use.
std::string boostPinsStorageArchive(const hx::detail::PinsStorage& storage);
std::string boostAnimatedPinsStorageArchive(const hx::detail::AnimatedPinsStorage& storage);

}  // namespace test
