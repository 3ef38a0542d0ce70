#include "core/render/ids_renderer.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"

namespace cn::render {
namespace {

constexpr std::size_t kNone = IdsRenderer::kNoFace;
using Pixel = IdsRenderer::IdsMat::Pixel;

// Lifts the process-wide cap when a test ends.
struct SimdLimitGuard {
  ~SimdLimitGuard() { detail::setSimdLimit(detail::SimdLevel::Avx512); }
};


rg::Geo geoOf(const std::vector<glm::vec3>& points,
              const std::vector<std::vector<std::uint32_t>>& faces) {
  rg::MeshBuilder builder;
  for (const glm::vec3& p : points) builder.addPoint(p);
  for (const auto& f : faces) builder.addFace(f);
  rg::Geo geo;
  geo.addMesh(builder.mesh());
  return geo;
}

std::size_t countId(const IdsRenderer& r, std::size_t id) {
  std::size_t n = 0;
  for (std::size_t y = 0; y < r.ids.height(); ++y)
    for (std::size_t x = 0; x < r.ids.width(); ++x) n += r.ids.at(x, y) == id ? 1 : 0;
  return n;
}

// Pixel-coordinate projection for points already in "pixel" space: maps
// view (x, y, z) with z in [-2, -1] to (x, y, depth) with an identity-like
// orthographic matrix. near = 1, far = 2, depth = -(2z + 3).
glm::mat4 orthoPixels() {
  glm::mat4 p(1.0f);
  p[2][2] = -2.0f;
  p[3][2] = -3.0f;
  return p;
}

TEST(IdsRenderer, NewRendererIsEmpty) {
  IdsRenderer r(8, 6);
  EXPECT_EQ(r.ids.width(), 8u);
  EXPECT_EQ(r.ids.height(), 6u);
  EXPECT_EQ(countId(r, kNone), 48u);
  EXPECT_TRUE(r.faceIdSet().empty());
  r.reset();
  EXPECT_EQ(r.touched.x0, INT_MAX);
  EXPECT_EQ(r.touched.x1, INT_MIN);
  for (float d : r.depth.data) EXPECT_EQ(d, FLT_MAX);
}

// Renderers hand their large buffers on to the next ones: whatever a
// caller wrote into them (here every pixel, outside any render), a new
// renderer of the same, a smaller or a larger size sees only kNoFace and
// FLT_MAX.
TEST(IdsRenderer, NewRendererAfterAnotherIsEmptyEverywhere) {
  const int sizes[][2] = {{640, 480}, {640, 480}, {320, 200}, {800, 600}, {640, 480}, {1, 1}};
  for (int round = 0; round < 2; ++round)
    for (const auto& size : sizes) {
      SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1] << ", round " << round);
      IdsRenderer r(size[0], size[1]);
      const std::size_t pixels =
          static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]);
      ASSERT_EQ(r.ids.pixels().size(), pixels);
      ASSERT_EQ(r.depth.data.size(), pixels);
      EXPECT_EQ(static_cast<std::size_t>(std::count(r.ids.pixels().begin(), r.ids.pixels().end(),
                                                    IdsRenderer::IdsMat::kNoFacePixel)),
                pixels);
      EXPECT_EQ(
          static_cast<std::size_t>(std::count(r.depth.data.begin(), r.depth.data.end(), FLT_MAX)),
          pixels);
      EXPECT_EQ(r.ids.findFaceId({0.0f, 0.0f}), kNone);
      // Scribble over everything, as a careless caller could.
      r.ids.set(0, 0, size[0], size[1], 7);
      std::fill(r.depth.data.begin(), r.depth.data.end(), 0.5f);
    }
}

// A copy keeps its own buffers; both hand theirs on.
TEST(IdsRenderer, CopiesOwnTheirBuffers) {
  IdsRenderer a(600, 500);
  a.ids.row(0)[12] = 3;
  {
    IdsRenderer b(a);
    EXPECT_EQ(b.ids.at(12, 0), 3u);
    b.ids.row(0)[12] = 4;
  }
  EXPECT_EQ(a.ids.at(12, 0), 3u);
  IdsRenderer c(600, 500);
  EXPECT_EQ(c.ids.at(12, 0), kNone);
}

