#pragma once

// A folder named through a symbolic link and "..", where the name the
// system resolves and the name as it reads differ: the programs must write
// into, look in and name the first.

#include <filesystem>
#include <string>

namespace ot::track {

struct LinkAndDotDot {
  std::string given;     // root/lnk/../<leaf>, lnk a link to root/real/inner
  std::string physical;  // root/real/<leaf>, as the system resolves `given`
  std::string lexical;   // root/<leaf>, as `given` reads with ".." dropping the link
};

// Makes root/real/inner and the link root/lnk to it (root made when
// missing); <leaf> itself is not made.
inline LinkAndDotDot linkAndDotDot(const std::string& root, const std::string& leaf) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/real/inner");
  fs::create_directory_symlink(root + "/real/inner", root + "/lnk");
  const std::string physicalRoot = fs::canonical(root).string();
  return {root + "/lnk/../" + leaf, physicalRoot + "/real/" + leaf, root + "/" + leaf};
}

}  // namespace ot::track
