// Readers, conventions, score and writers of the corvanta_track program.
#include "tools/track/track_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/occluders.h"
#include "core/geo/geo.h"
#include "tests/support/random.h"
#include "tests/tools/track/support/open_surfaces.h"
#include "tests/tools/track/support/overlay_ink.h"
#include "tests/tools/track/support/scratch.h"
#include "tests/tools/track/support/tessellations.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = scratch() + "/track_io_" + name;
  std::ofstream(path) << text;
  return path;
}

// A table's file: `text` itself when it is a path (starts with '/'), else
// a file `name` holding it.
std::string fileOf(const std::string& text, const std::string& name) {
  return !text.empty() && text[0] == '/' ? text : writeTemp(name, text);
}

// A case of a reader's corruption table.
struct RefusedFile {
  const char* name;
  std::string text;      // see fileOf
  const char* expected;  // in the message
};

// Reading `path` throws one InputError: a sentence that names the file and
// holds `expected`.
template <typename Read>
void expectRefused(const Read& read, const std::string& path, const std::string& expected) {
  try {
    read(path);
    ADD_FAILURE() << "read";
  } catch (const InputError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(expected), std::string::npos) << what;
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_EQ(what.find(".."), std::string::npos) << what;
    EXPECT_EQ(what.back(), '.') << what;
  }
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

