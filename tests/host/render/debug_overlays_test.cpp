/*
 * Draws the debug overlays with GL, reads the pixels back and compares chosen ones with colours
 * worked out by hand. Scene points come from at10, which inverts the camera projection, so a test
 * can name the pixel it expects. Coordinates end in .5 to hit pixel centres: a point at 200.5 is
 * checked at pixel 200. Several tests also take a GlSnapshot before a renderer runs and compare it
 * with one taken afterwards, so leaked GL state fails even when the picture is right. A test that
 * draws twice calls clear() in between, or the first picture would show up in the second check.
 */
#include "host/render/debug_overlays.h"

#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "adjust/edges/edge_responses.h"
#include "adjust/edges/mesh.h"
#include "adjust/edges/precalc_data.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "host/render/debug_primitives.h"
#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

using cn::render::debug::DetectedFeaturesRenderer;
using cn::render::debug::EdgeResponseRenderer;
using cn::render::debug::IcospherePrecalcRenderer;
using cn::render::debug::TrackRenderer;

// The identity view makes world space equal to camera space, so the points from at10 can be passed
// as object points unchanged.
const glm::mat4 kView(1.0f);

// The camera-space point that projects to image pixel (x, y) at depth 10.
glm::vec3 at10(float x, float y) { return {(x - 320.0f) / 40.0f, (y - 240.0f) / 40.0f, -10.0f}; }

// The GL state every overlay must leave as it found it.
struct GlSnapshot {
  // The stack depths are kept beside the matrices because a push without its pop can leave an
  // equal matrix on top, which comparing the matrices alone would miss. polygonMode has two
  // entries, one for front faces and one for back faces.
  GLfloat modelView[16], projection[16], lineWidth, pointSize;
  GLboolean stipple;
  GLint polygonMode[2], matrixMode, mvDepth, projDepth;
  GLfloat color[4];

  static GlSnapshot take() {
    // Zeroed first, so a query that GL rejects leaves zeros and not indeterminate values in the
    // comparison.
    GlSnapshot s{};
    glGetFloatv(GL_MODELVIEW_MATRIX, s.modelView);
    glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
    glGetFloatv(GL_LINE_WIDTH, &s.lineWidth);
    glGetFloatv(GL_POINT_SIZE, &s.pointSize);
    s.stipple = glIsEnabled(GL_LINE_STIPPLE);
    glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.mvDepth);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &s.projDepth);
    glGetFloatv(GL_CURRENT_COLOR, s.color);
    return s;
  }
  // Matrices and colour are compared bit for bit. An overlay has to put back the saved values;
  // undoing a transform by multiplying with its inverse could differ in the last bit and fail
  // here.
  bool operator==(const GlSnapshot& o) const {
    return std::memcmp(modelView, o.modelView, sizeof modelView) == 0 &&
           std::memcmp(projection, o.projection, sizeof projection) == 0 &&
           lineWidth == o.lineWidth && pointSize == o.pointSize && stipple == o.stipple &&
           polygonMode[0] == o.polygonMode[0] && polygonMode[1] == o.polygonMode[1] &&
           matrixMode == o.matrixMode && mvDepth == o.mvDepth && projDepth == o.projDepth &&
           std::memcmp(color, o.color, sizeof color) == 0;
  }
};

// A pixel counts as lit if one of its four channels is non-zero, alpha included, so an opaque
// black mark counts too. This relies on the cleared background being zero in all four.
int litPixels(const cv::Mat& px) {
  int n = 0;
  for (int y = 0; y < px.rows; ++y)
    for (int x = 0; x < px.cols; ++x)
      if (px.at<cv::Vec4b>(y, x) != cv::Vec4b(0, 0, 0, 0)) ++n;
  return n;
}

// Each channel within one step of the expected (GL may round or truncate
// the conversion to eight bits).
::testing::AssertionResult close(const cv::Vec4b& got, const cv::Vec4b& want) {
  // With 0.3 * 255 = 76.5 the driver may store 76 or 77. An expected 77 accepts 76 to 78, which
  // covers both.
  for (int c = 0; c < 4; ++c)
    if (std::abs(int(got[c]) - int(want[c])) > 1)
      return ::testing::AssertionFailure() << "got " << got << ", want " << want;
  return ::testing::AssertionSuccess();
}

using DebugOverlay = GlTest;

