// The lock verdict: every frame by its own edge support. On rendered clips
// with truth, poses near the truth lock and poses turned off it do not; on
// ViSP's real cube, the frames the "Formtrail" node drifted off do not lock,
// while the edge-refined poses of the same frames do.
#include "tools/track/lock_report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

TEST(LockReportTest, EveryFrameByItsOwnVerdict) {
  EXPECT_DOUBLE_EQ(lockThreshold(640, 480, 5.0), 5.0);
  EXPECT_DOUBLE_EQ(lockThreshold(1280, 960, 5.0), 10.0);
  EXPECT_EQ(lockMinSamples(640, 480), 24);
  EXPECT_EQ(lockMinSamples(160, 120), 8);
  const struct {
    const char* name;
    std::vector<bool> locked;
    int count;
    bool first;
    const char* text;
  } cases[] = {
      {"all locked",
       {true, true, true},
       3,
       true,
       "locked: 3 of 3 frames (edge support at least 55%)"},
      // A bad start is no reference: later frames as bad as it are not locked.
      {"bad start",
       {false, false, true},
       1,
       false,
       "locked: 1 of 3 frames (edge support at least 55%); not locked: frames 10, 11; the first "
       "frame already fails: the start pose (or the model) does not fit the image"},
      {"one frame off",
       {true, false, true},
       2,
       true,
       "locked: 2 of 3 frames (edge support at least 55%); not locked: frame 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LockReport r = judgeLock({10, 11, 12}, c.locked);
    EXPECT_EQ(r.locked, c.count);
    EXPECT_EQ(r.firstLocked, c.first);
    EXPECT_EQ(r.allLocked(), c.count == 3);
    EXPECT_EQ(r.text(), c.text);
  }
  EXPECT_FALSE(judgeLock({}, {}).allLocked());
}

// A quad 1.25 x 1 facing the camera 5 units away: 125 x 100 px.
PolyMesh quad() {
  PolyMesh m;
  m.points = {{-0.625, 0.5, 0.0}, {0.625, 0.5, 0.0}, {0.625, -0.5, 0.0}, {-0.625, -0.5, 0.0}};
  m.faces = {{0, 1, 2, 3}};
  return m;
}

// A bright card on a dark floor where `pose` puts the quad, lightly blurred.
cv::Mat cardImage(const Intrinsics& k, const Pose& pose) {
  cv::Mat grey(480, 640, CV_8U, cv::Scalar(60));
  std::vector<cv::Point> corners;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : quad().points) {
    const glm::dvec3 c = r * p + pose.translation;
    corners.emplace_back(int(std::lround(16.0 * (k.fx * c.x / c.z + k.cx))),
                         int(std::lround(16.0 * (k.fy * c.y / c.z + k.cy))));
  }
  cv::fillPoly(grey, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(170), cv::LINE_AA, 4);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), 0.8);
  return grey;
}

// Each drawn edge is aligned on the card's edge, displaced beside it, or
// unseen where the image has none; the support counts the first against
// the second, and the unseen for neither.
TEST(LockReportTest, SupportCountsAlignedAgainstDisplacedEdges) {
  const Intrinsics k{500.0, 500.0, 319.5, 239.5};
  Pose pose;
  pose.translation = {0.0, 0.0, 5.0};
  const cv::Mat card = cardImage(k, pose);
  const PolyMesh m = quad();

  const EdgeSupport on = edgeSupport(card, m, k, pose);
  EXPECT_EQ(on.edges, 4);
  EXPECT_EQ(on.alignedEdges, 4);
  EXPECT_GE(on.samples, 100);
  EXPECT_DOUBLE_EQ(on.percent(), 100.0);
  EXPECT_TRUE(supportLocks(on, 640, 480));

  // 5 px to the right: the top and bottom edges still lie on the card's,
  // the left and right ones beside theirs.
  Pose shifted = pose;
  shifted.translation.x += 5.0 * 5.0 / k.fx;
  const EdgeSupport beside = edgeSupport(card, m, k, shifted);
  EXPECT_EQ(beside.alignedEdges, 2);
  EXPECT_EQ(beside.displacedEdges, 2);
  EXPECT_LT(beside.percent(), 30.0);
  EXPECT_FALSE(supportLocks(beside, 640, 480));

  // A plain frame shows no edge at all: nothing for, nothing against.
  const EdgeSupport plain = edgeSupport(cv::Mat(480, 640, CV_8U, cv::Scalar(90)), m, k, pose);
  EXPECT_EQ(plain.aligned + plain.displaced, 0);
  EXPECT_DOUBLE_EQ(plain.percent(), 0.0);
  EXPECT_FALSE(supportLocks(plain, 640, 480));

  // Nothing of the model inside the frame to judge.
  Pose away = pose;
  away.translation.x += 4.0;
  EXPECT_EQ(edgeSupport(card, m, k, away).samples, 0);
  EXPECT_FALSE(supportLocks(edgeSupport(card, m, k, away), 640, 480));

  EXPECT_THROW(edgeSupport(cv::Mat(), m, k, pose), InputError);
  EXPECT_THROW(edgeSupport(cv::Mat(480, 640, CV_32F, cv::Scalar(0.5)), m, k, pose), InputError);
}

bool truthDataInstalled() {
  for (const char* p : kPartsMeshPaths)
    if (!fs::exists(p)) return false;
  return fs::exists(kTruthMeshPath) && fs::exists(kTruthTexturePath) &&
         fs::exists(kPartsFloorPath) && fs::exists(kPlaneTexturePath);
}

