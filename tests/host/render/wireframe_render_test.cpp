/*
 * Checks the wireframe drawing from its arithmetic up to the rendered pixels. The plain tests
 * compare motion blur sample times, copy alphas and the adaptive opacity factor with tables. The
 * fixture tests draw a cube or a square through draw(), which wraps the geometry in a GeoClient
 * and hands it to render(), then read the image back and measure the lines at positions worked out
 * from the camera. GlSnapshot is taken before and after some draws to show that the GL state comes
 * back unchanged. Channel 0 of the pixels is red and channel 1 is green.
 */
#include "host/render/wireframe_render.h"

#include <cmath>

#include "host/render/renderable_geo.h"
#include "host/render/wireframe_density_handle.h"
#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

using cn::render::MotionBlurLayout;
using cn::render::MotionBlurParams;
using cn::render::WireframeRenderingParams;

TEST(MotionBlurLayout, SampleTimesAndAlphasOfTheShutterModes) {
  struct Case {
    const char* name;
    int mode;
    float shutter;
    float custom;
    std::vector<float> previous;
    std::vector<float> next;
  };
  // Times are fractions of a frame, outermost sample first. Centered with shutter 0.5 and 8
  // samples puts 4 on each side, in steps of 0.25 / 4 = 0.0625. Start and end put all 8 on one
  // side, in steps of 0.5 / 8 = 0.0625. With the custom offset 0.75 the outermost time is 0.75 +
  // 0.5 / 2 = 1.0, and the samples come down to 0.125 in steps of 0.125.
  const Case cases[] = {
      {"centered",
       MotionBlurParams::Centered,
       0.5f,
       0.0f,
       {-0.25f, -0.1875f, -0.125f, -0.0625f},
       {0.25f, 0.1875f, 0.125f, 0.0625f}},
      {"start",
       MotionBlurParams::Start,
       0.5f,
       0.0f,
       {},
       {0.5f, 0.4375f, 0.375f, 0.3125f, 0.25f, 0.1875f, 0.125f, 0.0625f}},
      {"end",
       MotionBlurParams::End,
       0.5f,
       0.0f,
       {-0.5f, -0.4375f, -0.375f, -0.3125f, -0.25f, -0.1875f, -0.125f, -0.0625f},
       {}},
      {"custom 0.75",
       MotionBlurParams::Custom,
       0.5f,
       0.75f,
       {},
       {1.0f, 0.875f, 0.75f, 0.625f, 0.5f, 0.375f, 0.25f, 0.125f}},
      {"shutter 2 centered",
       MotionBlurParams::Centered,
       2.0f,
       0.0f,
       {-1.0f, -0.75f, -0.5f, -0.25f},
       {1.0f, 0.75f, 0.5f, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionBlurParams p;
    p.enabled = true;
    p.samples = 8;
    p.shutter = c.shutter;
    p.shutterOffset = c.mode;
    p.customOffset = c.custom;
    const MotionBlurLayout l = cn::render::motionBlurLayout(p);
    ASSERT_TRUE(l.active);
    const auto prev = l.previousOffsets();
    const auto next = l.nextOffsets();
    // The sizes have to agree before the loops below index both lists.
    ASSERT_EQ(prev.size(), c.previous.size());
    ASSERT_EQ(next.size(), c.next.size());
    for (std::size_t i = 0; i < prev.size(); ++i) EXPECT_FLOAT_EQ(prev[i], c.previous[i]) << i;
    for (std::size_t i = 0; i < next.size(); ++i) EXPECT_FLOAT_EQ(next[i], c.next[i]) << i;
    // The alpha depends on how many copies lie on the side: 4 copies give 1.5 / 5 = 0.3, and 8
    // give 1.5 / 9, about 0.167. A side without copies has no alpha to check.
    if (!prev.empty())
      EXPECT_FLOAT_EQ(MotionBlurLayout::alphaFactor(l.previousCount),
                      1.5f / (1.0f + static_cast<float>(prev.size())));
  }
  EXPECT_FLOAT_EQ(MotionBlurLayout::alphaFactor(4), 1.5f / 5.0f);
  EXPECT_FLOAT_EQ(MotionBlurLayout::alphaFactor(8), 1.5f / 9.0f);
}

TEST(MotionBlurLayout, NothingIsDrawnWithoutBlur) {
  // Default parameters have the blur switched off. The cases after it switch it on and each spoil
  // one other value, so that each condition is seen to stop the blur by itself.
  MotionBlurParams off;
  EXPECT_FALSE(cn::render::motionBlurLayout(off).active);
  MotionBlurParams one;
  one.enabled = true;
  one.samples = 1;
  EXPECT_FALSE(cn::render::motionBlurLayout(one).active);
  MotionBlurParams closed;
  closed.enabled = true;
  closed.shutter = 0.0f;
  EXPECT_FALSE(cn::render::motionBlurLayout(closed).active);
  // NaN makes ordered comparisons false, so a plain range check could let it through into the
  // sample times.
  MotionBlurParams nan;
  nan.enabled = true;
  nan.shutterOffset = MotionBlurParams::Custom;
  nan.customOffset = std::nanf("");
  EXPECT_FALSE(cn::render::motionBlurLayout(nan).active);
}

TEST(AdaptiveOpacity, FactorFollowsDensityOverZoom) {
  // The factor is 0.4 - 0.2 * log2(density / zoom), held between 0.2 and 1. A ratio of 0.25 gives
  // 0.4 + 0.4 = 0.8. A ratio of 4 would give 0 and is held at 0.2, while 1 / 8 gives 0.4 + 0.6 =
  // 1.
  const struct {
    double density, zoom, factor;
  } cases[] = {
      {1.0, 1.0, 0.4},
      {2.0, 2.0, 0.4},
      {2.0, 1.0, 0.2},
      {4.0, 1.0, 0.2},
      {0.5, 1.0, 0.6},
      {0.25, 1.0, 0.8},
      {1.0, 8.0, 1.0},
      {1.5, 1.0, 0.4 - 0.2 * std::log2(1.5)},
      // Nothing on screen or no zoom: the colour's own alpha, never infinite.
      {0.0, 1.0, 1.0},
      {1.0, 0.0, 1.0},
      {std::nan(""), 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.density << " / " << c.zoom);
    EXPECT_NEAR(cn::render::adaptiveOpacityFactor(c.density, c.zoom), c.factor, 1e-12);
  }
}

// Supplies a RenderableGeoHandle with one fixed geometry under a constant hash. To change the
// geometry of a client already in use, change the hash along with it.
class GeoClient : public cn::render::RenderableGeoHandleI {
 public:
  explicit GeoClient(rg::Geo g) : geo(std::move(g)) {}
  DD::Image::Hash singleGeometryHash() override { return hash; }
  const rg::Geo& transformedGeo() override { return geo; }
  boost::optional<std::vector<glm::vec4>> genPointColors() override { return colors; }
  DD::Image::Hash pointColorsHash() override { return DD::Image::Hash(7); }
  rg::Geo geo;
  DD::Image::Hash hash{1};
  // Starts without a value, and the tests here leave it so: no point colours are supplied.
  boost::optional<std::vector<glm::vec4>> colors;
};

// The part of the GL state that a draw has to give back. Only what is listed here is compared, so
// when the renderer starts to touch another state, add it both as a field and in read().
struct GlSnapshot {
  GLboolean blend, lighting, cull, depth, stencil, texture, light0, lineSmooth;
  GLint polygonMode[2], matrixMode, depthFunc;
  GLfloat color[4], modelview[16], projection[16];
  GLboolean depthMask, colorMask[4];

  static GlSnapshot read() {
    GlSnapshot s{};
    s.blend = glIsEnabled(GL_BLEND);
    s.lighting = glIsEnabled(GL_LIGHTING);
    s.cull = glIsEnabled(GL_CULL_FACE);
    s.depth = glIsEnabled(GL_DEPTH_TEST);
    s.stencil = glIsEnabled(GL_STENCIL_TEST);
    s.texture = glIsEnabled(GL_TEXTURE_2D);
    s.light0 = glIsEnabled(GL_LIGHT0);
    s.lineSmooth = glIsEnabled(GL_LINE_SMOOTH);
    glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
    glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
    glGetFloatv(GL_CURRENT_COLOR, s.color);
    glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &s.depthMask);
    glGetBooleanv(GL_COLOR_WRITEMASK, s.colorMask);
    return s;
  }
  bool operator==(const GlSnapshot& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};

class WireframeRender : public GlTest {
 protected:
  void draw(const rg::Geo& geo, const glm::mat4& model, const WireframeRenderingParams& params,
            const MotionBlurParams& blur = {}, const glm::mat4* prev = nullptr,
            const glm::mat4* next = nullptr, unsigned texture = 0) {
    GeoClient client(geo);
    cn::render::RenderableGeoHandle handle;
    handle.update(client);
    // This handle is never updated and so has no density to give. It suits parameters with
    // adaptive opacity off; a test that needs the density updates its own handle and calls
    // render() itself.
    cn::render::WireframeDensityHandle density(false);
    // A null prev or next falls back to the current model matrix, which means no motion on that
    // side.
    cn::render::render(viewer, handle, density, view, projection, prev ? *prev : model, model,
                       next ? *next : model, params, texture, blur);
  }
  // A flat, opaque green without lighting or adaptive opacity, so that a fully covered line pixel
  // reads 255 in channel 1 and expected alphas can be checked as fractions of 255.
  static WireframeRenderingParams plainGreen() {
    WireframeRenderingParams p(false);
    p.color = glm::vec4(0, 1, 0, 1);
    p.lit = false;
    p.adaptiveOpacity = false;
    return p;
  }
  glm::mat4 view{1.0f};
  glm::mat4 projection = cameraProjection();
};

TEST_F(WireframeRender, VisibleEdgesAreDrawnHiddenOnesAreNot) {
  const rg::Geo cube = cubeGeo();
  // Turned so that three faces show; the corner (-1, -1, -1) sits behind.
  const glm::mat4 model = glm::rotate(
      glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)), 0.5f, glm::vec3(1, 0, 0)),
      0.6f, glm::vec3(0, 1, 0));
  for (bool culling : {true, false}) {
    SCOPED_TRACE(culling ? "culling" : "no culling");
    clear();
    const GlSnapshot before = GlSnapshot::read();
    WireframeRenderingParams p = plainGreen();
    p.backFaceCulling = culling;
    draw(cube, model, p);
    EXPECT_TRUE(GlSnapshot::read() == before) << "GL state changed by the draw";
    const cv::Mat px = pixels();
    const auto mid = [&](glm::vec3 a, glm::vec3 b) {
      return project(projection, view, model, (a + b) * 0.5f);
    };
    // Which corner is hidden: the one farthest from the camera.
    glm::vec3 hidden(0.0f);
    float farthest = 1e9f;
    for (int i = 0; i < 8; ++i) {
      // The three low bits of i pick the signs of x, y and z: 0 is (-1, -1, -1) and 5 is (1, -1,
      // 1).
      const glm::vec3 c((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
      const float z = (model * glm::vec4(c, 1.0f)).z;
      // The view is the identity and the camera looks along negative z, so the smallest z is the
      // farthest corner.
      if (z < farthest) farthest = z, hidden = c;
    }
    // The cube is centred on its origin, so negating the hidden corner gives the one diagonally
    // opposite, which is nearest to the camera.
    const glm::vec3 front = -hidden;
    int visible = 0, hiddenLit = 0;
    // Flipping one coordinate of a corner gives the neighbour along that axis, so the loop visits
    // the three edges meeting at each of the two corners. They are sampled at their midpoints,
    // away from the corners where other edges join.
    for (int axis = 0; axis < 3; ++axis) {
      glm::vec3 nb = hidden;
      nb[axis] = -nb[axis];
      const glm::vec2 h = mid(hidden, nb);
      if (litNear(px, static_cast<int>(std::lround(h.x)), static_cast<int>(std::lround(h.y)), 1))
        ++hiddenLit;
      glm::vec3 nf = front;
      nf[axis] = -nf[axis];
      const glm::vec2 v = mid(front, nf);
      const int x = static_cast<int>(std::lround(v.x)), y = static_cast<int>(std::lround(v.y));
      // Red must be zero as well as green bright, so a white or otherwise coloured line does not
      // count.
      if (maxNear(px, x, y, 1, 1) > 128 && maxNear(px, x, y, 0, 1) == 0) ++visible;
    }
    EXPECT_EQ(visible, 3) << "edges at the front corner have the wireframe colour";
    EXPECT_EQ(hiddenLit, 0) << "edges at the hidden corner are absent";
  }
}

TEST_F(WireframeRender, BackFacesAreCulled) {
  // The square turned away from the camera: only its back shows.
  const glm::mat4 model = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)),
                                      3.14159265f, glm::vec3(0, 1, 0));
  WireframeRenderingParams p = plainGreen();
  draw(squareGeo(), model, p);
  // countNonZero accepts one channel only; reshape(1) lays the colour channels out as separate
  // elements, so a trace in any channel is counted.
  EXPECT_EQ(cv::countNonZero(pixels().reshape(1)), 0);
  p.backFaceCulling = false;
  clear();
  draw(squareGeo(), model, p);
  // The square is 80 px wide, so its outline covers about 320 pixels; 200 leaves room for
  // rasterization.
  EXPECT_GT(cv::countNonZero(pixels().reshape(1)), 200);
}