TEST_F(DebugOverlay, ResidualIsAStippledLineWithADotAtTheSecondPoint) {
  glColor4f(1, 1, 1, 1);
  cn::render::drawResidual(glm::vec2(100.5f, 50.5f), glm::vec2(300.5f, 50.5f));
  const cv::Mat px = pixels();
  // The dot: 3 x 3 at the second point, beyond the line's end.
  EXPECT_EQ(at(px, 301, 51)[0], 255);
  // A 3-pixel dot centred on 300.5 covers columns 299 to 301 and rows 49 to 51. Rows 49 and 51 are
  // outside the one-pixel line, so light there can only come from the dot.
  EXPECT_EQ(at(px, 300, 49)[0], 255);
  EXPECT_EQ(at(px, 301, 49)[0], 255);
  EXPECT_EQ(at(px, 99, 50)[0], 0);  // no dot at the first point
  // The line: 8 pixels on, 8 off.
  int on = 0, off = 0;
  // The loop stops at 298, before the dot begins at 299. Its 198 pixels are 12 whole periods of 16
  // plus 6 more, all of them on when the pattern starts at pixel 100: 96 + 6 = 102 on and 96 off,
  // both within 3 of 99.
  for (int x = 100; x < 298; ++x) (at(px, x, 50)[0] ? on : off)++;
  EXPECT_NEAR(on, 99, 3);
  EXPECT_NEAR(off, 99, 3);
  EXPECT_EQ(at(px, 100, 50)[0], 255);
  EXPECT_EQ(at(px, 108, 50)[0], 0);
  // drawResidual switches stippling off again but leaves the point size at 3. A caller that needs
  // another size has to set it or restore it, as this test does before it draws again.
  EXPECT_FALSE(glIsEnabled(GL_LINE_STIPPLE));
  GLfloat size = 0;
  glGetFloatv(GL_POINT_SIZE, &size);
  EXPECT_EQ(size, 3.0f);
  glPointSize(1.0f);

  // The 3D instance draws the same picture.
  clear();
  cn::render::drawResidual(glm::vec3(100.5f, 50.5f, 0.0f), glm::vec3(300.5f, 50.5f, 0.0f));
  const cv::Mat px3 = pixels();
  // A maximum norm of zero means that the two pictures agree in each channel of each pixel.
  EXPECT_EQ(cv::norm(px3, px, cv::NORM_INF), 0.0);
  glPointSize(1.0f);
}

TEST_F(DebugOverlay, DetectedFeaturesDrawCrossAtImagePointAndDotAtProjection) {
  const glm::vec2 image(100.5f, 80.5f);
  // Works out to (1.0125, 0.5125, -10), since 40.5 / 40 = 1.0125 and 20.5 / 40 = 0.5125. The
  // projection brings it back to (360.5, 260.5), well away from the image point, so dot and cross
  // can't overlap.
  const glm::vec3 object = at10(360.5f, 260.5f);
  const DetectedFeaturesRenderer renderer({cn::pnp::PointPair(image, object)});
  const GlSnapshot before = GlSnapshot::take();
  renderer(kView, cameraProjection());
  EXPECT_TRUE(GlSnapshot::take() == before);
  const cv::Mat px = pixels();
  // Dot at the projected object point in (0, 1, 1, 0.3).
  EXPECT_TRUE(close(at(px, 360, 260), cv::Vec4b(0, 255, 255, 77)));
  EXPECT_TRUE(close(at(px, 361, 261), cv::Vec4b(0, 255, 255, 77)));
  // Magenta cross of 5 pixels at the image point: diagonals lit, axes not.
  EXPECT_EQ(at(px, 101, 81), cv::Vec4b(255, 0, 255, 255));
  EXPECT_EQ(at(px, 99, 81), cv::Vec4b(255, 0, 255, 255));
  EXPECT_EQ(at(px, 101, 79), cv::Vec4b(255, 0, 255, 255));
  // Two pixels to the right of the centre pixel, on the horizontal axis. It would be lit if the
  // cross were drawn as a plus.
  EXPECT_EQ(at(px, 102, 80)[0], 0);
  EXPECT_FALSE(litNear(px, 106, 74, 1));  // beyond the cross, off the residual line
  // Nothing at the image point of a second renderer's empty list.
  clear();
  DetectedFeaturesRenderer{std::vector<cn::pnp::PointPair>{}}(kView, cameraProjection());
  EXPECT_EQ(litPixels(pixels()), 0);
  EXPECT_TRUE(GlSnapshot::take() == before);
}

