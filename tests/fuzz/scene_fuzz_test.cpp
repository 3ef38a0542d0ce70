// Mutation fuzzing of the rigged-scene reader through its import path (the
// input check, Assimp, the scene walk) and of the script forms of the rig
// and tracking knobs: the surface mask, the scene holder (through its
// node's whole script), the bone table and the user tracks. A scene file
// is read or refused with a message naming it, the loader keeping its last
// success; a knob value is read or refused leaving the knob as it was.
#include <stdlib.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// The address sanitizer's count of bytes on the heap (its runtime has it;
// GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// Assimp's importers throw past what they allocated for a file they give
// up on (the X reader's frames and meshes, for one), so a refused file can
// leave a little memory behind inside the library. The input check bounds
// that by the file's size, and the scene reader target below checks the
// bound per input; the report at exit leaves out what Assimp allocated.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }
#endif

#include "core/geo/geo.h"
#include "core/rigged/rigged_geo.h"
#include "ndk/Geometry.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Script.h"
#include "ndk/testing/TestHost.h"
#include "rig/scene_loader.h"
#include "tests/fuzz/mutator.h"

namespace fuzz {
namespace {

// A scratch folder (in memory where the system has one), removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "corvanta_scene_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
    return path;
  }

 private:
  std::string dir_;
};

