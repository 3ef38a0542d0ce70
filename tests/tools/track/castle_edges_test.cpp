// ViSP's castle is made of open parts (a floor, a door, a slope, a tower
// without top or bottom): nearly all of its edges are borders of one
// polygon. The edge refinement from the sequence's own start pose keeps
// near it when those borders count; scoring only edges of two polygons
// (the tower's few corners) threw it 55.6 degrees and 51 mm off.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/edjust_model.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "tools/track/track_io.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"
#include "tests/tools/track/support/overlay_ink.h"
#include "tests/tools/track/support/scratch.h"
#include "tracking/executor/experimental_postprocessing.h"

namespace ot::track {
namespace {

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

TEST(CastleEdgesTest, RefinementFromTheGivenPoseStaysNearIt) {
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!std::filesystem::exists(dir + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  const cv::Mat grey = cv::imread(dir + "castel/image_0000.pgm", cv::IMREAD_GRAYSCALE);
  const PolyMesh model = readCao(dir + "chateau.cao");
  const Intrinsics k = readVispCameraXml(dir + "chateau.xml");
  const Pose given = readPos(dir + "chateau.0.pos");
  cv::Mat flipped, image;
  cv::flip(grey, flipped, 0);  // the engine's rows run bottom up
  flipped.convertTo(image, CV_32F, 1.0 / 255.0);
  const cn::scene::Mvp mvp{
      toEngineModel(given), glm::mat4(1.0f), glm::mat4(1.0f),
      ::tracking::experimental::edgeImageProjection(toEngineProjection(k, grey.rows))};
  Quiet quiet;
  const auto mesh = edges::createMesh(toGeo(model), rg::FaceIdSet(), quiet,
                                      edges::details::MeshOptions{true});
  ASSERT_TRUE(mesh);
  std::size_t borders = 0;
  for (const auto& e : mesh->edgeInfos) borders += e.isBoundary;
  EXPECT_EQ(borders, 24u);
  const edges::EdjustOutcome out = edges::edjustModelWithBudget(
      *mesh, mvp, cv::Mat_<float>(image), {}, {}, quiet, nullptr, edges::EdjustBudget{200, 60.0});
  const Pose refined = fromEngineModel(out.model);
  EXPECT_LT(rotationDifferenceDeg(given, refined), 6.0);
  EXPECT_LT(translationDifference(given, refined), 0.015);
  // Closer to the image's edges by the program's own measure.
  EXPECT_LE(edgeScore(grey, model, k, refined), edgeScore(grey, model, k, given));
}

// The tracking job from the castle's given pose: the refinement of the
// start pose, held by no features, runs 12.8 degrees off to where the
// model's tower outline meets the battlements (the depth frames put the
// model 43 mm off there, 5 mm at the given pose) when the samples the
// tower hides count, 6.5 degrees when they do not; a move that far is
// beyond what a given pose is trusted to be off, and neither pose locks
// the frame (the model lacks what makes the image's edges), so the given
// pose stands and the run says why.
TEST(CastleEdgesTest, GivenPoseStandsWhereItsRefinementRunsFar) {
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!std::filesystem::exists(dir + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o;
  o.frames = dir + "castel/image_%04d.pgm";
  o.last = 1;
  o.intrinsics = readVispCameraXml(dir + "chateau.xml");
  o.mesh = dir + "chateau.cao";
  o.start = readPos(dir + "chateau.0.pos");
  o.outDir = scratch() + "/castle_given_pose";
  o.overlayEvery = 0;
  o.printFrames = false;
  o.edgeRefine = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].status, RowStatus::Key);
  EXPECT_LT(rotationDifferenceDeg(s.rows[0].pose, o.start), 1e-6);
  EXPECT_LT(translationDifference(s.rows[0].pose, o.start), 1e-9);
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("neither pose locks the frame"), std::string::npos) << s.warnings[0];
  EXPECT_NE(s.warnings[0].find("the given pose stands"), std::string::npos) << s.warnings[0];
  EXPECT_NE(log.str().find("given pose stands"), std::string::npos);
  // Not locked: its overlay is drawn in red.
  EXPECT_FALSE(s.rows[0].locked);
  const InkCount ink = inkCount(cv::imread(o.outDir + "/overlay_00000.png", cv::IMREAD_COLOR));
  EXPECT_GT(ink.red, 500);
  EXPECT_EQ(ink.green, 0);
}

// Slices of the edge objective (the mesh integral on the sharpest gradient
// level) through the truth pose of the low-texture clip, along each camera
// axis of rotation (0.25 deg steps) and translation (0.25 % of the
// distance): each peaks within a step of the truth and is lower 2 steps
// either side, and 10 % lower 8 steps off. Where the refinement still lands away from the truth (up to 1.1
// deg on some frames), its pose lies off these axes, and the samples of
// edges that one part hides behind another, counted by the integral, pull
// it there.
TEST(CastleEdgesTest, ObjectiveSlicesPeakAtTheTruthOfTheLowTextureClip) {
  for (const char* p : kPartsMeshPaths)
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "assimp-testmodels missing";
  if (!std::filesystem::exists(kPartsFloorPath)) GTEST_SKIP() << "opencv-doc missing";
  TruthClipOptions o;
  o.scene = TruthScene::LowTextureParts;
  o.frames = 5;
  const TruthClip clip = renderTruthClip(o);
  Quiet quiet;
  const auto mesh = edges::createMesh(toGeo(clip.mesh), rg::FaceIdSet(), quiet, edges::details::MeshOptions{});
  ASSERT_TRUE(mesh);
  const glm::mat4 projection = ::tracking::experimental::edgeImageProjection(
      toEngineProjection(clip.intrinsics, clip.frames[0].rows));
  const edges::details::Mask2D none;
  edges::details::MeshBasedIntegralCalculator integral(*mesh, none, 0.2);
  for (std::size_t f = 0; f < clip.frames.size(); ++f) {
    cv::Mat flipped, image;
    cv::flip(clip.frames[f], flipped, 0);  // the engine's rows run bottom up
    flipped.convertTo(image, CV_32F, 1.0 / 255.0);
    const auto levels = edges::details::buildGradientLvls(cv::Mat_<float>(image));
    integral.setGradient(levels[0]);
    const Pose truth = clip.poses[f];
    const double distance = glm::length(truth.translation);
    for (int axis = 0; axis < 6; ++axis) {
      SCOPED_TRACE(testing::Message() << "frame " << f << ", axis " << axis);
      const auto at = [&](int step) {
        Pose q = truth;
        if (axis < 3) {
          glm::dvec3 turn(0.0);
          turn[axis] = step * 0.25 * M_PI / 180.0;
          q.rotation = rotationVector(rotationMatrix(turn) * rotationMatrix(truth.rotation));
        } else {
          q.translation[axis - 3] += step * 0.0025 * distance;
        }
        return integral(toEngineModel(q), projection);
      };
      const double peak = at(0);
      int best = 0;
      for (int step = -8; step <= 8; ++step)
        if (at(step) > at(best)) best = step;
      EXPECT_LE(std::abs(best), 1) << "the slice peaks " << best << " steps off";
      EXPECT_LT(std::max(at(-2), at(2)), peak);
      EXPECT_LT(std::max(at(-8), at(8)), 0.9 * peak);
    }
  }
}

}  // namespace
}  // namespace ot::track