TEST_F(WireframeRender, MotionBlurCopiesLieAlongTheMotionOutsideTheSilhouette) {
  // The square spans x in [280, 360] at row 240; one frame moves it by 120 px.
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  // At depth 10 one unit is 40 px, as the square's two units span 80 px, so 3 units make 120 px.
  const glm::mat4 prev = glm::translate(glm::mat4(1.0f), glm::vec3(-3, 0, -10));
  const glm::mat4 next = glm::translate(glm::mat4(1.0f), glm::vec3(3, 0, -10));
  // The defaults leave a centered shutter of half a frame with 4 copies on each side, the farthest
  // at 0.25 * 120 = 30 px.
  MotionBlurParams blur;
  blur.enabled = true;
  const GlSnapshot before = GlSnapshot::read();
  draw(squareGeo(), model, plainGreen(), blur, &prev, &next);
  EXPECT_TRUE(GlSnapshot::read() == before);
  const cv::Mat px = pixels();
  // The current frame's vertical edges at full alpha.
  EXPECT_NEAR(rowSum(px, 280, 240, 1), 255, 40);
  EXPECT_NEAR(rowSum(px, 360, 240, 1), 255, 40);
  // Copies at +-7.5, 15, 22.5, 30 px, alpha 1.5 / 5: those of the right edge
  // beyond it on the next side, those of the left edge before it.
  for (float dx : {7.5f, 15.0f, 22.5f, 30.0f}) {
    SCOPED_TRACE(dx);
    // Half pixels round away from zero: 360 + 7.5 is looked up at 368, and 280 - 7.5 at 273.
    const int right = static_cast<int>(std::lround(360.0f + dx));
    const int left = static_cast<int>(std::lround(280.0f - dx));
    EXPECT_NEAR(rowSum(px, right, 240, 1), 255 * 0.3, 15);
    EXPECT_NEAR(rowSum(px, left, 240, 1), 255 * 0.3, 15);
    // The copies of the other edges would lie inside the silhouette: stencilled out.
    EXPECT_EQ(maxNear(px, static_cast<int>(std::lround(280.0f + dx)), 240, 1, 0), 0);
    EXPECT_EQ(maxNear(px, static_cast<int>(std::lround(360.0f - dx)), 240, 1, 0), 0);
  }
  // Nothing beyond the shutter's reach.
  EXPECT_EQ(maxNear(px, 400, 240, 1, 2), 0);
  EXPECT_EQ(maxNear(px, 240, 240, 1, 2), 0);

  // Without blur, only the current frame.
  clear();
  // The previous and next matrices still differ, so the copies can be absent only because the blur
  // is off. Column 390 is where the outermost one would be.
  draw(squareGeo(), model, plainGreen(), MotionBlurParams{}, &prev, &next);
  EXPECT_EQ(maxNear(pixels(), 390, 240, 1), 0);
  // Starts at -1 so that a read that writes nothing cannot pass for an empty stencil.
  GLint stencil = -1;
  glReadPixels(390, 240, 1, 1, GL_STENCIL_INDEX, GL_INT, &stencil);
  EXPECT_EQ(stencil, 0);
}

