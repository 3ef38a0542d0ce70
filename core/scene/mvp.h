#pragma once

#include <glm/mat4x4.hpp>

#include "ndk/Hash.h"

namespace cn::scene {

// The matrices of one view. Object space -> (model) -> world -> (view) ->
// camera space (camera at the origin looking along -z) -> (projection) ->
// image pixels x, y with a normalised depth. inverseView (camera to world)
// is filled by whoever builds the record; nothing here recomputes it.
struct Mvp {
  glm::mat4 model{1.0f};
  glm::mat4 view{1.0f};
  glm::mat4 inverseView{1.0f};
  glm::mat4 projection{1.0f};
};

// A cache key for per-view results: a host hash and a matrix. The default
// state has all hash bits set and the identity matrix. Equal when the
// hashes are equal and all sixteen elements compare equal as floats (no
// tolerance: NaN never equal, +0 equal to -0).
struct SceneState {
  SceneState() = default;
  SceneState(const DD::Image::Hash& hash, const glm::mat4& matrix) : hash(hash), matrix(matrix) {}

  DD::Image::Hash hash;
  glm::mat4 matrix{1.0f};
};

bool operator==(const SceneState& a, const SceneState& b);
inline bool operator!=(const SceneState& a, const SceneState& b) { return !(a == b); }

}  // namespace cn::scene