TEST_F(DebugOverlay, TrackRendererDrawsTheListOfTheFrameOnly) {
  TrackRenderer::Data data;
  // Entry i of frames belongs to frame firstFrame + i, so the three lists pushed below are those
  // of frames 10, 11 and 12.
  data.firstFrame = 10;
  data.frames.push_back({{at10(400.5f, 300.5f), glm::vec2(200.5f, 100.5f), true}});
  data.frames.push_back({{at10(420.5f, 320.5f), glm::vec2(220.5f, 120.5f), false}});
  data.frames.push_back({});
  const TrackRenderer renderer(data);
  const GlSnapshot before = GlSnapshot::take();

  struct Row {
    int frame;
    int lit;  // 0 none, 1 the inlier list, 2 the outlier list
  };
  // Frame 9 would be index -1 and frame 13 index 3, one step outside either end; 12 is in range
  // but has an empty list. The smallest int checks the range test itself: subtracting firstFrame
  // from it in int arithmetic would overflow.
  for (const Row& row : {Row{9, 0}, Row{10, 1}, Row{11, 2}, Row{12, 0}, Row{13, 0},
                         Row{std::numeric_limits<int>::min(), 0}}) {
    SCOPED_TRACE(row.frame);
    clear();
    renderer.renderAt(row.frame, kView, cameraProjection());
    EXPECT_TRUE(GlSnapshot::take() == before);
    const cv::Mat px = pixels();
    if (row.lit == 0) {
      EXPECT_EQ(litPixels(px), 0);
    } else if (row.lit == 1) {
      // Inlier cross (1, 0.1, 0.5, 1); residual dot at the projection.
      EXPECT_TRUE(close(at(px, 201, 101), cv::Vec4b(255, 26, 128, 255)));
      EXPECT_TRUE(close(at(px, 401, 301), cv::Vec4b(191, 191, 191, 191)));
      // This is where frame 11 has its projection, so a lit pixel would mean that a neighbouring
      // frame's list was drawn too.
      EXPECT_EQ(at(px, 421, 321), cv::Vec4b(0, 0, 0, 0));
    } else {
      // An outlier's cross has the same grey as the residual dot, 0.75 * 255 = 191 in all four
      // channels, where an inlier's cross is pink.
      EXPECT_TRUE(close(at(px, 221, 121), cv::Vec4b(191, 191, 191, 191)));
      EXPECT_TRUE(close(at(px, 421, 321), cv::Vec4b(191, 191, 191, 191)));
      EXPECT_EQ(at(px, 201, 101), cv::Vec4b(0, 0, 0, 0));
    }
  }
  // The renderer kept a copy: changing the source changes nothing.
  data.frames[0].clear();
  clear();
  renderer.renderAt(10, kView, cameraProjection());
  EXPECT_TRUE(close(at(pixels(), 201, 101), cv::Vec4b(255, 26, 128, 255)));
}

// A response at image pixel (x, y) (pixel centre) whose direction projects
// along +x.
edges::EdgeResponseAtPoint tick(float x, float y, double response,
                                glm::vec3 direction = {1, 0, 0}) {
  return {at10(x, y), direction, response};
}

