#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/optional.hpp>
#include <glm/vec4.hpp>

#include "core/geo/geo.h"
#include "host/render/state_watcher.h"
#include "ndk/Box.h"
#include "ndk/Hash.h"

namespace cn::render {

// One geometry compiled into a GL display list of flat-shaded polygons.
// Each face with at least three corners is one GL_POLYGON with one normal,
// from corners 0, n/3 and n - n/3 (the mesh's own normals are not used);
// each corner gets, before its position, either its point's RGBA colour
// (when colours are given) or its uv (when the mesh has uvs). Colours, when
// given, hold one entry per flat point of the geometry. When GL gives no
// list name, the object keeps copies and draws them immediately instead.
// Built, drawn and destroyed with the same GL context current.
class RenderableGeo {
 public:
  using Colors = boost::optional<std::vector<glm::vec4>>;

  RenderableGeo(const rg::Geo& geo, const Colors& colors);
  ~RenderableGeo();
  RenderableGeo(const RenderableGeo&) = delete;
  RenderableGeo& operator=(const RenderableGeo&) = delete;

  // Draws with the caller's colour, polygon mode, matrices and texture.
  void drawPolygons() const;
  unsigned int listName() const { return m_list; }

 private:
  unsigned int m_list = 0;
  rg::Geo m_geo;
  Colors m_colors;
};

// The polygon calls of RenderableGeo, immediate: colours (when given) win
// over uvs. Exposed for drawing without a list.
void emitPolygons(const rg::Geo& geo, const std::vector<glm::vec4>* colors);

class RenderableGeoHandleI {
 public:
  virtual DD::Image::Hash singleGeometryHash() = 0;
  virtual const rg::Geo& transformedGeo() = 0;
  // Per-point RGBA colours in flat point order, or none.
  virtual boost::optional<std::vector<glm::vec4>> genPointColors() = 0;
  // Hash of everything the colours depend on.
  virtual DD::Image::Hash pointColorsHash() = 0;
  virtual ~RenderableGeoHandleI() = default;
};

// The geometry to draw, rebuilt when the geometry hash or the colour hash
// changes. A colour list whose length is not the geometry's point count is
// refused: the geometry is then drawn in the caller's colour.
class RenderableGeoHandle : public StateWatcher<DD::Image::Hash, RenderableGeoHandleI&> {
 public:
  RenderableGeoHandle() = default;
  ~RenderableGeoHandle() override = default;

  void drawGeo() const;
  // 5 per face plus 1 per point of the last built geometry.
  std::size_t geoSize() const { return m_size; }
  // Whether the last build drew with per-point colours.
  bool hasPredefinedColors() const { return m_predefinedColors; }
  // Drops the pieces and the stored key: nothing is drawn until the next
  // update, which rebuilds.
  void clear();

 protected:
  void makeUpdating(RenderableGeoHandleI& client) override;
  DD::Image::Hash createState(RenderableGeoHandleI& client) const override;

 private:
  std::vector<std::shared_ptr<RenderableGeo>> m_pieces;
  std::size_t m_size = 0;
  bool m_predefinedColors = false;
};

class CachedBoundingBoxI {
 public:
  virtual DD::Image::Hash singleGeometryHash() = 0;
  virtual const rg::Geo& transformedGeo() = 0;
  virtual ~CachedBoundingBoxI() = default;
};

// The axis-aligned box of the geometry's points, recomputed when the
// geometry hash changes. Empty (minimum x > maximum x) without points.
class CachedBoundingBox : public StateWatcher<DD::Image::Hash, CachedBoundingBoxI&> {
 public:
  const DD::Image::Box3& boundingBox() const { return m_box; }

 protected:
  void makeUpdating(CachedBoundingBoxI& client) override;
  DD::Image::Hash createState(CachedBoundingBoxI& client) const override;

 private:
  DD::Image::Box3 m_box;
};

}  // namespace cn::render
