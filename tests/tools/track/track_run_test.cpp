// The tracking job end to end on ViSP's cube sequence, its bad-input table
// and its clean stop.
#include "tools/track/track_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/busy_machine.h"
#include "tests/tools/track/support/file_size_limit.h"
#include "tests/tools/track/support/link_and_dot_dot.h"
#include "tests/tools/track/support/open_surfaces.h"
#include "tests/tools/track/support/outline_distance.h"
#include "tests/tools/track/support/overlay_ink.h"
#include "tests/tools/track/support/pose_error.h"
#include "tests/tools/track/support/round_solids.h"
#include "tests/tools/track/support/run_log.h"
#include "tests/tools/track/support/scratch.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/camera_readers.h"
#include "tools/track/edge_score.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/truth_clip.h"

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

const std::string kCastel = "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/";

bool castelInstalled() { return fs::exists(kCastel + "chateau.cao"); }

// ViSP's castle sequence from its own start pose, with edge refinement.
TrackOptions castelOptions(const std::string& name, int last) {
  TrackOptions o = cubeOptions(name, last);
  o.frames = kCastel + "castel/image_%04d.pgm";
  o.intrinsics = readVispCameraXml(kCastel + "chateau.xml");
  o.mesh = kCastel + "chateau.cao";
  o.start = readPos(kCastel + "chateau.0.pos");
  o.edgeRefine = true;
  return o;
}

// A run on a truth clip written to `dir`, from `start`, with edge
// refinement, into scratch()/`name`.
TrackOptions truthClipOptions(const TruthClip& clip, const std::string& dir,
                              const std::string& mesh, const Pose& start, const std::string& name) {
  TrackOptions o;
  o.frames = dir + "/frame%04d.png";
  o.intrinsics = clip.intrinsics;
  o.mesh = dir + "/" + mesh;
  o.start = start;
  o.outDir = scratch() + "/" + name;
  o.overlayEvery = 0;
  o.printFrames = false;
  o.edgeRefine = true;
  return o;
}

// A truth clip of 320 x 240 (the textured-box scene with `mesh` as its
// object), written to `dir`.
TruthClip smallTruthClip(const std::string& mesh, int frames, double rotationDeg,
                         const std::string& dir) {
  TruthClipOptions c;
  c.mesh = mesh;
  c.width = 320;
  c.height = 240;
  c.frames = frames;
  c.rotationDeg = rotationDeg;
  const TruthClip clip = renderTruthClip(c);
  writeTruthClip(clip, dir);
  return clip;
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
  // Without a line per frame, a log (not a terminal) gets the progress as
  // short plain lines, at most one per tenth of each step: no carriage
  // returns running it all into one line.
  EXPECT_EQ(log.str().find('\r'), std::string::npos);
  std::istringstream logLines(log.str());
  int analysisLines = 0, trackingLines = 0;
  for (std::string l; std::getline(logLines, l);) {
    EXPECT_LT(l.size(), 100u) << l;
    analysisLines += l.rfind("analysis ", 0) == 0 && l.find('%') != std::string::npos;
    trackingLines += l.rfind("tracking ", 0) == 0 && l.find('%') != std::string::npos;
  }
  EXPECT_GE(analysisLines, 5);
  EXPECT_LE(analysisLines, 9);
  EXPECT_GE(trackingLines, 5);
  EXPECT_LE(trackingLines, 9);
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

// Each row's edge score is its own frame's, as edgeScore gives it from the
// frame's file (the maps kept per frame are shared by the refinement's
// guard and the rows), whichever way the frames were tracked: forward from
// the first frame, and forward then backward between two keyframes.
TEST(TrackRunTest, EveryRowScoresItsOwnFrame) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const PolyMesh mesh = readCao(kMbt + "cube.cao");
  std::optional<Pose> endPose;
  for (const bool betweenKeys : {false, true}) {
    for (const bool refine : {true, false}) {
      SCOPED_TRACE(std::string(betweenKeys ? "between keys" : "forward") + (refine ? ", refined" : ""));
      TrackOptions o = cubeOptions("own_frame", 9);
      o.edgeRefine = refine;
      o.endPose = betweenKeys ? endPose : std::nullopt;
      std::ostringstream log;
      const TrackSummary s = runTrack(o, log);
      ASSERT_EQ(s.rows.size(), 10u);
      if (!betweenKeys && refine) endPose = s.rows.back().pose;
      for (const FrameRow& row : s.rows) {
        char name[32];
        std::snprintf(name, sizeof name, "cube/image%04d.pgm", row.frame);
        const cv::Mat grey = cv::imread(kMbt + name, cv::IMREAD_GRAYSCALE);
        EXPECT_DOUBLE_EQ(row.edgeScore, edgeScore(grey, mesh, o.intrinsics, row.pose)) << row.frame;
      }
    }
  }
}

// The refined poses depend on the input only: a second run while every
// core is kept busy gives the same CSV, pose for pose (the time column
// aside).
TEST(TrackRunTest, EdgeRefinedRunsRepeatUnderLoad) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  // Every cell but the time column's.
  const auto poses = [](const std::string& path) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : lines(path)) {
      std::vector<std::string> cells;
      std::stringstream in(l);
      for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
      out.push_back(cells);
    }
    const auto& header = out.at(0);
    const auto time = std::find(header.begin(), header.end(), "time_ms") - header.begin();
    for (auto& row : out)
      if (time < std::ptrdiff_t(row.size())) row.erase(row.begin() + time);
    return out;
  };
  // Gauss-Newton (the default) and the hop-budgeted basin hopping.
  for (const bool gaussNewton : {true, false}) {
    SCOPED_TRACE(gaussNewton ? "Gauss-Newton" : "basin hopping");
    TrackOptions o = cubeOptions("repeat_a", 4);
    o.edgeRefine = true;
    o.edgeGaussNewton = gaussNewton;
    std::ostringstream log;
    runTrack(o, log);
    const auto quiet = poses(o.outDir + "/track.csv");
    o.outDir = scratch() + "/track_run_repeat_b";
    fs::remove_all(o.outDir);
    {
      const ::test::BusyMachine busy;
      runTrack(o, log);
    }
    EXPECT_EQ(poses(o.outDir + "/track.csv"), quiet);
  }
}

// ViSP's castle from its own start pose: the edge refinement of the start
// is judged by the image measure, and the run never reports a start that
// scores worse than the given one.
TEST(TrackRunTest, RefinedStartNeverScoresWorseThanTheGivenOne) {
  if (!castelInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions o = castelOptions("castel_guard", 2);
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.framesTracked, 3);
  const cv::Mat first = cv::imread(kCastel + "castel/image_0000.pgm", cv::IMREAD_GRAYSCALE);
  const double given = edgeScore(first, readCao(o.mesh), o.intrinsics, o.start);
  EXPECT_LE(s.rows[0].edgeScore, given);
  EXPECT_EQ(s.edgeRefinements, 3);
  EXPECT_GE(s.edgeGuardFired, 0);
}

// Meshes arrive cut into fine triangles: the edge refinement and its guard
// judge the edges an image shows, so the rendered box's refined poses are
// as good with its six faces cut into 6 x 6 grids of triangles as with its
// six quads. Before they judged the grid's lines too, the guard threw away
// good refinements and the poses drifted off by a pixel and more. Cut into
// 45 x 45 grids (24,300 triangles), the refinement's mesh has no per-view
// tables, and the poses are as good.
TEST(TrackRunTest, EdgeRefinedBoxIsAsAccurateWithItsFacesCutIntoTriangles) {
  if (!std::filesystem::exists(kTruthMeshPath) || !std::filesystem::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const std::string dir = scratch() + "/box_cut";
  const TruthClip clip = smallTruthClip(kTruthMeshPath, 8, 6.0, dir);
  ASSERT_TRUE(writeObj(subdivided(clip.mesh, 6), dir + "/grid.obj"));
  // Beyond kViewTableFaces: refined without the per-view tables.
  ASSERT_TRUE(writeObj(subdivided(clip.mesh, 45), dir + "/dense.obj"));
  struct Run {
    double worstPx = 0.0;
    int guardFired = 0;
  };
  std::map<std::string, Run> runs;
  for (const std::string mesh : {"mesh.cao", "grid.obj", "dense.obj"}) {
    SCOPED_TRACE(mesh);
    // Away from the truth: the refinement has to bring it back.
    const TrackOptions o = truthClipOptions(
        clip, dir, mesh, turnedAbout(clip.poses[0], boxCentre(clip.mesh), {0.0, 1.0, 0.0}, 1.0),
        "box_cut_run");
    std::ostringstream log;
    const TrackSummary s = runTrack(o, log);
    ASSERT_EQ(s.rows.size(), clip.poses.size());
    Run& r = runs[mesh];
    r.guardFired = s.edgeGuardFired;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      EXPECT_TRUE(s.rows[i].locked) << "frame " << i << ": " << s.rows[i].notLockedWhy;
      r.worstPx = std::max(r.worstPx, drawnApartPx(clip.mesh, clip.intrinsics, s.rows[i].pose, clip.poses[i]));
    }
  }
  const Run& quads = runs["mesh.cao"];
  const Run& grid = runs["grid.obj"];
  const Run& dense = runs["dense.obj"];
  std::printf("worst error: quads %.3f px, grid %.3f px, dense %.3f px; guard fired %d, %d and %d times\n",
              quads.worstPx, grid.worstPx, dense.worstPx, quads.guardFired, grid.guardFired,
              dense.guardFired);
  // Half a pixel at this size is where the refinement's search no longer
  // found the box's edges; a tenth of a pixel is what either mesh's track
  // varies by with its start.
  EXPECT_LT(quads.worstPx, 0.5);
  EXPECT_LT(grid.worstPx, quads.worstPx + 0.1);
  EXPECT_LE(grid.guardFired, quads.guardFired + 1);
  EXPECT_LT(dense.worstPx, quads.worstPx + 0.1);
  EXPECT_LE(dense.guardFired, quads.guardFired + 1);
}

