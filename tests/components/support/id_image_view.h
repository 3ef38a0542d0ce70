#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

namespace DD::Image {
struct Box;
}

namespace ot::components::test {

// Object to clip space for a GL draw of the visible-surface id image:
// `viewerModel` and `projection` of the view, then window pixels of
// `viewport`, then the on-screen box [lo, hi] stretched over the size x
// size id image with one pixel of border, as the visible-surface data draws
// it. Pixel (i, j) is centred on (i, j) in the id image and on
// (i + 0.5, j + 0.5) in GL.
glm::mat4 idImageClipFromObject(const DD::Image::Box& viewport, const glm::mat4& projection,
                                const glm::mat4& viewerModel, const glm::vec2& lo,
                                const glm::vec2& hi, int size);

}  // namespace ot::components::test
