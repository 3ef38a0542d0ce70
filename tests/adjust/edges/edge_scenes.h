#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/mesh.h"
#include "core/geo/geo.h"
#include "core/scene/mvp.h"

namespace test {

// An edge mesh put together from vertices and polygons without the view
// precalcs: every face type is then decided per pose from the face planes,
// nothing counts as hidden. Cheap, for integral tests.
edges::details::Mesh handMesh(const std::vector<glm::vec3>& vertices,
                              const std::vector<std::vector<std::uint32_t>>& polygons);

// The geometry rendered with our id rasteriser and flat shading: each face
// gets 0.25 + 0.6 |cos| of the angle between its normal and the direction to
// the camera, the background `background`. Pixel (r, c) samples the point
// (c + 0.5, r + 0.5) of the projection. A 3x3 box blur stands for the
// camera's point spread.
cv::Mat_<float> renderShaded(const rg::Geo& geo, const cn::scene::Mvp& mvp, int width, int height,
                             float background = 0.05f);

// Root mean square image distance, pixels, between the projections of the
// points under two model matrices (same view and projection).
double projectedRmsPx(const std::vector<glm::vec3>& points, const cn::scene::Mvp& mvp,
                      const glm::mat4& otherModel);

// The ViSP cube sequence's model, first image and starting pose, in our
// conventions (camera looking along -z, projection to pixels with the
// image flipped so that rows grow with camera y). Empty geometry when the
// data is not installed.
struct VispCube {
  rg::Geo geo;
  std::vector<glm::vec3> corners;
  std::vector<std::vector<std::uint32_t>> faces;
  cv::Mat_<float> image;  // grey in [0, 1], flipped vertically
  cn::scene::Mvp mvp;     // model = identity, view = the given pose
};
VispCube loadVispCube();

// Mean distance, pixels, from samples every pixel along the projected
// visible (front-facing, contour-or-crease) edges of `cube` at `model` to
// the nearest Canny edge of the image.
double meanEdgeDistancePx(const VispCube& cube, const glm::mat4& model);

}  // namespace test
