#pragma once

// Real-data frames for the truth tests: a textured geometry drawn by GL
// (fixed function, no lighting) in the test host's offscreen context, as a
// camera would see it, to be laid over a photograph.

#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"

namespace test {

// assimp-testmodels' Collada duck, its texture, and an opencv-doc
// photograph to stand behind it.
extern const char* const kDuckModel;
extern const char* const kDuckTexture;
extern const char* const kDuckPhoto;

// An uncompressed 24-bit TGA as RGB 8-bit, rows bottom-up as GL wants
// them. Empty on anything else.
cv::Mat readTgaRgb(const std::string& path);

// The photograph resized to width x height, RGB float in [0, 1], row 0 at
// the bottom. Empty when it cannot be read.
cv::Mat3f readPhotoBottomUp(const std::string& path, int width, int height);

// Maps image pixels (row 0 at the bottom) to normalised device x and y and
// passes depth through as the camera projection gives it (near -1, far
// +1), so that GL_LESS keeps the nearest surface. An orthographic matrix
// with near -1 and far 1 would negate depth and show the far side.
glm::mat4 imageToDeviceKeepingDepth(int width, int height);

// One view to draw: GL's projection and model-view matrices.
struct GlView {
  glm::mat4 projection;
  glm::mat4 modelView;
};

// Draws geo's polygons, with their UVs where the mesh has them, textured by
// `texture` (RGB 8-bit, rows bottom-up), once per view at width x height.
// GL's context must be current at that size; its state is pushed and put
// back. Each image is RGBA float, row 0 at the bottom, alpha above 0.5
// where the geometry covers the pixel.
std::vector<cv::Mat4f> drawTexturedGeo(const rg::Geo& geo, const cv::Mat& texture,
                                       const std::vector<GlView>& views, int width, int height);

}  // namespace test
