#include "ndk/Backend.h"

namespace ndk {
namespace {

Backend*& current() {
  static Backend* backend = nullptr;
  return backend;
}

}  // namespace

void setBackend(Backend* backend) { current() = backend; }

Backend* installedBackend() { return current(); }

Backend* backend() {
  static Backend neutral;
  Backend* b = current();
  return b ? b : &neutral;
}

}  // namespace ndk