std::string binaryPly() {
  std::string s =
      "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
      "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
  const float v[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  s.append(reinterpret_cast<const char*>(v), sizeof v);
  const unsigned char n = 3;
  const int f[3] = {0, 1, 2};
  s.append(reinterpret_cast<const char*>(&n), 1);
  s.append(reinterpret_cast<const char*>(f), sizeof f);
  return s;
}

std::string binaryStl() {
  std::string s = "binary STL";
  s.resize(80, ' ');
  const std::uint32_t n = 1;
  s.append(reinterpret_cast<const char*>(&n), 4);
  const float t[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  s.append(reinterpret_cast<const char*>(t), sizeof t);
  s.append(2, '\0');
  return s;
}

// A skinned triangle pair on two bones.
const char* kSmd =
    "version 1\nnodes\n0 \"root\" -1\n1 \"tip\" 0\nend\nskeleton\ntime 0\n0 0 0 0 0 0 0\n"
    "1 0 1 0 0 0 0\nend\ntriangles\nskin\n0 0 0 0 0 0 1 0 0 1 0 1\n0 1 0 0 0 0 1 1 0 1 0 1\n"
    "1 0 1 0 0 0 1 0 1 2 0 0.5 1 0.5\nskin\n1 1 1 0 0 0 1 1 1 1 1 1\n0 1 0 0 0 0 1 1 0 1 0 1\n"
    "1 0 1 0 0 0 1 0 1 1 1 1\nend\n";

std::vector<std::string> sceneSeeds() {
  std::vector<std::string> seeds = {
      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nf 1/1/1 2/1/1 3/1/1 4/1/1\nl 1 3\n",
      "ply\nformat ascii 1.0\ncomment seed\nelement vertex 4\nproperty float x\nproperty float y\n"
      "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n",
      binaryPly(),
      "OFF\n# seed\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n",
      "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
      "endfacet\nendsolid s\n",
      binaryStl(),
      "xof 0302txt 0032\nFrame root {\nFrameTransformMatrix {\n1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1;;\n}\n"
      "Mesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\nMeshNormals {\n1;\n0;0;1;;\n1;\n"
      "3;0,0,0;;\n}\n}\n}\n",
      "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
      "version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh><source id=\"p\">"
      "<float_array id=\"a\" count=\"9\">0 0 0 1 0 0 0 1 0</float_array><technique_common>"
      "<accessor source=\"#a\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/>"
      "<param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor>"
      "</technique_common></source><vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/>"
      "</vertices><polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
      "<vcount>3</vcount><p>0 1 2</p></polylist></mesh></geometry></library_geometries>"
      "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\"><instance_geometry url=\"#g\"/>"
      "</node></visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/>"
      "</scene></COLLADA>\n",
      "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"buffers\":[{\"byteLength\":36,"
      "\"uri\":\"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA\"}],"
      "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"accessors\":[{\"bufferView\":0,"
      "\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]}]}",
      kSmd,
  };
  return seeds;
}

// Bytes on the heap (under the address sanitizer; 0 elsewhere).
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

const char* const kExtensions[] = {"obj", "ply", "off", "stl", "x", "dae", "gltf", "smd", "dat"};

TEST(Fuzz, SceneReader) {
  const ScratchDir dir;
  rrg::SceneLoader loader;
  std::string error;
  const std::string good = dir.write("good.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  ASSERT_TRUE(loader.loadScene(good, &error, false)) << error;
  std::size_t next = 0;
  Target target{
      "scene file", sceneSeeds(),
      {"ply\n", "end_header\n", "element vertex ", "element face ", "property list uchar int vertex_indices\n",
       "binary_little_endian", "OFF\n", "# c\n", "v ", "f ", "/", "facet", "vertex", "endfacet", "xof 0302txt 0032",
       "Mesh", "{", "}", ";", ",", "count=\"", "<p>", "<vcount>", "\"count\":", "\"byteLength\":", "nodes\n",
       "triangles\n", "end\n", "0", "-1", "1e39", "nan", "4294967295", "50000000", "\n", " "},
      [&](const std::string& input) -> std::string {
        const std::string name = std::string("in.") + kExtensions[next++ % std::size(kExtensions)];
        const std::string path = dir.write(name, input);
        const std::string before = loader.loadedPath();
        error.clear();
        bool read = false;
        try {
          read = loader.loadScene(path, &error, true);
        } catch (const std::exception& e) {
          return std::string("loadScene threw ") + typeid(e).name() + ": " + e.what();
        }
        const bool importerRefused = !read && error.find(": as a ") == std::string::npos;
        if (importerRefused && allocatedBytes() != 0) {
          // A refusal leaves behind no more than the file could make the
          // importer allocate: read again, the heap grows by what one read
          // leaks (the importer's own buffers and first-use state stay put).
          const std::size_t once = allocatedBytes();
          std::string again;
          loader.loadScene(path, &again, true);
          const std::size_t twice = allocatedBytes();
          if (twice > once + 64 * input.size() + 4096)
            return "a refusal left " + std::to_string(twice - once) + " bytes behind for an input of " +
                   std::to_string(input.size()) + ": " + error;
        }
        if (!read) {
          if (error.find(name) == std::string::npos) return "a refusal that does not name the file: " + error;
          if (loader.isSceneLoaded()) return "a refusal that left a scene loaded";
          if (loader.loadedPath() != before) return "a refusal that changed the loaded path";
          return {};
        }
        ++accepted;
        const rg::Geo& geo = loader.getRedGeo().transformed();
        for (std::size_t m = 0; m < geo.meshesCount(); ++m)
          for (std::size_t i = 0; i < geo.mesh(m).pointsCount(); ++i) {
            const glm::vec3& p = geo.mesh(m).point(i);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
              return "an accepted scene with a point that is not finite";
          }
        return {};
      },
      600, 4096};
  run(target, 131);
}

// The knobs' script forms, on the nodes that hold them: "ReadRiggedGeo"
// (its scene holder through the whole node script, its bone table and
// global transform knobs), the surface mask and the user tracks of the
// components' test nodes.
class KnobScriptFuzz : public ::testing::Test {
 protected:
  KnobScriptFuzz() {
    host.loadPlugin(CORVANTA_PLUGIN);
    host.loadPlugin(COMPONENTS_TEST_PLUGIN);
    host.loadPlugin(HELPERS_TEST_PLUGIN);
  }
  // Each knob in turn: from_script reads the input, or refuses it and
  // keeps its script text.
  void fuzzKnobs(const char* name, const std::vector<DD::Image::Knob*>& knobs,
                 std::vector<std::string> extraSeeds, int runs, std::uint64_t seed) {
    std::vector<std::string> corpus = std::move(extraSeeds);
    for (DD::Image::Knob* k : knobs) {
      std::ostringstream text;
      k->to_script(text, nullptr, false);
      corpus.push_back(text.str());
    }
    std::size_t next = 0;
    Target target{name, corpus,
                  {"{", "}", "curve", " x", "\"", "columns ", "rows ", "animated ", "0", "-1",
                   "18446744073709551615", "18446744073709551614", "4294967295", "nan", "1e39", " ", "\n"},
                  [&](const std::string& input) {
                    return readKnobValue(*knobs[next++ % knobs.size()], input);
                  },
                  runs};
    run(target, seed);
  }

  ndk::testing::TestHost host;
  ScratchDir dir;
};

TEST_F(KnobScriptFuzz, RigKnobsAndTheSceneHolderNodeScript) {
  ndk::testing::NodeRef n = host.createNode("ReadRiggedGeo", "Rig");
  host.setText(n, "file_name", dir.write("rig.smd", kSmd));
  host.geometryAt(n, 1.0);
  ASSERT_EQ(host.error(n), "");
  host.setValue(n, "translate", 2.0, 1.0, 0);
  fuzzKnobs("rig knob value",
            {host.knob(n, "bone_transformations"), host.knob(n, "translate"), host.knob(n, "rotate")},
            {"columns {} rows {}"}, 1500, 141);

  const std::string saved = host.saveScript();
  Target target{"scene holder node script", {saved},
                {"node ReadRiggedGeo ", " knob ", "bone_transformations", "file_name", "{", "}", "\"", "end\n",
                 "0", "-1", "nan", "1e39", " ", "\n"},
                [&](const std::string& input) -> std::string {
                  try {
                    host.loadScript(input);
                  } catch (const ndk::ScriptError&) {
                    return {};
                  } catch (const std::exception& e) {
                    return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
                  }
                  ++accepted;
                  // The loaded nodes build their geometry without throwing.
                  const std::vector<ndk::testing::NodeRef> loaded = host.nodes();
                  for (ndk::testing::NodeRef node : loaded)
                    if (node->className() == "ReadRiggedGeo") host.geometryAt(node, 1.0);
                  return {};
                },
                400};
  run(target, 142);
}

TEST_F(KnobScriptFuzz, SurfaceMaskAndUserTracks) {
  ndk::testing::NodeRef tracker = host.createNode("ComponentsTest", "Tracker1");
  DD::Image::Knob* mask = host.knob(tracker, "mask3d");
  ASSERT_TRUE(mask->from_script("3 5 8 1000"));
  ndk::testing::NodeRef helpers = host.createNode("HelpersTest", "H1");
  host.press(helpers, "addUserTrack");
  host.press(helpers, "addUserTrack");
  fuzzKnobs("tracking knob value",
            {mask, host.knob(helpers, "helpers"), host.knob(helpers, "_helpers_next_id")},
            {"{}", "{18446744073709551615}"}, 1500, 143);
}

}  // namespace
}  // namespace fuzz
