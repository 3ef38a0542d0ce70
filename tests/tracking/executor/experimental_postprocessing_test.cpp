#include "tracking/executor/experimental_postprocessing.h"

#include <climits>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/rigged/scene_holder.h"
#include "core/utils/progress_callback.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/point_pair.h"
#include "solvers/pnp/weighted_avg_error_calculator.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"
#include "tracking/executor/experimental_postprocessing_detail.h"

namespace tracking::experimental {
namespace {

using ot::tracking::ExecutorArguments;
using ot::tracking::ExecutorResult;

class Client : public ot::tracking::ExecutorClient {
 public:
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return glm::mat4(1.0f); }
  std::vector<bool> fixedDoF() override { return fixed; }
  const rg::Geo& transformedGeoAt(int) override { throw std::logic_error("unused"); }
  const rg::SceneHolder& sceneHolder() override { return holder; }
  ExecutorArguments initialArgsAt(int) override { return {}; }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>& m, bool& inv) override {
    if (mask.empty()) return false;
    m = mask;
    inv = inverted;
    return true;
  }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int, const ExecutorResult&) override {}
  void onTrackedMetricAt(int, float) override {}

  std::vector<bool> fixed;
  cv::Mat_<float> mask;
  bool inverted = false;
  rg::SceneHolder holder;
};

// Counts the provider calls; has no mesh, so the refinement returns before
// reading the image.
class Provider : public ExperimentalDataProvider {
 public:
  bool loadRgbImageAt(int, cv::Mat_<cv::Vec3f>& image) override {
    ++imageCalls;
    image = rgb;
    return !rgb.empty();
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override {
    ++meshCalls;
    return nullptr;
  }
  EdgeSearch edgeSearch() override { return search; }
  int imageCalls = 0;
  int meshCalls = 0;
  cv::Mat_<cv::Vec3f> rgb;
  EdgeSearch search = EdgeSearch::BasinHopping;
};

std::vector<cn::pnp::PointPair> pairs(std::size_t n) {
  std::vector<cn::pnp::PointPair> out;
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec3 p(float(i), float(i % 3), 0.0f);
    out.emplace_back(glm::vec2(p), p);
  }
  return out;
}

TEST(ExperimentalPostprocessingTest, MissingInputsReturnTheSolvedPose) {
  Client client;
  Provider provider;
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  const auto losses = cn::pnp::buildHuberAndTukeyBundle();
  // 9 pairs: nothing is asked.
  EXPECT_EQ(doExperimentalPostprocessing(client, provider, 5, pairs(9), losses, model,
                                         glm::mat4(1.0f), glm::mat4(1.0f)),
            model);
  EXPECT_EQ(provider.meshCalls, 0);
  // 10 pairs: the refinement goes on to the mesh (none here).
  EXPECT_EQ(doExperimentalPostprocessing(client, provider, 5, pairs(10), losses, model,
                                         glm::mat4(1.0f), glm::mat4(1.0f)),
            model);
  EXPECT_EQ(provider.meshCalls, 1);
  // One fixed degree of freedom: never refined.
  client.fixed = {false, false, false, false, true, false};
  EXPECT_EQ(doExperimentalPostprocessing(client, provider, 5, pairs(50), losses, model,
                                         glm::mat4(1.0f), glm::mat4(1.0f)),
            model);
  EXPECT_EQ(provider.meshCalls, 1);
}

// Levels are prepared only for the Gauss-Newton search with every degree
// of freedom free; neither the mesh nor the frame is asked for otherwise.
TEST(ExperimentalPostprocessingTest, LevelsArePreparedOnlyForAFreeGaussNewtonSearch) {
  Client client;
  Provider provider;
  const glm::mat4 I(1.0f);
  EXPECT_EQ(prepareEdgeLevels(client, provider, 5, I, I, I, 640, 480), nullptr);
  EXPECT_EQ(provider.meshCalls, 0);
  provider.search = ExperimentalDataProvider::EdgeSearch::GaussNewton;
  client.fixed = {false, false, true, false, false, false};
  EXPECT_EQ(prepareEdgeLevels(client, provider, 5, I, I, I, 640, 480), nullptr);
  EXPECT_EQ(provider.meshCalls, 0);
  // Free: the mesh is asked for (none here), never the frame.
  client.fixed.assign(6, false);
  EXPECT_EQ(prepareEdgeLevels(client, provider, 5, I, I, I, 640, 480), nullptr);
  EXPECT_EQ(provider.meshCalls, 1);
  EXPECT_EQ(provider.imageCalls, 0);
}