// Each damaged file throws one InputError that names the file and what is
// wrong with it, in one sentence.
TEST(TrackIoTest, DamagedCaoFilesThrowSayingWhatIsWrong) {
  const std::string tri = "V1\n3\n0 0 0\n1 0 0\n0 1 0\n";
  // A file of more than the bound, holding nothing (sparse): refused by its size.
  const std::string huge = scratch() + "/track_io_huge.cao";
  std::ofstream(huge) << "V1\n";
  fs::resize_file(huge, (std::uintmax_t(1) << 30) + 1);
  const char kNul[] =
      "V1\n1\n0 1\0"
      "5 0\n0\n0\n0\n";
  const RefusedFile cases[] = {
      {"empty", "", "is not a V1 .cao file"},
      {"wrong version", "V2\n1\n0 0 0\n0\n0\n0\n", "is not a V1 .cao file"},
      {"truncated points", "V1\n3\n0 0 0\n1 1\n", "line 4, has too few numbers for a point"},
      {"text for a number", "V1\n1\n0 x 0\n0\n0\n0\n",
       "line 3, has \"x\" in a point, where a number belongs"},
      {"a NUL in a number", std::string(kNul, sizeof kNul - 1), "line 3, has \"1?5\" in a point"},
      {"hostile count", "V1\n99999999999\n0 0 0\n", "line 2, has a bad count of points"},
      {"negative count", "V1\n-1\n", "line 2, has a bad count of points"},
      {"ends before the 3D lines", "V1\n0\n", "ends early, where the count of 3D lines belongs"},
      {"ends in a point", "V1\n2\n0 0 0\n", "ends early, where a point belongs"},
      {"line index out of range", tri + "1\n0 5\n0\n1\n3 0 1 2\n",
       "line 7, has a 3D line with a point index out of range"},
      {"face from lines that do not join",
       "V1\n4\n0 0 0\n1 0 0\n0 1 0\n5 5 5\n3\n0 1\n2 3\n2 0\n1\n3 0 1 2\n0\n",
       "line 12, has a face whose lines do not join end to end"},
      {"face of a line index of 1e74", tri + "3\n0 1\n1 2\n2 0\n1\n3 0 1 1e74\n0\n",
       "line 11, has a face with a line index out of range"},
      {"two points on a line", "V1\n2\n0 0 0 1 1 1\n0\n0\n0\n", "line 3, has \"1\" after a point"},
      {"text after a face", tri + "0\n0\n1\n3 0 1 2 extra\n", "line 9, has \"extra\" after a face"},
      {"load without quotes", "V1\nload(part.cao)\n0\n0\n0\n0\n",
       "line 2, has a load statement that is not load(\"file\")"},
      {"load of a missing file", "V1\nload(\"missing.cao\")\n0\n0\n0\n0\n",
       "line 2, loads a file that cannot be read: Cannot open the mesh file"},
      {"load of a device", "V1\nload(\"/dev/zero\")\n0\n0\n0\n0\n",
       "line 2, loads a file that cannot be read: The mesh file /dev/zero is not a regular file."},
      {"load of a folder", "V1\nload(\"/\")\n0\n0\n0\n0\n",
       "The mesh file / is not a regular file."},
      {"load of a file over the bound", "V1\nload(\"" + huge + "\")\n0\n0\n0\n0\n",
       "is larger than 1 GiB, the most read here."},
      {"index out of range", tri + "0\n0\n1\n3 0 1 3\n",
       "line 9, has a face with a point index out of range"},
      {"index of 1e74", tri + "0\n0\n1\n3 0 1 1e74\n",
       "line 9, has a face with a point index out of range"},
      {"index of 2^64", tri + "0\n0\n1\n3 0 1 18446744073709551616\n",
       "line 9, has a face with a point index out of range"},
      {"fractional index", tri + "0\n0\n1\n3 0 1 1.5\n", "line 9, has a bad index in a face"},
      {"face of two points", tri + "0\n0\n1\n2 0 1\n", "line 9, has a face of fewer than 3 points"},
      {"no faces", tri + "0\n0\n0\n", "has no faces"},
      {"cylinder", tri + "0\n0\n1\n3 0 1 2\n1\n0 1 0.1\n", "line 10, has cylinders"},
      {"infinite", "V1\n3\n0 0 inf\n1 0 0\n0 1 0\n0\n0\n1\n3 0 1 2\n",
       "line 3, has \"inf\" in a point, where a number belongs"},
      {"device", "/dev/zero", "The mesh file /dev/zero is not a regular file."},
      {"over the bound", huge, "is larger than 1 GiB, the most read here."},
      {"missing", "/nonexistent/cube.cao", "Cannot open the mesh file /nonexistent/cube.cao."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(readCao, fileOf(c.text, "bad.cao"), c.expected);
  }
  fs::remove(huge);
  EXPECT_THROW(loadPolyMesh("/nonexistent/mesh.obj"), InputError);
  EXPECT_THROW(loadPolyMesh(writeTemp("garbage.obj", "this is not a mesh\n")), InputError);
}

// Read a line at a time, a .cao of many records gives every one of them.
TEST(TrackIoTest, LargeCaoReadsEveryRecord) {
  constexpr int kSide = 300;  // kSide^2 points, (kSide - 1)^2 quads
  std::string text = "V1\n" + std::to_string(kSide * kSide) + "\n";
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) text += std::to_string(x) + " " + std::to_string(y) + " 0\n";
  text += "0\n0\n" + std::to_string((kSide - 1) * (kSide - 1)) + "\n";
  for (int y = 0; y + 1 < kSide; ++y)
    for (int x = 0; x + 1 < kSide; ++x) {
      const int i = y * kSide + x;
      text += "4 " + std::to_string(i) + " " + std::to_string(i + kSide) + " " +
              std::to_string(i + kSide + 1) + " " + std::to_string(i + 1) + " name=q\n";
    }
  const PolyMesh m = readCao(writeTemp("grid.cao", text));
  ASSERT_EQ(m.points.size(), std::size_t(kSide * kSide));
  ASSERT_EQ(m.faces.size(), std::size_t((kSide - 1) * (kSide - 1)));
  EXPECT_EQ(m.points.back(), glm::dvec3(kSide - 1, kSide - 1, 0));
  EXPECT_EQ(m.faces.back(),
            (std::vector<std::uint32_t>{kSide * kSide - kSide - 2, kSide * kSide - 2,
                                        kSide * kSide - 1, kSide * kSide - kSide - 1}));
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

TEST(TrackIoTest, DamagedPoseFilesThrow) {
  for (const char* text : {"", "1 2 3 4 5", "1 2 3 4 5 x", "1 2 3 nan 5 6", "1 2 3 4 5 6 7",
                           "1 2 3 4 5 6 x"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readPos(writeTemp("bad.pos", text)), InputError);
  }
  EXPECT_THROW(readPos("/nonexistent.pos"), InputError);
}

// The intrinsics are the first <camera> element's own, each a plain
// decimal number; ViSP's tracker files and ours read.
TEST(TrackIoTest, CameraFilesReadTheCameraElementsNumbers) {
  const auto camera = [](const std::string& px) {
    return "<conf><klt><px>1</px></klt><camera>\n  <px>" + px +
           "</px>\n  <py>2</py><u0>3</u0><v0>4</v0>\n</camera><camera><px>9</px></camera></conf>";
  };
  const std::pair<const char*, double> good[] = {
      {"600", 600.0}, {" 600.5\n", 600.5}, {"-1.5e2", -150.0}, {"+3", 3.0},
      {".5", 0.5},    {"5.", 5.0},         {"6E+2", 600.0}};
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    const Intrinsics k = readVispCameraXml(writeTemp("good.xml", camera(text)));
    EXPECT_EQ(k.fx, value);
    EXPECT_EQ(glm::dvec3(k.fy, k.cx, k.cy), glm::dvec3(2, 3, 4));
  }
  const std::string visp = "/usr/share/visp-images-data/ViSP-images/";
  const struct {
    const char* file;
    Intrinsics k;
  } installed[] = {
      {"mbt/cube.xml", cubeIntrinsics()},
      {"mbt-depth/castel/chateau.xml",
       {615.1674804688, 615.1675415039, 312.1889953613, 243.4373779297}},
      {"mbt-depth/castel/chateau_depth.xml",
       {476.0536193848, 476.0534973145, 311.4845581055, 246.2832336426}},
      {"mbt-depth/Castle-simu/Config/chateau.xml", {700, 700, 320, 240}},
      {"mbt-depth/Castle-simu/Config/chateau_depth.xml", {700, 700, 320, 240}},
      {"xml/chateau.xml", {615.1674804688, 615.1675415039, 312.1889953613, 243.4373779297}},
      {"xml/chateau_depth.xml", {476.0536193848, 476.0534973145, 311.4845581055, 246.2832336426}},
  };
  for (const auto& f : installed) {
    SCOPED_TRACE(f.file);
    if (!fs::exists(visp + f.file)) continue;
    const Intrinsics k = readVispCameraXml(visp + f.file);
    EXPECT_EQ(glm::dvec4(k.fx, k.fy, k.cx, k.cy), glm::dvec4(f.k.fx, f.k.fy, f.k.cx, f.k.cy));
  }
}

