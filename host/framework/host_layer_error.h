#pragma once

#include <type_traits>
#include <utility>

#include "core/utils/base_exception.h"
#include "ndk/Exception.h"

// The host layer throws its own exceptions (ndk::Exception and kinds); the
// system's code catches utils::BaseException. Calls into the layer that may
// throw go through callHostLayer, which hands the layer's errors on as
// HostLayerError with the same message, so callers see one hierarchy.
namespace cn {

class HostLayerError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

template <typename F>
decltype(auto) callHostLayer(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const ndk::Exception& e) {
    throw HostLayerError(e.what());
  }
}

}  // namespace cn
