// The clip with known truth: its rendering agrees with its truth, its files
// read back, bad truth files are refused, and the tracking job follows it.
#include "tools/track/truth_clip.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/camera_readers.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_run.h"
#include "tests/tools/track/support/open_surfaces.h"
#include "tests/tools/track/support/scratch.h"
#include "tests/tools/track/support/tessellations.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

bool dataInstalled() {
  return fs::exists(kTruthMeshPath) && fs::exists(kTruthTexturePath);
}

TruthClipOptions smallClip(int frames, double rotationDeg) {
  TruthClipOptions o;
  o.width = 320;
  o.height = 240;
  o.frames = frames;
  o.rotationDeg = rotationDeg;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The object's area at the truth pose: front faces filled (pixel centres
// on whole numbers).
cv::Mat1b objectMask(const TruthClip& clip, const Pose& pose) {
  cv::Mat1b mask(clip.frames[0].size(), 0);
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  const Intrinsics& k = clip.intrinsics;
  for (const auto& face : clip.mesh.faces) {
    std::vector<cv::Point> polygon;
    for (const auto i : face) {
      const glm::dvec3 c = r * clip.mesh.points[i] + pose.translation;
      // 8 fractional bits for sub-pixel corners.
      polygon.emplace_back(int(std::lround(256.0 * (k.fx * c.x / c.z + k.cx))),
                           int(std::lround(256.0 * (k.fy * c.y / c.z + k.cy))));
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, 255, cv::LINE_8, 8);
  }
  return mask;
}

// At the truth pose the object covers exactly its projected faces: every
// pixel more than a pixel outside them is the grey background (noise only),
// every pixel more than a pixel inside them is the photograph. A pose a
// pixel off at the silhouette breaks it.
TEST(TruthClipTest, RenderingAgreesWithTheTruth) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const TruthClip clip = renderTruthClip(smallClip(4, 60.0));
  ASSERT_EQ(clip.frames.size(), 4u);
  ASSERT_EQ(clip.poses.size(), 4u);
  EXPECT_EQ(clip.frames[0].size(), cv::Size(320, 240));
  EXPECT_EQ(clip.mesh.faces.size(), 6u) << "the box's quads stay quads";
  EXPECT_NEAR(rotationDifferenceDeg(clip.poses.front(), clip.poses.back()), 60.0, 1e-6);
  const auto backgroundOutside = [&](std::size_t i, const Pose& pose) {
    cv::Mat1b outside;
    cv::dilate(objectMask(clip, pose), outside, cv::Mat(), cv::Point(-1, -1), 1);
    outside = 255 - outside;
    cv::Mat1b off;
    cv::absdiff(clip.frames[i], cv::Scalar(128), off);
    return cv::countNonZero((off > 8) & outside);
  };
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backgroundOutside(i, clip.poses[i]), 0);
    cv::Mat1b inside;
    cv::erode(objectMask(clip, clip.poses[i]), inside, cv::Mat(), cv::Point(-1, -1), 1);
    cv::Mat1b off;
    cv::absdiff(clip.frames[i], cv::Scalar(128), off);
    EXPECT_GT(cv::countNonZero((off > 8) & inside), cv::countNonZero(inside) / 2);
    Pose moved = clip.poses[i];
    moved.translation.x += 2.0 / clip.intrinsics.fx * moved.translation.z;  // 2 px
    EXPECT_GT(backgroundOutside(i, moved), 5);
  }
  // The noise is seeded.
  const TruthClip again = renderTruthClip(smallClip(4, 60.0));
  EXPECT_EQ(cv::norm(clip.frames[2], again.frames[2], cv::NORM_INF), 0.0);
  TruthClipOptions other = smallClip(4, 60.0);
  other.seed = 2;
  EXPECT_GT(cv::norm(clip.frames[2], renderTruthClip(other).frames[2], cv::NORM_INF), 0.0);
}