TEST(EdgePositionTestTest, AcceptsWithinThreePixelsOfTheStartError) {
  // The plain mean distance (empty loss): moving the model by d pixels in
  // x moves every pair by d.
  const auto ps = pairs(20);
  const glm::mat4 model(1.0f);
  const detail::EdgePositionTest test(glm::mat4(1.0f), ps, nullptr, model, 3.0);
  EXPECT_DOUBLE_EQ(test.startError(), 0.0);
  struct Row {
    float shift;
    bool accepted;
  };
  for (const Row& r : {Row{0.0f, true}, Row{2.9f, true}, Row{3.1f, false}, Row{-3.1f, false}}) {
    SCOPED_TRACE(r.shift);
    EXPECT_EQ(test.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(r.shift, 0, 0))),
              r.accepted);
  }
  // Starting 5 pixels off: 2.9 further or closer is acceptable, 3.1 not.
  const detail::EdgePositionTest off(glm::mat4(1.0f), ps, nullptr,
                                     glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0)), 3.0);
  EXPECT_NEAR(off.startError(), 5.0, 1e-5);
  EXPECT_TRUE(off.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(7.9f, 0, 0))));
  EXPECT_TRUE(off.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(2.1f, 0, 0))));
  EXPECT_FALSE(off.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(8.1f, 0, 0))));
  EXPECT_FALSE(off.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(1.9f, 0, 0))));
}

TEST(EdgeInputsTest, MaskBecomesBinaryAndImageGrey) {
  Client client;
  EXPECT_TRUE(detail::loadMask(0, client).empty());
  client.mask = cv::Mat_<float>(1, 3);
  client.mask(0, 0) = 0.0f;
  client.mask(0, 1) = 1.0f;
  client.mask(0, 2) = 0.25f;
  struct Row {
    bool inverted;
    unsigned char v0, v1, v2;
  };
  for (const Row& r : {Row{false, 0, 255, 255}, Row{true, 255, 0, 0}}) {
    SCOPED_TRACE(r.inverted);
    client.inverted = r.inverted;
    const cv::Mat_<unsigned char> m = detail::loadMask(0, client);
    ASSERT_EQ(m.cols, 3);
    EXPECT_EQ(m(0, 0), r.v0);
    EXPECT_EQ(m(0, 1), r.v1);
    EXPECT_EQ(m(0, 2), r.v2);
  }
  Provider provider;
  EXPECT_TRUE(detail::loadImage(0, provider).empty());
  provider.rgb = cv::Mat_<cv::Vec3f>(1, 1, cv::Vec3f(1.0f, 0.0f, 0.0f));  // pure red
  const cv::Mat_<float> grey = detail::loadImage(0, provider);
  ASSERT_EQ(grey.total(), 1u);
  EXPECT_NEAR(grey(0, 0), 0.299f, 1e-4f);
}

// --- the refinement itself on a rendered frame ------------------------------

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// Holds a real edge mesh and the frame's image as R = G = B.
class RenderedProvider : public ExperimentalDataProvider {
 public:
  bool loadRgbImageAt(int, cv::Mat_<cv::Vec3f>& image) override {
    cv::Mat channels[] = {grey, grey, grey};
    cv::Mat merged;
    cv::merge(channels, 3, merged);
    image = merged;
    return true;
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return mesh; }
  EdgeSearch edgeSearch() override { return search; }
  void refinementAtFeatureLimit(int, const glm::mat4& refined) override {
    ++atLimit;
    atLimitPose = refined;
  }
  std::shared_ptr<edges::details::Mesh> mesh;
  cv::Mat_<float> grey;
  EdgeSearch search = EdgeSearch::BasinHopping;
  // Refinements the feature pairs stopped, and the last one's pose.
  int atLimit = 0;
  glm::mat4 atLimitPose{0.0f};
};

constexpr ExperimentalDataProvider::EdgeSearch kSearches[] = {
    ExperimentalDataProvider::EdgeSearch::BasinHopping,
    ExperimentalDataProvider::EdgeSearch::GaussNewton};
const char* searchName(ExperimentalDataProvider::EdgeSearch s) {
  return s == ExperimentalDataProvider::EdgeSearch::GaussNewton ? "Gauss-Newton" : "basin hopping";
}

