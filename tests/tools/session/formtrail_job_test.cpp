// The main job through the plug-in's "Formtrail" node in the test host, on
// ViSP's real sequences: the node keys exactly the engine program's poses
// on the same analysis file, and a user's whole session (analyse, key,
// track, viewer, script, export) leaves its results behind.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "ndk/Op.h"
#include "ndk/testing/Viewer.h"
#include "tests/tools/track/support/corners.h"
#include "tests/tools/track/support/link_and_dot_dot.h"
#include "tests/tools/track/support/overlay_ink.h"
#include "tests/tools/track/support/run_log.h"
#include "tools/session/formtrail_job.h"
#include "tools/track/camera_readers.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"
#include "tracking/precalc/precalc.h"

namespace {
// Called once with the path of the next analysis record this test program
// opens (a "<analysis>.txt"), just after it is opened, while set: the seam
// between the job's check of its analysis and the node's read of it.
std::function<void(const std::string& record)> gAfterRecordOpened;
}  // namespace

// Every open(2) of this test program (the job's, not the plug-in's) goes
// through here.
extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const Open system = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = mode_t(va_arg(args, int));
    va_end(args);
  }
  const int fd = system(path, flags, mode);
  const std::size_t n = std::strlen(path);
  if (gAfterRecordOpened && n > 4 && std::strcmp(path + n - 4, ".txt") == 0) {
    const auto after = std::move(gAfterRecordOpened);
    gAfterRecordOpened = nullptr;
    after(path);
  }
  return fd;
}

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

// The engine program's run on the first frames of a ViSP sequence (into
// `program` when given), and the job's options for the node on its
// analysis file (no outputs kept).
ot::session::JobOptions programAnalysedJob(const std::string& frames, int last,
                                           const std::string& cao, const std::string& xml,
                                           const std::string& pos, const fs::path& out,
                                           ot::track::TrackSummary* program = nullptr) {
  ot::track::TrackOptions t;
  t.frames = frames;
  t.last = last;
  t.intrinsics = ot::track::readVispCameraXml(xml);
  t.mesh = cao;
  t.start = ot::track::readPos(pos);
  t.outDir = (out / "program").string();
  t.overlayEvery = 0;
  t.printFrames = false;
  std::ostringstream programLog;
  const ot::track::TrackSummary run = ot::track::runTrack(t, programLog);
  if (program) *program = run;
  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(frames, 0, last);
  o.mesh = ot::track::readCao(cao);
  o.intrinsics = t.intrinsics;
  o.start = t.start;
  o.outDir = (out / "node").string();
  o.analysisFile = run.analysisPath;
  o.printFrames = false;
  o.keepOutputs = false;
  return o;
}

const std::string kCastle = kVisp + "mbt-depth/castel/";

// The castle's first frames, as the user's session takes them.
ot::session::JobOptions castleOptions(const fs::path& out, int last) {
  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(kCastle + "castel/image_%04d.pgm", 0, last);
  o.mesh = ot::track::readCao(kCastle + "chateau.cao");
  o.intrinsics = ot::track::readVispCameraXml(kCastle + "chateau.xml");
  o.start = ot::track::readPos(kCastle + "chateau.0.pos");
  o.outDir = out.string();
  return o;
}

// Every 8th frame of the cube's clip up to `last` (a short clip of the
// cube turning), in memory; the frame at `blank` (an index) a plain grey.
ot::session::JobOptions cubeEveryEighthFrame(const fs::path& out, int last, int blank = -1) {
  std::vector<cv::Mat> grey;
  for (int f = 0; f <= last; f += 8) {
    char name[64];
    std::snprintf(name, sizeof name, "mbt/cube/image%04d.pgm", f);
    grey.push_back(cv::imread(kVisp + name, cv::IMREAD_GRAYSCALE));
    if (grey.back().empty()) throw std::runtime_error(std::string("cannot read ") + name);
  }
  if (blank >= 0) grey.at(std::size_t(blank)).setTo(cv::Scalar(128));
  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(grey);
  o.mesh = ot::track::readCao(kVisp + "mbt/cube.cao");
  o.intrinsics = ot::track::readVispCameraXml(kVisp + "mbt/cube.xml");
  o.start = ot::track::readPos(kVisp + "mbt/cube.0.pos");
  o.outDir = out.string();
  return o;
}