// Surfaces without a closed inside are drawn on both sides, whichever way
// their faces were written: a quad, a terrain patch, and a cup the way up
// the clip's view looks into it and the other way, over a plain dark
// photograph, cover every pixel of their outline and nothing beside it.
// Before, a face turned away was left out: the quad written facing away
// was a blank clip, the cup lacked its inside or its outside.
TEST(TruthClipTest, AnOpenSurfaceIsDrawnOnBothSides) {
  const std::string dir = scratch() + "/truth_clip_open";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dark = dir + "/dark.png";
  ASSERT_TRUE(cv::imwrite(dark, cv::Mat1b(64, 64, std::uint8_t(40))));
  PolyMesh upsideDown = openCup(16);
  for (glm::dvec3& p : upsideDown.points) p = {p.x, -p.y, -p.z};  // half a turn about x
  const std::pair<const char*, PolyMesh> surfaces[] = {
      {"quad", unitQuad()}, {"terrain", terrainPatch(8)}, {"cup", openCup(16)}, {"cup upside down", upsideDown}};
  for (const auto& [name, surface] : surfaces)
    for (const bool turned : {false, true}) {
      SCOPED_TRACE(std::string(name) + (turned ? ", turned round" : ", as written"));
      const std::string path = dir + "/" + name + (turned ? "_turned" : "") + ".obj";
      ASSERT_TRUE(writeObj(turned ? turnedRound(surface) : surface, path));
      TruthClipOptions o = smallClip(2, 10.0);
      o.mesh = path;
      o.texture = dark;
      const TruthClip clip = renderTruthClip(o);
      for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        SCOPED_TRACE(i);
        cv::Mat1b inside, outside;
        cv::erode(objectMask(clip, clip.poses[i]), inside, cv::Mat(), cv::Point(-1, -1), 1);
        cv::dilate(objectMask(clip, clip.poses[i]), outside, cv::Mat(), cv::Point(-1, -1), 1);
        outside = 255 - outside;
        ASSERT_GT(cv::countNonZero(inside), 1000);
        // The surface: 40 shaded by 0.35 to 1, the background 128, noise 1.5.
        EXPECT_EQ(cv::countNonZero((clip.frames[i] > 70) & inside), 0) << "background inside";
        EXPECT_EQ(cv::countNonZero((clip.frames[i] < 110) & outside), 0) << "surface outside";
      }
    }
}

bool partsInstalled() {
  for (const char* p : kPartsMeshPaths)
    if (!fs::exists(p)) return false;
  return fs::exists(kPartsFloorPath) && fs::exists(kTruthTexturePath);
}

// Gradient magnitude, grey levels per pixel.
cv::Mat1f gradient(const cv::Mat& grey) {
  cv::Mat1f gx, gy, m;
  cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 1.0 / 8.0);
  cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 1.0 / 8.0);
  cv::magnitude(gx, gy, m);
  return m;
}

double percentileOf(const cv::Mat1f& values, const cv::Mat1b& where, double q) {
  std::vector<double> v;
  for (int y = 0; y < values.rows; ++y)
    for (int x = 0; x < values.cols; ++x)
      if (where(y, x)) v.push_back(values(y, x));
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::size_t(q * double(v.size() - 1))];
}

// The low-texture scene: three parts with their faces turned outwards, and
// an image whose strong gradients are the parts' edges: flat faces and a
// blurred floor between them, the silhouette where the truth puts it.
TEST(TruthClipTest, LowTextureScenePutsItsGradientsOnTheEdges) {
  if (!partsInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions o = smallClip(3, 30.0);
  o.scene = TruthScene::LowTextureParts;
  const TruthClip clip = renderTruthClip(o);
  ASSERT_EQ(clip.mesh.faces.size(), 18u);
  for (std::size_t part = 0; part < 3; ++part) {
    glm::dvec3 centre(0.0);
    for (std::size_t i = 0; i < 8; ++i) centre += clip.mesh.points[8 * part + i] / 8.0;
    for (std::size_t f = 6 * part; f < 6 * part + 6; ++f) {
      SCOPED_TRACE(f);
      const auto& face = clip.mesh.faces[f];
      ASSERT_EQ(face.size(), 4u);
      const glm::dvec3& a = clip.mesh.points[face[0]];
      const glm::dvec3 n = glm::cross(clip.mesh.points[face[1]] - a, clip.mesh.points[face[2]] - a);
      EXPECT_GT(glm::dot(n, a - centre), 0.0) << "face turned inwards";
    }
  }
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Mat1f g = gradient(clip.frames[i]);
    // Every projected face edge, 2 px wide either side.
    cv::Mat1b edges(g.size(), 0);
    const glm::dmat3 r = rotationMatrix(clip.poses[i].rotation);
    const Intrinsics& k = clip.intrinsics;
    for (const auto& face : clip.mesh.faces) {
      std::vector<cv::Point> polygon;
      for (const auto v : face) {
        const glm::dvec3 c = r * clip.mesh.points[v] + clip.poses[i].translation;
        polygon.emplace_back(int(std::lround(k.fx * c.x / c.z + k.cx)), int(std::lround(k.fy * c.y / c.z + k.cy)));
      }
      cv::polylines(edges, std::vector<std::vector<cv::Point>>{polygon}, true, 255, 5);
    }
    const cv::Mat1b object = objectMask(clip, clip.poses[i]);
    cv::Mat1b silhouette;
    cv::morphologyEx(object, silhouette, cv::MORPH_GRADIENT, cv::Mat());
    const cv::Mat1b away = edges == 0;
    // Weak texture on the faces and a blurred floor: away from the edges
    // the gradient is the noise's.
    EXPECT_LT(percentileOf(g, away & object, 0.95), 3.0);
    EXPECT_LT(percentileOf(g, away & (object == 0), 0.95), 3.0);
    EXPECT_GT(percentileOf(g, silhouette, 0.5), 6.0);
    // A pose 3 px off puts the silhouette beside the image's edges.
    Pose moved = clip.poses[i];
    moved.translation.x += 3.0 / k.fx * moved.translation.z;
    cv::Mat1b off;
    cv::morphologyEx(objectMask(clip, moved), off, cv::MORPH_GRADIENT, cv::Mat());
    EXPECT_LT(percentileOf(g, off, 0.5), 0.6 * percentileOf(g, silhouette, 0.5));
  }
}

