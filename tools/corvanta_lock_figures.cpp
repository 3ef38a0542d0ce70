// corvanta_lock_figures: measures how the lock verdict (tools/track/
// lock_report.h) sorts poses by how far off they are, and prints the
// figures in the README's words. Run by scripts/measure_lock_verdict.sh;
// not a test: it takes minutes, and its figures are read, not asserted.
//
// Four measurements, each seeded, so that a run gives the same figures at
// any machine load:
// - ViSP's cube (visp-images-data): poses drawn at random around the engine
//   program's edge-refined poses (--refined) of every tenth frame, 30 within
//   0.3 degrees and 2 mm, 30 up to 12 degrees and 40 mm off. "px off" is the
//   mean image distance of the cube's eight corners from the refined pose's.
// - The same refined poses of every third frame turned 3 to 8 degrees (whole
//   degrees, both ways) about each of the cube's own axes through its
//   centre, counted by px off in 1 px bins.
// - Feature-only tracks (corvanta_track's job without edge refinement) of
//   the rendered clips box, parts and plane (640 x 480, 100 frames turning
//   60 degrees), started at the first frame's truth turned 0.3, 1 and 3
//   degrees about six axes (camera frame) through the object's centre: 54
//   tracks. "px off" is the mean image distance of the corners the truth
//   shows from where the tracked pose draws them; the mean distance of the
//   drawn outline from the truth's is printed beside it.
// - Tracks of the articulated figures (assimp-testmodels' human.zae and
//   spider.obj, truth clips of 30 frames) started at the first frame's truth
//   turned 10 and 15 degrees about four axes, with and without edge
//   refinement: 32 tracks, 960 frames. Per track, the frames locked and the
//   mean distance of each locked frame's drawn outline from the truth's
//   (outlineDistancePx); then how many locked frames lie more than 2 px off.
// The clips, their analyses and the tracks' outputs are written into --out
// (made when missing; a later run writes them anew). With --cube-track, it
// measures instead how far tracks of the cube (track.csv files) draw the
// corners the refined poses show from where those draw them.
// --track with --only figures runs one of the figures' tracks alone (a few
// seconds), e.g. spider_15_2_refined: the spider started 15 degrees off
// about the third axis, (1,0,0), with edge refinement.
// Exit codes: 0 done, 1 failed, 2 bad input.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <glm/mat3x3.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/random.h"
#include "tests/tools/track/support/corners.h"
#include "tests/tools/track/support/drawn_poses.h"
#include "tests/tools/track/support/outline_distance.h"
#include "core/utils/process_memory.h"
#include "tools/track/camera_readers.h"
#include "tools/track/lock_report.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace ot::track;

