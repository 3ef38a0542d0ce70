/*
 * Tests the settings of a texture baker and its entry to the bake. Settings go in through setters
 * or a line of text and are read back through the getters and serialize(), so each route checks
 * the other. Refused input must leave the earlier settings as they were, whether the refusal is a
 * false return from deserialize() or an exception from a setter. The bake tests feed a small
 * synthetic scene to buildTexture() and check the output size, one blended texel and the rule on
 * list lengths.
 */
#include "texture/skinloom.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/hx/mesh_builder.h"

namespace hx {
namespace {

struct Settings {
  Skinloom::TextureSize size;
  float affection;
  float expand;
  bool culling;
  bool brightness;
  bool colour;
};

Settings settingsOf(const Skinloom& s) {
  return {s.outputTextureSize(), s.faceAnglesAffection(), s.uvExpandPercents(),
          s.backFaceCulling(), s.equalizeBrightness(), s.equalizeColour()};
}

// Checks field by field, so a failure names the setting and the others are still compared. Floats
// must match exactly, as the values pass through without arithmetic.
void expectSettings(const Skinloom& s, const Settings& e) {
  const Settings a = settingsOf(s);
  EXPECT_EQ(a.size, e.size);
  EXPECT_EQ(a.affection, e.affection);
  EXPECT_EQ(a.expand, e.expand);
  EXPECT_EQ(a.culling, e.culling);
  EXPECT_EQ(a.brightness, e.brightness);
  EXPECT_EQ(a.colour, e.colour);
}

TEST(Skinloom, DefaultsSaveAsOneLine) {
  Skinloom s;
  // Field order: version, width, height, affection, expansion, then the culling, brightness and
  // colour flags as 0 or 1.
  EXPECT_EQ(s.serialize(), "0 1920 1080 10 0 1 0 0");
  EXPECT_TRUE(s.deserialize("0 1920 1080 10 0 1 0 0"));
  expectSettings(s, {{1920, 1080}, 10.0f, 0.0f, true, false, false});
}

TEST(Skinloom, ReadsALineAndWritesItBack) {
  Skinloom s;
  ASSERT_TRUE(s.deserialize("0 2048 1024 2.5 3 0 1 1"));
  expectSettings(s, {{2048, 1024}, 2.5f, 3.0f, false, true, true});
  EXPECT_EQ(s.serialize(), "0 2048 1024 2.5 3 0 1 1");
  // Any white space between fields; text after the eighth is ignored.
  ASSERT_TRUE(s.deserialize("0\t64\n32  0.5 1 1 0 0 trailing words"));
  // The same object held other values for all seven settings, so this also shows that a second
  // read replaces each of them.
  expectSettings(s, {{64, 32}, 0.5f, 1.0f, true, false, false});
  // Six significant digits: a seven-digit exponent reads back rounded.
  s.setFaceAnglesAffection(1234567.0f);
  EXPECT_EQ(s.serialize(), "0 64 32 1.23457e+06 1 1 0 0");
  ASSERT_TRUE(s.deserialize(s.serialize()));
  EXPECT_EQ(s.faceAnglesAffection(), 1234570.0f);
}

TEST(Skinloom, KeepsEverySettingUnlessTheWholeLineReads) {
  const char* cases[] = {
      "",
      "1 2048 1024 2.5 3 0 1 1",        // unknown version
      "0 2048 1024 2.5 3 0 1 2",        // last flag neither 0 nor 1
      "0 2048 1024 2.5 3 0 1",          // truncated
      "0 2048 1024 2.5 3 0 x 1",        // not a number
      "0 -2048 1024 2.5 3 0 1 1",       // negative size
      "0 +2048 1024 2.5 3 0 1 1",       // signed size
      "0 0 1024 2.5 3 0 1 1",           // empty texture
      "0 2048 99999999 2.5 3 0 1 1",    // beyond the cap
      "0 2048 18446744073709551616 2.5 3 0 1 1",  // beyond 64 bits
      "0 2048 1024 -2.5 3 0 1 1",       // negative affection
      "0 2048 1024 2.5 -3 0 1 1",       // negative expansion
      "0 2048 1024 nan 3 0 1 1",        // not finite
      "0 2048 1024 2.5 inf 0 1 1",
      "0 2048 1024 1e39 3 0 1 1",       // beyond float
      "zero 2048 1024 2.5 3 0 1 1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Skinloom s;
    // Values unlike both the defaults and the texts below, so a reset or a partly applied line
    // shows up. The text ending in flag 2, for instance, has seven readable fields before the bad
    // one.
    s.setOutputTextureSize({512, 256});
    s.setUvExpandPercents(7.0f);
    const std::string before = s.serialize();
    EXPECT_FALSE(s.deserialize(text));
    EXPECT_EQ(s.serialize(), before);
  }
}

TEST(Skinloom, SettersStoreValidValuesAndRefuseOthers) {
  Skinloom s;
  // A side of 1 is the smallest accepted, since 0 is refused below; an affection of 0 is likewise
  // valid.
  s.setOutputTextureSize({4096, 1});
  s.setFaceAnglesAffection(0.0f);
  s.setUvExpandPercents(12.5f);
  s.setBackFaceCulling(false);
  s.setEqualizeBrightness(true);
  s.setEqualizeColour(true);
  const Settings stored{{4096, 1}, 0.0f, 12.5f, false, true, true};
  expectSettings(s, stored);
  EXPECT_EQ(s.serialize(), "0 4096 1 0 12.5 0 1 1");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each call is wrapped in a lambda so that it runs inside EXPECT_THROW, not while the table is
  // built. All of them act on the same object.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"zero width", [&] { s.setOutputTextureSize({0, 10}); }},
      {"zero height", [&] { s.setOutputTextureSize({10, 0}); }},
      {"width beyond the cap", [&] { s.setOutputTextureSize({Skinloom::kMaxTextureSide + 1, 10}); }},
      {"height of 2^64 - 1", [&] { s.setOutputTextureSize({10, ~std::uint64_t{0}}); }},
      {"negative affection", [&] { s.setFaceAnglesAffection(-0.5f); }},
      {"NaN affection", [&] { s.setFaceAnglesAffection(nan); }},
      {"infinite affection", [&] { s.setFaceAnglesAffection(inf); }},
      {"negative expansion", [&] { s.setUvExpandPercents(-1.0f); }},
      {"NaN expansion", [&] { s.setUvExpandPercents(nan); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), BaseException);
    // Checked after every refusal: a setter that stored its value before validating it would fail
    // here.
    expectSettings(s, stored);
  }
}

// A unit square in the plane z = -4 laid over the whole UV square, seen by a
// camera at the origin whose projection maps to a 64 x 48 pixel grid.
struct Scene {
  // The lists run in parallel: index i in each belongs to frame i.
  std::vector<Geo> geos;
  std::vector<cv::Mat_<cv::Vec4f>> images;
  std::vector<glm::mat4> views;
  std::vector<glm::mat4> projections;
};

Scene squareScene(int frames) {
  Scene scene;
  hx::MeshBuilder builder;
  // Counter-clockwise as seen from the origin, so the face looks at the camera and survives the
  // default back-face culling.
  builder.addPoint({-1, -1, -4}).addPoint({1, -1, -4}).addPoint({1, 1, -4}).addPoint({-1, 1, -4});
  builder.addFace({0, 1, 2, 3});
  builder.setUvsAttribute(hx::AttributeType::POINT_BASED, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  Geo geo;
  geo.addMesh(builder.mesh());
  // glm indexes column first, so p[2][0] is the z term of x. At z = -4, w is 4 and x = 1 gives (40
  // + 128) / 4 = 42; the square covers columns 22 to 42 and rows 14 to 34, well inside the image.
  glm::mat4 p(0.0f);
  p[0][0] = p[1][1] = 40.0f;
  p[2][0] = -32.0f;
  p[2][1] = -24.0f;
  p[2][2] = -1.002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.2002f;
  for (int i = 0; i < frames; ++i) {
    scene.geos.push_back(geo);
    // OpenCV takes rows before columns. Red is 0.1 in frame 0 and 0.2 in frame 1, while the other
    // channels agree.
    scene.images.emplace_back(48, 64, cv::Vec4f(0.1f * (i + 1), 0.2f, 0.3f, 1.0f));
    scene.views.emplace_back(1.0f);
    scene.projections.push_back(p);
  }
  return scene;
}

TEST(Skinloom, BuildsTheTextureOfTheConfiguredSize) {
  Skinloom s;
  const cv::Mat_<cv::Vec4f> empty = s.buildTexture({}, {}, {}, {});
  ASSERT_EQ(empty.rows, 1080);
  ASSERT_EQ(empty.cols, 1920);
  // countNonZero accepts a single channel only, hence the reshape.
  EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);

  s.setOutputTextureSize({16, 8});
  const Scene scene = squareScene(2);
  const cv::Mat_<cv::Vec4f> texture =
      s.buildTexture(scene.geos, scene.images, scene.views, scene.projections);
  ASSERT_EQ(texture.rows, 8);
  ASSERT_EQ(texture.cols, 16);
  // Both frames see the square from the same angle and so weigh the same: red is (0.1 + 0.2) / 2 =
  // 0.15.
  const cv::Vec4f mean(0.15f, 0.2f, 0.3f, 1.0f);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(texture(4, 8)[k], mean[k], 1e-6);
}

TEST(Skinloom, RefusesListsShorterThanTheGeometries) {
  Skinloom s;
  s.setOutputTextureSize({16, 8});
  const Scene full = squareScene(2);
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    // A fresh copy each pass, so exactly one list is short: one entry against two geometries.
    Scene scene = full;
    if (which == 0) scene.images.pop_back();
    if (which == 1) scene.views.pop_back();
    if (which == 2) scene.projections.pop_back();
    EXPECT_THROW(s.buildTexture(scene.geos, scene.images, scene.views, scene.projections),
                 InvalidArgumentException);
  }
  // Longer lists are fine: the geometries count the frames.
  Scene longer = full;
  longer.images.push_back(longer.images.front());
  EXPECT_EQ(s.buildTexture(longer.geos, longer.images, longer.views, longer.projections).rows, 8);
}

}  // namespace
}  // namespace hx
