// The frame verdict and the run's report: every frame by its own edge
// support and outline contrast. On rendered clips with truth, poses near the
// truth lock and poses visibly off it do not; on ViSP's real cube, whose
// printed tiles make straight lines near a wrong pose's edges, poses drawn
// beside the cube do not lock (a seeded draw of poses around the
// edge-refined ones, and the frames the "Formtrail" node drifted off), while
// the edge-refined poses and those within a pixel or two of them do.
#include "tools/track/lock_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/random.h"
#include "tests/tools/track/lock/lock_test_support.h"
#include "tests/tools/track/support/corners.h"
#include "tests/tools/track/support/drawn_poses.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/camera_readers.h"
#include "tools/track/edge_score.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// The variants of `m` that must give its verdicts.
std::vector<std::pair<std::string, PolyMesh>> meshVariants(const PolyMesh& m) {
  return {{"triangles", triangulated(m)},
          {"6 x 6", subdivided(m, 6)},
          {"20 x 20", subdivided(m, 20)},
          {"split 6 x 6", splitVertices(subdivided(m, 6))}};
}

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
       "locked: 3 of 3 frames (edge support at least 55%, the outline's contrast greatest where "
       "it is drawn)"},
      // A bad start is no reference: later frames as bad as it are not locked.
      {"bad start",
       {false, false, true},
       1,
       false,
       "locked: 1 of 3 frames (edge support at least 55%, the outline's contrast greatest where "
       "it is drawn); not locked: frames 10, 11; the first frame already fails: the start pose "
       "(or the model) does not fit the image"},
      {"one frame off",
       {true, false, true},
       2,
       true,
       "locked: 2 of 3 frames (edge support at least 55%, the outline's contrast greatest where "
       "it is drawn); not locked: frame 11"},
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