namespace {

cv::Mat cubeFrame(const std::string& mbt, int f) {
  char name[64];
  std::snprintf(name, sizeof name, "cube/image%04d.pgm", f);
  cv::Mat grey = cv::imread(mbt + "/" + name, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) throw InputError("cannot read " + mbt + "/" + name);
  return grey;
}

void measureCube(const std::string& mbt, const std::string& refinedCsv) {
  const PolyMesh cube = readCao(mbt + "/cube.cao");
  const Intrinsics k = readVispCameraXml(mbt + "/cube.xml");
  std::map<int, Pose> refined;
  for (const auto& [f, p] : readTruth(refinedCsv)) refined[f] = p;
  if (refined.size() != 218) throw InputError(refinedCsv + ": expected the 218 frames of the cube");
  const glm::dvec3 centre = boxCentre(cube);
  const std::vector<std::size_t> all{0, 1, 2, 3, 4, 5, 6, 7};
  const auto off = [&](int f, const Pose& p) { return cornersOffPx(cube, k, p, refined.at(f), all); };

  // Drawn at random around the refined poses.
  test::Rng rng(44);
  int near = 0, nearLocked = 0, beyond3 = 0, beyond3Locked = 0, drawn = 0;
  double farthestLocked = 0.0;
  for (int f = 0; f < 218; f += 10) {
    const cv::Mat grey = cubeFrame(mbt, f);
    for (int d = 0; d < 60; ++d) {
      const Pose p = d % 2 ? drawnAround(refined[f], centre, rng, 12.0, 0.04)
                           : drawnAround(refined[f], centre, rng, 0.3, 0.002);
      const double px = off(f, p);
      const bool locked = judgeFrame(grey, cube, k, p).locked;
      ++drawn;
      if (px <= 2.0) {
        ++near;
        nearLocked += locked;
      }
      if (px > 3.0) {
        ++beyond3;
        beyond3Locked += locked;
      }
      if (locked) farthestLocked = std::max(farthestLocked, px);
    }
  }
  std::printf("cube, %d poses drawn around the refined poses of every tenth frame:\n", drawn);
  const std::string beyond = beyond3Locked == 0
                                 ? "none more than 3 px off (of " + std::to_string(beyond3) + ") locks"
                                 : std::to_string(beyond3Locked) + " of the " + std::to_string(beyond3) +
                                       " more than 3 px off lock";
  const std::string within = nearLocked == near ? "all " + std::to_string(near) + " within 2 px do"
                                                : std::to_string(nearLocked) + " of the " +
                                                      std::to_string(near) + " within 2 px do";
  std::printf("  on the cube %s and %s (the farthest locked %.1f px off)\n", beyond.c_str(), within.c_str(),
              farthestLocked);

  // Turned about the cube's own axes.
  std::map<int, std::pair<int, int>> bins;  // whole px off: locked, poses
  int turned = 0;
  for (int f = 0; f < 218; f += 3) {
    const cv::Mat grey = cubeFrame(mbt, f);
    const glm::dmat3 r = rotationMatrix(refined[f].rotation);
    for (int axis = 0; axis < 3; ++axis)
      for (int deg = 3; deg <= 8; ++deg)
        for (const int sign : {-1, 1}) {
          const Pose p = turnedAbout(refined[f], centre, r[axis], sign * deg);
          const int bin = int(std::floor(off(f, p)));
          bins[bin].first += judgeFrame(grey, cube, k, p).locked;
          ++bins[bin].second;
          ++turned;
        }
  }
  int lastLocked = -1;
  for (const auto& [bin, counts] : bins)
    if (counts.first > 0) lastLocked = bin;
  std::ostringstream s;
  s << "  of poses turned 3 to 8 degrees about the cube's axes on every third frame (" << turned << "), ";
  const char* sep = "";
  for (const auto& [bin, counts] : bins) {
    if (bin < 3 || bin > lastLocked) continue;
    s << sep << counts.first << " of " << counts.second << " lock at " << bin << " to " << bin + 1 << " px off";
    sep = ", ";
  }
  s << ", none further";
  std::printf("%s\n", s.str().c_str());
}

// How far a track of the cube (a track.csv of corvanta_track or of the
// session) draws the corners that the refined pose shows from where the
// refined pose draws them, per frame: the mean over the frames, the frames
// 8 px or more off and the most.
void measureCubeTrack(const std::string& mbt, const std::string& refinedCsv, const std::string& trackCsv) {
  const PolyMesh cube = readCao(mbt + "/cube.cao");
  const Intrinsics k = readVispCameraXml(mbt + "/cube.xml");
  std::map<int, Pose> refined;
  for (const auto& [f, p] : readTruth(refinedCsv)) refined[f] = p;
  double sum = 0.0, most = 0.0;
  int frames = 0, far = 0;
  for (const auto& [f, p] : readTruth(trackCsv)) {
    const auto r = refined.find(f);
    if (r == refined.end()) throw InputError(trackCsv + ": frame " + std::to_string(f) + " has no refined pose");
    const double px = cornersOffPx(cube, k, p, r->second, visibleCorners(cube, k, r->second));
    sum += px;
    most = std::max(most, px);
    far += px >= 8.0;
    ++frames;
  }
  if (frames == 0) throw InputError(trackCsv + ": no tracked frame");
  std::printf("%s: the cube's visible corners lie %.1f px off on average (%d frames 8 px or more, at most "
              "%.1f px) over %d frames\n",
              trackCsv.c_str(), sum / frames, far, most, frames);
}

// The engine program's job on a truth clip written into `folder`, from
// `start`, its log and outputs in `outDir`; `reanalyse` when the clip was
// rendered anew (its analysis is made once per run).
TrackSummary trackClip(const std::string& folder, const TruthClip& clip, const Pose& start, bool refine,
                       const std::string& outDir, const std::string& analysisFile, bool reanalyse) {
  TrackOptions t;
  t.frames = folder + "/frame%04d.png";
  t.intrinsics = clip.intrinsics;
  t.mesh = folder + "/mesh.cao";
  t.start = start;
  t.edgeRefine = refine;
  t.truth = folder + "/truth.csv";
  t.outDir = outDir;
  t.analysisFile = analysisFile;
  t.reanalyse = reanalyse;
  t.overlayEvery = 0;
  t.printFrames = false;
  fs::create_directories(t.outDir);
  std::ofstream log(t.outDir + "/log.txt");
  const TrackSummary summary = runTrack(t, log);
  writeSummary(log, summary, summary.outDir);
  return summary;
}

// One scene's rendered clip and its 18 feature-only tracks.
struct ClipFigures {
  int tracks = 0, frames = 0, lost = 0;
  int within03 = 0, within03Locked = 0;
  int beyond3 = 0, beyond3Locked = 0, beyond5 = 0, beyond5Locked = 0;
  int outlineBeyond3 = 0, outlineBeyond3Locked = 0, outlineBeyond5Locked = 0;
  double mostOffLocked = 0.0;  // corners' px off of the farthest locked frame
  void add(const ClipFigures& o) {
    tracks += o.tracks, frames += o.frames, lost += o.lost;
    within03 += o.within03, within03Locked += o.within03Locked;
    beyond3 += o.beyond3, beyond3Locked += o.beyond3Locked;
    beyond5 += o.beyond5, beyond5Locked += o.beyond5Locked;
    outlineBeyond3 += o.outlineBeyond3, outlineBeyond3Locked += o.outlineBeyond3Locked;
    outlineBeyond5Locked += o.outlineBeyond5Locked;
    mostOffLocked = std::max(mostOffLocked, o.mostOffLocked);
  }
};

ClipFigures measureClip(TruthScene scene, const std::string& name, const std::string& out) {
  static const glm::dvec3 kAxes[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, -1}, {-1, 0, 1}};
  TruthClipOptions o;
  o.scene = scene;
  o.frames = 100;
  o.rotationDeg = 60.0;
  const TruthClip clip = renderTruthClip(o);
  const std::string folder = writeTruthClip(clip, out + "/clip_" + name);
  const glm::dvec3 centre = boxCentre(clip.mesh);
  std::vector<std::vector<std::size_t>> corners;
  for (const Pose& truth : clip.poses) corners.push_back(visibleCorners(clip.mesh, clip.intrinsics, truth));

