// Bounded mutation fuzzing of every reader of outside data: FBX (the node
// tree and the face-geometry reader), OBJ, the MW02 modifier files, the
// MWE3 options, the PPM texture, polygroups and UV set names, the model-argument text, the
// pin archives, whole-node scripts and knob values, and the clip-analysis
// file (archive bytes and entries). Each target starts from
// valid files our writers produce and checks that every mutation is either
// read or refused with the reader's documented error, leaving the reader's
// state as it was; the sanitizer build turns memory and arithmetic faults
// into failures. Deterministic: a failure names the run and the input.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pins_storage.h"
#include "core/utils/base_exception.h"
#include "tools/datagen/face_data_generator.h"
#include "face/fbx/fbx_document.h"
#include "face/fbx/fbx_mesh.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/model_args_animated_storage.h"
#include "facetool/texture_loader.h"
#include "host/framework/kf_storage_knob.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Script.h"
#include "ndk/testing/TestHost.h"
#include "tests/face/model/test_files.h"
#include "tests/fuzz/mutator.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/zip_utils.h"

namespace fuzz {
namespace {

// Runs `read`; "" when it returned or threw an E, else what it threw.
template <typename E, typename F>
std::string expectOnly(F read) {
  // The handler for E comes first because E may itself derive from std::exception; in the other
  // order a documented refusal would be reported as a failure.
  try {
    read();
    // Reached only when the read returned, so refusals are not counted as accepted inputs.
    ++accepted;
  } catch (const E&) {
  } catch (const std::exception& e) {
    // The exception is caught by reference, so typeid names the type actually thrown and not
    // std::exception.
    return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
  } catch (...) {
    return "unexpected non-standard exception";
  }
  return {};
}

// Face data small enough for fast runs: a 4 x 6 head, few arguments.
const std::string& faceData() {
  // Built on the first call and shared by all later ones, so the generator runs once however many
  // targets ask for a file.
  static const std::unique_ptr<mn::test::TempDir> dir = [] {
    auto d = std::make_unique<mn::test::TempDir>();
    mn::datagen::FaceDataOptions options;
    // A fixed seed keeps the corpus the same from run to run, which a reproducible failure depends
    // on.
    options.seed = 3;
    options.rings = 4;
    options.segments = 6;
    options.identityArgs = 4;
    options.expressionArgs = 3;
    options.textureSize = 4;
    mn::datagen::generateFaceData(d->path(), options);
    return d;
  }();
  return dir->path();
}

// The raw bytes of one generated file, used as a starting input for the mutations.
std::string faceFile(const std::string& name) { return mn::test::readFile(faceData() + "/" + name); }

// One scratch file per target, rewritten for every input; in memory
// (/dev/shm) where the system has it, as the readers take paths and a disk
// write per input would dominate the run.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    // The overload with an error code returns false where /dev/shm is missing, instead of
    // throwing.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
    std::string pattern = (base / "corvanta_fuzz_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of the
    // string, and pattern holds the real name afterwards. Parallel runs thereby get separate
    // directories.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    dir_ = pattern;
    path_ = dir_ + "/" + name;
  }
  ~Scratch() {
    // Errors are swallowed, since an exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would share the directory, and whichever object died first would delete it under the
  // other.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Replaces the previous input completely; without truncation the tail of a longer one would
  // remain. Returns the path so that the call can be passed straight to a reader.
  const std::string& write(const std::string& bytes) const {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the check forces buffered bytes out, so a full disk is reported here and not
    // mistaken for a truncated input.
    if (!file.flush()) throw std::runtime_error("cannot write " + path_);
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Number spellings that text readers tend to stumble on: 4294967295 is the largest unsigned 32-bit
// value, and a lone sign or point is a number cut short. Targets with numeric text append them to
// their own tokens.
const std::vector<std::string> NUMBER_TOKENS = {"0", "-1", "1e30", "nan", "inf", "4294967295", "-", ".", " ", "\n", ","};

TEST(Fuzz, FbxDocument) {
  // One generated file is also parsed and written out again in two binary forms and as text, so
  // the mutations start from both syntaxes of the format.
  const std::string binary = faceFile("mesh103.fbx");
  const mn::fbx::Document document = mn::fbx::parse(binary);
  Target target{"FBX document", {binary, faceFile("mesh102.fbx"), mn::fbx::writeBinary(document, 7500),
                                 mn::fbx::writeBinary(document, 7400, std::size_t{1} << 30),
                                 mn::fbx::writeAscii(document)},
                {"Kaydara FBX Binary  ", "*4 {", "a: ", "}", "\"AllSame\"", "\"ByPolygon\"", "\"IndexToDirect\"",
                 "LayerElementUV", "PolygonVertexIndex", "Vertices", "Objects", "Geometry", "\"Mesh\""},
                [](const std::string& input) {
                  // Parsing and mesh extraction are one read here: an input counts as accepted
                  // only if both succeed, and either may refuse it with FbxError.
                  return expectOnly<mn::fbx::FbxError>([&] { mn::fbx::readFirstMesh(mn::fbx::parse(input)); });
                },
                40000};
  // The tokens have to be added before run, which is given the finished target.
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 101);
}

TEST(Fuzz, FbxFaceGeometry) {
  const Scratch file("mesh.fbx");
  // One binary and one text seed take the geometry reader through both syntaxes. It works on a
  // path, hence the scratch file, and here the documented refusal is HModelException instead of
  // the FbxError of the test above.
  Target target{"FBX face geometry", {faceFile("mesh103.fbx"), mn::fbx::writeAscii(mn::fbx::parse(faceFile("mesh102.fbx")))},
                {"\"AllSame\"", "\"ByPolygon\"", "\"ByControlPoint\"", "*1 {", "}"},
                [&](const std::string& input) {
                  return expectOnly<mn::HModelException>([&] { mn::geo::readFbx(file.write(input)); });
                },
                8000};
  run(target, 102);
}

TEST(Fuzz, Obj) {
  const Scratch file("mesh.obj");
  // The tokens aim at the index syntax of faces: 0 is invalid in OBJ, where indices start at 1,
  // negative ones count back from the end, and -2147483649 is one below the smallest signed 32-bit
  // integer.
  Target target{"OBJ", {faceFile("mesh102.obj"), faceFile("mesh103.obj")},
                {"v ", "vt ", "vn ", "f ", "/", "//", "-1", "0", "#", "\n", "g ", "1e30", "nan", "-2147483649"},
                [&](const std::string& input) {
                  return expectOnly<mn::HModelException>([&] { mn::geo::readObj(file.write(input)); });
                },
                15000};
  run(target, 103);
}

TEST(Fuzz, Mw02Modifiers) {
  const Scratch file("mods.dat");
  Target target{"MW02", {faceFile("mw_mods100.dat"), faceFile("mn_mods101.dat"), faceFile("mn_mods103.dat")},
                {"MW02"},
                [&](const std::string& input) {
                  // The constructor does the reading, so building a model and dropping it is the
                  // whole check; a refusal has to come out of the constructor.
                  return expectOnly<mn::HModelException>([&] { mn::model::MWModel model(file.write(input)); });
                },
                15000};
  run(target, 104);
}

TEST(Fuzz, PpmTexture) {
  const Scratch file("tex.ppm");
  // The second seed adds a header comment and two-byte samples: 2 pixels x 3 channels x 2 bytes
  // are its 12 raster bytes. Each sample is 0x7F7F, or 32639, which is about 0.498 of the maximum.
  Target target{"PPM", {faceFile("tex100.ppm"), "P6\n# c\n2 1\n65535\n" + std::string(12, '\x7f')},
                {"P6", "#", "\n", " ", "255", "256", "65535", "65536", "0", "-1", "99999999999"},
                [&](const std::string& input) -> std::string {
                  // The starting pixel lies outside [0, 1], so it serves both checks: a refused
                  // read must leave it, and an accepted one must not.
                  cv::Mat_<cv::Vec3f> out(1, 1, cv::Vec3f(-1.0f, -1.0f, -1.0f));
                  if (mn::sr::readPPM(file.write(input), out)) {
                    ++accepted;
                    // The range test is written as a negated "inside", so that NaN, for which
                    // every comparison is false, also counts as a failure.
                    for (const cv::Vec3f& px : out)
                      for (int c = 0; c < 3; ++c)
                        if (!(px[c] >= 0.0f && px[c] <= 1.0f)) return "a value outside [0, 1]";
                  } else if (out.rows != 1 || out.cols != 1 || out(0, 0) != cv::Vec3f(-1.0f, -1.0f, -1.0f)) {
                    // Size and content are both compared, as a reader could resize the image
                    // before finding the raster too short.
                    return "a failed read changed the image";
                  }
                  return {};
                },
                15000};
  run(target, 112);
}

TEST(Fuzz, Mwe3Options) {
  const Scratch file("options.dat");
  // Three different option files as seeds, so that mutations start from more than one valid
  // layout.
  Target target{"MWE3", {faceFile("mw_mods100_options.dat"), faceFile("mn_mods103_options.dat"),
                         faceFile("mn_mods103_tracking_options.dat")},
                {"MWE3", " "},
                [&](const std::string& input) {
                  return expectOnly<mn::HModelException>([&] { mn::model::readHModelOptions(file.write(input)); });
                },
                15000};
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 105);
}

TEST(Fuzz, PolygroupsAndUvSetNames) {
  const Scratch file("table.csv");
  // The geometry is read once, from the undamaged file, and only the tables that refer to it are
  // mutated.
  const mn::geo::HModelGeo geo = mn::geo::readFbx(faceData() + "/mesh103.fbx");
  const std::uint64_t faces = geo.geo.mesh(0).facesCount();
  // The reader is told the face count of the mesh, so a table can be refused for not fitting the
  // mesh as well as for bad syntax. The token 18446744073709551616 is 2 to the power 64, one more
  // than an unsigned 64-bit integer holds.
  Target groups{"polygroups", {faceFile("polygroups102.csv"), faceFile("polygroups103.csv")},
                {",", "\n", "\r\n", "\"", "0", "-1", "18446744073709551616", "1e3"},
                [&](const std::string& input) {
                  return expectOnly<mn::HModelException>([&] { mn::geo::readPolygroups(file.write(input), faces); });
                },
                15000};
  run(groups, 106);
  // This reader has a stricter contract than the others: damaged contents must not make it throw
  // at all, so any exception is a failure.
  Target names{"UV set names", {faceFile("uv_set_names102.csv"), faceFile("uv_set_names103.csv")},
               {",", "\n", "\"", "0", "-1", "18446744073709551616"},
               [&](const std::string& input) -> std::string {
                 try {
                   const auto result = mn::geo::readUvSetNames(file.write(input), geo);
                   ++accepted;
                   // Whatever the file says, there must be one name for the main UV set and one
                   // for each additional set; a mesh with two additional sets needs three names.
                   if (result.size() != 1 + geo.additionalUvs.size()) return "wrong number of names";
                 } catch (const std::exception& e) {
                   return std::string("threw for file contents: ") + e.what();
                 }
                 return {};
               },
               15000};
  run(names, 107);
}

TEST(Fuzz, ModelArgumentText) {
  mn::sr::ModelArgsAnimatedStorage sample(3, 2);
  // 1e-300 and -0.0 are values that a rounded decimal text would lose. The second key sits at a
  // fractional position, 12.5, for the same reason.
  sample.setModelArgsAt(1.0, {0.5, -1.0, 1e-300});
  sample.setModelArgsAt(12.5, {2.0, 0.0, -0.0});
  Target target{"model-argument text", {sample.serialize(), "{" + sample.serialize() + "}", "mn101", "3 2"},
                {"{", "}", "mn101 ", "mw100 ", "0123456789ABCDEF", " "},
                [](const std::string& input) -> std::string {
                  // A new storage with one key per input, so an input is judged on its own and a
                  // refusal has contents it could damage.
                  mn::sr::ModelArgsAnimatedStorage storage(2, 7);
                  storage.setModelArgsAt(4.0, {1.0, 2.0});
                  const std::string before = storage.serialize();
                  try {
                    // The text before and after stands in for the state: a refusal must leave it
                    // identical.
                    if (!storage.deserialize(input)) return storage.serialize() == before ? "" : "refused but changed";
                    ++accepted;
                    const std::string saved = storage.serialize();
                    // Starts out empty and with other dimensions than the first storage, so a
                    // match cannot come from contents it already had.
                    mn::sr::ModelArgsAnimatedStorage again(0, 0);
                    if (!again.deserialize(saved)) return "its own text does not read back: " + escaped(saved);
                    // The second text is compared with the first saved one, not with the input,
                    // because an accepted input may spell the same values differently.
                    return again.serialize() == saved ? "" : "text does not round-trip";
                  } catch (const std::exception& e) {
                    return std::string("threw: ") + e.what();
                  }
                },
                30000};
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 108);
}

// Shared check for both kinds of pin storage. An archive is either refused with the storage equal
// to what it was, or accepted and then reproduced by a save and a load into an empty storage. No
// exception is allowed, as a refusal is reported by the return value.
template <typename Storage>
std::string checkPinArchive(const Storage& start, const std::string& input) {
  // Works on a copy, so that one accepted input does not become the starting state of the next.
  Storage storage = start;
  try {
    if (!storage.deserialize(input)) return storage == start ? "" : "refused but changed";
    ++accepted;
    const std::string saved = storage.serialize();
    Storage again;
    if (!again.deserialize(saved)) return "its own archive does not read back: " + escaped(saved);
    return again == storage ? "" : "archive does not round-trip";
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  }
}

TEST(Fuzz, PinArchives) {
  hx::detail::PinsStorage pins;
  // Two pins share frame 3 and one sits at a negative frame, added after the later one, so the
  // archive covers several pins per frame, signs and ordering.
  pins.addPin(3, hx::Pin({10.5f, -2.0f}, hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0, 1, 2}}, true));
  pins.addPin(3, hx::Pin({1.0f, 2.0f}, hx::SurfacePoint{{1.0f, 0.0f, 0.0f}, {4, 5, 6}}, false));
  pins.addPin(-7, hx::Pin({0.0f, 0.0f}, hx::SurfacePoint{{0.5f, 0.5f, 0.0f}, {7, 8, 9}}, true));
  hx::detail::AnimatedPinsStorage animated;
  animated.addPin(2, hx::Pin({5.0f, 6.0f}, hx::SurfacePoint{{0.2f, 0.3f, 0.5f}, {0, 1, 2}}, true));
  animated.addPin(9, hx::Pin({7.0f, 8.0f}, hx::SurfacePoint{{0.1f, 0.1f, 0.8f}, {3, 4, 5}}, true));
  // Switches off the first pin of frame 9, so that the seed archive holds a pin in each state.
  animated.pinEnable(9, 0, false);
  // Boost text archives begin with a signature preceded by its length: "serialization::archive"
  // has 22 characters. Keeping it as one token lets mutations rebuild a header they have broken.
  const std::vector<std::string> dictionary = {"22 serialization::archive ", "10 ", "0 0 ", "1 ", " ", "\n"};
  Target plain{"pin archive", {pins.serialize(), hx::detail::PinsStorage().serialize()}, dictionary,
               [&](const std::string& input) { return checkPinArchive(pins, input); }, 30000};
  plain.dictionary.insert(plain.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(plain, 109);
  // Takes over the dictionary of the plain target, which by now includes the number tokens;
  // building this target earlier would leave them out.
  Target keyed{"animated pin archive", {animated.serialize(), hx::detail::AnimatedPinsStorage().serialize()},
               plain.dictionary, [&](const std::string& input) { return checkPinArchive(animated, input); }, 30000};
  run(keyed, 110);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty host. The plug-in is
// loaded in the constructor because the tests create nodes of its classes straight away.
class ScriptFuzz : public ::testing::Test {
 protected:
  ScriptFuzz() { host.loadPlugin(NDK_TEST_PLUGIN); }
  ndk::testing::TestHost host;
};

TEST_F(ScriptFuzz, WholeNodeScripts) {
  ndk::testing::NodeRef src = host.createNode("NdkSource", "Src");
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "Knobs");
  host.connect(n, 0, src);
  host.setValue(n, "i", 42);
  host.setValue(n, "scale", 2.5, 1.0);
  host.setValue(n, "scale", 5.0, 10.0);
  host.setEnum(n, "mode", "auto");
  // A line break, braces and, further down, quotes have to be escaped in the script, so the seed
  // holds the characters that are hardest to save and load.
  host.setText(n, "str", "line one\nline two {braced}");
  host.knob(n, "format")->from_script("0 0 1920 1080 1 HD");
  host.setValue(n, "channels", 15.0);
  auto edit = host.table(n, "table");
  edit.addRow().addRow();
  edit.editText(1, 1, "name \"quoted\"");
  edit.editCell(1, 2, 7.0, 2.0);
  // Saved only after all the edits, since this text is the seed and later changes would not be in
  // it.
  const std::string saved = host.saveScript();
  Target target{"knob script", {saved, "ndkscript 1\n"},
                {"ndkscript 1\n", "node NdkKnobs ", "node NdkSplit ", "end\n", " knob ", " inputs {", "}", "{",
                 "@12:", "\"", "{curve x1 ", "-"},
                [&](const std::string& input) -> std::string {
                  try {
                    // The same host takes one input after another, so a script is also loaded over
                    // whatever an earlier one left behind.
                    host.loadScript(input);
                  } catch (const ndk::ScriptError&) {
                    // ScriptError is the documented refusal and ends the check; it is not counted
                    // as accepted.
                    return {};
                  } catch (const std::exception& e) {
                    return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
                  }
                  ++accepted;
                  // What was loaded must save to text that loads again. On this second load even a
                  // ScriptError is a failure, because the text is now the host's own.
                  const std::string again = host.saveScript();
                  try {
                    host.loadScript(again);
                  } catch (const std::exception& e) {
                    return std::string("a loaded script saves text that does not load: ") + e.what() +
                           "\nsaved: " + escaped(again);
                  }
                  return {};
                },
                20000};
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 111);
}