// A corner a millionth of a unit in front of the camera projects billions
// of pixels away (such a pose is in view for poseOutOfView): the verdict
// visits only the stretches of edges and outline inside the frame, with
// every length bounded before it becomes an integer (the sanitizer build
// checks each conversion).
TEST(LockReportTest, APointJustInFrontOfTheCameraIsJudgedWithinTheFrame) {
  const std::string mbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
  if (!fs::exists(mbt + "cube.cao")) GTEST_SKIP() << "visp-images-data missing";
  const PolyMesh cube = readCao(mbt + "cube.cao");
  const Intrinsics k{600.0, 600.0, 319.5, 239.5};
  const cv::Mat grey = cardImage(k, Pose{{0.0, 0.0, 0.0}, {0.0, 0.0, 5.0}});
  for (const double depth : {1e-6, 1e-12, 1e-16}) {
    SCOPED_TRACE(depth);
    // Corners with z = 0 in the model sit `depth` in front of the camera.
    Pose pose;
    pose.rotation = {0.3, -0.2, 0.0};
    pose.translation = {0.0, 0.0, 0.0};
    double least = 1e300;
    for (const glm::dvec3& p : cube.points) least = std::min(least, (rotationMatrix(pose.rotation) * p).z);
    pose.translation = {0.01, 0.02, depth - least};
    ASSERT_EQ(poseOutOfView(cube, k, pose, grey.cols, grey.rows), "");
    const FrameVerdict v = judgeFrame(grey, cube, k, pose);
    EXPECT_FALSE(v.locked);
    // The edges' stretches in the frame are judged, and no more: the
    // frame's diagonal over the 4 px step along each of the cube's 12
    // edges at most.
    EXPECT_GT(v.support.samples, 0);
    EXPECT_LE(v.support.samples, 12 * 200);
    // The outline is looked at in the frame, in stretches of 15 points
    // 2 px apart: a closed outline in the frame (widened by the strips)
    // holds at most its perimeter over 30 px of them, and some lie along
    // the frame's border.
    const OutlineContrast o = outlineContrast(grey, cube, k, pose);
    EXPECT_GE(o.pieces, OutlineContrast::kMinPieces);
    EXPECT_LE(o.pieces, 2 * (660 + 500) / 30 + 1);
    // A mean of |inside - outside| over pixels of the frame (60 to 170,
    // blurred): the outline drawn from so close crosses the card's edges
    // nowhere, so what it finds is the blur's faint slope, above nothing
    // and far under the frame's range of grey levels (0.46 measured); a
    // figure read from beyond the frame, or a signed mean, is not.
    double darkest = 0.0, brightest = 0.0;
    cv::minMaxLoc(grey, &darkest, &brightest);
    EXPECT_GT(o.drawn, 0.0);
    EXPECT_LT(o.drawn, 0.05 * (brightest - darkest));
  }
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
// image test tells such poses from the truth.) Of poses drawn at random
// around the truth (up to 8 degrees and 3% of the distance), none whose
// visible corners lie more than 5 px off on average locks.
//
// On the quad the photograph's pale sky meets a floor of the same
// photograph blurred: long stretches of the border show no edge, and the
// edge score of the truth itself lies over 5 px on every frame.
TEST(LockReportTest, TruthLocksAndPosesOffItDoNot) {
  if (!truthDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  static const glm::dvec3 kAxes[6] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1},
                                      {1, 1, 0}, {0, 1, -1}, {-1, 0, 1}};
  const struct {
    const char* name;
    TruthScene scene;
  } scenes[] = {{"textured box", TruthScene::TexturedBox},
                {"low-texture parts", TruthScene::LowTextureParts},
                {"textured plane", TruthScene::TexturedPlane}};
  test::Rng rng(65);
  for (const auto& sc : scenes) {
    SCOPED_TRACE(sc.name);
    TruthClipOptions o;
    o.scene = sc.scene;
    o.frames = 5;
    o.rotationDeg = 60.0;
    const TruthClip clip = renderTruthClip(o);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    for (const auto& [meshName, mesh] : polygonsAndTriangles(clip.mesh)) {
      SCOPED_TRACE(meshName);
      int drawn = 0, beyond3 = 0, beyond3Locked = 0, beyond5Locked = 0;
      for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Mat& grey = clip.frames[i];
        const Pose& truth = clip.poses[i];
        const auto judged = [&](const Pose& p) {
          return judgeFrame(grey, mesh, clip.intrinsics, p);
        };
        const FrameVerdict atTruth = judged(truth);
        EXPECT_TRUE(atTruth.locked) << "truth: " << atTruth.why();
        for (int a = 0; a < 6; ++a) {
          const FrameVerdict v = judged(turnedAbout(truth, centre, kAxes[a], 0.3));
          EXPECT_TRUE(v.locked) << "0.3 deg about axis " << a << ": " << v.why();
        }
        const double off = i % 2 ? -3.0 : 3.0;
        const FrameVerdict turned = judged(turnedAbout(truth, centre, {0.0, 0.0, 1.0}, off));
        EXPECT_FALSE(turned.locked)
            << off << " deg about the line of sight: support " << turned.support.percent() << "%";
        const std::vector<std::size_t> corners = visibleCorners(clip.mesh, clip.intrinsics, truth);
        const double depth = glm::length(truth.translation);
        for (int d = 0; d < 40; ++d) {
          const Pose p = d % 2 ? drawnAround(truth, centre, rng, 8.0, 0.03 * depth)
                               : drawnAround(truth, centre, rng, 2.0, 0.005 * depth);
          const double cornersOff = cornersOffPx(clip.mesh, clip.intrinsics, p, truth, corners);
          const FrameVerdict v = judged(p);
          ++drawn;
          if (cornersOff > 3.0) {
            ++beyond3;
            beyond3Locked += v.locked;
          }
          beyond5Locked += v.locked && cornersOff > 5.0;
        }
        if (sc.scene == TruthScene::TexturedPlane) {
          EXPECT_GT(edgeScore(grey, mesh, clip.intrinsics, truth), 5.0);
        }
      }
      // As the README states: none more than 5 px off locks, and of those
      // more than 3 px off, few (poses turned about the object's own axes,
      // whose edges move along themselves).
      EXPECT_EQ(beyond5Locked, 0);
      EXPECT_GE(beyond3, 100);
      EXPECT_LE(beyond3Locked, beyond3 / 8);
      std::printf("%s, %s: %d poses drawn, %d of the %d more than 3 px off locked\n", sc.name,
                  meshName.c_str(), drawn, beyond3Locked, beyond3);
    }
  }
}

