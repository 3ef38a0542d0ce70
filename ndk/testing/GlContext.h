#pragma once

#include <string>

namespace ndk::testing {

// The process's offscreen OpenGL context: Mesa's EGL surfaceless platform,
// a pbuffer with RGBA8, 24-bit depth and 8-bit stencil, and a
// compatibility-profile context (fixed-function calls work). Made on first
// use; current on the calling thread after makeCurrent. Set
// LIBGL_ALWAYS_SOFTWARE=1 for reproducible pixels where a GPU exists.
class GlContext {
 public:
  // The context, or null when EGL's platform display or a suitable config
  // is missing; `why` then says what failed.
  static GlContext* instance(std::string* why = nullptr);
  // Makes the context current with a surface of at least width x height.
  bool makeCurrent(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  GlContext() = default;
  bool init(std::string& why);
  void* display_ = nullptr;
  void* config_ = nullptr;
  void* surface_ = nullptr;
  void* context_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace ndk::testing
