#include "tracking/executor/executor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "face/model/mw_model.h"
#include "face/solver/solve_face_pnp.h"
#include "solvers/pnp/point_pair.h"
#include "tests/support/random.h"
#include "tests/support/rigs.h"
#include "tests/support/scenes.h"
#include "tracking/executor/execution_context.h"

namespace ot::tracking {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kFocal = 300.0f;

// A cube of side 2 centred on the origin, each side split into n x n quads
// facing outwards.
rg::Geo makeCube(int n) {
  rg::MeshBuilder b;
  std::uint32_t base = 0;
  for (int axis = 0; axis < 3; ++axis) {
    for (int sign = -1; sign <= 1; sign += 2) {
      const int u = (axis + 1) % 3;
      const int v = (axis + 2) % 3;
      for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
          glm::vec3 p(0.0f);
          p[axis] = float(sign);
          p[u] = -1.0f + 2.0f * float(i) / float(n);
          p[v] = -1.0f + 2.0f * float(j) / float(n);
          b.addPoint(p);
        }
      }
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const std::uint32_t a = base + std::uint32_t(j * (n + 1) + i);
          const std::uint32_t c = a + std::uint32_t(n + 1);
          // Counter-clockwise seen from outside.
          if (sign > 0) {
            b.addFace({a, a + 1, c + 1, c});
          } else {
            b.addFace({a, c, c + 1, a + 1});
          }
        }
      }
      base += std::uint32_t((n + 1) * (n + 1));
    }
  }
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// The true pose of the cube at a frame: turning about y and x while moving.
glm::mat4 truthModel(int frame) {
  const float t = float(frame);
  const glm::vec3 rotation(0.45f + 0.01f * t, 0.6f + 0.02f * t, 0.05f);
  const glm::vec3 translation(0.02f * t - 0.2f, 0.1f, -9.0f - 0.03f * t);
  return math::toMat4(rotation, translation);
}

// Points on the three sides that face the camera in every frame used
// (+x, +y, +z under the poses above), with distinct ids for the two passes.
struct Clip {
  std::vector<glm::vec3> points;
  std::string path;
  std::function<glm::mat4(int)> model = truthModel;
};

glm::vec2 project(const glm::mat4& toPixels, const glm::vec3& p) {
  const glm::vec3 q = math::transform(p, toPixels);
  return {q.x, q.y};
}

glm::mat4 projection() { return test::pixelProjection(kFocal, 160.0f, 120.0f, 0.1f, 100.0f); }

// Writes an analysis file covering [first, last]: each frame's forward list
// holds ids 0..n-1, the backward list ids n..2n-1, both the exact
// projections of the same points. `skip` drops (frame, forward) entries;
// `keepOnly` reduces a frame's lists to its first ids.
Clip writeClip(const std::string& name, int first, int last, std::size_t n,
               std::set<std::pair<int, bool>> skip = {}, std::map<int, std::size_t> keepOnly = {}) {
  Clip clip;
  test::Rng rng(7);
  while (clip.points.size() < n) {
    glm::vec3 p = rng.uniformVec3(-0.9f, 0.9f);
    const int side = int(rng.uniformInt(0, 2));
    p[side] = 1.0f;
    // Only points facing the camera in every frame of the clip (the cube is
    // convex, so facing means visible).
    glm::vec3 normal(0.0f);
    normal[side] = 1.0f;
    bool visible = true;
    for (int frame = first; frame <= last; ++frame) {
      const glm::mat4 m = clip.model(frame);
      const glm::vec3 pc(m * glm::vec4(p, 1.0f));
      const glm::vec3 nc(m * glm::vec4(normal, 0.0f));
      visible = visible && glm::dot(nc, -pc) > 0.2f * glm::length(pc);
    }
    if (visible) clip.points.push_back(p);
  }
  clip.path = testing::TempDir() + "/executor_clip_" + name + ".zip";
  ot::precalc::details::Saver saver(clip.path);
  EXPECT_TRUE(saver.saveInfo(ot::precalc::Info(kWidth, kHeight, first, last)));
  for (int frame = first; frame <= last; ++frame) {
    const glm::mat4 toPixels = projection() * clip.model(frame);
    for (const bool forward : {true, false}) {
      if (skip.count({frame, forward})) continue;
      std::vector<ot::precalc::FeatureInfo> infos;
      const std::size_t count = keepOnly.count(frame) ? keepOnly[frame] : n;
      for (std::size_t i = 0; i < count; ++i) {
        ot::precalc::FeatureInfo info;
        info.id = std::uint32_t(forward ? i : i + n);
        const glm::vec2 px = project(toPixels, clip.points[i]);
        info.x = px.x;
        info.y = px.y;
        info.quality = 0.01f + 0.001f * float(i % 13);
        info.flowQuality.tracked = true;
        info.flowQuality.flowError = 1.0f + 0.01f * float(i % 7);
        infos.push_back(info);
      }
      EXPECT_TRUE(saver.save(frame, infos, forward));
    }
  }
  EXPECT_TRUE(saver.finalize());
  return clip;
}