// A closed rock (assimp-testmodels' fels.3ds, 768 triangles) as tools
// write it: as it is, every face stored twice, double-sided (each face
// twice, once each way round), every second face turned round, all faces
// turned round. Each variant's truth clip is rendered from that variant's
// file: its truth poses lock (7 of 8 at least), and none turned 10 degrees
// about an axis across the line of sight or about it does.
TEST(LockReportTest, RepeatedAndTurnedFacesLockAtTheTruthOnly) {
  const std::string rock = "/usr/share/assimp/models/3DS/fels.3ds";
  if (!fs::exists(rock) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const PolyMesh asRead = loadPolyMesh(rock);
  ASSERT_EQ(asRead.faces.size(), 768u);
  for (const auto& [name, mesh] : faceOrderVariants(asRead)) {
    SCOPED_TRACE(name);
    const TruthClip clip = truthClipOf(mesh, "rock.obj", 8);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int truthLocked = 0, offLocked = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      const FrameVerdict atTruth = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, truth);
      truthLocked += atTruth.locked;
      for (const glm::dvec3& axis : {glm::dvec3(1.0, -1.0, 0.5), glm::dvec3(0.0, 0.0, 1.0)}) {
        const FrameVerdict off = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, turnedAbout(truth, centre, axis, 10.0));
        offLocked += off.locked;
        EXPECT_FALSE(off.locked) << "10 degrees off: support " << off.support.percent() << "%";
      }
    }
    // As many as the rock as it is, but for one frame: the sensor noise
    // can make a line beside a faint crease.
    EXPECT_GE(truthLocked, 7);
    std::printf("rock, %s: %d of %zu truth poses locked, %d of %zu poses 10 degrees off\n", name.c_str(), truthLocked,
                clip.frames.size(), offLocked, 2 * clip.frames.size());
  }
}

