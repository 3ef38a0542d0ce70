#include "tracking/executor/features_processing.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "tests/support/scenes.h"
#include "tracking/executor/execution_context.h"

namespace ot::tracking::features {
namespace {

ot::precalc::FeatureInfo info(std::uint32_t id, float x, float y) {
  ot::precalc::FeatureInfo i;
  i.id = id;
  i.x = x;
  i.y = y;
  i.quality = 0.5f;
  return i;
}

Feature feature(std::uint32_t id, bool enabled, bool tracked, glm::vec2 p = {0, 0}) {
  return Feature(id, 0, p, glm::vec3(0), rg::SurfacePoint{}, true, enabled, tracked, 1.0f,
                 ot::precalc::FlowQuality{}, 0.0f);
}

// A unit square at z = 0 (two triangles), seen from z = +5 by a 100 x 100
// pixel camera of focal length 100 centred at (50, 50).
struct Square {
  rg::Geo geo;
  cn::scene::Mvp mvp;
  Square() {
    rg::MeshBuilder b;
    b.addPoint({-1, -1, 0}).addPoint({1, -1, 0}).addPoint({1, 1, 0}).addPoint({-1, 1, 0});
    b.addFace({0, 1, 2}).addFace({0, 2, 3});
    geo.addMesh(b.mesh());
    mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5));
    mvp.projection = test::pixelProjection(100.0f, 50.0f, 50.0f, 0.1f, 100.0f);
  }
  glm::mat4 toPixels() const { return mvp.projection * mvp.view * mvp.model; }
};

class Client : public ExecutorClient {
 public:
  glm::mat4 viewMatAt(int) override { return square.mvp.view; }
  glm::mat4 projectionMatAt(int) override { return square.mvp.projection; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return square.geo; }
  const rg::SceneHolder& sceneHolder() override { return holder; }
  ExecutorArguments initialArgsAt(int) override { return {}; }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>& m, bool& inverted) override {
    ++maskCalls;
    if (!hasMask) return false;
    m = mask.clone();
    inverted = false;
    return true;
  }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int, const ExecutorResult&) override {}
  void onTrackedMetricAt(int, float) override {}

  Square square;
  rg::SceneHolder holder;
  bool hasMask = false;
  cv::Mat_<float> mask;
  int maskCalls = 0;
};

struct Fixture : testing::Test {
  Fixture()
      : params(100, 100),
        loader("/nonexistent/analysis.zip"),
        processing(params, loader, {}, false) {}
  details::ExecutionParams params;
  ot::precalc::Loader loader;
  FeaturesProcessing processing;
  Client client;
};

using FeaturesProcessingTest = Fixture;

TEST_F(FeaturesProcessingTest, TrackingDisablesLostAndEnablesFoundAgain) {
  std::vector<Feature> fs{feature(1, true, true, {1, 1})};
  // Disabled while still tracked: stays disabled.
  fs[0].setEnabled(false);
  processing.trackFeatures({info(1, 2, 2)}, fs);
  EXPECT_FALSE(fs[0].enabled());
  EXPECT_EQ(fs[0].imagePoint(), glm::vec2(2, 2));
  // Lost: disabled, untracked, points kept.
  processing.trackFeatures({info(2, 9, 9)}, fs);
  EXPECT_FALSE(fs[0].tracked());
  EXPECT_EQ(fs[0].imagePoint(), glm::vec2(2, 2));
  // Found again: enabled, moved; the previous point is where it was lost.
  processing.trackFeatures({info(0, 0, 0), info(1, 4, 4), info(3, 0, 0)}, fs);
  EXPECT_TRUE(fs[0].enabled());
  EXPECT_TRUE(fs[0].tracked());
  EXPECT_EQ(fs[0].imagePoint(), glm::vec2(4, 4));
  EXPECT_EQ(fs[0].prevImagePoint(), glm::vec2(2, 2));
}

