// The tracking job end to end on ViSP's cube sequence, its bad-input table
// and its clean stop.
#include "tools/track/track_run.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/tools/track/support/scratch.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

bool cubeInstalled() { return fs::exists(kMbt + "cube/image0000.pgm"); }

TrackOptions cubeOptions(const std::string& name, int last) {
  TrackOptions o;
  o.frames = kMbt + "cube/image%04d.pgm";
  o.first = 0;
  o.last = last;
  o.intrinsics = readVispCameraXml(kMbt + "cube.xml");
  o.mesh = kMbt + "cube.cao";
  o.start = readPos(kMbt + "cube.0.pos");
  o.outDir = scratch() + "/track_run_" + name;
  fs::remove_all(o.outDir);
  o.overlayEvery = 0;
  o.printFrames = false;
  return o;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Three frames: the CSV has a header and one row per frame, the first and
// last frames have overlays, the chart and the analysis file are there.
TEST(TrackRunTest, WritesEveryOutputOnATinyClip) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions o = cubeOptions("tiny", 2);
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(s.framesRead, 3);
  EXPECT_EQ(s.framesTracked, 3);
  const auto csv = lines(o.outDir + "/track.csv");
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], CsvWriter::header());
  EXPECT_EQ(csv[1].rfind("0,", 0), 0u);
  EXPECT_EQ(csv[3].rfind("2,", 0), 0u);
  for (const char* f : {"overlay_00000.png", "overlay_00002.png", "chart.png", "analysis.zip"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::exists(o.outDir + "/" + f));
  }
  EXPECT_FALSE(fs::exists(o.outDir + "/overlay_00001.png"));
  EXPECT_EQ(cv::imread(o.outDir + "/overlay_00002.png").size(), cv::Size(640, 480));
}

// The first 20 frames: the projected visible edges stay on the cube's
// image edges, within 2 pixels of the first frame's score and under 4
// pixels in all.
TEST(TrackRunTest, TracksTheViSPCubeOnItsFirstTwentyFrames) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions o = cubeOptions("cube20", 19);
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.framesTracked, 20);
  const double first = s.rows[0].edgeScore;
  EXPECT_LT(first, 2.5);
  for (const FrameRow& r : s.rows) {
    SCOPED_TRACE(r.frame);
    EXPECT_LE(r.edgeScore, first + 2.0);
    EXPECT_LT(r.edgeScore, 4.0);
    EXPECT_LT(r.medianError, 1.0);
    EXPECT_GT(r.pose.translation.z, 0.3);
  }
  EXPECT_EQ(lines(o.outDir + "/track.csv").size(), 21u);
}

// With the edge refinement the poses settle onto the cube's image edges:
// the given start pose of frame 0 (a little off) is refined, and later
// frames are better aligned than it on most frames, and never far off.
TEST(TrackRunTest, EdgeRefinementAlignsTheCube) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("cube_edges", 5);
  o.edgeRefine = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.framesTracked, 6);
  const double given = edgeScore(cv::imread(kMbt + "cube/image0000.pgm", cv::IMREAD_GRAYSCALE),
                                 readCao(o.mesh), o.intrinsics, o.start);
  EXPECT_LT(s.rows[0].edgeScore, given - 0.3);
  std::vector<double> later;
  for (std::size_t i = 1; i < s.rows.size(); ++i) {
    SCOPED_TRACE(s.rows[i].frame);
    EXPECT_LE(s.rows[i].edgeScore, given + 1.0);
    later.push_back(s.rows[i].edgeScore);
  }
  std::sort(later.begin(), later.end());
  EXPECT_LT(later[later.size() / 2], given - 0.2);
}

// The refined poses depend on the input only: a second run while every
// core is kept busy gives the same CSV, pose for pose (the time column
// aside).
TEST(TrackRunTest, EdgeRefinedRunsRepeatUnderLoad) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const auto poses = [](const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : lines(path)) out.push_back(l.substr(0, l.rfind(',')));
    return out;
  };
  TrackOptions o = cubeOptions("repeat_a", 4);
  o.edgeRefine = true;
  std::ostringstream log;
  runTrack(o, log);
  const auto quiet = poses(o.outDir + "/track.csv");
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&done] {
      volatile double x = 1.0;
      while (!done.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  o.outDir = scratch() + "/track_run_repeat_b";
  fs::remove_all(o.outDir);
  runTrack(o, log);
  done = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(poses(o.outDir + "/track.csv"), quiet);
}

// ViSP's castle from its own start pose: the edge refinement of the start
// is judged by the image measure, and the run never reports a start that
// scores worse than the given one.
TEST(TrackRunTest, RefinedStartNeverScoresWorseThanTheGivenOne) {
  const std::string castel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";
  if (!fs::exists(castel + "chateau.cao")) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("castel_guard", 2);
  o.frames = castel + "castel/image_%04d.pgm";
  o.intrinsics = readVispCameraXml(castel + "chateau.xml");
  o.mesh = castel + "chateau.cao";
  o.start = readPos(castel + "chateau.0.pos");
  o.edgeRefine = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.framesTracked, 3);
  const cv::Mat first = cv::imread(castel + "castel/image_0000.pgm", cv::IMREAD_GRAYSCALE);
  const double given = edgeScore(first, readCao(o.mesh), o.intrinsics, o.start);
  EXPECT_LE(s.rows[0].edgeScore, given);
  EXPECT_EQ(s.edgeRefinements, 3);
  EXPECT_GE(s.edgeGuardFired, 0);
}