// The frame as the tracker sees it: its projection puts pixel (c, r) on the
// whole numbers (c, r), as analysed feature positions are; renderShaded
// samples its projection at (c + 0.5, r + 0.5), so it renders through the
// projection moved on by half a pixel. The shift is written out here, not
// taken from edgeImageProjection, so that a wrong conversion there shows.
cv::Mat_<float> renderTrackingFrame(const rg::Geo& geo, const cn::scene::Mvp& truth) {
  cn::scene::Mvp shifted = truth;
  glm::mat4 halfPixel(1.0f);
  halfPixel[3] = glm::vec4(0.5f, 0.5f, 0.0f, 1.0f);
  shifted.projection = halfPixel * truth.projection;
  return test::renderShaded(geo, shifted, 640, 480);
}

// A shaded box at a known pose, rendered as the tracker sees it, with its
// edge mesh in the provider.
struct RenderedBox {
  rg::Geo geo = test::makeBox({-1, -1, -1}, {1, 1, 1}, false);
  RenderedProvider provider;
  cn::scene::Mvp truth;
};

void renderBox(RenderedBox& box) {
  Quiet quiet;
  box.provider.mesh = edges::createMesh(box.geo, rg::FaceIdSet(), quiet);
  box.truth.model = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 1, 0));
  box.truth.view = glm::lookAt(glm::vec3(3, 2.5f, 6), glm::vec3(0.0f), glm::vec3(0, 1, 0));
  box.truth.inverseView = glm::inverse(box.truth.view);
  box.truth.projection = test::pixelProjection(700.0f, 320.0f, 240.0f);
  box.provider.grey = renderTrackingFrame(box.geo, box.truth);
}

// Refining the true pose with exact feature pairs leaves it close to where
// it is: the image's edges are read in the tracking projection's pixel
// frame. Measured: 0.33 px RMS over the box's corners (the edge
// adjustment's own accuracy on this blurred render); reading the edges
// half a pixel off, in the edge adjustment's pixel frame without
// conversion, left 0.65 px.
TEST(ExperimentalPostprocessingTest, TheTruePoseStaysOnTheImageEdges) {
  RenderedBox box;
  renderBox(box);
  ASSERT_TRUE(box.provider.mesh);
  RenderedProvider& provider = box.provider;
  const cn::scene::Mvp& truth = box.truth;
  std::vector<cn::pnp::PointPair> pairs;
  const glm::mat4 toPixels = truth.projection * truth.view * truth.model;
  for (const glm::vec3 p :
       {glm::vec3(1, 0.5f, 0.2f), glm::vec3(1, -0.5f, -0.4f), glm::vec3(1, 0.1f, 0.7f),
        glm::vec3(0.3f, 1, 0.2f), glm::vec3(-0.6f, 1, -0.5f), glm::vec3(0.5f, 1, 0.6f),
        glm::vec3(0.2f, 0.4f, 1), glm::vec3(-0.5f, -0.3f, 1), glm::vec3(0.6f, -0.6f, 1),
        glm::vec3(-0.2f, 0.7f, 1), glm::vec3(1, 0.8f, -0.8f), glm::vec3(0.8f, 1, -0.8f)}) {
    const glm::vec4 h = toPixels * glm::vec4(p, 1.0f);
    pairs.emplace_back(glm::vec2(h.x / h.w, h.y / h.w), p);
  }
  Client client;
  const glm::mat4 refined =
      doExperimentalPostprocessing(client, provider, 0, pairs, cn::pnp::buildHuberAndTukeyBundle(),
                                   truth.model, truth.view, truth.projection);
  const double rms = test::projectedRmsPx(provider.mesh->vertices, truth, refined);
  std::printf("edge refinement from the true pose: vertex RMS %.3f px\n", rms);
  EXPECT_LT(rms, 0.45);
}