  ClipFigures c;
  bool analysed = false;
  for (const double deg : {0.3, 1.0, 3.0})
    for (int a = 0; a < 6; ++a) {
      const TrackSummary summary =
          trackClip(folder, clip, turnedAbout(clip.poses[0], centre, kAxes[a], deg), false,
                    out + "/track_" + name + "_" + std::to_string(int(deg * 10)) + "_" + std::to_string(a),
                    out + "/clip_" + name + "_analysis.zip", !analysed);
      analysed = true;
      ++c.tracks;
      for (const FrameRow& row : summary.rows) {
        ++c.frames;
        if (row.status == RowStatus::Lost) {
          ++c.lost;
          continue;
        }
        const std::size_t i = std::size_t(row.frame);
        const Pose& truth = clip.poses.at(i);
        const double px = cornersOffPx(clip.mesh, clip.intrinsics, row.pose, truth, corners[i]);
        const double outline =
            outlineDistancePx(clip.mesh, clip.intrinsics, row.pose, truth, o.width, o.height);
        if (row.rotationErrorDeg <= 0.3) {
          ++c.within03;
          c.within03Locked += row.locked;
          if (!row.locked)
            std::printf("    not locked, %s started %.1f degrees off about axis %d, frame %d (%.2f degrees off): %s\n",
                        name.c_str(), deg, a, row.frame, row.rotationErrorDeg, row.notLockedWhy.c_str());
        }
        if (px > 3.0) {
          ++c.beyond3;
          c.beyond3Locked += row.locked;
        }
        if (px > 5.0) {
          ++c.beyond5;
          c.beyond5Locked += row.locked;
        }
        if (outline > 3.0) {
          ++c.outlineBeyond3;
          c.outlineBeyond3Locked += row.locked;
        }
        c.outlineBeyond5Locked += row.locked && outline > 5.0;
        if (row.locked) c.mostOffLocked = std::max(c.mostOffLocked, px);
      }
    }
  std::printf("  %s: %d tracks, %d frames (%d lost); within 0.3 degrees %d of %d locked; more than 3 px off "
              "%d of %d locked, more than 5 px off %d of %d; outline more than 3 px off %d of %d locked, more "
              "than 5 px %d; farthest locked %.1f px\n",
              name.c_str(), c.tracks, c.frames, c.lost, c.within03Locked, c.within03, c.beyond3Locked, c.beyond3,
              c.beyond5Locked, c.beyond5, c.outlineBeyond3Locked, c.outlineBeyond3, c.outlineBeyond5Locked,
              c.mostOffLocked);
  std::fflush(stdout);
  return c;
}

