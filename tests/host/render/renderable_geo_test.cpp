/*
 * Checks how RenderableGeoHandle turns a client's geometry into something drawable, and how
 * CachedBoundingBox derives a box from the same kind of client. Both take their data through
 * update(), which reads the geometry again only when a key has changed, so a test that swaps the
 * data must also change a hash. The drawing tests render a filled shape offscreen and read single
 * pixels: blue is the caller's colour, and other colours show what the handle or a texture
 * contributed.
 */
#include "host/render/renderable_geo.h"

#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

// One client serves both the geometry handle and the bounding box. Its answers stay fixed until a
// test assigns new ones, and reads counts calls to transformedGeo, which is how the tests detect a
// rebuild. Unset colors means the geometry brings no colours of its own.
class Client : public cn::render::RenderableGeoHandleI, public cn::render::CachedBoundingBoxI {
 public:
  DD::Image::Hash singleGeometryHash() override { return hash; }
  const rg::Geo& transformedGeo() override {
    ++reads;
    return geo;
  }
  boost::optional<std::vector<glm::vec4>> genPointColors() override { return colors; }
  DD::Image::Hash pointColorsHash() override { return colorsHash; }
  rg::Geo geo;
  DD::Image::Hash hash{1};
  DD::Image::Hash colorsHash{2};
  boost::optional<std::vector<glm::vec4>> colors;
  int reads = 0;
};

class RenderableGeoTest : public GlTest {
 protected:
  // Draws the handle filled with the square's camera and returns the pixels.
  cv::Mat drawFilled(const cn::render::RenderableGeoHandle& h) {
    // The camera matrix is multiplied onto the fixture's pixel projection, so object points become
    // image pixels first and clip coordinates second. At depth 10 with focal 400 one unit is 40
    // px, so the square covers x 280 to 360 and y 200 to 280. Both matrix stacks are popped again
    // so that repeated calls start from the same state.
    clear();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(cameraProjection()));
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glTranslatef(0, 0, -10);
    glColor4f(0, 0, 1, 1);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    h.drawGeo();
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glColor4f(1, 1, 1, 1);
    return pixels();
  }
};

TEST_F(RenderableGeoTest, ColoursPerPointWinOverTheCurrentColour) {
  Client c;
  c.geo = squareGeo();
  c.colors = std::vector<glm::vec4>(4, glm::vec4(1, 0, 0, 1));
  cn::render::RenderableGeoHandle h;
  h.update(c);
  EXPECT_TRUE(h.hasPredefinedColors());
  // The size counts five per face plus one per point: one face and four points give 9.
  EXPECT_EQ(h.geoSize(), 5u * 1 + 4);
  EXPECT_EQ(at(drawFilled(h), 320, 240), cv::Vec4b(255, 0, 0, 255));

  // A list of the wrong length is refused: the caller's colour is used.
  c.colors = std::vector<glm::vec4>(3, glm::vec4(1, 0, 0, 1));
  // The geometry key is unchanged, so without a new colour key update() would keep the red list
  // already built.
  c.colorsHash = DD::Image::Hash(3);
  h.update(c);
  EXPECT_FALSE(h.hasPredefinedColors());
  EXPECT_EQ(at(drawFilled(h), 320, 240), cv::Vec4b(0, 0, 255, 255));
}

TEST_F(RenderableGeoTest, RebuildsOnGeometryOrColourKeyAndAfterClear) {
  Client c;
  c.geo = squareGeo();
  cn::render::RenderableGeoHandle h;
  h.update(c);
  h.update(c);
  EXPECT_EQ(c.reads, 1);
  // A changed colour key alone is enough to read the geometry again, even though the geometry key
  // is the same.
  c.colorsHash = DD::Image::Hash(9);  // a new wireframe colour
  h.update(c);
  EXPECT_EQ(c.reads, 2);
  c.hash = DD::Image::Hash(10);
  h.update(c);
  EXPECT_EQ(c.reads, 3);
  h.clear();
  EXPECT_EQ(h.geoSize(), 0u);
  EXPECT_EQ(cv::countNonZero(drawFilled(h).reshape(1)), 0);
  h.update(c);  // same key: rebuilt after clear
  EXPECT_EQ(c.reads, 4);
  // reshape(1) counts channels, not pixels: a filled 80 x 80 square has blue and alpha set, about
  // 12,800 values, well above the limit.
  EXPECT_GT(cv::countNonZero(drawFilled(h).reshape(1)), 1000);
}

TEST_F(RenderableGeoTest, ShortFacesAreSkippedAndGeometryWithoutFacesDrawsNothing) {
  rg::MeshBuilder b;
  b.addPoint({-1, -1, 0}).addPoint({1, -1, 0}).addPoint({1, 1, 0});
  b.addFace({0, 1});
  b.addFace({2});
  rg::Geo g;
  g.addMesh(b.mesh());
  Client c;
  c.geo = g;
  cn::render::RenderableGeoHandle h;
  h.update(c);
  // Faces with two corners or one still count towards the size, 5 * 2 + 3 = 13, although they draw
  // nothing.
  EXPECT_EQ(h.geoSize(), 5u * 2 + 3);
  EXPECT_EQ(cv::countNonZero(drawFilled(h).reshape(1)), 0);

  Client pointsOnly;
  rg::MeshBuilder p;
  p.addPoint({0, 0, 0}).addPoint({1, 0, 0});
  pointsOnly.geo.addMesh(p.mesh());
  // Both clients start with the same default hashes, so the handle would take this one for
  // unchanged without a key of its own.
  pointsOnly.hash = DD::Image::Hash(99);
  h.update(pointsOnly);
  EXPECT_EQ(h.geoSize(), 2u);
}