TEST(IdsMat, FindFaceIdRoundsHalvesAwayFromZero) {
  IdsRenderer::IdsMat ids(6, 5);
  for (std::size_t y = 0; y < 6; ++y)
    for (std::size_t x = 0; x < 5; ++x) ids.row(y)[x] = static_cast<Pixel>(y * 100 + x);
  struct Case {
    glm::vec2 p;
    std::size_t id;
  };
  const Case cases[] = {
      {{-0.4f, 0.0f}, 0},     {{-0.6f, 0.0f}, kNone},     {{4.5f, 0.0f}, kNone},
      {{2.5f, 3.5f}, 403},    {{1.49f, 0.0f}, 1},         {{0.5f, 0.5f}, 101},
      {{4.49f, 5.49f}, 504},  {{0.0f, -0.5f}, kNone},     {{NAN, 1.0f}, kNone},
      {{1e30f, 1.0f}, kNone}, {{-INFINITY, 1.0f}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << ", " << c.p.y);
    EXPECT_EQ(ids.findFaceId(c.p), c.id);
  }
}

// The lookup against std::round on points around every pixel's rounding
// boundaries (halves and their neighbouring floats, both signs) and far
// away.
TEST(IdsMat, FindFaceIdAgreesWithStdRoundEverywhere) {
  IdsRenderer::IdsMat ids(48, 64);
  for (std::size_t y = 0; y < 48; ++y)
    for (std::size_t x = 0; x < 64; ++x) ids.row(y)[x] = static_cast<Pixel>(y * 64 + x);
  const auto reference = [&](glm::vec2 p) {
    const double x = std::round(static_cast<double>(p.x));
    const double y = std::round(static_cast<double>(p.y));
    if (!(x >= 0.0 && x < 64.0 && y >= 0.0 && y < 48.0)) return kNone;
    return static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x);
  };
  std::vector<float> values;
  for (int k = -3; k <= 70; ++k) {
    for (float base : {static_cast<float>(k), static_cast<float>(k) + 0.5f}) {
      values.push_back(base);
      values.push_back(std::nextafter(base, -1e9f));
      values.push_back(std::nextafter(base, 1e9f));
    }
  }
  for (float far : {1e9f, 1.0737418e9f, 2.2e9f, 3e38f}) {
    values.push_back(far);
    values.push_back(-far);
  }
  for (const float x : values) {
    for (const float y : {0.0f, 0.49999997f, 0.5f, 17.5f, 47.49f, 47.5f, -0.5f, -0.49999997f}) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      ASSERT_EQ(ids.findFaceId({x, y}), reference({x, y}));
      ASSERT_EQ(ids.findFaceId({y, x}), reference({y, x}));
    }
  }
}

TEST(IdsMat, FaceIdSetOfRectangleAndHugeIds) {
  IdsRenderer::IdsMat ids(4, 4);
  ids.set(0, 0, 2, 2, 5);
  ids.set(2, 2, 4, 4, 1);
  ids.set(3, 0, 4, 1, IdsRenderer::kMaxId);
  ids.set(3, 1, 4, 2, 0x80000000u);  // a pixel with its top bit set is still an id
  const rg::FaceIdSet some = ids.faceIdSet(0, 0, 3, 3);
  EXPECT_EQ(std::vector<std::size_t>(some.begin(), some.end()), (std::vector<std::size_t>{1, 5}));
  const rg::FaceIdSet all = ids.faceIdSet(-10, -10, 100, 100);
  EXPECT_EQ(std::vector<std::size_t>(all.begin(), all.end()),
            (std::vector<std::size_t>{1, 5, 0x80000000u, IdsRenderer::kMaxId}));
  EXPECT_EQ(ids.at(3, 0), IdsRenderer::kMaxId);
  EXPECT_EQ(ids.findFaceId({3.0f, 0.0f}), IdsRenderer::kMaxId);
  EXPECT_EQ(ids.at(3, 3), 1u);
}

