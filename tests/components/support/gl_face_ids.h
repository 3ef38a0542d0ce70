#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

namespace rg {
class Geo;
}

namespace ot::components::test {

// The face ids of `geo` as the current legacy OpenGL context draws them:
// into the bottom-left size x size pixels of the default framebuffer, the
// corners taken to clip space by `toClip`, with a depth test and, when
// `culling`, back faces (clockwise on screen) dropped. Each pixel holds the
// face index + 1 (faces numbered through the meshes in order; drawn as
// 24-bit RGB, so up to 2^24 - 1 faces), 0 where no face shows; rows run
// bottom-up. The caller makes the context current; its state is restored.
std::vector<std::uint32_t> glFaceIds(const rg::Geo& geo, int size, const glm::mat4& toClip,
                                     bool culling);

}  // namespace ot::components::test