namespace ot::track {
namespace {

// The low-texture clip's frames 56 to 58, where the tower part hides a
// stretch of the slab's and the block's edges: refined from the truth,
// the edge objective that counts the hidden samples pulls the pose more
// than a degree off (the hidden stretches slide onto the tower's outline);
// leaving out what a nearer face hides, it stays within 0.35 degrees.
TEST(CastleEdgesTest, HiddenEdgesNoLongerPullTheRefinementOffTheTruth) {
  for (const char* p : kPartsMeshPaths)
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "assimp-testmodels missing";
  if (!std::filesystem::exists(kPartsFloorPath)) GTEST_SKIP() << "opencv-doc missing";
  TruthClipOptions o;
  o.scene = TruthScene::LowTextureParts;
  const TruthClip clip = renderTruthClip(o);
  Quiet quiet;
  const rg::Geo geo = toGeo(clip.mesh);
  const auto counted = edges::createMesh(geo, rg::FaceIdSet(), quiet, edges::details::MeshOptions{true, false});
  const auto hidden = edges::createMesh(geo, rg::FaceIdSet(), quiet, edges::details::MeshOptions{true, true});
  ASSERT_TRUE(counted && hidden);
  const glm::mat4 projection = ::tracking::experimental::edgeImageProjection(
      toEngineProjection(clip.intrinsics, clip.frames[0].rows));
  double worstCounted = 0.0;
  for (const std::size_t f : {56u, 57u, 58u}) {
    SCOPED_TRACE(f);
    cv::Mat flipped, image;
    cv::flip(clip.frames[f], flipped, 0);  // the engine's rows run bottom up
    flipped.convertTo(image, CV_32F, 1.0 / 255.0);
    const cn::scene::Mvp mvp{toEngineModel(clip.poses[f]), glm::mat4(1.0f), glm::mat4(1.0f), projection};
    const auto refine = [&](const edges::details::Mesh& mesh) {
      const edges::EdjustOutcome out = edges::edjustModelWithBudget(
          mesh, mvp, cv::Mat_<float>(image), {}, {}, quiet, nullptr, edges::EdjustBudget{8, 60.0});
      return rotationDifferenceDeg(fromEngineModel(out.model), clip.poses[f]);
    };
    worstCounted = std::max(worstCounted, refine(*counted));
    EXPECT_LT(refine(*hidden), 0.35);
  }
  EXPECT_GT(worstCounted, 1.0) << "the hidden samples no longer pull: the test shows nothing";
}

}  // namespace
}  // namespace ot::track