// ViSP's cube frames, its model and camera, and the engine program's
// edge-refined poses of all 218 frames (corvanta_track --edge-refine from
// cube.0.pos: data/), which lie within a pixel or so of the cube.
class CubeClip : public ::testing::Test {
 protected:
  static constexpr const char* kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
  void SetUp() override {
    if (!fs::exists(std::string(kMbt) + "cube/image0000.pgm")) GTEST_SKIP() << "visp-images-data missing";
    cube = readCao(std::string(kMbt) + "cube.cao");
    k = readVispCameraXml(std::string(kMbt) + "cube.xml");
    for (const auto& [f, p] : readTruth(CORVANTA_TRACK_TEST_DATA "/cube_refined_poses.csv"))
      refined[f] = p;
    ASSERT_EQ(refined.size(), 218u);
  }
  cv::Mat frame(int f) const {
    char name[64];
    std::snprintf(name, sizeof name, "cube/image%04d.pgm", f);
    cv::Mat grey = cv::imread(std::string(kMbt) + name, cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(grey.empty()) << name;
    return grey;
  }
  // The mean image distance of the cube's eight corners from the refined pose's.
  double cornersOff(int f, const Pose& p) const {
    return cornersOffPx(cube, k, p, refined.at(f), {0, 1, 2, 3, 4, 5, 6, 7});
  }
  PolyMesh cube;
  Intrinsics k;
  std::map<int, Pose> refined;
};

// Poses a user met: the given pose of frame 0 (cube.0.pos) moved 44 mm
// along the model's x axis draws the cube half beside it (corners 30 to
// 40 px off) while the cube's printed tiles give its edges lines of their
// orientation near them; a start drawn over the cube's left half and the
// paper beside it at frame 100. Neither locks; the refined poses and the
// given pose of frame 0 do.
TEST_F(CubeClip, PosesDrawnBesideTheCubeAreNotLocked) {
  const auto pose = [](double tx, double ty, double tz, double rx, double ry, double rz) {
    Pose p;
    p.translation = {tx, ty, tz};
    p.rotation = {rx, ry, rz};
    return p;
  };
  const struct {
    const char* name;
    int frame;
    Pose pose;
    bool locked;
  } cases[] = {
      {"refined, frame 0", 0, refined[0], true},
      {"given, frame 0", 0, readPos(std::string(kMbt) + "cube.0.pos"), true},
      {"given moved 44 mm along x", 0,
       pose(0.04643082, 0.13325176, 0.48117728, 2.100485509, 1.146812236, -0.4560126437), false},
      {"refined, frame 100", 100, refined[100], true},
      {"over the left half and the paper, frame 100", 100,
       pose(-0.016699656, 0.021447108, 0.613087988, 2.072685027, 0.762258140, -0.476783204), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameVerdict v = judgeFrame(frame(c.frame), cube, k, c.pose);
    EXPECT_EQ(v.locked, c.locked) << "corners " << cornersOff(c.frame, c.pose)
                                  << " px off, support " << v.support.percent() << "%, "
                                  << v.why();
  }
}

// Start poses drawn at random around the refined poses of frames far apart,
// half within 0.3 degrees and 2 mm, half up to 12 degrees and 40 mm: as
// the README states, none whose corners lie more than 3 px off on average
// locks and all within 2 px do (at least 98%), with the cube as ViSP's
// polygons and as triangles.
TEST_F(CubeClip, DrawnPosesLockOnlyNearTheCube) {
  const glm::dvec3 centre = boxCentre(cube);
  for (const auto& [name, mesh] : polygonsAndTriangles(cube)) {
    SCOPED_TRACE(name);
    test::Rng rng(44);
    int near = 0, nearLocked = 0, far = 0, beyond3Locked = 0;
    for (const int f : {0, 40, 100, 160, 210}) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const cv::Mat grey = frame(f);
      for (int d = 0; d < 60; ++d) {
        const Pose p = d % 2 ? drawnAround(refined[f], centre, rng, 12.0, 0.04)
                             : drawnAround(refined[f], centre, rng, 0.3, 0.002);
        const double off = cornersOff(f, p);
        const FrameVerdict v = judgeFrame(grey, mesh, k, p);
        if (off <= 2.0) {
          ++near;
          nearLocked += v.locked;
        }
        beyond3Locked += off > 3.0 && v.locked;
        if (off > 8.0) ++far;
        EXPECT_FALSE(v.locked && off > 3.0)
            << "drawn pose " << d << ", corners " << off << " px off: support " << v.support.percent() << "%";
      }
    }
    EXPECT_GE(far, 100);
    EXPECT_GE(near, 100);
    EXPECT_EQ(beyond3Locked, 0);
    EXPECT_GE(double(nearLocked), 0.98 * double(near)) << nearLocked << " of " << near;
    std::printf("cube draw, %s: %d of %d within 2 px locked; %d more than 3 px off locked; %d more "
                "than 8 px off\n", name.c_str(), nearLocked, near, beyond3Locked, far);
  }
}

// The same cube as triangles, grids of triangles and faces with corners of
// their own gives the polygons' verdict: the refined poses of frames far
// apart and poses drawn around them (half within 0.5 degrees and 3 mm,
// half up to 6 degrees and 20 mm off), at least 98% alike and each refined
// pose locked.
TEST_F(CubeClip, TessellationsGiveThePolygonsVerdict) {
  const glm::dvec3 centre = boxCentre(cube);
  const auto variants = meshVariants(cube);
  std::vector<int> alike(variants.size(), 0);
  int judged = 0, lockedPolygons = 0;
  test::Rng rng(71);
  for (const int f : {0, 60, 120, 180, 217}) {
    const cv::Mat grey = frame(f);
    for (int d = 0; d < 24; ++d) {
      const Pose p = d == 0     ? refined[f]
                     : d % 2 ? drawnAround(refined[f], centre, rng, 6.0, 0.02)
                             : drawnAround(refined[f], centre, rng, 0.5, 0.003);
      const bool polygons = judgeFrame(grey, cube, k, p).locked;
      ++judged;
      lockedPolygons += polygons;
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const bool locked = judgeFrame(grey, variants[v].second, k, p).locked;
        alike[v] += locked == polygons;
        if (d == 0) {
          EXPECT_TRUE(locked) << variants[v].first << ", refined pose of frame " << f;
        }
      }
    }
  }
  EXPECT_GE(lockedPolygons, judged / 4) << "too few poses locked to tell";
  EXPECT_LE(lockedPolygons, judged * 3 / 4) << "too few poses refused to tell";
  for (std::size_t v = 0; v < variants.size(); ++v)
    EXPECT_GE(double(alike[v]), 0.98 * judged) << variants[v].first << ": " << alike[v] << " of " << judged;
}

