// The "Formtrail" node on a plate whose format is a window of a larger
// picture: the format's area starts at a corner (x, y) other than (0, 0),
// so the host's pixel numbers (the camera's to_format, the viewer, user
// tracks) are those of the larger picture while the node loads the area
// alone. On ViSP's cube, tracked through the window, the node must key the
// poses it keys when the same pixels come on a format at the origin with
// the camera's principal point moved by the corner: the same pixels seen
// by the same camera.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/math/geometry_math.h"
#include "ndk/Box.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/testing/Sources.h"
#include "ndk/testing/TestHost.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "tools/session/sources.h"
#include "tools/track/track_io.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ot::track::Pose;

const std::string kVisp = "/usr/share/visp-images-data/ViSP-images/";
constexpr int kFrames = 20;

// A window of the cube's 640 x 480 plate: its top-left column and row (as
// the files count rows), width and height.
struct Window {
  int column, row, width, height;
};

struct Keyed {
  std::vector<Pose> poses;  // by frame; frame 0 is the key
  std::vector<double> edgeScores;  // on the window's pixels, px
  std::vector<std::string> dialogs;
};

// The user's session over the window's pixels: with `offsetFormat`, the bg
// format's area is the window inside the plate's pixel numbers and the
// camera is the plate's; otherwise the format starts at 0 and the camera's
// principal point is moved by the window's corner.
Keyed trackThroughWindow(const Window& w, bool offsetFormat, const fs::path& dir) {
  const int plateHeight = 480;
  const auto clip = std::make_shared<ot::session::ClipFrames>(kVisp + "mbt/cube/image%04d.pgm", 0,
                                                              kFrames - 1);
  const ot::track::Intrinsics plate = ot::track::readVispCameraXml(kVisp + "mbt/cube.xml");
  const ot::track::PolyMesh mesh = ot::track::readCao(kVisp + "mbt/cube.cao");
  const Pose start = ot::track::readPos(kVisp + "mbt/cube.0.pos");
  // Host lines count from the bottom: the window's bottom line in the plate.
  const int bottom = plateHeight - w.row - w.height;
  const DD::Image::Format format =
      offsetFormat ? DD::Image::Format(DD::Image::Box(w.column, bottom, w.column + w.width,
                                                      bottom + w.height))
                   : DD::Image::Format(w.width, w.height);
  const double cx = offsetFormat ? plate.cx : plate.cx - w.column;
  const double cy = offsetFormat ? plateHeight - 1 - plate.cy
                                 : plateHeight - 1 - plate.cy - bottom;

  fs::create_directories(dir);
  TestHost host;
  host.loadPlugin(CORVANTA_PLUGIN);
  const NodeRef bg = host.imageSource(
      [clip, w, bottom](double f) {
        return cv::Mat(clip->hostImage(f)(cv::Rect(w.column, bottom, w.width, w.height)).clone());
      },
      format, {0, kFrames - 1});
  const ndk::testing::TestGeometry geometry = ot::session::meshGeometry(mesh);
  const NodeRef geo = host.geometrySource([geometry](double) { return geometry; });
  const ndk::testing::TestCamera camera =
      ndk::testing::pinholeCamera(plate.fx, plate.fy, cx, cy, format, 0.01, 1000.0);
  const NodeRef cam = host.cameraSource([camera](double) { return camera; });
  const NodeRef node = host.createNode("Formtrail");
  host.connect(node, 0, bg);
  host.connect(node, 1, geo);
  host.connect(node, 2, cam);
  host.openPanel(node, true);
  host.setFrame(0);
  host.setText(node, "analysis_file_name", (dir / "analysis.zip").string());
  ot::session::answerAnalysisPrompt(host);
  host.press(node, "analyse");
  ot::session::keyPoseOnToolbar(host, node, 0, start);
  host.press(node, "track_to_end");

  Keyed out;
  for (const auto& d : host.dialogs().log()) out.dialogs.push_back(std::string(1, d.type) + " " + d.text);
  ot::track::Intrinsics k = plate;
  k.cx -= w.column;
  k.cy -= w.row;
  DD::Image::Knob* rotate = host.knob(node, "rotate");
  DD::Image::Knob* translate = host.knob(node, "translate");
  for (int f = 0; f < kFrames; ++f) {
    if (f > 0 && !translate->is_key_at(f)) {
      out.poses.emplace_back();
      out.edgeScores.push_back(NAN);
      continue;
    }
    glm::vec3 r, t;
    for (int c = 0; c < 3; ++c) {
      r[c] = glm::radians(float(rotate->get_value_at(f, c)));
      t[c] = float(translate->get_value_at(f, c));
    }
    out.poses.push_back(ot::track::fromEngineModel(math::toMat4(r, t)));
    const cv::Mat grey = clip->grey(f)(cv::Rect(w.column, w.row, w.width, w.height)).clone();
    out.edgeScores.push_back(ot::track::edgeScore(grey, mesh, k, out.poses.back()));
  }
  return out;
}

