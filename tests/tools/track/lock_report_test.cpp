// The lock verdict: every frame by its own edge support and outline
// contrast. On rendered clips with truth, poses near the truth lock and
// poses visibly off it do not; on ViSP's real cube, whose printed tiles make
// straight lines near a wrong pose's edges, poses drawn beside the cube do
// not lock (a seeded draw of poses around the edge-refined ones, and the
// frames the "Formtrail" node drifted off), while the edge-refined poses and
// those within a pixel or two of them do.
#include "tools/track/lock_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"
#include "tests/tools/track/support/corners.h"
#include "tests/tools/track/support/drawn_poses.h"
#include "tests/tools/track/support/open_surfaces.h"
#include "tests/tools/track/support/outline_distance.h"
#include "tests/tools/track/support/scratch.h"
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

// `m` as written and cut into triangles: a verdict must not depend on it.
std::vector<std::pair<std::string, PolyMesh>> polygonsAndTriangles(const PolyMesh& m) {
  return {{"polygons", m}, {"triangles", triangulated(m)}};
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

// A quad 1.25 x 1 facing the camera 5 units away: 125 x 100 px.
PolyMesh quad() {
  PolyMesh m;
  m.points = {{-0.625, 0.5, 0.0}, {0.625, 0.5, 0.0}, {0.625, -0.5, 0.0}, {-0.625, -0.5, 0.0}};
  m.faces = {{0, 1, 2, 3}};
  return m;
}

// A card of grey `level` where `pose` puts the quad, on `floor` (by
// default a dark one), lightly blurred.
cv::Mat cardImage(const Intrinsics& k, const Pose& pose, cv::Mat floor = {}, int level = 170) {
  cv::Mat grey = floor.empty() ? cv::Mat(480, 640, CV_8U, cv::Scalar(60)) : floor.clone();
  std::vector<cv::Point> corners;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : quad().points) {
    const glm::dvec3 c = r * p + pose.translation;
    corners.emplace_back(int(std::lround(16.0 * (k.fx * c.x / c.z + k.cx))),
                         int(std::lround(16.0 * (k.fy * c.y / c.z + k.cy))));
  }
  cv::fillPoly(grey, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(level), cv::LINE_AA, 4);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), 0.8);
  return grey;
}

// A card 5 units in front of the camera, where the quad is drawn.
struct Card {
  Intrinsics k{500.0, 500.0, 319.5, 239.5};
  Pose pose{{0.0, 0.0, 0.0}, {0.0, 0.0, 5.0}};
  cv::Mat image = cardImage(k, pose);
  PolyMesh m = quad();
};