TEST_F(ScriptFuzz, KnobValues) {
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "Knobs");
  std::vector<DD::Image::Knob*> knobs;
  std::vector<std::string> corpus;
  for (DD::Image::Knob* k : n->knobs()) {
    // A knob without a script form has no text to read back, so it is left out of both the knob
    // list and the corpus.
    if (!k->hasScriptForm()) continue;
    knobs.push_back(k);
    std::ostringstream text;
    k->to_script(text, nullptr, false);
    corpus.push_back(text.str());
  }
  // Added by hand so that a curve, a filled table and a format are among the seeds whatever the
  // knobs hold by default.
  corpus.push_back("{curve x1 0.5 x3 2}");
  corpus.push_back("columns {{\"a\" \"a\" 2 1 50 0 1}} animated {0} rows {{4} {{curve x1 2 x3 5}}}");
  corpus.push_back("0 0 1920 1080 1 HD");
  std::size_t next = 0;
  Target target{"knob value", corpus, {"{", "}", "curve", " x", " c", "\"", "columns ", "rows ", "animated "},
                [&](const std::string& input) -> std::string {
                  // Inputs go to the knobs in turn: with 5 knobs, inputs 0, 5 and 10 reach the
                  // first one. Since the choice ignores where a text came from, knobs also get
                  // text written for another kind. The counter is captured by reference and lives
                  // through the whole run.
                  DD::Image::Knob* k = knobs[next++ % knobs.size()];
                  // Taken anew for each input, because an accepted value stays in the knob and
                  // becomes the state that the next refusal must preserve.
                  std::ostringstream before;
                  k->to_script(before, nullptr, false);
                  try {
                    if (k->from_script(input.c_str())) {
                      ++accepted;
                      return {};
                    }
                  } catch (const std::exception& e) {
                    return k->name() + " threw: " + e.what();
                  }
                  std::ostringstream after;
                  k->to_script(after, nullptr, false);
                  // The message names the knob, as the input alone does not tell which one was
                  // being tested.
                  return after.str() == before.str() ? "" : k->name() + " refused the text but changed";
                },
                40000};
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 112);
}

