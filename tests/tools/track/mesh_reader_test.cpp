// The Assimp side of corvanta_track's mesh reader (OBJ, PLY, OFF): real
// meshes read as polygons; hostile ones refused before the importer runs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "tests/tools/track/support/scratch.h"
#include "tools/track/track_io.h"

namespace ot::track {
namespace {

std::string writeTemp(const std::string& name, const std::string& bytes) {
  const std::string path = scratch() + "/mesh_reader_" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The message loadPolyMesh refuses the file with; empty (and a failure)
// when it reads it.
std::string refusal(const std::string& path) {
  try {
    loadPolyMesh(path);
    ADD_FAILURE() << "read " << path;
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

TEST(MeshReader, ReadsPolygonsOfEachFormat) {
  const std::pair<const char*, std::string> cases[] = {
      {"quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"},
      {"quad.off", "OFF\n# a comment\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n"},
      {"quad.ply",
       "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
       "0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const PolyMesh mesh = loadPolyMesh(writeTemp(name, bytes));
    ASSERT_EQ(mesh.faces.size(), 1u);
    EXPECT_EQ(mesh.faces[0].size(), 4u);
    EXPECT_EQ(mesh.points.size(), 4u);
  }
}

// Each crashed the program, ran it out of memory or was read as a mesh;
// now each is one InputError naming the file, under its own name or not.
TEST(MeshReader, HostileFilesAreRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
              "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
              "0 0 0\n1 0 0\n0 1 0\n3 0 1 70000\n"},
      {"ply", std::string("ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                          "property float y\nproperty float z\nelement face 1\n"
                          "property list uchar int vertex_indices\nend_header\n") +
                  std::string(36, '\0') + std::string("\x03\0\0\0\0\x01\0\0\0\xff\xff\0\0", 13)},
      {"off", "OFF\n50000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
      {"off", "OFF\n# counts next\n50000000 1 0\n0 0 0\n3 0 0 0\n"},
      {"obj", "v 0 0 0\nv 1e300 0 0\nv 0 1 0\nf 1 2 3\n"},
      {"obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"},
  };
  int i = 0;
  for (const auto& [ext, bytes] : cases) {
    for (const std::string& as : {std::string(ext), std::string("dat")}) {
      const std::string name = "hostile" + std::to_string(i) + "." + as;
      SCOPED_TRACE(name);
      try {
        loadPolyMesh(writeTemp(name, bytes));
        ADD_FAILURE() << "read";
      } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
    ++i;
  }
}

// An octahedron 1.1 units across whose points differ in their thousandths,
// moved by `offset`, as OBJ, OFF, ASCII PLY or ASCII STL text with every
// digit of a double.
std::vector<glm::dvec3> octahedron(const glm::dvec3& offset) {
  const glm::dvec3 corners[6] = {{0.551, 0.003, -0.002}, {-0.549, 0.001, 0.004},
                                 {0.002, 0.377, 0.001},  {-0.001, -0.373, 0.002},
                                 {0.003, -0.002, 0.291}, {0.001, 0.004, -0.287}};
  std::vector<glm::dvec3> out;
  for (const glm::dvec3& c : corners) out.push_back(c + offset);
  return out;
}

constexpr int kOctahedronFaces[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                        {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string pointText(const glm::dvec3& p) {
  return number(p.x) + " " + number(p.y) + " " + number(p.z);
}

std::string meshText(const std::string& format, const std::vector<glm::dvec3>& points) {
  std::string text;
  if (format == "obj") {
    for (const glm::dvec3& p : points) text += "v " + pointText(p) + "\n";
    for (const auto& f : kOctahedronFaces)
      text += "f " + std::to_string(f[0] + 1) + " " + std::to_string(f[1] + 1) + " " +
              std::to_string(f[2] + 1) + "\n";
  } else if (format == "off" || format == "ply") {
    text = format == "off" ? "OFF\n6 8 0\n"
                           : "ply\nformat ascii 1.0\nelement vertex 6\nproperty double x\n"
                             "property double y\nproperty double z\nelement face 8\n"
                             "property list uchar int vertex_indices\nend_header\n";
    for (const glm::dvec3& p : points) text += pointText(p) + "\n";
    for (const auto& f : kOctahedronFaces)
      text += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
  } else {  // stl
    text = "solid octahedron\n";
    for (const auto& f : kOctahedronFaces) {
      text += "facet normal 0 0 0\nouter loop\n";
      for (const int i : f) text += "vertex " + pointText(points[std::size_t(i)]) + "\n";
      text += "endloop\nendfacet\n";
    }
    text += "endsolid octahedron\n";
  }
  return text;
}

// Georeferenced coordinates: points a million and ten million units out
// keep every digit the text holds (a float would round them to 0.06 and to
// 1 unit, merging most of them), held near the origin about their centre;
// near the origin the mesh stays exactly as read.
TEST(MeshReader, FarPointsOfTextFormatsKeepTheirDigits) {
  for (const std::string format : {"obj", "off", "ply"})
    for (const double offset : {0.0, 1e6, 1e7}) {
      SCOPED_TRACE(format + " moved " + number(offset));
      const glm::dvec3 move(offset, -0.5 * offset, 0.25 * offset);
      const std::vector<glm::dvec3> written = octahedron(move);
      const PolyMesh mesh = loadPolyMesh(
          writeTemp("far_" + std::to_string(int(offset / 1e6)) + "." + format, meshText(format, written)));
      ASSERT_EQ(mesh.points.size(), written.size());
      ASSERT_EQ(mesh.faces.size(), 8u);
      if (offset == 0.0) EXPECT_EQ(mesh.centre, glm::dvec3(0.0));
      else EXPECT_LT(glm::length(mesh.centre - move), 0.01);
      // Near the origin the importer's float holds the points to its
      // precision; far out, the double's.
      const double tolerance = offset == 0.0 ? 1e-6 : 1e-14 * offset;
      for (const glm::dvec3& w : written) {
        int at = 0;  // read points at the written one
        for (const glm::dvec3& p : mesh.points) {
          EXPECT_LT(glm::length(p), 1.0);
          at += glm::length(p + mesh.centre - w) < tolerance ? 1 : 0;
        }
        EXPECT_EQ(at, 1) << pointText(w);
      }
    }
}

// A far mesh whose face names a point by a fraction: refused, where the
// index's whole part would have drawn a face the file does not have (the
// importer takes a PLY's "4.5" as 4; an OFF's it refuses itself).
TEST(MeshReader, AFarFaceNamingAPointByAFractionIsRefused) {
  std::string text = meshText("ply", octahedron({1e6, -5e5, 2.5e5}));
  const std::string face = "\n3 0 2 4\n";
  ASSERT_NE(text.find(face), std::string::npos);
  text.replace(text.find(face), face.size(), "\n3 0 2 4.5\n");
  const std::string path = writeTemp("far_fraction.ply", text);
  const std::string what = refusal(path);
  EXPECT_NE(what.find(path), std::string::npos) << what;
  EXPECT_NE(what.find("not a whole number"), std::string::npos) << what;
}

// A format read only in single precision: a thousand units out a float
// still holds the octahedron's thousandths (read, held about its centre);
// a million out it holds them to 0.06 units, and the file is refused,
// naming its coordinates.
TEST(MeshReader, FarPointsThatAFloatFormatLosesAreRefused) {
  const glm::dvec3 near(1000.0, 500.0, -250.0);
  const PolyMesh kept = loadPolyMesh(writeTemp("far_float.stl", meshText("stl", octahedron(near))));
  EXPECT_LT(glm::length(kept.centre - near), 0.01);
  for (const glm::dvec3& p : kept.points) EXPECT_LT(glm::length(p), 1.0);
  const std::string path = writeTemp("far_lost.stl", meshText("stl", octahedron({1e6, -5e5, 2.5e5})));
  const std::string what = refusal(path);
  EXPECT_NE(what.find(path), std::string::npos) << what;
  EXPECT_NE(what.find("from (999999."), std::string::npos) << what;
  EXPECT_NE(what.find("single precision"), std::string::npos) << what;
}

// Faces that make no surface: a mesh of only such faces is refused by
// both readers (an empty clip and an empty track otherwise); one proper
// face among them is enough.
TEST(MeshReader, MeshesOfOnlyZeroAreaFacesAreRefused) {
  const std::pair<const char*, std::string> refused[] = {
      {"line.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nf 1 2 3\nf 2 3 4\n"},
      {"point.off", "OFF\n3 1 0\n1 1 1\n1 1 1\n1 1 1\n3 0 1 2\n"},
      {"flat.cao", "V1\n4\n0 0 0\n1 1 1\n2 2 2\n3 3 3\n0\n0\n1\n4 0 1 2 3\n0\n0\n"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    const std::string path = writeTemp(name, text);
    const std::string what = refusal(path);
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("zero area"), std::string::npos) << what;
  }
  EXPECT_EQ(loadPolyMesh(writeTemp("one_face.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 4\n"))
                .faces.size(),
            2u);
}

// A glTF whose index names a point it does not have (255 of 24): the
// importer leaves that face out and says so only in its log; the file is
// refused.
TEST(MeshReader, AFileTheImporterReadsOnlyInPartIsRefused) {
  const std::string path = "/usr/share/assimp/models/glTF2/IndexOutOfRange/IndexOutOfRange.gltf";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "assimp-testmodels missing";
  const std::string what = refusal(path);
  EXPECT_NE(what.find(path), std::string::npos) << what;
  EXPECT_NE(what.find("out-of-range indices"), std::string::npos) << what;
  // The same importer on a whole file of the same kind.
  EXPECT_EQ(loadPolyMesh("/usr/share/assimp/models/glTF2/BoxTextured-glTF/BoxTextured.gltf").faces.size(),
            12u);
}

// Files of a skeleton and its motion, without a surface: the importer
// would build a stand-in of bone shapes (164 and 352 faces), which renders
// and tracks as if it were the object. Each is refused, saying why; a file
// that has a surface and bones too is read.
TEST(MeshReader, AFileOfBonesWithoutASurfaceIsRefused) {
  const std::string models = "/usr/share/assimp/models/";
  if (!std::filesystem::exists(models + "BVH/01_01.bvh")) GTEST_SKIP() << "assimp-testmodels missing";
  for (const char* name : {"BVH/01_01.bvh", "BVH/Boxing_Toes.bvh", "CSM/ThomasFechten.csm"}) {
    SCOPED_TRACE(name);
    const std::string path = models + name;
    const std::string what = refusal(path);
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("skeleton (bones) and no surface"), std::string::npos) << what;
  }
  const std::string skinned = models + "X/anim_test.x";  // a skinned, animated cylinder
  EXPECT_EQ(loadPolyMesh(skinned).faces.size(), 840u);
}

// What is not a regular file (it would be read without end, or not at
// all) or holds more than the bound is refused by what it is, before any
// reader runs; the message is one sentence.
TEST(MeshReader, DevicesFoldersAndOversizedFilesAreRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(scratch()) / "mesh_reader_kinds";
  fs::create_directories(dir / "folder.obj");
  std::error_code ec;
  fs::remove(dir / "zero.obj", ec);
  fs::create_symlink("/dev/zero", dir / "zero.obj");
  std::ofstream(dir / "huge.obj") << "v 0 0 0\n";
  fs::resize_file(dir / "huge.obj", (std::uintmax_t(1) << 30) + 1);  // sparse
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "folder.obj", "is not a regular file."},
      {dir / "zero.obj", "is not a regular file."},
      {dir / "huge.obj", "is larger than 1 GiB, the most read here."},
      {dir / "missing.obj", "Cannot open the mesh file"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    const std::string what = refusal(path.string());
    EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    EXPECT_NE(what.find(expected), std::string::npos) << what;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ot::track