// Each drawn edge is aligned on the card's edge, displaced beside it, or
// unseen where the image has none; the support counts the first against
// the second, and the unseen for neither.
TEST(LockReportTest, SupportCountsAlignedAgainstDisplacedEdges) {
  const Card c;
  const Intrinsics& k = c.k;
  const Pose& pose = c.pose;
  const cv::Mat& card = c.image;
  const PolyMesh& m = c.m;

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

// A stronger line of the edge's orientation just beside it is the edge's
// image line, whatever lies where the edge is drawn: bright stripes 5 px
// outside the card's left and right borders, of more contrast than the
// borders, make those two edges displaced, and the pose no longer locks.
TEST(LockReportTest, AStrongerLineBesideAnEdgeCountsAgainstIt) {
  Card c;
  EXPECT_TRUE(judgeFrame(c.image, c.m, c.k, c.pose).locked);
  // The card spans x 257 to 382 (125 px at 5 units), y 190 to 290.
  for (const int x : {250, 388}) cv::line(c.image, {x, 180}, {x, 300}, cv::Scalar(255), 2);
  cv::GaussianBlur(c.image, c.image, cv::Size(0, 0), 0.6);
  const EdgeSupport s = edgeSupport(c.image, c.m, c.k, c.pose);
  EXPECT_EQ(s.alignedEdges, 2);
  EXPECT_EQ(s.displacedEdges, 2);
  EXPECT_FALSE(judgeFrame(c.image, c.m, c.k, c.pose).locked) << s.percent() << "%";
}

// The outline's contrast is greatest where the card is. Drawn 30 px to the
// right of it, the quad's top and bottom edges still lie along the card's
// (only their right ends run past it, unseen) and its left and right edges
// fall where the card's plain face and the plain floor show no line: the
// edge support alone locks that pose, while its outline shows more
// contrast moved back onto the card.
TEST(LockReportTest, OutlineDrawnBesideTheObjectShowsMoreContrastMovedOntoIt) {
  const Card c;
  const Intrinsics& k = c.k;
  const Pose& pose = c.pose;
  const cv::Mat& card = c.image;
  const PolyMesh& m = c.m;

  const OutlineContrast on = outlineContrast(card, m, k, pose);
  EXPECT_GE(on.pieces, 10);
  EXPECT_GT(on.drawn, 80.0);  // 170 on 60, softened by the blur
  EXPECT_FALSE(on.beside()) << on.moved << " at " << on.movedByPx << " px";
  const FrameVerdict locked = judgeFrame(card, m, k, pose);
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.why(), "");

  Pose off = pose;
  off.translation.x += 30.0 * 5.0 / k.fx;
  EXPECT_TRUE(supportLocks(edgeSupport(card, m, k, off), 640, 480))
      << "the edge support no longer locks the pose beside the card: the case shows nothing";
  const FrameVerdict beside = judgeFrame(card, m, k, off);
  EXPECT_TRUE(beside.outline.beside());
  EXPECT_GT(beside.outline.moved, beside.outline.drawn);
  EXPECT_FALSE(beside.locked);
  EXPECT_NE(beside.why().find("outline"), std::string::npos) << beside.why();

  // A plain frame: no contrast anywhere, no verdict from the outline.
  const OutlineContrast plain = outlineContrast(cv::Mat(480, 640, CV_8U, cv::Scalar(90)), m, k, pose);
  EXPECT_DOUBLE_EQ(plain.drawn, 0.0);
  EXPECT_FALSE(plain.beside());
  // The model outside the frame: nothing judged.
  Pose away = pose;
  away.translation.x += 4.0;
  EXPECT_EQ(outlineContrast(card, m, k, away).pieces, 0);
  EXPECT_FALSE(judgeFrame(card, m, k, away).locked);
  EXPECT_NE(judgeFrame(card, m, k, away).why().find("too little"), std::string::npos);

  EXPECT_THROW(outlineContrast(cv::Mat(), m, k, pose), InputError);
  EXPECT_THROW(judgeFrame(cv::Mat(480, 640, CV_16U, cv::Scalar(5)), m, k, pose), InputError);
}