// Georeferenced coordinates: the box (scaled to 0.74 units, so that its
// corners are no whole numbers) moved a million and ten million units out,
// where a float rounds them to 0.06 and to 1 unit. Its clip renders as the
// box's near the origin; the run from the truth's start pose, given in the
// file's frame, writes its poses back in the file's frame with every digit,
// and lies on the moved clip's truth as closely as the track of the box
// near the origin lies on its own. Its errors against the truth (the
// CSV's columns) are those of its poses in the file's frame, measured at
// the box's centre: as small as the near box's, wherever the file's origin.
TEST(TrackRunTest, AMeshFarFromItsOriginTracksAsOneNearIt) {
  if (!std::filesystem::exists(kTruthMeshPath) || !std::filesystem::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const PolyMesh box = loadPolyMesh(kTruthMeshPath);
  struct Run {
    PolyMesh mesh;  // in the file's frame
    std::vector<cv::Mat> frames;
    std::vector<Pose> truth, tracked;  // the file's frame
    std::vector<double> apartPx;       // tracked from truth, drawn
    std::vector<double> translationError;  // the CSV's
  };
  // A row's cell in the column named `name` of the CSV `csv`.
  const auto cell = [](const std::vector<std::string>& csv, std::size_t row, const std::string& name) {
    const auto split = [](const std::string& line) {
      std::vector<std::string> out;
      std::stringstream in(line);
      for (std::string c; std::getline(in, c, ',');) out.push_back(c);
      return out;
    };
    const std::vector<std::string> header = split(csv[0]), cells = split(csv[row]);
    const std::size_t at = std::size_t(std::find(header.begin(), header.end(), name) - header.begin());
    return at < cells.size() && !cells[at].empty() ? std::stod(cells[at]) : NAN;
  };
  std::vector<Run> runs;
  for (const double offset : {0.0, 1e6, 1e7}) {
    SCOPED_TRACE("moved " + std::to_string(offset));
    const glm::dvec3 move(offset + 0.123, -0.5 * offset + 0.456, 0.25 * offset + 0.789);
    Run r;
    r.mesh = box;
    for (glm::dvec3& p : r.mesh.points) p = 0.37 * p + move;
    const std::string name = "far_box_" + std::to_string(runs.size());
    const std::string dir = scratch() + "/" + name;
    fs::create_directories(dir);
    ASSERT_TRUE(writeObj(r.mesh, dir + "/box.obj"));
    const TruthClip clip = smallTruthClip(dir + "/box.obj", 6, 6.0, dir);
    r.frames = clip.frames;
    for (const auto& [frame, pose] : readTruth(dir + "/truth.csv")) r.truth.push_back(pose);
    TrackOptions o = truthClipOptions(clip, dir, "box.obj", r.truth[0], name + "_run");
    o.truth = dir + "/truth.csv";
    std::ostringstream log;
    const TrackSummary s = runTrack(o, log);
    ASSERT_EQ(s.rows.size(), 6u) << log.str();
    const auto csv = lines(o.outDir + "/track.csv");
    ASSERT_EQ(csv.size(), 7u);
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      ASSERT_NE(s.rows[i].status, RowStatus::Lost) << "frame " << i;
      r.tracked.push_back(s.rows[i].pose);
      r.apartPx.push_back(drawnApartPx(r.mesh, clip.intrinsics, s.rows[i].pose, r.truth[i]));
      // The CSV holds the pose of the file's frame, far out to the last
      // digit (near the origin to 9 digits, as ever).
      double tx = 0.0;
      ASSERT_EQ(std::sscanf(csv[i + 1].c_str(), "%*d,%lf", &tx), 1);
      if (offset > 0.0) EXPECT_EQ(tx, s.rows[i].pose.translation.x) << csv[i + 1];
      else EXPECT_NEAR(tx, s.rows[i].pose.translation.x, 1e-8) << csv[i + 1];
      // The error columns: the tracked pose against the truth, both in the
      // file's frame, the translation's at the box's centre.
      const Pose truthAtCentre = poseFromFileFrame(r.truth[i], boxCentre(r.mesh));
      const Pose trackedAtCentre = poseFromFileFrame(s.rows[i].pose, boxCentre(r.mesh));
      const double rotation = rotationDifferenceDeg(r.truth[i], s.rows[i].pose);
      const double translation = translationDifference(truthAtCentre, trackedAtCentre);
      const double pct = 100.0 * translation / truthAtCentre.translation.z;
      r.translationError.push_back(cell(csv, i + 1, "translation_error"));
      EXPECT_NEAR(cell(csv, i + 1, "rotation_error_deg"), rotation, 1e-5 * rotation + 1e-9) << csv[i + 1];
      EXPECT_NEAR(r.translationError.back(), translation, 1e-5 * translation + 1e-9) << csv[i + 1];
      EXPECT_NEAR(cell(csv, i + 1, "translation_error_pct"), pct, 1e-5 * pct + 1e-9) << csv[i + 1];
      EXPECT_LT(r.translationError.back(), 0.01);  // the box's side is 0.74
    }
    runs.push_back(std::move(r));
  }
  const Run& near = runs[0];
  for (std::size_t m = 1; m < runs.size(); ++m) {
    SCOPED_TRACE("run " + std::to_string(m));
    const Run& far = runs[m];
    for (std::size_t i = 0; i < near.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      // The same pictures (the same noise on renders a rounding apart).
      EXPECT_LT(cv::norm(near.frames[i], far.frames[i], cv::NORM_L1) / double(near.frames[i].total()), 0.05);
      // The truth of the file's frame draws the far box where the near
      // truth draws the near one: their file frames differ by the move.
      EXPECT_LT(rotationDifferenceDeg(near.truth[i], far.truth[i]), 1e-9);
      EXPECT_LT(drawnApartPx(near.mesh, {304, 304, 159.5, 119.5}, near.truth[i],
                             poseFromFileFrame(far.truth[i], far.mesh.points[0] - near.mesh.points[0])),
                1e-4);
      // The tracks: as close to their truths, and to each other.
      EXPECT_LT(far.apartPx[i], 0.5);
      EXPECT_NEAR(far.apartPx[i], near.apartPx[i], 0.1);
      EXPECT_LT(rotationDifferenceDeg(near.tracked[i], far.tracked[i]), 0.05);
      // The two errors differ by at most how far apart the two tracks put
      // the box's centre.
      const double tracksApart =
          translationDifference(poseFromFileFrame(near.tracked[i], boxCentre(near.mesh)),
                                poseFromFileFrame(far.tracked[i], boxCentre(far.mesh)));
      EXPECT_LE(std::fabs(far.translationError[i] - near.translationError[i]), tracksApart + 1e-6);
    }
  }
}

// The rendered box (about 30 px a face at 160 x 120) with its faces cut
// into squares of 0.6 px, the same surface: most faces own no pixel centre
// of the engine's face-id render, yet every frame keeps its features and
// follows the truth as the box of six quads does.
TEST(TrackRunTest, ABoxCutIntoFacesSmallerThanAPixelKeepsItsFeatures) {
  if (!std::filesystem::exists(kTruthMeshPath) || !std::filesystem::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const std::string dir = scratch() + "/box_fine";
  TruthClipOptions c;
  c.width = 160;
  c.height = 120;
  c.frames = 10;
  c.rotationDeg = 10.0;
  const TruthClip clip = renderTruthClip(c);
  writeTruthClip(clip, dir);
  ASSERT_TRUE(writeObj(subdivided(clip.mesh, 48), dir + "/fine.obj"));
  double worstPx[2] = {0.0, 0.0};
  const char* meshes[2] = {"mesh.cao", "fine.obj"};
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(meshes[m]);
    TrackOptions o = truthClipOptions(clip, dir, meshes[m], clip.poses[0], "box_fine_run");
    o.edgeRefine = false;
    std::ostringstream log;
    const TrackSummary s = runTrack(o, log);
    EXPECT_EQ(s.framesLost, 0) << log.str();
    ASSERT_EQ(s.rows.size(), clip.poses.size());
    for (std::size_t i = 0; i < s.rows.size(); ++i)
      worstPx[m] = std::max(worstPx[m], drawnApartPx(clip.mesh, clip.intrinsics, s.rows[i].pose,
                                                     clip.poses[i]));
  }
  std::printf("worst error: quads %.3f px, fine %.3f px\n", worstPx[0], worstPx[1]);
  // Taking the features on faces the render did not draw as hidden (and
  // finding no surface under points whose pixel another face owns) left
  // the fine box 0.9 px off, the quads 0.36 px.
  EXPECT_LT(worstPx[0], 0.5);
  EXPECT_LT(worstPx[1], worstPx[0] + 0.15);
}