// Records every reporting call, in order; poses from `model`.
class RecordingClient : public ExecutorClient {
 public:
  explicit RecordingClient(std::function<glm::mat4(int)> model = truthModel)
      : geo_(makeCube(4)), model_(std::move(model)) {}

  // A camera the solves cannot use (not finite) at the frames of brokenViews.
  glm::mat4 viewMatAt(int frame) override {
    return brokenViews.count(frame) ? glm::mat4(std::numeric_limits<float>::quiet_NaN())
                                    : glm::mat4(1.0f);
  }
  glm::mat4 projectionMatAt(int) override { return projection(); }
  std::vector<bool> fixedDoF() override { return fixed; }
  const rg::Geo& transformedGeoAt(int) override { return geo_; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    a.transforms.push_back(math::toEulerAnglesAndTranslation(model_(frame)));
    a.projectionScale = projection()[0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int frame) override {
    log << "continue(" << frame << ") ";
    return stopAt != frame;
  }
  void onTrackedResultAt(int frame, const ExecutorResult& result) override {
    log << "result(" << frame << ") ";
    results[frame] = result;
  }
  void onTrackedMetricAt(int frame, float metric) override {
    log << "metric(" << frame << ") ";
    metrics[frame] = metric;
  }
  void onLostAt(int frame, const ExecutorResult& result) override {
    log << "lost(" << frame << ") ";
    lost[frame] = result;
  }

  std::ostringstream log;
  std::map<int, ExecutorResult> results;
  std::map<int, ExecutorResult> lost;
  std::map<int, float> metrics;
  std::set<int> brokenViews;
  std::vector<bool> fixed;
  int stopAt = INT_MIN;

 private:
  rg::Geo geo_;

 public:
  rg::SceneHolder holder_;

 private:
  std::function<glm::mat4(int)> model_;
};

const math::AABBox<int, false> kImageBox{0, 0, kWidth, kHeight};

Executor makeExecutor(const ot::precalc::Loader& loader, bool focal = false) {
  return Executor(loader, kImageBox, rg::FaceIdSet(), focal, false, SmoothingCoeffs(), nullptr);
}

void expectPoseNear(const ExecutorResult& result, const glm::mat4& truth, double maxDeg,
                    double maxDepthShare) {
  ASSERT_EQ(result.transforms.size(), 1u);
  const glm::mat4 model = math::toMat4(result.transforms[0]);
  EXPECT_LT(test::rotationErrorDeg(model, truth), maxDeg);
  EXPECT_LT(test::translationError(model, truth), maxDepthShare * std::fabs(truth[3][2]));
}

TEST(ExecutorTest, ForwardRunReportsInOrderAndTracksTheTruth) {
  const Clip clip = writeClip("forward", 8, 15, 150);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  const TrackingResult r = executor.doTracking(10, 13, client, false, false);
  EXPECT_TRUE(r.completed);
  EXPECT_FALSE(r.debugData.has_value());
  EXPECT_EQ(client.log.str(),
            "metric(10) continue(10) result(11) metric(11) continue(11) result(12) metric(12) ");
  EXPECT_FLOAT_EQ(client.metrics[10], 0.0f);
  for (int frame : {11, 12}) {
    SCOPED_TRACE(frame);
    expectPoseNear(client.results[frame], truthModel(frame), 0.05, 0.001);
    EXPECT_LT(client.metrics[frame], 0.1f);
    // A solve without focal length hands back the frame's own lens.
    EXPECT_EQ(client.results[frame].projectionScale, projection()[0][0]);
  }
}

TEST(ExecutorTest, BackwardRunProcessesTowardsEarlierFrames) {
  const Clip clip = writeClip("backward", 14, 21, 150);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  const TrackingResult r = executor.doTracking(20, 15, client, false, true);
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(client.log.str(),
            "metric(20) continue(20) result(19) metric(19) continue(19) result(18) metric(18) "
            "continue(18) result(17) metric(17) continue(17) result(16) metric(16) ");
  for (int frame = 19; frame >= 16; --frame) {
    SCOPED_TRACE(frame);
    expectPoseNear(client.results[frame], truthModel(frame), 0.05, 0.001);
  }
  ASSERT_TRUE(r.debugData.has_value());
  EXPECT_EQ(r.debugData->firstFrame, 15);
  ASSERT_EQ(r.debugData->frames.size(), 6u);
  EXPECT_FALSE(r.debugData->frames[5].empty());  // frame 20: keyframe features
  EXPECT_TRUE(r.debugData->frames[0].empty());   // frame 15 is not processed
  EXPECT_FALSE(r.debugData->frames[1].empty());
}

TEST(ExecutorTest, EmptyRangesCallNothing) {
  const Clip clip = writeClip("empty", 8, 12, 30);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  struct Row {
    int from, to;
  };
  for (const Row& row : {Row{10, 11}, Row{10, 9}, Row{10, 10}}) {
    SCOPED_TRACE(testing::Message() << row.from << " -> " << row.to);
    RecordingClient client;
    const TrackingResult r = executor.doTracking(row.from, row.to, client, false, true);
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.debugData.has_value());
    EXPECT_EQ(client.log.str(), "");
  }
}