// The plane scene: one quad of the photograph's aspect, facing the camera
// halfway through its turn, the photograph's detail inside it and only the
// blurred floor outside.
TEST(TruthClipTest, PlaneSceneCarriesThePhotographOnAQuad) {
  if (!fs::exists(kPlaneTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  TruthClipOptions o = smallClip(3, 40.0);
  o.scene = TruthScene::TexturedPlane;
  const TruthClip clip = renderTruthClip(o);
  ASSERT_EQ(clip.mesh.faces.size(), 1u);
  ASSERT_EQ(clip.mesh.points.size(), 4u);
  const cv::Mat photo = cv::imread(kPlaneTexturePath, cv::IMREAD_GRAYSCALE);
  const glm::dvec3 size = clip.mesh.points[2] - clip.mesh.points[0];
  EXPECT_NEAR(std::fabs(size.x / size.y), double(photo.cols) / photo.rows, 1e-9);
  EXPECT_NEAR(rotationDifferenceDeg(clip.poses.front(), clip.poses.back()), 40.0, 1e-6);
  // Halfway, only the 15-degree tilt is left between the quad's normal
  // (-z in its own frame) and the line of sight.
  const glm::dvec3 normal = rotationMatrix(clip.poses[1].rotation) * glm::dvec3(0.0, 0.0, -1.0);
  EXPECT_NEAR(std::acos(-normal.z) * 180.0 / M_PI, 15.0, 1.0);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Mat1f g = gradient(clip.frames[i]);
    cv::Mat1b inside, outside;
    cv::erode(objectMask(clip, clip.poses[i]), inside, cv::Mat(), cv::Point(-1, -1), 2);
    cv::dilate(objectMask(clip, clip.poses[i]), outside, cv::Mat(), cv::Point(-1, -1), 3);
    outside = 255 - outside;
    EXPECT_GT(percentileOf(g, inside, 0.75), 3.0 * percentileOf(g, outside, 0.75));
  }
}

// Poses off the truth by a known angle: each truth pose turned about the
// object's centre, which stays where the truth puts it; the list reads
// back as truth.
TEST(TruthClipTest, PosesOffTruthTurnAboutTheObjectsCentre) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const TruthClip clip = renderTruthClip(smallClip(3, 30.0));
  const glm::dvec3 centre = boxCentre(clip.mesh);
  for (const glm::dvec3& axis : {glm::dvec3(0, 0, 1), glm::dvec3(1, 1, 0)}) {
    const std::vector<Pose> off = posesOffTruth(clip, 3.0, axis);
    ASSERT_EQ(off.size(), clip.poses.size());
    for (std::size_t i = 0; i < off.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(rotationDifferenceDeg(clip.poses[i], off[i]), 3.0, 1e-9);
      const glm::dvec3 was =
          rotationMatrix(clip.poses[i].rotation) * centre + clip.poses[i].translation;
      const glm::dvec3 is = rotationMatrix(off[i].rotation) * centre + off[i].translation;
      EXPECT_LT(glm::length(is - was), 1e-12);
      // The turn's axis is the camera's: the relative rotation's vector.
      const glm::dmat3 d = rotationMatrix(off[i].rotation) *
                           glm::transpose(rotationMatrix(clip.poses[i].rotation));
      EXPECT_LT(glm::length(glm::normalize(rotationVector(d)) - glm::normalize(axis)), 1e-9);
    }
    const std::string path = scratch() + "/off_truth.csv";
    writePoses(off, path);
    const auto back = readTruth(path);
    ASSERT_EQ(back.size(), off.size());
    EXPECT_LT(rotationDifferenceDeg(back[2].second, off[2]), 1e-6);
    EXPECT_EQ(back[2].first, 2);
  }
}