// The rendered box started 3.5 and 4 degrees off its truth about the
// vertical axis: the edge refinement moves the start by about that, beyond
// the 3 degrees a given pose is trusted to be off unchecked; the refined
// pose locks the frame and the given one shows less edge support, so the
// refined pose is taken (the run says so), and the track that follows
// stays on the truth. Within the reach (2.5 degrees) it is taken without a
// word.
TEST(TrackRunTest, RenderedBoxStartBeyondTheReachIsTakenWhereTheImageConfirmsIt) {
  if (!std::filesystem::exists(kTruthMeshPath) || !std::filesystem::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  TruthClipOptions c;
  c.frames = 3;
  c.rotationDeg = 1.0;
  const TruthClip clip = renderTruthClip(c);
  const std::string dir = scratch() + "/box_started_off";
  writeTruthClip(clip, dir);
  for (const double off : {2.5, 3.5, 4.0}) {
    SCOPED_TRACE(off);
    const TrackOptions o =
        truthClipOptions(clip, dir, "mesh.cao",
                         turnedAbout(clip.poses[0], boxCentre(clip.mesh), {0.0, 1.0, 0.0}, off),
                         "box_started_off_run");
    std::ostringstream log;
    const TrackSummary s = runTrack(o, log);
    ASSERT_EQ(s.rows.size(), 3u);
    EXPECT_EQ(s.keysRefined, std::vector<int>{0});
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_LT(rotationDifferenceDeg(s.rows[i].pose, clip.poses[i]), 0.3) << "frame " << i;
      EXPECT_TRUE(s.rows[i].locked) << "frame " << i << ": " << s.rows[i].notLockedWhy;
    }
    // Locked: its overlays are drawn in green.
    const InkCount ink = inkCount(cv::imread(o.outDir + "/overlay_00002.png", cv::IMREAD_COLOR));
    EXPECT_EQ(ink.red, 0);
    EXPECT_GT(ink.green, 200);
    if (off < 3.0) {
      EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
    } else {
      ASSERT_EQ(s.warnings.size(), 1u);
      EXPECT_NE(s.warnings[0].find("the refined pose is taken"), std::string::npos) << s.warnings[0];
    }
  }
}