// On a floor of stripes (a fence, tiles) whose period the pose is moved
// by, a pose drawn beside the card finds its edges' lines on the stripes,
// as strong as the card's own, and along its outline as much contrast as
// at the card: with no peak of contrast where the outline is drawn, no
// pose locks there, whichever stripes it sits on.
TEST(LockReportTest, OnAStripedFloorAPoseBesideTheCardDoesNotLock) {
  const Card c;
  // Black and white stripes 10 px wide, a white one from the card's left
  // border (x 257).
  cv::Mat floor(480, 640, CV_8U);
  for (int x = 0; x < floor.cols; ++x) floor.col(x).setTo((x + 3) % 20 < 10 ? 255 : 0);
  for (const int level : {128, 40}) {
    const cv::Mat image = cardImage(c.k, c.pose, floor, level);
    for (const double px : {-10.0, -20.0, -30.0, 24.0}) {
      SCOPED_TRACE("card " + std::to_string(level) + ", " + std::to_string(px) + " px");
      Pose off = c.pose;
      off.translation.x += px * 5.0 / c.k.fx;
      const FrameVerdict v = judgeFrame(image, c.m, c.k, off);
      EXPECT_FALSE(v.locked) << v.support.percent() << "%, outline " << v.outline.drawn << " drawn, "
                             << v.outline.moved << " at " << v.outline.movedByPx << " px";
    }
  }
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

// The low-texture parts turned through the middle of the clip: the tall
// part's left outline, weak against the floor, runs some 10 px beside the
// fold between two of its faces, whose shading makes a far stronger line.
// That line is the model's own crease, drawn there by the pose: the truth
// locks, as do the triangulated mesh's, while the truth turned 3 degrees
// about the line of sight does not.
TEST(LockReportTest, AFoldBesideAWeakOutlineKeepsTheTruthLocked) {
  if (!truthDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions o;
  o.scene = TruthScene::LowTextureParts;
  o.frames = 100;
  o.rotationDeg = 60.0;
  const TruthClip clip = renderTruthClip(o);
  const glm::dvec3 centre = boxCentre(clip.mesh);
  for (const auto& [meshName, mesh] : polygonsAndTriangles(clip.mesh)) {
    SCOPED_TRACE(meshName);
    for (std::size_t i = 32; i <= 42; i += 2) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const FrameVerdict v = judgeFrame(clip.frames[i], mesh, clip.intrinsics, clip.poses[i]);
      EXPECT_TRUE(v.locked) << v.why();
      const FrameVerdict turned =
          judgeFrame(clip.frames[i], mesh, clip.intrinsics, turnedAbout(clip.poses[i], centre, {0.0, 0.0, 1.0}, 3.0));
      EXPECT_FALSE(turned.locked);
    }
  }
}

// A closed surface as a modelling tool exports it, written as OBJ into
// `path`: `rows` x `cols` points (row-major), each grid cell cut into two
// triangles, the columns closed round and the rows too when `closedRows`;
// triangles of no area (at a pole) left out, the others counter-clockwise
// seen from outside: away from `inside(i)`, a point inside the surface
// near point i.
void writeGridObj(const std::string& path, const std::vector<glm::dvec3>& points, int rows, int cols,
                  bool closedRows, const std::function<glm::dvec3(int)>& inside) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  for (const glm::dvec3& p : points) std::fprintf(f, "v %.9f %.9f %.9f\n", p.x, p.y, p.z);
  const auto at = [&](int r, int c) { return (r % rows) * cols + (c % cols); };
  const auto triangle = [&](int a, int b, int c) {
    const glm::dvec3 n = glm::cross(points[std::size_t(b)] - points[std::size_t(a)],
                                    points[std::size_t(c)] - points[std::size_t(a)]);
    if (glm::length(n) < 1e-12) return;
    if (glm::dot(n, points[std::size_t(a)] - inside(a)) < 0.0) std::swap(b, c);
    std::fprintf(f, "f %d %d %d\n", a + 1, b + 1, c + 1);
  };
  for (int r = 0; r < (closedRows ? rows : rows - 1); ++r)
    for (int c = 0; c < cols; ++c) {
      triangle(at(r, c), at(r + 1, c), at(r + 1, c + 1));
      triangle(at(r, c), at(r + 1, c + 1), at(r, c + 1));
    }
  std::fclose(f);
}

// A sphere of radius 1: `segments` around, `rings` from pole to pole.
void writeSphereObj(const std::string& path, int segments, int rings) {
  std::vector<glm::dvec3> points;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const double theta = M_PI * r / rings, phi = 2.0 * M_PI * s / segments;
      points.emplace_back(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
    }
  writeGridObj(path, points, rings + 1, segments, false, [](int) { return glm::dvec3(0.0); });
}

