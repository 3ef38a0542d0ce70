#pragma once

#include <string>

#include "tools/datagen/face_data_generator.h"

namespace mn::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `bytes` to path() + "/" + name and returns that path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// A small face-data directory (rings × segments head), generated once per
// test program and shared read-only by the tests.
const std::string& smallFaceDataDir();
datagen::FaceDataOptions smallFaceDataOptions();

}  // namespace mn::test
