/*
 * Renders and analyses one small clip on the first call and hands out the same object afterwards.
 * A second static deletes the analysis file at process exit.
 */
#include "tests/trackers/support/duck_clip.h"

#include <filesystem>

#include <unistd.h>

namespace trackers::test {

const DuckClip& duckClip() {
  static const DuckClip duck = [] {
    DuckClip d;
    ot::tracking::test::ClipOptions options;
    options.width = 192;
    options.height = 144;
    options.frames = 31;
    options.totalRotationDeg = 25.0;
    options.supersampling = 2;
    d.clip = ot::tracking::test::renderClip(options);
    // The process id keeps test processes running at the same time off each other's file.
    d.analysisPath = (std::filesystem::temp_directory_path() /
                      ("corvanta_trackers_duck_" + std::to_string(::getpid()) + ".zip"))
                         .string();
    ot::tracking::test::analyseClip(d.clip, d.analysisPath);
    return d;
  }();
  // Made after the clip, so gone (with the file) before it.
  static const struct Removal {
    std::string path;
    ~Removal() {
      // The error_code overload reports failure without throwing a filesystem_error out of a
      // destructor.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removal{duck.analysisPath};
  return duck;
}

}  // namespace trackers::test