// A quad and a cup without its lid, each written either way round (the
// clip sees the quad from the side its face turns away from in one of
// them, and the cup's inside through its open top), started 2 degrees off
// the truth about each camera axis: the edge refinement brings frame 0
// within a few tenths of a degree either way. The cup's turn about its own
// axis (near the camera's y) shows in its facets' contours only: it is not
// turned about y, where the refinement slides along that turn and the
// engine then keeps the given pose, and its axis is held to a tighter
// bound than its whole turn. An open surface's faces are visible and its
// border scored from both sides, its contours found on the surface as
// oriented, not as written. Measured: the quad 0.10-0.28 degrees off, the
// cup 0.34-0.63 (its axis 0.07-0.09); before, the quad seen from behind
// stayed 2 degrees off, the cup 1.0-2.1 (its axis 0.19-0.37).
TEST(TrackRunTest, EdgeRefinementAlignsAnOpenSurfaceWhicheverWayItsFacesRun) {
  if (!std::filesystem::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const std::string dir = scratch() + "/open_started_off";
  const auto axisApartDeg = [](const Pose& a, const Pose& b) {
    const glm::dvec3 u = rotationMatrix(a.rotation) * glm::dvec3(0.0, 1.0, 0.0);
    const glm::dvec3 w = rotationMatrix(b.rotation) * glm::dvec3(0.0, 1.0, 0.0);
    return std::acos(std::clamp(glm::dot(u, w), -1.0, 1.0)) * 180.0 / M_PI;
  };
  for (const auto& [name, surface] : {std::pair{"quad", unitQuad()}, std::pair{"cup", openCup(24)}})
    for (const bool turned : {false, true}) {
      const std::string mesh = std::string(name) + (turned ? "_turned" : "");
      const std::string clipDir = dir + "/" + mesh;
      std::filesystem::create_directories(clipDir);
      ASSERT_TRUE(writeObj(turned ? turnedRound(surface) : surface, clipDir + "/" + mesh + ".obj"));
      TruthClipOptions c;
      c.mesh = clipDir + "/" + mesh + ".obj";
      c.frames = 2;
      c.rotationDeg = 1.0;
      const TruthClip clip = renderTruthClip(c);
      writeTruthClip(clip, clipDir);
      const glm::dvec3 axes[] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
      for (int a = 0; a < 3; ++a) {
        if (std::string(name) == "cup" && a == 1) continue;
        SCOPED_TRACE(mesh + ", about " + "xyz"[a]);
        const Pose start = turnedAbout(clip.poses[0], boxCentre(clip.mesh), axes[a], 2.0);
        const TrackOptions o =
            truthClipOptions(clip, clipDir, mesh + ".obj", start, "open_started_off_" + mesh);
        std::ostringstream log;
        const TrackSummary s = runTrack(o, log);
        ASSERT_EQ(s.rows.size(), 2u) << log.str();
        if (std::string(name) == "cup") {
          EXPECT_LT(rotationDifferenceDeg(s.rows[0].pose, clip.poses[0]), 0.75) << log.str();
          EXPECT_LT(axisApartDeg(s.rows[0].pose, clip.poses[0]), 0.15) << log.str();
        } else {
          EXPECT_LT(rotationDifferenceDeg(s.rows[0].pose, clip.poses[0]), 0.4) << log.str();
        }
      }
    }
}

// Round solids with a photograph on their faces, tracked from their truth
// and from 1 degree off it: a turn about the axis of a cylinder, an open
// cup or a sphere (about any axis through its centre) leaves the outline
// in place, and the samples of its edges read the photograph there. The
// edge refinement keeps the features' pose along such a turn: it is never
// further off than the features alone, and locks as many frames. Measured
// (worst frame of 16, refined against features alone, from the truth and
// from 1 degree off): the cylinder 0.31 against 0.76 and 0.41 against
// 1.00 degrees, the sphere 0.79 against 0.96 and 1.09 against 1.45, the
// cup 0.29 against 0.36 and 0.47 against 1.00; before, the refinement
// turned them 3.6, 4.3, 5.8, 4.4, 2.9 and 1.5 degrees off, as far as the
// features' limit let it.
TEST(TrackRunTest, EdgeRefinementKeepsTheFeaturesTurnOfARoundObject) {
  if (!fs::exists(kTruthTexturePath)) GTEST_SKIP() << "opencv-doc missing";
  const std::pair<const char*, PolyMesh> solids[] = {
      {"cylinder", closedCylinder(48)}, {"sphere", uvSphere(32, 16)}, {"cup", openCup(48)}};
  for (const auto& [name, solid] : solids) {
    const std::string dir = scratch() + "/round_" + name;
    fs::create_directories(dir);
    ASSERT_TRUE(writeObj(solid, dir + "/solid.obj"));
    const TruthClip clip = smallTruthClip(dir + "/solid.obj", 16, 8.0, dir);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    for (const double offDeg : {0.0, 1.0}) {
      SCOPED_TRACE(std::string(name) + (offDeg > 0.0 ? ", from 1 degree off" : ", from the truth"));
      const Pose start = turnedAbout(clip.poses[0], centre, glm::dvec3(1.0, 0.0, 0.0), offDeg);
      double worst[2] = {0.0, 0.0};
      int locked[2] = {0, 0};
      for (const bool refine : {false, true}) {
        TrackOptions o = truthClipOptions(clip, dir, "solid.obj", start, std::string("round_run_") + name);
        o.edgeRefine = refine;
        std::ostringstream log;
        const TrackSummary s = runTrack(o, log);
        ASSERT_EQ(s.rows.size(), clip.poses.size()) << log.str();
        for (std::size_t i = 0; i < s.rows.size(); ++i)
          worst[refine] = std::max(worst[refine], rotationDifferenceDeg(s.rows[i].pose, clip.poses[i]));
        locked[refine] = lockOf(s).locked;
      }
      EXPECT_LT(worst[0], 1.5);
      EXPECT_LE(worst[1], worst[0] + 0.1);
      EXPECT_GE(locked[1], locked[0]);
    }
  }
}

// assimp-testmodels' thin, articulated figures started 15 degrees off
// their truth. The human (Collada human.zae) turned about (1, -1, 0.5): the
// edge refinement can pull the start onto a pose whose outline agrees
// along the body while a leg lies across it. The spider (OBJ spider.obj)
// turned about the camera's x axis: the features are placed at the start
// kept, so the refinement of later frames pulls towards the image's edges
// until the features stop it, 11 to 13 degrees off with the outline about
// 2.2 px off on frames 1, 5, 6 and 7 (once locked there). Refined or not,
// no frame whose drawn outline lies on average more than 2 px from the
// figure's (outlineDistancePx) is locked, and no such refined start is
// taken as locking the frame.
TEST(TrackRunTest, AnArticulatedFiguresStartBesideItIsNotTakenAsLocked) {
  const std::string models = "/usr/share/assimp/models/";
  const struct {
    const char* name;
    std::string mesh;
    glm::dvec3 axis;
    std::size_t frames;  // the first frames of the 30-frame clip's trajectory
  } figures[] = {{"human", models + "Collada/human.zae", {1.0, -1.0, 0.5}, 2},
                 {"spider", models + "OBJ/spider.obj", {1.0, 0.0, 0.0}, 8}};
  for (const auto& figure : figures) {
    SCOPED_TRACE(figure.name);
    if (!fs::exists(figure.mesh) || !fs::exists(kTruthTexturePath)) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
    TruthClipOptions c;
    c.mesh = figure.mesh;
    c.frames = 30;
    TruthClip clip = renderTruthClip(c);
    clip.frames.resize(figure.frames);
    clip.poses.resize(figure.frames);
    const std::string dir = scratch() + "/figure_started_off_" + figure.name;
    writeTruthClip(clip, dir);
    const Pose start = turnedAbout(clip.poses[0], boxCentre(clip.mesh), figure.axis, 15.0);
    for (const bool refine : {false, true}) {
      SCOPED_TRACE(refine ? "refined" : "not refined");
      TrackOptions o = truthClipOptions(clip, dir, "mesh.cao", start, std::string("figure_started_off_run_") + figure.name);
      o.edgeRefine = refine;
      std::ostringstream log;
      const TrackSummary s = runTrack(o, log);
      ASSERT_EQ(s.rows.size(), figure.frames);
      for (std::size_t i = 0; i < figure.frames; ++i) {
        const double apart = outlineDistancePx(clip.mesh, clip.intrinsics, s.rows[i].pose, clip.poses[i], 640, 480);
        EXPECT_FALSE(s.rows[i].locked && apart > 2.0)
            << "frame " << i << ": outline " << apart << " px off, "
            << rotationDifferenceDeg(s.rows[i].pose, clip.poses[i]) << " degrees";
      }
      for (const std::string& w : s.warnings) {
        if (w.find("the refined pose is taken") == std::string::npos) continue;
        EXPECT_LE(outlineDistancePx(clip.mesh, clip.intrinsics, s.rows[0].pose, clip.poses[0], 640, 480), 2.0) << w;
      }
    }
  }
}

// A run stopped part-way, during the analysis or during the tracking,
// leaves the earlier run's files byte for byte (and nothing of its own,
// not even a staging folder); the summary says how far it got and lists no
// results. A stop while the frames are checked writes nothing. Then a
// shorter run that ends leaves no file of the longer one's, and the
// user's own file stays.
TEST(TrackRunTest, StopLeavesTheEarlierResultsUntouched) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("stop", 5);
  o.overlayEvery = 2;
  std::ostringstream first;
  ASSERT_FALSE(runTrack(o, first).stopped);
  std::ofstream(o.outDir + "/notes.txt") << "the user's";
  const auto earlier = folderBytes(o.outDir);
  // CSV, chart, 4 overlays, analysis and record, notes, the record of the set
  ASSERT_EQ(earlier.size(), 10u);

  TrackOptions longer = o;
  longer.last = 7;  // other frames: the analysis is made anew
  longer.printFrames = true;
  for (const char* trigger : {"(forward pass", "frame 3  median"}) {
    SCOPED_TRACE(trigger);
    std::atomic<bool> stop{false};
    StopOnText buffer(stop, trigger);
    std::ostream log(&buffer);
    const TrackSummary s = runTrack(longer, log, &stop);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(folderBytes(o.outDir), earlier);
    std::ostringstream summary;
    writeSummary(summary, s, o.outDir);
    EXPECT_EQ(summary.str().find("results in"), std::string::npos) << summary.str();
    EXPECT_EQ(summary.str().find("nan"), std::string::npos) << summary.str();
    if (s.analysisStopped)
      EXPECT_NE(summary.str().find("of 8 handed to its forward pass"), std::string::npos) << summary.str();
    else
      EXPECT_NE(summary.str().find("stopped before the end, after 4 of 8 frames"), std::string::npos)
          << summary.str();
    EXPECT_NE(interruptedText(o.outDir).find("the earlier results in " + o.outDir + " are untouched"),
              std::string::npos);
  }

  const TrackOptions early = cubeOptions("stop_early", 5);
  std::atomic<bool> stopped{true};
  std::ostringstream quiet;
  const TrackSummary none = runTrack(early, quiet, &stopped);
  EXPECT_TRUE(none.stopped);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(fs::exists(early.outDir + "/track.csv"));
  std::ostringstream text;
  writeSummary(text, none, early.outDir);
  EXPECT_NE(text.str().find("nothing was written"), std::string::npos) << text.str();

  TrackOptions shorter = o;
  shorter.last = 2;
  std::ostringstream log;
  ASSERT_FALSE(runTrack(shorter, log).stopped);
  const auto after = folderBytes(o.outDir);
  for (const char* gone : {"overlay_00004.png", "overlay_00005.png"}) EXPECT_EQ(after.count(gone), 0u) << gone;
  for (const char* kept : {"overlay_00000.png", "overlay_00002.png", "notes.txt", "analysis.zip"})
    EXPECT_EQ(after.count(kept), 1u) << kept;
  EXPECT_EQ(after.size(), 8u);
  EXPECT_EQ(lines(o.outDir + "/track.csv").size(), 4u);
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
  fs::create_directories(dir + "/gap");
  for (int i : {0, 1, 2, 4}) fs::copy_file(kMbt + "cube/image000" + std::to_string(i) + ".pgm",
                                           dir + "/gap/f" + std::to_string(i) + ".pgm");
  std::ofstream(dir + "/other_truth.csv") << "frame,tx,ty,tz,rx,ry,rz\n500,0,0,1,0,0,0\n";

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
      {"start pose beside the image", [&](TrackOptions& o) { o.start.translation.x += 2.0; }},
      {"end pose beside the image",
       [&](TrackOptions& o) {
         o.endPose = o.start;
         o.endPose->translation.y -= 2.0;
       }},
      {"gap in the frame numbers", [&](TrackOptions& o) {
         o.frames = dir + "/gap/f%d.pgm";
         o.last = -1;
       }},
      {"truth of other frames", [&](TrackOptions& o) { o.truth = dir + "/other_truth.csv"; }},
      {"analysis file in a missing folder", [&](TrackOptions& o) { o.analysisFile = dir + "/none/a.zip"; }},
      {"negative overlay interval", [&](TrackOptions& o) { o.overlayEvery = -3; }},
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

// The slips a user makes and what they read of them: which number of a
// list is no finite number, where a clip ends when it starts beyond its
// end, a truncated frame named and called so; and nothing printed on the
// terminal besides (no decoder's own complaint before ours).
TEST(TrackRunTest, SlipsAreToldPlainly) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string dir = scratch() + "/slips_frames";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.pgm", i);
    fs::copy_file(kMbt + "cube/image" + name, dir + "/f" + name);
    fs::copy_file(kMbt + "cube/image" + name, dir + "/cut" + name);
  }
  fs::resize_file(dir + "/cut0002.pgm", 100000);
  const auto track = [&](const std::string& frames, int first) {
    TrackOptions o = cubeOptions("slips", -1);
    o.frames = dir + "/" + frames;
    o.first = first;
    std::ostringstream log;
    runTrack(o, log);
  };
  const struct {
    const char* name;
    std::function<void()> slip;
    std::vector<std::string> told;
  } cases[] = {
      {"a pose number not finite", [] { numberList("0 0 nan 0 0 0", 6, "--pose"); },
       {"--pose takes 6 numbers: the third, nan, is not finite."}},
      {"an infinite principal point", [] { numberList("600 600 inf 240", 4, "--intrinsics"); },
       {"--intrinsics takes 4 numbers: the third, inf, is not finite."}},
      {"a word among the numbers", [] { numberList("0 0 1 x 0 0", 6, "--end-pose"); },
       {"--end-pose takes 6 numbers: the fourth, \"x\", is not a number."}},
      {"a number too large", [] { numberList("0 0 1e999 0 0 0", 6, "--pose"); },
       {"the third, 1e999, is out of range."}},
      {"too few numbers", [] { numberList(" 0 0 1 ", 6, "--end-pose"); },
       {"--end-pose takes 6 numbers, not 3"}},
      {"a clip started beyond its end", [&] { track("f%04d.pgm", 40); },
       {"Missing frame " + dir + "/f0040.pgm: the clip's last frame is 2 (" + dir + "/f0002.pgm)."}},
      {"a truncated frame", [&] { track("cut%04d.pgm", 0); },
       {"Cannot read frame " + dir + "/cut0002.pgm: it is truncated (100000 bytes of the 307215 its header calls for)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    try {
      c.slip();
      ADD_FAILURE() << "taken";
    } catch (const InputError& e) {
      for (const std::string& text : c.told)
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Frames 0, 1, 2 and 4 of the cube in a folder of their own.
std::string gapClip(const std::string& name) {
  const std::string dir = scratch() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i : {0, 1, 2, 4})
    fs::copy_file(kMbt + "cube/image000" + std::to_string(i) + ".pgm",
                  dir + "/f" + std::to_string(i) + ".pgm");
  return dir + "/f%d.pgm";
}

// A missing frame before later ones is a gap, not the clip's end: refused
// with the missing file's name, or the clip ends there when asked.
TEST(TrackRunTest, GapInTheFrameNumbersIsRefusedUnlessAsked) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("gap", -1);
  o.frames = gapClip("gap_frames");
  std::ostringstream log;
  try {
    runTrack(o, log);
    ADD_FAILURE() << "a gap was taken for the clip's end";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("f3.pgm"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--stop-at-gap"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(o.outDir + "/track.csv"));
  o.stopAtGap = true;
  const TrackSummary s = runTrack(o, log);
  EXPECT_EQ(s.framesRead, 3);
  EXPECT_EQ(s.framesTracked, 3);
  EXPECT_NE(log.str().find("f3.pgm is missing"), std::string::npos);
}

// The analysis of a matching clip is reused and said so; other settings,
// other frames, --reanalyse and a damaged file each redo it.
TEST(TrackRunTest, AnalysisIsReusedOnlyWhenItMatches) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("reuse", 3);
  const auto run = [&](const TrackOptions& options, std::string* text = nullptr) {
    std::ostringstream log;
    const TrackSummary s = runTrack(options, log);
    if (text) *text = log.str();
    EXPECT_EQ(s.framesTracked, 4);
    return s;
  };
  const TrackSummary first = run(o);
  EXPECT_FALSE(first.analysisReused);
  std::string text;
  const TrackSummary again = run(o, &text);
  EXPECT_TRUE(again.analysisReused);
  EXPECT_NE(text.find("reusing"), std::string::npos) << text;
  // The same analysis gives the same poses.
  for (std::size_t i = 0; i < first.rows.size(); ++i)
    EXPECT_EQ(first.rows[i].pose.translation, again.rows[i].pose.translation) << i;

  TrackOptions reanalyse = o;
  reanalyse.reanalyse = true;
  EXPECT_FALSE(run(reanalyse).analysisReused);
  TrackOptions settings = o;
  settings.analysis.flowWindow = 15;
  EXPECT_FALSE(run(settings, &text).analysisReused);
  EXPECT_NE(text.find("it was made with other settings (flow window 21, not 15)"), std::string::npos) << text;
  EXPECT_TRUE(run(settings).analysisReused);  // the redone file serves its own settings
  TrackOptions shorter = o;
  shorter.last = 2;
  std::ostringstream log;
  EXPECT_FALSE(runTrack(shorter, log).analysisReused);
  EXPECT_NE(log.str().find("it was made of frames 0 to 3 (4), not 0 to 2 (3)"), std::string::npos)
      << log.str();
  // Damaged: cut short. Replaced, and the run tracks.
  run(o);
  const std::string zip = o.outDir + "/analysis.zip";
  fs::resize_file(zip, fs::file_size(zip) / 2);
  EXPECT_FALSE(run(o, &text).analysisReused);
  EXPECT_NE(text.find("redoing"), std::string::npos) << text;
  EXPECT_TRUE(run(o).analysisReused);
}

// Runs `o` once to leave its analysis, puts `plant` in its place, and
// checks that the next run redoes the analysis saying `why`, tracks, and
// leaves a record of its own.
void expectAnalysisRedoneSaying(const TrackOptions& o, const std::string& why,
                                const std::function<void()>& plant) {
  SCOPED_TRACE(why);
  const std::string record = o.outDir + "/analysis.zip.txt";
  std::ostringstream first;
  runTrack(o, first);
  plant();
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  EXPECT_FALSE(s.analysisReused);
  EXPECT_EQ(s.framesTracked, 4);
  EXPECT_NE(log.str().find("analysis: redoing " + fs::canonical(o.outDir).string()), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(why), std::string::npos) << log.str();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record))) << "replaced by the run's own";
}