// An analysis file of two blank 64 x 48 frames: one of another clip.
void writeSmallAnalysis(const std::string& path) {
  struct Blank : ot::precalc::CalculationClient {
    bool onProgress(double, const std::string&) override { return true; }
    bool loadImageAt(int, cv::Mat_<unsigned char>& image) override {
      image = cv::Mat_<unsigned char>(48, 64, (unsigned char)(128));
      return true;
    }
  } client;
  ot::precalc::calculate(path, 64, 48, 0, 1, client);
}

// The cube's first 30 frames: the engine program analyses and tracks them;
// the node, given that analysis file, keys the same poses, and every frame
// stays on the cube's edges as the program's own bound says.
TEST_F(FormtrailJob, CubeThroughTheNodeKeysTheEngineProgramsPoses) {
  ot::track::TrackSummary program;
  ot::session::JobOptions o = programAnalysedJob(
      kVisp + "mbt/cube/image%04d.pgm", 29, kVisp + "mbt/cube.cao", kVisp + "mbt/cube.xml",
      kVisp + "mbt/cube.0.pos", out_, &program);
  ASSERT_EQ(program.rows.size(), 30u);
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

// The cube's first 81 frames on the program's analysis, tracked as the
// program tracks: the node's forward track drifts off the cube slowly from
// the given pose's 2.8 px (its corners against the engine program's
// edge-refined poses); at frame 45, 2.9 px off, its outline shows more
// contrast moved, the first frame not locked. The workflow keys that frame
// automatically, tracks on from it and refines between the keyframes;
// every step is judged on every frame, the first automatic keyframe is the
// first frame not locked, the job's rows (automatic keyframes as keys) and
// its verdict are those of the last step, and it says why it stopped
// whenever some frame is still not locked. Where it ends with every frame
// locked, each frame draws the cube's visible corners within 4 px of the
// refined poses' on average.
TEST_F(FormtrailJob, WhereTheForwardTrackDriftsTheWorkflowKeysAndRefines) {
  ot::session::JobOptions o = programAnalysedJob(
      kVisp + "mbt/cube/image%04d.pgm", 80, kVisp + "mbt/cube.cao", kVisp + "mbt/cube.xml",
      kVisp + "mbt/cube.0.pos", out_);
  o.backFaceCulling = false;  // as the program tracks
  o.programTriangles = true;  // the program's very geometry
  o.fixDrift = true;
  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_GE(r.workflow.size(), 2u) << log.str();
  const ot::session::WorkflowStep& forward = r.workflow.front();
  EXPECT_EQ(forward.frames, 81);
  EXPECT_EQ(forward.firstUnlocked, 45) << log.str();
  EXPECT_LT(forward.locked, 81);
  EXPECT_EQ(r.workflow[1].what.rfind("automatic keyframe at frame 45 ", 0), 0u)
      << r.workflow[1].what;
  const ot::track::LockReport final = ot::track::lockOf(r.summary);
  EXPECT_EQ(final.locked, r.workflow.back().locked) << log.str();
  EXPECT_EQ(final.allLocked(), r.workflowStop.empty()) << log.str();
  EXPECT_TRUE(final.allLocked()) << log.str();
  std::map<int, ot::track::Pose> refined;
  for (const auto& [f, p] : ot::track::readTruth(CORVANTA_TRACK_TEST_DATA "/cube_refined_poses.csv"))
    refined[f] = p;
  for (const auto& row : r.summary.rows) {
    if (!row.locked) continue;
    SCOPED_TRACE(row.frame);
    const ot::track::Pose& truth = refined.at(row.frame);
    const auto corners = ot::track::visibleCorners(o.mesh, o.intrinsics, truth);
    ASSERT_FALSE(corners.empty());
    EXPECT_LT(ot::track::cornersOffPx(o.mesh, o.intrinsics, row.pose, truth, corners), 4.0);
  }
  std::string automatic;
  for (int k : r.summary.keysAutomatic) {
    EXPECT_EQ(r.summary.rows[std::size_t(k)].status, RowStatus::Key) << k;
    automatic += (automatic.empty() ? " " : ", ") + std::to_string(k);
  }
  EXPECT_EQ(r.summary.keysAutomatic.size(), r.autoKeyframes.size());
  // The summary tells the given keyframe from the automatic ones.
  const std::size_t n = r.autoKeyframes.size();
  const std::string keys =
      n == 0 ? std::string("1 keyframe at the given pose, 80 tracked")
             : "1 keyframe at the given pose, " + std::to_string(n) + " automatic keyframe" +
                   (n == 1 ? " (frame" : "s (frames") + automatic + "), " +
                   std::to_string(80 - n) + " tracked";
  EXPECT_NE(log.str().find(keys), std::string::npos) << keys << "\n" << log.str();
  for (const ot::session::WorkflowStep& step : r.workflow)
    EXPECT_NE(log.str().find("workflow: " + step.what + ": locked " + std::to_string(step.locked) +
                             " of 81 frames"),
              std::string::npos)
        << step.what;
  std::printf("cube frames 0 - 80: %s", ot::session::workflowText(r).c_str());
}

// ViSP's castle model lacks the tower's battlements: no pose of it locks.
// The workflow's automatic keyframe at the first frame not locked (the
// start's) does not lock either; it is undone and the next frame tried, and
// after three in a row that do not lock the workflow gives up: the start
// pose stands, and the job says why.
TEST_F(FormtrailJob, AnAutomaticKeyframeThatDoesNotLockIsUndoneAndSaid) {
  ot::session::JobOptions o =
      programAnalysedJob(kCastle + "castel/image_%04d.pgm", 3, kCastle + "chateau.cao",
                         kCastle + "chateau.xml", kCastle + "chateau.0.pos", out_);
  o.fixDrift = true;
  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.workflow.size(), 4u) << log.str();
  EXPECT_EQ(r.workflow[0].locked, 0);
  EXPECT_EQ(r.workflow[0].firstUnlocked, 0);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const std::string& what = r.workflow[std::size_t(f) + 1].what;
    EXPECT_EQ(what.rfind("automatic keyframe at frame " + std::to_string(f) + " ", 0), 0u) << what;
    EXPECT_NE(what.find("not locked (edge support under 55%), undone"), std::string::npos) << what;
    EXPECT_EQ(r.workflow[std::size_t(f) + 1].locked, 0);
  }
  EXPECT_TRUE(r.autoKeyframes.empty());
  EXPECT_EQ(r.undoneKeyframes, (std::vector<int>{0, 1, 2}));
  const std::string why = "3 automatic keyframes in a row did not lock (frames 0, 1, 2)";
  EXPECT_EQ(r.workflowStop.rfind(why, 0), 0u) << r.workflowStop;
  EXPECT_NE(log.str().find("workflow stopped: " + why), std::string::npos);
  EXPECT_LT(ot::track::rotationDifferenceDeg(r.summary.rows[0].pose, o.start), 1e-3);
  EXPECT_LT(ot::track::translationDifference(r.summary.rows[0].pose, o.start), 1e-6);
}