// A torus of tube radius 0.4 about a ring of radius 1, `around` segments
// along the ring and `across` round the tube, its axis tilted 60 degrees
// from the image's vertical towards the camera: the hole shows, and the
// near side of the ring hides stretches of the far side's outline.
void writeTorusObj(const std::string& path, int around, int across) {
  const double tilt = 60.0 * M_PI / 180.0;
  const auto tilted = [&](const glm::dvec3& p) {
    return glm::dvec3(p.x, std::cos(tilt) * p.y - std::sin(tilt) * p.z,
                      std::sin(tilt) * p.y + std::cos(tilt) * p.z);
  };
  std::vector<glm::dvec3> points, ring;  // ring: the tube's centre line by each point
  for (int a = 0; a < around; ++a)
    for (int b = 0; b < across; ++b) {
      const double u = 2.0 * M_PI * a / around, v = 2.0 * M_PI * b / across;
      points.push_back(tilted({(1.0 + 0.4 * std::cos(v)) * std::cos(u), 0.4 * std::sin(v),
                               (1.0 + 0.4 * std::cos(v)) * std::sin(u)}));
      ring.push_back(tilted({std::cos(u), 0.0, std::sin(u)}));
    }
  writeGridObj(path, points, around, across, true, [&](int i) { return ring[std::size_t(i)]; });
}

// Curved objects tessellated finely, rendered with their truth: a textured
// sphere of about 3,000 triangles, whose drawn outline is a chain of short
// edges (most under 8 px) and whose faces meet at under 8 degrees, and a
// torus of about 3,000, whose near side hides parts of its own outline,
// and a character of about 3,700 (when assimp-testmodels is installed).
// The truth and poses drawn within 2 px of it lock (at least 95%), poses
// drawn 8 px or more beside it do not.
TEST(LockReportTest, ATessellatedCurvedMeshLocksAtItsTruthOnly) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  // Each mesh's file, written when it is ours; "" when it is not installed.
  const struct {
    const char* name;
    std::function<std::string()> path;
  } meshes[] = {
      {"sphere",
       [] {
         const std::string path = scratch() + "/sphere.obj";
         writeSphereObj(path, 48, 32);
         return path;
       }},
      {"torus",
       [] {
         const std::string path = scratch() + "/torus.obj";
         writeTorusObj(path, 64, 24);
         return path;
       }},
      // assimp-testmodels' character, 3,732 triangles of a smooth body.
      {"wuson",
       [] {
         const std::string path = "/usr/share/assimp/models/OBJ/WusonOBJ.obj";
         return fs::exists(path) ? path : std::string();
       }},
  };
  for (const auto& m : meshes) {
    SCOPED_TRACE(m.name);
    const std::string path = m.path();
    if (path.empty()) continue;
    TruthClipOptions o;
    o.mesh = path;
    o.frames = 6;
    const TruthClip clip = renderTruthClip(o);
    ASSERT_GT(clip.mesh.faces.size(), 2900u);
    test::Rng rng(23);
    int near = 0, nearLocked = 0, far = 0, farLocked = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      // Moved across the line of sight by `px` pixels at the object's centre.
      const auto beside = [&](double px) {
        const double angle = 2.0 * M_PI * rng.uniform();
        Pose p = truth;
        p.translation += glm::dvec3(std::cos(angle), std::sin(angle), 0.0) * (px * truth.translation.z / clip.intrinsics.fx);
        return p;
      };
      for (int d = 0; d < 20; ++d) {
        const bool close = d % 2 == 0;
        const Pose p = d == 0 ? truth : close ? beside(2.0 * rng.uniform()) : beside(8.0 + 12.0 * rng.uniform());
        const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p);
        (close ? near : far) += 1;
        (close ? nearLocked : farLocked) += v.locked;
        if (d == 0) {
          EXPECT_TRUE(v.locked) << "truth: " << v.why() << ", support " << v.support.percent() << "%";
        }
        if (!close) {
          EXPECT_FALSE(v.locked) << "drawn " << d << ": support " << v.support.percent() << "%";
        }
      }
    }
    std::printf("%s: %d of %d drawn within 2 px locked, %d of %d drawn 8 px or more beside\n", m.name,
                nearLocked, near, farLocked, far);
    EXPECT_GE(double(nearLocked), 0.95 * near) << nearLocked << " of " << near;
    EXPECT_EQ(farLocked, 0) << "of " << far;
  }
}