// The program's own analysis file is reused only while it and its record
// are regular files: a link to a device or a FIFO in their place is not
// read (nothing blocks or reads without end); the analysis is redone, and
// the run says why.
TEST(TrackRunTest, AnAnalysisThatIsNoRegularFileIsRedoneSayingWhy) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("foreign_analysis", 3);
  const std::string zip = o.outDir + "/analysis.zip", record = zip + ".txt";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a symbolic link",
       [&] {
         fs::remove(record);
         fs::create_symlink("/dev/zero", record);
       }},
      {"not a regular file",
       [&] {
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
       }},
      {"not a regular file",
       [&] {
         fs::remove(zip);
         ASSERT_EQ(::mkfifo(zip.c_str(), 0644), 0);
       }},
  };
  for (const auto& [why, plant] : cases) expectAnalysisRedoneSaying(o, why, plant);
}

// Another account's analysis (of another clip, with a record copied from
// a run on this one) is not the user's own: it is redone, saying whose.
// Giving files to another account needs root.
TEST(TrackRunTest, AnAnalysisOfAnotherAccountIsRedoneSayingWhy) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to give the files to";
  TrackOptions o = cubeOptions("foreign_analysis", 3);
  const std::string zip = o.outDir + "/analysis.zip", record = zip + ".txt";
  expectAnalysisRedoneSaying(o, "owned by another user", [&] {
    ASSERT_EQ(::chown(zip.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  });
}

// The same frame numbers with other pixels (a clip rendered anew) are
// another clip. An analysis file named with --analysis is used there; one
// that no longer fits is refused, saying why, and left as it was, unless
// asked to analyse anew (--reanalyse).
TEST(TrackRunTest, NamedAnalysisOfOtherPixelsIsReplacedOnlyWhenAsked) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string frames = gapClip("repixel_frames");
  const std::string dir = frames.substr(0, frames.rfind('/'));
  TrackOptions o = cubeOptions("repixel", 2);
  o.frames = frames;
  o.analysisFile = scratch() + "/repixel_analysis.zip";
  fs::remove(o.analysisFile);
  std::ostringstream log;
  EXPECT_FALSE(runTrack(o, log).analysisReused);
  EXPECT_TRUE(fs::exists(o.analysisFile));
  EXPECT_FALSE(fs::exists(o.outDir + "/analysis.zip"));
  EXPECT_TRUE(runTrack(o, log).analysisReused);
  cv::Mat f1 = cv::imread(dir + "/f1.pgm", cv::IMREAD_GRAYSCALE);
  cv::flip(f1, f1, 1);
  cv::imwrite(dir + "/f1.pgm", f1);
  const std::string named = fileBytes(o.analysisFile);
  try {
    runTrack(o, log);
    ADD_FAILURE() << "a named analysis of other pixels was replaced unasked";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("other pixels"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--reanalyse"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fileBytes(o.analysisFile), named);
  o.reanalyse = true;
  EXPECT_FALSE(runTrack(o, log).analysisReused);
  o.reanalyse = false;
  EXPECT_TRUE(runTrack(o, log).analysisReused);
}

// An analysis file named as one of the run's own files in the output
// folder, by any name the system resolves to it, is refused before any
// work: the run's outputs and its hidden record, lock and staging folders,
// named plainly, through a symbolic link and "..", by a link to the file
// or by a hard link to it. Nothing of either folder changes; a file beside
// them serves.
TEST(TrackRunTest, AnAnalysisFileThatIsOneOfTheRunsOwnIsRefused) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("analysis_own", 2);
  const std::string root = o.outDir;
  const LinkAndDotDot folder = linkAndDotDot(root, "out");
  o.outDir = folder.given;
  o.overlayEvery = 1;
  std::ostringstream log;
  runTrack(o, log);
  const std::string out = folder.physical, elsewhere = root + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(out + "/track.csv", elsewhere + "/link.zip");
  fs::create_hard_link(out + "/chart.png", elsewhere + "/hard.zip");
  const std::pair<std::string, std::string> cases[] = {
      {out + "/track.csv", "track.csv"},
      {out + "/overlay_00001.png", "overlay_00001.png"},
      {out + "/error.png", "error.png"},  // not there: this run does not write it
      {out + "/.corvanta-files", ".corvanta-files"},
      {out + "/.corvanta-lock", ".corvanta-lock"},
      {out + "/.corvanta-partial-1-x/analysis.zip", ".corvanta-partial-1-x"},
      {folder.given + "/chart.png", "chart.png"},
      {elsewhere + "/link.zip", "track.csv"},
      {elsewhere + "/hard.zip", "chart.png"},
  };
  const auto before = folderBytes(root);
  for (const auto& [analysis, own] : cases) {
    SCOPED_TRACE(analysis);
    o.analysisFile = analysis;
    try {
      runTrack(o, log);
      ADD_FAILURE() << "taken";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("The analysis file " + analysis + " is the run's own " + own +
                                           " in " + out),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(folderBytes(root), before);
  }
  o.analysisFile = out + "/notes.zip";
  EXPECT_NO_THROW(runTrack(o, log));
  EXPECT_TRUE(fs::exists(out + "/notes.zip"));
}

// An earlier run's outputs go: a shorter re-run without truth leaves none
// of its overlays or its error chart. Every other file stays, also those
// named like the program's (the user's overlay_00999.png), which no run
// recorded as its own.
TEST(TrackRunTest, EarlierOutputsAreRemovedTheUsersStay) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("old_outputs", 4);
  o.overlayEvery = 2;
  fs::create_directories(o.outDir);
  for (const char* f : {"overlay_00999.png", "notes.txt", "overlay_final.png"})
    std::ofstream(o.outDir + "/" + f) << "the user's";
  std::ostringstream log;
  runTrack(o, log);
  const std::string truth = scratch() + "/old_outputs_truth.csv";
  fs::copy_file(o.outDir + "/track.csv", truth, fs::copy_options::overwrite_existing);
  o.truth = truth;
  runTrack(o, log);
  ASSERT_TRUE(fs::exists(o.outDir + "/error.png"));
  ASSERT_TRUE(fs::exists(o.outDir + "/overlay_00004.png"));

  TrackOptions shorter = o;
  shorter.last = 2;
  shorter.truth.clear();
  runTrack(shorter, log);
  EXPECT_FALSE(fs::exists(o.outDir + "/overlay_00004.png"));
  EXPECT_FALSE(fs::exists(o.outDir + "/error.png"));
  EXPECT_TRUE(fs::exists(o.outDir + "/overlay_00002.png"));
  EXPECT_EQ(lines(o.outDir + "/track.csv").size(), 4u);
  for (const char* f : {"overlay_00999.png", "notes.txt", "overlay_final.png"})
    EXPECT_EQ(fileBytes(o.outDir + "/" + f), "the user's") << f;
}

// An output folder named through a symbolic link and "..": the run writes
// where the system resolves the name, reuses the analysis it made there,
// and names that folder; nothing goes where the name reads lexically.
TEST(TrackRunTest, AFolderThroughALinkAndDotDotIsThePhysicalOne) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("link", 2);
  const LinkAndDotDot folder = linkAndDotDot(o.outDir, "sub");
  const std::string& physical = folder.physical;
  o.outDir = folder.given;
  std::ostringstream log;
  const TrackSummary first = runTrack(o, log);
  EXPECT_EQ(first.outDir, physical);
  const TrackSummary again = runTrack(o, log);
  EXPECT_TRUE(again.analysisReused) << log.str();
  EXPECT_EQ(again.analysisPath, physical + "/analysis.zip");
  for (const char* f : {"track.csv", "chart.png", "analysis.zip", "overlay_00002.png"})
    EXPECT_TRUE(fs::exists(physical + "/" + f)) << f;
  EXPECT_FALSE(fs::exists(folder.lexical));
  std::ostringstream summary;
  writeSummary(summary, again, again.outDir);
  EXPECT_NE(summary.str().find("results in " + physical + ":"), std::string::npos) << summary.str();
}