// The clip-analysis file: the archive bytes themselves (a damaged or
// truncated download), then the entries inside a sound archive (a file of
// another program's making). Every read either succeeds or throws the
// loader's LoadingException.
std::string analysisFile(const Scratch& scratch) {
  using ot::precalc::FeatureInfo;
  {
    // Writing an empty text creates the file and yields its path. The inner scope ends the saver's
    // life before the finished archive is read back below.
    ot::precalc::details::Saver saver(scratch.write(""));
    std::vector<FeatureInfo> features;
    for (std::uint32_t id = 1; id <= 4; ++id) {
      FeatureInfo f;
      f.id = id;
      f.x = 3.5f * id;
      f.y = 100.0f - id;
      f.quality = 0.01f * id;
      f.flowQuality.forwardBackwardDistance = 0.1f;
      // Odd ids are marked as tracked and even ones are not, so the file holds both values.
      f.flowQuality.tracked = id % 2 == 1;
      features.push_back(f);
    }
    for (int frame = 1; frame <= 3; ++frame) {
      if (!saver.save(frame, features, true)) throw std::runtime_error("cannot save the analysis");
      // Each frame stores one feature less: frames 1, 2 and 3 get 4, 3 and 2 of them, so the
      // entries differ in length.
      features.pop_back();
    }
    // The other direction is saved with no features, which puts empty lists into the seed as well.
    for (int frame = 3; frame >= 1; --frame)
      if (!saver.save(frame, {}, false)) throw std::runtime_error("cannot save the analysis");
    // The info names the frame range 1 to 3 that was saved above; the reading check takes its
    // frames from it. The file is finalized last, and only if the info was written.
    if (!saver.saveInfo(ot::precalc::Info(640, 480, 1, 3)) || !saver.finalize())
      throw std::runtime_error("cannot finish the analysis");
  }
  return mn::test::readFile(scratch.path());
}

