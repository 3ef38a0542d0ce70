#pragma once

// Real data for the texture bake: assimp's Collada duck with its own
// texture, drawn by GL in the test host's offscreen context over a
// photograph from opencv-doc, from eight known cameras around it.

#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "tests/support/textured_render.h"

namespace texturetest {

using test::kDuckModel;
using test::kDuckPhoto;
using test::kDuckTexture;

struct DuckScene {
  bool ok = false;
  std::string why;           // what failed when !ok
  rg::Geo geo;               // world space
  cv::Mat texture;           // the duck's texture, RGB 8-bit, row 0 = v 0
  std::vector<cv::Mat_<cv::Vec4f>> frames;  // RGBA, row 0 at the bottom, alpha 1
  std::vector<glm::mat4> views;        // world to camera
  std::vector<glm::mat4> projections;  // camera to pixel positions (pixel c at c)
};

// Frames of width x height from `cameras` (at most 8) cameras around the
// duck; the focal length in pixels is 1.1 x width.
DuckScene makeDuckScene(int width, int height, int cameras = 8);

// The duck's texture as the bake lays texels out: texel (x, y) holds the
// texture at UV (x / cols, y / rows), that is GL's texel grid shifted by
// half a texel. RGB float.
cv::Mat3f textureAtBakeTexels(const cv::Mat& texture);

}  // namespace texturetest