TEST(TrackIoTest, DamagedCameraFilesThrowSayingWhatIsWrong) {
  const std::string values = "<py>1</py><u0>1</u0><v0>1</v0>";
  const RefusedFile cases[] = {
      {"no camera", "<conf></conf>", "has no <camera> element."},
      {"no v0", "<camera><px>1</px><py>1</py><u0>1</u0></camera>", "has no <v0> in its <camera>."},
      {"px after the camera", "<camera>" + values + "</camera><px>600</px>",
       "has no <px> in its <camera>."},
      {"px in a later camera", "<camera>" + values + "</camera><camera><px>6</px></camera>",
       "has no <px> in its <camera>."},
      {"camera not closed", "<camera><px>1</px>" + values, "has a <camera> without its </camera>."},
      {"px not closed", "<camera><px>1" + values + "</camera>",
       "has a <px> without its </px> in its <camera>."},
      {"a word", "<camera><px>a</px>" + values + "</camera>",
       "has <px>a</px>, where a plain decimal number belongs."},
      {"a unit", "<camera><px>600 pixels</px>" + values + "</camera>",
       "has <px>600 pixels</px>, where"},
      {"hexadecimal", "<camera><px>0x258</px>" + values + "</camera>", "has <px>0x258</px>, where"},
      {"text after", "<camera><px>320abc</px>" + values + "</camera>",
       "has <px>320abc</px>, where"},
      {"empty", "<camera><px></px>" + values + "</camera>", "has <px></px>, where"},
      {"infinite", "<camera><px>inf</px>" + values + "</camera>", "has <px>inf</px>, where"},
      {"overflow", "<camera><px>1e999</px>" + values + "</camera>", "has <px>1e999</px>, where"},
      {"two numbers", "<camera><px>1 2</px>" + values + "</camera>", "has <px>1 2</px>, where"},
      {"a folder", "/", "The camera file / is not a regular file."},
      {"missing", "/nonexistent.xml", "Cannot open the camera file /nonexistent.xml."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(readVispCameraXml, fileOf(c.text, "bad.xml"), c.expected);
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

// A mesh in millimetres under a pose in metres: the message sets the
// depth against the mesh's size and asks about the units.
TEST(TrackIoTest, PoseBehindTheCameraSaysTheDepthAgainstTheMeshSize) {
  PolyMesh millimetres = cube();
  for (glm::dvec3& p : millimetres.points) p *= 1000.0;
  Pose behind = cubePose();
  behind.translation.z = -0.5;
  const struct {
    const char* name;
    PolyMesh mesh;
    Pose pose;
    std::string expected;
  } cases[] = {
      {"millimetres", millimetres, cubePose(),
       "the mesh's origin at depth 0.507 while the mesh is 84 units across: are the mesh and the "
       "pose "
       "in the same units?"},
      {"behind", cube(), behind,
       "the mesh's origin at depth -0.5, behind the camera, while the mesh is "
       "0.084 units across."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      checkInFront(c.mesh, c.pose);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(FramePatternTest, NamesFramesAsPrintfDoes) {
  const std::pair<const char*, int> cases[] = {{"/a/image%04d.pgm", 7},
                                               {"/a/image%04d.pgm", 12345},
                                               {"%d.png", -3},
                                               {"%05d", -42},
                                               {"a%%b%3d.png", 5},
                                               {"%%%d%%", 1},
                                               {"%0016d", 9},
                                               {"%16d", 9},
                                               {"%0d", 12},
                                               {"%004d", 3}};
  for (const auto& [text, n] : cases) {
    SCOPED_TRACE(text);
    char expected[64];
    std::snprintf(expected, sizeof expected, text, n);
    EXPECT_EQ(FramePattern(text).name(n), expected);
    EXPECT_TRUE(FramePattern(text).numbered());
  }
  const FramePattern still("/a/still 100%%.png");
  EXPECT_FALSE(still.numbered());
  EXPECT_EQ(still.name(3), "/a/still 100%.png");
}

// Anything but one integer field is refused before a name is made, naming
// the pattern; a width that printf would spend seconds on, too.
TEST(FramePatternTest, RefusesPatternsOfOtherFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"x_%s%s%s%s.png", "has %s, where only an integer field"},
      {"x%2000000000d.png", "has a field width of 2000000000, over the most taken, 16"},
      {"x%17d.png", "has a field width of 17"},
      {"x%0100d.png", "has a field width of 100"},
      {"%d_%d.png", "may hold only one %d field"},
      {"%x.png", "has %x, where"},
      {"%ld.png", "has %ld, where"},
      {"%-4d.png", "has %-4d, where"},
      {"%.3d.png", "has %.3d, where"},
      {"%*d.png", "has %*d, where"},
      {"%n.png", "has %n, where"},
      {"image%", "has %, where"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    try {
      FramePattern pattern(text);
      ADD_FAILURE() << "taken";
    } catch (const InputError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("The frame pattern ") + text + " "), std::string::npos)
          << what;
      EXPECT_NE(what.find(expected), std::string::npos) << what;
    }
  }
}

// A clip numbered from 1 asked for from 0: the message says where the files
// begin and how to start there; asked for from beyond its end, where it
// ends.
TEST(FramePatternTest, MissingFirstFrameSaysWhereTheFilesBegin) {
  const fs::path dir = fs::path(scratch()) / "numbered_from_1";
  fs::create_directories(dir);
  for (const char* name : {"Image_0001.pgm", "Image_0002.pgm", "Image_0005.png", "Image_3.pgm",
                           "Image_00004.pgm", "Other_0000.pgm"})
    std::ofstream(dir / name) << "P5\n1 1\n255\n";
  const FramePattern frames((dir / "Image_%04d.pgm").string());
  EXPECT_EQ(frames.nextFile(-1), 1);
  EXPECT_EQ(frames.nextFile(0), 1);
  EXPECT_EQ(frames.nextFile(1), 2);
  EXPECT_EQ(frames.nextFile(2), -1);  // not Image_3.pgm nor Image_00004.pgm
  EXPECT_EQ(FramePattern((dir / "Other_%d.pgm").string()).nextFile(0), -1);
  const std::string missing = "Missing frame " + frames.name(0);
  EXPECT_EQ(
      missingFirstFrameMessage(frames, 0, "--first"),
      missing + "; later files exist, from " + frames.name(1) + " on: --first 1 sets the start.");
  EXPECT_EQ(
      missingFirstFrameMessage(frames, 0, ""),
      missing + "; later files exist, from " + frames.name(1) + " on: start the clip at frame 1.");
  // Past the last file: where the clip ends.
  EXPECT_EQ(frames.previousFile(3), 2);
  EXPECT_EQ(frames.previousFile(1), -1);
  EXPECT_EQ(missingFirstFrameMessage(frames, 3, "--first"),
            "Missing frame " + frames.name(3) + ": the clip's last frame is 2 (" + frames.name(2) +
                ").");
  EXPECT_EQ(missingFirstFrameMessage(FramePattern((dir / "None_%04d.pgm").string()), 3, "--first"),
            "Missing frame " + (dir / "None_0003.pgm").string() + ".");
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
  ASSERT_EQ(edges.size(), 9u);  // three faces of four edges, those two faces share once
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
// 0.4 px. A face hides only points well inside its outline: 25 whole
// pieces, each edge once. Its parts are open surfaces, seen from both
// sides: of the tower, a tube of four walls without top or bottom, the
// far walls' top borders show, and the top of their corner above the near
// walls; where the far walls' bottom borders run behind the near walls
// from the corners they share, no stub of them is left.
TEST(TrackIoTest, EdgesWhereFacesMeetAreNotChoppedByRounding) {
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!fs::exists(dir + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  const auto pieces = visibleEdges(readCao(dir + "chateau.cao"), readVispCameraXml(dir + "chateau.xml"),
                                   readPos(dir + "chateau.0.pos"));
  EXPECT_EQ(pieces.size(), 25u);
  for (const auto& [a, b] : pieces) EXPECT_GT(glm::length(b - a), 6.0) << a.x << " " << a.y;
}

// The visible edges as the plain test finds them: every point tested
// against every face over it (Occluders' grid). The scenes are open
// surfaces, whose every face shows from both sides.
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
      const int steps = std::isfinite(length) ? int(std::clamp(length / 2.0, 1.0, 5000.0)) : 1;
      const auto at = [&](int s) {
        return s == 0 ? pa : s == steps ? pb : project(a + (b - a) * (double(s) / steps));
      };
      int runStart = -1;
      for (int s = 0; s <= steps + 1; ++s) {
        const glm::dvec3 x = a + (b - a) * (double(s) / steps);
        const bool shown = s <= steps && !occluders.hides(x, project(x));
        if (shown && runStart < 0) runStart = s;
        if (!shown && runStart >= 0) {
          if (s - 1 > runStart)
            out.emplace_back(at(runStart), at(s - 1));
          runStart = -1;
        }
      }
    }
  }
  return out;
}

// The distance from p to the nearest of the segments.
double distanceToSegments(const glm::dvec2& p,
                          const std::vector<std::pair<glm::dvec2, glm::dvec2>>& segments) {
  double best = INFINITY;
  for (const auto& [a, b] : segments) {
    const glm::dvec2 d = b - a;
    const double len2 = glm::dot(d, d);
    const double t = len2 > 0.0 ? std::clamp(glm::dot(p - a, d) / len2, 0.0, 1.0) : 0.0;
    best = std::min(best, glm::length(a + d * t - p));
  }
  return best;
}

// Every pixel of the segments, from `inset` px inside their ends.
std::vector<glm::dvec2> pointsAlong(const std::vector<std::pair<glm::dvec2, glm::dvec2>>& segments,
                                    double inset) {
  std::vector<glm::dvec2> out;
  for (const auto& [a, b] : segments) {
    const double len = glm::length(b - a);
    for (double s = inset; s <= len - inset; s += 1.0) out.push_back(a + (b - a) * (s / len));
  }
  return out;
}

// `pose` turned about a random axis (by 0.25 rad a component, at random)
// and moved across the view by about 5 % of its distance.
Pose movedAbout(Pose pose, test::Rng& rng) {
  const double depth = glm::length(pose.translation);
  pose.rotation =
      rotationVector(rotationMatrix(glm::dvec3(rng.normal(0.0, 0.25), rng.normal(0.0, 0.25),
                                               rng.normal(0.0, 0.25))) *
                     rotationMatrix(pose.rotation));
  pose.translation += glm::dvec3(rng.normal(0.0, 0.05 * depth), rng.normal(0.0, 0.05 * depth), 0.0);
  return pose;
}

// The depth buffer, and the triangles that small meshes are tested
// against in its place, hide what the plain test hides (every point
// tested against every face over it, Occluders' grid), but for the last
// couple of pixels where a nearer face's border crosses an edge: ViSP's
// castle (several parts, hiding each other's edges) and a far square
// behind a near one, at their poses and at poses turned and moved about
// them (edges half hidden, hidden whole, grazing a face's border). Each
// edge comes once, and a polygon model's edges are all shown (each meets
// its neighbours at a crease).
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
  constexpr double kEndPx = 3.0;  // where a hidden stretch's end may differ
  for (const detail::HiddenTest how :
       {detail::HiddenTest::Triangles, detail::HiddenTest::DepthBuffer})
    for (const Scene& scene : scenes)
      for (int trial = 0; trial < 60; ++trial) {
        const Pose pose = trial == 0 ? scene.pose : movedAbout(scene.pose, rng);
        SCOPED_TRACE(scene.name + ", pose " + std::to_string(trial) +
                     (how == detail::HiddenTest::Triangles ? ", triangles" : ", depth buffer"));
        const auto expected = visibleEdgesPointByPoint(scene.mesh, scene.k, pose);
        // The frame visibleEdges takes without a size: twice the principal point.
        std::vector<std::pair<glm::dvec2, glm::dvec2>> got;
        for (const ShownEdge& e :
             detail::shownEdges(scene.mesh, scene.k, pose, int(2.0 * scene.k.cx + 1.0),
                                int(2.0 * scene.k.cy + 1.0), how))
          got.emplace_back(e.a, e.b);
        int missing = 0, extra = 0;
        // Inside the frame, where the edges are tested (without a frame size,
        // twice the principal point).
        const auto inFrame = [&](const glm::dvec2& p) {
          return p.x >= 0.0 && p.y >= 0.0 && p.x <= 2.0 * scene.k.cx && p.y <= 2.0 * scene.k.cy;
        };
        for (const glm::dvec2& p : pointsAlong(expected, kEndPx))
          missing += inFrame(p) && distanceToSegments(p, got) > kEndPx;
        for (const glm::dvec2& p : pointsAlong(got, kEndPx))
          extra += inFrame(p) && distanceToSegments(p, expected) > kEndPx;
        EXPECT_EQ(missing, 0) << "pixels the plain test shows, hidden";
        EXPECT_EQ(extra, 0) << "pixels the plain test hides, shown";
        // No edge twice: no two stretches on one line overlap.
        for (std::size_t i = 0; i < got.size(); ++i)
          for (std::size_t j = i + 1; j < got.size(); ++j) {
            const glm::dvec2 a = got[i].first, d = got[i].second - got[i].first;
            const double len = glm::length(d);
            const glm::dvec2 u = d / len;
            const auto off = [&](const glm::dvec2& p) {
              return std::fabs(u.x * (p.y - a.y) - u.y * (p.x - a.x));
            };
            if (off(got[j].first) > 1e-6 || off(got[j].second) > 1e-6) continue;
            const double s0 = glm::dot(got[j].first - a, u), s1 = glm::dot(got[j].second - a, u);
            EXPECT_LT(std::min(len, std::max(s0, s1)) - std::max(0.0, std::min(s0, s1)), 1.0)
                << "stretches " << i << " and " << j << " overlap";
          }
        // A stretch that ends away from every corner: a face hides the rest.
        const glm::dmat3 r = rotationMatrix(pose.rotation);
        const auto cut = [&](const glm::dvec2& end) {
          for (const glm::dvec3& x : scene.mesh.points) {
            const glm::dvec3 c = r * x + pose.translation;
            if (glm::length(glm::dvec2(scene.k.cx + scene.k.fx * c.x / c.z,
                                       scene.k.cy + scene.k.fy * c.y / c.z) -
                            end) < 1e-6)
              return false;
          }
          return true;
        };
        hiddenSomewhere += std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
          return cut(e.first) || cut(e.second);
        });
      }
  EXPECT_GE(hiddenSomewhere, 40u) << "too few poses where a face hides an edge to tell";
}