void measureClips(const std::string& out) {
  std::printf("feature-only tracks of the rendered clips:\n");
  std::fflush(stdout);
  ClipFigures all;
  all.add(measureClip(TruthScene::TexturedBox, "box", out));
  all.add(measureClip(TruthScene::LowTextureParts, "parts", out));
  all.add(measureClip(TruthScene::TexturedPlane, "plane", out));
  const std::string within03 =
      all.within03Locked == all.within03
          ? "every frame within 0.3 degrees of the truth locks"
          : std::to_string(all.within03Locked) + " of the " + std::to_string(all.within03) +
                " frames within 0.3 degrees of the truth lock";
  const std::string beyond5 = all.beyond5Locked == 0
                                  ? "none more than 5 px off"
                                  : std::to_string(all.beyond5Locked) + " of the " +
                                        std::to_string(all.beyond5) + " more than 5 px off";
  std::printf("  on %d feature-only tracks of the rendered clips (box, parts, plane at 640 x 480, started "
              "0.3, 1 and 3 degrees off about each axis), %s, %d of the %d frames more than 3 px off and "
              "%s do.\n",
              all.tracks, within03.c_str(), all.beyond3Locked, all.beyond3, beyond5.c_str());
  std::printf("  by the drawn outline's mean distance from the truth's instead: %d of the %d frames more than "
              "3 px off lock, %d more than 5 px off (of %d frames tracked, %d lost)\n",
              all.outlineBeyond3Locked, all.outlineBeyond3, all.outlineBeyond5Locked, all.frames, all.lost);
}