// The viewer's stencil bits survive the blur's silhouette: it uses a bit
// of its own and clears only that one.
TEST_F(WireframeRender, MotionBlurLeavesTheViewersStencilBitsAlone) {
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  const glm::mat4 prev = glm::translate(glm::mat4(1.0f), glm::vec3(-3, 0, -10));
  const glm::mat4 next = glm::translate(glm::mat4(1.0f), glm::vec3(3, 0, -10));
  MotionBlurParams blur;
  blur.enabled = true;
  // Fills the stencil with a pattern in the low bits, as a viewer might leave it, and then sets
  // the clear value back to 0 so that later clears are not affected.
  glClearStencil(0x05);
  glClear(GL_STENCIL_BUFFER_BIT);
  glClearStencil(0);
  draw(squareGeo(), model, plainGreen(), blur, &prev, &next);
  cv::Mat stencil(kHeight, kWidth, CV_8UC1);
  // The matrix has one byte per pixel and no row padding; with GL's default alignment of 4, rows
  // could be padded and the read would run out of step.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kWidth, kHeight, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data);
  cv::Mat low;
  // The top bit is masked out, so this comparison says nothing about its value after the draw.
  cv::bitwise_and(stencil, cv::Scalar(0x7F), low);
  EXPECT_EQ(cv::countNonZero(low != 0x05), 0) << "the viewer's stencil bits were changed";
  // The blur still works: copies beside the edges, none inside the silhouette.
  const cv::Mat px = pixels();
  // The innermost copy of the right edge, 7.5 px out, is found at 368; that of the left edge would
  // be at 288, inside the square.
  EXPECT_NEAR(rowSum(px, 368, 240, 1), 255 * 0.3, 15);
  EXPECT_EQ(maxNear(px, 288, 240, 1, 0), 0);
}