// The triangles give the depth buffer's stretches on meshes of many faces
// too (whatever the size that picks one or the other): ViSP's castle cut
// into triangles and into grids of small ones, whose hidden stretches end
// where several small faces meet, at poses turned and moved about its own.
TEST(TrackIoTest, TrianglesHideWhatTheDepthBufferHides) {
  const std::string dir = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!fs::exists(dir + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  const PolyMesh castle = readCao(dir + "chateau.cao");
  const Intrinsics k = readVispCameraXml(dir + "chateau.xml");
  const Pose given = readPos(dir + "chateau.0.pos");
  test::Rng rng(71);
  constexpr double kEndPx = 3.0;
  for (const auto& [name, mesh] : {std::pair{"triangles", triangulated(castle)},
                                   std::pair{"4 x 4 grids", subdivided(castle, 4)}})
    for (int trial = 0; trial < 30; ++trial) {
      SCOPED_TRACE(std::string(name) + ", pose " + std::to_string(trial));
      const Pose pose = trial == 0 ? given : movedAbout(given, rng);
      std::vector<std::pair<glm::dvec2, glm::dvec2>> byBuffer, byTriangles;
      for (const ShownEdge& e :
           detail::shownEdges(mesh, k, pose, 640, 480, detail::HiddenTest::DepthBuffer))
        byBuffer.emplace_back(e.a, e.b);
      for (const ShownEdge& e :
           detail::shownEdges(mesh, k, pose, 640, 480, detail::HiddenTest::Triangles))
        byTriangles.emplace_back(e.a, e.b);
      int missing = 0, extra = 0;
      for (const glm::dvec2& p : pointsAlong(byBuffer, kEndPx))
        missing += distanceToSegments(p, byTriangles) > kEndPx;
      for (const glm::dvec2& p : pointsAlong(byTriangles, kEndPx))
        extra += distanceToSegments(p, byBuffer) > kEndPx;
      EXPECT_EQ(missing, 0) << "pixels the buffer shows, hidden";
      EXPECT_EQ(extra, 0) << "pixels the buffer hides, shown";
      EXPECT_GT(byBuffer.size(), 0u);
    }
}

// Surfaces without a closed inside (a quad, a terrain patch, a cup without
// its lid) show both sides: from either side, written either way round,
// the pose is in view, the same edges show, and every stretch of the
// border that nothing hides is among them (a quad's four sides, the
// terrain's border from above and below, the cup's whole rim from above,
// its far half seen on the inside of the far wall). Before, the border of
// a face turned away was never shown: the quad seen from behind was "out
// of view", the cup's far rim missing.
TEST(TrackIoTest, OpenSurfacesShowTheirBorderFromEitherSide) {
  const Intrinsics k{500.0, 500.0, 319.5, 239.5};
  struct View {
    const char* name;
    glm::dvec3 from;
    bool wholeBorder;  // nothing hides any of the border
  };
  const struct {
    const char* name;
    PolyMesh mesh;
    std::vector<View> views;
  } cases[] = {
      {"quad", unitQuad(), {{"front", {0.3, 0.2, 1.0}, true}, {"back", {0.3, -0.2, -1.0}, true}}},
      {"terrain", terrainPatch(8),
       {{"above", {0.2, 0.3, 1.0}, true}, {"below", {0.2, -0.3, -1.0}, true}}},
      {"cup", openCup(24),
       {{"above", {0.3, -1.0, 0.4}, true},
        {"side, a little above", {1.0, -0.15, 0.2}, true},
        {"below", {0.3, 1.0, 0.2}, false}}},
  };
  for (const auto& c : cases)
    for (const View& view : c.views) {
      SCOPED_TRACE(std::string(c.name) + " from " + view.name);
      const Pose pose = lookingFrom(view.from, 4.0);
      const auto sorted = [](std::vector<std::pair<glm::dvec2, glm::dvec2>> v) {
        for (auto& [a, b] : v)
          if (std::make_pair(b.x, b.y) < std::make_pair(a.x, a.y)) std::swap(a, b);
        std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
          return std::make_tuple(x.first.x, x.first.y, x.second.x, x.second.y) <
                 std::make_tuple(y.first.x, y.first.y, y.second.x, y.second.y);
        });
        return v;
      };
      const auto asWritten = sorted(visibleEdges(c.mesh, k, pose, 640, 480));
      const PolyMesh turned = turnedRound(c.mesh);
      EXPECT_EQ(poseOutOfView(c.mesh, k, pose, 640, 480), "");
      EXPECT_EQ(poseOutOfView(turned, k, pose, 640, 480), "");
      const auto other = sorted(visibleEdges(turned, k, pose, 640, 480));
      ASSERT_EQ(asWritten.size(), other.size()) << "the other writing shows other edges";
      for (std::size_t i = 0; i < other.size(); ++i) {
        EXPECT_LT(glm::length(asWritten[i].first - other[i].first), 1e-9);
        EXPECT_LT(glm::length(asWritten[i].second - other[i].second), 1e-9);
      }
      if (!view.wholeBorder) continue;
      // The border: each side of a face that no other face has.
      std::map<std::pair<std::uint32_t, std::uint32_t>, int> sides;
      for (const auto& f : c.mesh.faces)
        for (std::size_t i = 0; i < f.size(); ++i)
          ++sides[std::minmax(f[i], f[(i + 1) % f.size()])];
      const glm::dmat3 r = rotationMatrix(pose.rotation);
      const auto project = [&](std::uint32_t i) {
        const glm::dvec3 p = r * c.mesh.points[i] + pose.translation;
        return glm::dvec2(k.cx + k.fx * p.x / p.z, k.cy + k.fy * p.y / p.z);
      };
      int border = 0;
      for (const auto& [side, faces] : sides) {
        if (faces != 1) continue;
        ++border;
        const glm::dvec2 a = project(side.first), b = project(side.second);
        for (const double t : {0.1, 0.5, 0.9})
          EXPECT_LT(distanceToSegments(a + t * (b - a), asWritten), 0.01)
              << "border " << side.first << "-" << side.second << " at " << t;
      }
      EXPECT_GT(border, 0);
    }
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
  EXPECT_EQ(CsvWriter::format(row), "12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,,,,,0");
  row.edgeSupportPct = 87.5;
  row.locked = true;
  row.rotationErrorDeg = 0.5;
  row.translationError = 0.002;
  row.translationErrorPct = 0.4;
  EXPECT_EQ(CsvWriter::format(row),
            "12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5,1");
  // A lost frame has no pose, focal length or measures: none is written.
  FrameRow lost = row;
  lost.status = RowStatus::Lost;
  lost.rotationErrorDeg = lost.translationError = lost.translationErrorPct = NAN;
  EXPECT_EQ(CsvWriter::format(lost), "12,,,,,,,lost,,,,8.25,,,,,");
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
                           "\n12,0.01,0.1,0.5,0.5,-0.25,1,tracked,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5,1\n"
                           "13,0.01,0.1,0.5,0.5,-0.25,1,key,547.5,0.125,1.5,8.25,0.5,0.002,0.4,87.5,1\n");
  }
  EXPECT_THROW(CsvWriter("/nonexistent/dir/track.csv"), OutputError);
}