// The textured truth clip of `mesh`, written as the OBJ file `name` in
// the scratch folder: `frames` frames at 640 x 480.
TruthClip truthClipOf(const PolyMesh& mesh, const std::string& name, int frames) {
  TruthClipOptions o;
  o.mesh = scratch() + "/" + name;
  EXPECT_TRUE(writeObj(mesh, o.mesh)) << o.mesh;
  o.frames = frames;
  return renderTruthClip(o);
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

// assimp-testmodels' thin, articulated figure (Collada human.zae) and
// spider: turned 10 and 15 degrees off the truth about four axes, a pose
// can draw half its outline on the figure while a leg or an arm lies a
// few pixels beside it. No pose whose outline lies on average more than
// 2 px from the figure's (outlineDistancePx, a measure of its own) is
// locked; the truth is, but on a few of the spider's frames, whose legs'
// shading makes a stretch of an outline look beside itself. (The human
// turned 15 degrees about the camera's x axis on frame 0, 2.4 px off,
// shows only two stretches beside, apart on its outline and shifted alike.)
TEST(LockReportTest, AnArticulatedFiguresPoseBesideItIsNotLocked) {
  const std::string models = "/usr/share/assimp/models/";
  const struct {
    const char* name;
    std::string path;
    int truthLockedAtLeast;  // of the frames judged
  } figures[] = {{"human", models + "Collada/human.zae", 3}, {"spider", models + "OBJ/spider.obj", 2}};
  for (const auto& figure : figures) {
    SCOPED_TRACE(figure.name);
    if (!fs::exists(figure.path) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
    TruthClipOptions o;
    o.mesh = figure.path;
    o.frames = 30;
    const TruthClip clip = renderTruthClip(o);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int truthLocked = 0, judged = 0, farLocked = 0, far = 0;
    for (const std::size_t i : {std::size_t(0), std::size_t(10), std::size_t(20)}) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      truthLocked += judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, truth).locked;
      ++judged;
      for (const double degrees : {10.0, 15.0})
        for (const glm::dvec3& axis : {glm::dvec3(1.0, -1.0, 0.5), glm::dvec3(0.0, 0.0, 1.0),
                                       glm::dvec3(1.0, 0.0, 0.0), glm::dvec3(0.0, 1.0, 0.0)}) {
          const Pose off = turnedAbout(truth, centre, axis, degrees);
          const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, off, truth, 640, 480);
          if (apart <= 2.0) continue;
          ++far;
          const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, off);
          farLocked += v.locked;
          EXPECT_FALSE(v.locked) << degrees << " degrees about (" << axis.x << ", " << axis.y << ", " << axis.z
                                 << "): outline " << apart << " px off, support " << v.support.percent() << "%";
        }
    }
    if (std::string(figure.name) == "human") {
      // The pose the edge refinement once found from 15 degrees off about
      // (1, -1, 0.5) on frame 0: 25.7 degrees off, a leg drawn across the
      // body, the outline 3.5 px off on average.
      Pose across;
      across.translation = {-0.0605603419, -0.866591752, 4.03159571};
      across.rotation = {0.295374613, -1.02571082, 0.0427349813};
      const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, across, clip.poses[0], 640, 480);
      EXPECT_GT(apart, 3.0);
      const FrameVerdict v = judgeFrame(clip.frames[0], clip.mesh, clip.intrinsics, across);
      EXPECT_FALSE(v.locked) << "a leg across the body: support " << v.support.percent() << "%";
    }
    if (std::string(figure.name) == "spider") {
      // The pose the engine program tracked on frame 10 from the truth
      // turned 10 degrees about the camera's x axis, by features alone: 10.3
      // degrees off, its outline 2.3 px off on average, its abdomen drawn
      // several pixels beside the image's while the legs lie within a pixel
      // or two of theirs (edge support 77%). The outline's contrast rises
      // moved half a step and again a whole step towards the abdomen, by
      // less than the grid's margins ask: it was locked.
      Pose tracked;
      tracked.translation = {-1.0207361, -12.3482151, 567.300232};
      tracked.rotation = {0.679672235, -0.303581795, -0.0251501855};
      const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, tracked, clip.poses[10], 640, 480);
      EXPECT_GT(apart, 2.0);
      const FrameVerdict v = judgeFrame(clip.frames[10], clip.mesh, clip.intrinsics, tracked);
      EXPECT_FALSE(v.locked) << "the abdomen beside the image's: support " << v.support.percent() << "%";
      EXPECT_TRUE(v.outline.beside()) << v.why();
    }
    std::printf("%s: %d of %d truth poses locked, %d of %d poses drawn more than 2 px off\n", figure.name,
                truthLocked, judged, farLocked, far);
    EXPECT_GE(truthLocked, figure.truthLockedAtLeast);
    EXPECT_GT(far, 10);
  }
}

