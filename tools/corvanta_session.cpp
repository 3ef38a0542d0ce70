// corvanta_session: the system's main job, run as a user runs it in the
// host. A headless host loads the plug-in; per clip it makes a read of the
// frames, the mesh and the calibrated camera as source nodes, a "Formtrail"
// node over them, analyses the clip with the node's "analyse" button, keys
// the first frame at its given pose, adds it as a keyframe on the toolbar,
// presses "track_to_end", and where that forward track is not locked adds
// automatic keyframes where it drifts and refines between them, as a user
// of the node does (formtrail_job.h: fixDrift; not with --forward-only),
// printing each step's verdict; then it reads the keys back, and ends with
// what the workflow achieved per clip. Clips: ViSP's cube
// (218 real frames; a "Skinloom" node then bakes its texture from six
// frames far apart into texture.png), ViSP's castle (30 real frames of a model of four
// parts) and a rendered clip with known truth. Each frame's line and the
// summary judge the poses on the image (edge score, edge support) and, with
// truth, against it. Each clip's files are written aside and moved into
// place when its run ends, so that Ctrl-C (or SIGTERM), which stops the run
// at the next frame, leaves the earlier run's files as they were (the
// clips whose runs ended before keep theirs). Exit status: 0 when every
// frame of every clip is locked on the object at the end, 3 when some frame
// is not, 2 for bad input (a plug-in that does not load included, refused
// before any work), 1 for a failure (an output not written among them),
// 130 when stopped. The castle does not count towards 3: ViSP's model of it lacks
// the tower's battlements, so no pose of it locks (even the given
// first-frame pose); its run is reported with that frame's edge support.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "tools/session/formtrail_job.h"
#include "tools/track/camera_readers.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/outputs/own_outputs.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/truth_clip.h"

namespace po = boost::program_options;