// Ids are stored in 32 bits: one that does not fit is refused, not
// wrapped (it would read back as another face or as no face), and the
// image is left as it was. kNoFace itself clears.
TEST(IdsMat, SetRefusesIdsBeyondThirtyTwoBits) {
  IdsRenderer::IdsMat ids(3, 4);
  ids.set(0, 0, 4, 3, 9);
  const std::size_t tooLarge[] = {IdsRenderer::kMaxId + 1, std::size_t{1} << 32,
                                  (std::size_t{1} << 32) + 9, kNone - 1};
  for (const std::size_t id : tooLarge) {
    SCOPED_TRACE(id);
    EXPECT_THROW(ids.set(0, 0, 4, 3, id), std::out_of_range);
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < 4; ++x) ASSERT_EQ(ids.at(x, y), 9u);
  }
  ids.set(1, 1, 3, 2, kNone);
  EXPECT_EQ(ids.at(1, 1), kNone);
  EXPECT_EQ(ids.row(1)[2], IdsRenderer::IdsMat::kNoFacePixel);
  EXPECT_EQ(ids.at(0, 1), 9u);
  EXPECT_EQ(ids.faceIdSet(0, 0, 4, 3).size(), 1u);
}

// A geometry of more faces than 32-bit ids can tell apart is refused
// before anything is drawn; up to kMaxFaces faces are drawn.
TEST(IdsRenderer, FaceCountBeyondThirtyTwoBitIdsIsRefused) {
  EXPECT_NO_THROW(IdsRenderer::checkFaceCount(0));
  EXPECT_NO_THROW(IdsRenderer::checkFaceCount(IdsRenderer::kMaxFaces));
  EXPECT_EQ(IdsRenderer::kMaxFaces, std::size_t{0xFFFFFFFFu});
  EXPECT_THROW(IdsRenderer::checkFaceCount(IdsRenderer::kMaxFaces + 1), std::length_error);
  EXPECT_THROW(IdsRenderer::checkFaceCount(std::size_t{1} << 40), std::length_error);
  EXPECT_THROW(IdsRenderer::checkFaceCount(kNone), std::length_error);
}

// One triangle drawn under an id beyond 31 bits and under the largest id
// at every span-fill level: each reads back as that id (no sign or width
// confusion in the wide stores, and the largest id is not taken for no
// face); an id beyond kMaxId is refused, drawing nothing.
TEST(IdsRenderer, LargeIdsSurviveEverySpanFill) {
  SimdLimitGuard guard;
  const detail::SimdLevel levels[] = {detail::SimdLevel::Sse2, detail::SimdLevel::Avx2,
                                      detail::SimdLevel::Avx512};
  for (const detail::SimdLevel level : levels) {
    detail::setSimdLimit(level);
    if (detail::simdLevel() != level) continue;  // the processor lacks it
    SCOPED_TRACE(static_cast<int>(level));
    for (const std::size_t id : {std::size_t{0x80000001u}, IdsRenderer::kMaxId}) {
      SCOPED_TRACE(id);
      IdsRenderer r(40, 30);
      // Rows of up to 35 pixels: full vectors and tails.
      r.renderTriangle(id, {2.0f, 2.0f, 0.5f}, {37.0f, 2.0f, 0.5f}, {2.0f, 27.0f, 0.5f}, false);
      EXPECT_EQ(r.ids.at(2, 2), id);
      EXPECT_EQ(r.ids.at(20, 10), id);
      EXPECT_EQ(r.ids.at(36, 2), id);
      EXPECT_EQ(r.ids.at(38, 2), kNone);
      EXPECT_EQ(r.ids.findFaceId({10.0f, 10.0f}), id);
      const std::size_t drawn = countId(r, id);
      EXPECT_GT(drawn, 400u);
      EXPECT_EQ(countId(r, kNone), 40u * 30u - drawn);
      const rg::FaceIdSet set = r.ids.faceIdSet(0, 0, 40, 30);
      EXPECT_EQ(std::vector<std::size_t>(set.begin(), set.end()), std::vector<std::size_t>{id});
    }
    IdsRenderer r(40, 30);
    EXPECT_THROW(r.renderTriangle(IdsRenderer::kMaxId + 1, {2.0f, 2.0f, 0.5f},
                                  {37.0f, 2.0f, 0.5f}, {2.0f, 27.0f, 0.5f}, false),
                 std::out_of_range);
    EXPECT_EQ(countId(r, kNone), 40u * 30u);
    EXPECT_EQ(std::count(r.depth.data.begin(), r.depth.data.end(), FLT_MAX), 40 * 30);
  }
}