// assimp-testmodels' LWO scene of a box, a dome with a thin fin, a sphere
// and an ellipsoid (1,735 faces): the fin's rim draws two outlines a
// fraction of a pixel apart, along one image line. Counted once, the scene
// locks at its truth on at least 28 of its clip's 30 frames (counted twice,
// the support of the first frames fell to about 50%).
TEST(LockReportTest, AThinRimsTwoOutlinesCountOnce) {
  const std::string path = "/usr/share/assimp/models/LWO/LWO2/UglyVertexColors.lwo";
  if (!fs::exists(path) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions o;
  o.mesh = path;
  o.frames = 30;
  const TruthClip clip = renderTruthClip(o);
  int locked = 0;
  for (std::size_t i = 0; i < clip.frames.size(); ++i)
    locked += judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, clip.poses[i]).locked;
  std::printf("LWO scene: %d of 30 truth poses locked\n", locked);
  EXPECT_GE(locked, 28);
}

// The Stanford bunny as scanned (holes in its base), and a closed rock.
constexpr const char* kBunnyPath = "/usr/share/doc/opencv-doc/examples/viz/data/bunny.ply";
constexpr const char* kRockPath = "/usr/share/assimp/models/3DS/fels.3ds";

// The truth moved across the line of sight by `px` pixels at the object's
// centre, in the direction of `angle` (radians).
Pose movedAcross(const Pose& truth, const Intrinsics& k, double px, double angle) {
  Pose p = truth;
  p.translation += glm::dvec3(std::cos(angle), std::sin(angle), 0.0) * (px * truth.translation.z / k.fx);
  return p;
}

// Three copies of a part side by side, 1.7 times its box's diagonal apart:
// in the truth clip each is drawn some 40-60 px across, in all some 200 px.
// Each shows its outline whole, as a large part does, though its curves
// turn within a few pixels: the truth locks (5 of 6 frames at least; it
// once locked none, too little of the edges judged), and poses that draw
// the outer parts a few pixels off (turned 5 degrees about the line of
// sight: some 7 px, about 3.5 px on average) or all of them (moved 6 px across
// it) do not.
TEST(LockReportTest, SmallPartsFarApartLockAtTheirTruthOnly) {
  for (const char* part : {kBunnyPath, kRockPath}) {
    SCOPED_TRACE(part);
    if (!fs::exists(part) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc or assimp-testmodels missing";
    const PolyMesh one = loadPolyMesh(part);
    glm::dvec3 lo(1e300), hi(-1e300);
    for (const glm::dvec3& p : one.points) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
    const double apart = 1.7 * glm::length(hi - lo);
    PolyMesh three;
    for (int c = -1; c <= 1; ++c) {
      const std::uint32_t first = std::uint32_t(three.points.size());
      for (const glm::dvec3& p : one.points) three.points.push_back(p + glm::dvec3(apart * c, 0.0, 0.0));
      for (std::vector<std::uint32_t> f : one.faces) {
        for (std::uint32_t& i : f) i += first;
        three.faces.push_back(std::move(f));
      }
    }
    const TruthClip clip = truthClipOf(three, "three_parts.obj", 6);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    int truthLocked = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Pose& truth = clip.poses[i];
      const auto judged = [&](const Pose& p) { return judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p); };
      const FrameVerdict atTruth = judged(truth);
      EXPECT_FALSE(atTruth.fewSamples) << atTruth.support.samples << " samples";
      truthLocked += atTruth.locked;
      for (const double degrees : {5.0, -5.0}) {
        const FrameVerdict v = judged(turnedAbout(truth, centre, {0.0, 0.0, 1.0}, degrees));
        EXPECT_FALSE(v.locked) << degrees << " degrees about the line of sight: support " << v.support.percent()
                               << "%";
      }
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict v = judged(movedAcross(truth, clip.intrinsics, 6.0, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(v.locked) << "moved 6 px: support " << v.support.percent() << "%";
      }
    }
    std::printf("three small parts (%s): %d of %zu truth poses locked\n", part, truthLocked, clip.frames.size());
    EXPECT_GE(truthLocked, 5);
  }
}