TEST_F(WireframeRender, CustomOffsetDrawsNextSamplesOnly) {
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  const glm::mat4 prev = glm::translate(glm::mat4(1.0f), glm::vec3(-1, 0, -10));
  const glm::mat4 next = glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, -10));
  MotionBlurParams blur;
  blur.enabled = true;
  blur.shutterOffset = MotionBlurParams::Custom;
  blur.customOffset = 0.75f;
  draw(squareGeo(), model, plainGreen(), blur, &prev, &next);
  const cv::Mat px = pixels();
  // 8 next samples at +40, +35, ... +5 px (one frame = 40 px), alpha 1.5 / 9.
  for (int dx = 5; dx <= 40; dx += 5) {
    SCOPED_TRACE(dx);
    EXPECT_NEAR(rowSum(px, 360 + dx, 240, 1), 255.0 * 1.5 / 9.0, 12);
  }
  // The left edge's copies move right into the silhouette, so the left side stays empty. A
  // previous sample would show up here.
  EXPECT_EQ(maxNear(px, 270, 240, 1, 2), 0);  // no previous side
}

TEST_F(WireframeRender, AdaptiveOpacityAtDensityEqualToZoomIsPointFour) {
  FakeRender2d node;
  node.geo = squareGeo();
  node.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  cn::render::WireframeDensityHandle density(true);
  // The density has to come from the same geometry and position that are drawn below, because
  // render() receives it only through this handle.
  density.update(node);
  const double d = density.density();
  // A zero density would give the factor 1 instead of 0.4, and the zoom would be set to zero.
  ASSERT_GT(d, 0.0);
  // With zoom equal to density the ratio is 1 and its logarithm 0, which leaves exactly the 0.4 of
  // the formula.
  viewer.setZoom(static_cast<float>(d));
  GeoClient client(node.geo);
  cn::render::RenderableGeoHandle handle;
  handle.update(client);
  WireframeRenderingParams p = plainGreen();
  p.adaptiveOpacity = true;
  cn::render::render(viewer, handle, density, view, projection, node.model, node.model, node.model,
                     p, 0, MotionBlurParams{});
  EXPECT_NEAR(rowSum(pixels(), 280, 240, 1), 255 * 0.4, 15);
}

