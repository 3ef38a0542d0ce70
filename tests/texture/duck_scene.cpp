#include "tests/texture/duck_scene.h"

#include <GL/gl.h>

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

const char* const kDuckModel = "/usr/share/assimp/models/Collada/duck.dae";
const char* const kDuckTexture = "/usr/share/assimp/models/Collada/duckCM.tga";
const char* const kDuckPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

namespace {

// An uncompressed 24-bit TGA as RGB, rows bottom-up as GL wants them.
cv::Mat readTga(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[18];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  const int type = header[2], w = header[12] | header[13] << 8, h = header[14] | header[15] << 8;
  if (type != 2 || header[16] != 24 || w <= 0 || h <= 0) return {};
  in.seekg(18 + header[0]);
  cv::Mat bgr(h, w, CV_8UC3);
  if (!in.read(reinterpret_cast<char*>(bgr.data), static_cast<std::streamsize>(bgr.total() * 3))) return {};
  if (header[17] & 0x20) cv::flip(bgr, bgr, 0);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

}  // namespace

cv::Mat3f textureAtBakeTexels(const cv::Mat& texture) {
  cv::Mat3f f;
  texture.convertTo(f, CV_32FC3, 1.0 / 255.0);
  cv::Mat3f shifted;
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
  s.texture = readTga(kDuckTexture);
  cv::Mat photo = cv::imread(kDuckPhoto, cv::IMREAD_COLOR);
  if (s.texture.empty() || photo.empty()) {
    s.why = "duck texture or photograph missing";
    return s;
  }
  cv::resize(photo, photo, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
  cv::flip(photo, photo, 0);  // row 0 at the bottom
  cv::Mat3f photoF;
  photo.convertTo(photoF, CV_32FC3, 1.0 / 255.0);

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
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, s.texture.cols, s.texture.rows, 0, GL_RGB,
               GL_UNSIGNED_BYTE, s.texture.data);
  const float focal = 1.1f * static_cast<float>(width);
  const float distance = 2.2f * radius * 1.1f * static_cast<float>(width) / static_cast<float>(height);
  // Image position s lands on window coordinate s + 0.5: pixel c is centred
  // on position c, as the bake samples.
  const glm::mat4 toWindow =
      glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f / width - 1.0f, 1.0f / height - 1.0f, 0.0f)),
                 glm::vec3(2.0f / width, 2.0f / height, 1.0f));
  for (int i = 0; i < cameras; ++i) {
    const float azimuth = glm::radians(45.0f * static_cast<float>(i) + 10.0f);
    const float elevation = glm::radians(i % 2 == 0 ? 25.0f : -15.0f);
    const glm::vec3 eye = centre + distance * glm::vec3(std::cos(elevation) * std::sin(azimuth),
                                                        std::sin(elevation),
                                                        std::cos(elevation) * std::cos(azimuth));
    const glm::mat4 view = glm::lookAt(eye, centre, glm::vec3(0, 1, 0));
    const glm::mat4 projection =
        test::pixelProjection(focal, 0.5f * (width - 1), 0.5f * (height - 1), 0.05f * distance, 4.0f * distance);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glMatrixMode(GL_PROJECTION);
    const glm::mat4 p = toWindow * projection;
    glLoadMatrixf(&p[0][0]);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(&view[0][0]);
    glColor4f(1, 1, 1, 1);
    for (std::size_t m = 0; m < s.geo.meshesCount(); ++m) {
      const rg::Mesh& mesh = s.geo.mesh(m);
      const bool uvs = mesh.uvsAttribute() != rg::NOT_PRESENTED;
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        const std::size_t n = mesh.faceVertices(f).size();
        glBegin(GL_POLYGON);
        for (std::size_t k = 0; k < n; ++k) {
          if (uvs) {
            const glm::vec2 uv = mesh.uv(f, k);
            glTexCoord2f(uv.x, uv.y);
          }
          const glm::vec3& q = mesh.point(mesh.facePoint(f, k));
          glVertex3f(q.x, q.y, q.z);
        }
        glEnd();
      }
    }
    glFinish();
    cv::Mat rgba(height, width, CV_32FC4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, rgba.data);
    cv::Mat_<cv::Vec4f> frame(height, width);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const cv::Vec4f c = rgba.at<cv::Vec4f>(y, x);
        const cv::Vec3f b = photoF(y, x);
        frame(y, x) = c[3] > 0.5f ? cv::Vec4f(c[0], c[1], c[2], 1.0f) : cv::Vec4f(b[0], b[1], b[2], 1.0f);
      }
    s.frames.push_back(frame);
    s.views.push_back(view);
    s.projections.push_back(projection);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &tex);
  glPopAttrib();
  s.ok = true;
  return s;
}

}  // namespace texturetest
