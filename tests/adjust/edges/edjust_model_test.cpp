/*
 * Checks the refinement of a mesh's pose against the edges of an image, by basin hopping and by
 * Gauss-Newton, together with the edge score and its gradient. The rendered scenes follow one
 * path: an image is drawn at a known pose, `perturbed` moves that pose away, a search starts from
 * the moved pose, and the distance in pixels between the vertices projected by the known and the
 * found pose must drop below a limit. Other tests demand equal bits, between serial and threaded
 * evaluation, between runs of different speed, or between the start and a result that had to stay
 * put. Random starts come from seeded generators, so the order of draws within a test is part of
 * its input. The sphere scene is built once and shared by the objective tests.
 */
#include "adjust/edges/edjust_model.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/edge_objective.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo_transforms.h"
#include "core/threading/hot_team.h"
#include "core/threading/thread_pool.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace edges {
namespace {

// Answers false to each progress call, which lets a search run to its own end; `AbortNow` answers
// true and stops it.
class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class AbortNow : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return true; }
};

// Compares bytes rather than values. A matrix holding NaN equals its own copy here, which the
// non-finite model below needs since NaN == NaN is false, while 0.0 and -0.0 count as different.
bool sameBits(const glm::mat4& a, const glm::mat4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The iteration counts shrink as the input grows: 250 vertices and triangles get 1000, 200 and
// 2000, while 200000 get 40, 20 and 100. The first row has 1000 of them, between the second and
// third rows in size, yet expects the smallest counts because of its 2999 points.
TEST(EdjustModel, IterationCounts) {
  const struct {
    std::uint64_t vertices, triangles, points;
    details::IterCounts expected;
  } cases[] = {
      {500, 500, 2999, {40, 20, 100}},
      {125, 125, 0, {1000, 200, 2000}},
      {5000, 5000, 0, {100, 50, 250}},
      {100000, 100000, 0, {40, 20, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vertices + c.triangles);
    const auto got = details::calcIterCounts(c.vertices, c.triangles, c.points);
    EXPECT_EQ(got.minIterations, c.expected.minIterations);
    EXPECT_EQ(got.maxStallIterations, c.expected.maxStallIterations);
    EXPECT_EQ(got.hopCount, c.expected.hopCount);
  }
}

// An even count takes the upper of the two middle values, not their mean: {1, 3} gives 3. NaN
// entries are left out before the middle is chosen, so {1, nan, 3} is treated as {1, 3} and gives
// 3 again, and {nan, 2} gives 2.
TEST(EdjustModel, MedianAndMaximumOfKeyframeEnergies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> energies;
    double median, maximum;
  } cases[] = {
      {{1, 3}, 3, 3}, {{1, 2, 3}, 2, 3}, {{3, 1, 2}, 2, 3},
      {{5}, 5, 5},    {{nan, 2}, 2, 2},  {{1, nan, 3}, 3, 3},
  };
  for (const auto& c : cases) {
    std::vector<KeyFrameData> frames;
    for (const double e : c.energies) {
      KeyFrameData k;
      k.lvl2Energy = e;
      frames.push_back(k);
    }
    const auto [median, maximum] = details::findMedianAndMaxLvl2Energy(frames);
    EXPECT_EQ(median, c.median);
    EXPECT_EQ(maximum, c.maximum);
  }
  // With no usable energy left the median is NaN. It stands outside the table because EXPECT_EQ
  // can't match NaN with NaN.
  KeyFrameData onlyNan;
  onlyNan.lvl2Energy = nan;
  EXPECT_TRUE(std::isnan(details::findMedianAndMaxLvl2Energy({onlyNan}).first));
}

// A higher score is better and a tie is accepted, so 1.0 -> 1.0 passes and 1.0 -> 0.999 fails. A
// NaN result is refused even from a NaN start, whereas a finite result beats a NaN start whatever
// its size: nan -> 0.2 passes.
TEST(EdjustModel, AcceptanceTreatsNanAsNoScore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double start, refined;
    bool accepted;
  } cases[] = {{1.0, 1.0, true},  {1.0, 1.5, true}, {1.0, 0.999, false},
               {1.0, nan, false}, {nan, 0.2, true}, {nan, nan, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " -> " + std::to_string(c.refined));
    EXPECT_EQ(details::acceptRefined(c.start, c.refined), c.accepted);
  }
}

// A small tetrahedron-like quad mesh in front of the camera whose left
// vertex projects at image x = `leftX`.
struct Scene {
  details::Mesh mesh;
  cn::scene::Mvp mvp;
  cv::Mat_<float> image;
};

// Builds two triangles that share the edge between vertices 0 and 1, over an image of the single
// grey value 0.3. For leftX = -201, x0 is -20.15, the vertex projects at -201.5 px and truncation
// gives -201. The half pixel keeps float rounding from tipping a negative leftX over to its
// neighbour.
Scene wedgeScene(float leftX, int cols = 100, int rows = 100) {
  Scene s;
  s.mvp.projection = test::pixelProjection(100.0f, 0.0f, 50.0f);
  // x_img = 100 x / 10 at depth 10: a vertex at x gives 10 x px.
  const float x0 = (leftX - 0.5f) / 10.0f;  // truncated towards zero: leftX
  s.mesh =
      test::handMesh({{x0, 0, -10}, {5, 0, -10}, {2, 2, -10}, {2, 1, -12}}, {{0, 1, 2}, {1, 0, 3}});
  s.image = cv::Mat_<float>(rows, cols, 0.3f);
  return s;
}

// Pins both sides of the limit on how far left of the image the mesh may reach. With 100 columns,
// -201 is refused and the start comes back bit for bit, while -200 still goes through the search.
TEST(EdjustModel, FarOffProjectionReturnsTheStart) {
  Quiet quiet;
  {
    SCOPED_TRACE("min x = -2 cols - 1");
    const Scene s = wedgeScene(-201.0f);
    const auto out = edjustModelWithOutcome(s.mesh, s.mvp, s.image, {}, {}, quiet, nullptr, 0, 0);
    EXPECT_FALSE(out.refined);
    EXPECT_TRUE(sameBits(out.model, s.mvp.model));
  }
  {
    SCOPED_TRACE("min x = -2 cols");
    const Scene s = wedgeScene(-200.0f);
    // A flat image scores every pose 0: the search runs and its pose ties.
    const auto out = edjustModelWithOutcome(s.mesh, s.mvp, s.image, {}, {}, quiet, nullptr, 0, 0);
    // A tie counts as refined, in line with `acceptRefined`, so this flag shows that the search
    // ran and not that the pose got better.
    EXPECT_TRUE(out.refined);
  }
}

