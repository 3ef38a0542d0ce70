/*
 * Loads the duck, draws it with GL from cameras circling it and lays each drawing over a
 * photograph, which gives frames whose true texture is known. The model, images and GL context
 * come first; a failure there returns early with ok still false and the reason in why, so check ok
 * before using the other members. A second function resamples the source texture onto the bake's
 * texel grid for comparison.
 */
#include "tests/texture/duck_scene.h"

#include <cmath>
#include <fstream>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/geo_transforms.h"
#include "ndk/testing/GlContext.h"
#include "rig/scene_loader.h"
#include "tests/support/scenes.h"

namespace texturetest {

cv::Mat3f textureAtBakeTexels(const cv::Mat& texture) {
  cv::Mat3f f;
  texture.convertTo(f, CV_32FC3, 1.0 / 255.0);
  cv::Mat3f shifted;
  // With WARP_INVERSE_MAP the matrix takes output to source positions, so output x reads source x
  // - 0.5. Along a row, output texel 0 averages source texels -1 and 0, and BORDER_WRAP takes -1
  // from the opposite edge.
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -0.5, 0, 1, -0.5);
  cv::warpAffine(f, shifted, shift, f.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_WRAP);
  return shifted;
}

DuckScene makeDuckScene(int width, int height, int cameras) {
  DuckScene s;
  rrg::SceneLoader loader;
  std::string error;
  if (!loader.loadScene(kDuckModel, &error, true)) {
    s.why = "duck not readable: " + error;
    return s;
  }
  s.geo = loader.getRedGeo().transformed();
  s.texture = test::readTgaRgb(kDuckTexture);
  const cv::Mat3f photoF = test::readPhotoBottomUp(kDuckPhoto, width, height);
  if (s.texture.empty() || photoF.empty()) {
    s.why = "duck texture or photograph missing";
    return s;
  }

  glm::vec3 lo(1e30f), hi(-1e30f);
  for (auto it = s.geo.pBegin(); it != s.geo.pEnd(); ++it) {
    lo = glm::min(lo, *it);
    hi = glm::max(hi, *it);
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float radius = 0.5f * glm::length(hi - lo);

  auto* gl = ndk::testing::GlContext::instance(&s.why);
  if (!gl || !gl->makeCurrent(width, height)) {
    if (s.why.empty()) s.why = "no GL context";
    return s;
  }
  const float focal = 1.1f * static_cast<float>(width);
  // Chosen so that the bounding sphere's diameter spans height / 1.1 at the centre's depth: at
  // 2400 x 1800 the focal length is 2640, the distance 3.23 radii and the span 1636 of 1800 rows.
  const float distance = 2.2f * radius * 1.1f * static_cast<float>(width) / static_cast<float>(height);
  // Image position s lands on window coordinate s + 0.5: pixel c is centred
  // on position c, as the bake samples.
  const glm::mat4 toWindow =
      glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f / width - 1.0f, 1.0f / height - 1.0f, 0.0f)),
                 glm::vec3(2.0f / width, 2.0f / height, 1.0f));
  for (int i = 0; i < cameras; ++i) {
    // A ninth camera would repeat the first: 370 degrees is 10 again, and index 8 is even too.
    const float azimuth = glm::radians(45.0f * static_cast<float>(i) + 10.0f);
    const float elevation = glm::radians(i % 2 == 0 ? 25.0f : -15.0f);
    const glm::vec3 eye = centre + distance * glm::vec3(std::cos(elevation) * std::sin(azimuth),
                                                        std::sin(elevation),
                                                        std::cos(elevation) * std::cos(azimuth));
    const glm::mat4 view = glm::lookAt(eye, centre, glm::vec3(0, 1, 0));
    const glm::mat4 projection =
        test::pixelProjection(focal, 0.5f * (width - 1), 0.5f * (height - 1), 0.05f * distance, 4.0f * distance);
    s.views.push_back(view);
    s.projections.push_back(projection);
  }
  // One view at a time: a frame's float read-back is as large as the
  // frame itself.
  for (std::size_t i = 0; i < s.views.size(); ++i) {
    const cv::Mat4f rgba =
        test::drawTexturedGeo(s.geo, s.texture, {{toWindow * s.projections[i], s.views[i]}}, width, height).front();
    // Allocated anew for each view, since push_back copies only the header: a buffer shared by the
    // views would leave every frame showing the last one.
    cv::Mat_<cv::Vec4f> frame(height, width);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const cv::Vec4f c = rgba(y, x);
        const cv::Vec3f b = photoF(y, x);
        frame(y, x) = c[3] > 0.5f ? cv::Vec4f(c[0], c[1], c[2], 1.0f) : cv::Vec4f(b[0], b[1], b[2], 1.0f);
      }
    s.frames.push_back(frame);
  }
  s.ok = true;
  return s;
}

}  // namespace texturetest
