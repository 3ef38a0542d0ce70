// corvanta_truth_clip: renders a clip with known truth for corvanta_track
// (and for a peer tracker): a mesh textured with a photograph, or three
// flat-shaded, weakly textured parts over a blurred floor, along a smooth
// trajectory, or a photograph on a quad over a blurred floor. Writes
// frame%04d.png, truth.csv, start.pos, end.pos, mesh.cao and camera.xml
// into the output folder (with --off-truth also off_truth.csv, the truth
// turned by a known angle) and prints the intrinsics.
// Exit codes: 0 done, 1 failed (a file not written: a full disk), 2 bad
// input.
#include <cmath>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <glm/geometric.hpp>
#include <opencv2/core.hpp>

#include "tools/track/camera_readers.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_types.h"
#include "tools/track/truth_clip.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) fails the write that reaches it (EFBIG),
  // which the checked writes report naming the file, instead of killing
  // the program with its staging folder left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  po::options_description desc(
      "corvanta_truth_clip: render a textured mesh along a smooth trajectory, with its truth");
  ot::track::TruthClipOptions o;
  std::string out, scene = "box";
  double offTruthDeg = NAN;
  std::string offAxis = "0 0 1";
  desc.add_options()("help,h", "this text")(
      "out", po::value(&out)->required(), "output folder")(
      "scene", po::value(&scene)->default_value(scene),
      "box: the textured box; parts: three flat-shaded, weakly textured parts over a blurred "
      "floor, lit from one side; plane: a photograph on a quad over a blurred floor")(
      "off-truth", po::value(&offTruthDeg),
      "also write off_truth.csv: each frame's truth pose turned by this many degrees about the "
      "object's centre (see --off-truth-axis)")(
      "off-truth-axis", po::value(&offAxis)->default_value(offAxis),
      "the axis of --off-truth, \"x y z\" in the camera's frame (z along the line of sight)")(
      "mesh", po::value(&o.mesh)->default_value(o.mesh), "mesh (.cao, OBJ, other formats)")(
      "texture", po::value(&o.texture)->default_value(o.texture), "photograph on the faces")(
      "width", po::value(&o.width)->default_value(o.width), "frame width, px")(
      "height", po::value(&o.height)->default_value(o.height), "frame height, px")(
      "frames", po::value(&o.frames)->default_value(o.frames), "frame count")(
      "rotation", po::value(&o.rotationDeg)->default_value(o.rotationDeg),
      "rotation over the clip, degrees")(
      "seed", po::value(&o.seed)->default_value(o.seed), "seed of the sensor noise");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc
                << "\nExit codes: 0 done, 1 failed (rendering failed, or a file could not be "
                   "written, moved or removed, e.g. a full disk: the message names the file; the "
                   "earlier clip in --out stays as it was), 2 bad input (refused before any "
                   "work).\n";
      return 0;
    }
    po::notify(vm);
    if (scene == "parts")
      o.scene = ot::track::TruthScene::LowTextureParts;
    else if (scene == "plane")
      o.scene = ot::track::TruthScene::TexturedPlane;
    else if (scene != "box")
      throw po::error("--scene must be box, parts or plane, not \"" + scene + "\"");
    if (vm.count("off-truth") && !(std::fabs(offTruthDeg) <= 180.0))
      throw po::error("--off-truth takes degrees in [-180, 180]");
    const std::vector<double> a = ot::track::numberList(offAxis, 3, "--off-truth-axis");
    const glm::dvec3 axis(a[0], a[1], a[2]);
    if (!(glm::length(axis) > 0.0) || !std::isfinite(glm::length(axis)))
      throw po::error("--off-truth-axis takes three numbers, not all zero");
    // The folder is this run's before the clip is rendered: one that
    // another run is writing into is refused before any work.
    ot::track::StagedFiles files;
    const std::string folder = ot::track::takeTruthClipFolder(files, out);
    for (const std::string& notice : files.takeNotices()) std::cout << notice << std::endl;
    const ot::track::TruthClip clip = ot::track::renderTruthClip(o);
    try {
      ot::track::stageTruthClip(clip, files, folder,
                                vm.count("off-truth")
                                    ? ot::track::posesOffTruth(clip, offTruthDeg, axis)
                                    : std::vector<ot::track::Pose>());
      files.commit();
      for (const std::string& notice : files.takeNotices()) std::cout << notice << std::endl;
    } catch (const ot::track::EarlierFilesNotRestored&) {
      throw;  // names no staged file
    } catch (const ot::track::OutputError& e) {
      throw ot::track::OutputError(files.withTargetNames(e.what()));
    }
    const auto& k = clip.intrinsics;
    std::cout << "truth clip: " << clip.frames.size() << " frames " << o.width << "x" << o.height
              << " in " << folder << "; intrinsics \"" << k.fx << " " << k.fy << " " << k.cx << " "
              << k.cy << "\"\n";
    return 0;
  } catch (const po::error& e) {
    std::cerr << "corvanta_truth_clip: " << e.what() << "\n\n" << desc << "\n";
    return 2;
  } catch (const ot::track::InputError& e) {
    std::cerr << "corvanta_truth_clip: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    // An output not written (OutputError, naming the file) or another
    // failure: the earlier clip in the folder stays as it was.
    std::cerr << "corvanta_truth_clip: " << e.what() << "\n";
    return 1;
  }
}