// Runs each unusable input through both searches. The refusal must hand back the caller's model
// bit for bit, without recomputing it, and must clear the refined flag.
TEST(EdjustModel, DegenerateInputsReturnTheStart) {
  Quiet quiet;
  const Scene s = wedgeScene(10.0f);
  // The zero scale flattens the mesh along x and makes the model matrix singular. The shift by 15
  // puts the leftmost projected vertex, (17, 1, -12), at 100 * 17 / 12 = 141.7 px, past the 100
  // columns. In the last row glm::translate multiplies NaN into the whole fourth column, as NaN
  // times zero is NaN too.
  const struct {
    const char* name;
    details::Mesh mesh;
    glm::mat4 model;
  } cases[] = {
      {"empty mesh", details::Mesh(), glm::mat4(1.0f)},
      {"model without scale", s.mesh, glm::scale(glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 1.0f))},
      {"wholly right of the image", s.mesh, glm::translate(glm::mat4(1.0f), glm::vec3(15, 0, 0))},
      {"non-finite model", s.mesh,
       glm::translate(glm::mat4(1.0f), glm::vec3(std::numeric_limits<float>::quiet_NaN(), 0, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cn::scene::Mvp mvp = s.mvp;
    mvp.model = c.model;
    const auto out = edjustModelWithOutcome(c.mesh, mvp, s.image, {}, {}, quiet, nullptr, 0, 0);
    EXPECT_FALSE(out.refined);
    EXPECT_TRUE(sameBits(out.model, c.model));
    const auto gaussNewton = edjustModelGaussNewton(c.mesh, mvp, s.image, {}, nullptr);
    EXPECT_FALSE(gaussNewton.refined);
    EXPECT_TRUE(sameBits(gaussNewton.model, c.model));
  }
}

TEST(EdjustModel, MaskOfAnotherSizeIsRefused) {
  Quiet quiet;
  const Scene s = wedgeScene(10.0f);
  // The mask has 50 rows against the image's 100. A mismatch is an error thrown to the caller,
  // unlike the degenerate poses above, which quietly return the start.
  const cv::Mat_<unsigned char> mask(50, 100, static_cast<unsigned char>(0));
  EXPECT_THROW(edjustModel(s.mesh, s.mvp, s.image, mask, {}, quiet, nullptr, 0, 0), EdgeInputError);
}

// --- convergence on rendered images ---------------------------------------

struct RenderedCase {
  rg::Geo geo;
  std::shared_ptr<details::Mesh> mesh;
  cn::scene::Mvp mvp;  // true pose
  cv::Mat_<float> image;
};

// Renders at 640 x 480 with the principal point at the centre, (320, 240). The model is turned by
// 0.4 rad, about 23 degrees, around the y axis, so model and world coordinates differ and a mix-up
// of the two would show.
RenderedCase renderedCase(rg::Geo geo, const glm::vec3& eye, float focal) {
  RenderedCase c;
  Quiet quiet;
  c.mesh = createMesh(geo, rg::FaceIdSet(), quiet);
  c.mvp.model = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 1, 0));
  c.mvp.view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0, 1, 0));
  // Has to be kept in step with `view`: `perturbed` reads the camera position from this inverse,
  // not from the view matrix.
  c.mvp.inverseView = glm::inverse(c.mvp.view);
  c.mvp.projection = test::pixelProjection(focal, 320.0f, 240.0f);
  c.image = test::renderShaded(geo, c.mvp, 640, 480);
  // Moved last, because both the mesh and the image are made from `geo` above.
  c.geo = std::move(geo);
  return c;
}

// The start: the true pose turned by `degrees` about a random axis through
// the object and moved `depthShare` of the camera distance along the line of
// sight and a little sideways.
glm::mat4 perturbed(const cn::scene::Mvp& mvp, double degrees, double depthShare, test::Rng& rng) {
  // glm stores matrices by column, so column 3 of the model is the object's origin in the world,
  // and column 3 of the inverse view is the camera's position.
  const glm::vec3 centre = glm::vec3(mvp.model[3]);
  const glm::vec3 eye = glm::vec3(mvp.inverseView[3]);
  const glm::vec3 towardsCamera = glm::normalize(eye - centre);
  const float distance = glm::length(eye - centre);
  // The turn draws from `rng`, so a second call with the same generator gives another axis. The
  // 0.0 leaves the moving to the shift computed below.
  const glm::mat4 turned = test::perturbPose(mvp.model, degrees, 0.0, rng);
  const glm::vec3 side = glm::normalize(glm::cross(towardsCamera, glm::vec3(0, 1, 0)));
  const glm::vec3 shift = towardsCamera * static_cast<float>(depthShare * distance) +
                          side * static_cast<float>(0.3 * depthShare * distance);
  // Multiplying from the left applies the shift in world space, after the turn. On the right it
  // would run along the model's own turned axes and no longer follow the line of sight.
  return glm::translate(glm::mat4(1.0f), shift) * turned;
}

// Scores a pose apart from any search, with a gradient taken over the whole image and no mask.
// `mvp` gives just the view and the projection; its model is ignored in favour of the argument.
double score(const details::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
             const glm::mat4& model) {
  details::MeshBasedIntegralCalculator calc(mesh, details::Mask2D(), 0.2);
  calc.setGradient(details::Gradient(image, true, details::Gradient::InterpolationMethod::Bilinear,
                                     details::Gradient::DerivationMethod::Sobel));
  return calc(mvp.view * model, mvp.projection);
}

// Runs the basin hopping from a seeded start and judges the end pose against the true one. The
// limits scale with the arguments: with 3 degrees and maxRmsPx = 1.0, the start must be more than
// 3 px off, and the result less than 1 px and less than 1 degree off.
void expectConvergence(const RenderedCase& c, const std::vector<glm::vec3>& points, double degrees,
                       double depthShare, std::uint64_t seed, double maxRmsPx) {
  test::Rng rng(seed);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, degrees, depthShare, rng);
  const double startRms = test::projectedRmsPx(points, c.mvp, start.model);
  Quiet quiet;
  const auto out =
      edjustModelWithOutcome(*c.mesh, start, c.image, {}, {}, quiet, nullptr, 0.2, 1.0);
  const double rms = test::projectedRmsPx(points, c.mvp, out.model);
  ::testing::Test::RecordProperty("startRmsPx", std::to_string(startRms));
  ::testing::Test::RecordProperty("endRmsPx", std::to_string(rms));
  std::printf("vertex RMS %.2f px -> %.3f px, rotation error %.3f deg\n", startRms, rms,
              test::rotationErrorDeg(out.model, c.mvp.model));
  // Guards the test itself: a start that already lay near the truth would let a search that does
  // nothing pass.
  EXPECT_GT(startRms, 3.0 * maxRmsPx);
  // The flag is checked next to the distance, since an unrefined outcome hands back the start.
  EXPECT_TRUE(out.refined);
  EXPECT_LT(rms, maxRmsPx) << "start " << startRms << " px";
  EXPECT_LT(test::rotationErrorDeg(out.model, c.mvp.model), degrees / 3.0);
}