// A user's whole session on the castle's first frames: "analyse" makes the
// analysis file, the keys come back for every frame, the overlays are the
// node's wireframe over the clip in the viewer, the script names the node
// and its analysis, and the export runs the host's Python for a camera. A
// second run keeps the analysis made of the same frames. The output folder
// is named through a symbolic link and "..": the job writes, finds its
// analysis and names the folder where the system resolves the name, never
// where it reads lexically.
TEST_F(FormtrailJob, CastleSessionLeavesItsResultsBehind) {
  const std::string castle = kVisp + "mbt-depth/castel/";
  ot::session::JobOptions o;
  o.plugin = CORVANTA_PLUGIN;
  o.clip = std::make_shared<ot::session::ClipFrames>(castle + "castel/image_%04d.pgm", 0, 4);
  o.mesh = ot::track::readCao(castle + "chateau.cao");
  o.intrinsics = ot::track::readVispCameraXml(castle + "chateau.xml");
  o.start = ot::track::readPos(castle + "chateau.0.pos");
  const ot::track::LinkAndDotDot folder = ot::track::linkAndDotDot(out_.string(), "castle");
  o.outDir = folder.given;
  const std::string& physical = folder.physical;
  o.overlayEvery = 2;
  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.summary.outDir, physical);
  EXPECT_EQ(r.summary.analysisPath, physical + "/analysis.zip");
  EXPECT_NE(log.str().find("results in " + physical + ":"), std::string::npos) << log.str();
  EXPECT_FALSE(fs::exists(folder.lexical));
  EXPECT_FALSE(r.summary.analysisReused);
  ASSERT_EQ(r.summary.rows.size(), 5u);
  for (const auto& row : r.summary.rows) EXPECT_NE(row.status, RowStatus::Lost) << row.frame;
  EXPECT_NE(log.str().find("frame 4  tracked"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("summary: 5 frames"), std::string::npos) << log.str();

  // Overlays at 0, 2 and 4: the clip under the node's drawing, which
  // changes pixels of the plain frame (its wireframe), and only some. No
  // castle frame is locked (its model lacks the battlements): the drawing
  // is red.
  for (int f : {0, 2, 4}) {
    SCOPED_TRACE(f);
    if (!ndk::testing::Viewer::available()) break;  // no GL here: no overlays drawn
    ASSERT_FALSE(r.summary.rows[std::size_t(f)].locked);
    char name[32];
    std::snprintf(name, sizeof name, "overlay_%05d.png", f);
    const cv::Mat overlay = cv::imread((fs::path(o.outDir) / name).string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(overlay.empty());
    cv::Mat frame;
    cv::cvtColor(o.clip->grey(f), frame, cv::COLOR_GRAY2BGR);
    ASSERT_EQ(overlay.size(), frame.size());
    cv::Mat diff, changed;
    cv::absdiff(overlay, frame, diff);
    cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
    changed = changed > 20;
    const double share = cv::countNonZero(changed) / double(changed.total());
    EXPECT_GT(share, 0.002);
    EXPECT_LT(share, 0.2);
    EXPECT_LT(cv::mean(diff)[0], 20.0);  // the rest is the clip itself
    // Where the drawing shows, its ink is red, nowhere green.
    const ot::track::InkCount ink = ot::track::inkCount(overlay, changed);
    EXPECT_GT(ink.red, 9 * cv::countNonZero(changed) / 10);
    EXPECT_EQ(ink.green, 0);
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

// The cube's texture after tracking: a "Skinloom" node under the tracker
// bakes its six faces into the 3 x 2 atlas. Every 8th frame of the clip's
// first 89 keeps the analysis short; the bakes of the first and second
// half of the frames agree, texture.png has the atlas's size with v = 0
// at the bottom, paints inside the faces' cells only, and the saved script
// holds the node.
TEST_F(FormtrailJob, CubeSessionBakesTheTextureOfTheTrackedCube) {
  ot::session::JobOptions o = cubeEveryEighthFrame(out_ / "cube", 88);
  o.printFrames = false;
  o.keepOutputs = true;
  o.overlayEvery = 0;
  o.texture = ot::session::JobOptions::Texture{{}, {0, 2, 4, 7, 9, 11}};
  const ot::session::QuadAtlas& atlas = o.texture->atlas;

  // Bad texture settings are refused before anything runs.
  const std::vector<std::function<void(ot::session::JobOptions&)>> refusals = {
      [](ot::session::JobOptions& bad) {
        bad.texture->frames = {0, 12};
      },  // beyond the clip
      [](ot::session::JobOptions& bad) { bad.programTriangles = true; },
      [](ot::session::JobOptions& bad) { bad.mesh.faces[2].pop_back(); },  // a triangle: quads only
      [](ot::session::JobOptions& bad) { bad.texture->atlas.columns = 2; },  // 4 cells for 6 faces
      [](ot::session::JobOptions& bad) {
        bad.texture->atlas.cell = 12;
      },  // no room inside the margins
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(i);
    ot::session::JobOptions bad = o;
    refusals[i](bad);
    std::ostringstream ignored;
    EXPECT_THROW(ot::session::runFormtrailJob(bad, ignored), ot::track::InputError);
  }
  EXPECT_FALSE(fs::exists(fs::path(o.outDir) / "analysis.zip"));

  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.textureFrames, (std::vector<int>{0, 2, 4, 7, 9, 11}));
  EXPECT_NE(log.str().find("texture: the bakes of frames 0 2 4 and 7 9 11 compared over"),
            std::string::npos)
      << log.str();
  // What the measure means, and the faces no frame saw, in short lines.
  EXPECT_NE(log.str().find("(1: the same print, 0: unrelated)"), std::string::npos) << log.str();
  EXPECT_EQ(r.textureFacesUnseen, (std::vector<int>{1, 2, 4}));
  EXPECT_NE(log.str().find("texture: faces 1, 2 and 4 of the mesh (of 0 to 5) seen by no baked frame"),
            std::string::npos)
      << log.str();
  std::istringstream logLines(log.str());
  for (std::string l; std::getline(logLines, l);)
    if ((l.rfind("texture", 0) == 0 || l.rfind("  ", 0) == 0) && l.find('/') == std::string::npos) {
      EXPECT_LE(l.size(), 120u) << l;
    }
  // Clip frames 0 - 32 against 56 - 88: the faces' print lands on itself.
  EXPECT_GT(r.textureTexels, 10000);
  EXPECT_GE(r.textureNcc, 0.8);
  // What keeps the halves apart here is the tracked poses' misregistration:
  // with the faces aligned they agree at 0.94 (0.84 as baked). Normalising
  // each face as well lowers it (0.88): over these frames the light on the
  // faces changes little, and the faces' differing brightness, which both
  // halves show alike, no longer counts.
  EXPECT_GE(r.textureNccAligned, r.textureNcc + 0.05);
  std::printf("cube job: texture halves agree with NCC %.3f over %d texels (%.3f aligned, %.3f aligned and "
              "normalised); bakes took %.2f s\n",
              r.textureNcc, r.textureTexels, r.textureNccAligned, r.textureNccAlignedNormalised, r.textureSeconds);

  const cv::Mat png = cv::imread(r.texturePath, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(png.type(), CV_8UC4) << r.texturePath;
  ASSERT_EQ(png.size(), cv::Size(atlas.width(), atlas.height()));
  int inside = 0, outside = 0;
  std::vector<int> perFace(6, 0);
  for (int y = 0; y < png.rows; ++y)
    for (int x = 0; x < png.cols; ++x) {
      if (png.at<cv::Vec4b>(y, x)[3] == 0) continue;
      bool in = false;
      const int face =
          atlas.faceOfTexel(x, atlas.height() - 1 - y, &in);  // the PNG's top row is v = 1
      (in ? inside : outside) += 1;
      if (in) ++perFace[std::size_t(face)];
    }
  EXPECT_EQ(outside, 0);
  // The frames see faces 0, 3 and 5, each nearly filling its cell; the
  // other cells stay empty.
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    if (face == 0 || face == 3 || face == 5)
      EXPECT_GT(perFace[std::size_t(face)], 70 * 70);
    else
      EXPECT_EQ(perFace[std::size_t(face)], 0);
  }
  const std::string script = readAll(fs::path(o.outDir) / "session.nk");
  EXPECT_NE(script.find("Skinloom"), std::string::npos);
}

// Input the node cannot track from is refused before the host starts,
// with the node's own words where it has them, and nothing is written: an
// analysis file that is not there, or of frames of another size, or one of
// the job's own outputs (which would overwrite it, or it them); a negative
// overlay interval; an output folder that cannot be written.
TEST_F(FormtrailJob, BadInputIsRefusedBeforeTracking) {
  const std::string small = (out_ / "small_analysis.zip").string();
  fs::create_directories(out_);
  writeSmallAnalysis(small);
  struct Case {
    const char* name;
    std::function<void(ot::session::JobOptions&)> spoil;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"missing analysis", [](ot::session::JobOptions& o) { o.analysisFile = "/nonexistent.zip"; },
       "/nonexistent.zip does not fit the clip: Failed to load analysis file"},
      {"another clip's analysis", [&](ot::session::JobOptions& o) { o.analysisFile = small; },
       "Analysis file format (64x48) doesn't match image format (640x480)"},
      {"negative overlay interval", [](ot::session::JobOptions& o) { o.overlayEvery = -3; },
       "--overlay-every takes 0"},
      {"the job's track.csv as the analysis",
       [](ot::session::JobOptions& o) { o.analysisFile = o.outDir + "/track.csv"; },
       "/track.csv is the run's own track.csv in "},
      {"an overlay as the analysis to be made anew",
       [](ot::session::JobOptions& o) {
         o.analysisFile = o.outDir + "/overlay_00002.png";
         o.reanalyse = true;
       },
       "/overlay_00002.png is the run's own overlay_00002.png in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::session::JobOptions o = castleOptions(out_ / "refused", 2);
    c.spoil(o);
    std::ostringstream log;
    try {
      ot::session::runFormtrailJob(o, log);
      ADD_FAILURE() << "taken:\n" << log.str();
    } catch (const ot::track::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out_ / "refused" / "track.csv"));
  }
  // A folder not even root may write in.
  const std::string sys = "/sys";
  std::error_code ec;
  if (fs::create_directory(sys + "/corvanta_probe", ec)) {
    fs::remove(sys + "/corvanta_probe", ec);
    return;
  }
  ot::session::JobOptions o = castleOptions(sys, 2);
  std::ostringstream log;
  try {
    ot::session::runFormtrailJob(o, log);
    ADD_FAILURE() << "a read-only output folder was taken";
  } catch (const ot::track::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("/sys"), std::string::npos) << e.what();
  }
}