// A stop asked before the work starts: the run returns, reports it, and
// keeps the first frame's row and the chart.
TEST(TrackRunTest, StopKeepsWhatWasWritten) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions o = cubeOptions("stop", 5);
  std::atomic<bool> stop{true};
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log, &stop);
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(lines(o.outDir + "/track.csv").size(), 2u);
  EXPECT_TRUE(fs::exists(o.outDir + "/chart.png"));
}

TEST(TrackRunTest, BadInputThrowsBeforeWriting) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string dir = scratch() + "/track_run_bad";
  fs::remove_all(dir);
  fs::create_directories(dir + "/frames");
  // Frames for the damaged clips: two good ones, then a damaged or odd one.
  for (int i = 0; i < 2; ++i)
    fs::copy_file(kMbt + "cube/image000" + std::to_string(i) + ".pgm",
                  dir + "/frames/good" + std::to_string(i) + ".pgm");
  fs::copy_file(dir + "/frames/good0.pgm", dir + "/frames/garbled0.pgm");
  fs::copy_file(dir + "/frames/good1.pgm", dir + "/frames/garbled1.pgm");
  std::ofstream(dir + "/frames/garbled2.pgm") << "P5\n640 480\n255\nshort";
  fs::copy_file(dir + "/frames/good0.pgm", dir + "/frames/small0.pgm");
  cv::imwrite(dir + "/frames/small1.pgm", cv::Mat(100, 100, CV_8U, cv::Scalar(9)));
  std::ofstream(dir + "/bad.cao") << "V1\n3\n0 0 0\n";

  const struct {
    const char* name;
    std::function<void(TrackOptions&)> spoil;
  } cases[] = {
      {"missing frame", [&](TrackOptions& o) { o.last = 300; }},
      {"missing pattern", [&](TrackOptions& o) { o.frames = dir + "/none%02d.pgm"; }},
      {"missing video", [&](TrackOptions& o) { o.frames = dir + "/none.avi"; }},
      {"not a video", [&](TrackOptions& o) { o.frames = dir + "/bad.cao"; }},
      {"two fields", [&](TrackOptions& o) { o.frames = dir + "/%d_%d.pgm"; }},
      {"unreadable frame", [&](TrackOptions& o) { o.frames = dir + "/frames/garbled%d.pgm"; }},
      {"frame of another size", [&](TrackOptions& o) { o.frames = dir + "/frames/small%d.pgm"; }},
      {"one frame", [&](TrackOptions& o) { o.last = 0; }},
      {"mesh does not parse", [&](TrackOptions& o) { o.mesh = dir + "/bad.cao"; }},
      {"missing mesh", [&](TrackOptions& o) { o.mesh = dir + "/none.obj"; }},
      {"focal out of range", [&](TrackOptions& o) { o.intrinsics.fx = -5.0; }},
      {"principal point outside", [&](TrackOptions& o) { o.intrinsics.cy = 900.0; }},
      {"behind the camera", [&](TrackOptions& o) { o.start.translation.z = -0.5; }},
      {"unwritable output", [&](TrackOptions& o) { o.outDir = "/proc/none/out"; }},
      {"end pose behind the camera",
       [&](TrackOptions& o) {
         o.endPose = o.start;
         o.endPose->translation.z = -0.5;
       }},
      {"negative edge time", [&](TrackOptions& o) { o.edgeTime = -1.0; }},
      {"NaN edge time", [&](TrackOptions& o) { o.edgeTime = NAN; }},
      {"hostile edge time", [&](TrackOptions& o) { o.edgeTime = 1e9; }},
      {"NaN edge cap", [&](TrackOptions& o) { o.edgeCap = NAN; }},
      {"zero edge cap", [&](TrackOptions& o) { o.edgeCap = 0.0; }},
      {"hostile hop budget", [&](TrackOptions& o) { o.edgeHops = 1'000'000'000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackOptions o = cubeOptions("bad_case", 2);
    c.spoil(o);
    std::ostringstream log;
    EXPECT_THROW(runTrack(o, log), InputError);
    EXPECT_FALSE(fs::exists(o.outDir + "/track.csv"));
    EXPECT_FALSE(fs::exists(o.outDir + "/analysis.zip"));
  }
}

}  // namespace
}  // namespace ot::track
