// corvanta_track: tracks a rigid mesh through a clip from the first frame's
// pose. Writes the analysis file, a per-frame CSV, overlay pictures and a
// chart into the output folder; prints one line per frame and a summary.
// The files are written aside and moved into place when the run ends, so
// that Ctrl-C (or SIGTERM), which stops it between frames, leaves an earlier
// run's files as they were. --help lists the outputs, the CSV's columns and
// the exit codes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "core/utils/process_memory.h"
#include "tools/track/camera_readers.h"
#include "tools/track/lock_report.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_run.h"

namespace po = boost::program_options;

namespace {

// What --help adds after the options.
std::string epilogue() {
  // Two parts of this text come from the program itself: the list of mesh features from
  // caoFeaturesRead() and the threshold kLockSupportPct. The help therefore quotes the limit the
  // constant holds, and changing the constant needs no edit here.
  std::ostringstream s;
  s << "Output files in --out, moved into place when the run ends (then an earlier run's files\n"
       "of these kinds that this run did not write are removed; other files stay):\n"
       "  track.csv          one row per frame, written as it is tracked\n"
       "  chart.png          feature error and edge score per frame, px\n"
       "  error.png          with --truth: rotation error (deg) and translation error (% of depth)\n"
       "  overlay_NNNNN.png  the posed mesh's visible edges over frame NNNNN (see --overlay-every),\n"
       "                     green where the frame is locked, red where it is not\n"
       "  analysis.zip       the clip analysis (or --analysis), with analysis.zip.txt recording\n"
       "                     the frames and settings it was made of; reused while they match,\n"
       "                     else made anew (a file named with --analysis only with --reanalyse)\n"
       "track.csv columns (the first seven as --truth reads them; --truth accepts a track.csv):\n"
       "  frame                     the frame number\n"
       "  tx,ty,tz                  translation, mesh units (camera from object)\n"
       "  rx,ry,rz                  rotation vector theta*u, radians\n"
       "  status                    key (given pose), tracked, or lost (the solve failed: no pose)\n"
       "  focal                     focal length used or estimated, px\n"
       "  median_error_px           feature error: median reprojection error of the solve's\n"
       "                            features plus what each inherited at birth (not alignment)\n"
       "  edge_score_px             mean distance from the drawn model edges to image edges\n"
       "  time_ms                   time spent on the frame\n"
       "  rotation_error_deg, translation_error, translation_error_pct\n"
       "                            with --truth: error against it: the angle between the two\n"
       "                            rotations, and how far apart the two poses put the centre of\n"
       "                            the mesh's bounding box (mesh units; % of that centre's depth\n"
       "                            at the truth), whatever point the mesh file takes as its origin\n"
       "  edge_support_pct          of the drawn model edges, the share the image shows where\n"
       "                            they are drawn less the share it shows only beside them\n"
       "  locked                    1 when the frame is locked (below), 0 when not\n"
       "Meshes: "
    << ot::track::caoFeaturesRead()
    << "\n"
       "Exit codes: 0 done with every frame locked (its edge support at least "
    << ot::track::kLockSupportPct
    << "%: most of the\n"
       "  drawn edges lie on the strongest image line of their orientation within about 3 px,\n"
       "  at 640x480, scaled with the frame's diagonal; and no outline moved in the image shows\n"
       "  more contrast than the drawn one), 1 failed: tracking failed, or an output could not be written, moved or\n"
       "  removed (a full disk; the message names the file), 2 bad input (refused before any\n"
       "  work), 3 done but some frame not locked or lost (the summary names them, and says so\n"
       "  when the first frame already fails; features that run out before the clip's end keep\n"
       "  the frames tracked before and lose the rest), 130 stopped by Ctrl-C or SIGTERM, or standard\n"
       "  output gone (a pipe's reader ended). On 1 and 130 nothing of the run is kept: the\n"
       "  earlier results in --out stay as they were.\n";
  return s.str();
}

}  // namespace