TEST(TruthClipTest, FilesReadBack) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const TruthClip clip = renderTruthClip(smallClip(3, 30.0));
  const std::string dir = scratch() + "/truth_clip_files";
  fs::remove_all(dir);
  writeTruthClip(clip, dir);
  for (const char* f : {"frame0000.png", "frame0002.png", "truth.csv", "start.pos", "mesh.cao",
                        "camera.xml"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::exists(dir + "/" + f));
  }
  const auto truth = readTruth(dir + "/truth.csv");
  ASSERT_EQ(truth.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(truth[i].first, int(i));
    EXPECT_LT(rotationDifferenceDeg(truth[i].second, clip.poses[i]), 1e-7);
    EXPECT_LT(translationDifference(truth[i].second, clip.poses[i]), 1e-9);
  }
  EXPECT_LT(translationDifference(readPos(dir + "/start.pos"), clip.poses[0]), 1e-9);
  const PolyMesh mesh = readCao(dir + "/mesh.cao");
  EXPECT_EQ(mesh.faces, clip.mesh.faces);
  ASSERT_EQ(mesh.points.size(), clip.mesh.points.size());
  for (std::size_t i = 0; i < mesh.points.size(); ++i)
    EXPECT_EQ(mesh.points[i], clip.mesh.points[i]);
  const Intrinsics k = readVispCameraXml(dir + "/camera.xml");
  EXPECT_DOUBLE_EQ(k.fx, clip.intrinsics.fx);
  EXPECT_DOUBLE_EQ(k.fy, clip.intrinsics.fy);
  EXPECT_DOUBLE_EQ(k.cx, clip.intrinsics.cx);
  EXPECT_DOUBLE_EQ(k.cy, clip.intrinsics.cy);
}

TEST(TruthClipTest, BadTruthFilesThrow) {
  const std::string dir = scratch() + "/truth_clip_bad";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"header only", "frame,tx,ty,tz,rx,ry,rz\n"},
      {"short line", "0,1,2,3,4,5\n"},
      {"long line", "0,1,2,3,4,5,6,7\n"},
      {"word", "0,1,2,x,4,5,6\n"},
      {"NaN", "0,1,2,nan,4,5,6\n"},
      {"infinity", "0,1,2,3,inf,5,6\n"},
      {"fractional frame", "0.5,1,2,3,4,5,6\n"},
      {"huge frame", "1e12,1,2,3,4,5,6\n"},
      {"header in the middle", "0,1,2,3,4,5,6\nframe,tx,ty,tz,rx,ry,rz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/truth.csv";
    std::ofstream(path) << c.text;
    EXPECT_THROW(readTruth(path), InputError);
  }
  EXPECT_THROW(readTruth(dir + "/none.csv"), InputError);
}

