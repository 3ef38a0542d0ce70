/*
 * Draws every triangle in a flat colour that encodes its face number, lets the depth test pick the
 * nearest one per pixel, then reads the pixels back and decodes them into ids. GL state is pushed
 * before the first change and popped after the read.
 */
#include "tests/components/support/gl_face_ids.h"

// Has to precede the GL headers, or glext.h won't declare glBindFramebuffer.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include "core/geo/geo.h"

namespace ot::components::test {

std::vector<std::uint32_t> glFaceIds(const rg::Geo& geo, int size, const glm::mat4& toClip,
                                     bool culling) {
  // Unshared corners, each carrying its triangle's colour.
  std::vector<glm::vec3> corners;
  std::vector<std::uint8_t> colours;
  for (std::size_t m = 0, f = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    for (std::size_t local = 0; local < mesh.facesCount(); ++local, ++f) {
      // Face 299 becomes 300, stored as bytes 44, 1, 0 and read back as 44 + 1 * 256.
      const std::uint32_t c = static_cast<std::uint32_t>(f + 1);
      for (const std::uint32_t i : mesh.face(local)) {
        corners.push_back(mesh.point(i));
        colours.insert(colours.end(), {std::uint8_t(c & 0xff), std::uint8_t((c >> 8) & 0xff),
                                       std::uint8_t((c >> 16) & 0xff), 255});
      }
    }
  }
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, size, size);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadMatrixf(&toClip[0][0]);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // Lighting, blending, dithering or texturing could change a colour byte and so turn one face's
  // id into another's.
  glDisable(GL_LIGHTING);
  glDisable(GL_BLEND);
  glDisable(GL_DITHER);
  glDisable(GL_TEXTURE_2D);
  glShadeModel(GL_FLAT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  if (culling) {
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
  } else {
    glDisable(GL_CULL_FACE);
  }
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, corners.data());
  glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours.data());
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(corners.size()));
  std::vector<std::uint8_t> rgba(std::size_t(size) * std::size_t(size) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // The attribute stack doesn't hold the matrices themselves, so both are popped by hand;
  // glPopAttrib then restores the matrix mode.
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopClientAttrib();
  glPopAttrib();
  std::vector<std::uint32_t> ids(std::size_t(size) * std::size_t(size));
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = std::uint32_t(rgba[4 * i]) | std::uint32_t(rgba[4 * i + 1]) << 8 |
             std::uint32_t(rgba[4 * i + 2]) << 16;
  return ids;
}

}  // namespace ot::components::test