// The poses the "Formtrail" node keyed through "track_to_end" from the
// sequence's given start pose (corvanta_session --clip cube): data/. They
// drift off the cube from about frame 40 on; each frame whose cube corners
// they draw 8 px or more (on average) from the refined poses' is not
// locked, while every refined pose is.
TEST_F(CubeClip, FramesTheNodeDriftedOffAreNotLocked) {
  const std::vector<std::pair<int, Pose>> node =
      readTruth(CORVANTA_TRACK_TEST_DATA "/cube_node_poses.csv");
  ASSERT_EQ(node.size(), 218u);
  int farOff = 0, farLocked = 0, refinedLocked = 0;
  for (const auto& [f, pose] : node) {
    const cv::Mat grey = frame(f);
    ASSERT_TRUE(refined.count(f)) << f;
    const FrameVerdict r = judgeFrame(grey, cube, k, refined[f]);
    refinedLocked += r.locked;
    EXPECT_TRUE(r.locked) << "refined pose of frame " << f << ": " << r.why();
    if (cornersOff(f, pose) < 8.0) continue;
    ++farOff;
    const FrameVerdict n = judgeFrame(grey, cube, k, pose);
    farLocked += n.locked;
    EXPECT_FALSE(n.locked) << "node's pose of frame " << f << ", corners " << cornersOff(f, pose)
                           << " px off: support " << n.support.percent() << "%";
  }
  EXPECT_GE(farOff, 40) << "the node's poses no longer drift as far: the fixture shows no fault";
  std::printf(
      "cube: %d of 218 refined poses locked; %d of the node's %d frames 8 px or more off locked\n",
      refinedLocked, farLocked, farOff);
}

}  // namespace
}  // namespace ot::track