TEST_F(RenderableGeoTest, FacesOfManyCornersAreFilledWhole) {
  rg::MeshBuilder b;
  std::vector<std::uint32_t> face;
  for (int i = 0; i < 6; ++i) {
    const float a = static_cast<float>(i) * 3.14159265f / 3.0f;
    b.addPoint({std::cos(a), std::sin(a), 0.0f});
    face.push_back(static_cast<std::uint32_t>(i));
  }
  b.addFace(face);
  Client c;
  c.geo.addMesh(b.mesh());
  cn::render::RenderableGeoHandle h;
  h.update(c);
  const cv::Mat px = drawFilled(h);
  EXPECT_EQ(at(px, 320, 240), cv::Vec4b(0, 0, 255, 255));
  // The hexagon has radius 1, or 40 px, so this row is filled from x 280 to 360: 350 lies inside
  // and 380 outside.
  EXPECT_EQ(at(px, 350, 240), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(at(px, 380, 240), cv::Vec4b(0, 0, 0, 0));
}

TEST_F(RenderableGeoTest, TextureCoordinatesOnlyFromMeshesWithUvs) {
  // A 2 x 1 texture: red for s < 0.5, blue above.
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  const float texels[6] = {1, 0, 0, 0, 0, 1};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 1, 0, GL_RGB, GL_FLOAT, texels);
  // Nearest filtering keeps the two texels from blending. The default minifying filter would also
  // need mipmaps, which this texture doesn't have.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glEnable(GL_TEXTURE_2D);

  const auto drawWith = [&](const rg::Geo& g) {
    Client c;
    c.geo = g;
    cn::render::RenderableGeoHandle h;
    h.update(c);
    glTexCoord2f(0.75f, 0.5f);  // what a corner without uvs keeps
    glColor4f(1, 1, 1, 1);
    const cv::Mat px = drawFilled(h);
    glColor4f(1, 1, 1, 1);
    return px;
  };
  rg::MeshBuilder plain;
  plain.addPoint({-1, -1, 0}).addPoint({1, -1, 0}).addPoint({1, 1, 0}).addPoint({-1, 1, 0});
  plain.addFace({0, 1, 2, 3});
  rg::Geo noUvs;
  noUvs.addMesh(plain.mesh());
  rg::MeshBuilder corners(noUvs.mesh(0), rg::MeshBuilder::COPY_GEOMETRY);
  corners.setUvsAttribute(rg::VERTEX_BASED, std::vector<glm::vec2>(4, glm::vec2(0.1f, 0.5f)));
  rg::Geo perCorner;
  perCorner.addMesh(corners.mesh());
  rg::MeshBuilder points(noUvs.mesh(0), rg::MeshBuilder::COPY_GEOMETRY);
  points.setUvsAttribute(rg::POINT_BASED, std::vector<glm::vec2>(4, glm::vec2(0.2f, 0.5f)));
  rg::Geo perPoint;
  perPoint.addMesh(points.mesh());

  // drawFilled sets the colour blue and the texture modulates it: only the
  // blue texel keeps it.
  EXPECT_EQ(at(drawWith(noUvs), 320, 240), cv::Vec4b(0, 0, 255, 255));
  // An s of 0.1 picks the red texel, and red times the blue colour is black. Alpha stays 255
  // because an RGB texture has none to contribute.
  EXPECT_EQ(at(drawWith(perCorner), 320, 240), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(at(drawWith(perPoint), 320, 240), cv::Vec4b(0, 0, 0, 255));
  // The fixture's SetUp doesn't reset texturing, so it is switched off here before another test
  // draws in the context.
  glDisable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &tex);
}

TEST(CachedBoundingBox, BoxOfThePointsRecomputedOnGeometryKeyOnly) {
  Client c;
  cn::render::CachedBoundingBox box;
  box.update(c);
  EXPECT_TRUE(box.boundingBox().empty());

  rg::MeshBuilder one;
  one.addPoint({1, 2, 3});
  c.geo.addMesh(one.mesh());
  c.hash = DD::Image::Hash(2);
  box.update(c);
  EXPECT_EQ(box.boundingBox().min(), DD::Image::Vector3(1, 2, 3));
  EXPECT_EQ(box.boundingBox().max(), DD::Image::Vector3(1, 2, 3));

  c.geo = cubeGeo();
  box.update(c);  // same key: the old box stays
  EXPECT_EQ(box.boundingBox().max(), DD::Image::Vector3(1, 2, 3));
  c.hash = DD::Image::Hash(3);
  c.colorsHash = DD::Image::Hash(77);
  box.update(c);
  EXPECT_EQ(box.boundingBox().min(), DD::Image::Vector3(-1, -1, -1));
  EXPECT_EQ(box.boundingBox().max(), DD::Image::Vector3(1, 1, 1));
}

}  // namespace
}  // namespace rendertest