TEST_F(WireframeRender, TexturedWireframeTakesTheTextureColours) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // All four texels are red, so the result does not depend on the texture coordinates.
  const float red[2 * 2 * 3] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_FLOAT, red);
  // The default minification filter needs mipmaps. Only level 0 is uploaded, so without this the
  // texture would be incomplete and not be applied.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Unbound again, so that the draw has to bind the texture it is given.
  glBindTexture(GL_TEXTURE_2D, 0);
  WireframeRenderingParams p = plainGreen();
  p.textured = true;
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  draw(squareGeo(), model, p, {}, nullptr, nullptr, tex);
  const cv::Mat px = pixels();
  EXPECT_NEAR(rowSum(px, 280, 240, 0), 255, 40);  // white line x red texture
  EXPECT_EQ(maxNear(px, 280, 240, 1), 0);
  glDeleteTextures(1, &tex);
}

TEST_F(WireframeRender, LightingShadesTheLinesWithoutLeakingState) {
  WireframeRenderingParams p = plainGreen();
  p.lit = true;
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  // Lighting is off in the snapshot's flags only if it was off before the draw, so a light or
  // lighting switch left on shows up as a difference.
  const GlSnapshot before = GlSnapshot::read();
  draw(squareGeo(), model, p);
  EXPECT_TRUE(GlSnapshot::read() == before);
  // The face looks at the light at the eye: its edges stay green.
  EXPECT_GT(maxNear(pixels(), 280, 240, 1), 100);
}

}  // namespace
}  // namespace rendertest