TEST(ExecutorTest, StopAtTheFirstQuestionReportsOnlyTheKeyframe) {
  const Clip clip = writeClip("stop", 8, 14, 60);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  client.stopAt = 10;
  const TrackingResult r = executor.doTracking(10, 14, client, false, true);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(client.log.str(), "metric(10) continue(10) ");
  ASSERT_TRUE(r.debugData.has_value());
  EXPECT_EQ(r.debugData->firstFrame, 10);
  ASSERT_EQ(r.debugData->frames.size(), 5u);
  // Both passes' points at the keyframe, less the few whose pixel falls off
  // the silhouette's edge in the id render.
  EXPECT_GE(r.debugData->frames[0].size(), 100u);
  EXPECT_LE(r.debugData->frames[0].size(), 120u);
  EXPECT_TRUE(r.debugData->frames[4].empty());
}

TEST(ExecutorTest, StopLaterKeepsEarlierResults) {
  const Clip clip = writeClip("stoplater", 8, 16, 60);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  client.stopAt = 11;
  const TrackingResult r = executor.doTracking(10, 16, client, false, false);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(client.log.str(), "metric(10) continue(10) result(11) metric(11) continue(11) ");
}

TEST(ExecutorTest, AMissingAnalysisEntryEndsTheRunWithTheLoaderText) {
  const Clip clip = writeClip("missing", 8, 15, 60, {{12, false}});
  ot::precalc::Loader loader(clip.path);
  std::string loaderText;
  try {
    loader.load(12, false);
  } catch (const ot::precalc::LoadingException& e) {
    loaderText = e.what();
  }
  ASSERT_FALSE(loaderText.empty());
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  try {
    executor.doTracking(10, 14, client, false, false);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Analysis file for frame 12 can't be loaded.\nWith error: " + loaderText);
  }
  EXPECT_EQ(client.log.str(), "metric(10) continue(10) result(11) metric(11) continue(11) ");
}

TEST(ExecutorTest, TooFewFeaturesStopTheRun) {
  // Frame 12 lists two ids per pass: four enabled features.
  const Clip clip = writeClip("few", 8, 15, 60, {}, {{12, 2}});
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  try {
    executor.doTracking(10, 14, client, false, false);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_STREQ(e.what(),
                 "There is not enougth features to track the object from frame 12. Possibly the "
                 "object is too small or the filtering is too strong");
  }
  EXPECT_EQ(client.log.str(), "metric(10) continue(10) result(11) metric(11) continue(11) ");
}