// While another run writes into the output folder, or into the folder of
// the analysis file this run is to make (it holds the folder's lock), a
// run is refused before any work: no analysis, nothing of the folders
// touched.
TEST(TrackRunTest, ARunIntoAFolderAnotherIsWritingIsRefused) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions plain = cubeOptions("locked", 2);
  TrackOptions named = plain;
  named.analysisFile = plain.outDir + "_analysis/cube.zip";
  fs::remove_all(plain.outDir + "_analysis");
  fs::create_directories(plain.outDir + "_analysis");
  const std::pair<const char*, TrackOptions> cases[] = {
      {"the output folder", plain},
      {"the named analysis file's folder", named},
  };
  for (const auto& [name, o] : cases) {
    SCOPED_TRACE(name);
    const std::string held =
        o.analysisFile.empty() ? o.outDir : fs::path(o.analysisFile).parent_path().string();
    StagedFiles other;
    other.addFolder(held);
    fs::create_directories(o.outDir);
    const auto before = folderBytes(o.outDir), heldBefore = folderBytes(held);
    std::ostringstream log;
    try {
      runTrack(o, log);
      ADD_FAILURE() << "a second run was let in";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("Another run is writing into " +
                                           fs::canonical(held).string()),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(log.str().find("analysis"), std::string::npos) << log.str();
    EXPECT_EQ(folderBytes(o.outDir), before);
    EXPECT_EQ(folderBytes(held), heldBefore);
  }
}

// A disk that runs full while the run writes (here one byte short of the
// first overlay, the first file of the run that large): the run fails
// with an output error naming the file where the run puts it, in the
// output folder, not in the staging folder that goes with the failure;
// the earlier results stay byte for byte.
TEST(TrackRunTest, ADiskFullNamesTheFileInTheOutputFolder) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const TrackOptions o = cubeOptions("disk_full", 1);
  std::ostringstream log;
  ASSERT_FALSE(runTrack(o, log).stopped);
  const std::string folder = fs::canonical(o.outDir).string();
  const auto earlier = folderBytes(o.outDir);
  const auto overlay = fs::file_size(folder + "/overlay_00000.png");
  try {
    const FileSizeLimit limit(overlay - 1);
    runTrack(o, log);
    ADD_FAILURE() << "an overlay cut short went unnoticed";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot write " + folder + "/overlay_00000.png: "),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find(".corvanta-partial"), std::string::npos) << e.what();
  }
  EXPECT_EQ(folderBytes(o.outDir), earlier);
}

// The program's own CSV is truth for another run: errors per frame in the
// CSV (0 against itself), a truth covering part of the clip warned, and
// the first frame named by its real number.
TEST(TrackRunTest, OwnCsvServesAsTruthWithErrorsPerFrame) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("csv_truth", 6);
  o.first = 3;
  o.printFrames = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  EXPECT_NE(log.str().find("frame 3  start pose (given)"), std::string::npos) << log.str();
  const std::string truth = scratch() + "/csv_truth.csv";
  fs::copy_file(o.outDir + "/track.csv", truth, fs::copy_options::overwrite_existing);
  const auto poses = readTruth(truth);
  ASSERT_EQ(poses.size(), s.rows.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(poses[i].first, s.rows[i].frame);
    EXPECT_LT(translationDifference(poses[i].second, s.rows[i].pose), 1e-7);
    EXPECT_LT(rotationDifferenceDeg(poses[i].second, s.rows[i].pose), 1e-5);
  }
  o.truth = truth;
  o.last = 8;  // two frames more than the truth has
  const TrackSummary t = runTrack(o, log);
  EXPECT_EQ(t.truthFrames, 4);
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_NE(t.warnings[0].find("covers 4 of the clip's 6 frames"), std::string::npos) << t.warnings[0];
  const auto csv = lines(o.outDir + "/track.csv");
  ASSERT_EQ(csv.size(), 7u);
  const auto field = [](const std::string& line, int n) {
    std::stringstream ss(line);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(ss, f, ',');
    return f;
  };
  EXPECT_EQ(field(csv[0], 12), "rotation_error_deg");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(csv[std::size_t(i)]);
    EXPECT_LT(std::stod(field(csv[std::size_t(i)], 12)), 0.05);
    EXPECT_LT(std::stod(field(csv[std::size_t(i)], 14)), 0.05);
  }
  EXPECT_EQ(field(csv[5], 12), "");  // frames 7 and 8: no truth
  std::ostringstream summary;
  writeSummary(summary, t, o.outDir);
  EXPECT_NE(summary.str().find("from frame 3"), std::string::npos) << summary.str();
  EXPECT_NE(summary.str().find("error.png"), std::string::npos);
  EXPECT_NE(summary.str().find("analysis.zip"), std::string::npos);
  EXPECT_EQ(summary.str().find("frame 0"), std::string::npos) << summary.str();
}

// A start focal length far off the cube's (547.7 px): the estimate wanders
// (about 220 px for 40 frames, then 357 px at frame 44) and is warned; from
// the measured one it stays within a few per cent, unwarned. Both runs
// share one analysis.
TEST(TrackRunTest, WanderingFocalEstimateIsWarned) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("focal", 47);
  o.estimateFocal = true;
  std::ostringstream log;
  const TrackSummary good = runTrack(o, log);
  for (const std::string& w : good.warnings) ADD_FAILURE() << w;
  o.intrinsics.fx *= 0.4;
  o.intrinsics.fy *= 0.4;
  const TrackSummary off = runTrack(o, log);
  bool warned = false;
  for (const std::string& w : off.warnings) warned |= w.find("focal length") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The summary's wording: counts in the singular where they are one, no