TEST(EdjustConvergence, BoxFromThreeDegreesAndThreePercentDepth) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  ASSERT_TRUE(c.mesh);
  // Each seed picks another axis for the turn, so the box is approached from two different wrong
  // poses.
  for (const std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    expectConvergence(c, c.mesh->vertices, 3.0, 0.03, seed, 1.0);
  }
}

// assimp-testmodels' spider fitted into a box of diagonal 2 around the
// origin, rendered; no geometry when the models are not installed.
RenderedCase spiderCase() {
  rg::Geo spider = test::loadModel(test::kSpiderObj);
  // Leaves the mesh null, so callers test the face count first and skip before they touch the
  // mesh.
  if (spider.facesCount() == 0) return RenderedCase();
  // Starting the bounds at the far ends makes the first vertex replace both, without a special
  // case for it.
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (auto it = spider.pBegin(); it != spider.pEnd(); ++it) {
    lo = glm::min(lo, glm::vec3(*it));
    hi = glm::max(hi, glm::vec3(*it));
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float size = glm::length(hi - lo);
  // The rightmost matrix acts first: the centre goes to the origin, then the size is scaled. A
  // diagonal of 5 gives a factor of 0.4 and ends at 2. In the opposite order the unscaled centre
  // would be subtracted from scaled vertices.
  rg::transformInPlace(spider, glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / size)) *
                                   glm::translate(glm::mat4(1.0f), -centre));
  return renderedCase(std::move(spider), glm::vec3(0.5f, 2.0f, 2.5f), 600.0f);
}

TEST(EdjustConvergence, SpiderFromAssimpTestModels) {
  const RenderedCase c = spiderCase();
  // Comes before the mesh assertion, because a missing model also has a null mesh and would be
  // reported as a failure instead of a skip.
  if (c.geo.facesCount() == 0) GTEST_SKIP() << "assimp-testmodels not installed";
  ASSERT_TRUE(c.mesh);
  // The limit of 1.5 px also demands a start more than 4.5 px away.
  expectConvergence(c, c.mesh->vertices, 3.0, 0.03, 3, 1.5);
}

// Makes the starts worse from trial to trial: the true pose itself, then 6 degrees and 5 %, 12
// degrees and 10 %, and 18 degrees and 15 %, the last with a callback that aborts. However bad the
// start, a refined pose may not score lower, and an unrefined one must be the start itself.
TEST(EdjustProperty, ResultNeverScoresBelowTheStart) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  Quiet quiet;
  AbortNow abort;
  test::Rng rng(9);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    cn::scene::Mvp start = c.mvp;
    start.model = perturbed(c.mvp, 6.0 * trial, 0.05 * trial, rng);
    // The cast gives both branches the common base type. Quiet and AbortNow don't derive from each
    // other, so the conditional would not compile without it.
    utils::ProgressCallback& progress =
        trial == 3 ? static_cast<utils::ProgressCallback&>(abort) : quiet;
    const auto out =
        edjustModelWithOutcome(*c.mesh, start, c.image, {}, {}, progress, nullptr, 0.0, 0.05);
    EXPECT_EQ(out.aborted, trial == 3);
    // Start and result are scored by the same calculator on the same whole-image gradient, so the
    // two numbers can be compared. That gradient is not the one used inside the search, hence the
    // small tolerance on the comparison.
    const double before = score(*c.mesh, c.mvp, c.image, start.model);
    const double after = score(*c.mesh, c.mvp, c.image, out.model);
    if (out.refined)
      EXPECT_GE(after, before - 1e-4);  // acceptance ran on the region's own gradient
    else
      EXPECT_TRUE(sameBits(out.model, start.model));
  }
}

// Both searches, from a start 3 degrees and 3 % off ViSP's cube pose, end
// on the image's edges, at least as close as the sequence's own start pose.
TEST(EdjustConvergence, VispCubeEdgesLandOnImageEdges) {
  const test::VispCube cube = test::loadVispCube();
  if (cube.geo.facesCount() == 0) GTEST_SKIP() << "visp-images-data not installed";
  Quiet quiet;
  const std::shared_ptr<details::Mesh> mesh = createMesh(cube.geo, rg::FaceIdSet(), quiet);
  ASSERT_TRUE(mesh);
  // Measured on the pose delivered with the image, as a yardstick: there is no exact true pose for
  // a photograph, so the result is held to this distance plus 0.1 px as well as to a fixed 1.5 px.
  const double given = test::meanEdgeDistancePx(cube, cube.mvp.model);
  test::Rng rng(4);
  cn::scene::Mvp start = cube.mvp;
  start.model = perturbed(cube.mvp, 3.0, 0.03, rng);
  const double before = test::meanEdgeDistancePx(cube, start.model);
  // Wraps two calls with different parameters as one kind of function. The lambdas capture by
  // reference and run inside this test, while `mesh`, `start` and `cube` are alive, and both
  // searches begin from the same unchanged start.
  const struct {
    const char* search;
    std::function<EdjustOutcome()> run;
  } searches[] = {
      {"basin hopping",
       [&] { return edjustModelWithOutcome(*mesh, start, cube.image, {}, {}, quiet, nullptr, 0.2, 1.0); }},
      {"Gauss-Newton", [&] { return edjustModelGaussNewton(*mesh, start, cube.image, {}, nullptr); }},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.search);
    const EdjustOutcome out = c.run();
    const double after = test::meanEdgeDistancePx(cube, out.model);
    std::printf("%s, ViSP cube mean edge distance: given pose %.2f px, perturbed %.2f px, refined %.2f px\n",
                c.search, given, before, after);
    EXPECT_TRUE(out.refined);
    // Proves that the start really was off: more than 3 px before against less than 1.5 px after
    // means the distance at least halves.
    EXPECT_GT(before, 3.0);
    EXPECT_LT(after, 1.5);
    EXPECT_LT(after, given + 0.1);
  }
}

}  // namespace
}  // namespace edges

