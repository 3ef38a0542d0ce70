/*
 * Checks that a model file's content is judged before Assimp parses it: broken or lying files must
 * be refused, ordinary ones let through. One table of hostile byte strings feeds two tests, one
 * calling checkImportInput directly and one going through SceneLoader, and each entry is written
 * to a temporary file under its own extension and again as "dat". An empty string from
 * checkImportInput means the file passed, while other text is the reason for refusal. Further
 * tests pin the wording of counts in those reasons and the telling of formats by content. The last
 * two run over Assimp's installed test models and skip when these are absent.
 */
#include "rig/import_check.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "rig/scene_loader.h"

#if defined(__SANITIZE_ADDRESS__)
// What Assimp itself leaks when it gives up on a file (its importers throw
// past their allocations) is left out of the report at exit; the hostile
// files below never reach it, and the fuzz program bounds the rest.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }
#endif

namespace rrg {
namespace {

// Ends in a slash because the tests append folder names to it directly.
const std::string kModels = "/usr/share/assimp/models/";

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// caller gets the path to open. Binary mode keeps newlines and zero bytes as given. A name used
// twice overwrites the earlier file, so a path holds its bytes only until the next call with the
// same name.
std::string writeTemp(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("rig_import_check_" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Takes the declared count apart from the triangles really written, so that the two can disagree.
// With 1000000 declared and 1 written the file has 80 + 4 + 50 = 134 bytes, where the count calls
// for 50,000,084.
std::string binaryStl(std::uint32_t declared, std::size_t triangles) {
  std::string bytes = "binary STL";
  // The count must start at byte 80, so the text is padded to the full header length. It does not
  // begin with "solid", the word that opens an ASCII STL.
  bytes.resize(80, ' ');
  // Copies the count in the machine's own byte order, which matches the format's little-endian one
  // on a little-endian host.
  bytes.append(reinterpret_cast<const char*>(&declared), 4);
  // A record is 12 floats (normal and three corners) and a two-byte attribute, 50 bytes in all.
  // Zeros will do, since the case turns on the size and not on the shape.
  bytes.append(50 * triangles, '\0');
  return bytes;
}

// A valid opening with three vertices: the accessor reads 3 elements of stride 3, which uses up
// the array's 9 floats exactly. Some cases below replace count="9" or count="3" in this text, so
// those spellings must stay findable here; each is 9 characters long, the length handed to
// replace.
const char* kDaeHead =
    "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
    "version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh>"
    "<source id=\"p\"><float_array id=\"a\" count=\"9\">0 0 0 1 0 0 0 1 0</float_array>"
    "<technique_common><accessor source=\"#a\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/>"
    "<param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
    "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>";
// Closes the mesh and places the geometry in the scene through a node, so the document is complete
// and the damage lies in what the case changes.
const char* kDaeTail =
    "</mesh></geometry></library_geometries><library_visual_scenes><visual_scene id=\"s\"><node id=\"n\">"
    "<instance_geometry url=\"#g\"/></node></visual_scene></library_visual_scenes>"
    "<scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n";

// Puts one primitive element between the valid halves, so a case differs from a sound document
// only in that element. The valid indices are 0 to 2.
std::string dae(const std::string& primitive) { return kDaeHead + primitive + kDaeTail; }

// One refused input, shared by the direct test and the loader test.
struct Hostile {
  const char* what;
  // Without the dot, which the tests put in themselves.
  const char* extension;
  // A std::string and not a C string, because the binary cases hold zero bytes.
  std::string bytes;
};

// Files that made the importer crash, hang, allocate gigabytes or leak,
// each refused by its content under its own name and under another.
std::vector<Hostile> hostileFiles() {
  // Binary entries give std::string a length or a fill count, as a plain literal would end at its
  // first zero byte. Some worked numbers: the PLY list count 0xff promises 255 four-byte indices,
  // 1020 bytes, and 4 follow. In the OBJ with three vertices, -1 is the last and -3 the first, so
  // -4 names none. The binary glTF states its total length as 0x20, truly 20 + 12 = 32 bytes, but
  // its JSON chunk claims 0x7fffff00 bytes, so the chunk length is what gives it away.
  return {
      {"binary PLY whose header is cut short", "ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty flo"},
      {"PLY header without end_header", "ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
       "property float z\n0 0 0\n"},
      {"PLY declaring ten million vertices", "ply",
       "ply\nformat ascii 1.0\nelement vertex 10000000\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n0 0 0\n"},
      {"PLY face index out of range", "ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
       "0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n"},
      {"binary PLY list longer than the file", "ply",
       std::string("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
                   "property float y\nproperty float z\nelement face 1\n"
                   "property list uchar int vertex_indices\nend_header\n") +
           std::string(12, '\0') + "\xff" + std::string(4, '\0')},
      {"OFF declaring fifty million vertices", "off", "OFF\n50000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
      {"OFF with a comment before its counts", "off", "OFF\n# made by hand\n50000000 1 0\n0 0 0\n3 0 0 0\n"},
      {"OFF without counts", "off", "OFF\n# nothing else\n"},
      {"OFF face index out of range", "off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n"},
      {"OBJ vertex at 1e39", "obj", "v 0 0 0\nv 1e39 0 0\nv 0 1 0\nf 1 2 3\n"},
      {"OBJ vertex at 1e300", "obj", "v 0 0 0\nv 1e300 0 0\nv 0 1 0\nf 1 2 3\n"},
      {"OBJ vertex at nan", "obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n"},
      {"OBJ face index out of range", "obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n"},
      {"OBJ face counting back too far", "obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n"},
      {".x declaring fifty million vertices", "x",
       "xof 0302txt 0032\nMesh m {\n50000000;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\n}\n"},
      {".x declaring fifty million faces", "x",
       "xof 0302txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n50000000;\n3;0,1,2;;\n}\n"},
      {".x normals counted only in a comment", "x",
       "xof 0302txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\n"
       "MeshNormals {\n4; // 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n}\n}\n"},
      {".x normals counted only in a string", "x",
       "xof 0302txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\n"
       "MeshNormals {\n4; \"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\";\n}\n}\n"},
      {".x face index out of range", "x",
       "xof 0302txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,5;;\n}\n"},
      {"DAE index list naming a missing element", "dae",
       dae("<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
           "<p>0 1 4000000000</p></triangles>")},
      {"DAE polygon counts beyond the file", "dae",
       dae("<polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
           "<vcount>1000000000</vcount><p>0 1 2</p></polylist>")},
      {"DAE count beyond the file", "dae",
       dae("<triangles count=\"800000000\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
           "<p>0 1 2</p></triangles>")},
      {"DAE array without a count", "dae",
       std::string(kDaeHead).replace(std::string(kDaeHead).find("count=\"9\""), 9, "size=\"9\"") +
           "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p>"
           "</triangles>" + kDaeTail},
      {"DAE accessor reading past its array", "dae",
       std::string(kDaeHead).replace(std::string(kDaeHead).find("count=\"3\""), 9, "count=\"30\"") +
           "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p>"
           "</triangles>" + kDaeTail},
      {"SMD node name left open", "smd", "version 1\nnodes\n0 \"root -1\nend\n"},
      {"SMD section without end", "smd", "version 1\nnodes\n"},
      {"binary STL declaring a million triangles", "stl", binaryStl(1000000, 1)},
      {"ASCII STL facet of two vertices", "stl",
       "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid s\n"},
      // The importer takes what it reads of these for the whole mesh.
      {"ASCII STL cut short between facets", "stl",
       "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
       "endfacet\nfacet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendloop\n"
       "endfacet\n"},
      {"ASCII STL cut short inside a facet", "stl",
       "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
       "endfacet\nfacet normal 0 0 1\nouter loop\nvertex 1 0 0\n"},
      {"NFF polygon declaring four billion vertices", "nff", "f 1 0 0 1 0 0 0 1\np 4000000000\n0 0 0\n"},
      {"NFF spheres at tessellation level 12", "nff", "tess 12\ns 0 0 0 1\ns 1 0 0 1\n"},
      {"NFF sphere at a coordinate of 1e39", "nff", "f 1 0 0 1 0 0 0 1\ns 1e39 0 0 1\n"},
      {"glTF accessor beyond its buffers", "gltf",
       "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":12,\"uri\":\"data:application/"
       "octet-stream;base64,AAAAAAAAAAAAAAAA\"}],\"accessors\":[{\"count\":100000000,"
       "\"componentType\":5126,\"type\":\"VEC3\"}]}"},
      {"binary glTF longer than the file", "glb",
       std::string("glTF\x02\0\0\0\x20\0\0\0\0\xff\xff\x7fJSON", 20) + "{\"asset\":{}}"},
      {"SMD vertex of a bone that is no node", "smd",
       "version 1\nnodes\n0 \"root\" -1\nend\nskeleton\ntime 0\n0 0 0 0 0 0 0\nend\ntriangles\nmat\n"
       "7 0 0 0 0 0 1 0 0\n0 1 0 0 0 0 1 0 0\n0 0 1 0 0 0 1 0 0\nend\n"},
  };
}

TEST(ImportCheck, HostileFilesAreRefusedWhateverTheirName) {
  for (const Hostile& h : hostileFiles()) {
    SCOPED_TRACE(h.what);
    // The second name gives no hint of the format, so a refusal there has to come from the bytes.
    for (const std::string& ext : {std::string(h.extension), std::string("dat")}) {
      const std::string path = writeTemp(std::string("hostile.") + ext, h.bytes);
      // EXPECT and not ASSERT, so one file let through does not hide the results of the rest.
      EXPECT_NE(checkImportInput(path), "") << "named ." << ext << ": " << path;
    }
  }
}

// Counts and sizes in the messages are whole numbers, printed whole: "at
// least 6000000 bytes", not "6e+06".
TEST(ImportCheck, CountsInTheMessagesArePrintedWhole) {
  // The first figure works out as 1000000 vertices times 3 properties times 2 bytes, a digit and a
  // separator for each value. The second is the sum 3000000 + 4000000.
  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"counts.ply",
       "ply\nformat ascii 1.0\nelement vertex 1000000\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n0 0 0\n",
       "at least 6000000 bytes"},
      {"counts.off", "OFF\n3000000 4000000 0\n0 0 0\n", "it declares 7000000 vertices and faces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = checkImportInput(writeTemp(c.name, c.bytes));
    EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    // Catches an exponent anywhere in the message, also in numbers the expected text does not
    // cover.
    EXPECT_EQ(why.find("e+"), std::string::npos) << why;
  }
}

// The scene loader refuses them before the importer runs (none of them
// crashes, hangs, allocates beyond its size or leaks), names the file, and
// keeps the values of its last success.
TEST(ImportCheck, SceneLoaderRefusesHostileFilesAndKeepsItsScene) {
  SceneLoader loader;
  std::string error;
  const std::string good = writeTemp("good.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // ASSERT, because the checks in the loop compare against this first success and mean nothing
  // without it.
  ASSERT_TRUE(loader.loadScene(good, &error, false)) << error;
  for (const Hostile& h : hostileFiles()) {
    SCOPED_TRACE(h.what);
    for (const std::string& ext : {std::string(h.extension), std::string("dat")}) {
      const std::string path = writeTemp(std::string("loaded.") + ext, h.bytes);
      // Cleared so that the text searched below comes from this call and not from an earlier file.
      error.clear();
      EXPECT_FALSE(loader.loadScene(path, &error, true));
      EXPECT_NE(error.find("loaded." + ext), std::string::npos) << error;
      // A refusal leaves the loader reporting no loaded scene, even though the path and geometry
      // of the last success stay readable, as the next two checks show.
      EXPECT_FALSE(loader.isSceneLoaded());
      EXPECT_EQ(loader.loadedPath(), good);
      // The good file has a single triangle, so a count of 1 shows that the refused file neither
      // replaced nor emptied the geometry.
      EXPECT_EQ(loader.getRedGeo().transformed().facesCount(), 1u);
    }
  }
}

TEST(ImportCheck, FormatIsToldByContent) {
  // Heads of files only, passed as strings with nothing written to disk. The glb entry gives its
  // length of 8 to keep the zero bytes of its version field; the last entry is built from a plain
  // literal and so ends before its zero.
  const std::pair<std::string, ImportFormat> cases[] = {
      {"ply\nformat ascii 1.0\n", ImportFormat::Ply},
      {"# a comment\nOFF\n3 1 0\n", ImportFormat::Off},
      {"COFF\n", ImportFormat::Off},
      {"# exported\nmtllib a.mtl\nv 0 0 0\n", ImportFormat::Obj},
      {"xof 0303txt 0032\n", ImportFormat::X},
      {"<?xml version=\"1.0\"?>\n<COLLADA version=\"1.4.1\">", ImportFormat::Collada},
      {"{\n  \"asset\": {\"version\": \"2.0\"}", ImportFormat::Gltf},
      {std::string("glTF\x02\0\0\0", 8), ImportFormat::Glb},
      {"solid cube\nfacet normal 0 0 1\n", ImportFormat::Stl},
      {"version 1\nnodes\n", ImportFormat::Smd},
      // OBJ and NFF share "v" and "f": OBJ's hold coordinates and indices,
      // NFF's "v" opens the view and its "f" sets a colour.
      {"s 1\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ImportFormat::Obj},
      {"\n#red\nf 1 0.9 0.7 0.5 0.5 45.2776 0 1 a.jpg\ntess 4\nc\n0 0 0 6\n1 1 1 6\n",
       ImportFormat::Nff},
      {"b 0.078 0.361 0.753\nv\nfrom 2.1 1.3 1.7\nat 0 0 0\n", ImportFormat::Nff},
      {"f 1 0 0\nhex 0 0 0 5 10 20\n", ImportFormat::Nff},
      {"# a sphere\ns 5.0 5.0 5.0 3.0\n", ImportFormat::Nff},
      {"nff\nversion 2.0\n", ImportFormat::Nff},
      {"Kaydara FBX Binary  \0", ImportFormat::Unknown},
  };
  for (const auto& [head, format] : cases) {
    SCOPED_TRACE(head);
    EXPECT_EQ(detectImportFormat(head), format);
  }
}

// NFF files whose colour lines ("f 1 0.9 0.7 ...") or lone "v" look like
// OBJ's faces and vertices: each passes the check and loads, with the
// faces of its shapes (a cylinder at tessellation level 4 has 1,024).
TEST(ImportCheck, NffModelsPassAndLoad) {
  // A face count of 0 stands for "not pinned": such a file must merely load with at least one
  // face.
  const std::pair<const char*, unsigned> cases[] = {
      {"cylinder.nff", 1024}, {"positionTest.nff", 0}, {"spheres.nff", 0},
      {"ManyEarthsNotJustOne.nff", 0}, {"WithCamera.nff", 0}, {"hexahedron.nff", 0},
  };
  for (const auto& [name, faces] : cases) {
    const std::string path = kModels + "NFF/NFF/" + name;
    SCOPED_TRACE(path);
    // Skipping returns from the whole test, so the first missing file also ends the cases after
    // it.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "assimp-testmodels is not installed";
    EXPECT_EQ(checkImportInput(path), "");
    // A fresh loader for each file, so the face count cannot be left over from the file before.
    SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(path, &error, false)) << error;
    const std::size_t loaded = loader.getRedGeo().transformed().facesCount();
    if (faces != 0) {
      EXPECT_EQ(loaded, faces);
    }
    EXPECT_GT(loaded, 0u);
  }
}

// Every real file of the checked formats among Assimp's test models passes
// (the check refuses what is hostile, not what is unusual).
TEST(ImportCheck, RealModelsPass) {
  if (!std::filesystem::exists(kModels)) GTEST_SKIP() << "assimp-testmodels is not installed";
  std::size_t checked = 0;
  for (const char* dir : {"PLY", "OFF", "OBJ", "STL", "X", "Collada", "glTF2", "glTF", "SMD", "NFF"}) {
    // A folder missing from the installation is passed over; the total at the end notices if too
    // many are.
    if (!std::filesystem::exists(kModels + dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kModels + dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      // The extension is used here just to pick files, leaving out whatever else lies beside the
      // models. The verdict itself comes from checkImportInput.
      if (formatOfExtension(path) == ImportFormat::Unknown) continue;
      // Damaged on purpose: a binary body 69 bytes short, a list property
      // its vertex lines do not hold, a face of more corners than given.
      const std::string name = entry.path().filename().string();
      // These must be refused, and they leave the loop before the counter, so they do not help to
      // reach the minimum below.
      if (name == "pond.0.ply" || name == "issue623.ply" || name == "invalid.off") {
        EXPECT_NE(checkImportInput(path), "") << path;
        continue;
      }
      SCOPED_TRACE(path);
      EXPECT_EQ(checkImportInput(path), "");
      ++checked;
    }
  }
  // Keeps the test from passing on nothing: with empty or missing folders the loop would run no
  // checks and report success. At least 51 files have to be examined.
  EXPECT_GT(checked, 50u);
}

}  // namespace
}  // namespace rrg