// A terrain patch (an open surface, drawn on both sides) printed with the
// baboon photograph, whose grey near the patch's border is much the
// background's: the border is faint, and the print's strong lines a few
// pixels inside it once looked to three stretches of the outline like
// their line drawn beside them (frames 3, 5, 6 and 23 of 25 were refused
// at the truth). The print varies along a stretch where the background
// does not, on both sides of such a line: the truth locks on every frame,
// written either way round, while poses moved 6 px across the line of
// sight or turned 5 degrees about it do not.
TEST(LockReportTest, APrintsLinesInsideAFaintBorderKeepTheTruthLocked) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  for (const auto& [name, terrain] : {std::pair{"as written", terrainPatch(8)},
                                      std::pair{"turned round", turnedRound(terrainPatch(8))}}) {
    SCOPED_TRACE(name);
    const TruthClip clip = truthClipOf(terrain, "printed_terrain.obj", 25);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const auto judged = [&](const Pose& p) { return judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, p); };
      const FrameVerdict atTruth = judged(clip.poses[i]);
      EXPECT_TRUE(atTruth.locked) << atTruth.why();
      if (i % 4 != 0) continue;
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict v = judged(movedAcross(clip.poses[i], clip.intrinsics, 6.0, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(v.locked) << "moved 6 px: support " << v.support.percent() << "%";
      }
      for (const double degrees : {5.0, -5.0}) {
        const FrameVerdict v = judged(turnedAbout(clip.poses[i], centre, {0.0, 0.0, 1.0}, degrees));
        EXPECT_FALSE(v.locked) << degrees << " degrees about the line of sight: support " << v.support.percent()
                               << "%";
      }
    }
  }
}

// The bunny's truth clip at 320 x 240 and at 1280 x 960: the verdict's
// lengths follow the frame's size, its outline's stretches too, so that the
// truth locks on every frame at either size (at 320 x 240 stretches drawn
// in whole pixels of the frame, twice those at 640 x 480, once showed
// their line beside them on some frames), while poses moved 6 px across
// the line of sight (at 640 x 480, scaled with the frame) do not.
TEST(LockReportTest, TheTruthLocksOnSmallAndLargeFramesAlike) {
  if (!fs::exists(kBunnyPath) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const struct {
    int width, height, frames;
  } sizes[] = {{320, 240, 25}, {1280, 960, 4}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    TruthClipOptions o;
    o.mesh = kBunnyPath;
    o.width = size.width;
    o.height = size.height;
    o.frames = size.frames;
    const TruthClip clip = renderTruthClip(o);
    const double moved = lockThreshold(size.width, size.height, 6.0);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const FrameVerdict v = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics, clip.poses[i]);
      EXPECT_TRUE(v.locked) << v.why();
      if (i % 3 != 0) continue;
      for (int d = 0; d < 4; ++d) {
        const FrameVerdict w = judgeFrame(clip.frames[i], clip.mesh, clip.intrinsics,
                                          movedAcross(clip.poses[i], clip.intrinsics, moved, M_PI / 2.0 * d + 0.3));
        EXPECT_FALSE(w.locked) << "moved " << moved << " px: support " << w.support.percent() << "%";
      }
    }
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