namespace {

const std::string kVisp = "/usr/share/visp-images-data/ViSP-images/";

struct Settings {
  std::string plugin;
  std::string out;
  bool quiet = false;
  int overlayEvery = 25;
  int truthFrames = 30;
  int truthWidth = 320;
  std::vector<std::string> clips;
  std::string analysis;  // given: every clip reads it as it is
  bool reanalyse = false;
  bool noCulling = false;
  bool programTriangles = false;
  bool forwardOnly = false;  // no automatic keyframes and refinement after the forward track
};

// The folders a clip's run writes into.
std::string clipFolder(const Settings& s, const std::string& name) {
  return s.out + "/session_" + name;
}
std::string truthClipFolder(const Settings& s) { return s.out + "/truth_clip"; }

ot::session::JobOptions baseOptions(const Settings& s, const std::string& name) {
  ot::session::JobOptions o;
  o.plugin = s.plugin;
  o.outDir = clipFolder(s, name);
  o.overlayEvery = s.overlayEvery;
  o.printFrames = !s.quiet;
  o.analysisFile = s.analysis;
  o.reanalyse = s.reanalyse;
  o.progressInPlace = ::isatty(STDOUT_FILENO) == 1;
  o.backFaceCulling = !s.noCulling;
  o.programTriangles = s.programTriangles;
  return o;
}

// A ViSP sequence: frames, model (.cao, parts loaded), camera and start pose.
ot::session::JobOptions vispClip(const Settings& s, const std::string& name,
                                 const std::string& frames, int last, const std::string& cao,
                                 const std::string& xml, const std::string& pos) {
  ot::session::JobOptions o = baseOptions(s, name);
  o.clip = std::make_shared<ot::session::ClipFrames>(frames, 0, last);
  o.mesh = ot::track::readCao(cao);
  o.intrinsics = ot::track::readVispCameraXml(xml);
  o.start = ot::track::poseFromFileFrame(ot::track::readPos(pos), o.mesh.centre);
  return o;
}

// The rendered clip's job; `rendered` receives the clip, written into
// <out>/truth_clip once its run has ended.
ot::session::JobOptions truthClip(const Settings& s, ot::track::TruthClip& rendered) {
  ot::track::TruthClipOptions t;
  // Smaller and shorter than the engine program's clip (640 x 480, 100
  // frames): the node analyses with the plug-in's dense settings, which
  // find many corners in the rendered clip's sensor noise.
  t.width = s.truthWidth;
  t.height = s.truthWidth * 3 / 4;
  t.frames = s.truthFrames;
  t.rotationDeg = 0.6 * s.truthFrames;
  rendered = ot::track::renderTruthClip(t);
  const ot::track::TruthClip& clip = rendered;
  ot::session::JobOptions o = baseOptions(s, "truth");
  o.clip = std::make_shared<ot::session::ClipFrames>(clip.frames);
  o.mesh = clip.mesh;
  o.intrinsics = clip.intrinsics;
  o.start = clip.poses.front();
  for (std::size_t i = 0; i < clip.poses.size(); ++i) o.truth[int(i)] = clip.poses[i];
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) fails the write that reaches it (EFBIG),
  // which the checked writes report naming the file, instead of killing
  // the program with its staging folder left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  ot::track::flushOutputPerLine();
  Settings s;
  po::options_description desc(
      "corvanta_session: tracks clips through a \"Formtrail\" node in a headless host, as a user "
      "would.\nOptions");
  desc.add_options()("help,h", "this text")(
      "plugin", po::value(&s.plugin)->default_value(CORVANTA_PLUGIN_PATH), "the plug-in module")(
      "out", po::value(&s.out)->default_value("build"),
      "results go to <out>/session_<clip>; the rendered clip to <out>/truth_clip")(
      "clip", po::value(&s.clips)->multitoken(), "cube, castle, truth (default: all three)")(
      "truth-frames", po::value(&s.truthFrames)->default_value(30),
      "frames of the rendered clip (turning by 0.6 degrees a frame)")(
      "truth-width", po::value(&s.truthWidth)->default_value(320),
      "width of the rendered clip (height three quarters of it)")(
      "analysis", po::value(&s.analysis),
      "an analysis file the node reads as it is (not analysed again; one clip only), once it is "
      "checked to fit the clip; never one of the clip's own outputs (its track.csv, overlays, "
      "charts, the rendered clip's frames)")(
      "reanalyse", po::bool_switch(&s.reanalyse),
      "the node analyses the clip anew: into the --analysis file (replacing it), else into "
      "analysis.zip even when that fits")(
      "no-back-face-culling", po::bool_switch(&s.noCulling),
      "the node's \"back_face_culling\" off, as the engine program tracks")(
      "program-triangles", po::bool_switch(&s.programTriangles),
      "the mesh's polygons given as the engine program's triangle fans")(
      "forward-only", po::bool_switch(&s.forwardOnly),
      "stop after the forward track: no automatic keyframes where it is not locked, no "
      "refinement")(
      "overlay-every", po::value(&s.overlayEvery)->default_value(25),
      "an overlay every N frames (and the first and last)")("quiet", po::bool_switch(&s.quiet),
                                                           "no line per frame");
  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
    if (vm.count("help")) {
      std::cout << desc
                << "\nPer clip, in <out>/session_<clip>: track.csv, chart.png (error.png with "
                   "truth), overlay_NNNNN.png (the node's viewer over the clip, its drawing "
                   "red on a frame not locked), session.nk (the saved script), export_tracked_camera.py (the export's host Python), "
                   "analysis.zip; for the cube also texture.png, its 3 x 2 atlas baked by a "
                   "\"Skinloom\" node from frames 0, 40, ..., 200. They are moved into place when "
                   "a clip's run ends; an earlier run's files of these kinds that it did not write "
                   "are removed then (not the analysis, nor other files).\nExit codes: 0 every "
                   "frame locked, 3 some frame not locked (the castle, whose model lacks the "
                   "tower's battlements, is reported but not counted), 2 bad input (refused "
                   "before any work: the plug-in must load and register \"Formtrail\"), 1 "
                   "failure (a step failed, or an output could not be written, moved or removed, "
                   "e.g. a full disk: the message names the file), 130 stopped by Ctrl-C or "
                   "SIGTERM, or standard output gone (a pipe's reader ended). On 1 and 130 the "
                   "clip under way keeps its earlier results as they were; the clips finished "
                   "before it keep this run's, as the last line says.\n";
      return 0;
    }
    if (s.clips.empty()) s.clips = {"cube", "castle", "truth"};
    if (s.truthFrames < 2 || s.truthFrames > 1000 || s.truthWidth < 64 || s.truthWidth > 4096)
      throw ot::track::InputError("--truth-frames must lie in [2, 1000], --truth-width in [64, 4096].");
    ot::track::checkOverlayEvery(s.overlayEvery);
    if (!s.analysis.empty() && s.clips.size() != 1)
      throw ot::track::InputError("--analysis reads one clip's analysis: name that clip with --clip.");
    for (const std::string& c : s.clips)
      if (c != "cube" && c != "castle" && c != "truth")
        throw ot::track::InputError("Unknown clip " + c + " (cube, castle or truth).");
    // Before any clip is read or rendered: nothing to do without it. A
    // bare file name is one in the current folder, not one the loader
    // looks for on the library path.
    s.plugin = std::filesystem::absolute(s.plugin).string();
    ot::session::checkPlugin(s.plugin);
  } catch (const po::error& e) {
    std::cerr << "corvanta_session: " << e.what() << "\n";
    return 2;
  } catch (const ot::track::InputError& e) {
    std::cerr << "corvanta_session: " << e.what() << "\n";
    return 2;
  }

  // Every folder the session writes is taken now, before any clip is read
  // or rendered: one that another run is writing into is refused before
  // any work, and what runs killed earlier left in them goes now, not only
  // when each clip's turn comes. Each clip's files are committed with its
  // job's.
  std::map<std::string, std::unique_ptr<ot::track::StagedFiles>> outputs;
  std::string truthDir;
  try {
    for (const std::string& c : s.clips) {
      auto& files = outputs[c] = std::make_unique<ot::track::StagedFiles>();
      files->addFolder(clipFolder(s, c));
      if (c == "truth") truthDir = ot::track::takeTruthClipFolder(*files, truthClipFolder(s));
      for (const std::string& notice : files->takeNotices()) std::cout << notice << std::endl;
    }
    // A named analysis file (or the record made beside it) that is one of
    // the clip's own outputs would be overwritten by them, or they by it.
    for (const std::string& path : {s.analysis, s.analysis + ".txt"}) {
      if (s.analysis.empty()) break;
      const std::string what = path == s.analysis ? "The analysis file" : "The analysis file's record";
      ot::track::refuseOwnOutput(path, ot::track::outputFolder(clipFolder(s, s.clips.front())),
                                 ot::session::isJobOutput, what);
      if (!truthDir.empty()) ot::track::refuseOwnOutput(path, truthDir, ot::track::isTruthClipFile, what);
    }
  } catch (const ot::track::InputError& e) {
    std::cerr << "corvanta_session: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "corvanta_session: " << e.what() << "\n";
    return 1;
  }
  const std::atomic<bool>& stop = ot::track::stopOnInterrupt();
  std::vector<std::string> unlocked, reported;
  std::vector<std::pair<std::string, std::string>> achieved;  // per clip: the workflow's steps
  std::vector<ot::track::KeptResults> kept;  // the clips whose runs ended, and their folders
  for (const std::string& c : s.clips) {
    std::cout << "\n== " << c << " through the \"Formtrail\" node ==\n";
    try {
      ot::session::JobOptions o;
      ot::track::TruthClip rendered;
      if (c == "cube") {
        o = vispClip(s, c, kVisp + "mbt/cube/image%04d.pgm", 217, kVisp + "mbt/cube.cao",
                     kVisp + "mbt/cube.xml", kVisp + "mbt/cube.0.pos");
        // The cube's six faces baked into a 3 x 2 atlas from frames far
        // apart (its atlas takes the quads, not the program's triangles).
        if (!s.programTriangles)
          o.texture = ot::session::JobOptions::Texture{{}, {0, 40, 80, 120, 160, 200}};
      } else if (c == "castle") {
        o = vispClip(s, c, kVisp + "mbt-depth/castel/castel/image_%04d.pgm", 29,
                     kVisp + "mbt-depth/castel/chateau.cao", kVisp + "mbt-depth/castel/chateau.xml",
                     kVisp + "mbt-depth/castel/chateau.0.pos");
      } else {
        o = truthClip(s, rendered);
        // The clip's files go with the run's results: a stopped or failed
        // run leaves the earlier clip beside the earlier results.
        try {
          ot::track::stageTruthClip(rendered, *outputs[c], truthDir);
        } catch (const ot::track::OutputError& e) {
          throw ot::track::OutputError(outputs[c]->withTargetNames(e.what()));
        }
      }
      // Where the forward track drifts, what a user does next; not on the
      // castle, whose model no pose fits.
      o.fixDrift = !s.forwardOnly && c != "castle";
      const ot::session::JobResult r =
          ot::session::runFormtrailJob(o, std::cout, &stop, outputs[c].get());
      if (r.summary.stopped) {
        ot::track::closingOutput()
            << ot::track::interruptedText(r.summary.outDir, c, kept) << std::endl;
        return 130;
      }
      kept.push_back({c, {r.summary.outDir}});
      if (c == "truth") kept.back().folders.push_back(truthDir);
      if (!r.workflow.empty()) achieved.emplace_back(c, ot::session::workflowText(r));
      if (r.allLocked()) continue;
      if (c == "castle") {
        // ViSP's castle model leaves out the tower's battlements: no pose of
        // it locks, not even the given first-frame pose.
        const auto& rows = r.summary.rows;
        const double first = rows.empty() ? NAN : rows.front().edgeSupportPct;
        std::cout << "castle: not locked, and not counted in the exit status: its model lacks "
                     "the tower's battlements, so the given pose of frame 0 already has an edge "
                     "support of "
                  << std::fixed << std::setprecision(0) << first << "% (a frame locks at "
                  << ot::track::kLockSupportPct << "%)\n" << std::defaultfloat;
        reported.push_back(c);
      } else {
        unlocked.push_back(c);
      }
    } catch (const ot::track::InputError& e) {
      std::cerr << "corvanta_session: " << c << ": " << e.what() << "\n";
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "corvanta_session: " << c << ": " << e.what() << "\n";
      // A step that failed once a stop was asked for (a read the signal
      // cut short) ends the run as stopped, as a stop between steps does.
      if (stop.load()) {
        ot::track::closingOutput()
            << ot::track::interruptedText(ot::track::physicalPath(clipFolder(s, c)), c, kept)
            << std::endl;
        return 130;
      }
      return 1;
    }
  }
  if (!achieved.empty()) {
    std::cout << "\n== what the workflow achieved ==\n";
    for (const auto& [c, text] : achieved) std::cout << c << ":\n" << text;
  }
  if (!reported.empty()) {
    std::cout << "\nnot locked, model unlike its images (reported only):";
    for (const auto& c : reported) std::cout << " " << c;
    std::cout << "\n";
  }
  if (!unlocked.empty()) {
    std::cout << "\nnot every frame locked in:";
    for (const auto& c : unlocked) std::cout << " " << c;
    std::cout << "\n";
    return 3;
  }
  return 0;
}
