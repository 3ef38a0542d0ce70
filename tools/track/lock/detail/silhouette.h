#pragma once

#include <vector>

#include <glm/vec2.hpp>
#include <opencv2/core.hpp>

#include "tools/track/track_types.h"

namespace ot::track::lock::detail {

// Polygons in the frame's pixels, one after the other: counts[i] points of
// polygon i.
struct Polygons {
  std::vector<glm::dvec2> points;
  std::vector<int> counts;
};

// The silhouette of the mesh, as polygons in the frame's pixels: its faces
// (each surface once, mesh_edges.h) but those of closed surfaces turned
// away, which lie inside it; each face clipped to just in front of the camera,
// then to `box` (the frame widened), so that every coordinate is finite and
// small however near the camera a point lies.
Polygons silhouette(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                    const cv::Rect2d& box);

// The silhouette drawn into a mask over its box; `left` and `top` are the
// frame's pixel of the mask's first.
cv::Mat silhouetteMask(const Polygons& polygons, int& left, int& top);

// The unit normal out of the mask at point i of a contour of it, from the
// tangent over the contour's points `half` either side; false where they
// coincide.
bool outwardNormal(const cv::Mat& mask, const std::vector<cv::Point>& contour, int i, int half,
                   glm::dvec2& outward);

}  // namespace ot::track::lock::detail