TEST(IdsRenderer, EqualDepthGoesToTheLowerFaceIndex) {
  const rg::Geo geo = geoOf({{1, 1, -1.5f}, {8, 1, -1.5f}, {1, 8, -1.5f}}, {{0, 1, 2}, {0, 1, 2}});
  IdsRenderer r(10, 10);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), true);
  EXPECT_GT(countId(r, 0), 10u);
  EXPECT_EQ(countId(r, 1), 0u);
}

TEST(IdsRenderer, NearerFaceWinsWhateverTheOrder) {
  const rg::Geo geo = geoOf(
      {{1, 1, -1.8f}, {8, 1, -1.8f}, {1, 8, -1.8f}, {1, 1, -1.2f}, {8, 1, -1.2f}, {1, 8, -1.2f}},
      {{0, 1, 2}, {3, 4, 5}});
  IdsRenderer r(10, 10);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), false);
  EXPECT_EQ(countId(r, 0), 0u);
  EXPECT_GT(countId(r, 1), 10u);
}

TEST(IdsRenderer, BackFaceCullingSkipsClockwiseTriangles) {
  const rg::Geo geo = geoOf({{1, 1, -1.5f}, {1, 8, -1.5f}, {8, 1, -1.5f}}, {{0, 1, 2}});
  IdsRenderer r(10, 10);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), true);
  EXPECT_EQ(countId(r, 0), 0u);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), false);
  EXPECT_GT(countId(r, 0), 10u);
}

TEST(IdsRenderer, TriangleCoverageRowsAndColumns) {
  IdsRenderer r(10, 10);
  // Corners round to (2, 2), (6, 2), (2, 6): rows 2 ... 5, row r covering
  // columns 2 ... 8 - r; row 6 (the bottom corner's) is not drawn.
  r.renderTriangle(3, {2.2f, 1.6f, 0.0f}, {5.5f, 2.4f, 0.0f}, {1.5f, 6.4f, 0.0f}, false);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      const bool inside = y >= 2 && y <= 5 && x >= 2 && x <= 8 - y;
      EXPECT_EQ(r.ids.at(x, y), inside ? 3u : kNone);
    }
  }
}

// Direct evaluation of the coverage rule on snapped corners, in exact
// integer arithmetic: row r (a.y <= r < c.y after sorting by y) covers the
// columns from the ceiling of the left edge crossing to the floor of the
// right one.
bool coveredByRule(glm::ivec2 a, glm::ivec2 b, glm::ivec2 c, int x, int r) {
  if (a.y == b.y && b.y == c.y) return false;
  if (a.y > b.y) std::swap(a, b);
  if (a.y > c.y) std::swap(a, c);
  if (b.y > c.y) std::swap(b, c);
  if (r < a.y || r >= c.y) return false;
  // x on the edge p-q at row r is p.x + (r - p.y) (q.x - p.x) / (q.y - p.y):
  // compare x * dy against the numerator.
  const auto side = [&](glm::ivec2 p, glm::ivec2 q) {  // sign of x - edge(r)
    const long long dy = q.y - p.y;
    const long long lhs = static_cast<long long>(x - p.x) * dy;
    const long long rhs = static_cast<long long>(r - p.y) * (q.x - p.x);
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
  };
  const int sAC = side(a, c);
  const int sOther = r < b.y ? side(a, b) : side(b, c);
  return sAC * sOther <= 0;
}

