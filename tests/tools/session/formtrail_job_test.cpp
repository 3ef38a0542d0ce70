// The main job through the plug-in's "Formtrail" node in the test host, on
// ViSP's real sequences: the node keys exactly the engine program's poses
// on the same analysis file, and a user's whole session (analyse, key,
// track, viewer, script, export) leaves its results behind.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "ndk/testing/Viewer.h"
#include "tools/session/formtrail_job.h"
#include "tools/track/track_run.h"

namespace {

namespace fs = std::filesystem;
using ot::track::RowStatus;

const std::string kVisp = "/usr/share/visp-images-data/ViSP-images/";

class FormtrailJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kVisp + "mbt/cube.0.pos")) GTEST_SKIP() << "visp-images-data is not installed";
    out_ = fs::temp_directory_path() /
           ("corvanta_session_" + std::string(::testing::UnitTest::GetInstance()
                                                  ->current_test_info()
                                                  ->name()) +
            "_" + std::to_string(::getpid()));
    fs::remove_all(out_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(out_, ec);
  }
  fs::path out_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cube's first 30 frames: the engine program analyses and tracks them;
// the node, given that analysis file, keys the same poses, and every frame
// stays on the cube's edges as the program's own bound says.
TEST_F(FormtrailJob, CubeThroughTheNodeKeysTheEngineProgramsPoses) {
  ot::track::TrackOptions t;
  t.frames = kVisp + "mbt/cube/image%04d.pgm";
  t.first = 0;
  t.last = 29;
  t.intrinsics = ot::track::readVispCameraXml(kVisp + "mbt/cube.xml");
  t.mesh = kVisp + "mbt/cube.cao";
  t.start = ot::track::readPos(kVisp + "mbt/cube.0.pos");
  t.outDir = (out_ / "program").string();
  t.overlayEvery = 0;
  t.printFrames = false;
  std::ostringstream programLog;
  const ot::track::TrackSummary program = ot::track::runTrack(t, programLog);
  ASSERT_EQ(program.rows.size(), 30u) << programLog.str();

  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(t.frames, 0, 29);
  o.mesh = ot::track::readCao(t.mesh);
  o.intrinsics = t.intrinsics;
  o.start = t.start;
  o.outDir = (out_ / "node").string();
  o.analysisFile = program.analysisPath;
  o.printFrames = false;
  o.keepOutputs = false;
  o.backFaceCulling = false;  // as the program tracks
  o.programTriangles = true;  // the program's very geometry
  std::ostringstream log;
  const ot::session::JobResult node = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(node.errors.empty()) << node.errors.front();
  ASSERT_EQ(node.summary.rows.size(), 30u);
  const double first = node.summary.rows[0].edgeScore;
  EXPECT_LT(first, 2.5);
  for (int f = 1; f < 30; ++f) {
    SCOPED_TRACE(f);
    const ot::track::FrameRow& ours = node.summary.rows[std::size_t(f)];
    const ot::track::FrameRow& theirs = program.rows[std::size_t(f)];
    ASSERT_EQ(ours.status, RowStatus::Tracked);
    EXPECT_LT(ot::track::rotationDifferenceDeg(ours.pose, theirs.pose), 1e-3);
    EXPECT_LT(ot::track::translationDifference(ours.pose, theirs.pose), 1e-5);
    EXPECT_LT(ours.edgeScore, 4.0);
    EXPECT_LE(ours.edgeScore, first + 2.0);
  }
  EXPECT_TRUE(node.allLocked()) << log.str();
}

// A user's whole session on the castle's first frames: "analyse" makes the
// analysis file, the keys come back for every frame, the overlays are the
// node's wireframe over the clip in the viewer, the script names the node
// and its analysis, and the export runs the host's Python for a camera. A
// second run keeps the analysis made of the same frames.
TEST_F(FormtrailJob, CastleSessionLeavesItsResultsBehind) {
  const std::string castle = kVisp + "mbt-depth/castel/";
  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(castle + "castel/image_%04d.pgm", 0, 4);
  o.mesh = ot::track::readCao(castle + "chateau.cao");
  o.intrinsics = ot::track::readVispCameraXml(castle + "chateau.xml");
  o.start = ot::track::readPos(castle + "chateau.0.pos");
  o.outDir = (out_ / "castle").string();
  o.overlayEvery = 2;
  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_FALSE(r.summary.analysisReused);
  ASSERT_EQ(r.summary.rows.size(), 5u);
  for (const auto& row : r.summary.rows) EXPECT_NE(row.status, RowStatus::Lost) << row.frame;
  EXPECT_NE(log.str().find("frame 4  tracked"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("summary: 5 frames"), std::string::npos) << log.str();

  // Overlays at 0, 2 and 4: the clip under the node's drawing, which
  // changes pixels of the plain frame (its wireframe), and only some.
  for (int f : {0, 2, 4}) {
    SCOPED_TRACE(f);
    if (!ndk::testing::Viewer::available()) break;  // no GL here: no overlays drawn
    char name[32];
    std::snprintf(name, sizeof name, "overlay_%05d.png", f);
    const cv::Mat overlay = cv::imread((fs::path(o.outDir) / name).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(overlay.empty());
    const cv::Mat frame = o.clip->grey(f);
    ASSERT_EQ(overlay.size(), frame.size());
    cv::Mat diff;
    cv::absdiff(overlay, frame, diff);
    const double changed = cv::countNonZero(diff > 40) / double(diff.total());
    EXPECT_GT(changed, 0.002);
    EXPECT_LT(changed, 0.2);
    EXPECT_LT(cv::mean(diff)[0], 20.0);  // the rest is the clip itself
  }
  EXPECT_FALSE(fs::exists(fs::path(o.outDir) / "overlay_00001.png"));
  const std::string script = readAll(fs::path(o.outDir) / "session.nk");
  EXPECT_NE(script.find("Formtrail"), std::string::npos);
  EXPECT_NE(script.find(r.summary.analysisPath), std::string::npos);
  ASSERT_FALSE(r.exportScripts.empty());
  EXPECT_NE(readAll(fs::path(o.outDir) / "export_tracked_camera.py").find("export"),
            std::string::npos);
  for (const char* file : {"track.csv", "chart.png", "analysis.zip"})
    EXPECT_TRUE(fs::exists(fs::path(o.outDir) / file)) << file;

  std::ostringstream again;
  const ot::session::JobResult second = ot::session::runFormtrailJob(o, again);
  EXPECT_TRUE(second.summary.analysisReused) << again.str();
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_LT(ot::track::rotationDifferenceDeg(second.summary.rows[i].pose, r.summary.rows[i].pose),
              1e-4);
}

}  // namespace
