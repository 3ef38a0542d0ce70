/*
 * Builds one matrix from five steps, applied right to left, from object space through window
 * pixels and id-image pixels to clip space.
 */
#include "tests/components/support/id_image_view.h"

#include "ndk/Box.h"

namespace ot::components::test {

glm::mat4 idImageClipFromObject(const DD::Image::Box& viewport, const glm::mat4& projection,
                                const glm::mat4& viewerModel, const glm::vec2& lo,
                                const glm::vec2& hi, int size) {
  const DD::Image::Box& vp = viewport;
  glm::mat4 toWindow(1.0f);
  toWindow[0][0] = 0.5f * float(vp.r - vp.x);
  toWindow[1][1] = 0.5f * float(vp.t - vp.y);
  toWindow[3][0] = float(vp.x) + 0.5f * float(vp.r - vp.x);
  toWindow[3][1] = float(vp.y) + 0.5f * float(vp.t - vp.y);
  glm::mat4 stretch(1.0f);
  // Needs hi above lo on both axes. At size 2048, lo.x lands on pixel 1 and hi.x on 2047.
  stretch[0][0] = float(size - 2) / (hi.x - lo.x);
  stretch[1][1] = float(size - 2) / (hi.y - lo.y);
  stretch[3][0] = 1.0f - lo.x * stretch[0][0];
  stretch[3][1] = 1.0f - lo.y * stretch[1][1];
  glm::mat4 toNdc(1.0f);
  toNdc[0][0] = 2.0f / float(size);
  toNdc[1][1] = 2.0f / float(size);
  // Pixel 0 goes to 1 / size - 1, the centre of GL's first pixel.
  toNdc[3][0] = 1.0f / float(size) - 1.0f;
  toNdc[3][1] = 1.0f / float(size) - 1.0f;
  return toNdc * stretch * toWindow * projection * viewerModel;
}

}  // namespace ot::components::test