// Each feature finds its own record among many, whatever the order of the
// features (ascending runs, jumps back, ids past the last record, ids
// between records): found ones move to their record's point, missing ones
// are lost.
TEST_F(FeaturesProcessingTest, TrackingFindsEachRecordWhateverTheFeatureOrder) {
  std::vector<ot::precalc::FeatureInfo> infos;
  for (std::uint32_t id = 0; id < 600; id += 3)
    infos.push_back(info(id, static_cast<float>(id), static_cast<float>(id) + 0.5f));
  const std::uint32_t order[] = {0,   3,   4,   300, 301, 303, 597, 598, 999, 6,
                                 9,   1,   2,   150, 153, 12,  597, 0,   1000, 594};
  std::vector<Feature> fs;
  for (const std::uint32_t id : order) fs.push_back(feature(id, true, true, {-1, -1}));
  processing.trackFeatures(infos, fs);
  for (std::size_t i = 0; i < fs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "feature " << i << ", id " << order[i]);
    const bool present = order[i] % 3 == 0 && order[i] < 600;
    EXPECT_EQ(fs[i].tracked(), present);
    EXPECT_EQ(fs[i].enabled(), present);
    const float x = present ? static_cast<float>(order[i]) : -1.0f;
    EXPECT_EQ(fs[i].imagePoint(), glm::vec2(x, present ? x + 0.5f : -1.0f));
  }
}

TEST_F(FeaturesProcessingTest, DetectFeaturesCreatesEachIdOnceAndOnlyOnTheObject) {
  cn::render::IdsRenderer renderer(100, 100);
  const Square& sq = client.square;
  renderer.render(sq.geo, sq.mvp.view * sq.mvp.model, sq.mvp.projection, false);
  const cn::scene::IdsMaskGeometer geometer(sq.geo, sq.mvp, renderer.ids);
  // The square covers pixels 30..70; (5, 5) is background.
  const std::vector<ot::precalc::FeatureInfo> infos{info(3, 50, 50), info(5, 5, 5),
                                                    info(8, 40, 60)};
  std::vector<Feature> out;
  std::vector<std::uint32_t> known;
  processing.detectFeatures(sq.geo, geometer, infos, out, known, 1.5f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].globalId(), 3u);
  EXPECT_EQ(out[1].globalId(), 8u);
  EXPECT_FALSE(out[0].enabled());
  EXPECT_FALSE(out[0].tracked());
  EXPECT_TRUE(out[0].inlier());
  EXPECT_FLOAT_EQ(out[1].initialReprErr(), 1.5f);
  EXPECT_NEAR(out[1].objectPoint().x, -0.5f, 1e-4f);
  EXPECT_NEAR(out[1].objectPoint().y, 0.5f, 1e-4f);
  EXPECT_EQ(known, (std::vector<std::uint32_t>{3, 5, 8}));
  processing.detectFeatures(sq.geo, geometer, infos, out, known, 0.0f);
  EXPECT_EQ(out.size(), 2u);  // nothing new, background id 5 not offered again
  EXPECT_EQ(known, (std::vector<std::uint32_t>{3, 5, 8}));

  // An ignored face gets no feature.
  rg::FaceIdSet ignored;
  ignored.add(0);
  ignored.add(1);
  const FeaturesProcessing ignoring(params, loader, ignored, false);
  std::vector<Feature> none;
  std::vector<std::uint32_t> fresh;
  ignoring.detectFeatures(sq.geo, geometer, infos, none, fresh, 0.0f);
  EXPECT_TRUE(none.empty());
}

// The square turned half round about its vertical axis shows its back to
// the camera: with back-face culling its points give no feature (the
// tracker nodes' default), without it they are born on the back.
TEST_F(FeaturesProcessingTest, FrameFeaturesOnABackFaceOnlyWithoutCulling) {
  const glm::mat4 turned =
      glm::rotate(client.square.mvp.model, glm::pi<float>(), glm::vec3(0, 1, 0));
  const std::vector<std::pair<glm::vec3, glm::vec3>> transforms{
      math::toEulerAnglesAndTranslation(turned)};
  FeatureInfoLists lists;
  lists.along = {info(3, 50, 50), info(8, 40, 60)};
  lists.against = {info(4, 45, 45)};
  for (const bool cull : {false, true}) {
    SCOPED_TRACE(cull ? "culling" : "no culling");
    const FeaturesProcessing processing(params, loader, {}, cull);
    cn::render::IdsRenderer renderer(100, 100);
    std::vector<Feature> out;
    std::vector<std::uint32_t> along, against;
    processing.detectFrameFeatures(client, renderer, 0, transforms, lists, out, along, against);
    EXPECT_EQ(out.size(), cull ? 0u : 3u);
    // Every offered id is known afterwards, born or not.
    EXPECT_EQ(along, (std::vector<std::uint32_t>{3, 8}));
    EXPECT_EQ(against, (std::vector<std::uint32_t>{4}));
    if (!cull) {
      // Mirrored by the turn: image x 40 is object x +0.5.
      EXPECT_NEAR(out[1].objectPoint().x, 0.5f, 1e-4f);
      EXPECT_NEAR(out[1].objectPoint().y, 0.5f, 1e-4f);
    }
  }
}