namespace edges {
namespace {

// Counts progress calls without ever asking for an abort. The searches report once for each hop of
// their first stage, so the count stands for the number of hops.
class CountingProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

TEST(EdjustModel, ZeroMaximumTimeEndsStageOneAfterItsFirstHop) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  CountingProgress progress;
  edjustModel(*c.mesh, c.mvp, c.image, {}, {}, progress, nullptr, 0.0, 0.0);
  // The count is one and not zero: the time is looked at after a hop, so even a time of zero lets
  // one hop finish.
  EXPECT_EQ(progress.calls, 1);
}

TEST(EdjustConvergence, BoxWithKeyframeEdgePoints) {
  // Flat shading makes the folds between visible faces image edges; they
  // are neither contours nor sharp, so the keyframe extraction keeps them.
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  // Built at the true pose from the very image searched later, so the keyframe points agree with
  // the pose that the search has to find.
  const KeyFrameData key =
      buildKeyFrameData(c.image, {}, *c.mesh, c.geo, rg::FaceIdSet(), c.mvp, 0.2);
  // Stops here if few points were extracted, since the surface loop below would pass on an empty
  // list and the keyframes would add nothing to the search.
  ASSERT_GT(key.edgePoints.size(), 20u);
  EXPECT_TRUE(std::isfinite(key.lvl0Energy));
  EXPECT_TRUE(std::isfinite(key.lvl2Energy));
  // Lifted points lie on the box's surface.
  for (const EdgePoint& p : key.edgePoints) {
    // A point is on the surface of the cube from -1 to 1 exactly when its largest absolute
    // coordinate is 1: (1, 0.3, -0.7) passes and (0.9, 0.3, -0.7) lies inside. This also shows
    // that the points are in model coordinates, as the cube is turned in the world.
    const float m =
        std::max({std::abs(p.position.x), std::abs(p.position.y), std::abs(p.position.z)});
    EXPECT_NEAR(m, 1.0f, 1e-3f);
  }
  // The keyframe's own score: the mesh mean plus, from 100 points on, the
  // keyframe mean, each at most 1 on a normalised gradient.
  EXPECT_GT(key.lvl0Energy, 0.3);
  // The upper bound follows the number of points: 60 points leave the mesh mean alone with a bound
  // of 1, and 100 or more add a second mean and raise it to 2.
  EXPECT_LE(key.lvl0Energy, key.edgePoints.size() >= 100 ? 2.0 : 1.0);

  test::Rng rng(5);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 3.0, 0.03, rng);
  Quiet quiet;
  // The same keyframe is passed twice, which exercises a list of more than one frame while the
  // pose sought stays the same.
  const auto out =
      edjustModelWithOutcome(*c.mesh, start, c.image, {}, {key, key}, quiet, nullptr, 0.2, 1.0);
  const double rms = test::projectedRmsPx(c.mesh->vertices, c.mvp, out.model);
  std::printf("with keyframes: vertex RMS %.2f px -> %.3f px\n",
              test::projectedRmsPx(c.mesh->vertices, c.mvp, start.model), rms);
  EXPECT_TRUE(out.refined);
  EXPECT_LT(rms, 1.0);
}

}  // namespace
}  // namespace edges

namespace edges {
namespace {

// Refuses each pose it is shown, so a search that respects the test has nowhere to go. `AcceptAll`
// is the counterpart and shows that merely passing a test does no harm.
class RefuseAll : public PositionTest {
 public:
  bool isAcceptable(const glm::mat4&) const override { return false; }
};

class AcceptAll : public PositionTest {
 public:
  bool isAcceptable(const glm::mat4&) const override { return true; }
};

TEST(EdjustModel, PositionTestBoundsTheSearch) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  test::Rng rng(6);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 3.0, 0.03, rng);
  Quiet quiet;
  const RefuseAll none;
  // Every scale shrinks to the bisection's tolerance: the pose cannot move.
  const auto stuck =
      edjustModelWithOutcome(*c.mesh, start, c.image, {}, {}, quiet, &none, 0.0, 0.05);
  // Measured against `start`, not against the truth: the question here is how far the pose moved.
  // A hundredth of a pixel is allowed because the scale shrinks to a tolerance and not to zero.
  // The check on the free search below goes back to the true pose.
  EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, start, stuck.model), 0.01);
  const AcceptAll all;
  const auto free = edjustModelWithOutcome(*c.mesh, start, c.image, {}, {}, quiet, &all, 0.2, 1.0);
  EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, c.mvp, free.model), 1.0);
}

// The shared edge projects to row 50 between columns 30 and 70 (50 ± 500 * 0.2 / 5), while the
// brightness step is centred on row 52. Being two rows off the centre puts the edge on the flank
// of the step, where a small move changes the score; right at the peak the derivative could
// vanish.
TEST(EdgeObjective, ParallelGradientEqualsSerialAndCentralDifferences) {
  const details::Mesh mesh = test::handMesh({{-0.2f, 0, -5}, {0.2f, 0, -5}, {0, 1, -5}, {0, 1, -6}},
                                            {{0, 1, 2}, {1, 0, 3}});
  cv::Mat_<float> image(100, 100);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c) image(r, c) = 0.5f + 0.5f * std::tanh((r - 52.0f) / 3.0f);
  details::MeshBasedIntegralCalculator calc(mesh, details::Mask2D(), 0.2);
  calc.setGradient(details::Gradient(image, true, details::Gradient::InterpolationMethod::Bilinear,
                                     details::Gradient::DerivationMethod::Sobel));
  const details::NanCatcher<details::MeshBasedIntegralCalculator> catcher{calc};
  const auto adapter =
      details::createScaledIntegralAdapter(catcher, mesh.vertices, glm::mat4(1.0f), glm::mat4(1.0f),
                                           test::pixelProjection(500.0f, 50.0f, 50.0f), nullptr);
  // Both objectives read the same adapter. They differ in the team alone: without one the
  // evaluations run in turn, with one they are spread over its seven members.
  details::EdgeObjective<details::MeshBasedIntegralCalculator> serial, parallel;
  serial.adapter = parallel.adapter = &adapter;
  cn::threading::HotTeam team(cn::threading::defaultThreadPool(), 7);
  parallel.team = &team;
  const double x[6] = {0.01, -0.02, 0.005, 0.0, 0.01, -0.01};
  double gSerial[6], gParallel[6];
  const double fSerial =
      details::calcEdgeIntegral<details::MeshBasedIntegralCalculator>(6, x, gSerial, &serial);
  // Repeated because the threads finish in a different order from run to run. Exact equality holds
  // only if the partial sums are added in a fixed order, so a sum that depended on scheduling
  // would show up here.
  for (int repeat = 0; repeat < 20; ++repeat) {
    const double fParallel =
        details::calcEdgeIntegral<details::MeshBasedIntegralCalculator>(6, x, gParallel, &parallel);
    EXPECT_EQ(fParallel, fSerial);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(gParallel[k], gSerial[k]) << k;
  }
  EXPECT_EQ(fSerial, adapter(x));
  // A null gradient asks for the value alone, and that value must not differ from the one computed
  // along with a gradient.
  EXPECT_EQ(details::calcEdgeIntegral<details::MeshBasedIntegralCalculator>(6, x, nullptr, &serial),
            fSerial);
  for (int k = 0; k < 6; ++k) {
    double lo[6], hi[6];
    std::copy(x, x + 6, lo);
    std::copy(x, x + 6, hi);
    lo[k] -= 0.001;
    hi[k] += 0.001;
    // Compared exactly, so the test has to form the same expression as the code under test: one
    // coordinate moved by 0.001 each way and the difference divided by 0.002. For x[0] = 0.01
    // these are the scores at 0.011 and 0.009. Another step width or formula on either side breaks
    // the equality.
    EXPECT_EQ(gSerial[k], (adapter(hi) - adapter(lo)) / 0.002) << k;
  }
  // The edge runs across the blurred step: moving it vertically (Ty) or
  // turning it about x changes the score.
  EXPECT_NE(gSerial[4], 0.0);
}