// A frame whose solve fails is reported lost, never as a tracked key with
// the pose the solve started from; the run goes on and the next frame is
// tracked again.
TEST(ExecutorTest, AFailedSolveIsReportedLost) {
  const Clip clip = writeClip("lost", 8, 16, 150);
  ot::precalc::Loader loader(clip.path);
  for (const bool focal : {false, true}) {
    SCOPED_TRACE(focal ? "focal length estimated" : "fixed lens");
    const Executor executor = makeExecutor(loader, focal);
    RecordingClient client;
    client.brokenViews = {12};
    const TrackingResult r = executor.doTracking(10, 15, client, false, false);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.lostFrames, std::vector<int>{12});
    EXPECT_EQ(client.log.str(),
              "metric(10) continue(10) result(11) metric(11) continue(11) lost(12) continue(12) "
              "result(13) metric(13) continue(13) result(14) metric(14) ");
    ASSERT_EQ(client.lost.count(12), 1u);
    EXPECT_EQ(client.lost[12].status, FrameStatus::Lost);
    EXPECT_EQ(client.lost[12].transforms.size(), 1u);
    for (int frame : {11, 13, 14}) {
      SCOPED_TRACE(frame);
      EXPECT_EQ(client.results.at(frame).status, FrameStatus::Tracked);
      expectPoseNear(client.results.at(frame), truthModel(frame), 0.1, 0.002);
    }
  }
}

// Runs share the executor's analysis loader: a second run while one is in
// progress, from another thread or from the run's own client, is refused
// and the first run goes on undisturbed.
TEST(ExecutorTest, OverlappingRunsAreRefused) {
  const Clip clip = writeClip("overlap", 8, 16, 150);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  struct InterruptingClient : RecordingClient {
    const Executor* executor = nullptr;
    std::vector<std::string> refusals;
    bool shouldContinueTracking(int frame) override {
      if (frame == 11) {
        const auto attempt = [this] {
          RecordingClient other;
          try {
            executor->doTracking(10, 13, other, false, false);
            return std::string("(ran)");
          } catch (const details::ExecutionException& e) {
            return std::string(e.what());
          }
        };
        refusals.push_back(std::async(std::launch::async, attempt).get());
        refusals.push_back(attempt());
      }
      return RecordingClient::shouldContinueTracking(frame);
    }
  } client;
  client.executor = &executor;
  const TrackingResult r = executor.doTracking(10, 14, client, false, false);
  EXPECT_TRUE(r.completed);
  const std::string refused =
      "The tracker is already tracking; a second run must wait until the first has ended.";
  EXPECT_EQ(client.refusals, (std::vector<std::string>{refused, refused}));
  for (int frame : {11, 12, 13})
    expectPoseNear(client.results.at(frame), truthModel(frame), 0.05, 0.001);
  // The run has ended: the next one runs.
  RecordingClient later;
  EXPECT_TRUE(executor.doTracking(10, 13, later, false, false).completed);
  EXPECT_EQ(later.results.size(), 2u);
}

// A share of the analysis's tracks go wrong in turn, each group sliding off
// its point at 3 px a frame in a direction of its own (a second motion in
// the image): 30 of the 100 start-keyframe tracks from frame 12, 30 of 60
// tracks born at frame 11 from frame 13, another 30 start-keyframe tracks
// from frame 14. Each group is beyond the 2 px consensus threshold from its
// first wrong frame and, while the groups before it are switched off, under
// the 40 % the consensus tolerates; left on, two groups together are over
// it. The solve must follow the truth throughout.
// Tracks of points [begin, end) (the first 100 start at the keyframe, the
// other 60 are born at frame 11) are off their points from frame `from` on:
// by (frame - from + 1) x `slide` pixels plus `jump`.
struct WrongGroup {
  std::size_t begin, end;
  int from;
  float slide, jump;
};