class FormtrailNodeWindow : public ::testing::TestWithParam<Window> {
 protected:
  void SetUp() override {
    if (!fs::exists(kVisp + "mbt/cube.0.pos")) GTEST_SKIP() << "visp-images-data is not installed";
    dir = trackers::test::makeTestDir("corvanta_formtrail_window");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// The cube covers columns 314 to 446 and rows 200 to 349 of the plate over
// these frames; each window holds it whole, its corner far from the
// plate's, so a corner left out moves the principal point the node tracks
// with by tens of pixels (degrees off within a few frames, edge scores from 2 to over 6 px).
TEST_P(FormtrailNodeWindow, KeysThePosesOfTheSamePixelsOnAFormatAtTheOrigin) {
  const Window w = GetParam();
  const Keyed atOrigin = trackThroughWindow(w, false, dir / "origin");
  const Keyed inPlate = trackThroughWindow(w, true, dir / "plate");
  for (const std::string& d : atOrigin.dialogs) ADD_FAILURE() << "format at the origin: " << d;
  for (const std::string& d : inPlate.dialogs) ADD_FAILURE() << "window of the plate: " << d;
  ASSERT_EQ(inPlate.poses.size(), std::size_t(kFrames));
  ASSERT_EQ(atOrigin.poses.size(), std::size_t(kFrames));
  double worstDeg = 0.0, worstScore = 0.0;
  for (int f = 1; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const std::size_t i = std::size_t(f);
    ASSERT_TRUE(std::isfinite(atOrigin.edgeScores[i])) << "lost at the origin";
    ASSERT_TRUE(std::isfinite(inPlate.edgeScores[i])) << "lost in the plate's window";
    const double deg = ot::track::rotationDifferenceDeg(inPlate.poses[i], atOrigin.poses[i]);
    EXPECT_LT(deg, 0.01);
    EXPECT_LT(ot::track::translationDifference(inPlate.poses[i], atOrigin.poses[i]), 5e-5);
    // Both on the cube's edges as the plate itself tracks (about 2 px).
    EXPECT_LT(inPlate.edgeScores[i], 3.0);
    EXPECT_LT(std::fabs(inPlate.edgeScores[i] - atOrigin.edgeScores[i]), 0.05);
    worstDeg = std::max(worstDeg, deg);
    worstScore = std::max(worstScore, inPlate.edgeScores[i]);
  }
  std::printf("window (%d, %d) %d x %d: poses within %.5f degrees of the origin's, edge score at "
              "most %.2f px\n",
              w.column, w.row, w.width, w.height, worstDeg, worstScore);
}

INSTANTIATE_TEST_SUITE_P(CubeWindows, FormtrailNodeWindow,
                         ::testing::Values(Window{300, 180, 320, 240}, Window{140, 140, 320, 240}),
                         [](const ::testing::TestParamInfo<Window>& i) {
                           return "At" + std::to_string(i.param.column) + "x" +
                                  std::to_string(i.param.row);
                         });

}  // namespace