namespace ot::track {
namespace {

// A box of half sizes `half` about `centre`, its faces turned outwards,
// added to `m`.
void addBox(PolyMesh& m, const glm::dvec3& centre, const glm::dvec3& half) {
  const auto base = std::uint32_t(m.points.size());
  for (int i = 0; i < 8; ++i)
    m.points.push_back(centre + glm::dvec3(i & 1 ? half.x : -half.x, i & 2 ? half.y : -half.y,
                                           i & 4 ? half.z : -half.z));
  for (const auto& f : {std::array<int, 4>{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3},
                        {0, 4, 6, 2}, {1, 3, 7, 5}})
    m.faces.push_back({base + f[0], base + f[1], base + f[2], base + f[3]});
}

// A fence 2.4 wide and 1.2 high: 5 posts 0.6 apart and 2 rails in front
// of them, bars 0.03 thick (42 faces).
PolyMesh fence() {
  PolyMesh m;
  for (int i = 0; i < 5; ++i) addBox(m, {-1.2 + 0.6 * i, 0.0, 0.0}, {0.015, 0.6, 0.015});
  for (const double y : {-0.3, 0.3}) addBox(m, {0.0, y, -0.03}, {1.215, 0.015, 0.015});
  return m;
}

// A ladder 0.8 wide and 2.4 high: two stiles and 6 rungs 0.4 apart
// between them, bars 0.05 thick (48 faces).
PolyMesh ladder() {
  PolyMesh m;
  for (const double x : {-0.4, 0.4}) addBox(m, {x, 0.0, 0.0}, {0.025, 1.2, 0.025});
  for (int i = 0; i < 6; ++i) addBox(m, {0.0, -1.0 + 0.4 * i, 0.0}, {0.375, 0.025, 0.025});
  return m;
}

// A structure that repeats along itself, drawn one or two periods over,
// agrees with the image along most of its edges: its ends tell it apart,
// drawn over the plain image beside the object, where no line is (the
// blank edges). Measured on the fence: one post over, 5.4 to 13 % of the
// samples blank, two posts 11 to 14 %, the truth none; without the blank
// edges every pose one and two posts over locks (support 89 to 92 %, 64 to
// 81 %). At its
// truth the fence loses 2 of 30 frames to stretches of its outline whose
// line lies 6 px inside the rails (the rail's other side, shifted alike
// on two stretches); the ladder loses none.
// A wide flat-shaded part whose outline lies on a floor of its own grey
// shows no line there at its truth: that is no evidence against the pose,
// unlike a narrow part drawn where the image shows nothing. The
// low-texture scene's slab turns such a side to the camera about frames 55
// to 62 of 100 (6 % of the samples plain on its outline).
TEST(LockReportTest, AWidePartsOutlineOnABackgroundOfItsGreyKeepsTheTruthLocked) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  TruthClipOptions o;
  o.scene = TruthScene::LowTextureParts;
  o.frames = 100;
  o.rotationDeg = 60.0;
  const TruthClip clip = renderTruthClip(o);
  for (std::size_t i = 50; i < 66; ++i) {
    const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, clip.poses[i]);
    EXPECT_TRUE(v.locked) << "frame " << i << ": " << v.why();
  }
}

TEST(LockReportTest, ARepeatedStructureIsJudgedByWhatTellsItsPeriodsApart) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const struct {
    const char* name;
    PolyMesh mesh;
    glm::dvec3 period;  // object frame
  } structures[] = {{"fence", fence(), {0.6, 0.0, 0.0}}, {"ladder", ladder(), {0.0, 0.4, 0.0}}};
  for (const auto& s : structures) {
    TruthClipOptions o;
    o.mesh = scratch() + "/" + s.name + ".obj";
    ASSERT_TRUE(writeObj(s.mesh, o.mesh));
    o.frames = 30;
    o.rotationDeg = 10.0;
    const TruthClip clip = renderTruthClip(o);
    for (const int periods : {0, 1, -1, 2}) {
      SCOPED_TRACE(std::string(s.name) + ", moved " + std::to_string(periods) + " periods");
      int locked = 0;
      for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        Pose pose = clip.poses[i];
        pose.translation += rotationMatrix(pose.rotation) * (double(periods) * s.period);
        const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, pose);
        locked += v.locked;
        if (periods != 0) {
          EXPECT_FALSE(v.locked) << "frame " << i << ": support " << v.support.percent() << "%";
          // The fence's posts and rails are judged by its end drawn on the
          // plain image; the ladder moved a rung is refused either there
          // (about 5 % of its samples blank) or by its outline.
          if (std::string(s.name) == "fence" && v.support.percent() >= kLockSupportPct)
            EXPECT_TRUE(v.blank) << v.why();
        }
      }
      if (periods == 0) EXPECT_GE(locked, int(clip.frames.size()) - 2);
      std::printf("%s moved %d periods: %d of %zu locked\n", s.name, periods, locked, clip.frames.size());
    }
  }
}

}  // namespace
}  // namespace ot::track
