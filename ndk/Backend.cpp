/*
 * Keeps the process's one backend pointer, without owning it, and answers through a do-nothing
 * Backend when none is installed.
 */
#include "ndk/Backend.h"

#include "ndk/OutputContext.h"

namespace ndk {
namespace {

Backend*& current() {
  static Backend* backend = nullptr;
  return backend;
}

}  // namespace

void setBackend(Backend* backend) { current() = backend; }

Backend* installedBackend() { return current(); }

// The neutral object is never stored, so installedBackend() still returns null.
Backend* backend() {
  static Backend neutral;
  Backend* b = current();
  return b ? b : &neutral;
}

const DD::Image::OutputContext& uiContext() {
  static thread_local DD::Image::OutputContext context;
  context.setFrame(backend()->uiFrame());
  return context;
}

}  // namespace ndk