// A plug-in that is not there, is no library the host loads, or loads but
// registers no "Formtrail" is refused naming the file; the product's
// module passes.
TEST(FormtrailJobPlugin, OnlyAModuleRegisteringFormtrailPasses) {
  // Once the module is loaded (by a test before this one in the same
  // process), the node is registered for good: a library without it can
  // only be told apart before.
  const bool registered = DD::Image::Op::Description::find("Formtrail") != nullptr;
  const std::pair<const char*, std::string> refused[] = {
      {"missing", "/nonexistent/corvanta.so"},
      {"a folder", fs::temp_directory_path().string()},
      {"not a library", __FILE__},
      {"a library without the node", NDK_LIBRARY},
  };
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    if (registered && path == NDK_LIBRARY) continue;
    try {
      ot::session::checkPlugin(path);
      ADD_FAILURE() << "taken";
    } catch (const ot::track::InputError& e) {
      EXPECT_NE(std::string(e.what()).find("The plug-in " + path + " "), std::string::npos)
          << e.what();
    }
  }
  EXPECT_NO_THROW(ot::session::checkPlugin(CORVANTA_PLUGIN));
}

// A run stopped part-way (during the node's analysis, or while the keys
// are read back) leaves the earlier run's files byte for byte; a shorter
// run that ends leaves no file of the longer one, the kept analysis
// replaced by its own and the user's file untouched.
TEST_F(FormtrailJob, StoppedRunLeavesTheEarlierFilesAndAShorterOneNoneOfTheLonger) {
  ot::session::JobOptions o = castleOptions(out_ / "castle", 4);
  o.overlayEvery = 2;
  o.printFrames = true;
  std::ostringstream first;
  ASSERT_FALSE(ot::session::runFormtrailJob(o, first).summary.stopped) << first.str();
  std::ofstream(out_ / "castle" / "notes.txt") << "the user's";
  // Named like the job's overlays, but not written by it.
  std::ofstream(out_ / "castle" / "overlay_00999.png") << "the user's picture";
  const auto earlier = ot::track::folderBytes(o.outDir);

  ot::session::JobOptions shorter = castleOptions(out_ / "castle", 2);
  shorter.overlayEvery = 2;
  shorter.printFrames = true;
  for (const char* trigger : {"analysis 1", "frame 1  tracked"}) {
    SCOPED_TRACE(trigger);
    std::atomic<bool> stop{false};
    ot::track::StopOnText buffer(stop, trigger);
    std::ostream log(&buffer);
    const ot::session::JobResult r = ot::session::runFormtrailJob(shorter, log, &stop);
    EXPECT_TRUE(r.summary.stopped) << buffer.str();
    EXPECT_EQ(ot::track::folderBytes(o.outDir), earlier) << buffer.str();
    const bool inAnalysis = std::string(trigger).rfind("analysis", 0) == 0;
    EXPECT_EQ(buffer.str().find("analysis stopped") != std::string::npos, inAnalysis) << buffer.str();
    EXPECT_EQ(buffer.str().find("frame 2 "), std::string::npos) << buffer.str();
  }

  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(shorter, log);
  ASSERT_FALSE(r.summary.stopped);
  EXPECT_FALSE(r.summary.analysisReused);
  EXPECT_NE(log.str().find("redoing " + r.summary.analysisPath + ": it was made of frames 0 to 4, not 0 to 2"),
            std::string::npos)
      << log.str();
  const auto after = ot::track::folderBytes(o.outDir);
  EXPECT_EQ(after.count("overlay_00004.png"), 0u);
  EXPECT_EQ(after.count("notes.txt"), 1u);
  EXPECT_EQ(after.at("notes.txt"), earlier.at("notes.txt"));
  ASSERT_EQ(after.count("overlay_00999.png"), 1u);
  EXPECT_EQ(after.at("overlay_00999.png"), earlier.at("overlay_00999.png"));
  EXPECT_NE(after.at("analysis.zip"), earlier.at("analysis.zip"));
  if (ndk::testing::Viewer::available()) {
    EXPECT_EQ(after.count("overlay_00002.png"), 1u);
  }
  std::ifstream csv(fs::path(o.outDir) / "track.csv");
  int rows = 0;
  for (std::string l; std::getline(csv, l);) ++rows;
  EXPECT_EQ(rows, 4);
  EXPECT_NE(readAll(fs::path(o.outDir) / "session.nk").find(r.summary.analysisPath), std::string::npos);
}

