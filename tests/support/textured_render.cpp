/*
 * Loads a texture and a photograph into bottom-up RGB images and draws textured geometry with
 * fixed-function GL, reading each view back as a float image. Both loaders return an empty matrix
 * on failure, which callers need to check before using the pixels. drawTexturedGeo uploads the
 * texture once, then clears, draws and reads back for each view in turn.
 */
#include "tests/support/textured_render.h"

#include <GL/gl.h>

#include <fstream>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace test {

const char* const kDuckModel = "/usr/share/assimp/models/Collada/duck.dae";
const char* const kDuckTexture = "/usr/share/assimp/models/Collada/duckCM.tga";
const char* const kDuckPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// The scale acts before the translation: for width 1920, x 0 goes to -1, 960 to 0 and 1920 to 1.
glm::mat4 imageToDeviceKeepingDepth(int width, int height) {
  return glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, -1.0f, 0.0f)),
                    glm::vec3(2.0f / float(width), 2.0f / float(height), 1.0f));
}

cv::Mat readTgaRgb(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[18];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  // The sizes are stored low byte first, so bytes 128 and 7 make 128 + 7 * 256 = 1920.
  const int type = header[2], w = header[12] | header[13] << 8, h = header[14] | header[15] << 8;
  if (type != 2 || header[16] != 24 || w <= 0 || h <= 0) return {};
  // The first header byte gives the length of an optional ID field that sits between the header
  // and the pixels.
  in.seekg(18 + header[0]);
  cv::Mat bgr(h, w, CV_8UC3);
  // A newly created matrix has no gaps between rows, so one read fills it; a truncated file fails
  // here and gives an empty result.
  if (!in.read(reinterpret_cast<char*>(bgr.data), static_cast<std::streamsize>(bgr.total() * 3))) return {};
  if (header[17] & 0x20) cv::flip(bgr, bgr, 0);  // stored top-down
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

cv::Mat3f readPhotoBottomUp(const std::string& path, int width, int height) {
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  if (photo.empty()) return {};
  cv::resize(photo, photo, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
  cv::flip(photo, photo, 0);  // row 0 at the bottom
  cv::Mat3f photoF;
  photo.convertTo(photoF, CV_32FC3, 1.0 / 255.0);
  return photoF;
}

std::vector<cv::Mat4f> drawTexturedGeo(const rg::Geo& geo, const cv::Mat& texture,
                                       const std::vector<GlView>& views, int width, int height) {
  std::vector<cv::Mat4f> images;
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // Rows of 3-byte texels are packed without padding. GL's default alignment of 4 would skew
  // textures whose row length is not a multiple of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The default minifying filter needs mipmaps, and with only level 0 uploaded the texture would
  // be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, texture.cols, texture.rows, 0, GL_RGB, GL_UNSIGNED_BYTE,
               texture.data);
  for (const GlView& view : views) {
    glViewport(0, 0, width, height);
    // Alpha starts at 0 and covered pixels get 1: the RGB texture has no alpha, so GL_REPLACE
    // passes on the alpha set by glColor4f. This is what separates geometry from background.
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
    glLoadMatrixf(&view.projection[0][0]);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(&view.modelView[0][0]);
    glColor4f(1, 1, 1, 1);
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
      const rg::Mesh& mesh = geo.mesh(m);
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
    // Allocated inside the loop because copying a cv::Mat shares its pixels; a single buffer would
    // leave every entry showing the last view.
    cv::Mat4f rgba(height, width);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, rgba.data);
    images.push_back(rgba);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  glDeleteTextures(1, &tex);
  glPopAttrib();
  return images;
}

}  // namespace test