// A shaded sphere seen from a few radii away: hundreds of edges to check,
// so every part of a split evaluation has work.
struct SphereCase {
  RenderedCase scene;
  std::vector<EdgePoint> points;  // on the sphere, facing outwards
};

const SphereCase& sphereCase() {
  // A function-local static is built on first use and then kept, so the tests that need the sphere
  // share one render. It is handed out as const, which keeps one test from changing the input of
  // the next.
  static const SphereCase sphere = [] {
    SphereCase c;
    c.scene = renderedCase(test::makeSphere(2, 1.0f), glm::vec3(1.0f, 1.5f, 4.0f), 500.0f);
    test::Rng rng(11);
    for (int i = 0; i < 1000; ++i) {
      // On a unit sphere around the origin a unit vector is both the position and the outward
      // normal, so `n` is used for both. The cross product with a fixed direction gives a tangent
      // at right angles to `n`, shortened to 0.05.
      const glm::vec3 n = glm::normalize(
          glm::vec3(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0)));
      const glm::vec3 t = glm::normalize(glm::cross(n, glm::vec3(0.3f, 1.0f, 0.2f)));
      c.points.push_back({n, n, 0.05f * t});
    }
    return c;
  }();
  return sphere;
}

details::Gradient sobelOf(const cv::Mat_<float>& image) {
  return details::Gradient(image, true, details::Gradient::InterpolationMethod::Bilinear,
                           details::Gradient::DerivationMethod::Sobel);
}

// Prepares a pose once, evaluates its parts one by one, and requires that they add up to the
// undivided result in both sum and count, bit for bit. The threaded objective depends on this,
// since any member may take any part.
TEST(EdgeObjective, PartsOfAnEvaluationAddUpToTheWhole) {
  const SphereCase& c = sphereCase();
  const details::Mesh& mesh = *c.scene.mesh;
  details::SumOfIntegrals sum(mesh, details::Mask2D(), 0.2, c.points);
  sum.setGradient(sobelOf(c.scene.image));
  const glm::mat4 modelView = c.scene.mvp.view * c.scene.mvp.model;
  details::SumOfIntegrals::Pose pose;
  sum.preparePose(modelView, c.scene.mvp.projection, pose);
  // Makes sure there are more than eight edges per mesh part on average, so that the split has
  // something to divide.
  ASSERT_GT(pose.mesh.edges->size(), 8 * details::MeshBasedIntegralCalculator::kParts);
  details::SumAndCount parts[details::SumOfIntegrals::kParts];
  // Parts in reverse order and from another pose's scratch: a part reads
  // only its prepared pose.
  for (std::size_t p = details::SumOfIntegrals::kParts; p-- > 0;) parts[p] = sum.calcPart(pose, p);
  constexpr std::size_t kMeshParts = details::MeshBasedIntegralCalculator::kParts;
  std::size_t meshPartsWithSamples = 0;
  // Counts the mesh parts that found samples. If one part held them all, the sums would agree
  // without testing the split, so at least half must contribute.
  for (std::size_t p = 0; p < kMeshParts; ++p) meshPartsWithSamples += parts[p].second > 0;
  EXPECT_GE(meshPartsWithSamples, kMeshParts / 2);
  const details::SumAndCount meshWhole =
      sum.mesh.calcSumAndCount(modelView, c.scene.mvp.projection);
  const details::SumAndCount kfWhole = sum.kf.calcSumAndCount(modelView, c.scene.mvp.projection);
  // The mesh parts come first in the array and the keyframe parts follow from index kMeshParts on,
  // so the two groups are added separately.
  EXPECT_EQ(details::addParts(parts, kMeshParts), meshWhole);
  EXPECT_EQ(details::addParts(parts + kMeshParts, details::KfBasedIntegralCalculator::kParts),
            kfWhole);
  // Enough keyframe points must be counted, or the combined score would leave the keyframe mean
  // out and the next check would not cover it.
  EXPECT_GE(kfWhole.second, details::SumOfIntegrals::kMinKfPoints);
  EXPECT_EQ(details::SumOfIntegrals::combineParts(parts), sum(modelView, c.scene.mvp.projection));
  EXPECT_EQ(details::MeshBasedIntegralCalculator::combineParts(parts),
            sum.mesh(modelView, c.scene.mvp.projection));
  // The whole evaluation's counts are those of one pass over every edge:
  // the responses list each counted sample once.
  EXPECT_EQ(meshWhole.second, sum.mesh.calcEdgeResponses(modelView, c.scene.mvp.projection).size());
}

// Compares the objective on a team with the serial one for a given calculator, so that the mesh
// score and the mesh-plus-keyframe score go through the same checks. The serial value and gradient
// are first tied to direct adapter calls, which makes them a reference that can be relied on for
// the threaded runs.
template <typename T>
void expectSharedRequestsMatchSerial(const T& calculator, const SphereCase& c) {
  const details::NanCatcher<T> catcher{calculator};
  test::Rng rng(12);
  cn::scene::Mvp start = c.scene.mvp;
  // Scores around a pose slightly off the truth, 2 degrees and 2 %, from where the six parameters
  // then move it further.
  start.model = perturbed(c.scene.mvp, 2.0, 0.02, rng);
  const auto adapter = details::createScaledIntegralAdapter(
      catcher, c.scene.mesh->vertices, start.model, start.view, start.projection, nullptr);
  auto serial = std::make_unique<details::EdgeObjective<T>>();
  serial->adapter = &adapter;
  const double x[6] = {0.02, -0.01, 0.015, -0.02, 0.01, 0.03};
  double gSerial[6];
  const double fSerial = details::calcEdgeIntegral<T>(6, x, gSerial, serial.get());
  EXPECT_EQ(fSerial, adapter(x));
  for (int k = 0; k < 6; ++k) {
    double lo[6], hi[6];
    std::copy(x, x + 6, lo);
    std::copy(x, x + 6, hi);
    lo[k] -= 0.001;
    hi[k] += 0.001;
    EXPECT_EQ(gSerial[k], (adapter(hi) - adapter(lo)) / 0.002) << k;
  }
  // Team sizes, and records evaluated whole from none (every record split)
  // to all thirteen; -1 is the default.
  for (const unsigned members : {1u, 3u, 7u}) {
    cn::threading::HotTeam team(cn::threading::defaultThreadPool(), members);
    // A value with its gradient takes 13 evaluations: one at x and two for each of the six
    // parameters. With 5, five of them are handed out as a whole and the other eight are split
    // into parts. The result must not depend on where that line is drawn, nor on the number of
    // members.
    for (const int whole : {-1, 0, 5, 13}) {
      SCOPED_TRACE(::testing::Message() << members << " members, " << whole << " whole");
      auto parallel = std::make_unique<details::EdgeObjective<T>>();
      parallel->adapter = &adapter;
      parallel->team = &team;
      parallel->wholeEvaluations = whole;
      // Repeats each combination, as an error in sharing the work may depend on timing and stay
      // hidden in a single run.
      for (int repeat = 0; repeat < 5; ++repeat) {
        double gParallel[6];
        EXPECT_EQ(details::calcEdgeIntegral<T>(6, x, gParallel, parallel.get()), fSerial);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(gParallel[k], gSerial[k]) << k;
      }
    }
  }
}