TEST(IdsRenderer, CoverageMatchesTheRuleOnRandomTriangles) {
  IdsRenderer r(24, 20);
  unsigned seed = 12345;
  const auto next = [&seed](int lo, int hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + static_cast<int>((seed >> 8) % static_cast<unsigned>(hi - lo + 1));
  };
  for (int t = 0; t < 400; ++t) {
    const glm::ivec2 a(next(-6, 30), next(-6, 26));
    const glm::ivec2 b(next(-6, 30), next(-6, 26));
    // Every third triangle reaches far below the image, beyond the range of
    // the integer rasteriser (2^25 is a float).
    const bool far = t % 3 == 0;
    const glm::ivec2 c = far ? glm::ivec2(4 * next(-3, 8), (far ? 33554432 : 0) + 4 * next(0, 5))
                             : glm::ivec2(next(-6, 30), next(-6, 26));
    r.ids.set(0, 0, 24, 20, kNone);
    std::fill(r.depth.data.begin(), r.depth.data.end(), FLT_MAX);
    // Offsets below one half keep the snapped corners.
    const float cOffset = far ? 0.0f : 0.45f;
    r.renderTriangle(7, {a.x + 0.3f, a.y - 0.2f, 0.1f}, {b.x - 0.4f, b.y + 0.1f, 0.2f},
                     {static_cast<float>(c.x), static_cast<float>(c.y) + cOffset, 0.3f}, false);
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 24; ++x) {
        const bool expected = coveredByRule(a, b, c, x, y);
        if ((r.ids.at(x, y) == 7u) != expected) {
          ADD_FAILURE() << "triangle " << t << " (" << a.x << "," << a.y << ") (" << b.x << ","
                        << b.y << ") (" << c.x << "," << c.y << ") pixel " << x << "," << y;
          return;
        }
      }
    }
  }
}

TEST(IdsRenderer, TriangleInOneRowDrawsNothing) {
  IdsRenderer r(10, 10);
  r.renderTriangle(0, {1.0f, 3.2f, 0.0f}, {7.0f, 2.8f, 0.0f}, {4.0f, 3.4f, 0.0f}, false);
  EXPECT_EQ(countId(r, 0), 0u);
}

TEST(IdsRenderer, OnePixelSpanTakesTheDepthOfItsRightEnd) {
  IdsRenderer r(10, 10);
  // Row 1: the edge a-b gives x = 5 (depth 0), the edge a-c x = 5.25 (depth
  // 0.2): one pixel, depth of the right end.
  r.renderTriangle(0, {5, 0, 0.0f}, {5, 4, 0.0f}, {6, 4, 0.8f}, false);
  EXPECT_EQ(r.ids.at(5, 1), 0u);
  EXPECT_FLOAT_EQ(r.depth.at(5, 1), 0.2f);
}

TEST(IdsRenderer, NonFiniteAndHugeTrianglesAreSafe) {
  IdsRenderer r(16, 12);
  r.renderTriangle(0, {NAN, 1, 0}, {5, 5, 0}, {1, 5, 0}, false);
  r.renderTriangle(1, {INFINITY, 1, 0}, {5, 5, 0}, {1, 5, 0}, false);
  r.renderTriangle(2, {1, -INFINITY, 0}, {5, 5, 0}, {1, 5, 0}, false);
  EXPECT_EQ(countId(r, kNone), 16u * 12u);
  // A finite triangle far larger than any int still fills the image.
  r.renderTriangle(3, {-1e30f, -1e30f, 0}, {1e30f, -1e30f, 0}, {0, 1e30f, 0}, true);
  EXPECT_EQ(countId(r, 3), 16u * 12u);
}

TEST(IdsRenderer, ResetClearsEveryPixelTheRenderWrote) {
  // Corners with fractions above one half round up beyond their truncated
  // coordinates; a rectangle grown by truncation would leave column 6 (and
  // row 5) uncleared: ghost ids in the next render.
  const rg::Geo geo =
      geoOf({{1.6f, 1.6f, -1.5f}, {5.6f, 1.6f, -1.5f}, {1.6f, 5.6f, -1.5f}}, {{0, 1, 2}});
  IdsRenderer r(12, 12);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), false);
  EXPECT_EQ(r.ids.at(6, 2), 0u);
  EXPECT_LE(r.touched.x0, 2);
  EXPECT_GE(r.touched.x1, 7);
  EXPECT_EQ(r.faceIdSet().size(), 1u);
  r.render(rg::Geo(), glm::mat4(1.0f), orthoPixels(), false);
  EXPECT_EQ(countId(r, kNone), 144u);
  for (float d : r.depth.data) EXPECT_EQ(d, FLT_MAX);
  EXPECT_GT(r.touched.x0, r.touched.x1);  // empty geometry: empty rectangle
}