TEST(TruthClipTest, BadRenderOptionsThrow) {
  const struct {
    const char* name;
    std::function<void(TruthClipOptions&)> spoil;
  } cases[] = {
      {"missing mesh", [](TruthClipOptions& o) { o.mesh = "/nonexistent/box.obj"; }},
      {"missing photograph", [](TruthClipOptions& o) { o.texture = "/nonexistent/baboon.jpg"; }},
      {"zero width", [](TruthClipOptions& o) { o.width = 0; }},
      {"hostile height", [](TruthClipOptions& o) { o.height = 1 << 30; }},
      {"one frame", [](TruthClipOptions& o) { o.frames = 1; }},
      {"NaN rotation", [](TruthClipOptions& o) { o.rotationDeg = NAN; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TruthClipOptions o = smallClip(2, 10.0);
    c.spoil(o);
    EXPECT_THROW(renderTruthClip(o), InputError);
  }
}

// Writes `clip` to dir/clip (dir emptied first) and the tracking job's
// options for it: its frames, camera, mesh, start pose and truth, output to
// dir/out, no overlays.
TrackOptions writeAndTrackOptions(const TruthClip& clip, const std::string& dir) {
  fs::remove_all(dir);
  writeTruthClip(clip, dir + "/clip");
  TrackOptions o;
  o.frames = dir + "/clip/frame%04d.png";
  o.intrinsics = readVispCameraXml(dir + "/clip/camera.xml");
  o.mesh = dir + "/clip/mesh.cao";
  o.start = readPos(dir + "/clip/start.pos");
  o.truth = dir + "/clip/truth.csv";
  o.outDir = dir + "/out";
  o.overlayEvery = 0;
  return o;
}

// A quad and a cup without its lid, each written either way round (the
// clip's view sees the quad from the side its faces turn away from in one
// of them), tracked from the truth's start: the start is in view and every
// frame tracked, frame 0 and nearly every other locked. Before, the quad
// seen from behind was refused ("no edge of a face turned to the camera").
TEST(TruthClipTest, AnOpenSurfaceTracksWhicheverWayItsFacesRun) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const std::string dir = scratch() + "/truth_clip_open_track";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, surface] : {std::pair{"quad", unitQuad()}, std::pair{"cup", openCup(24)}})
    for (const bool turned : {false, true}) {
      const std::string mesh = std::string(name) + (turned ? "_turned" : "");
      SCOPED_TRACE(mesh);
      ASSERT_TRUE(writeObj(turned ? turnedRound(surface) : surface, dir + "/" + mesh + ".obj"));
      TruthClipOptions c = smallClip(6, 10.0);
      c.mesh = dir + "/" + mesh + ".obj";
      TrackOptions o = writeAndTrackOptions(renderTruthClip(c), dir + "/" + mesh);
      o.printFrames = false;
      std::ostringstream log;
      const TrackSummary s = runTrack(o, log);
      ASSERT_EQ(s.rows.size(), 6u) << log.str();
      int locked = 0;
      for (const FrameRow& row : s.rows) {
        EXPECT_TRUE(row.status != RowStatus::Lost) << row.frame;
        locked += row.locked;
      }
      EXPECT_TRUE(s.rows[0].locked) << s.rows[0].notLockedWhy;
      EXPECT_GE(locked, 5) << log.str();
    }
}

// The tracking job on a small truth clip (8 frames of 320 x 240 turning by
// 10 degrees), with edge refinement: errors against the truth logged per
// frame and small.
TEST(TruthClipTest, TrackingFollowsTheTruth) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const TruthClip clip = renderTruthClip(smallClip(8, 10.0));
  const std::string dir = scratch() + "/truth_clip_track";
  TrackOptions o = writeAndTrackOptions(clip, dir);
  o.edgeRefine = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.framesTracked, 8);
  ASSERT_EQ(s.rotationErrorDeg.size(), 8u);
  ASSERT_EQ(s.translationError.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(s.rotationErrorDeg[i], 1.5);
    EXPECT_LT(s.translationError[i], 0.03);  // the box's side is 1
  }
  EXPECT_LT(median(s.rotationErrorDeg), 0.6);
  EXPECT_LT(median(s.translationError), 0.01);
  EXPECT_NE(log.str().find(" deg "), std::string::npos) << "errors in the frame lines";
  EXPECT_TRUE(fs::exists(o.outDir + "/error.png"));
}

// The refine between two keyframes on the same small clip: the first and
// last frames' poses given, both passes merged; the last row is the end
// keyframe and every frame follows the truth.
TEST(TruthClipTest, RefineBetweenTwoKeyframesFollowsTheTruth) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const TruthClip clip = renderTruthClip(smallClip(8, 10.0));
  const std::string dir = scratch() + "/truth_clip_refine";
  TrackOptions o = writeAndTrackOptions(clip, dir);
  o.endPose = readPos(dir + "/clip/end.pos");
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_FALSE(s.stopped);
  ASSERT_EQ(s.framesTracked, 8);
  EXPECT_NE(log.str().find("backward pass"), std::string::npos);
  EXPECT_LT(rotationDifferenceDeg(s.rows.back().pose, clip.poses.back()), 1e-3);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.rows[i].frame, int(i));
    EXPECT_LT(s.rotationErrorDeg[i], 1.0);
    EXPECT_LT(s.translationError[i], 0.03);
  }
  EXPECT_LT(median(s.rotationErrorDeg), 0.6);

  // An end pose behind the camera is bad input.
  o.endPose->translation.z = -1.0;
  o.outDir = dir + "/bad";
  EXPECT_THROW(runTrack(o, log), InputError);
  EXPECT_FALSE(fs::exists(o.outDir + "/track.csv"));
}