// Covers the score from the mesh edges alone; the keyframe variant follows.
TEST(EdgeObjective, SharedRequestsOnAManyEdgeMeshMatchTheSerialOnes) {
  const SphereCase& c = sphereCase();
  details::MeshBasedIntegralCalculator calc(*c.scene.mesh, details::Mask2D(), 0.2);
  calc.setGradient(sobelOf(c.scene.image));
  expectSharedRequestsMatchSerial(calc, c);
}

TEST(EdgeObjective, SharedRequestsWithKeyframePointsMatchTheSerialOnes) {
  const SphereCase& c = sphereCase();
  details::SumOfIntegrals sum(*c.scene.mesh, details::Mask2D(), 0.2, c.points);
  sum.setGradient(sobelOf(c.scene.image));
  const glm::mat4 modelView = c.scene.mvp.view * c.scene.mvp.model;
  // Checks the number of counted points at the true pose first. With too few of them the keyframe
  // mean would drop out, and this test would merely repeat the one for the mesh.
  ASSERT_GE(sum.kf.calcSumAndCount(modelView, c.scene.mvp.projection).second,
            details::SumOfIntegrals::kMinKfPoints);
  expectSharedRequestsMatchSerial(sum, c);
}

}  // namespace
}  // namespace edges

namespace edges {
namespace {

// Slows every hop down, as a loaded machine does, and counts the hops.
class SlowProgress : public utils::ProgressCallback {
 public:
  explicit SlowProgress(int microseconds) : microseconds_(microseconds) {}
  bool setProgressAndCheckAbort(double) override {
    ++calls;
    // Sleeping inside the callback stretches each hop by at least this time without touching the
    // computation. Zero skips the call altogether, so the fast variant doesn't give up its time
    // slice.
    if (microseconds_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds_));
    return false;
  }
  int calls = 0;

 private:
  int microseconds_;
};

// Runs one budget of 6 hops twice, the second time at least 3 ms slower per hop. If the clock had
// a say in the search, the two poses would part.
TEST(EdjustBudget, SameInputSamePoseAtAnySpeed) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  test::Rng rng(21);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 4.0, 0.03, rng);
  const EdjustBudget budget{6, 60.0};
  SlowProgress fast(0), slow(3000);
  const auto a = edjustModelWithBudget(*c.mesh, start, c.image, {}, {}, fast, nullptr, budget);
  const auto b = edjustModelWithBudget(*c.mesh, start, c.image, {}, {}, slow, nullptr, budget);
  EXPECT_TRUE(a.refined);
  // Neither run may hit the time cap, because equal poses are promised only where the hop count
  // ends the search. The cap of 60 is chosen far out of reach.
  EXPECT_FALSE(a.capped);
  EXPECT_FALSE(b.capped);
  EXPECT_TRUE(sameBits(a.model, b.model));
  // The budget is the hop count, whatever the speed.
  EXPECT_EQ(fast.calls, 6);
  EXPECT_EQ(slow.calls, 6);
}

// Near the keyframes' own edge energy the keyframe criterion ends stage 1
// after a few hops. With the budget's minimum hop count at its hop count,
// no criterion ends it early: it runs every hop of the budget.
TEST(EdjustBudget, MinimumHopsKeepTheCriteriaFromEndingTheFirstStageEarly) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  const KeyFrameData key =
      buildKeyFrameData(c.image, {}, *c.mesh, c.geo, rg::FaceIdSet(), c.mvp, 0.2);
  test::Rng rng(23);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 2.0, 0.02, rng);
  SlowProgress free(0), floored(0);
  // The two budgets differ in the third value alone, the minimum hop count. Without it the
  // keyframe criterion ends the stage before hop 24; with it set to 24 the criterion has no hop
  // left at which it could act.
  const auto a = edjustModelWithBudget(*c.mesh, start, c.image, {}, {key}, free, nullptr,
                                       EdjustBudget{24, 60.0});
  const auto b = edjustModelWithBudget(*c.mesh, start, c.image, {}, {key}, floored, nullptr,
                                       EdjustBudget{24, 60.0, 24});
  // Shows that the criterion does fire on this scene. Otherwise the 24 hops of the floored run
  // would prove nothing.
  EXPECT_LT(free.calls, 24);
  EXPECT_EQ(floored.calls, 24);
  EXPECT_FALSE(a.capped);
  EXPECT_FALSE(b.capped);
  EXPECT_TRUE(b.refined);
  EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, c.mvp, b.model), 1.0);
}

// With 20 ms of sleep per hop, 50 hops would take at least a second, far beyond the cap. The
// outcome must say that it was cut short, since such a result depends on the speed of the machine.
TEST(EdjustBudget, TheCapEndsARunawaySearchAndSaysSo) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  SlowProgress slow(20000);
  const auto out =
      edjustModelWithBudget(*c.mesh, c.mvp, c.image, {}, {}, slow, nullptr, EdjustBudget{50, 0.01});
  EXPECT_TRUE(out.capped);
  EXPECT_LT(slow.calls, 50);
  // A budget without hops or without time is refused with an exception, not taken as "no limit".
  for (const EdjustBudget bad : {EdjustBudget{0, 1.0}, EdjustBudget{5, 0.0}}) {
    EXPECT_THROW(edjustModelWithBudget(*c.mesh, c.mvp, c.image, {}, {}, slow, nullptr, bad),
                 EdgeInputError);
  }
}

}  // namespace
}  // namespace edges

// --- Gauss-Newton on the edge samples ---------------------------------------