TEST(IdsRenderer, ClipsToImageAndDepthRange) {
  // A quad larger than the image: every pixel is covered, the rectangle is
  // the whole image.
  const rg::Geo big = geoOf(
      {{-20, -20, -1.5f}, {40, -20, -1.5f}, {40, 40, -1.5f}, {-20, 40, -1.5f}}, {{0, 1, 2, 3}});
  IdsRenderer r(10, 8);
  r.render(big, glm::mat4(1.0f), orthoPixels(), true);
  EXPECT_EQ(countId(r, 0), 80u);
  EXPECT_EQ(r.touched, (math::AABBox<int, false>{0, 0, 10, 8}));

  // A quad beyond the far plane draws nothing; one crossing the near plane
  // draws the part within range.
  const rg::Geo far = geoOf({{1, 1, -3}, {8, 1, -3}, {8, 6, -3}, {1, 6, -3}}, {{0, 1, 2, 3}});
  r.render(far, glm::mat4(1.0f), orthoPixels(), true);
  EXPECT_EQ(countId(r, kNone), 80u);
  const rg::Geo crossing =
      geoOf({{1, 1, -1.5f}, {8, 1, -1.5f}, {8, 6, 0.0f}, {1, 6, 0.0f}}, {{0, 1, 2, 3}});
  r.render(crossing, glm::mat4(1.0f), orthoPixels(), true);
  // z reaches -1 (the near plane) at y = 1 + 5 / 3.
  EXPECT_EQ(r.ids.at(4, 1), 0u);
  EXPECT_EQ(r.ids.at(4, 2), 0u);
  EXPECT_EQ(r.ids.at(4, 4), kNone);
}

TEST(IdsRenderer, ProjectiveModelViewDividesByW) {
  const rg::Geo halfSize = geoOf({{1, 1, -1.5f}, {8, 1, -1.5f}, {1, 8, -1.5f}}, {{0, 1, 2}});
  const rg::Geo doubled = geoOf({{2, 2, -3.0f}, {16, 2, -3.0f}, {2, 16, -3.0f}}, {{0, 1, 2}});
  glm::mat4 halve(1.0f);
  halve[3][3] = 2.0f;  // w = 2: a projective matrix that halves every point
  IdsRenderer expected(10, 10), actual(10, 10);
  expected.render(halfSize, glm::mat4(1.0f), orthoPixels(), true);
  actual.render(doubled, halve, orthoPixels(), true);
  EXPECT_EQ(actual.ids.pixels(), expected.ids.pixels());
  EXPECT_GT(countId(actual, 0), 10u);
}

TEST(IdsRenderer, FlatIdsRunOverMeshes) {
  // Faces of two, zero and one corners draw nothing but keep their ids.
  rg::Geo geo = geoOf({{0, 0, -1.5f}, {4, 0, -1.5f}, {0, 4, -1.5f}}, {{0, 1, 2}, {0, 1}, {}, {2}});
  rg::MeshBuilder second;
  second.addPoint({5, 5, -1.5f}).addPoint({9, 5, -1.5f}).addPoint({9, 9, -1.5f});
  second.addFace({0, 1, 2});
  geo.addMesh(second.mesh());
  IdsRenderer r(10, 10);
  r.render(geo, glm::mat4(1.0f), orthoPixels(), true);
  const rg::FaceIdSet seen = r.faceIdSet();
  EXPECT_EQ(std::vector<std::size_t>(seen.begin(), seen.end()), (std::vector<std::size_t>{0, 4}));
}