// The overlay draws the visible edges in green on a frame that is locked,
// in red on one that is not.
TEST(TrackIoTest, OverlayDrawsTheVisibleEdgesInTheVerdictsColour) {
  const PolyMesh m = cube();
  const Intrinsics k = cubeIntrinsics();
  const cv::Mat grey(480, 640, CV_8U, cv::Scalar(100));
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "not locked");
    const std::string path = scratch() + "/track_io_overlay.png";
    writeOverlay(path, grey, m, k, cubePose(), locked);
    const cv::Mat png = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(png.size(), grey.size());
    // Each visible edge is drawn in the verdict's ink, and nothing in the other.
    const Ink ink = locked ? Ink::Green : Ink::Red;
    for (const auto& [a, b] : visibleEdges(m, k, cubePose())) {
      const glm::dvec2 mid = 0.5 * (a + b);
      EXPECT_EQ(inkAt(png.at<cv::Vec3b>(int(std::lround(mid.y)), int(std::lround(mid.x)))), ink);
    }
    const InkCount count = inkCount(png);
    EXPECT_GT(locked ? count.green : count.red, 500);
    EXPECT_EQ(locked ? count.red : count.green, 0);
    EXPECT_EQ(png.at<cv::Vec3b>(5, 5), cv::Vec3b(100, 100, 100));  // untouched away from the cube
  }
  EXPECT_THROW(writeOverlay("/nonexistent/dir/o.png", grey, m, k, cubePose(), true), OutputError);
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
  EXPECT_THROW(writeChart("/nonexistent/dir/c.png", "x", {0}, {{"a", {1.0}}}, "px"), OutputError);
}

}  // namespace
}  // namespace ot::track
