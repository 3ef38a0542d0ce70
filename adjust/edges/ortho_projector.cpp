/*
 * Keeps x and y and maps view-space depth linearly; the depth midway between the limits gives 0.
 */
#include "adjust/edges/ortho_projector.h"

namespace edges::details::precalc {

glm::vec3 OrthoProjector::operator()(const glm::vec3& pointInView) const {
  return glm::vec3(pointInView.x, pointInView.y,
                   (pointInView.z - lower) * -2.0f / (upper - lower) + 1.0f);
}

}  // namespace edges::details::precalc
