#include "texture/texture_reproject.h"

#include <cmath>
#include <functional>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/geo/mesh_builder.h"
#include "core/utils/base_exception.h"
#include "tests/support/scenes.h"

namespace texture_reproject {
namespace {

using Image = cv::Mat_<cv::Vec4f>;

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// Records every report and asks to stop at report number `stopAt`.
class RecordingProgress : public utils::ProgressCallback {
 public:
  explicit RecordingProgress(int stopAt = -1) : stopAt_(stopAt) {}
  bool setProgressAndCheckAbort(double fraction) override {
    reports.push_back(fraction);
    return static_cast<int>(reports.size()) == stopAt_;
  }
  std::vector<double> reports;

 private:
  int stopAt_;
};

// Pinhole projection straight to pixels: x = f X / -Z + cx, y = f Y / -Z + cy,
// OpenGL depth row for near 0.1 and far 100.
glm::mat4 pixelProjection(float f, float cx, float cy) { return test::pixelProjection(f, cx, cy, 0.1f, 100.0f); }

struct Quad {
  glm::vec3 corners[4];
  glm::vec2 uvs[4];
};

// One mesh, one face per quad in order (face id = index), UVs per face vertex.
rg::Geo makeGeo(const std::vector<Quad>& quads) {
  rg::MeshBuilder builder;
  std::vector<glm::vec2> uvs;
  for (const Quad& q : quads) {
    const auto first = static_cast<std::uint32_t>(builder.pointsCount());
    for (int k = 0; k < 4; ++k) {
      builder.addPoint(q.corners[k]);
      uvs.push_back(q.uvs[k]);
    }
    builder.addFace({first, first + 1, first + 2, first + 3});
  }
  builder.setUvsAttribute(rg::VERTEX_BASED, uvs);
  rg::Geo geo;
  geo.addMesh(builder.mesh());
  return geo;
}

const glm::vec2 kFullUv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

Quad quad(glm::vec3 a, glm::vec3 b, glm::vec3 c, glm::vec3 d) { return {{a, b, c, d}, {kFullUv[0], kFullUv[1], kFullUv[2], kFullUv[3]}}; }

cn::scene::Mvp viewOf(const glm::mat4& projection) {
  cn::scene::Mvp mvp;
  mvp.projection = projection;
  return mvp;
}

// An image whose colour is its own position: R = x / 100, G = y / 100.
Image positionImage(int rows, int cols) {
  Image image(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) image(r, c) = cv::Vec4f(c / 100.0f, r / 100.0f, 0.5f, 1.0f);
  return image;
}

TEST(ReprojectTexture, SamplesWhereEachTexelIsSeenInPerspective) {
  // A quad tilted away from the camera: the texel at UV (u, v) holds the
  // image at the projection of the surface point (u, v), not at an affine
  // interpolation of the corners.
  const glm::mat4 projection = pixelProjection(100.0f, 80.0f, 60.0f);
  const glm::vec3 a(-1, -1, -3), b(1, -1, -3), c(1, 1, -6), d(-1, 1, -6);
  const rg::Geo geo = makeGeo({quad(a, b, c, d)});
  const Image image = positionImage(120, 160);
  NoProgress progress;
  const Image layer = reprojectTexture(image, viewOf(projection), geo, 32, 32, 0.0f, true, progress);
  int checked = 0;
  for (int y = 1; y < 31; ++y)
    for (int x = 1; x < 31; ++x) {
      const float u = x / 32.0f, v = y / 32.0f;
      const glm::vec3 p = (1 - v) * ((1 - u) * a + u * b) + v * ((1 - u) * d + u * c);
      const glm::vec4 clip = projection * glm::vec4(p, 1.0f);
      ASSERT_EQ(layer(y, x)[3], 1.0f) << x << " " << y;
      EXPECT_NEAR(layer(y, x)[0] * 100.0f, clip.x / clip.w, 2e-3) << x << " " << y;
      EXPECT_NEAR(layer(y, x)[1] * 100.0f, clip.y / clip.w, 2e-3) << x << " " << y;
      ++checked;
    }
  EXPECT_EQ(checked, 30 * 30);
}

TEST(ReprojectTexture, WeighsFacesByTheirViewingAngle) {
  // Faces through the optical axis at 1 m, turned by an angle about y.
  const glm::mat4 projection = pixelProjection(100.0f, 80.0f, 60.0f);
  struct Case {
    float degrees;
    float affection;
  };
  const Case cases[] = {{0, 10}, {60, 1}, {60, 3}, {60, 0}, {75, 2}, {89.5f, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.degrees << " deg, affection " << c.affection);
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(c.degrees), glm::vec3(0, 1, 0));
    auto at = [&](float x, float y) { return glm::vec3(turn * glm::vec4(x, y, 0, 1)) + glm::vec3(0, 0, -1); };
    const rg::Geo geo = makeGeo({quad(at(-0.2f, -0.2f), at(0.2f, -0.2f), at(0.2f, 0.2f), at(-0.2f, 0.2f))});
    NoProgress progress;
    const Image layer = reprojectTexture(positionImage(120, 160), viewOf(projection), geo, 16, 16,
                                         c.affection, false, progress);
    // The ray through the face's centroid is not quite the optical axis
    // once the face turns; its true angle decides.
    std::vector<glm::vec3> eye;
    std::vector<glm::vec2> image;
    for (const glm::vec3& p : {at(-0.2f, -0.2f), at(0.2f, -0.2f), at(0.2f, 0.2f), at(-0.2f, 0.2f)}) {
      eye.push_back(p);
      const glm::vec4 clip = projection * glm::vec4(p, 1.0f);
      image.emplace_back(clip.x / clip.w, clip.y / clip.w);
    }
    const float confidence = detail::getPixelConfidence(eye, image, projection, c.affection);
    glm::vec2 centroid(0.0f);
    for (const auto& p : image) centroid += p / 4.0f;
    const glm::vec3 ray = glm::normalize(glm::vec3((centroid.x - 80.0f) / 100.0f, (centroid.y - 60.0f) / 100.0f, -1.0f));
    const glm::vec3 normal = glm::vec3(turn * glm::vec4(0, 0, 1, 0));
    EXPECT_NEAR(confidence, std::pow(std::abs(glm::dot(ray, normal)), c.affection), 1e-5);
    if (c.affection == 0) EXPECT_EQ(confidence, 1.0f);
    EXPECT_NEAR(layer(8, 8)[3], confidence, 1e-6);
  }
}

TEST(UseBresenhamForFace, EdgeOnFacesArePaintedOnlyWithoutAngleWeighting) {
  // The face lies in the plane x = 0 through the camera: seen exactly
  // edge-on (principal point at column 0 keeps the arithmetic exact).
  const glm::mat4 projection = pixelProjection(100.0f, 0.0f, 60.0f);
  const rg::Geo geo = makeGeo({quad({0, -1, -2}, {0, -1, -4}, {0, 1, -4}, {0, 1, -2})});
  for (const float affection : {0.0f, 0.5f, 10.0f}) {
    SCOPED_TRACE(affection);
    Image layer(8, 8, cv::Vec4f(0, 0, 0, 0));
    detail::useBresenhamForFace(positionImage(120, 160), glm::mat4(1.0f), projection, geo, 0, affection, layer);
    cv::Mat1f alpha;
    cv::extractChannel(layer, alpha, 3);
    const int painted = cv::countNonZero(alpha);
    if (affection == 0.0f) {
      EXPECT_GT(painted, 20);
    } else {
      EXPECT_EQ(painted, 0);
    }
  }
}

TEST(GetPixelConfidence, AFaceWithoutAreaHasNone) {
  // Collinear corners have no normal (Newell's gives NaN): such a face must
  // not reach the blend with a NaN weight.
  const glm::mat4 projection = pixelProjection(100.0f, 80.0f, 60.0f);
  const std::vector<glm::vec3> eye = {{0, 0, -2}, {1, 0, -2}, {2, 0, -2}};
  const std::vector<glm::vec2> image = {{80, 60}, {130, 60}, {180, 60}};
  for (const float affection : {0.5f, 10.0f}) EXPECT_EQ(detail::getPixelConfidence(eye, image, projection, affection), 0.0f);
  EXPECT_EQ(detail::getPixelConfidence(eye, image, projection, 0.0f), 1.0f);
}

TEST(ReprojectTexture, LargerFaceIdWinsWhereUvsOverlap) {
  // Two quads side by side in the frame, both laid over the whole UV square;
  // the image is red on the left half and green on the right.
  const glm::mat4 projection = pixelProjection(100.0f, 80.0f, 60.0f);
  Image image(120, 160, cv::Vec4f(1, 0, 0, 1));
  image.colRange(80, 160).setTo(cv::Vec4f(0, 1, 0, 1));
  const Quad left = quad({-1.5f, -1, -5}, {-0.2f, -1, -5}, {-0.2f, 1, -5}, {-1.5f, 1, -5});
  const Quad right = quad({0.2f, -1, -5}, {1.5f, -1, -5}, {1.5f, 1, -5}, {0.2f, 1, -5});
  struct Case {
    const char* name;
    std::vector<Quad> quads;
    cv::Vec4f expected;
  };
  const Case cases[] = {{"right face last", {left, right}, {0, 1, 0, 1}},
                        {"left face last", {right, left}, {1, 0, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoProgress progress;
    const Image layer = reprojectTexture(image, viewOf(projection), makeGeo(c.quads), 16, 16, 0.0f, true, progress);
    for (const auto& [x, y] : {std::pair{2, 2}, {8, 8}, {13, 5}}) EXPECT_EQ(layer(y, x), c.expected) << x << " " << y;
  }
}

TEST(ReprojectTexture, CullsFacesTurnedAwayOnlyWhenAsked) {
  const glm::mat4 projection = pixelProjection(100.0f, 80.0f, 60.0f);
  // Clockwise as seen from the camera.
  const rg::Geo geo = makeGeo({quad({-1, -1, -5}, {-1, 1, -5}, {1, 1, -5}, {1, -1, -5})});
  for (const bool culling : {true, false}) {
    SCOPED_TRACE(culling);
    NoProgress progress;
    const Image layer = reprojectTexture(positionImage(120, 160), viewOf(projection), geo, 8, 8, 0.0f, culling, progress);
    EXPECT_EQ(layer(4, 4)[3], culling ? 0.0f : 1.0f);
  }
}

// The polygon fill alone: image points equal to the texel-space UVs (w = 1),
// over an image whose R is the column position and G the row position.
class PolygonFill : public testing::Test {
 protected:
  Image fill(const std::vector<glm::vec2>& uvs, int imageCols = 40) {
    Image layer(20, 20, cv::Vec4f(-1, -1, -1, -1));
    Image image(40, imageCols);
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) image(r, c) = cv::Vec4f(float(c), float(r), 0, 1);
    detail::useBresenhamForFace(std::vector<float>(uvs.size(), 1.0f), uvs, uvs, 0.5f, image, layer);
    return layer;
  }
  static bool painted(const Image& layer, int x, int y) { return layer(y, x)[3] != -1.0f; }
};

TEST_F(PolygonFill, ASpanOfOneTexelSamplesAtItsRightEnd) {
  // Row 1 of this triangle runs from x = 1/3 to 4/3: one texel, sampled at
  // B = (4/3, 1), not at the texel's own position (1, 1).
  const Image layer = fill({{0, 0}, {4, 3}, {1, 3}});
  ASSERT_TRUE(painted(layer, 1, 1));
  EXPECT_NEAR(layer(1, 1)[0], 4.0f / 3.0f, 1e-5);
  EXPECT_NEAR(layer(1, 1)[1], 1.0f, 1e-5);
  EXPECT_EQ(layer(1, 1)[3], 0.5f);  // sampled alpha x confidence
  // A wider span samples at the texels themselves.
  EXPECT_NEAR(layer(2, 2)[0], 2.0f, 1e-5);
}

TEST_F(PolygonFill, RowsAndColumnsOfTheScan) {
  struct Case {
    const char* name;
    std::vector<glm::vec2> uvs;
    std::vector<std::pair<int, int>> paintedTexels;
    std::vector<std::pair<int, int>> untouched;
  };
  const Case cases[] = {
      {"rounded rows all equal", {{0, 0.2f}, {10, 0.4f}, {5, -0.3f}}, {}, {{0, 0}, {5, 0}, {10, 0}}},
      {"the top row is never painted", {{0, 0}, {0, 5}, {10, 5}}, {{0, 4}, {0, 0}}, {{0, 5}, {5, 5}, {10, 5}}},
      {"quad: fan of two triangles", {{2, 2}, {8, 2}, {8, 8}, {2, 8}}, {{2, 2}, {7, 7}, {8, 7}, {2, 7}}, {{2, 8}, {9, 5}}},
      {"halves round away from zero", {{0, 0}, {6, 0}, {0, 2.5f}}, {{0, 2}}, {{0, 3}}},
      {"outside the layer is skipped", {{-30, -30}, {50, -30}, {50, 50}}, {{19, 0}, {19, 19}}, {}},
      // Hostile UVs: refused before a row is walked, whatever their size.
      {"a corner a billion texels away", {{0, 0}, {3e9f, 0}, {0, 5}}, {}, {{0, 1}, {1, 2}}},
      {"a NaN corner", {{0, 0}, {std::nanf(""), 0}, {0, 5}}, {}, {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image layer = fill(c.uvs);
    for (const auto& [x, y] : c.paintedTexels) EXPECT_TRUE(painted(layer, x, y)) << x << " " << y;
    for (const auto& [x, y] : c.untouched) EXPECT_FALSE(painted(layer, x, y)) << x << " " << y;
  }
}

TEST_F(PolygonFill, TheLastImageColumnAndRowAreNotSampled) {
  // Image 10 columns wide: texels mapping to x = 9 (trunc = columns - 1)
  // have no 2 x 2 neighbourhood and stay untouched; x = 8.x is sampled.
  const Image layer = fill({{0, 0}, {15, 0}, {15, 15}, {0, 15}}, 10);
  EXPECT_TRUE(painted(layer, 8, 3));
  EXPECT_FALSE(painted(layer, 9, 3));
  EXPECT_FALSE(painted(layer, 12, 3));
  const Image tall = fill({{0, 0}, {15, 0}, {15, 19}, {0, 19}});
  EXPECT_TRUE(painted(tall, 3, 18));  // image rows 40: row 18 sampled
}

// --- the whole bake ---

struct Frame {
  Image image;
  cn::scene::Mvp mvp;
  rg::Geo geo;
};

FrameLoader loaderOf(const std::vector<Frame>& frames, int failAt = -1) {
  return [&frames, failAt](std::uint64_t i, Image& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(geo.facesCount(), 0u);
    EXPECT_EQ(mvp.projection, glm::mat4(1.0f));
    if (static_cast<int>(i) == failAt) return false;
    image = frames[i].image;
    mvp = frames[i].mvp;
    geo = frames[i].geo;
    return true;
  };
}

Frame frontalFrame(cv::Vec4f colour) {
  Frame f;
  f.image = Image(120, 160, colour);
  f.mvp = viewOf(pixelProjection(100.0f, 80.0f, 60.0f));
  // Covers the UV square's left half only.
  Quad q = quad({-1, -1, -5}, {1, -1, -5}, {1, 1, -5}, {-1, 1, -5});
  q.uvs[1] = q.uvs[2] = {0.5f, 0};
  q.uvs[2].y = 1;
  f.geo = makeGeo({q});
  return f;
}

TEST(BuildTexture, NoFramesGiveAZeroTexture) {
  cv::Mat_<cv::Vec4f> result;
  NoProgress progress;
  ASSERT_TRUE(buildTexture(0, 6, 9, 10.0f, 5.0f, true, true, true, loaderOf({}), result, progress));
  ASSERT_EQ(result.rows, 6);
  ASSERT_EQ(result.cols, 9);
  EXPECT_EQ(cv::countNonZero(result.reshape(1)), 0);
}

// A textured frame: colour varies with the pixel, so that gain and colour
// fits are well posed. `mix` maps the base colour to the frame's.
Frame texturedFrame(const std::function<cv::Vec4f(cv::Vec4f)>& mix) {
  Frame f = frontalFrame({0, 0, 0, 1});
  for (int r = 0; r < f.image.rows; ++r)
    for (int c = 0; c < f.image.cols; ++c)
      f.image(r, c) = mix(cv::Vec4f(0.1f + c / 400.0f, 0.2f + r / 300.0f, 0.3f + (r + c) / 1000.0f, 1.0f));
  return f;
}

TEST(BuildTexture, BlendsEqualisesAndExpands) {
  const auto same = [](cv::Vec4f v) { return v; };
  const Frame base = texturedFrame(same);
  const Frame brighter = texturedFrame([](cv::Vec4f v) { return cv::Vec4f(2 * v[0], 2 * v[1], 2 * v[2], v[3]); });
  const Frame permuted = texturedFrame([](cv::Vec4f v) { return cv::Vec4f(v[1], v[2], v[0], v[3]); });
  const Frame transparent = texturedFrame([](cv::Vec4f v) { return cv::Vec4f(9, 9, 9, 0); });
  auto bake = [](const std::vector<Frame>& frames, bool brightness, bool colour, float expand) {
    cv::Mat_<cv::Vec4f> result;
    NoProgress progress;
    EXPECT_TRUE(buildTexture(frames.size(), 16, 16, 0.0f, expand, true, brightness, colour,
                             loaderOf(frames), result, progress));
    return result;
  };
  const Image alone = bake({base}, false, false, 0.0f);
  ASSERT_EQ(alone(8, 3)[3], 1.0f);
  ASSERT_EQ(alone(8, 12)[3], 0.0f);
  Image average = alone.clone();
  for (auto& t : average) t = cv::Vec4f(1.5f * t[0], 1.5f * t[1], 1.5f * t[2], t[3]);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    bool brightness;
    bool colour;
    Image expected;
  };
  const Case cases[] = {
      {"plain average", {base, brighter}, false, false, average},
      {"a transparent frame adds nothing", {base, transparent}, true, true, alone},
      {"brightness follows the first frame", {base, brighter}, true, false, alone},
      {"colour follows the first frame", {base, permuted}, false, true, alone},
      {"the first frame is never equalised", {brighter}, true, true, bake({brighter}, false, false, 0.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image result = bake(c.frames, c.brightness, c.colour, 0.0f);
    EXPECT_LT(cv::norm(result.reshape(1), c.expected.reshape(1), cv::NORM_INF), 1e-4);
  }
  // Expansion by 25% of 16 rows: 4 texels beyond the island's edge.
  const Image expanded = bake({base}, false, false, 25.0f);
  int lastCovered = 0;
  while (alone(8, lastCovered + 1)[3] > 0) ++lastCovered;
  EXPECT_EQ(expanded(8, lastCovered + 4), alone(8, lastCovered));
  EXPECT_EQ(expanded(8, lastCovered + 5), cv::Vec4f(0, 0, 0, 0));
}

// The bake reuses one layer for every frame: a frame that paints nothing
// must add nothing, not a texel left over from the frame before.
TEST(BuildTexture, AFrameThatSeesNothingAddsNothing) {
  const Frame first = frontalFrame({0.2f, 0.3f, 0.4f, 1.0f});
  const Frame last = frontalFrame({0.4f, 0.6f, 0.8f, 1.0f});
  Frame nothing = frontalFrame({0.9f, 0.9f, 0.9f, 1.0f});
  nothing.geo = rg::Geo();
  const auto bake = [](const std::vector<Frame>& frames) {
    Image result;
    NoProgress progress;
    EXPECT_TRUE(buildTexture(frames.size(), 16, 16, 0.0f, 0.0f, true, false, false,
                             loaderOf(frames), result, progress));
    return result;
  };
  const Image expected = bake({first, last});
  ASSERT_NEAR(expected(8, 3)[0], 0.3f, 1e-6);
  EXPECT_EQ(cv::norm(bake({first, nothing, last}).reshape(1), expected.reshape(1), cv::NORM_INF),
            0.0);
}

TEST(BuildTexture, ALoadFailureOrAStopLeavesTheResultUntouched) {
  const std::vector<Frame> frames = {frontalFrame({0.2f, 0.3f, 0.4f, 1.0f}),
                                     frontalFrame({0.4f, 0.6f, 0.8f, 1.0f})};
  const Image sentinel(2, 2, cv::Vec4f(7, 7, 7, 7));
  {
    SCOPED_TRACE("loader fails at frame 1");
    Image result = sentinel.clone();
    NoProgress progress;
    EXPECT_FALSE(buildTexture(2, 16, 16, 0.0f, 0.0f, true, false, false, loaderOf(frames, 1), result, progress));
    EXPECT_EQ(result(1, 1), sentinel(1, 1));
    EXPECT_EQ(result.rows, 2);
  }
  // Reports of frame 0: 0.2 after the load, the faces, then 0.5; frame 1
  // starts at 0.7.
  RecordingProgress all;
  Image result;
  ASSERT_TRUE(buildTexture(2, 16, 16, 0.0f, 0.0f, true, false, false, loaderOf(frames), result, all));
  ASSERT_EQ(all.reports.size(), 6u);
  const double expected[] = {0.2, 0.45, 0.5, 0.7, 0.95, 1.0};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(all.reports[k], expected[k], 1e-12) << k;
  for (int stopAt = 1; stopAt <= 6; ++stopAt) {
    SCOPED_TRACE(stopAt);
    RecordingProgress stopping(stopAt);
    Image kept = sentinel.clone();
    const bool ok = buildTexture(2, 16, 16, 0.0f, 0.0f, true, false, false, loaderOf(frames), kept, stopping);
    // A stop answered inside a reprojection (reports 2 and 5) only shortens
    // that layer; the bake ends at its own next report, which this
    // callback answers with false.
    const bool stopsBake = stopAt != 2 && stopAt != 5;
    EXPECT_EQ(ok, !stopsBake);
    if (stopsBake) {
      EXPECT_EQ(kept(1, 1), sentinel(1, 1));
    }
  }
}

TEST(BuildTexture, RefusesANegativeSize) {
  Image result;
  NoProgress progress;
  EXPECT_THROW(buildTexture(0, -1, 4, 0, 0, true, false, false, loaderOf({}), result, progress), utils::BaseException);
}

}  // namespace
}  // namespace texture_reproject
