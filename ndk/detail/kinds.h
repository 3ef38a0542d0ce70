#pragma once

namespace DD::Image {
class Knob;
class Knob_Closure;
}  // namespace DD::Image

namespace ndk::detail {

// Factories of the kinds that live in their own files.
DD::Image::Knob* makeTableKnob(DD::Image::Knob_Closure* f, const char* name, const char* label);

}  // namespace ndk::detail