Clip writeWrongTracksClip(const std::string& name, const std::vector<WrongGroup>& wrong) {
  constexpr int kFirst = 8, kLast = 22;
  constexpr std::size_t kKey = 100, kNew = 60;
  Clip clip = writeClip(name + "_points", kFirst, kLast, kKey + kNew);  // the points only
  clip.path = testing::TempDir() + "/executor_clip_" + name + ".zip";
  struct Group {
    std::size_t begin, end;
    int from;
    glm::vec2 velocity, jump;
  };
  test::Rng rng(11);
  std::vector<Group> groups;
  for (const WrongGroup& w : wrong) {
    const double a = rng.uniform(0.0, 2.0 * M_PI);
    const glm::vec2 direction(float(std::cos(a)), float(std::sin(a)));
    groups.push_back({w.begin, w.end, w.from, w.slide * direction, w.jump * direction});
  }
  ot::precalc::details::Saver saver(clip.path);
  EXPECT_TRUE(saver.saveInfo(ot::precalc::Info(kWidth, kHeight, kFirst, kLast)));
  for (int frame = kFirst; frame <= kLast; ++frame) {
    const glm::mat4 toPixels = projection() * clip.model(frame);
    for (const bool forward : {true, false}) {
      std::vector<ot::precalc::FeatureInfo> infos;
      for (std::size_t i = 0; i < clip.points.size(); ++i) {
        const bool born = i >= kKey;
        if (born && frame < 11) continue;
        ot::precalc::FeatureInfo info;
        info.id = std::uint32_t((born ? 1000 : 0) + (forward ? 0 : 5000) + i);
        glm::vec2 px = project(toPixels, clip.points[i]);
        for (const Group& g : groups) {
          if (forward && i >= g.begin && i < g.end && frame >= g.from)
            px += float(frame - g.from + 1) * g.velocity + g.jump;
        }
        info.x = px.x;
        info.y = px.y;
        info.quality = 0.01f + 0.001f * float(i % 13);
        info.flowQuality.tracked = true;
        info.flowQuality.flowError = 1.0f + 0.01f * float(i % 7);
        infos.push_back(info);
      }
      std::sort(infos.begin(), infos.end(),
                [](const auto& a, const auto& b) { return a.id < b.id; });
      EXPECT_TRUE(saver.save(frame, infos, forward));
    }
  }
  EXPECT_TRUE(saver.finalize());
  return clip;
}

// Largest distance in pixels between the cube's corners projected at two
// poses (exact synthetic data tracks to float rounding, far below 0.01 px).
double cornerErrorPx(const glm::mat4& a, const glm::mat4& b) {
  double worst = 0.0;
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 corner(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f);
    const glm::vec2 d = project(projection() * a, corner) - project(projection() * b, corner);
    worst = std::max(worst, double(glm::length(d)));
  }
  return worst;
}