// Rendered clips at 640 x 480 with truth: the textured box, the three
// weakly textured parts and the photograph on a quad. On every frame the
// truth locks, and so does the truth turned by 0.3 degrees about the
// object's centre, about each of six axes; the truth turned by 3 degrees
// about the line of sight through the object's centre (one way, then the
// other) does not: its outline turns by 3 degrees in the image, some 5 to
// 8 px at the object's corners. (A turn about an axis across the line of
// sight moves the outline only as far as the object reaches in depth: 3
// degrees of it leave the quad's outline within a pixel or two, and no
// image test tells such poses from the truth.)
//
// On the quad the photograph's pale sky meets a floor of the same
// photograph blurred: long stretches of the border show no edge, and the
// edge score of the truth itself lies over 5 px on every frame.
TEST(LockReportTest, TruthLocksAndPosesTurnedOffItDoNot) {
  if (!truthDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  static const glm::dvec3 kAxes[6] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1},
                                      {1, 1, 0}, {0, 1, -1}, {-1, 0, 1}};
  const struct {
    const char* name;
    TruthScene scene;
  } scenes[] = {{"textured box", TruthScene::TexturedBox},
                {"low-texture parts", TruthScene::LowTextureParts},
                {"textured plane", TruthScene::TexturedPlane}};
  for (const auto& sc : scenes) {
    SCOPED_TRACE(sc.name);
    TruthClipOptions o;
    o.scene = sc.scene;
    o.frames = 5;
    o.rotationDeg = 60.0;
    const TruthClip clip = renderTruthClip(o);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const cv::Mat& grey = clip.frames[i];
      const auto judged = [&](const Pose& p) {
        const EdgeSupport s = edgeSupport(grey, clip.mesh, clip.intrinsics, p);
        return std::make_pair(supportLocks(s, grey.cols, grey.rows), s.percent());
      };
      const auto [truthLocked, truthPct] = judged(clip.poses[i]);
      EXPECT_TRUE(truthLocked) << "truth: support " << truthPct << "%";
      for (int a = 0; a < 6; ++a) {
        const auto [locked, pct] = judged(turnedAbout(clip.poses[i], centre, kAxes[a], 0.3));
        EXPECT_TRUE(locked) << "0.3 deg about axis " << a << ": support " << pct << "%";
      }
      const double off = i % 2 ? -3.0 : 3.0;
      const auto [offLocked, offPct] =
          judged(turnedAbout(clip.poses[i], centre, {0.0, 0.0, 1.0}, off));
      EXPECT_FALSE(offLocked) << off << " deg about the line of sight: support " << offPct << "%";
      if (sc.scene == TruthScene::TexturedPlane) {
        EXPECT_GT(edgeScore(grey, clip.mesh, clip.intrinsics, clip.poses[i]), 5.0);
      }
    }
  }
}

// ViSP's cube (218 real frames): the poses the "Formtrail" node keyed
// through "track_to_end" from the sequence's given start pose
// (corvanta_session --clip cube), and those of the engine program with
// edge refinement (corvanta_track --edge-refine, from cube.0.pos): data/.
// The node's poses drift off the cube from about frame 40 on; each frame
// whose cube corners it draws 8 px or more (on average) from the refined
// poses' is not locked, while every refined pose is.
TEST(LockReportTest, CubeFramesTheNodeDriftedOffAreNotLocked) {
  const std::string mbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
  if (!fs::exists(mbt + "cube/image0000.pgm")) GTEST_SKIP() << "visp-images-data missing";
  const PolyMesh cube = readCao(mbt + "cube.cao");
  const Intrinsics k = readVispCameraXml(mbt + "cube.xml");
  const std::vector<std::pair<int, Pose>> node =
      readTruth(CORVANTA_TRACK_TEST_DATA "/cube_node_poses.csv");
  std::map<int, Pose> refined;
  for (const auto& [f, p] : readTruth(CORVANTA_TRACK_TEST_DATA "/cube_refined_poses.csv"))
    refined[f] = p;
  ASSERT_EQ(node.size(), 218u);
  ASSERT_EQ(refined.size(), 218u);
  const auto project = [&](const Pose& pose, const glm::dvec3& x) {
    const glm::dvec3 c = rotationMatrix(pose.rotation) * x + pose.translation;
    return glm::dvec2(k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy);
  };
  int far = 0, farLocked = 0, refinedLocked = 0;
  for (const auto& [f, pose] : node) {
    char name[64];
    std::snprintf(name, sizeof name, "cube/image%04d.pgm", f);
    const cv::Mat grey = cv::imread(mbt + name, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty()) << name;
    ASSERT_TRUE(refined.count(f)) << f;
    double corners = 0.0;
    for (const glm::dvec3& x : cube.points)
      corners += glm::length(project(pose, x) - project(refined[f], x));
    corners /= double(cube.points.size());
    const EdgeSupport r = edgeSupport(grey, cube, k, refined[f]);
    refinedLocked += supportLocks(r, grey.cols, grey.rows);
    EXPECT_TRUE(supportLocks(r, grey.cols, grey.rows))
        << "refined pose of frame " << f << ": support " << r.percent() << "%";
    if (corners < 8.0) continue;
    ++far;
    const EdgeSupport n = edgeSupport(grey, cube, k, pose);
    farLocked += supportLocks(n, grey.cols, grey.rows);
    EXPECT_FALSE(supportLocks(n, grey.cols, grey.rows))
        << "node's pose of frame " << f << ", corners " << corners << " px off: support "
        << n.percent() << "%";
  }
  EXPECT_GE(far, 40) << "the node's poses no longer drift as far: the fixture shows no fault";
  std::printf(
      "cube: %d of 218 refined poses locked; %d of the node's %d frames 8 px or more off locked\n",
      refinedLocked, farLocked, far);
}

}  // namespace
}  // namespace ot::track