// "nan" after a stop during the analysis, and what was analysed by then.
TEST(TrackRunTest, SummaryWording) {
  TrackSummary s;
  s.framesRead = 218;
  s.analysisStopped = s.stopped = true;
  s.analysedForward = 37;
  s.analysisPath = "out/analysis.zip";
  FrameRow first;
  first.frame = 5;
  first.status = RowStatus::Key;
  first.edgeScore = 0.9;
  s.rows.push_back(first);
  std::ostringstream text;
  writeSummary(text, s, "out");
  const std::string t = text.str();
  EXPECT_NE(t.find("37 frames of 218 handed to its forward pass"), std::string::npos) << t;
  EXPECT_NE(t.find("start frame 5"), std::string::npos) << t;
  EXPECT_EQ(t.find("nan"), std::string::npos) << t;
  EXPECT_EQ(t.find("218 frames"), std::string::npos) << t;

  TrackSummary one;
  one.framesRead = 2;
  one.analysisPath = "out/analysis.zip";
  one.rows = {first, first};
  one.rows[1].frame = 6;
  one.rows[1].status = RowStatus::Tracked;
  one.rows[1].medianError = 1.25;
  std::ostringstream oneText;
  writeSummary(oneText, one, "out");
  const std::string u = oneText.str();
  EXPECT_NE(u.find("1 keyframe at the given pose, 1 tracked, 0 lost"), std::string::npos) << u;
  EXPECT_EQ(u.find("median reprojection error median"), std::string::npos) << u;
  EXPECT_EQ(u.find("1 frames"), std::string::npos) << u;
  EXPECT_NE(u.find("feature error median 1.25 px"), std::string::npos) << u;
  one.rows[1].status = RowStatus::Lost;
  std::ostringstream lostText;
  writeSummary(lostText, one, "out");
  EXPECT_NE(lostText.str().find("0 tracked, 1 lost (frame 6)"), std::string::npos) << lostText.str();

  // Times only where measured (the session's node decodes and writes on
  // its own); the refinement's guard and the feature error said plainly,
  // in short lines.
  TrackSummary node = one;
  node.rows[1].status = RowStatus::Tracked;
  node.trackingSeconds = 1.5;
  node.edgeRefinements = 10;
  node.edgeGuardFired = 3;
  std::ostringstream nodeText;
  writeSummary(nodeText, node, "out");
  const std::string n = nodeText.str();
  EXPECT_EQ(n.find("rows scored and written"), std::string::npos) << n;
  EXPECT_EQ(n.find("frames decoded"), std::string::npos) << n;
  EXPECT_NE(n.find("the unrefined pose kept on 3, where the refinement scored worse"), std::string::npos) << n;
  EXPECT_EQ(n.find("start pose kept"), std::string::npos) << n;
  std::istringstream nodeLines(n);
  for (std::string l; std::getline(nodeLines, l);)
    if (l.find("locked") == std::string::npos) {
      EXPECT_LE(l.size(), 120u) << l;
    }
  node.trackingOutputSeconds = 0.25;
  node.trackingDecodeSeconds = 0.5;
  std::ostringstream measured;
  writeSummary(measured, node, "out");
  EXPECT_NE(measured.str().find("(of the tracking: rows scored and written 0.25 s; frames decoded 0.50 s"),
            std::string::npos)
      << measured.str();
}

// Between two keyframes with edge refinement the log and the summary say
// what the rows hold: which keyframes' given poses the refinement replaced
// (the start pose's always does on the cube), the end key's line without a
// feature error that a given pose does not have, refinements counted once
// per frame and pass, and the feature error of the pass trusted more.
TEST(TrackRunTest, RunBetweenKeysSaysWhatItsRowsHold) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions o = cubeOptions("keys_report", 5);
  o.edgeRefine = true;
  o.printFrames = true;
  o.endPose = readPos(kMbt + "cube.0.pos");
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.rows.size(), 6u);
  const auto refined = [&](int frame) {
    return std::count(s.keysRefined.begin(), s.keysRefined.end(), frame) > 0;
  };
  ASSERT_TRUE(refined(0));
  for (const auto& [row, given] : {std::pair{s.rows.front(), o.start}, std::pair{s.rows.back(), *o.endPose}}) {
    SCOPED_TRACE(row.frame);
    EXPECT_EQ(row.status, RowStatus::Key);
    EXPECT_EQ(rotationDifferenceDeg(row.pose, given) > 0.0, refined(row.frame));
  }
  const std::string l = log.str();
  EXPECT_NE(l.find(refined(5) ? "frame 5  end pose (refined on the edges)" : "frame 5  end pose (given)"),
            std::string::npos) << l;
  EXPECT_EQ(l.find("end pose  median"), std::string::npos) << l;

  EXPECT_TRUE(s.betweenKeys);
  EXPECT_EQ(s.edgeRefinements, 2 + 2 * 4);
  std::ostringstream text;
  writeSummary(text, s, o.outDir);
  const std::string t = text.str();
  EXPECT_NE(t.find(refined(5) ? "2 keyframes at the given poses refined on the image's edges, 4 tracked"
                              : "2 keyframes at the given poses, frame 0's refined on the image's edges, 4 tracked"),
            std::string::npos) << t;
  EXPECT_NE(t.find("edge refinement: 10 poses refined;"), std::string::npos) << t;
  EXPECT_NE(t.find("(counted per pass: every frame between the two keyframes is refined in each pass)"),
            std::string::npos) << t;
  EXPECT_NE(t.find("between two keyframes, each frame's is that of the pass trusted more there"),
            std::string::npos) << t;
  EXPECT_NE(t.find("made around the predicted pose 8 times, grown after the solve"), std::string::npos) << t;
  std::istringstream summaryLines(t);
  for (std::string line; std::getline(summaryLines, line);) {
    if (line.find("locked") == std::string::npos && line.rfind("results in", 0) != 0) {
      EXPECT_LE(line.size(), 120u) << line;
    }
  }

  // A forward run with its start pose refined says so too.
  o.endPose.reset();
  const TrackSummary forward = runTrack(o, log);
  std::ostringstream forwardText;
  writeSummary(forwardText, forward, o.outDir);
  EXPECT_FALSE(forward.betweenKeys);
  EXPECT_NE(forwardText.str().find("1 keyframe at the given pose refined on the image's edges, 5 tracked"),
            std::string::npos) << forwardText.str();
}

// With edge refinement, each frame's edge distances are made around its
// predicted pose and the next frames read on other threads while the
// frame is solved. The runs are those of the same job done in turn on one
// thread, bit for bit: poses, edge scores, guard firings; forward, between
// two keyframes (the backward pass reads ahead backwards), and on ViSP's
// castle, whose model covers most of the frame.
TEST(TrackRunTest, LookAheadGivesTheRunDoneInTurn) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  TrackOptions cube = cubeOptions("ahead_cube", 29);
  cube.edgeRefine = true;
  TrackOptions keys = cubeOptions("ahead_keys", 12);
  keys.edgeRefine = true;
  keys.endPose = readPos(kMbt + "cube.0.pos");
  std::vector<std::pair<const char*, TrackOptions>> cases{{"cube", cube}, {"between keys", keys}};
  if (castelInstalled()) cases.emplace_back("castel", castelOptions("ahead_castel", 7));
  for (auto& [name, o] : cases) {
    SCOPED_TRACE(name);
    std::ostringstream log;
    o.lookAhead = true;
    const TrackSummary ahead = runTrack(o, log);
    o.lookAhead = false;
    o.outDir += "_in_turn";
    const TrackSummary inTurn = runTrack(o, log);
    ASSERT_EQ(ahead.rows.size(), inTurn.rows.size());
    ASSERT_EQ(ahead.rows.size(), std::size_t(o.last + 1));
    for (std::size_t i = 0; i < ahead.rows.size(); ++i) {
      SCOPED_TRACE(i);
      const FrameRow &a = ahead.rows[i], &b = inTurn.rows[i];
      EXPECT_EQ(a.status, b.status);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.pose.translation[k], b.pose.translation[k]);
        EXPECT_EQ(a.pose.rotation[k], b.pose.rotation[k]);
      }
      EXPECT_EQ(a.edgeScore, b.edgeScore);
      EXPECT_EQ(a.medianError, b.medianError);
    }
    EXPECT_EQ(ahead.edgeRefinements, inTurn.edgeRefinements);
    EXPECT_EQ(ahead.edgeGuardFired, inTurn.edgeGuardFired);
    // Made ahead around the predicted pose on every tracked frame, alike
    // in both runs.
    EXPECT_GT(ahead.edgeMapsPrepared, 0);
    EXPECT_EQ(ahead.edgeMapsPrepared, inTurn.edgeMapsPrepared);
    EXPECT_EQ(ahead.edgeMapsGrown, inTurn.edgeMapsGrown);
  }
}

// A frame that can no longer be read when the tracking reaches it (here
// removed while frame 5 is written, before any thread reads frame 8
// ahead): the run fails at that frame with the reader's message, after
// every frame before it was tracked, in order; nothing of the failed run
// is kept.
TEST(TrackRunTest, AFrameUnreadableAheadFailsAtItsOwnFrame) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string dir = scratch() + "/ahead_frames";
  fs::create_directories(dir);
  for (int i = 0; i < 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/image%04d.pgm", i);
    fs::copy_file(kMbt + "cube" + name, dir + name, fs::copy_options::overwrite_existing);
  }
  for (const bool lookAhead : {true, false}) {
    SCOPED_TRACE(lookAhead ? "look-ahead" : "in turn");
    TrackOptions o = cubeOptions(lookAhead ? "ahead_unreadable" : "ahead_unreadable_in_turn", 11);
    o.frames = dir + "/image%04d.pgm";
    o.edgeRefine = true;
    o.lookAhead = lookAhead;
    o.printFrames = true;
    const std::string eighth = dir + "/image0008.pgm";
    fs::copy_file(kMbt + "cube/image0008.pgm", eighth, fs::copy_options::overwrite_existing);
    ActOnText buffer("frame 5  median", [&] { fs::remove(eighth); });
    std::ostream log(&buffer);
    try {
      runTrack(o, log);
      ADD_FAILURE() << "the run went through an unreadable frame";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("image0008.pgm"), std::string::npos) << e.what();
    }
    std::size_t at = 0;
    for (int i = 1; i <= 7; ++i) {
      at = buffer.str().find("frame " + std::to_string(i) + "  median", at);
      ASSERT_NE(at, std::string::npos) << i << "\n" << buffer.str();
    }
    EXPECT_EQ(buffer.str().find("frame 8  median"), std::string::npos) << buffer.str();
    // The folder the run made goes with it: the run kept nothing.
    EXPECT_FALSE(fs::exists(o.outDir));
  }
}

