#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace cn::render {

// Projectors turn a view-space point (the camera looks along -z) into
// (pixel x, pixel y, depth), smaller depth nearer, the kept depth range
// inside [-1, 1]. The id renderer reads `near` and `far` (positive
// distances: view-space z in [-far, -near] is kept) and calls operator() on
// every point. Projectors are plain values and must be pure functions of
// the point: the renderer projects each point once and reuses the result for
// every face that shares it.

// A projection matrix straight to pixels with a normalised depth:
// math::transform(p, projection), dividing by w.
struct MatProjector {
  float near;
  float far;
  glm::mat4 projection;

  glm::vec3 operator()(const glm::vec3& pointInView) const {
    const glm::vec4 v = projection * glm::vec4(pointInView, 1.0f);
    return glm::vec3(v.x / v.w, v.y / v.w, v.z / v.w);
  }
};

// Stretches the rectangle [minX, maxX] x [minY, maxY] of the inner
// projector's output onto pixels 1 ... width - 1 and 1 ... height - 1 (a
// border of one pixel stays free); depth passes unchanged. An empty
// rectangle (maxX == minX) gives non-finite coordinates, which the renderer
// skips.
template <class P>
struct StretchingProjector {
  float minX;
  float minY;
  float maxX;
  float maxY;
  int width;
  int height;
  float near;
  float far;
  P inner;

  glm::vec3 operator()(const glm::vec3& pointInView) const {
    const glm::vec3 q = inner(pointInView);
    return glm::vec3(static_cast<float>(width - 2) * (q.x - minX) / (maxX - minX) + 1.0f,
                     static_cast<float>(height - 2) * (q.y - minY) / (maxY - minY) + 1.0f, q.z);
  }
};

}  // namespace cn::render
