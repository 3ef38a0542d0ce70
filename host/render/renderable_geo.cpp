/*
 * Draws polygon geometry through fixed-function OpenGL, keeping it as a display list where GL can
 * supply one, and derives a bounding box from the same kind of input. emitPolygons makes the GL
 * calls; RenderableGeo records them into a list at construction or repeats them on each draw. The
 * two StateWatcher subclasses rebuild only when their hash key changes, so update() has to run
 * before drawGeo() or boundingBox() is used.
 */
#include "host/render/renderable_geo.h"

#include <GL/gl.h>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace cn::render {

void emitPolygons(const rg::Geo& geo, const std::vector<glm::vec4>* colors) {
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    const bool hasUvs = mesh.uvsAttribute() != rg::NOT_PRESENTED;
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
      const auto corners = mesh.faceVertices(f);
      const auto first = corners.begin();
      const std::size_t n = static_cast<std::size_t>(corners.end() - first);
      if (n < 3) continue;
      const auto at = [&](std::size_t k) { return first[static_cast<std::ptrdiff_t>(k)]; };
      const glm::vec3& p0 = *at(0).point;
      // Thirds of the corner count spread the three samples round the face: a triangle uses
      // corners 0, 1, 2, a quad 0, 1, 3 and a hexagon 0, 2, 4.
      const glm::vec3& p1 = *at(n / 3).point;
      const glm::vec3& p2 = *at(n - n / 3).point;
      const glm::vec3 normal = glm::normalize(glm::cross(p1 - p0, p2 - p0));
      glBegin(GL_POLYGON);
      for (std::size_t k = 0; k < n; ++k) {
        const auto corner = at(k);
        glNormal3fv(glm::value_ptr(normal));
        if (colors) {
          // The colour list runs across all meshes, so the point index within mesh m is first
          // turned into a flat one.
          glColor4fv(glm::value_ptr((*colors)[geo.flatPointIdx(m, mesh.facePoint(f, k))]));
        } else if (hasUvs && corner.uv) {
          glTexCoord2fv(glm::value_ptr(*corner.uv));
        }
        glVertex3fv(glm::value_ptr(*corner.point));
      }
      glEnd();
    }
  }
}

RenderableGeo::RenderableGeo(const rg::Geo& geo, const Colors& colors) : m_list(glGenLists(1)) {
  if (m_list != 0) {
    glNewList(m_list, GL_COMPILE);
    emitPolygons(geo, colors ? &*colors : nullptr);
    glEndList();
  } else {
    m_geo = geo;
    m_colors = colors;
  }
}

RenderableGeo::~RenderableGeo() {
  if (m_list != 0) glDeleteLists(m_list, 1);
}

void RenderableGeo::drawPolygons() const {
  if (m_list != 0) {
    glCallList(m_list);
  } else {
    emitPolygons(m_geo, m_colors ? &*m_colors : nullptr);
  }
}

void RenderableGeoHandle::makeUpdating(RenderableGeoHandleI& client) {
  m_pieces.clear();
  m_size = 0;
  m_predefinedColors = false;
  const rg::Geo& geo = client.transformedGeo();
  RenderableGeo::Colors colors = client.genPointColors();
  // emitPolygons indexes the list without a bounds check, so a list of another length must not
  // reach it.
  if (colors && colors->size() != geo.pointsCount()) colors.reset();
  m_pieces.push_back(std::make_shared<RenderableGeo>(geo, colors));
  // A cube of 6 quads and 8 points counts 5 * 6 + 8 = 38.
  m_size = 5 * geo.facesCount() + geo.pointsCount();
  m_predefinedColors = static_cast<bool>(colors);
}

DD::Image::Hash RenderableGeoHandle::createState(RenderableGeoHandleI& client) const {
  const DD::Image::Hash colorsHash = client.pointColorsHash();
  DD::Image::Hash hash = client.singleGeometryHash();
  hash.append(colorsHash);
  return hash;
}

void RenderableGeoHandle::drawGeo() const {
  for (const auto& piece : m_pieces) piece->drawPolygons();
}

void RenderableGeoHandle::clear() {
  m_pieces.clear();
  m_size = 0;
  m_predefinedColors = false;
  clearState();
}

void CachedBoundingBox::makeUpdating(CachedBoundingBoxI& client) {
  // Starts from an empty box, as expand() only grows it and the old extent would otherwise remain.
  m_box = DD::Image::Box3();
  const rg::Geo& geo = client.transformedGeo();
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
    const glm::vec3& p = *it;
    m_box.expand(DD::Image::Vector3(p.x, p.y, p.z));
  }
}

DD::Image::Hash CachedBoundingBox::createState(CachedBoundingBoxI& client) const {
  return client.singleGeometryHash();
}

}  // namespace cn::render
