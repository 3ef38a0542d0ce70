// The Assimp side of corvanta_track's mesh reader (OBJ, PLY, OFF): real
// meshes read as polygons; hostile ones refused before the importer runs.
#include <filesystem>
#include <fstream>
#include <string>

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
    try {
      loadPolyMesh(path.string());
      ADD_FAILURE() << "read";
    } catch (const InputError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(expected), std::string::npos) << what;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ot::track