// A shaded box rendered at its true pose; the solved pose handed in is off
// by a small turn and shift (as a solve held back by smoothing would be),
// while the feature pairs follow the truth with 0.3 px noise. The edges pull
// the pose back towards the truth within the pairs' 3 px allowance.
TEST(ExperimentalPostprocessingTest, RefinementOnARenderedFrameImprovesAPerturbedPose) {
  RenderedBox box;
  renderBox(box);
  ASSERT_TRUE(box.provider.mesh);
  RenderedProvider& provider = box.provider;
  const cn::scene::Mvp& truth = box.truth;

  const std::vector<boost::shared_ptr<cn::pnp::LossFunction>> losses =
      cn::pnp::buildHuberAndTukeyBundle();
  Client client;
  for (const auto search : kSearches)
  for (const std::uint64_t seed : {3u, 4u}) {
    SCOPED_TRACE(searchName(search));
    SCOPED_TRACE(seed);
    provider.search = search;
    test::Rng rng(seed);
    // Feature pairs on the box's visible faces, projected at the truth.
    std::vector<cn::pnp::PointPair> featurePairs;
    const glm::mat4 toPixels = truth.projection * truth.view * truth.model;
    while (featurePairs.size() < 40) {
      glm::vec3 p(float(rng.uniform(-1.0, 1.0)), float(rng.uniform(-1.0, 1.0)),
                  float(rng.uniform(-1.0, 1.0)));
      const int axis = int(featurePairs.size() % 3);
      p[axis] = 1.0f;  // the +x, +y, +z faces face the camera
      const glm::vec4 h = toPixels * glm::vec4(p, 1.0f);
      const glm::vec2 image(h.x / h.w + float(rng.normal(0.0, 0.3)),
                            h.y / h.w + float(rng.normal(0.0, 0.3)));
      featurePairs.emplace_back(image, p);
    }
    const glm::mat4 start = test::perturbPose(truth.model, 1.0, 0.05, rng);
    const double startRms = test::projectedRmsPx(provider.mesh->vertices, truth, start);
    provider.atLimit = 0;
    const glm::mat4 refined = doExperimentalPostprocessing(
        client, provider, 0, featurePairs, losses, start, truth.view, truth.projection);
    // The pairs and the edges agree: nothing held the search.
    EXPECT_EQ(provider.atLimit, 0);
    const double rms = test::projectedRmsPx(provider.mesh->vertices, truth, refined);
    std::printf("edge refinement (%s): vertex RMS %.2f px -> %.3f px, rotation %.3f -> %.3f deg\n",
                searchName(search), startRms, rms, test::rotationErrorDeg(start, truth.model),
                test::rotationErrorDeg(refined, truth.model));
    EXPECT_GT(startRms, 1.0);
    EXPECT_LT(rms, 0.5 * startRms);
    EXPECT_LT(test::rotationErrorDeg(refined, truth.model),
              test::rotationErrorDeg(start, truth.model));
  }
}

// The image's edges lie 8 px from where the solved pose and its feature
// pairs put the box (a pose the features hold against misleading edges):
// the refinement may move the pose only while the pairs' weighted error
// stays within 3 px of its start, so it stops short of the edges. Measured
// without the check of the returned pose: the adjustment's last step ends
// 6.3 px from the solve at a weighted error of 4.3 px; without the hold it
// goes onto the edges (7.7 px).
TEST(ExperimentalPostprocessingTest, TheEdgesMayNotPullThePoseFromItsFeatures) {
  RenderedBox box;
  renderBox(box);
  ASSERT_TRUE(box.provider.mesh);
  cn::scene::Mvp solved = box.truth;
  // 0.08 across at a depth of about 7 and a focal length of 700: 8 px.
  solved.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.08f, 0.0f, 0.0f)) * box.truth.model;
  ASSERT_GT(test::projectedRmsPx(box.provider.mesh->vertices, box.truth, solved.model), 6.0);
  std::vector<cn::pnp::PointPair> pairs;
  const glm::mat4 toPixels = solved.projection * solved.view * solved.model;
  test::Rng rng(5);
  while (pairs.size() < 40) {
    glm::vec3 p(float(rng.uniform(-1.0, 1.0)), float(rng.uniform(-1.0, 1.0)),
                float(rng.uniform(-1.0, 1.0)));
    p[pairs.size() % 3] = 1.0f;
    const glm::vec4 h = toPixels * glm::vec4(p, 1.0f);
    pairs.emplace_back(glm::vec2(h.x / h.w, h.y / h.w), p);
  }
  const double solvedFromEdges = test::projectedRmsPx(box.provider.mesh->vertices, box.truth, solved.model);
  Client client;
  int moved = 0;  // searches that took the pose towards the edges
  for (const auto search : kSearches) {
  SCOPED_TRACE(searchName(search));
  box.provider.search = search;
  box.provider.atLimit = 0;
  const glm::mat4 refined = doExperimentalPostprocessing(
      client, box.provider, 0, pairs, cn::pnp::buildHuberAndTukeyBundle(), solved.model,
      solved.view, solved.projection);
  const double fromSolved = test::projectedRmsPx(box.provider.mesh->vertices, solved, refined);
  const double fromEdges = test::projectedRmsPx(box.provider.mesh->vertices, box.truth, refined);
  const cn::pnp::WeightedAvgErrorCalculator error(solved.projection * solved.view, pairs,
                                                  cn::pnp::buildHuberAndTukeyBundle().back());
  const cn::pnp::WeightedAvgErrorCalculator plain(solved.projection * solved.view, pairs, nullptr);
  std::printf(
      "edges 8 px off the features: refined %.2f px from the solve, %.2f px from the edges; "
      "weighted error %.3f -> %.3f px, plain %.3f -> %.3f px\n",
      fromSolved, fromEdges, error(solved.model), error(refined), plain(solved.model),
      plain(refined));
  EXPECT_LE(error(refined), error(solved.model) + 3.0);
  EXPECT_LT(fromSolved, 4.0);
  // A pose the search took towards the edges ends where the pairs stop it,
  // and the provider is told so.
  std::printf("  the provider told of a stop at the pairs' limit %d time(s)\n", box.provider.atLimit);
  // Moved, it went towards the edges, against the pairs (their error
  // rose: the edges, not the pairs, drew it), and was held by them.
  if (refined != solved.model) {
    ++moved;
    EXPECT_LT(fromEdges, solvedFromEdges - 1.0);
    EXPECT_GT(error(refined), error(solved.model));
    EXPECT_EQ(box.provider.atLimit, 1);
    EXPECT_EQ(box.provider.atLimitPose, refined);
  } else {
    EXPECT_EQ(box.provider.atLimit, 0);
  }
  }
  // The edges draw the pose in at least one search (Gauss-Newton, 2.8 px
  // from the solve when measured): a refinement that never moves holds
  // nothing.
  EXPECT_GE(moved, 1);
}