// Works in two stages with separate handlers. The first try block turns the command line into
// TrackOptions and answers a bad option with 2 before runTrack is called. The second runs the
// tracking and turns the summary or the exception into the exit code: 0 or 3 for a finished run,
// 130 for a stopped one, 1 or 2 for a failed one. A check on a new option belongs in the first
// stage, after po::notify.
int main(int argc, char** argv) {
  // A file size limit (ulimit -f) fails the write that reaches it (EFBIG),
  // which the checked writes report naming the file, instead of killing
  // the program with its staging folder left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  utils::keepFreedMemoryInProcess();
  ot::track::flushOutputPerLine();
  po::options_description desc(
      "corvanta_track: track a rigid mesh through a clip from the first frame's pose.\n"
      "Poses are camera-from-object, camera looking down +z with y down (as OpenCV/ViSP)");
  // Raw option text, turned into fields of o further down. An empty string stands for an option
  // that was not given, so an empty --pose counts as absent.
  std::string intrinsics, cameraXml, pose, poseFile, endPose, endPoseFile, edgeSearch;
  // Reaches o.intrinsics only when vm says --focal was given; the 0.0 is not a marker for its
  // absence.
  double focal = 0.0;
  ot::track::TrackOptions o;
  desc.add_options()("help,h", "this text")(
      "frames", po::value(&o.frames)->required(),
      "image pattern with one %d field (e.g. image%04d.pgm) or a video file")(
      "first", po::value(&o.first)->default_value(0), "first frame number")(
      "last", po::value(&o.last)->default_value(-1),
      "last frame number (-1: the last file; a missing file before later ones is refused)")(
      "stop-at-gap", po::bool_switch(&o.stopAtGap),
      "end the clip at the first missing file instead of refusing the gap")(
      "intrinsics", po::value(&intrinsics), "\"fx fy cx cy\" in pixels")(
      "camera-xml", po::value(&cameraXml), "intrinsics from a ViSP tracker XML file (<camera>)")(
      "focal", po::value(&focal), "start focal length in pixels; principal point at the centre")(
      "estimate-focal", po::bool_switch(&o.estimateFocal), "solve the focal length per frame")(
      "edge-refine", po::bool_switch(&o.edgeRefine), "refine each pose on the image's edges")(
      "boundary-edges", po::value(&o.boundaryEdges)->default_value(o.boundaryEdges),
      "the edge refinement scores the borders of open surfaces (edges of one polygon) as well")(
      "occlusion", po::value(&o.occlusion)->default_value(o.occlusion),
      "the edge refinement leaves out the stretches of edges that a nearer face hides")(
      "edge-search", po::value(&edgeSearch)->default_value("gauss-newton"),
      "how the edge refinement searches: gauss-newton (each sample pulled along its normal to the "
      "nearest strong image edge, a few fixed iterations) or hops (the plug-in's basin hopping on "
      "the edge score, with --edge-hops or --edge-time)")(
      "edge-hops", po::value(&o.edgeHops)->default_value(o.edgeHops),
      "with --edge-search hops: hops of the first stage per frame (the same poses at any load); 0: "
      "stop on --edge-time instead")(
      "edge-cap", po::value(&o.edgeCap)->default_value(o.edgeCap),
      "seconds after which a budgeted edge search stops anyway (a safety cap, counted)")(
      "edge-time", po::value(&o.edgeTime)->default_value(o.edgeTime),
      "with --edge-hops 0: seconds of the edge refinement's first stage per frame (stopping by 5x "
      "that; 25x for the start pose). 0.002 aligns the 640x480 ViSP cube as well as 0.02; raise it "
      "(e.g. 0.01, 0.02) when overlays drift off the image edges on larger frames or meshes, lower "
      "it to track faster")(
      "mesh", po::value(&o.mesh)->required(), "mesh: ViSP .cao, or OBJ and other formats (Assimp); see below")(
      "pose", po::value(&pose), "start pose \"tx ty tz rx ry rz\" (rotation vector theta*u)")(
      "pose-file", po::value(&poseFile), "start pose file: tx ty tz rx ry rz (ViSP .pos)")(
      "end-pose", po::value(&endPose),
      "pose of the last frame, a second keyframe: track forward and backward and merge")(
      "end-pose-file", po::value(&endPoseFile), "the same from a file (ViSP .pos)")(
      "out", po::value(&o.outDir)->required(), "output folder")(
      "overlay-every", po::value(&o.overlayEvery)->default_value(25),
      "an overlay PNG every N frames (0: first and last only)")(
      "quiet", "a progress line instead of one line per frame")(
      "truth", po::value(&o.truth),
      "truth poses, CSV with columns frame,tx,ty,tz,rx,ry,rz by name (a track.csv serves): "
      "errors per frame in track.csv, the log and error.png")(
      "analysis", po::value(&o.analysisFile),
      "the clip analysis file (default: analysis.zip in --out); reused when made of the same frames "
      "and settings; one that is not is refused unless --reanalyse, and one of the run's own "
      "files in --out (track.csv, an overlay, a chart) always")(
      "reanalyse", po::bool_switch(&o.reanalyse),
      "analyse again even when the analysis file matches; replaces a file named with --analysis")(
      "plugin-analysis", po::bool_switch(&o.pluginAnalysis),
      "analyse with the plug-in's settings (dense corners, slow) instead of the frame size's")(
      "min-distance", po::value(&o.analysis.minDistance),
      "analysis: least distance between corners, px (-1: the plug-in's; 0 or absent: the program's choice for the frame size)")(
      "detection-levels", po::value(&o.analysis.detectionLevels),
      "analysis: highest pyramid level searched for corners (-1: the plug-in's; 0: the program's choice)")(
      "flow-window", po::value(&o.analysis.flowWindow), "analysis: optical-flow window side, px (odd; 0: the program's choice)")(
      "flow-levels", po::value(&o.analysis.flowLevels), "analysis: highest optical-flow pyramid level (0: the program's choice)")(
      "flow-iterations", po::value(&o.analysis.flowIterations),
      "analysis: optical-flow iteration cap per level (0: the program's choice)")(
      "flow-epsilon", po::value(&o.analysis.flowEpsilon),
      "analysis: optical-flow update under which a point stops, px (0: the program's choice)");
  po::variables_map vm;
  try {
    // store fills vm alone. The variables bound with po::value keep their initial values until
    // notify runs, and an unknown option throws here.
    po::store(po::parse_command_line(argc, argv, desc), vm);
    // This test has to sit between store and notify. notify throws when --frames, --mesh or --out
    // is missing, so with the order swapped a bare --help would end as an error with exit code 2.
    if (vm.count("help")) {
      std::cout << desc << "\n" << epilogue();
      return 0;
    }
    // From here on o and the strings hold the given values or the defaults. A check moved above
    // this line would still see the strings empty.
    po::notify(vm);
    o.printFrames = !vm.count("quiet");
    // isatty gives 1 for a terminal and 0 for a pipe or a file, so redirected output does not get
    // a line that is redrawn in place.
    o.progressInPlace = ::isatty(STDOUT_FILENO) == 1;
    ot::track::checkOverlayEvery(o.overlayEvery);
    // Other words must be refused here, because the assignment below takes whatever is not
    // gauss-newton for hops: a misspelt name would otherwise pick the other search without a word.
    if (edgeSearch != "gauss-newton" && edgeSearch != "hops")
      throw ot::track::InputError("--edge-search takes gauss-newton or hops, not \"" + edgeSearch + "\".");
    o.edgeGaussNewton = edgeSearch == "gauss-newton";
    // Counts the ways the intrinsics were given. --focal counts by its presence in vm, so --focal
    // 0 counts as given, while the two strings count when not empty. --intrinsics together with
    // --focal makes 2 and none of the three makes 0; both sums are refused.
    const int sources = int(!intrinsics.empty()) + int(!cameraXml.empty()) + int(vm.count("focal"));
    if (sources != 1)
      throw ot::track::InputError("Give exactly one of --intrinsics, --camera-xml, --focal.");
    // Neither branch runs when --focal is the source; o.intrinsics is then filled after the poses
    // have been read.
    if (!intrinsics.empty()) {
      const auto v = ot::track::numberList(intrinsics, 4, "--intrinsics");
      o.intrinsics = {v[0], v[1], v[2], v[3]};
    } else if (!cameraXml.empty()) {
      o.intrinsics = ot::track::readVispCameraXml(cameraXml);
    }
    // This sum counts the empty strings, so 1 means that exactly one was given: with both absent
    // it is 2, with both given it is 0.
    if (int(pose.empty()) + int(poseFile.empty()) != 1)
      throw ot::track::InputError("Give exactly one of --pose, --pose-file.");
    if (!pose.empty()) {
      // Three numbers of translation come first, then three of the rotation vector, the same order
      // as in a pose file.
      const auto v = ot::track::numberList(pose, 6, "--pose");
      o.start.translation = {v[0], v[1], v[2]};
      o.start.rotation = {v[3], v[4], v[5]};
    } else {
      o.start = ot::track::readPos(poseFile);
    }
    // The end pose is optional, so the only mistake to catch is giving it twice. With neither
    // option o.endPose stays as TrackOptions set it up.
    if (!endPose.empty() && !endPoseFile.empty())
      throw ot::track::InputError("Give at most one of --end-pose, --end-pose-file.");
    if (!endPose.empty()) {
      const auto v = ot::track::numberList(endPose, 6, "--end-pose");
      // Filled as a local and assigned whole, so o.endPose is touched only after the text has been
      // read as six numbers.
      ot::track::Pose p;
      p.translation = {v[0], v[1], v[2]};
      p.rotation = {v[3], v[4], v[5]};
      o.endPose = p;
    } else if (!endPoseFile.empty()) {
      o.endPose = ot::track::readPos(endPoseFile);
    }
    // --focal gives one number, which serves both axes. Like the count of sources above, this asks
    // vm and not the value, so the two tests cannot disagree about which source was chosen.
    if (vm.count("focal")) {
      // The principal point at the frame's centre, once the frames are read.
      o.intrinsics = {focal, focal, -1.0, -1.0};
      // Set here on the --focal path alone. A principal point from --intrinsics or the XML file
      // goes to runTrack without this line having marked it, even if it is negative.
      o.centreWhenNegative = true;
    }
  } catch (const po::error& e) {
    // Mistakes in the options themselves, such as an unknown name or a value that does not parse,
    // are followed by the option list. An InputError prints its message alone; those thrown above
    // already name the options concerned.
    std::cerr << "corvanta_track: " << e.what() << "\n\n" << desc << "\n";
    return 2;
  } catch (const ot::track::InputError& e) {
    std::cerr << "corvanta_track: " << e.what() << "\n";
    return 2;
  }

  // Held by reference and passed on by address, because an atomic cannot be copied and the run has
  // to watch the live flag, not its value at the start.
  const std::atomic<bool>& stop = ot::track::stopOnInterrupt();
  try {
    // A request to stop does not arrive as an exception: runTrack returns normally and reports it
    // in s.stopped.
    const ot::track::TrackSummary s = ot::track::runTrack(o, std::cout, &stop);
    // The summary's own name for the folder is preferred; when it is empty, the text given with
    // --out is used in the messages.
    const std::string& outDir = s.outDir.empty() ? o.outDir : s.outDir;
    // Comes before the test of s.stopped, so a stopped run prints its summary too.
    ot::track::writeSummary(std::cout, s, outDir);
    if (s.stopped) {
      ot::track::closingOutput() << ot::track::interruptedText(outDir) << std::endl;
      // 130 is the shell's convention for a program ended by SIGINT: 128 plus signal number 2. The
      // same code is used after SIGTERM, for which the convention would give 143.
      return 130;
    }
    // Frames that are not locked are a result and not a failure: the run is finished either way,
    // and 3 tells a script that the summary deserves a look.
    return ot::track::lockOf(s).allLocked() ? 0 : 3;
  } catch (const ot::track::InputError& e) {
    // Bad input can also come to light once the run has begun, and it gets the same code as a bad
    // option. The newline in front, used in the handlers below as well, moves the message off a
    // progress line drawn in place.
    std::cerr << (o.progressInPlace ? "\n" : "") << "corvanta_track: " << e.what() << "\n";
    return 2;
  } catch (const ot::track::EarlierFilesNotRestored& e) {
    // The message says which files are not as they were, and where the
    // earlier ones are.
    std::cerr << (o.progressInPlace ? "\n" : "") << "corvanta_track: " << e.what()
              << "\n(the earlier files in " << ot::track::physicalPath(o.outDir)
              << " are not all as they were: see above)\n";
    // The code is the same as for the two failures below; the message alone tells that earlier
    // files were changed.
    return 1;
  } catch (const ot::track::OutputError& e) {
    // The promise in this text holds because files that could not be put back are reported by the
    // handler above. Handlers are tried in the order written, so that one has to stay ahead of
    // this one.
    std::cerr << (o.progressInPlace ? "\n" : "") << "corvanta_track: " << e.what()
              << "\n(nothing of this run was kept; the earlier files in "
              << ot::track::physicalPath(o.outDir) << " are as they were)\n";
    return 1;
  } catch (const std::exception& e) {
    // This has to stay last: placed before the OutputError handler it would catch failed writes as
    // well and report them as failed tracking.
    std::cerr << (o.progressInPlace ? "\n" : "") << "corvanta_track: tracking failed: " << e.what() << "\n(nothing of this run was kept; "
              << "the earlier files in " << ot::track::physicalPath(o.outDir) << " are as they were)\n";
    return 1;
  }
}