TEST(IdsRenderer, StretchingProjectorMapsTheRectangleOntoPixelsOneToSizeMinusOne) {
  const rg::Geo geo =
      geoOf({{-1, -1, -1.5f}, {1, -1, -1.5f}, {1, 1, -1.5f}, {-1, 1, -1.5f}}, {{0, 1, 2, 3}});
  struct Identity {
    glm::vec3 operator()(const glm::vec3& p) const { return {p.x, p.y, -(2.0f * p.z + 3.0f)}; }
  };
  const StretchingProjector<Identity> projector{-1, -1, 1, 1, 12, 10, 1.0f, 2.0f, Identity{}};
  IdsRenderer r(12, 10);
  r.render(geo, glm::mat4(1.0f), projector, true);
  EXPECT_EQ(r.ids.at(0, 5), kNone);
  EXPECT_EQ(r.ids.at(5, 0), kNone);
  EXPECT_EQ(r.ids.at(1, 1), 0u);
  EXPECT_EQ(r.ids.at(10, 8), 0u);
  // x = 1 maps onto column 11 (the last), y = 1 onto row 9, the quad's
  // bottom row, which the rasteriser does not draw.
  EXPECT_EQ(r.ids.at(11, 5), 0u);
  EXPECT_EQ(r.ids.at(5, 9), kNone);
}

}  // namespace
}  // namespace cn::render