// A model three times the object's size, centred on it: the features
// track (lifted onto the big model's faces), but no image edge lies near
// the big model's edges over the plain background, so nothing confirms the
// poses: every frame after the first is lost, with the reason, and none is
// counted as tracked.
TEST(TruthClipTest, FramesWhoseModelEdgesMeetNoImageEdgeAreLost) {
  if (!dataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClip clip = renderTruthClip(smallClip(6, 10.0));
  glm::dvec3 centre(0.0);
  for (const glm::dvec3& p : clip.mesh.points) centre += p / double(clip.mesh.points.size());
  for (glm::dvec3& p : clip.mesh.points) p = centre + 3.0 * (p - centre);
  const std::string dir = scratch() + "/truth_clip_no_edges";
  TrackOptions o = writeAndTrackOptions(clip, dir);
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.rows.size(), 6u);
  EXPECT_EQ(s.framesTracked, 1);  // the first frame, the given keyframe
  for (std::size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.rows[i].status, RowStatus::Lost);
  }
  EXPECT_NE(log.str().find("is lost: no edge of the image lies within 20 px"), std::string::npos) << log.str();
  std::ifstream csv(o.outDir + "/track.csv");
  std::string line;
  int lost = 0;
  while (std::getline(csv, line)) lost += line.find(",lost,") != std::string::npos;
  EXPECT_EQ(lost, 5);
}

// The low-texture clip (100 frames of 640 x 480 turning by 60 degrees)
// tracked from a start 2 degrees and 2 % of its distance off the truth:
// with edge refinement every frame from frame 10 on is within 1 degree and
// 1 % of the truth; without it the start's error stays (the features'
// surface points come from the start pose).
TEST(TruthClipTest, RefinementPullsAStartOffOntoTheLowTextureClip) {
  if (!partsInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions c;
  c.scene = TruthScene::LowTextureParts;
  const TruthClip clip = renderTruthClip(c);
  const std::string dir = scratch() + "/truth_clip_parts_off";
  TrackOptions o = writeAndTrackOptions(clip, dir);
  o.printFrames = false;
  const double distance = glm::length(o.start.translation);
  const glm::dvec3 axis = glm::normalize(glm::dvec3(1.0, 1.0, 0.0)) * (2.0 * M_PI / 180.0);
  o.start.rotation = rotationVector(rotationMatrix(axis) * rotationMatrix(o.start.rotation));
  o.start.translation += glm::normalize(glm::dvec3(1.0, -1.0, 1.0)) * (0.02 * distance);
  ASSERT_NEAR(rotationDifferenceDeg(o.start, clip.poses[0]), 2.0, 1e-6);
  const auto worstFrom10 = [&](const TrackSummary& s) {
    double rotation = 0.0, translation = 0.0;
    for (std::size_t i = 10; i < s.rows.size(); ++i) {
      EXPECT_EQ(s.rows[i].status, RowStatus::Tracked) << i;
      rotation = std::max(rotation, s.rotationErrorDeg[i]);
      translation = std::max(translation, s.translationError[i] / glm::length(clip.poses[i].translation));
    }
    return std::pair{rotation, translation};
  };
  std::ostringstream log;
  o.edgeRefine = true;
  const TrackSummary refined = runTrack(o, log);
  ASSERT_EQ(refined.rows.size(), 100u);
  const auto [rotation, translation] = worstFrom10(refined);
  EXPECT_LT(rotation, 1.0);
  EXPECT_LT(translation, 0.01);

  o.edgeRefine = false;
  o.analysisFile = o.outDir + "/analysis.zip";
  o.outDir = dir + "/plain";
  const TrackSummary plain = runTrack(o, log);
  ASSERT_EQ(plain.rows.size(), 100u);
  EXPECT_GT(worstFrom10(plain).first, 1.0) << "without refinement the start's error stays";
}

}  // namespace
}  // namespace ot::track
