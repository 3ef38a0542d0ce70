/*
 * Generates one set of face data per program and gives every test its own copy, so a test may
 * delete or alter files without touching the others. SetUp points CORVANTA_DATA_PATH at the shared
 * set while the plug-in loads, then at the copy; TearDown points it back before the fixture's
 * members are destroyed. withKnobValue and argsText together let a test put a stored argument
 * vector into a saved script.
 */
#include "tests/facetool/face_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "face/solver/model_args_animated_storage.h"
#include "ndk/Node.h"

namespace facetest {

namespace fs = std::filesystem;

mn::datagen::FaceDataOptions faceDataOptions() {
  mn::datagen::FaceDataOptions options;
  options.seed = 5;
  options.rings = 12;
  options.segments = 16;
  options.textureSize = 16;
  options.writeObj = false;
  return options;
}

namespace {

// The generator's data, written once per program; also the directory the
// plug-in reads its versions info from.
const TempDir& templateRoot() {
  static const std::unique_ptr<TempDir> root = [] {
    auto dir = std::make_unique<TempDir>();
    mn::datagen::generateFaceData(dir->path() + "/face_data", faceDataOptions());
    return dir;
  }();
  return *root;
}

}  // namespace

void FaceTest::SetUp() {
  // Must come before loadPlugin. What the plug-in reads from here has to outlast this test, and
  // the test's own directory does not.
  setenv("CORVANTA_DATA_PATH", templateRoot().path().c_str(), 1);
  host.loadPlugin(FACETOOL_TEST_PLUGIN);
  fs::copy(templateRoot().path() + "/face_data", faceDataDir(), fs::copy_options::recursive);
  setenv("CORVANTA_DATA_PATH", data.path().c_str(), 1);
}

void FaceTest::TearDown() { setenv("CORVANTA_DATA_PATH", templateRoot().path().c_str(), 1); }

ndk::testing::NodeRef FaceTest::makeFaceNode(const std::string& name) {
  return host.createNode("FaceGeoTest", name);
}

ndk::testing::NodeRef FaceTest::makeEmotionsNode(const std::string& name) {
  return host.createNode("FaceEmotionsTest", name);
}

FaceGeoProbe& FaceTest::face(ndk::testing::NodeRef node) {
  return dynamic_cast<FaceGeoProbe&>(*node->uiOp());
}

FaceEmotionsProbe& FaceTest::emotions(ndk::testing::NodeRef node) {
  return dynamic_cast<FaceEmotionsProbe&>(*node->uiOp());
}

std::string FaceTest::withKnobValue(const std::string& script, const std::string& name,
                                    const std::string& value) {
  std::istringstream in(script);
  std::ostringstream out;
  std::string line;
  bool replaced = false;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(' ');
    const std::string head = "knob " + name + " ";
    // The trailing space in head keeps a search for "scale" from matching a line of "scale_x".
    // Just the first match changes and its indentation stays: "  knob a 1" with the value 2
    // becomes "  knob a 2".
    if (!replaced && start != std::string::npos && line.compare(start, head.size(), head) == 0) {
      line = line.substr(0, start) + head + value;
      replaced = true;
    }
    out << line << '\n';
  }
  if (!replaced) throw std::runtime_error("no knob line " + name + " in the script");
  return out.str();
}

std::string argsText(int version, const std::vector<std::vector<double>>& keys,
                     const std::vector<double>& frames) {
  // The first key sets the argument count, 0 when there are no keys. frames must have at least as
  // many entries as keys.
  mn::sr::ModelArgsAnimatedStorage storage(keys.empty() ? 0 : keys.front().size(), version);
  for (std::size_t k = 0; k < keys.size(); ++k) storage.setModelArgsAt(frames[k], keys[k]);
  std::ostringstream os;
  storage.serialize(os, true);
  return os.str();
}

}  // namespace facetest