namespace cn::render {
namespace {

// A soup of overlapping triangles over (and beyond) a width x height image:
// spans from one pixel to several dozen, equal depths between neighbours
// (their ties decide ids), whole-image triangles that reach the first and
// last pixels of the buffers.
rg::Geo triangleSoup(int width, int height, unsigned seed, std::size_t count) {
  std::vector<glm::vec3> points;
  std::vector<std::vector<std::uint32_t>> faces;
  const auto next = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  for (std::uint32_t f = 0; f < count; ++f) {
    const float size = f % 7 == 0 ? next(20.0f, 80.0f) : next(0.5f, 12.0f);
    const float cx = next(-10.0f, w + 10.0f), cy = next(-10.0f, h + 10.0f);
    // Depth planes of a few levels, so that some neighbours tie.
    const float z0 = -1.1f - 0.1f * static_cast<float>(f % 5);
    const float z1 = f % 3 == 0 ? z0 : next(-1.9f, -1.1f);
    points.push_back({cx, cy, z0});
    points.push_back({cx + size * next(-1.0f, 1.5f), cy + size * next(0.2f, 1.0f), z1});
    points.push_back({cx + size * next(-1.5f, 1.0f), cy - size * next(0.2f, 1.0f), z0});
    faces.push_back({3 * f, 3 * f + 1, 3 * f + 2});
  }
  // Behind everything else, covering the whole image and more.
  const auto base = static_cast<std::uint32_t>(points.size());
  points.push_back({-5.0f, -5.0f, -1.95f});
  points.push_back({2.0f * w + 10.0f, -5.0f, -1.95f});
  points.push_back({-5.0f, 2.0f * h + 10.0f, -1.95f});
  faces.push_back({base, base + 1, base + 2});
  rg::Geo geo;
  rg::MeshBuilder builder;
  for (const glm::vec3& p : points) builder.addPoint(p);
  for (const auto& f : faces) builder.addFace(f);
  geo.addMesh(builder.mesh());
  return geo;
}

// The AVX2 and AVX-512 span fills against the SSE2 and scalar code: bit
// for bit the same ids and depths, and so the same faces, over image widths that put rows at every
// alignment, several renders of one renderer (each clearing the last), with and without culling.
// Levels the processor lacks are skipped.
TEST(IdsRenderer, EverySimdLevelDrawsAndScansAsTheSse2Code) {
  SimdLimitGuard guard;
  detail::setSimdLimit(detail::SimdLevel::Avx512);
  const detail::SimdLevel top = detail::simdLevel();
  if (top == detail::SimdLevel::Sse2) GTEST_SKIP() << "the processor has no AVX2";
  const int sizes[][2] = {{1, 1}, {7, 5}, {17, 9}, {64, 48}, {203, 61}, {333, 120}};
  for (const detail::SimdLevel level : {detail::SimdLevel::Avx2, detail::SimdLevel::Avx512}) {
    if (static_cast<int>(level) > static_cast<int>(top)) continue;
    SCOPED_TRACE(level == detail::SimdLevel::Avx2 ? "AVX2" : "AVX-512");
    for (const auto& size : sizes) {
      const int width = size[0];
      const int height = size[1];
      SCOPED_TRACE(testing::Message() << width << " x " << height);
      IdsRenderer narrow(width, height);
      IdsRenderer wide(width, height);
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const rg::Geo geo = triangleSoup(width, height, 1000u + static_cast<unsigned>(round),
                                         static_cast<std::size_t>(20 + width * height / 40));
        glm::mat4 shift(1.0f);
        shift[3] = glm::vec4(0.37f * static_cast<float>(round), -0.21f * static_cast<float>(round),
                             0.0f, 1.0f);
        const bool cull = round % 2 == 1;
        detail::setSimdLimit(detail::SimdLevel::Sse2);
        ASSERT_EQ(detail::simdLevel(), detail::SimdLevel::Sse2);
        narrow.render(geo, shift, orthoPixels(), cull);
        detail::setSimdLimit(level);
        ASSERT_EQ(detail::simdLevel(), level);
        wide.render(geo, shift, orthoPixels(), cull);

        ASSERT_EQ(wide.ids.pixels(), narrow.ids.pixels());
        ASSERT_EQ(wide.depth.data.size(), narrow.depth.data.size());
        for (std::size_t i = 0; i < wide.depth.data.size(); ++i) {
          std::uint32_t a = 0, b = 0;
          std::memcpy(&a, &wide.depth.data[i], sizeof a);
          std::memcpy(&b, &narrow.depth.data[i], sizeof b);
          ASSERT_EQ(a, b) << "pixel " << i;
        }
        EXPECT_EQ(wide.faceIdSet(), narrow.faceIdSet());
      }
    }
  }
}

// showsFace() answers for every face as faceIdSet() does: random
// soups (faces off the image, ties, a background face), with and without
// culling, polygons crossing the near plane and beyond the far one, a
// second mesh; nothing after reset().
TEST(IdsRenderer, ShowsFaceAgreesWithTheFaceIdSet) {
  const int width = 97;
  const int height = 61;
  IdsRenderer r(width, height);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    rg::Geo geo = triangleSoup(width, height, 77u + static_cast<unsigned>(round), 400);
    rg::MeshBuilder clipped;
    clipped.addPoint({10, 10, -1.5f}).addPoint({60, 12, -1.5f}).addPoint({58, 50, 0.5f});
    clipped.addPoint({12, 48, 0.5f}).addPoint({30, 30, -2.5f}).addPoint({70, 30, -2.5f});
    clipped.addPoint({50, 55, -2.5f});
    clipped.addFace({0, 1, 2, 3});  // crosses the near plane
    clipped.addFace({4, 5, 6});     // beyond the far plane
    clipped.addFace({0, 1, 3});     // quad's first half, in range
    geo.addMesh(clipped.mesh());
    glm::mat4 shift(1.0f);
    shift[3] =
        glm::vec4(1.3f * static_cast<float>(round), -0.7f * static_cast<float>(round), 0.0f, 1.0f);
    r.render(geo, shift, orthoPixels(), round % 2 == 1);
    const rg::FaceIdSet seen = r.faceIdSet();
    ASSERT_EQ(r.renderedFaceCount(), geo.facesCount());
    std::size_t shown = 0;
    for (std::size_t id = 0; id < geo.facesCount() + 3; ++id) {
      const bool expected = seen.contains(id);
      ASSERT_EQ(r.showsFace(id), expected) << "face " << id;
      shown += expected ? 1 : 0;
    }
    EXPECT_GT(shown, 50u);
    EXPECT_LT(shown, geo.facesCount());  // some faces are hidden
    EXPECT_FALSE(r.showsFace(IdsRenderer::kNoFace));
  }
  r.reset();
  for (std::size_t id = 0; id < 400; ++id) ASSERT_FALSE(r.showsFace(id)) << id;
}

}  // namespace
}  // namespace cn::render