// The node tracks on the very analysis the job checked: one put at its
// name between the check and the node's read (another account's, a FIFO,
// a link; here a file that is no analysis) is not what the node reads.
TEST_F(FormtrailJob, TheNodeReadsTheAnalysisTheJobChecked) {
  const ot::session::JobOptions o = castleOptions(out_ / "swapped", 2);
  std::ostringstream first;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, first);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  const std::string zip = r.summary.analysisPath;
  gAfterRecordOpened = [&](const std::string&) {
    std::ofstream(zip + ".other") << "not the analysis checked";
    fs::rename(zip + ".other", zip);
  };
  std::ostringstream log;
  const ot::session::JobResult second = ot::session::runFormtrailJob(o, log);
  gAfterRecordOpened = nullptr;
  EXPECT_TRUE(second.errors.empty()) << second.errors.front();
  EXPECT_TRUE(second.summary.warnings.empty()) << second.summary.warnings.front();
  EXPECT_TRUE(second.summary.analysisReused) << log.str();
  EXPECT_EQ(readAll(zip), "not the analysis checked");
  ASSERT_EQ(second.summary.rows.size(), r.summary.rows.size());
  for (std::size_t i = 0; i < r.summary.rows.size(); ++i)
    EXPECT_LT(ot::track::rotationDifferenceDeg(second.summary.rows[i].pose, r.summary.rows[i].pose),
              1e-4);
  EXPECT_NE(readAll(fs::path(o.outDir) / "session.nk").find(zip), std::string::npos);
}