namespace edges {
namespace {

// One start for the Gauss-Newton runs: the size of the turn and of the shift, and the seed that
// fixes the axis of the turn.
struct GaussNewtonCase {
  const char* name;
  double degrees, depthShare;
  std::uint64_t seed;
};

// Starts well away from the truth (a few degrees and per cent of depth) on
// rendered scenes; the refined pose must land on the truth, and two runs on
// the same input give the same bits.
TEST(EdjustGaussNewton, RenderedBoxConvergesFromAwayFromTheTruth) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  ASSERT_TRUE(c.mesh);
  const GaussNewtonCase cases[] = {
      {"3 deg, 3 %", 3.0, 0.03, 1}, {"3 deg, 3 %, other axis", 3.0, 0.03, 2}, {"5 deg, 2 %", 5.0, 0.02, 3},
      {"1 deg, 4 %", 1.0, 0.04, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh generator per case keeps the starts independent of each other, so reordering or
    // removing a case leaves the rest unchanged.
    test::Rng rng(k.seed);
    cn::scene::Mvp start = c.mvp;
    start.model = perturbed(c.mvp, k.degrees, k.depthShare, rng);
    const double startRms = test::projectedRmsPx(c.mesh->vertices, c.mvp, start.model);
    details::GaussNewtonReport report;
    const auto out = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, {}, &report);
    const double rms = test::projectedRmsPx(c.mesh->vertices, c.mvp, out.model);
    std::printf("Gauss-Newton %s: vertex RMS %.2f px -> %.3f px, rotation error %.3f deg, "
                "%d steps, %zu samples, %zu inliers\n",
                k.name, startRms, rms, test::rotationErrorDeg(out.model, c.mvp.model),
                report.iterations, report.samples, report.inliers);
    // Together with the 0.33 px limit below, this demands that the error shrink by a factor of
    // more than 15.
    EXPECT_GT(startRms, 5.0);
    EXPECT_TRUE(out.refined);
    // The basin hopping ends 0.35 px and 0.16 deg off on this scene.
    EXPECT_LT(rms, 0.33);
    EXPECT_LT(test::rotationErrorDeg(out.model, c.mvp.model), 0.1);
    // The second run passes no report, so equal bits also show that filling the report doesn't
    // influence the search.
    const auto again = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr);
    EXPECT_TRUE(sameBits(again.model, out.model));
  }
}

TEST(EdjustGaussNewton, SpiderFromAssimpTestModelsConverges) {
  const RenderedCase c = spiderCase();
  if (c.geo.facesCount() == 0) GTEST_SKIP() << "assimp-testmodels not installed";
  ASSERT_TRUE(c.mesh);
  test::Rng rng(3);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 3.0, 0.03, rng);
  const double startRms = test::projectedRmsPx(c.mesh->vertices, c.mvp, start.model);
  const auto out = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr);
  const double rms = test::projectedRmsPx(c.mesh->vertices, c.mvp, out.model);
  std::printf("Gauss-Newton spider: vertex RMS %.2f px -> %.3f px\n", startRms, rms);
  EXPECT_GT(startRms, 4.5);
  // Wider than the 0.33 px for the box, yet still nine times below the least start error allowed
  // above.
  EXPECT_LT(rms, 0.5);
}

// The rendered box, and the spider of assimp-testmodels where installed.
std::vector<std::pair<const char*, RenderedCase>> boxAndSpider() {
  std::vector<std::pair<const char*, RenderedCase>> scenes;
  scenes.emplace_back("box", renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false),
                                          glm::vec3(3, 2.5f, 6), 700.0f));
  RenderedCase spider = spiderCase();
  if (spider.geo.facesCount() > 0) scenes.emplace_back("spider", std::move(spider));
  return scenes;
}

// Each level draws its samples at its own density: doubling one level's
// density doubles the samples its steps search (within the rounding of each
// edge's count) and leaves the other level's as they were.
TEST(EdjustGaussNewton, EachLevelSamplesAtItsOwnDensity) {
  const std::vector<std::pair<const char*, RenderedCase>> scenes = boxAndSpider();
  for (const auto& [name, c] : scenes) {
    ASSERT_TRUE(c.mesh);
    test::Rng rng(5);
    cn::scene::Mvp start = c.mvp;
    start.model = perturbed(c.mvp, 2.0, 0.02, rng);
    // Only the level whose samples are counted takes steps; the report
    // counts the samples of the last step.
    const auto samplesOf = [&](bool blurredLevel, double density) {
      EdgeGaussNewtonOptions o;
      o.blurredIterations = blurredLevel ? 1 : 0;
      o.sharpIterations = blurredLevel ? 0 : 1;
      (blurredLevel ? o.blurredSamplingDensity : o.samplingDensity) = density;
      details::GaussNewtonReport report;
      edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, o, &report);
      // If no step had run, the count would not belong to the density under test.
      EXPECT_EQ(report.iterations, 1);
      return static_cast<double>(report.samples);
    };
    for (const bool blurredLevel : {true, false}) {
      SCOPED_TRACE(std::string(name) + (blurredLevel ? ", blurred level" : ", sharp level"));
      const double sparse = samplesOf(blurredLevel, 0.125);
      const double dense = samplesOf(blurredLevel, 0.25);
      // Enough samples for the ratio to mean something. Each edge rounds its own count, so from
      // 0.125 to 0.25 the total need not double exactly, and the check below accepts 1.7 to 2.3.
      EXPECT_GT(sparse, 20.0);
      EXPECT_NEAR(dense / sparse, 2.0, 0.3);
    }
  }
}

// Samples searched on pool workers beside the caller give the pose, step
// counts and inliers of the search in turn, bit for bit: on the box and on
// the spider's many edges, from several starts.
TEST(EdjustGaussNewton, SplitSearchGivesTheSearchInTurn) {
  const std::vector<std::pair<const char*, RenderedCase>> scenes = boxAndSpider();
  for (const auto& [name, c] : scenes) {
    ASSERT_TRUE(c.mesh);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(name) + ", start " + std::to_string(seed));
      test::Rng rng(seed);
      cn::scene::Mvp start = c.mvp;
      start.model = perturbed(c.mvp, 3.0, 0.03, rng);
      // The two runs differ in this option alone: 1 spreads the sample search over pool workers,
      // and 0 keeps it on the calling thread.
      EdgeGaussNewtonOptions split, inTurn;
      split.splitSamples = 1;
      inTurn.splitSamples = 0;
      details::GaussNewtonReport splitReport, inTurnReport;
      const auto a = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, split, &splitReport);
      const auto b = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, inTurn, &inTurnReport);
      // With a single chunk there would be nothing to share out, and the comparison would hold
      // trivially.
      EXPECT_GT(splitReport.samples, 64u);  // more than one chunk
      EXPECT_TRUE(sameBits(a.model, b.model));
      EXPECT_EQ(a.refined, b.refined);
      EXPECT_EQ(splitReport.iterations, inTurnReport.iterations);
      EXPECT_EQ(splitReport.samples, inTurnReport.samples);
      EXPECT_EQ(splitReport.inliers, inTurnReport.inliers);
    }
  }
}