TEST(ExecutorTest, WrongTracksAreLeftOutAndSwitchedOff) {
  const Clip clip = writeWrongTracksClip(
      "wrong_tracks",
      {{0, 30, 12, 3.0f, 0.0f}, {100, 130, 13, 3.0f, 0.0f}, {30, 60, 14, 3.0f, 0.0f}});
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client;
  const TrackingResult r = executor.doTracking(10, 21, client, false, true);
  ASSERT_TRUE(r.completed);
  EXPECT_TRUE(r.lostFrames.empty());
  ASSERT_TRUE(r.debugData.has_value());
  for (int frame = 11; frame <= 20; ++frame) {
    SCOPED_TRACE(frame);
    const glm::mat4 model = math::toMat4(client.results.at(frame).transforms.at(0));
    EXPECT_LT(cornerErrorPx(model, truthModel(frame)), 0.02);
    // The features the frame used: a wrong one is an outlier of that frame,
    // and switched off after it, so each frame sees one group at most (the
    // one going wrong there).
    const auto& records = r.debugData->frames.at(std::size_t(frame - r.debugData->firstFrame));
    int wrong = 0;
    int wrongInliers = 0;
    for (const DebugRendererData::Record& rec : records) {
      const glm::vec2 truth = project(projection() * truthModel(frame), std::get<0>(rec));
      if (glm::length(std::get<1>(rec) - truth) < 1.0f) continue;
      ++wrong;
      if (std::get<2>(rec)) ++wrongInliers;
    }
    EXPECT_EQ(wrongInliers, 0);
    // A few of a group's 30 may be thinned out before the solve.
    if (frame >= 12 && frame <= 14) {
      EXPECT_GE(wrong, 20);
      EXPECT_LE(wrong, 30);
    } else {
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The object jumps sideways at frame 12 (5 px), and 38 % of the tracks,
// stuck on something else, go on as if it had not: at the predicted pose
// they fit better than the true majority. The consensus finds the majority;
// a robust fit started from the prediction alone settles between the two.
TEST(ExecutorTest, TheConsensusFollowsTheMajorityAfterASuddenMove) {
  const auto jumped = [](int frame) {
    glm::mat4 m = truthModel(frame);
    if (frame >= 12) m[3][0] += 0.15f;
    return m;
  };
  Clip clip = writeClip("jump_points", 8, 16, 100);  // the points only
  clip.path = testing::TempDir() + "/executor_clip_jump.zip";
  {
    ot::precalc::details::Saver saver(clip.path);
    EXPECT_TRUE(saver.saveInfo(ot::precalc::Info(kWidth, kHeight, 8, 16)));
    for (int frame = 8; frame <= 16; ++frame) {
      for (const bool forward : {true, false}) {
        std::vector<ot::precalc::FeatureInfo> infos;
        for (std::size_t i = 0; i < clip.points.size(); ++i) {
          const bool stuck = forward && i < 38;
          const glm::vec2 px =
              project(projection() * (stuck ? truthModel(frame) : jumped(frame)), clip.points[i]);
          ot::precalc::FeatureInfo info;
          info.id = std::uint32_t(forward ? i : i + 1000);
          info.x = px.x;
          info.y = px.y;
          info.quality = 0.01f + 0.001f * float(i % 13);
          info.flowQuality.flowError = 1.0f + 0.01f * float(i % 7);
          infos.push_back(info);
        }
        EXPECT_TRUE(saver.save(frame, infos, forward));
      }
    }
    EXPECT_TRUE(saver.finalize());
  }
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient client(jumped);
  ASSERT_TRUE(executor.doTracking(10, 15, client, false, false).completed);
  for (int frame = 11; frame <= 14; ++frame) {
    SCOPED_TRACE(frame);
    const double error =
        cornerErrorPx(math::toMat4(client.results.at(frame).transforms.at(0)), jumped(frame));
    std::printf("sudden move frame %d: corners %.4f px off\n", frame, error);
    EXPECT_LT(error, 0.02);
  }
}

TEST(ExecutorTest, FormatMismatchIsRefused) {
  const std::string path = testing::TempDir() + "/executor_format.zip";
  {
    ot::precalc::details::Saver saver(path);
    ASSERT_TRUE(saver.saveInfo(ot::precalc::Info(1920, 1080, 0, 3)));
    ASSERT_TRUE(saver.finalize());
  }
  ot::precalc::Loader loader(path);
  try {
    Executor executor(loader, math::AABBox<int, false>{0, 0, 1280, 720}, rg::FaceIdSet(), false,
                      false, SmoothingCoeffs(), nullptr);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_STREQ(e.what(),
                 "Analysis file format (1920x1080) doesn't match image format (1280x720).");
  }
  ot::precalc::Loader missing(testing::TempDir() + "/executor_no_such_file.zip");
  try {
    makeExecutor(missing);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Analysis file can't be loaded.\nWith error: ", 0), 0u);
  }
}

// The truth's focal length grows 1 % per frame from frame 10 on; the
// analysis covers frames 8..16. The client's projection stays at frame 10's.
float growingFocalAt(int frame) { return kFocal * (1.0f + 0.01f * float(frame - 10)); }

Clip writeGrowingFocalClip(const std::string& name) {
  Clip clip = writeClip(name + "_points", 10, 10, 200);  // for the points only
  clip.path = testing::TempDir() + "/executor_clip_" + name + ".zip";
  ot::precalc::details::Saver saver(clip.path);
  EXPECT_TRUE(saver.saveInfo(ot::precalc::Info(kWidth, kHeight, 8, 16)));
  for (int frame = 8; frame <= 16; ++frame) {
    const glm::mat4 toPixels =
        test::pixelProjection(growingFocalAt(frame), 160.0f, 120.0f, 0.1f, 100.0f) *
        truthModel(frame);
    for (const bool forward : {true, false}) {
      std::vector<ot::precalc::FeatureInfo> infos;
      for (std::size_t i = 0; i < clip.points.size(); ++i) {
        ot::precalc::FeatureInfo info;
        info.id = std::uint32_t(forward ? i : i + clip.points.size());
        const glm::vec2 px = project(toPixels, clip.points[i]);
        info.x = px.x;
        info.y = px.y;
        info.quality = 1.0f;
        infos.push_back(info);
      }
      EXPECT_TRUE(saver.save(frame, infos, forward));
    }
  }
  EXPECT_TRUE(saver.finalize());
  return clip;
}

// Frames 11 to 14 of the growing-focal clip: focal within 2 %, pose close.
void expectGrowingFocalFollowed(const RecordingClient& client) {
  for (int frame = 11; frame <= 14; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_NEAR(client.results.at(frame).projectionScale, growingFocalAt(frame),
                0.02f * growingFocalAt(frame));
    expectPoseNear(client.results.at(frame), truthModel(frame), 0.5, 0.01);
  }
}

TEST(ExecutorTest, FocalLengthIsEstimatedAlongTheRun) {
  const Clip clip = writeGrowingFocalClip("focal");
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader, true);
  RecordingClient client;
  ASSERT_TRUE(executor.doTracking(10, 15, client, false, false).completed);
  expectGrowingFocalFollowed(client);
}

// A keyframe stored without its lens (projectionScale 0, NaN or negative:
// a client that never filled it in) must not become the focal length the
// solve starts from: with it the solve has no valid camera, every frame
// reported the predicted pose and a focal length of 0 as its result. The
// solve then starts from the client's projection of the frame before.
TEST(ExecutorTest, FocalLengthStartsFromTheClientsLensWhenTheKeyframeHasNone) {
  const Clip clip = writeGrowingFocalClip("focal_no_lens");
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader, true);
  struct NoLensClient : RecordingClient {
    float stored = 0.0f;
    ExecutorArguments initialArgsAt(int frame) override {
      ExecutorArguments a = RecordingClient::initialArgsAt(frame);
      a.projectionScale = stored;
      return a;
    }
  };
  for (const float stored : {0.0f, -kFocal, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(stored);
    NoLensClient client;
    client.stored = stored;
    ASSERT_TRUE(executor.doTracking(10, 15, client, false, false).completed);
    expectGrowingFocalFollowed(client);
  }
}

TEST(ExecutorTest, FocalLengthWithBonesIsRefused) {
  const Clip clip = writeClip("bones", 8, 14, 60);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader, true);
  RecordingClient client;
  test::RigOptions options;
  options.bones = 2;
  client.holder_ = test::makeRig(options, 3).holder;
  ASSERT_GT(client.holder_.getBonesCount(), 0u);
  try {
    executor.doTracking(10, 13, client, false, false);
    FAIL() << "no error";
  } catch (const details::ExecutionException& e) {
    EXPECT_STREQ(e.what(),
                 "You can only track with focal length estimation enabled or with bones in the "
                 "geometry and/or fixed degrees of freedom");
  }
  EXPECT_EQ(client.log.str(), "metric(10) continue(10) ");
}

TEST(ExecutorTest, AnEndKeyframeTakesTheOtherPassesPoints) {
  // Both passes follow every point across the range, so with an end
  // keyframe the start keyframe keeps the forward pass's points and the end
  // keyframe the backward pass's.
  const Clip clip = writeClip("endkey", 8, 16, 100);
  ot::precalc::Loader loader(clip.path);
  const Executor executor = makeExecutor(loader);
  RecordingClient open;
  const TrackingResult a = executor.doTracking(10, 14, open, false, true);
  RecordingClient closed;
  const TrackingResult b = executor.doTracking(10, 14, closed, true, true);
  ASSERT_TRUE(a.completed && b.completed);
  ASSERT_TRUE(a.debugData && b.debugData);
  const auto& fa = a.debugData->frames;
  const auto& fb = b.debugData->frames;
  ASSERT_EQ(fa.size(), 5u);
  ASSERT_EQ(fb.size(), 5u);
  EXPECT_TRUE(fa[4].empty());
  EXPECT_GT(fb[0].size(), 0u);
  EXPECT_LT(fb[0].size(), fa[0].size());
  EXPECT_GT(fb[4].size(), 0u);
  // Each point once per keyframe set, so the two sets hold the open run's
  // keyframe count between them (give or take the silhouette's edge pixels).
  const long both = long(fb[0].size() + fb[4].size());
  EXPECT_NEAR(double(both), double(fa[0].size()), 0.1 * double(fa[0].size()));
  for (int frame = 11; frame <= 13; ++frame) {
    SCOPED_TRACE(frame);
    expectPoseNear(closed.results[frame], truthModel(frame), 0.05, 0.001);
  }
}

TEST(ExecutionHelpersTest, ProjectionScaleAndRampFollowTheHistory) {
  RecordingClient client;
  ExecutorArguments a;
  a.projectionScale = 2.0f;
  a.modelArgs = {1.0, -2.0};
  details::ExecutionContext ctx(client, 4, 4, a, 10, 30, false);
  EXPECT_FLOAT_EQ(details::predictProjectionScale(ctx), 2.0f);
  ExecutorArguments b = a;
  b.projectionScale = 2.1f;
  ctx.storeCurArgs(b);
  EXPECT_NEAR(details::predictProjectionScale(ctx), 2.2f, 1e-6f);

  // Entries that are no focal length fall back (the client's lens is kFocal).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> history;
    float predicted;
  };
  for (const Case& c :
       {Case{"no lens at the keyframe", {0.0f}, kFocal}, Case{"NaN last", {2.0f, nan}, kFocal},
        Case{"negative last", {2.0f, -1.0f}, kFocal},
        Case{"infinite earlier", {INFINITY, 2.0f}, 2.0f}, Case{"zero earlier", {0.0f, 2.0f}, 2.0f},
        Case{"extrapolated below 0", {1.0f, 0.4f}, 0.4f}, Case{"growing", {2.0f, 2.1f}, 2.2f},
        Case{"shrinking", {2.1f, 2.0f}, 1.9f}}) {
    SCOPED_TRACE(c.name);
    ExecutorArguments first;
    first.projectionScale = c.history[0];
    details::ExecutionContext h(client, 4, 4, first, 10, 30, false);
    for (std::size_t i = 1; i < c.history.size(); ++i) {
      ExecutorArguments next;
      next.projectionScale = c.history[i];
      h.storeCurArgs(next);
    }
    EXPECT_NEAR(details::predictProjectionScale(h), c.predicted, 1e-5f);
  }

  struct FaceArgsClient : RecordingClient {
    ExecutorArguments initialArgsAt(int) override {
      ExecutorArguments k;
      k.modelArgs = {1.0, -2.0};
      return k;
    }
  } faceClient;
  details::ExecutionContext faceCtx(faceClient, 4, 4, a, 10, 30, false);
  struct Row {
    int cur;
    double ramp;
  };
  for (const Row& r :
       {Row{11, 1.0}, Row{13, 0.8}, Row{7, 0.8}, Row{20, 0.1}, Row{21, 0.0}, Row{40, 0.0}}) {
    SCOPED_TRACE(r.cur);
    faceCtx.curFrame = r.cur;
    const auto v = details::computeRegularizationInitialValue(faceCtx);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], r.ramp, 1e-12);
    EXPECT_NEAR(v[1], -2.0 * r.ramp, 1e-12);
  }
}