// A folder that another run is writing into is refused before the host
// starts, naming it; that run's staging stays.
TEST_F(FormtrailJob, AFolderAnotherRunWritesIntoIsRefusedBeforeAnyWork) {
  const ot::session::JobOptions o = castleOptions(out_ / "held", 2);
  ot::track::StagedFiles other;
  other.addFolder(o.outDir);
  std::ostringstream log;
  try {
    ot::session::runFormtrailJob(o, log);
    ADD_FAILURE() << "ran beside another run:\n" << log.str();
  } catch (const ot::track::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("Another run is writing into " + fs::canonical(o.outDir).string()),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(log.str(), "");
}

// A frame the node does not key is lost in its row, its line and the
// summary, never reported as tracked; and the texture bake leaves it out.
// The cube's frames 0, 8, ..., 40 with a blank frame in the middle.
TEST_F(FormtrailJob, LostFrameIsReportedLostAndLeftOutOfTheTexture) {
  ot::session::JobOptions o = cubeEveryEighthFrame(out_ / "lost", 40, 3);
  o.overlayEvery = 0;
  o.texture = ot::session::JobOptions::Texture{{}, {0, 3, 5}};
  std::ostringstream log;
  const ot::session::JobResult r = ot::session::runFormtrailJob(o, log);
  ASSERT_EQ(r.summary.rows.size(), 6u);
  // The node keys the blank frame all the same (nothing of the cube there
  // confirms it), then stops for want of features.
  for (int f : {3, 4, 5}) EXPECT_EQ(r.summary.rows[std::size_t(f)].status, RowStatus::Lost) << f;
  EXPECT_NE(log.str().find("frame 3  lost"), std::string::npos) << log.str();
  EXPECT_EQ(r.summary.framesLost, 3);
  EXPECT_NE(log.str().find("3 lost (frames 3, 4, 5)"), std::string::npos) << log.str();
  EXPECT_FALSE(r.allLocked());
  EXPECT_EQ(std::count(r.textureFrames.begin(), r.textureFrames.end(), 3), 0);
  EXPECT_EQ(std::count(r.textureFrames.begin(), r.textureFrames.end(), 5), 0);
  EXPECT_FALSE(r.textureFrames.empty());
}

}  // namespace