std::string readWholeAnalysis(const std::string& path) {
  // Failing to open the file or to read its info refuses the whole input. Once the info has been
  // read the input counts as accepted, even if single frames are refused further down.
  return expectOnly<ot::precalc::LoadingException>([&] {
    const ot::precalc::Loader loader(path);
    const ot::precalc::Info info = loader.loadInfo();
    // A hostile range must not make the reader walk it: a few frames do.
    const std::int64_t last = std::min<std::int64_t>(info.lastFrame, std::int64_t{info.firstFrame} + 4);
    for (std::int64_t frame = info.firstFrame; frame <= last; ++frame)
      for (const bool forward : {true, false}) {
        // A refused frame must not hide the ones after it, so the documented error is dealt with
        // per frame. Any other exception leaves the loop and is reported by expectOnly.
        try {
          for (const auto& f : loader.load(static_cast<double>(frame), forward)) (void)f;
        } catch (const ot::precalc::LoadingException&) {
        }
      }
  });
}

TEST(Fuzz, AnalysisFileArchive) {
  const Scratch scratch("clip.precalc");
  // The archive is returned as bytes, so the same scratch file can then be overwritten by the
  // mutated inputs.
  const std::string good = analysisFile(scratch);
  // The PK tokens are the ZIP signatures of a local file header, a central directory entry and the
  // end of the central directory. The token with zero bytes is given its length, since a plain C
  // string would stop at the first zero.
  Target target{"analysis archive", {good},
                {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", std::string("ZRPC\0\0\0\0", 8), "HEADER", "_backward"},
                [&](const std::string& input) { return readWholeAnalysis(scratch.write(input)); },
                1500};
  run(target, 121);
}

TEST(Fuzz, AnalysisFileEntries) {
  const Scratch scratch("clip.precalc");
  const std::string good = analysisFile(scratch);
  std::string header, frame;
  {
    // The inner scope closes the reader before the archive at the same path is written anew.
    const zip_utils::ZipReader reader(scratch.path());
    const auto h = reader.readEntry("HEADER");
    const auto f = reader.readEntry("1");
    // Both entries must exist, as their pointers and sizes are copied from next.
    ASSERT_TRUE(h.buffer() && f.buffer());
    header.assign(static_cast<const char*>(h.buffer()), h.bufferSize());
    frame.assign(static_cast<const char*>(f.buffer()), f.bufferSize());
  }
  // The input's first byte says where the rest splits into the HEADER
  // entry and the entry of frame 1.
  auto archiveOf = [&](const std::string& input) {
    const std::string rest = input.empty() ? std::string() : input.substr(1);
    // The remainder keeps the split between 0 and the length of the rest, both included, so either
    // entry may be empty. With 10 bytes left, a first byte of 5 splits at 5 and one of 200 at 200
    // % 11 = 2. The cast to unsigned char matters because a negative char would turn into a huge
    // number.
    const std::size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (rest.size() + 1);
    const std::string h = rest.substr(0, split), f = rest.substr(split);
    // The archive around the entries is written afresh and sound, so mutated bytes get past the
    // ZIP layer and reach the code that reads the entries.
    zip_utils::ZipWriter writer(scratch.path());
    if (!writer.writeEntry("HEADER", h.data(), h.size()) || !writer.writeEntry("1", f.data(), f.size()) ||
        !writer.finalize())
      throw std::runtime_error("cannot write the scratch archive");
  };
  // The leading byte is the header's length, so an unchanged seed splits into exactly the two
  // original entries. One byte can say this only while the header is shorter than 256 bytes.
  const std::string seed = std::string(1, static_cast<char>(header.size())) + header + frame;
  // The second seed keeps just the first 32 bytes of the frame entry, as a start from an entry
  // that is cut short.
  Target target{"analysis entries", {seed, std::string(1, static_cast<char>(header.size())) + header + frame.substr(0, 32)},
                {std::string("ZRPC\0\0\0\0", 8), std::string("\x07\0\0\0\0\0\0\0", 8),
                 std::string("\x20\0\0\0\0\0\0\0", 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
                [&](const std::string& input) {
                  // Called outside expectOnly, so a failure to write the scratch archive is not
                  // taken for a result of the reader.
                  archiveOf(input);
                  return readWholeAnalysis(scratch.path());
                },
                800};
  run(target, 122);
}

TEST(Fuzz, KeyframeStorageKnob) {
  cn::KfStorageKnob knob(nullptr, "keyframes");
  // Fractional, negative and very large keys have to be accepted, since the saved form of this
  // list is the first seed.
  ASSERT_TRUE(knob.from_script("1 2.5 -3 1e10"));
  std::ostringstream saved;
  knob.to_script(saved, nullptr, false);
  Target target{"keyframe storage knob", {saved.str(), "", "7"}, {" ", "{", "}", "\n"},
                [&](const std::string& input) -> std::string {
                  // The knob is shared by all inputs, so the state to preserve is whatever the
                  // last accepted text left in it.
                  std::ostringstream before;
                  knob.to_script(before, nullptr, false);
                  try {
                    if (knob.from_script(input.c_str())) {
                      ++accepted;
                      std::set<int> frames;
                      // The keys are asked for as int frames although the text may hold values
                      // such as 2.5 or 1e10, the latter beyond a 32-bit int. The list itself is
                      // not checked; the call is there so that a fault in the conversion shows up.
                      knob.get_key_list(frames);
                      return {};
                    }
                  } catch (const std::exception& e) {
                    return std::string("threw: ") + e.what();
                  }
                  std::ostringstream after;
                  knob.to_script(after, nullptr, false);
                  // As with the other knobs, a refused text must leave the saved form exactly as
                  // it was.
                  return after.str() == before.str() ? "" : "refused the text but changed";
                },
                20000};
  target.dictionary.insert(target.dictionary.end(), NUMBER_TOKENS.begin(), NUMBER_TOKENS.end());
  run(target, 113);
}

}  // namespace
}  // namespace fuzz
