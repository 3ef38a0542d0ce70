// The edge support: each drawn edge aligned on its image line, displaced
// beside it or unseen; pieces cut at corners and not at a tessellated
// outline's zigzag; a thin rim's two outlines along one image line counted
// once.
#include "tools/track/lock_report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"
#include "tests/tools/track/lock/lock_test_support.h"
#include "tests/tools/track/support/scratch.h"
#include "tools/track/truth_clip.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace ot::track
