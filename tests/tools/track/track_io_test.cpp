// Readers, conventions, score and writers of the corvanta_track program.
#include "tools/track/track_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/occluders.h"
#include "core/geo/geo.h"
#include "tests/support/random.h"
#include "tests/tools/track/support/scratch.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = scratch() + "/track_io_" + name;
  std::ofstream(path) << text;
  return path;
}

const char* kCubeCao =
    "V1\n# points\n8\n0 0 0\n-0.084 0 0\n-0.084 0.084 0\n0 0.084 0\n0 0 0.084\n"
    "-0.084 0 0.084\n-0.084 0.084 0.084\n0 0.084 0.084\n0\n0\n6\n4 0 4 5 1\n4 1 5 6 2\n"
    "4 6 7 3 2\n4 3 7 4 0\n4 0 1 2 3\n4 7 6 5 4\n0\n0\n";

PolyMesh cube() { return readCao(writeTemp("cube.cao", kCubeCao)); }

Pose cubePose() {  // ViSP's cube.0.pos
  Pose p;
  p.translation = {0.02231950571, 0.1071368004, 0.5071128378};
  p.rotation = {2.100485509, 1.146812236, -0.4560126437};
  return p;
}

Intrinsics cubeIntrinsics() { return {547.7367575, 542.0744058, 338.7036994, 234.5083345}; }

TEST(TrackIoTest, ReadsTheCubeCao) {
  const PolyMesh m = cube();
  ASSERT_EQ(m.points.size(), 8u);
  ASSERT_EQ(m.faces.size(), 6u);
  EXPECT_DOUBLE_EQ(m.points[6].x, -0.084);
  EXPECT_DOUBLE_EQ(m.points[6].z, 0.084);
  EXPECT_EQ(m.faces[5], (std::vector<std::uint32_t>{7, 6, 5, 4}));
  // Every face's normal points out of the cube (its centre at -0.042, 0.042, 0.042).
  const glm::dvec3 centre(-0.042, 0.042, 0.042);
  for (const auto& f : m.faces) {
    const glm::dvec3 n = glm::cross(m.points[f[1]] - m.points[f[0]], m.points[f[2]] - m.points[f[0]]);
    EXPECT_GT(glm::dot(n, m.points[f[0]] - centre), 0.0);
  }
  const rg::Geo geo = toGeo(m);
  EXPECT_EQ(geo.pointsCount(), 8u);
}

TEST(TrackIoTest, ReadsTheInstalledViSPFiles) {
  if (!fs::exists(kMbt + "cube.cao")) GTEST_SKIP() << "visp-images-data missing";
  EXPECT_EQ(readCao(kMbt + "cube.cao").faces.size(), 6u);
  const Pose p = readPos(kMbt + "cube.0.pos");
  EXPECT_DOUBLE_EQ(p.translation.z, 0.5071128378);
  EXPECT_DOUBLE_EQ(p.rotation.x, 2.100485509);
  const Intrinsics k = readVispCameraXml(kMbt + "cube.xml");
  EXPECT_DOUBLE_EQ(k.fx, 547.7367575);
  EXPECT_DOUBLE_EQ(k.fy, 542.0744058);
  EXPECT_DOUBLE_EQ(k.cx, 338.7036994);
  EXPECT_DOUBLE_EQ(k.cy, 234.5083345);
}

