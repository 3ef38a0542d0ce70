/*
 * Exercises the rules that switch features off: a shared filter that hands enabled features to a
 * rule object, the rules themselves (mask, corner strength, flow quality, reprojection error,
 * visibility) and the disabling of outliers. Small builders make features that differ just in the
 * property under test, and a rule is mostly called directly on one of them, where true means keep.
 * The visibility tests depend on an order: build the mesh, render its face ids, then construct the
 * checker from that renderer, the same mesh and the combined matrix of the render.
 */
#include "tracking/executor/feature_checkers.h"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/render/ids_renderer.h"

namespace ot::tracking::features {
namespace {

// Position and enabled flag are the inputs that matter here; the rest is filler, with the inlier
// state left true so that disableOutliers has no reason of its own to drop the feature.
Feature at(glm::vec2 p, bool enabled = true) {
  return Feature(0, 0, p, glm::vec3(0), rg::SurfacePoint{}, true, enabled, true, 1.0f,
                 ot::precalc::FlowQuality{}, 0.0f);
}

// Enabled feature at the origin, so a rejection can come from the flow numbers or the tracked flag
// but not from its place in the image.
Feature withFlow(float error, float distance, bool tracked = true) {
  ot::precalc::FlowQuality q;
  q.flowError = error;
  q.forwardBackwardDistance = distance;
  q.tracked = tracked;
  return Feature(0, 0, glm::vec2(0), glm::vec3(0), rg::SurfacePoint{}, true, true, true, 1.0f, q,
                 0.0f);
}

std::size_t enabledCount(const std::vector<Feature>& fs) {
  std::size_t n = 0;
  for (const Feature& f : fs) n += f.enabled() ? 1 : 0;
  return n;
}

// Counts its calls so that a test can tell "not asked" from "asked and kept". The counter is
// mutable because the call operator is const, and the tests read it from their own object, so
// filter has to work on that object and not on a copy.
struct RejectAll {
  bool operator()(const Feature&) const {
    ++calls;
    return false;
  }
  mutable int calls = 0;
};

// The minimum is compared before each question, not after: with 15 enabled the first feature is
// still asked and rejected, which leaves 14, and 14 < 15 ends the pass. The result may therefore
// be one below the minimum.
TEST(FilterRuleTest, StopsOneBelowTheMinimum) {
  std::vector<Feature> fs(15, at({0, 0}));
  RejectAll reject;
  filter(fs, reject, 15);
  EXPECT_FALSE(fs[0].enabled());
  EXPECT_EQ(enabledCount(fs), 14u);
  EXPECT_EQ(reject.calls, 1);
}

TEST(FilterRuleTest, TooFewEnabledIsLeftAlone) {
  std::vector<Feature> fs(14, at({0, 0}));
  RejectAll reject;
  filter(fs, reject, 15);
  EXPECT_EQ(enabledCount(fs), 14u);
  EXPECT_EQ(reject.calls, 0);
}

// A minimum of 0 keeps the early stop out of the way, so the single call counted at the end shows
// that the two disabled features were passed over.
TEST(FilterRuleTest, DisabledFeaturesAreSkippedAndNeverEnabled) {
  std::vector<Feature> fs{at({0, 0}, false), at({0, 0}), at({0, 0}, false)};
  struct AcceptAll {
    bool operator()(const Feature& f) const {
      EXPECT_TRUE(f.enabled());
      return true;
    }
  };
  filter(fs, AcceptAll{}, 0);
  EXPECT_FALSE(fs[0].enabled());
  EXPECT_TRUE(fs[1].enabled());
  EXPECT_FALSE(fs[2].enabled());
  RejectAll reject;
  filter(fs, reject, 0);
  EXPECT_EQ(enabledCount(fs), 0u);
  EXPECT_EQ(reject.calls, 1);
}

TEST(PixelLookupTest, RoundsHalfAwayFromZero) {
  cv::Mat_<float> mask(4, 4, 1.0f);                       // everything excluded
  const cv::Mat eigen(4, 4, CV_32FC1, cv::Scalar(0.0f));  // everything weak
  // Columns 0 to 3 exist. -0.4 rounds to 0 and 3.4 to 3, both inside; -0.5 rounds to -1 and 3.5 to
  // 4, both outside. NaN and 1e30 have no int value, so the range has to be tested before any
  // conversion to int.
  struct Row {
    float x;
    bool inside;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {{-0.4f, true}, {-0.5f, false}, {3.4f, true},  {3.5f, false},
                      {0.0f, true},  {nan, false},   {1e30f, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    // y = 1 is a valid row, which leaves x alone to decide between inside and outside.
    const Feature f = at({r.x, 1.0f});
    // Outside: both checkers keep; inside: the mask and the weak image reject.
    EXPECT_EQ(MaskFeatureChecker(mask, false)(f), !r.inside);
    EXPECT_EQ(EigenFeatureChecker(eigen, 0.5f)(f), !r.inside);
  }
}

TEST(MaskFeatureCheckerTest, ZeroAndNonZeroSwapWhenInverted) {
  cv::Mat_<float> mask(2, 2, 0.0f);
  // The matrix is indexed (row, column) while features are (x, y), so this cell belongs to the
  // feature at (1, 0). The NaN cell below counts as non-zero.
  mask(0, 1) = 1.0f;
  mask(1, 1) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(MaskFeatureChecker(mask, false)(at({0, 0})));
  EXPECT_FALSE(MaskFeatureChecker(mask, false)(at({1, 0})));
  EXPECT_FALSE(MaskFeatureChecker(mask, false)(at({1, 1})));
  EXPECT_FALSE(MaskFeatureChecker(mask, true)(at({0, 0})));
  EXPECT_TRUE(MaskFeatureChecker(mask, true)(at({1, 0})));
  EXPECT_TRUE(MaskFeatureChecker(mask, true)(at({1, 1})));
}

TEST(MaskFeatureCheckerTest, EmptyMaskIsNoMask) {
  const cv::Mat_<float> empty;
  // 20 features against a minimum of 15 leave room for rejections: a checker that refused
  // everything would bring the count down to 14, so 20 shows that both settings keep all.
  std::vector<Feature> fs(20, at({1, 1}));
  filter(fs, MaskFeatureChecker(empty, false), 15);
  EXPECT_EQ(enabledCount(fs), 20u);
  filter(fs, MaskFeatureChecker(empty, true), 15);
  EXPECT_EQ(enabledCount(fs), 20u);
}

// The threshold itself passes: 0.5 is kept and 0.49 is not. As with the mask, at(0, 1) is the
// pixel x = 1, y = 0.
TEST(EigenFeatureCheckerTest, KeepsStrongCorners) {
  cv::Mat eigen(2, 2, CV_32FC1, cv::Scalar(0.0f));
  eigen.at<float>(0, 0) = 0.5f;
  eigen.at<float>(0, 1) = 0.49f;
  EXPECT_TRUE(EigenFeatureChecker(eigen, 0.5f)(at({0, 0})));
  EXPECT_FALSE(EigenFeatureChecker(eigen, 0.5f)(at({1, 0})));
}

TEST(FlowQualityFeatureCheckerTest, LimitsAreTheQuantileFromTheTop) {
  // 200 tracked features with errors and distances 1..200: q = 0.01 gives
  // k = 2, so the limits are the third largest values, 198.
  std::vector<Feature> fs;
  // Distances run against the errors, so the largest values of the two sit on different features
  // and each limit has to come from its own ordering.
  for (int i = 1; i <= 200; ++i) fs.push_back(withFlow(float(i), float(201 - i)));
  fs.push_back(withFlow(0.0f, 0.0f, false));  // untracked: no vote, rejected
  const FlowQualityFeatureChecker checker(fs, 0.01f);
  EXPECT_TRUE(checker(withFlow(198.0f, 198.0f)));  // equal to the limits
  EXPECT_FALSE(checker(withFlow(199.0f, 1.0f)));
  EXPECT_FALSE(checker(withFlow(1.0f, 199.0f)));
  EXPECT_FALSE(checker(withFlow(0.0f, 0.0f, false)));
}

TEST(FlowQualityFeatureCheckerTest, AThousandFeaturesUseTheEleventhLargest) {
  std::vector<Feature> fs;
  for (int i = 1; i <= 1000; ++i) fs.push_back(withFlow(float(i), 0.0f));
  const FlowQualityFeatureChecker checker(fs, 0.01f);
  EXPECT_TRUE(checker(withFlow(990.0f, 0.0f)));
  EXPECT_FALSE(checker(withFlow(990.5f, 0.0f)));
}

// Without a tracked feature there is nothing to take a limit from, and even a tracked feature with
// zero error and distance is refused.
TEST(FlowQualityFeatureCheckerTest, NoTrackedFeaturesRejectEverything) {
  std::vector<Feature> fs{withFlow(1, 1, false)};
  const FlowQualityFeatureChecker checker(fs, 0.01f);
  EXPECT_FALSE(checker(withFlow(0, 0)));
}

rg::Geo triangle() {
  rg::MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({10, 0, 0}).addPoint({0, 10, 0}).addFace({0, 1, 2});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// The last index carries weight 0, so it cannot move the anchor. It serves to make the anchor
// unresolvable: the triangle has points 0 to 2, and index 3 names none of them.
Feature anchored(glm::vec2 image, std::size_t lastIdx) {
  rg::SurfacePoint sp;
  sp.pointIdxs = {0, 1, lastIdx};
  sp.barycentric = {0.0f, 1.0f, 0.0f};  // the point (10, 0, 0)
  return Feature(0, 0, image, glm::vec3(0), sp, true, true, true, 1.0f, ot::precalc::FlowQuality{},
                 0.0f);
}

TEST(ErrorFeatureCheckerTest, StrictlyBelowTheMaximumPasses) {
  const rg::Geo geo = triangle();
  // Pixels = 2 * (x, y) + (5, 5), with w = 2 to exercise the division.
  glm::mat4 m(0.0f);
  m[0][0] = 4.0f;
  m[1][1] = 4.0f;
  // glm indexes columns first, so this is the constant column. For the anchor (10, 0, 0) it gives
  // x = (4 * 10 + 10) / 2 = 25 and y = (0 + 10) / 2 = 5.
  m[3] = glm::vec4(10.0f, 10.0f, 0.0f, 2.0f);
  // The anchor projects to (25, 5).
  struct Row {
    glm::vec2 image;
    std::size_t lastIdx;
    bool keep;
  };
  // (28, 9) is off by (3, 4), exactly 5, and fails because the comparison is strict; (28, 8.9) is
  // off by about 4.92 and passes.
  const Row rows[] = {{{25, 5}, 2, true},
                      {{28, 9}, 2, false},  // distance 5 = max
                      {{28, 8.9f}, 2, true},
                      {{25, 5}, 3, false}};  // unresolved anchor
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.image.x << "," << r.image.y << " idx " << r.lastIdx);
    EXPECT_EQ(ErrorFeatureChecker(geo, m, 5.0f)(anchored(r.image, r.lastIdx)), r.keep);
  }
  std::vector<Feature> fs{anchored({25, 5}, 2), anchored({40, 5}, 2)};
  filterFeaturesByError(geo, m, fs, 5.0f, 0);
  EXPECT_TRUE(fs[0].enabled());
  EXPECT_FALSE(fs[1].enabled());
}

// Image point and surface point stay at their defaults, so the face index is the one thing that
// tells these features apart.
Feature onFace(std::size_t face) {
  return Feature(0, face, glm::vec2(0), glm::vec3(0), rg::SurfacePoint{}, true, true, true, 1.0f,
                 ot::precalc::FlowQuality{}, 0.0f);
}

// Camera space to pixels orthographically: x and y as they are, depth
// -(2z + 3) for z in [-2, -1].
glm::mat4 orthoPixelProjection() {
  // Nearer points get the smaller depth: z = -1.2 maps to -0.6 and z = -1.8 to 0.6. w stays 1, so
  // no perspective division changes x and y.
  glm::mat4 m(1.0f);
  m[2][2] = -2.0f;
  m[3][2] = -3.0f;
  return m;
}

// Face 0 in front on the left, face 1 wholly behind it, face 2 on the right,
// face 3 half behind face 2, face 4 off the image: features keep their
// face's answer wherever they stand, each face as often as it is asked.
TEST(VisibilityFeatureCheckerTest, KeepsFeaturesOfFacesTheRenderShows) {
  rg::MeshBuilder b;
  b.addPoint({2, 2, -1.2f}).addPoint({20, 2, -1.2f}).addPoint({2, 20, -1.2f});      // 0
  b.addPoint({4, 4, -1.8f}).addPoint({12, 4, -1.8f}).addPoint({4, 12, -1.8f});      // 1
  b.addPoint({24, 2, -1.2f}).addPoint({38, 2, -1.2f}).addPoint({24, 20, -1.2f});    // 2
  b.addPoint({26, 1, -1.6f}).addPoint({45, 1, -1.6f}).addPoint({26, 6, -1.6f});     // 3
  b.addPoint({60, 60, -1.5f}).addPoint({70, 60, -1.5f}).addPoint({60, 70, -1.5f});  // 4
  // Faces share no points: face f owns points 3f to 3f + 2, for example 9, 10 and 11 for face 3.
  for (std::uint32_t f = 0; f < 5; ++f) b.addFace({3 * f, 3 * f + 1, 3 * f + 2});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  const glm::mat4 orthoPixels = orthoPixelProjection();
  cn::render::IdsRenderer renderer(48, 32);
  renderer.render(geo, glm::mat4(1.0f), orthoPixels, false);

  const VisibilityFeatureChecker checker(renderer, geo, orthoPixels);
  // Faces 0, 1 and 3 are asked twice, out of order, to show that an answer does not depend on
  // earlier questions. Indices 5 and 99 lie past the five faces of the mesh and must yield false.
  const struct {
    std::size_t face;
    bool kept;
  } table[] = {{0, true},  {1, false}, {2, true}, {3, true}, {4, false},
               {5, false}, {1, false}, {0, true}, {3, true}, {99, false}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.face);
    EXPECT_EQ(checker(onFace(row.face)), row.kept);
  }
  // After the next render (face 0 moved off the image), a new checker sees it.
  glm::mat4 away(1.0f);
  // Shifts x from 2..20 to 102..120, past the 48 pixel width. The checker below gets the
  // projection times this matrix, matching the two matrices given to render.
  away[3] = glm::vec4(100.0f, 0.0f, 0.0f, 1.0f);
  rg::MeshBuilder single;
  single.addPoint({2, 2, -1.2f}).addPoint({20, 2, -1.2f}).addPoint({2, 20, -1.2f});
  single.addFace({0, 1, 2});
  rg::Geo moved;
  moved.addMesh(single.mesh());
  renderer.render(moved, away, orthoPixels, false);
  EXPECT_FALSE(VisibilityFeatureChecker(renderer, moved, orthoPixels * away)(onFace(0)));
}

// A fine grid of faces a quarter of a pixel wide (most own no pixel centre
// of the render) at depth z = -1.5, its right half behind a large square
// at z = -1.2: a feature at the centre of a fine face is kept where nothing
// covers it and hidden behind the square, whether the render drew its face
// or not.
TEST(VisibilityFeatureCheckerTest, FeaturesOnFacesSmallerThanAPixelAreHiddenOnlyWhenCovered) {
  constexpr int kCells = 32;
  constexpr float kStep = 0.25f;
  rg::MeshBuilder b;
  for (int j = 0; j <= kCells; ++j)
    for (int i = 0; i <= kCells; ++i)
      b.addPoint({4.0f + float(i) * kStep, 4.0f + float(j) * kStep, -1.5f});
  // Points are stored row by row with kCells + 1 per row, so at(0, 1) is 33. Within this test the
  // lambda hides the feature builder of the same name.
  const auto at = [](int i, int j) { return static_cast<std::uint32_t>(j * (kCells + 1) + i); };
  std::vector<std::array<std::uint32_t, 3>> fine;
  for (int j = 0; j < kCells; ++j)
    for (int i = 0; i < kCells; ++i) {
      // Two triangles per cell in a fixed order make the index in fine equal to the face index in
      // the mesh; the square is added after them so as not to shift it.
      fine.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      fine.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  for (const auto& f : fine) b.addFace({f[0], f[1], f[2]});
  // Must be read before the square's corners are added: the grid has 33 * 33 = 1089 points, so the
  // corners become 1089 to 1092.
  const auto base = static_cast<std::uint32_t>(b.pointsCount());
  b.addPoint({8.0f, 2.0f, -1.2f}).addPoint({16.0f, 2.0f, -1.2f}).addPoint({16.0f, 14.0f, -1.2f});
  b.addPoint({8.0f, 14.0f, -1.2f});
  b.addFace({base, base + 1, base + 2, base + 3});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  const glm::mat4 orthoPixels = orthoPixelProjection();
  cn::render::IdsRenderer renderer(20, 16);
  renderer.render(geo, glm::mat4(1.0f), orthoPixels, false);

  const VisibilityFeatureChecker checker(renderer, geo, orthoPixels);
  int keptUndrawn = 0, hidden = 0;
  for (std::size_t face = 0; face < fine.size(); ++face) {
    rg::SurfacePoint sp;
    sp.pointIdxs = {fine[face][0], fine[face][1], fine[face][2]};
    sp.barycentric = glm::vec3(1.0f / 3.0f);
    glm::vec3 centre;
    ASSERT_TRUE(rg::getSurfacePoint(geo, sp, centre));
    if (std::fabs(centre.x - 8.0f) < 1.0f) continue;  // beside the square's edge
    SCOPED_TRACE(testing::Message() << "face " << face << " at " << centre.x << "," << centre.y);
    const Feature f(0, face, glm::vec2(centre), centre, sp, true, true, true, 1.0f,
                    ot::precalc::FlowQuality{}, 0.0f);
    const bool covered = centre.x > 8.0f;
    EXPECT_EQ(checker(f), !covered);
    keptUndrawn += !covered && !renderer.showsFace(face);
    hidden += covered;
  }
  // Guards against a loop that passes without testing much. The uncovered faces left after the
  // skip number 12 * 32 * 2 = 768 on an area of 3 by 8 pixels, so the render can show few of them.
  EXPECT_GT(keptUndrawn, 200);  // the faces this is about
  EXPECT_GT(hidden, 200);
}

// The third feature is an inlier that was already disabled; it must stay so, because inlier status
// is no reason to enable.
TEST(DisableOutliersTest, DisablesOnlyOutliersAndNeverEnables) {
  std::vector<Feature> fs{at({0, 0}), at({0, 0}), at({0, 0}, false)};
  fs[1].setInlier(false);
  disableOutliers(fs.begin(), fs.end());
  EXPECT_TRUE(fs[0].enabled());
  EXPECT_FALSE(fs[1].enabled());
  EXPECT_FALSE(fs[2].enabled());
}

}  // namespace
}  // namespace ot::tracking::features