class BlinkModel : public mn::solver::SolverFaceModelI {
 public:
  BlinkModel(std::size_t args, bool blinking)
      : model_(std::vector<std::vector<glm::dvec3>>(1, std::vector<glm::dvec3>(args))),
        blinking_(blinking) {}
  const mn::model::MWModel& mods() const override { return model_; }
  const rg::Geo& modelGeometry() const override { return geo_; }
  double residualsWeightScaleAt(double) const override { return 1.0; }
  bool blinkingEnabled() const override { return blinking_; }

 private:
  mn::model::MWModel model_;
  rg::Geo geo_;
  bool blinking_;
};

TEST(FixedModsIdsTest, BlinkingArgumentsAreHeldWhenBlinkingIsOff) {
  EXPECT_EQ(details::fixedModsIds(BlinkModel(50, false)), (std::vector<std::uint64_t>{49, 48}));
  EXPECT_TRUE(details::fixedModsIds(BlinkModel(50, true)).empty());
  EXPECT_EQ(details::fixedModsIds(BlinkModel(2, false)), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_TRUE(details::fixedModsIds(BlinkModel(1, false)).empty());
}

TEST(DecomposeHelpersTest, UnresolvableHelpersGiveNoPair) {
  const rg::Geo geo = makeCube(1);
  Helper good;
  good.imagePoint = {1, 2};
  good.surfacePoint.pointIdxs = {0, 1, 2};
  good.surfacePoint.barycentric = {1, 0, 0};
  good.tolerance = 3.0;
  Helper bad = good;
  bad.surfacePoint.pointIdxs = {0, 1, 100000};
  bad.tolerance = 4.0;
  std::vector<cn::pnp::PointPair> pairs;
  std::vector<double> tolerances;
  ot::decomposeHelpers(geo, {bad, good}, pairs, tolerances);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(tolerances, std::vector<double>{3.0});
  std::vector<rg::SurfacePoint> sps;
  std::vector<glm::vec2> ips;
  tolerances.clear();
  ot::decomposeHelpers({bad, good}, sps, ips, tolerances);
  EXPECT_EQ(sps.size(), 2u);
  EXPECT_EQ(tolerances, (std::vector<double>{4.0, 3.0}));
}

}  // namespace
}  // namespace ot::tracking