TEST_F(DebugOverlay, EdgeTicksTakeTheirColourAndIntensityFromTheResponse) {
  struct Row {
    const char* what;
    bool keyframe;
    double response;
    cv::Vec3b rgb;  // at the tick's centre
  };
  // The expected brightness is logarithmic in the response. For 1.0, log2(256) = 8, so (8 - 1) *
  // 0.125 = 0.875 and 0.875 * 255 rounds to 223; for 0.5 the result is 191. At 1/255, log2(2) - 1
  // is exactly 0, which is why that row is black. Below that the formula turns negative, and the
  // table writes 0 by hand.
  const auto level = [](double m) {
    return static_cast<int>(std::lround((std::log2(255.0 * m + 1.0) - 1.0) * 0.125 * 255.0));
  };
  const int full = level(1.0);  // 0.875
  const int half = level(0.5);
  // Pins the test's own formula to a number worked out separately, so that a slip in level() can't
  // quietly shift the expectations. Other tests use 223 directly.
  ASSERT_EQ(full, 223);
  const std::vector<Row> rows = {
      {"mesh +1 magenta", false, 1.0, {static_cast<uchar>(full), 0, static_cast<uchar>(full)}},
      {"mesh +0.5 magenta", false, 0.5, {static_cast<uchar>(half), 0, static_cast<uchar>(half)}},
      {"mesh 0 black", false, 0.0, {0, 0, 0}},
      {"mesh -1 black", false, -1.0, {0, 0, 0}},
      {"keyframe +1 red", true, 1.0, {static_cast<uchar>(full), 0, 0}},
      {"keyframe -1 blue", true, -1.0, {0, 0, static_cast<uchar>(full)}},
      {"keyframe 0 black", true, 0.0, {0, 0, 0}},
      {"keyframe 1/255 black", true, 1.0 / 255.0, {0, 0, 0}},
  };
  // Taken once for all rows. Each renderer has to return to this same state, so a leak in one row
  // is not accepted as the starting point of the next.
  const GlSnapshot before = GlSnapshot::take();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clear();
    edges::EdgeResponses responses;
    (row.keyframe ? responses.kfBased : responses.meshBased).push_back(tick(200.5f, 150.5f, row.response));
    const EdgeResponseRenderer renderer(responses);
    renderer(kView, cameraProjection());
    EXPECT_TRUE(GlSnapshot::take() == before);
    const cv::Mat px = pixels();
    const cv::Vec4b c = at(px, 200, 150);
    EXPECT_NEAR(c[0], row.rgb[0], 1);
    EXPECT_NEAR(c[1], row.rgb[1], 1);
    EXPECT_NEAR(c[2], row.rgb[2], 1);
    // Alpha tells a black tick from no tick at all: the rows with a zero colour would otherwise
    // pass with nothing drawn.
    EXPECT_GE(c[3], 200);  // alpha 1 at the centre, even for a black tick
    // A 4-pixel tick along the projected direction, 3 pixels wide.
    EXPECT_GT(at(px, 199, 150)[3], 0);
    EXPECT_GT(at(px, 201, 150)[3], 0);
    EXPECT_GT(at(px, 200, 151)[3], 0);
    EXPECT_GT(at(px, 200, 149)[3], 0);
    EXPECT_LT(at(px, 201, 150)[3], c[3]);  // fading towards the ends
    EXPECT_EQ(at(px, 200, 153), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(at(px, 200, 147), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(at(px, 204, 150), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(at(px, 196, 150), cv::Vec4b(0, 0, 0, 0));
  }
}

TEST_F(DebugOverlay, EdgeTickFollowsTheProjectedDirection) {
  edges::EdgeResponses responses;
  // Camera y and image y grow together in at10, without a flip, so the direction (0, 1, 0) gives a
  // vertical tick. It has to reach rows 199 and 201 and stay out of columns 297 and 303.
  responses.kfBased.push_back(tick(300.5f, 200.5f, 1.0, {0, 1, 0}));
  EdgeResponseRenderer{responses}(kView, cameraProjection());
  const cv::Mat px = pixels();
  EXPECT_GT(at(px, 300, 201)[0], 0);
  EXPECT_GT(at(px, 300, 199)[0], 0);
  EXPECT_EQ(at(px, 303, 200), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(at(px, 297, 200), cv::Vec4b(0, 0, 0, 0));
}

TEST_F(DebugOverlay, ZeroLengthOrNonFiniteTickIsSkippedAndTheRestDrawn) {
  edges::EdgeResponses responses;
  // On the optical axis with a direction along the view ray: b == a.
  responses.kfBased.push_back({glm::vec3(0.0f, 0.0f, -10.0f), glm::vec3(0, 0, 1), 1.0});
  // A non-finite sample.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  responses.kfBased.push_back({glm::vec3(nan, 0.0f, -10.0f), glm::vec3(1, 0, 0), 1.0});
  // Position and direction are fine here and only the response is NaN, so checking the projected
  // points alone would not be enough to skip this tick.
  responses.kfBased.push_back({at10(100.5f, 100.5f), glm::vec3(1, 0, 0), nan});
  // The one good sample comes last on purpose: it shows that a skipped entry doesn't end the loop
  // over the list.
  responses.kfBased.push_back(tick(400.5f, 300.5f, 1.0));
  const GlSnapshot before = GlSnapshot::take();
  EdgeResponseRenderer{responses}(kView, cameraProjection());
  EXPECT_TRUE(GlSnapshot::take() == before);
  const cv::Mat px = pixels();
  EXPECT_EQ(at(px, 400, 300)[0], 223);
  // Only the last tick: a 3 x ~5 patch around (400, 300).
  int outside = 0;
  // Scans the whole image, because a bad tick could land anywhere. A tick wrongly drawn at (320,
  // 240) or (100, 100) is counted here.
  for (int y = 0; y < px.rows; ++y)
    for (int x = 0; x < px.cols; ++x)
      if (px.at<cv::Vec4b>(y, x) != cv::Vec4b(0, 0, 0, 0) && (std::abs(x - 400) > 3 || std::abs(y - 300) > 2))
        ++outside;
  EXPECT_EQ(outside, 0);
}

TEST_F(DebugOverlay, EdgeRendererCopiesShareTheirPartsAndEmptyListsDrawNothing) {
  edges::EdgeResponses responses;
  responses.meshBased.push_back(tick(200.5f, 150.5f, 1.0));
  std::unique_ptr<EdgeResponseRenderer> original = std::make_unique<EdgeResponseRenderer>(responses);
  const EdgeResponseRenderer copy = *original;
  // The original is destroyed before the copy draws, so the copy has to keep alive whatever the
  // two share.
  original.reset();
  responses.meshBased.clear();  // the renderer holds its own copy
  copy(kView, cameraProjection());
  EXPECT_EQ(at(pixels(), 200, 150)[0], 223);
  clear();
  EdgeResponseRenderer{edges::EdgeResponses{}}(kView, cameraProjection());
  EXPECT_EQ(litPixels(pixels()), 0);
}

// Takes two image points and gives the offset from the tick's centre to one end: the direction
// from a to b, scaled to a length of 2. The distance between the points doesn't matter. From (0,
// 0) to (-5, 5) the unit direction is (-0.707, 0.707), so the half is (-1.414, 1.414); a step of
// only 0.001 pixel still gives (0, -2). Without a usable direction the result is empty.
TEST(EdgeTickHalf, IsTwoPixelsAlongTheProjectedDirectionOrEmpty) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    glm::vec2 a, b;
    bool drawn;
    glm::vec2 half;
  };
  const Row rows[] = {
      {"along +x", {10, 20}, {13, 20}, true, {2, 0}},
      {"along -y, short", {10, 20}, {10, 19.999f}, true, {0, -2}},
      {"diagonal", {0, 0}, {-5, 5}, true, {-std::sqrt(2.0f), std::sqrt(2.0f)}},
      {"zero length (along the view ray)", {320, 240}, {320, 240}, false, {}},
      {"b at infinity", {0, 0}, {inf, 0}, false, {}},
      {"a not finite", {nan, 0}, {1, 0}, false, {}},
      {"b not finite", {0, 0}, {1, nan}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<glm::vec2> half = cn::render::debug::edgeTickHalf(row.a, row.b);
    ASSERT_EQ(half.has_value(), row.drawn);
    // An empty result was already matched against the row by the assertion above, and
    // dereferencing it below would be undefined.
    if (!half) continue;
    EXPECT_NEAR(half->x, row.half.x, 1e-3f);
    EXPECT_NEAR(half->y, row.half.y, 1e-3f);
  }
}

TEST_F(DebugOverlay, KeyframeTicksAreDrawnOverMeshTicks) {
  edges::EdgeResponses responses;
  // The keyframe response is added first, yet it has to end up on top, so the drawing order is
  // fixed by the kind of list and not by when a response was added. Magenta on top would leave 223
  // in the blue channel, where 0 is expected.
  responses.kfBased.push_back(tick(250.5f, 150.5f, 1.0));    // red
  responses.meshBased.push_back(tick(250.5f, 150.5f, 1.0));  // magenta, first
  EdgeResponseRenderer{responses}(kView, cameraProjection());
  EXPECT_TRUE(close(at(pixels(), 250, 150), cv::Vec4b(223, 0, 0, 255)));
}

TEST_F(DebugOverlay, ResidualToAnUnprojectablePointIsLeftOutAndTheCrossDrawn) {
  // Object points on the camera plane (w = 0) project to infinity.
  const DetectedFeaturesRenderer detected({cn::pnp::PointPair({100.5f, 80.5f}, {1.0f, 1.0f, 0.0f})});
  detected(kView, cameraProjection());
  cv::Mat px = pixels();
  EXPECT_TRUE(close(at(px, 101, 81), cv::Vec4b(255, 0, 255, 255)));
  // reshape(1) turns each RGBA pixel into four columns, hence the width 4 * 640. The rectangle
  // covers rows 76 to 85 around the cross at row 80. Equal counts for the image and the band mean
  // that nothing was lit outside it, such as a line running off towards infinity.
  EXPECT_EQ(cv::countNonZero(px.reshape(1)), cv::countNonZero(px.reshape(1)(cv::Rect(0, 76, 4 * 640, 10))));

  clear();
  TrackRenderer::Data data;
  data.firstFrame = 0;
  data.frames.push_back({{glm::vec3(1.0f, 1.0f, 0.0f), glm::vec2(200.5f, 100.5f), true}});
  TrackRenderer(data).renderAt(0, kView, cameraProjection());
  px = pixels();
  EXPECT_TRUE(close(at(px, 201, 101), cv::Vec4b(255, 26, 128, 255)));
  // The same comparison for the track's cross at row 100, with the band at rows 96 to 105.
  EXPECT_EQ(cv::countNonZero(px.reshape(1)), cv::countNonZero(px.reshape(1)(cv::Rect(0, 96, 4 * 640, 10))));
}

class Quiet : public utils::ProgressCallback {
 public:
  // Ignores the progress value and answers false each time, so building the mesh is not asked to
  // stop early.
  bool setProgressAndCheckAbort(double) override { return false; }
};

TEST_F(DebugOverlay, IcospherePrecalcDrawsTheFacesLeftToThePerPoseTest) {
  const GlSnapshot before = GlSnapshot::take();
  // A null mesh is a valid argument: the renderer draws nothing and leaves the GL state alone.
  IcospherePrecalcRenderer{nullptr}(kView, cameraProjection());
  EXPECT_EQ(litPixels(pixels()), 0);
  EXPECT_TRUE(GlSnapshot::take() == before);

  Quiet quiet;
  const std::shared_ptr<const edges::details::Mesh> mesh =
      edges::createMesh(cubeGeo(), rg::FaceIdSet(), quiet);
  ASSERT_TRUE(mesh);
  // Seen obliquely from a distance, with an edge-on tolerance band some
  // faces may be left to the per-pose test and others decided.
  const glm::mat4 views[] = {
      glm::lookAt(glm::vec3(3, 2, 8), glm::vec3(0), glm::vec3(0, 1, 0)),
      glm::lookAt(glm::vec3(0.01f, 0.02f, 8), glm::vec3(0), glm::vec3(0, 1, 0)),
  };
  for (const glm::mat4& mv : views) {
    clear();
    // The test computes the classification itself for the same mesh and view, so the expected
    // faces follow the precalculation and need no fixed list. Entry t of faceInfos describes entry
    // t of triangles, and side 2 marks a face left to the per-pose test.
    const edges::PrecalcData data = edges::loadPrecalcData(*mesh, mv);
    std::vector<int> marked;
    for (std::size_t t = 0; t < data.faceInfos.size(); ++t)
      if (data.faceInfos[t].side == 2) marked.push_back(static_cast<int>(t));
    IcospherePrecalcRenderer{mesh}(mv, cameraProjection());
    EXPECT_TRUE(GlSnapshot::take() == before);
    const cv::Mat px = pixels();
    // Every lit pixel is the blue (0, 0, 1, 0.7); an edge of every marked
    // triangle is drawn at its midpoint.
    for (int y = 0; y < px.rows; ++y)
      for (int x = 0; x < px.cols; ++x) {
        const cv::Vec4b c = px.at<cv::Vec4b>(y, x);
        if (c != cv::Vec4b(0, 0, 0, 0)) {
          // ASSERT ends the test at the first wrong pixel; EXPECT could report a failure for each
          // of the 307,200 pixels.
          ASSERT_TRUE(close(c, cv::Vec4b(0, 0, 255, 179)));
        }
      }
    for (int t : marked) {
      const glm::uvec3 tri = data.triangles[t];
      // The vertices are already in the mesh's own space, so the model matrix is the identity. The
      // midpoint of the first edge is used because it lies on the drawn outline, unlike the
      // triangle's centre.
      const glm::vec2 p = project(cameraProjection(), mv, glm::mat4(1.0f),
                                  0.5f * (data.vertices[tri.x] + data.vertices[tri.y]));
      // The cast drops the fraction, and the rasteriser may pick the neighbouring pixel, so a lit
      // pixel within 1 is accepted.
      EXPECT_TRUE(litNear(px, static_cast<int>(p.x), static_cast<int>(p.y), 1)) << t;
    }
    // Both views leave some faces, not all, to the per-pose test.
    EXPECT_FALSE(marked.empty());
    // Together with the check above this keeps the test meaningful: if no face or each face were
    // marked, the picture could not show that the renderer selects anything.
    EXPECT_LT(marked.size(), data.faceInfos.size());
    if (marked.empty()) {
      EXPECT_EQ(litPixels(px), 0);
    }
  }
}

}  // namespace
}  // namespace rendertest