// The articulated figures: assimp-testmodels' human (Collada) and spider
// (OBJ) in truth clips of 30 frames, each tracked by the engine program's
// job from its first frame's truth turned 10 and 15 degrees about four
// axes (camera frame) through the figure's centre, with and without edge
// refinement: 32 tracks. Per track, the frames locked and how far each
// locked frame's drawn outline lies from the truth's on average
// (outlineDistancePx); then the locked frames in all and those more than
// 2 px off. A non-empty `only` runs just the track of that name (its
// folder's name in `out` without "track_", e.g. spider_15_2_refined).
void measureFigures(const std::string& out, const std::string& only) {
  static const glm::dvec3 kAxes[4] = {{1, -1, 0.5}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  static const char* const kAxisNames[4] = {"(1,-1,0.5)", "(0,0,1)", "(1,0,0)", "(0,1,0)"};
  const std::string models = "/usr/share/assimp/models/";
  const struct {
    const char* name;
    std::string path;
  } figures[] = {{"human", models + "Collada/human.zae"}, {"spider", models + "OBJ/spider.obj"}};
  std::printf("the articulated figures' tracks:\n");
  int tracks = 0, frames = 0, locked = 0, lockedFar = 0;
  double farthest = 0.0;
  for (const auto& figure : figures) {
    if (!only.empty() && only.rfind(std::string(figure.name) + "_", 0) != 0) continue;
    TruthClipOptions o;
    o.mesh = figure.path;
    o.frames = 30;
    const TruthClip clip = renderTruthClip(o);
    const std::string folder = writeTruthClip(clip, out + "/clip_" + figure.name);
    const glm::dvec3 centre = boxCentre(clip.mesh);
    bool analysed = false;
    for (const double deg : {10.0, 15.0})
      for (int a = 0; a < 4; ++a)
        for (const bool refine : {false, true}) {
          const std::string name = std::string(figure.name) + "_" + std::to_string(int(deg)) + "_" +
                                   std::to_string(a) + (refine ? "_refined" : "");
          if (!only.empty() && name != only) continue;
          const TrackSummary summary =
              trackClip(folder, clip, turnedAbout(clip.poses[0], centre, kAxes[a], deg), refine,
                        out + "/track_" + name, out + "/clip_" + figure.name + "_analysis.zip", !analysed);
          analysed = true;
          ++tracks;
          int trackLocked = 0;
          std::ostringstream s;
          for (const FrameRow& row : summary.rows) {
            ++frames;
            if (!row.locked) continue;
            const double px = outlineDistancePx(clip.mesh, clip.intrinsics, row.pose,
                                                clip.poses.at(std::size_t(row.frame)), o.width, o.height);
            ++trackLocked;
            lockedFar += px > 2.0;
            farthest = std::max(farthest, px);
            char item[64];
            std::snprintf(item, sizeof item, " %d:%.2f", row.frame, px);
            s << item;
          }
          locked += trackLocked;
          std::printf("  %s %2.0f degrees about %-10s %-9s %2d of %zu locked%s%s\n", figure.name, deg,
                      kAxisNames[a], refine ? "refined" : "features", trackLocked, summary.rows.size(),
                      trackLocked ? " (frame:outline px off)" : "", s.str().c_str());
          std::fflush(stdout);
        }
  }
  if (!only.empty() && tracks == 0)
    throw InputError("--track " + only + ": no such track of the figures (e.g. spider_15_2_refined)");
  std::printf("  human and spider, %d tracks, %d frames: %d locked; %d locked frames more than 2 px off "
              "(the farthest %.2f px)\n",
              tracks, frames, locked, lockedFar, farthest);
}

}  // namespace

int main(int argc, char** argv) {
  utils::keepFreedMemoryInProcess();
  po::options_description desc("corvanta_lock_figures: how the lock verdict sorts poses by how far off they are");
  std::string out, mbt = "/usr/share/visp-images-data/ViSP-images/mbt", refined, only = "all", track;
  std::vector<std::string> cubeTracks;
  desc.add_options()("help,h", "this text")(
      "out", po::value(&out)->default_value("build/lock_figures"), "folder for the rendered clips and the tracks")(
      "refined", po::value(&refined)->required(),
      "the engine program's edge-refined poses of the cube's 218 frames (frame,tx,ty,tz,rx,ry,rz)")(
      "mbt", po::value(&mbt)->default_value(mbt), "ViSP's mbt folder (cube.cao, cube.xml, cube/)")(
      "only", po::value(&only)->default_value(only), "all, cube, clips (the rendered clips' tracks) or figures (the articulated figures' tracks)")(
      "track", po::value(&track),
      "with --only figures: just the figures' track of this name (e.g. spider_15_2_refined: figure, "
      "degrees off, axis 0-3, refined or not)")(
      "cube-track", po::value(&cubeTracks)->multitoken(),
      "track.csv files of the cube (the session's, say): how far each draws the corners from the "
      "refined poses; measured instead of the rest");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc << "\nExit codes: 0 done, 1 failed, 2 bad input.\n";
      return 0;
    }
    po::notify(vm);
    if (only != "all" && only != "cube" && only != "clips" && only != "figures")
      throw po::error("--only must be all, cube, clips or figures, not \"" + only + "\"");
    if (!track.empty() && only != "figures") throw po::error("--track goes with --only figures");
  } catch (const po::error& e) {
    std::cerr << "corvanta_lock_figures: " << e.what() << "\n";
    return 2;
  }
  try {
    for (const std::string& t : cubeTracks) measureCubeTrack(mbt, refined, t);
    if (!cubeTracks.empty()) return 0;
    if (only == "all" || only == "cube") measureCube(mbt, refined);
    if (only == "all" || only == "clips" || only == "figures") fs::create_directories(out);
    if (only == "all" || only == "clips") measureClips(out);
    if (only == "all" || only == "figures") measureFigures(out, track);
  } catch (const InputError& e) {
    std::cerr << "corvanta_lock_figures: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "corvanta_lock_figures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