TEST(TrackIoTest, DamagedCaoFilesThrow) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"wrong version", "V2\n1\n0 0 0\n0\n0\n0\n"},
      {"truncated points", "V1\n3\n0 0 0\n1 1\n"},
      {"text for a number", "V1\n1\n0 x 0\n0\n0\n0\n"},
      {"hostile count", "V1\n99999999999\n0 0 0\n"},
      {"negative count", "V1\n-1\n"},
      {"line index out of range", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n1\n0 5\n0\n1\n3 0 1 2\n"},
      {"face from lines that do not join",
       "V1\n4\n0 0 0\n1 0 0\n0 1 0\n5 5 5\n3\n0 1\n2 3\n2 0\n1\n3 0 1 2\n0\n"},
      {"two points on a line", "V1\n2\n0 0 0 1 1 1\n0\n0\n0\n"},
      {"text after a face", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2 extra\n"},
      {"load without quotes", "V1\nload(part.cao)\n0\n0\n0\n0\n"},
      {"load of a missing file", "V1\nload(\"missing.cao\")\n0\n0\n0\n0\n"},
      {"index out of range", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 3\n"},
      {"face of two points", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n1\n2 0 1\n"},
      {"no faces", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n0\n"},
      {"cylinder", "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2\n1\n0 1 0.1\n"},
      {"infinite", "V1\n3\n0 0 inf\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(readCao(writeTemp("bad.cao", c.text)), InputError);
  }
  EXPECT_THROW(readCao("/nonexistent/cube.cao"), InputError);
  EXPECT_THROW(loadPolyMesh("/nonexistent/mesh.obj"), InputError);
  EXPECT_THROW(loadPolyMesh(writeTemp("garbage.obj", "this is not a mesh\n")), InputError);
}

// The .cao files as ViSP writes them: part files loaded relative to the
// including file, labels and comments skipped, faces from 3D lines chained.
TEST(TrackIoTest, ReadsCaoPartsLabelsAndFacesFromLines) {
  const fs::path dir = fs::path(scratch()) / "cao_parts";
  fs::create_directories(dir / "parts");
  std::ofstream(dir / "parts" / "tri.cao")
      << "# a triangle\nV1\n3\n0 0 0 # corner\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2 name=tri\n0\n0\n";
  // A square from four 3D lines given in a mixed direction.
  std::ofstream(dir / "parts" / "square.cao")
      << "V1\nload(\"tri.cao\")\n4\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n4\n0 1 name=a\n2 1\n2 3\n3 0\n"
         "1\n4 0 1 2 3 name=square useLod=false\n0\n0\n0\n";
  std::ofstream(dir / "model.cao") << "#CAO\nV1\nload(\"parts/square.cao\")\r\nload(\"parts/tri.cao\")\n"
                                      "1\n5 5 5\n0\n0\n0\n0\n0\n";
  const PolyMesh m = readCao((dir / "model.cao").string());
  // tri.cao once (loaded twice), then the square's own points, then the model's.
  ASSERT_EQ(m.points.size(), 8u);
  ASSERT_EQ(m.faces.size(), 2u);
  EXPECT_EQ(m.faces[0], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(m.faces[1], (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_DOUBLE_EQ(m.points[7].x, 5.0);
}

TEST(TrackIoTest, CylindersAndCirclesAreRefusedNamingTheLine) {
  const std::string tri = "V1\n3\n0 0 0\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2\n";
  const struct {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"cylinder", tri + "# cylinders\n1\n0 1 0.1\n0\n", "line 11, has cylinders"},
      {"circle", tri + "0\n1\n0.1 0 1 2\n", "line 11, has circles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      readCao(writeTemp("curved.cao", c.text));
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  if (fs::exists(kMbt + "cube_and_cylinder.cao")) {
    EXPECT_THROW(readCao(kMbt + "cube_and_cylinder.cao"), InputError);
  }
}

// ViSP's castle: four part files, seven polygons, each part numbered on its own.
TEST(TrackIoTest, ReadsTheCastleWithItsParts) {
  const std::string castel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/chateau.cao";
  if (!fs::exists(castel)) GTEST_SKIP() << "visp-images-data missing";
  const PolyMesh m = readCao(castel);
  EXPECT_EQ(m.points.size(), 24u);
  ASSERT_EQ(m.faces.size(), 7u);
  EXPECT_EQ(m.faces[0].size(), 6u);  // the floor, loaded first
  EXPECT_DOUBLE_EQ(m.points[0].x, -0.14987);
  EXPECT_EQ(m.faces[1], (std::vector<std::uint32_t>{6, 7, 8, 9}));  // the tower's front
}

// A pose that shows nothing of the model in the frame is named as such.
TEST(TrackIoTest, PosesOutOfViewSayWhy) {
  const PolyMesh m = cube();
  const Intrinsics k = cubeIntrinsics();
  EXPECT_EQ(poseOutOfView(m, k, cubePose(), 640, 480), "");
  Pose beside = cubePose();
  beside.translation.x += 1.0;  // 1 m to the right at half a metre
  EXPECT_EQ(poseOutOfView(m, k, beside, 640, 480),
            "no edge of a face turned to the camera lies inside the image");
  Pose behind = cubePose();
  behind.translation.z = -0.5;
  EXPECT_EQ(poseOutOfView(m, k, behind, 640, 480), "the pose puts the model (partly) behind the camera");
  // The cube's near face fills the view with every corner outside: one edge
  // still crosses the image; moved on by half a face, none does.
  Pose close;
  close.translation = {0.0, -0.042, 0.03};
  const Intrinsics small{60.0, 60.0, 32.0, 24.0};
  EXPECT_EQ(poseOutOfView(m, small, close, 64, 48), "");
  close.translation.x = 0.042;
  EXPECT_EQ(poseOutOfView(m, small, close, 64, 48),
            "no edge of a face turned to the camera lies inside the image");
}

TEST(TrackIoTest, DamagedPoseAndCameraFilesThrow) {
  for (const char* text : {"", "1 2 3 4 5", "1 2 3 4 5 x", "1 2 3 nan 5 6", "1 2 3 4 5 6 7",
                           "1 2 3 4 5 6 x"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readPos(writeTemp("bad.pos", text)), InputError);
  }
  EXPECT_THROW(readPos("/nonexistent.pos"), InputError);
  for (const char* text : {"<conf></conf>", "<camera><px>1</px><py>1</py><u0>1</u0></camera>",
                           "<camera><px>a</px><py>1</py><u0>1</u0><v0>1</v0></camera>"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readVispCameraXml(writeTemp("bad.xml", text)), InputError);
  }
}

TEST(TrackIoTest, IntrinsicsOutOfRangeThrow) {
  const Intrinsics good = cubeIntrinsics();
  EXPECT_NO_THROW(checkIntrinsics(good, 640, 480));
  const struct {
    const char* name;
    Intrinsics k;
  } cases[] = {{"zero focal", {0, 500, 320, 240}},     {"negative fy", {500, -1, 320, 240}},
               {"huge focal", {1e9, 500, 320, 240}},   {"nan", {NAN, 500, 320, 240}},
               {"cx outside", {500, 500, -3, 240}},    {"cy outside", {500, 500, 320, 481}},
               {"inf cx", {500, 500, INFINITY, 240}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(checkIntrinsics(c.k, 640, 480), InputError);
  }
}

TEST(TrackIoTest, PoseBehindTheCameraThrows) {
  const PolyMesh m = cube();
  EXPECT_NO_THROW(checkInFront(m, cubePose()));
  Pose behind = cubePose();
  behind.translation.z = -0.5;
  EXPECT_THROW(checkInFront(m, behind), InputError);
  Pose through = cubePose();
  through.translation.z = 0.03;  // the cube straddles the camera's plane
  EXPECT_THROW(checkInFront(m, through), InputError);
  Pose nan = cubePose();
  nan.rotation.y = NAN;
  EXPECT_THROW(checkInFront(m, nan), InputError);
}

// The engine's model and projection put every point on the same pixel as
// the pinhole x = cx + fx X / Z, y = cy + fy Y / Z, with the rows flipped.
TEST(TrackIoTest, EngineConventionsMatchThePinhole) {
  test::Rng rng(7);
  const Intrinsics k = cubeIntrinsics();
  const int height = 480;
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    Pose pose;
    pose.rotation = glm::dvec3(rng.uniformVec3(-2.0f, 2.0f));
    pose.translation = glm::dvec3(rng.uniformVec3(-0.2f, 0.2f)) + glm::dvec3(0, 0, 1.0);
    const glm::dvec3 x = glm::dvec3(rng.uniformVec3(-0.1f, 0.1f));
    const glm::dvec3 c = rotationMatrix(pose.rotation) * x + pose.translation;
    const glm::dvec2 cvPixel(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
    const glm::vec4 clip = toEngineProjection(k, height) * toEngineModel(pose) * glm::vec4(glm::vec3(x), 1.0f);
    const glm::dvec2 engine(clip.x / clip.w, clip.y / clip.w);
    EXPECT_NEAR(engine.x, cvPixel.x, 1e-3);
    EXPECT_NEAR(engine.y, double(height - 1) - cvPixel.y, 1e-3);
    const Pose back = fromEngineModel(toEngineModel(pose));
    EXPECT_LT(rotationDifferenceDeg(back, pose), 1e-3);
    EXPECT_LT(translationDifference(back, pose), 1e-5);
  }
}

// A picture of the cube's visible edges scores near 0 at the drawn pose and
// worse at a pose 8 pixels off in x and in y (edges along the shift's
// direction slide along themselves, the others leave their drawn lines).
TEST(TrackIoTest, EdgeScoreFindsTheDrawnEdges) {
  const PolyMesh m = cube();
  const Intrinsics k = cubeIntrinsics();
  const Pose pose = cubePose();
  cv::Mat grey(480, 640, CV_8U, cv::Scalar(40));
  std::vector<cv::Point> corners;
  const auto edges = visibleEdges(m, k, pose);
  ASSERT_EQ(edges.size(), 12u);  // three faces of four edges
  // The faces turned to the camera, filled bright: their outline and inner
  // edges are drawn darker.
  for (const auto& [a, b] : edges)
    cv::line(grey, cv::Point(int(std::lround(a.x)), int(std::lround(a.y))),
             cv::Point(int(std::lround(b.x)), int(std::lround(b.y))), cv::Scalar(250), 2);
  const double atPose = edgeScore(grey, m, k, pose);
  EXPECT_LT(atPose, 1.5);
  Pose shifted = pose;
  shifted.translation.x += 8.0 * pose.translation.z / k.fx;
  shifted.translation.y -= 8.0 * pose.translation.z / k.fy;
  EXPECT_GT(edgeScore(grey, m, k, shifted), atPose + 2.0);
  Pose away = pose;
  away.translation.x += 10.0;  // out of the image: the cap
  EXPECT_DOUBLE_EQ(edgeScore(grey, m, k, away), 20.0);
}

// The scores of poses in turn on one frame's partial distances equal those
// on the whole frame's map, bit for bit, whether a pose lies inside what
// earlier ones had transformed, reaches beyond it, lies partly outside the
// image (its box, and the edges found around it, cut by the frame's
// border), or behind the camera; and each pose alone (edgeScore, on fresh
// distances).
// Real frames of two clips, a cube and a castle whose stones and
// battlements give many weak edges near the strong ones.
TEST(TrackIoTest, PartialEdgeDistancesScoreAsTheWholeMap) {
  const std::string castel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!fs::exists(kMbt + "cube.cao") || !fs::exists(castel + "chateau.cao"))
    GTEST_SKIP() << "visp-images-data missing";
  const struct {
    std::string name, cao, xml, pos, frame;
  } frames[] = {
      {"cube, frame 0", kMbt + "cube.cao", kMbt + "cube.xml", kMbt + "cube.0.pos", kMbt + "cube/image0000.pgm"},
      {"cube, frame 150", kMbt + "cube.cao", kMbt + "cube.xml", kMbt + "cube.0.pos",
       kMbt + "cube/image0150.pgm"},
      {"castel, frame 0", castel + "chateau.cao", castel + "chateau.xml", castel + "chateau.0.pos",
       castel + "castel/image_0000.pgm"},
      {"castel, frame 29", castel + "chateau.cao", castel + "chateau.xml", castel + "chateau.0.pos",
       castel + "castel/image_0029.pgm"},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    const PolyMesh m = readCao(f.cao);
    const Intrinsics k = readVispCameraXml(f.xml);
    const Pose given = readPos(f.pos);
    const cv::Mat grey = cv::imread(f.frame, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    const cv::Mat whole = edgeDistanceMap(grey);
    const auto moved = [&](double dxPx, double dyPx, double depth) {
      Pose p = given;
      p.translation.x += dxPx * p.translation.z / k.fx;
      p.translation.y += dyPx * p.translation.z / k.fy;
      p.translation.z *= depth;
      return p;
    };
    const struct {
      const char* name;
      Pose pose;
    } poses[] = {
        {"given", given},
        {"3 px off, inside", moved(3, -2, 1.0)},
        {"40 px right", moved(40, 0, 1.0)},
        {"nearer, larger", moved(0, 0, 0.8)},
        {"across the left and bottom borders", moved(-300, 150, 1.0)},
        {"across the right border", moved(260, 0, 1.0)},
        {"across the top border", moved(0, -200, 1.0)},
        {"behind the camera", moved(0, 0, -1.0)},
        {"given again", given},
    };
    EdgeDistances partial(grey);
    for (const auto& p : poses) {
      SCOPED_TRACE(p.name);
      const double expected = edgeScoreOnMap(whole, m, k, p.pose);
      EXPECT_EQ(partial.score(m, k, p.pose), expected);
      EXPECT_EQ(edgeScore(grey, m, k, p.pose), expected) << "alone, on fresh distances";
    }
    // Made ahead around a pose with some slack: a pose within the slack
    // finds them made, and every pose, within or not, scores as on the
    // whole map.
    EdgeDistances ahead(grey);
    ahead.prepare(m, k, given, 8);
    EXPECT_EQ(ahead.transforms(), 1);
    EXPECT_EQ(ahead.score(m, k, poses[1].pose), edgeScoreOnMap(whole, m, k, poses[1].pose));
    EXPECT_EQ(ahead.transforms(), 1) << "a pose 3 px off grew distances made with 8 px of slack";
    for (const auto& p : poses) {
      SCOPED_TRACE(std::string("made ahead, ") + p.name);
      EXPECT_EQ(ahead.score(m, k, p.pose), edgeScoreOnMap(whole, m, k, p.pose));
    }
  }
  EXPECT_THROW(EdgeDistances(cv::Mat()), InputError);
  EXPECT_THROW(EdgeDistances(cv::Mat(4, 4, CV_32F, cv::Scalar(0))), InputError);
}

// The capped distances equal OpenCV's precise transform, capped, bit for
// bit: on the Canny edges of real frames (dense on the castle), on sparse
// and dense random dots, on maps with no edge or edges only at the corners
// or the border, on a view into a larger map, and for caps that are whole,
// fractional, zero and larger than the map.
TEST(TrackIoTest, CappedEdgeDistancesAreThePreciseTransformCapped) {
  std::vector<std::pair<std::string, cv::Mat>> maps;
  const std::string castel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  for (const std::string& f : {kMbt + "cube/image0000.pgm", castel + "castel/image_0012.pgm"}) {
    const cv::Mat grey = cv::imread(f, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) continue;
    cv::Mat blurred, edges;
    cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 1.0);
    cv::Canny(blurred, edges, 40, 100);
    maps.emplace_back(f, edges);
    maps.emplace_back(f + ", a view", edges(cv::Rect(37, 51, 301, 203)));
  }
  cv::RNG rng(38);
  for (const double density : {0.0005, 0.01, 0.3}) {
    cv::Mat edges = cv::Mat::zeros(97, 131, CV_8U);
    for (int y = 0; y < edges.rows; ++y)
      for (int x = 0; x < edges.cols; ++x) edges.at<std::uint8_t>(y, x) = rng.uniform(0.0, 1.0) < density ? 255 : 0;
    maps.emplace_back("random dots, density " + std::to_string(density), edges);
  }
  cv::Mat corners = cv::Mat::zeros(60, 45, CV_8U);
  corners.at<std::uint8_t>(0, 0) = corners.at<std::uint8_t>(59, 44) = 1;
  maps.emplace_back("two corners", corners);
  cv::Mat border = cv::Mat::zeros(50, 70, CV_8U);
  border.row(0).setTo(255);
  border.col(69).setTo(255);
  maps.emplace_back("the top and right border", border);
  maps.emplace_back("no edge", cv::Mat::zeros(40, 30, CV_8U));
  maps.emplace_back("one pixel", cv::Mat(1, 1, CV_8U, cv::Scalar(255)));
  maps.emplace_back("one row", cv::Mat::zeros(1, 90, CV_8U));
  maps.back().second.at<std::uint8_t>(0, 50) = 255;
  ASSERT_GE(maps.size(), 8u);
  for (const auto& [name, edges] : maps) {
    for (const double cap : {kEdgeScoreCap, 7.5, 0.0, 100.0}) {
      SCOPED_TRACE(name + ", cap " + std::to_string(cap));
      cv::Mat expected;
      cv::distanceTransform(edges == 0, expected, cv::DIST_L2, cv::DIST_MASK_PRECISE);
      cv::min(expected, cap, expected);
      cv::Mat got;
      cappedEdgeDistances(edges, cap, got);
      ASSERT_EQ(got.type(), CV_32F);
      ASSERT_EQ(got.size(), edges.size());
      ASSERT_TRUE(got.isContinuous() && expected.isContinuous());
      EXPECT_EQ(std::memcmp(got.data, expected.data, got.total() * sizeof(float)), 0);
    }
  }
  cv::Mat out;
  EXPECT_THROW(cappedEdgeDistances(cv::Mat(4, 4, CV_32F, cv::Scalar(0)), 20.0, out), InputError);
  EXPECT_THROW(cappedEdgeDistances(cv::Mat(4, 4, CV_8U, cv::Scalar(0)), -1.0, out), InputError);
  EXPECT_THROW(cappedEdgeDistances(cv::Mat(4, 4, CV_8U, cv::Scalar(0)), NAN, out), InputError);
}

// Our Canny gives cv::Canny's bytes: real frames (blurred as the edge score
// blurs them, and raw, whose noise makes many weak chains), a view, noise,
// steps in every direction (the quantised gradient directions' borders),
// flat images, images of one row or column, and threshold pairs from none
// to all-strong.
TEST(TrackIoTest, CannyEdgesAreOpenCvsCanny) {
  std::vector<std::pair<std::string, cv::Mat>> images;
  const std::string castel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  for (const std::string& f : {kMbt + "cube/image0000.pgm", castel + "castel/image_0012.pgm"}) {
    const cv::Mat grey = cv::imread(f, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) continue;
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 1.0);
    images.emplace_back(f + ", blurred", blurred);
    images.emplace_back(f, grey);
    images.emplace_back(f + ", a view", grey(cv::Rect(37, 51, 301, 203)));
  }
  cv::RNG rng(38);
  cv::Mat noise(83, 117, CV_8U);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  images.emplace_back("noise", noise);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 1.5);
  images.emplace_back("blurred noise", smooth);
  cv::Mat steps = cv::Mat::zeros(120, 160, CV_8U);
  for (int a = 0; a < 16; ++a) {
    const double t = a * CV_PI / 8.0;
    const cv::Point c(20 + (a % 4) * 40, 15 + (a / 4) * 30);
    cv::line(steps, c, c + cv::Point(int(14 * std::cos(t)), int(14 * std::sin(t))), cv::Scalar(60 + 12 * a), 3);
  }
  images.emplace_back("lines in 16 directions", steps);
  images.emplace_back("flat", cv::Mat(30, 40, CV_8U, cv::Scalar(90)));
  images.emplace_back("one pixel", cv::Mat(1, 1, CV_8U, cv::Scalar(200)));
  cv::Mat row(1, 64, CV_8U), column(48, 1, CV_8U), two(2, 2, CV_8U);
  rng.fill(row, cv::RNG::UNIFORM, 0, 256);
  rng.fill(column, cv::RNG::UNIFORM, 0, 256);
  rng.fill(two, cv::RNG::UNIFORM, 0, 256);
  images.emplace_back("one row", row);
  images.emplace_back("one column", column);
  images.emplace_back("two by two", two);
  ASSERT_GE(images.size(), 10u);
  const int restore = cv::getNumThreads();
  for (const int threads : {1, restore}) {
    cv::setNumThreads(threads);
    for (const auto& [name, image] : images)
      for (const auto& [low, high] : {std::pair{40, 100}, {0, 0}, {10, 300}, {100, 100}, {0, 2040}}) {
        SCOPED_TRACE(name + ", thresholds " + std::to_string(low) + " " + std::to_string(high) +
                     ", OpenCV threads " + std::to_string(threads));
        cv::Mat expected, got;
        cv::Canny(image, expected, low, high);
        cannyEdges(image, low, high, got);
        ASSERT_EQ(got.type(), CV_8UC1);
        ASSERT_EQ(got.size(), image.size());
        EXPECT_EQ(cv::countNonZero(got != expected), 0);
      }
  }
  cv::setNumThreads(restore);
  cv::Mat out;
  EXPECT_THROW(cannyEdges(cv::Mat(4, 4, CV_16U, cv::Scalar(0)), 40, 100, out), InputError);
  EXPECT_THROW(cannyEdges(cv::Mat(4, 4, CV_8U, cv::Scalar(0)), 100, 40, out), InputError);
  EXPECT_THROW(cannyEdges(cv::Mat(4, 4, CV_8U, cv::Scalar(0)), -1, 40, out), InputError);
}

// A weak edge counts where a chain of weak gradients joins it to a strong
// one: the square's bottom edge (y = 340) has a weak step 10 px above it,
// across the frame from its left border, whose right end, out of the
// distances' box (which ends about 35 px right of the square), meets a
// strong step 15 px further on. The partial distances, whose edges are
// found on the box and a margin around it, find the weak step as the whole
// frame's edges do.
TEST(TrackIoTest, PartialEdgeDistancesFollowAWeakEdgeOutOfTheirBox) {
  PolyMesh m;
  m.points = {{-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5}};  // [220, 420] x [140, 340]
  m.faces = {{0, 3, 2, 1}};
  Intrinsics k;
  k.fx = k.fy = 500.0;
  k.cx = 320.0;
  k.cy = 240.0;
  const Pose pose;
  cv::Mat grey(480, 640, CV_8U, cv::Scalar(100));
  grey(cv::Rect(0, 330, 640, 150)).setTo(130);  // weak: Canny's gradient between its thresholds
  // Strong from x = 470 on, the step growing over 10 px (a sharp corner
  // would split the chain in the non-maximum suppression).
  for (int x = 470; x < 640; ++x) grey(cv::Rect(x, 330, 1, 150)).setTo(std::min(200, 130 + 7 * (x - 469)));
  const double whole = edgeScoreOnMap(edgeDistanceMap(grey), m, k, pose);
  EdgeDistances partial(grey);
  EXPECT_EQ(partial.score(m, k, pose), whole);
  // The fixture holds what it says: the weak step is an edge on the whole
  // frame, and none without the strong one.
  cv::Mat alone = grey.clone();
  alone(cv::Rect(0, 330, 640, 150)).setTo(130);
  EXPECT_LT(whole, kEdgeScoreCap - 2.0);  // the bottom edge, a quarter of the samples, reads 10 px
  EXPECT_EQ(edgeScoreOnMap(edgeDistanceMap(alone), m, k, pose), kEdgeScoreCap);
}

// A square in front of a wider one hides the middle of the far square's
// edges: only the stretches beside the near square are visible, the near
// square's edges whole; a point model of one face hides nothing.
TEST(TrackIoTest, VisibleEdgesLeaveOutWhatANearerFaceHides) {
  PolyMesh m;
  // Far square: 6 wide at depth 10; near square: 2 wide at depth 5 (both
  // facing the camera: counter-clockwise as seen with y down).
  m.points = {{-3, -3, 10}, {3, -3, 10}, {3, 3, 10}, {-3, 3, 10},
              {-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5}};
  m.faces = {{0, 3, 2, 1}, {4, 7, 6, 5}};
  Intrinsics k;
  k.fx = k.fy = 500.0;
  k.cx = 320.0;
  k.cy = 240.0;
  const Pose identity;
  // The far square's edges lie 150 px from the centre, outside the near
  // square's [220, 420] x [140, 340]: all 8 edges come whole.
  EXPECT_EQ(visibleEdges(m, k, identity).size(), 8u);
  // A far square only 1 wide at depth 10 beside the near one: edges at
  // +-50 px, within the near square's +-100 px: hidden whole.
  PolyMesh hidden = m;
  for (int i = 0; i < 4; ++i) hidden.points[std::size_t(i)] *= glm::dvec3(1.0 / 6.0, 1.0 / 6.0, 1.0);
  EXPECT_EQ(visibleEdges(hidden, k, identity).size(), 4u) << "only the near square's edges";
  // A far rectangle 6 wide and 1 high: its long edges pass behind the near
  // square from x = 220 to 420 and show from 170 to 220 and 420 to 470.
  PolyMesh crossing = m;
  for (int i = 0; i < 4; ++i) crossing.points[std::size_t(i)].y /= 6.0;
  double shown = 0.0;
  std::size_t pieces = 0;
  for (const auto& [a, b] : visibleEdges(crossing, k, identity)) {
    if (std::fabs(a.y - b.y) > 1e-9 || std::fabs(std::fabs(a.y - 240.0) - 25.0) > 1e-9) continue;
    ++pieces;
    shown += std::fabs(b.x - a.x);
    EXPECT_FALSE(std::min(a.x, b.x) < 219.0 && std::max(a.x, b.x) > 221.0) << "drawn across the near square";
  }
  EXPECT_EQ(pieces, 4u);
  EXPECT_NEAR(shown, 4 * 50.0, 4 * 2.0);
  // One face alone hides nothing.
  PolyMesh one;
  one.points = {m.points[0], m.points[1], m.points[2], m.points[3]};
  one.faces = {{0, 3, 2, 1}};
  EXPECT_EQ(visibleEdges(one, k, identity).size(), 4u);
}

// ViSP's castle at its given pose: where two faces meet at an edge, the
// ray to a point of that edge grazes the neighbour, and rounding alone
// decided whether it "hid" the point; the edges came out chopped into 41
// pieces, 13 of them under 6 px, and the edge score of the pose rose by
// 0.4 px. A face hides only points well inside its outline: 23 whole
// pieces.
TEST(TrackIoTest, EdgesWhereFacesMeetAreNotChoppedByRounding) {
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!fs::exists(dir + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  const auto pieces = visibleEdges(readCao(dir + "chateau.cao"), readVispCameraXml(dir + "chateau.xml"),
                                   readPos(dir + "chateau.0.pos"));
  EXPECT_EQ(pieces.size(), 23u);
  for (const auto& [a, b] : pieces) EXPECT_GT(glm::length(b - a), 6.0) << a.x << " " << a.y;
}

// The visible edges as the plain test finds them: every point tested
// against every face over it (Occluders' grid).
std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdgesPointByPoint(const PolyMesh& mesh,
                                                                        const Intrinsics& k,
                                                                        const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  for (const glm::dvec3& p : mesh.points) cam.push_back(r * p + pose.translation);
  const auto project = [&](const glm::dvec3& c) {
    return glm::dvec2(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
  };
  std::vector<glm::dvec2> image;
  for (const glm::dvec3& c : cam) image.push_back(c.z > 0.0 ? project(c) : glm::dvec2(NAN));
  edges::Occluders occluders;
  occluders.build(mesh.faces, cam, image, glm::dvec3(0.0, 0.0, 1.0));
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  for (const auto& f : mesh.faces) {
    const glm::dvec3 n = glm::cross(cam[f[1]] - cam[f[0]], cam[f[2]] - cam[f[0]]);
    if (glm::dot(n, cam[f[0]]) >= 0.0) continue;
    for (std::size_t i = 0; i < f.size(); ++i) {
      const glm::dvec3& a = cam[f[i]];
      const glm::dvec3& b = cam[f[(i + 1) % f.size()]];
      if (a.z <= 0.0 || b.z <= 0.0) continue;
      const glm::dvec2 pa = project(a), pb = project(b);
      if (occluders.faceCount() < 2) {
        out.emplace_back(pa, pb);
        continue;
      }
      const double length = glm::length(pb - pa);
      const int steps = std::isfinite(length) ? std::clamp(int(length / 2.0), 1, 5000) : 1;
      int runStart = -1;
      for (int s = 0; s <= steps + 1; ++s) {
        const glm::dvec3 x = a + (b - a) * (double(s) / steps);
        const bool shown = s <= steps && !occluders.hides(x, project(x));
        if (shown && runStart < 0) runStart = s;
        if (!shown && runStart >= 0) {
          if (s - 1 > runStart)
            out.emplace_back(project(a + (b - a) * (double(runStart) / steps)),
                             project(a + (b - a) * (double(s - 1) / steps)));
          runStart = -1;
        }
      }
    }
  }
  return out;
}

// Edges tested only against the faces that may hide some of them are the
// edges tested point by point against every face, bit for bit: ViSP's
// castle (several parts, hiding each other's edges) and a far square
// behind a near one, at their poses and at poses turned and moved about
// them (edges half hidden, hidden whole, grazing a face's border).
TEST(TrackIoTest, VisibleEdgesAreThoseOfEveryPointTestedAgainstEveryFace) {
  struct Scene {
    std::string name;
    PolyMesh mesh;
    Intrinsics k;
    Pose pose;
  };
  std::vector<Scene> scenes;
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (fs::exists(dir + "chateau.cao"))
    scenes.push_back({"castle", readCao(dir + "chateau.cao"), readVispCameraXml(dir + "chateau.xml"),
                      readPos(dir + "chateau.0.pos")});
  Scene squares{"squares", {}, {500.0, 500.0, 320.0, 240.0}, {}};
  squares.mesh.points = {{-3, -0.5, 10}, {3, -0.5, 10}, {3, 0.5, 10}, {-3, 0.5, 10},
                         {-1, -1, 5},    {1, -1, 5},    {1, 1, 5},    {-1, 1, 5}};
  squares.mesh.faces = {{0, 3, 2, 1}, {4, 7, 6, 5}};
  scenes.push_back(squares);
  test::Rng rng(38);
  std::size_t hiddenSomewhere = 0;
  for (const Scene& scene : scenes)
    for (int trial = 0; trial < 60; ++trial) {
      Pose pose = scene.pose;
      if (trial > 0) {
        const double depth = glm::length(pose.translation);
        pose.rotation = rotationVector(rotationMatrix(glm::dvec3(rng.normal(0.0, 0.25), rng.normal(0.0, 0.25),
                                                                 rng.normal(0.0, 0.25))) *
                                       rotationMatrix(pose.rotation));
        pose.translation += glm::dvec3(rng.normal(0.0, 0.05 * depth), rng.normal(0.0, 0.05 * depth), 0.0);
      }
      SCOPED_TRACE(scene.name + ", pose " + std::to_string(trial));
      const auto expected = visibleEdgesPointByPoint(scene.mesh, scene.k, pose);
      const auto got = visibleEdges(scene.mesh, scene.k, pose);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(got[0])), 0);
      std::size_t whole = 0;
      for (const auto& f : scene.mesh.faces) whole += f.size();
      if (got.size() != whole) ++hiddenSomewhere;
    }
  EXPECT_GE(hiddenSomewhere, 20u) << "too few poses where a face hides an edge to tell";
}

TEST(TrackIoTest, CsvRowsAreGolden) {
  FrameRow row;
  row.frame = 12;
  row.pose.rotation = {0.5, -0.25, 1.0};
  row.pose.translation = {0.01, 0.1, 0.5};
  row.focal = 547.5;
  row.medianError = 0.125;
  row.edgeScore = 1.5;
  row.milliseconds = 8.25;
  EXPECT_EQ(CsvWriter::format(row), "12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,,,,");
  row.edgeSupportPct = 87.5;
  row.rotationErrorDeg = 0.5;
  row.translationError = 0.002;
  row.translationErrorPct = 0.4;
  EXPECT_EQ(CsvWriter::format(row),
            "12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5");
  // A lost frame has no pose, focal length or measures: none is written.
  FrameRow lost = row;
  lost.status = RowStatus::Lost;
  lost.rotationErrorDeg = lost.translationError = lost.translationErrorPct = NAN;
  EXPECT_EQ(CsvWriter::format(lost), "12,,,,,,,lost,,,,8.25,,,,");
  const std::string path = scratch() + "/track_io_rows.csv";
  {
    CsvWriter w(path);
    w.write(row);
    row.frame = 13;
    row.status = RowStatus::Key;
    w.write(row);
    // Flushed at once: readable before the writer closes.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), std::string(CsvWriter::header()) +
                           "\n12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5\n"
                           "13,0.01,0.1,0.5,0.5,-0.25,1,key,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5\n");
  }
  EXPECT_THROW(CsvWriter("/nonexistent/dir/track.csv"), InputError);
}

TEST(TrackIoTest, OverlayDrawsTheVisibleEdges) {
  const PolyMesh m = cube();
  const Intrinsics k = cubeIntrinsics();
  const cv::Mat grey(480, 640, CV_8U, cv::Scalar(100));
  const std::string path = scratch() + "/track_io_overlay.png";
  writeOverlay(path, grey, m, k, cubePose());
  const cv::Mat png = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_EQ(png.size(), grey.size());
  int green = 0;
  for (const auto& [a, b] : visibleEdges(m, k, cubePose())) {
    const glm::dvec2 mid = 0.5 * (a + b);
    const cv::Vec3b p = png.at<cv::Vec3b>(int(std::lround(mid.y)), int(std::lround(mid.x)));
    if (p[1] > p[0] + 40 && p[1] > p[2] + 40) ++green;
  }
  EXPECT_GE(green, 10);
  EXPECT_EQ(png.at<cv::Vec3b>(5, 5), cv::Vec3b(100, 100, 100));  // untouched away from the cube
  EXPECT_THROW(writeOverlay("/nonexistent/dir/o.png", grey, m, k, cubePose()), InputError);
}

// Both series drawn, each axis with its tick numbers: a chart whose right
// axis holds a series has ink right of the plot, one without has none.
TEST(TrackIoTest, ChartHasBothSeriesAndAxes) {
  const std::string path = scratch() + "/track_io_chart.png";
  writeChart(path, "metric", {0, 1, 2, 3}, {{"a", {0.0, 1.0, NAN, 2.0}}, {"b", {0.5, 0.5, 0.5, 0.5}}},
             "px");
  cv::Mat png = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_EQ(png.cols, 800);
  ASSERT_EQ(png.rows, 400);
  const auto count = [&](cv::Rect r, auto is) {
    int n = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) n += is(png.at<cv::Vec3b>(y, x));
    return n;
  };
  const auto blue = [](cv::Vec3b p) { return p[0] > 150 && p[2] < 100; };
  const auto red = [](cv::Vec3b p) { return p[2] > 150 && p[0] < 100; };
  const auto ink = [](cv::Vec3b p) { return p[0] < 100 && p[1] < 100 && p[2] < 100; };
  const cv::Rect plot(71, 71, 658, 278), leftAxis(0, 70, 68, 290), rightAxis(732, 70, 68, 290),
      xAxis(71, 352, 658, 30);
  EXPECT_GT(count(plot, blue), 50);
  EXPECT_GT(count(plot, red), 50);
  EXPECT_GT(count(leftAxis, ink), 50);   // tick numbers and the unit
  EXPECT_GT(count(xAxis, ink), 50);      // frame numbers
  EXPECT_EQ(count(rightAxis, ink), 0);
  writeChart(path, "errors", {0, 1, 2, 3}, {{"a", {0.1, 0.2, 0.3, 0.4}}, {"b", {5.0, 6.0, 7.0, 8.0}, true}},
             "deg", "% of depth");
  png = cv::imread(path, cv::IMREAD_COLOR);
  EXPECT_GT(count(rightAxis, ink), 50);
  EXPECT_NO_THROW(writeChart(path, "empty", {}, {}, "px"));
  EXPECT_THROW(writeChart("/nonexistent/dir/c.png", "x", {0}, {{"a", {1.0}}}, "px"), InputError);
}

}  // namespace
}  // namespace ot::track
