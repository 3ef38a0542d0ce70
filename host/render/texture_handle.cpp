#include "host/render/texture_handle.h"

#include <GL/gl.h>

#include <opencv2/core.hpp>

namespace cn::render {

TextureHandle::TextureHandle(const boost::shared_ptr<TextureHandleI>& client) : m_client(client) {}

TextureHandle::~TextureHandle() {
  if (m_name) {
    const GLuint name = *m_name;
    glDeleteTextures(1, &name);
  }
}

void TextureHandle::update() {
  if (!m_client) return;
  const DD::Image::Hash hash = m_client->textureHash();
  if (m_lastHash && *m_lastHash == hash) return;
  cv::Mat image = m_client->textureImage();  // may throw: the hash stays unstored
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (image.empty() || image.type() != CV_32FC3 || image.cols > maxSize || image.rows > maxSize) {
    // Not uploadable; the same hash will not make it so, so it is not
    // fetched again until the hash changes.
    m_lastHash = hash;
    return;
  }
  if (!image.isContinuous()) image = image.clone();
  if (!m_name) {
    GLuint name = 0;
    glGenTextures(1, &name);
    m_name = name;
  }
  glBindTexture(GL_TEXTURE_2D, *m_name);
  // Rows of 3 floats per pixel are always 4-byte aligned; say so explicitly
  // in case the context's unpack alignment was changed.
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, image.cols, image.rows, 0, GL_RGB, GL_FLOAT, image.ptr());
  glPopClientAttrib();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  m_lastHash = hash;
}

}  // namespace cn::render