// Levels prepared from a predicted pose: made on pool workers, at first use
// or not at all (a copy of the image), they give the same bits; a
// refinement of another image searches that image over their region; one
// whose region they do not cover runs as without them.
TEST(EdjustGaussNewton, LevelsPreparedFromAPredictionServeWhereTheyCover) {
  const std::vector<std::pair<const char*, RenderedCase>> scenes = boxAndSpider();
  for (const auto& [name, c] : scenes) {
    ASSERT_TRUE(c.mesh);
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::string(name) + ", start " + std::to_string(seed));
      test::Rng rng(seed);
      cn::scene::Mvp start = c.mvp;
      start.model = perturbed(c.mvp, 3.0, 0.03, rng);
      // The prediction is the start moved by another 0.5 degrees and 0.5 %, drawn from the same
      // generator. It is near the start but not equal to it, so the prepared region has to cover a
      // pose it was not made for.
      cn::scene::Mvp predicted = start;
      predicted.model = perturbed(start, 0.5, 0.005, rng);
      const auto own = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr);

      // Both objects get the same pose, image and widening of 16; the last argument decides
      // between preparing on pool workers and preparing at first use.
      const EdgeLevelsAhead ahead(*c.mesh, predicted, c.image, 16, true);
      const EdgeLevelsAhead inTurn(*c.mesh, predicted, c.image, 16, false);
      ASSERT_TRUE(ahead.hasRegion());
      const auto a = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, {}, nullptr, &ahead);
      const auto b = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, {}, nullptr, &inTurn);
      EXPECT_TRUE(sameBits(a.model, b.model));
      EXPECT_EQ(a.refined, b.refined);
      // The wider region's levels (normalised over more pixels) pull as
      // well as the refinement's own.
      EXPECT_TRUE(a.refined);
      // The bound is relative with a floor: if the refinement on its own levels ends at 0.6 px,
      // 0.9 px is allowed; if it ends at 0.2 px, the floor of 0.5 px applies instead of 0.3 px.
      EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, c.mvp, a.model),
                std::max(0.5, 1.5 * test::projectedRmsPx(c.mesh->vertices, c.mvp, own.model)));

      // A prediction of the model at half its size: its region, a little
      // widened, misses part of this one's.
      cn::scene::Mvp half = predicted;
      // Scaling on the right acts in model coordinates, so the object shrinks about its own origin
      // and stays where it is instead of moving towards the world origin.
      half.model = predicted.model * glm::scale(glm::mat4(1.0f), glm::vec3(0.5f));
      const EdgeLevelsAhead elsewhere(*c.mesh, half, c.image, 2, true);
      ASSERT_TRUE(elsewhere.hasRegion());
      const auto missed = edjustModelGaussNewton(*c.mesh, start, c.image, {}, nullptr, {}, nullptr, &elsewhere);
      // Equal to the run without prepared levels, bit for bit: levels that don't cover the region
      // must leave no trace in the result.
      EXPECT_TRUE(sameBits(missed.model, own.model));
      // Same pixels at another address, so the result may not depend on being given the identical
      // image buffer.
      const cv::Mat_<float> copy = c.image.clone();
      const auto ofCopy = edjustModelGaussNewton(*c.mesh, start, copy, {}, nullptr, {}, nullptr, &ahead);
      EXPECT_TRUE(sameBits(ofCopy.model, a.model));
      // The image a frame later (shifted by 3 px): its own edges pull, not
      // those of the image the levels were made of.
      cv::Mat_<float> later(c.image.size(), 0.0f);
      // colRange returns a view on the same pixels, so the copy writes into `later`: columns 0 to
      // 636 land in 3 to 639, and the first three columns stay black.
      c.image.colRange(0, c.image.cols - 3).copyTo(later.colRange(3, c.image.cols));
      const auto viaLevels = edjustModelGaussNewton(*c.mesh, start, later, {}, nullptr, {}, nullptr, &ahead);
      const EdgeLevelsAhead laterLevels(*c.mesh, predicted, later, 16, true);
      const auto direct = edjustModelGaussNewton(*c.mesh, start, later, {}, nullptr, {}, nullptr, &laterLevels);
      // Levels made from the earlier image must give what levels made from the later one give. The
      // next check shows that the shift does change the pose, so the equality can't come from both
      // runs using the old image.
      EXPECT_TRUE(sameBits(viaLevels.model, direct.model));
      EXPECT_FALSE(sameBits(viaLevels.model, a.model));
    }
  }
  // A prediction that shows nothing of the model prepares no region.
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  cn::scene::Mvp away = c.mvp;
  // The camera looks from (3, 2.5, 6) to the origin and so faces towards negative x. Moving the
  // box by 10000 along positive x puts it behind the camera, and no part of it is left to draw a
  // region around.
  away.model = glm::translate(glm::mat4(1.0f), glm::vec3(1e4f, 0.0f, 0.0f)) * c.mvp.model;
  EXPECT_FALSE(EdgeLevelsAhead(*c.mesh, away, c.image, 16, true).hasRegion());
}

// Degenerate inputs: EdjustModel.DegenerateInputsReturnTheStart.
TEST(EdjustGaussNewton, FlatImagesKeepTheStartAndBadSettingsAreRefused) {
  const Scene s = wedgeScene(10.0f);
  // A flat image has no edge to pull a sample: the start stands, unmoved.
  const auto flat = edjustModelGaussNewton(s.mesh, s.mvp, s.image, {}, nullptr);
  // The refined flag is left unchecked on purpose of scope: what matters is that the pose is not
  // moved by even one bit.
  EXPECT_TRUE(sameBits(flat.model, s.mvp.model));
  const cv::Mat_<unsigned char> mask(50, 100, static_cast<unsigned char>(0));
  EXPECT_THROW(edjustModelGaussNewton(s.mesh, s.mvp, s.image, mask, nullptr), EdgeInputError);
  EdgeGaussNewtonOptions farReach;
  // An infinite reach can't bound a search along the image, so the options are rejected by an
  // exception before any step is taken.
  farReach.blurredReachPx = std::numeric_limits<double>::infinity();
  EXPECT_THROW(edjustModelGaussNewton(s.mesh, s.mvp, s.image, {}, nullptr, farReach), EdgeInputError);
}

TEST(EdjustGaussNewton, PositionTestHoldsEveryStep) {
  const RenderedCase c =
      renderedCase(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), glm::vec3(3, 2.5f, 6), 700.0f);
  test::Rng rng(6);
  cn::scene::Mvp start = c.mvp;
  start.model = perturbed(c.mvp, 3.0, 0.03, rng);
  const RefuseAll none;
  const auto stuck = edjustModelGaussNewton(*c.mesh, start, c.image, {}, &none);
  // The reference is `start` again, to measure movement. The limit is a hundred times tighter than
  // the one for the basin hopping with the same refusing test.
  EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, start, stuck.model), 1e-4);
  const AcceptAll all;
  const auto free = edjustModelGaussNewton(*c.mesh, start, c.image, {}, &all);
  // With a test that agrees to each pose, the limit is the same 0.33 px as for the runs without a
  // test.
  EXPECT_LT(test::projectedRmsPx(c.mesh->vertices, c.mvp, free.model), 0.33);
}

}  // namespace
}  // namespace edges