// The provider judges each refinement: refusing it keeps the solved pose
// bit for bit; with a hop budget the search is asked for exactly that many
// hops and the provider is told the refined pose it found.
class JudgingProvider : public RenderedProvider {
 public:
  std::uint64_t edgeHopBudget() override { return hops; }
  bool acceptRefinedPose(int, const glm::mat4& solved, const glm::mat4& refinedPose,
                         bool capped) override {
    ++calls;
    lastSolved = solved;
    lastRefined = refinedPose;
    wasCapped = capped;
    return accept;
  }
  std::uint64_t hops = 4;
  bool accept = true;
  int calls = 0;
  bool wasCapped = false;
  glm::mat4 lastSolved{0.0f}, lastRefined{0.0f};
};

TEST(ExperimentalPostprocessingTest, TheProviderMayKeepTheSolvedPose) {
  RenderedBox box;
  renderBox(box);
  ASSERT_TRUE(box.provider.mesh);
  JudgingProvider provider;
  provider.mesh = box.provider.mesh;
  provider.grey = box.provider.grey;
  const cn::scene::Mvp& truth = box.truth;
  test::Rng rng(5);
  std::vector<cn::pnp::PointPair> pairs;
  const glm::mat4 toPixels = truth.projection * truth.view * truth.model;
  while (pairs.size() < 30) {
    glm::vec3 p(float(rng.uniform(-1.0, 1.0)), float(rng.uniform(-1.0, 1.0)),
                float(rng.uniform(-1.0, 1.0)));
    p[pairs.size() % 3] = 1.0f;
    const glm::vec4 h = toPixels * glm::vec4(p, 1.0f);
    pairs.emplace_back(glm::vec2(h.x / h.w, h.y / h.w), p);
  }
  const glm::mat4 start = test::perturbPose(truth.model, 1.0, 0.05, rng);
  Client client;
  const auto losses = cn::pnp::buildHuberAndTukeyBundle();
  const glm::mat4 kept = doExperimentalPostprocessing(client, provider, 0, pairs,
                                                      losses, start, truth.view, truth.projection);
  const glm::mat4 found = provider.lastRefined;
  EXPECT_EQ(provider.calls, 1);
  EXPECT_FALSE(provider.wasCapped);
  EXPECT_EQ(kept, found);
  EXPECT_EQ(provider.lastSolved, start);
  EXPECT_NE(found, start);  // the search moved
  provider.accept = false;
  const glm::mat4 refused = doExperimentalPostprocessing(
      client, provider, 0, pairs, losses, start, truth.view, truth.projection);
  EXPECT_EQ(provider.calls, 2);
  EXPECT_EQ(refused, start);
  EXPECT_EQ(provider.lastRefined, found);  // the same budget, the same search
}

}  // namespace
}  // namespace tracking::experimental
