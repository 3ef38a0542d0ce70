/*
 * Gives the tests temporary directories, whole-file reads and writes, and one generated face-data
 * directory shared by the program. Failing to create a directory, to write a file or to open one
 * for reading throws, so a test stops at its broken setup.
 */
#include "tests/face/model/test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace mn::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "face_model_test_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
  // the real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temp directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which would end the program
  // if it escaped a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  const std::string path = file(name);
  // Binary mode keeps "\r\n" and "\n" exactly as the test wrote them, and trunc lets one name be
  // reused for several cases.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

datagen::FaceDataOptions smallFaceDataOptions() {
  datagen::FaceDataOptions options;
  options.seed = 7;
  options.rings = 10;
  options.segments = 12;
  options.textureSize = 16;
  return options;
}

const std::string& smallFaceDataDir() {
  // Generated on the first call; the static owner removes the directory at program exit.
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    datagen::generateFaceData(d->path(), smallFaceDataOptions());
    return d;
  }();
  return dir->path();
}

}  // namespace mn::test