TEST_F(FeaturesProcessingTest, MedianTakesTheUpperMiddleAndFallsBackBelowFive) {
  details::ExecutionContext ctx(client, 100, 100, ExecutorArguments{}, 0, 10, false);
  ctx.curFrame = 1;
  const glm::mat4 toPixels = client.square.toPixels();
  // Surface point of vertex 0, which projects to (30, 30).
  rg::SurfacePoint sp;
  sp.pointIdxs = {0, 1, 2};
  sp.barycentric = {1, 0, 0};
  const glm::vec2 at = glm::vec2(math::transform(glm::vec3(-1, -1, 0), toPixels));
  auto make = [&](float dx, float birthErr, bool inlier) {
    Feature f(0, 0, at + glm::vec2(dx, 0), glm::vec3(0), sp, inlier, true, true, 1.0f, {},
              birthErr);
    return f;
  };
  // Six measured keyframe values: 1, 2, 3, 4 (= 3 + 1 birth error), 5, 6.
  ctx.startKeyFeatures = {make(1, 0, true), make(6, 0, true), make(3, 1, true),   make(2, 0, true),
                          make(5, 0, true), make(3, 0, true), make(100, 0, false)};
  EXPECT_NEAR(processing.computeMedianReprErr(ctx, toPixels), 4.0f, 1e-3f);

  // Four inlier keyframe features: the inlier frame features join.
  ctx.startKeyFeatures.erase(ctx.startKeyFeatures.begin() + 4, ctx.startKeyFeatures.end());
  ctx.frameFeatures = {make(10, 0, true), make(0.5f, 0, false)};
  // Values 1, 6, 4, 2, 10: rank 2 is 4.
  EXPECT_NEAR(processing.computeMedianReprErr(ctx, toPixels), 4.0f, 1e-3f);
  ctx.frameFeatures.clear();
  EXPECT_FLOAT_EQ(processing.computeMedianReprErr(ctx, toPixels), params.maxFilterErr);
}

TEST_F(FeaturesProcessingTest, MaskFilteringOnlyWithAMaskAndFlowOnlyWithAQuantile) {
  details::ExecutionContext ctx(client, 100, 100, ExecutorArguments{}, 0, 10, false);
  std::vector<ot::precalc::FeatureInfo> infos;
  std::vector<Feature> fs;
  for (std::uint32_t i = 0; i < 200; ++i) {
    infos.push_back(info(i, float(i % 100), 1.0f));
    infos.back().flowQuality.flowError = float(i);
    fs.push_back(feature(i, true, true));
  }
  // No mask; with 200 tracked features the flow limit is the third largest
  // error (rank floor(200 * 0.01) = 2), so the two worst go.
  processing.preProcessFeatures(ctx, fs, infos);
  EXPECT_EQ(client.maskCalls, 1);
  for (std::uint32_t i = 0; i < 200; ++i) EXPECT_EQ(fs[i].enabled(), i < 198) << i;

  // A mask over x < 10 (excluded) with the flow filter off.
  details::ExecutionParams noFlow(100, 100);
  noFlow.flowQualityQuantile = 0.0f;
  const FeaturesProcessing processingNoFlow(noFlow, loader, {}, false);
  client.hasMask = true;
  client.mask = cv::Mat_<float>(100, 100, 0.0f);
  client.mask(cv::Rect(0, 0, 10, 100)).setTo(1.0f);
  for (Feature& f : fs) f.setEnabled(true);
  processingNoFlow.preProcessFeatures(ctx, fs, infos);
  for (std::uint32_t i = 0; i < 200; ++i) EXPECT_EQ(fs[i].enabled(), i % 100 >= 10) << i;

  // An empty mask is no mask.
  client.mask = cv::Mat_<float>();
  for (Feature& f : fs) f.setEnabled(true);
  processingNoFlow.preProcessFeatures(ctx, fs, infos);
  for (const Feature& f : fs) EXPECT_TRUE(f.enabled());
}

TEST(CheckEnabledFeaturesTest, FiveAreEnoughFourAreNot) {
  std::vector<Feature> fs(5, feature(0, true, true));
  std::vector<Feature*> sel;
  for (Feature& f : fs) sel.push_back(&f);
  EXPECT_NO_THROW(checkEnabledFeatures(7, sel));
  sel.pop_back();
  try {
    checkEnabledFeatures(7, sel);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_STREQ(e.what(),
                 "There is not enougth features to track the object from frame 7. Possibly the "
                 "object is too small or the filtering is too strong");
  }
}

}  // namespace
}  // namespace ot::tracking::features
