#pragma once

#include <string>

namespace test {

// A fresh directory under the system's temporary directory, named
// "<prefix>XXXXXX" by mkdtemp (so parallel test processes never share one),
// removed with everything in it when the object dies, also when a test
// stops early.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvanta_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test
