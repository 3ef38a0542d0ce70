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

// The frame of cols x rows widened by the outline test's strips (points
// further out have none inside the frame): the box the test's silhouette
// is clipped to (outline_contrast.cpp), and the edge support's part
// scales' (part_scales.h), so that a verdict draws one silhouette a pose.
cv::Rect2d outlineBox(int cols, int rows);

// A pose's silhouette in the outline test's box (outlineBox()) and its
// mask, as silhouette() and silhouetteMask() make them: a verdict draws it
// once and judges the pose's edge support (its part scales, its blank
// edges) and its outline on it.
struct PoseSilhouette {
  Polygons polygons;
  cv::Mat mask;  // empty when polygons are
  int left = 0;
  int top = 0;
};
PoseSilhouette poseSilhouette(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int cols,
                              int rows);

// The unit normal out of the mask at point i of a contour of it, from the
// tangent over the contour's points `half` either side; false where they
// coincide.
bool outwardNormal(const cv::Mat& mask, const std::vector<cv::Point>& contour, int i, int half,
                   glm::dvec2& outward);

}  // namespace ot::track::lock::detail