// A video's frames are read when needed, forward and (for the backward
// pass between two keyframes) backward: a lossless video of the cube's
// first frames tracks to the very poses of its image files.
TEST(TrackRunTest, VideoFramesReadOnDemandInEitherDirection) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string video = scratch() + "/cube_lossless.mkv";
  {
    cv::VideoWriter writer(video, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25.0,
                           cv::Size(640, 480), false);
    if (!writer.isOpened()) GTEST_SKIP() << "no lossless video encoder";
    for (int i = 0; i < 8; ++i)
      writer.write(cv::imread(kMbt + "cube/image000" + std::to_string(i) + ".pgm", cv::IMREAD_GRAYSCALE));
  }
  TrackOptions images = cubeOptions("video_images", 7);
  std::ostringstream log;
  const TrackSummary fromImages = runTrack(images, log);
  images.endPose = fromImages.rows.back().pose;
  images.outDir += "_refine";
  const TrackSummary refineImages = runTrack(images, log);
  TrackOptions v = images;
  v.frames = video;
  v.outDir = scratch() + "/track_run_video";
  v.endPose.reset();
  const TrackSummary fromVideo = runTrack(v, log);
  v.endPose = images.endPose;
  v.outDir += "_refine";
  const TrackSummary refineVideo = runTrack(v, log);
  for (const auto& [a, b] : {std::pair{&fromImages, &fromVideo}, std::pair{&refineImages, &refineVideo}}) {
    ASSERT_EQ(a->rows.size(), 8u);
    ASSERT_EQ(b->rows.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b->rows[i].frame, int(i));
      EXPECT_LT(translationDifference(a->rows[i].pose, b->rows[i].pose), 1e-9);
      EXPECT_DOUBLE_EQ(a->rows[i].edgeScore, b->rows[i].edgeScore);
    }
  }
}


const std::string kRock = "/usr/share/assimp/models/3DS/fels.3ds";

// The same rock in metres, in millimetres (x100, 1,300 units from the
// camera) and at a two-thousandth (0.007 units away), each rendered at 4.2
// of its radii (30 frames turning by 30 degrees) and tracked from its
// truth: every scale locks alike (28 of 30 frames each), as near the
// truth (median 0.6 to 0.7 degrees). The
// engine's render of the mesh kept depths from 0.01 to 1000 in any units,
// so the millimetre rock (beyond the far plane) and the tiny one (before
// the near plane) lost their features at frame 1.
TEST(TrackRunTest, TheSameObjectInAnyUnitsTracksAlike) {
  if (!fs::exists(kRock) || !fs::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const PolyMesh rock = loadPolyMesh(kRock);
  for (const double scale : {1.0, 100.0, 0.0005}) {
    SCOPED_TRACE(scale);
    const std::string dir = scratch() + "/rock_units";
    fs::remove_all(dir);
    fs::create_directories(dir);
    PolyMesh scaled = rock;
    for (glm::dvec3& p : scaled.points) p *= scale;
    ASSERT_TRUE(writeObj(scaled, dir + "/rock.obj"));
    const TruthClip clip = smallTruthClip(dir + "/rock.obj", 30, 30.0, dir + "/clip");
    TrackOptions o = truthClipOptions(clip, dir + "/clip", "mesh.cao", clip.poses[0], "rock_units_run");
    std::ostringstream log;
    const TrackSummary s = runTrack(o, log);
    ASSERT_EQ(s.rows.size(), 30u) << log.str();
    EXPECT_EQ(s.framesLost, 0);
    int locked = 0;
    std::vector<double> errorDeg;
    for (std::size_t i = 0; i < 30; ++i) {
      locked += s.rows[i].locked ? 1 : 0;
      errorDeg.push_back(rotationDifferenceDeg(s.rows[i].pose, clip.poses[i]));
    }
    std::sort(errorDeg.begin(), errorDeg.end());
    std::printf("rock x%g, %.4g units away: %d of 30 frames locked, rotation error median %.2f deg, "
                "worst %.2f deg\n",
                scale, glm::length(clip.poses[0].translation), locked, errorDeg[15], errorDeg.back());
    EXPECT_GE(locked, 27) << log.str();
    EXPECT_LT(errorDeg[15], 1.0);
  }
}

// The object cut away at frame 15 (black frames from there): the engine's
// features run out there. The run keeps the rows of frames 0-14 as
// tracked, writes 15 on as lost, and passes on the engine's message as it
// is; no frame from the cut on counts as tracked. So the program ends with
// exit code 3 (not every frame locked), its files in place.
TEST(TrackRunTest, AnObjectThatVanishesKeepsTheFramesTrackedBeforeIt) {
  if (!fs::exists(kTruthMeshPath) || !fs::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const std::string dir = scratch() + "/vanishing";
  const TruthClip clip = smallTruthClip(kTruthMeshPath, 20, 10.0, dir);
  for (int i = 15; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame%04d.png", i);
    ASSERT_TRUE(cv::imwrite(dir + name, cv::Mat(clip.frames[0].size(), CV_8U, cv::Scalar(0))));
  }
  TrackOptions o = truthClipOptions(clip, dir, "mesh.cao", clip.poses[0], "vanishing_run");
  o.edgeRefine = false;
  o.printFrames = true;
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_FALSE(s.stopped);
  ASSERT_EQ(s.rows.size(), 20u) << log.str();
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.rows[i].frame, int(i));
    if (i < 15) {
      EXPECT_NE(s.rows[i].status, RowStatus::Lost);
      EXPECT_LT(rotationDifferenceDeg(s.rows[i].pose, clip.poses[i]), 1.0);
    } else {
      EXPECT_EQ(s.rows[i].status, RowStatus::Lost);
      EXPECT_FALSE(s.rows[i].locked);
    }
  }
  EXPECT_EQ(s.framesTracked, 15);
  EXPECT_EQ(s.framesLost, 5);
  EXPECT_FALSE(lockOf(s).allLocked());  // exit code 3
  const std::string engine =
      "There is not enougth features to track the object from frame 15. Possibly the object is too "
      "small or the filtering is too strong";
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find(engine), std::string::npos) << s.warnings[0];
  EXPECT_NE(log.str().find("frame 16  lost (the features ran out at frame 15)"), std::string::npos)
      << log.str();
  // Every row is in the CSV, the lost ones as such.
  const std::vector<std::string> csv = lines(o.outDir + "/track.csv");
  ASSERT_EQ(csv.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(csv[i + 1].find(",lost,") != std::string::npos, i >= 15) << csv[i + 1];
}

// An NFF file (assimp-testmodels' cylinder, 1,024 triangles, its colour
// set by "f r g b ..." lines) is read, rendered and tracked: no frame
// lost, most frames locked, its axis (from (10, 10, 10) to (-10, -10,
// -10)) within 3 degrees of the truth (within 1 where locked) and its
// centre within 3 % of its distance. A turn about the axis shows in its
// faces' texture only (a sliver of the photograph on each of its thin
// faces), so the rotation is not compared whole. One cap (a quarter of its
// faces) is written the other way round, and its last seam's points lie
// 6e-5 units from its first (six sides of one face): the edge refinement
// closes that crack and takes the cylinder as the closed surface it is,
// one-sided as written, not as an open one seen from both sides.
// Measured: 8 of 8 frames locked, the centre 1.4 % to 2.8 % off; taken
// open, 5 locked and 2.7 % to 4.7 % off; turned outwards, 6 locked and
// 2.7 % to 3.2 % off.
TEST(TrackRunTest, AnNffCylinderRendersAndTracks) {
  const std::string cylinder = "/usr/share/assimp/models/NFF/NFF/cylinder.nff";
  if (!fs::exists(cylinder) || !fs::exists(kTruthTexturePath))
    GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const std::string dir = scratch() + "/nff_cylinder";
  const TruthClip clip = smallTruthClip(cylinder, 8, 10.0, dir);
  EXPECT_EQ(clip.mesh.faces.size(), 1024u);
  fs::copy_file(cylinder, dir + "/cylinder.nff", fs::copy_options::overwrite_existing);
  const TrackOptions o = truthClipOptions(clip, dir, "cylinder.nff", clip.poses[0], "nff_cylinder_run");
  std::ostringstream log;
  const TrackSummary s = runTrack(o, log);
  ASSERT_EQ(s.rows.size(), 8u);
  EXPECT_EQ(s.framesLost, 0) << log.str();
  EXPECT_GE(lockOf(s).locked, 6);
  const glm::dvec3 axis = glm::normalize(glm::dvec3(1.0, 1.0, 1.0)), centre = boxCentre(clip.mesh);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Pose &tracked = s.rows[i].pose, &truth = clip.poses[i];
    const glm::dvec3 a = rotationMatrix(tracked.rotation) * axis, b = rotationMatrix(truth.rotation) * axis;
    EXPECT_LT(std::acos(std::min(1.0, std::fabs(glm::dot(a, b)))) * 180.0 / M_PI,
              s.rows[i].locked ? 1.0 : 3.0);
    const glm::dvec3 at = rotationMatrix(tracked.rotation) * centre + tracked.translation,
                     truthAt = rotationMatrix(truth.rotation) * centre + truth.translation;
    EXPECT_LT(glm::length(at - truthAt), 0.03 * glm::length(truthAt));
  }
}

}  // namespace
}  // namespace ot::track
