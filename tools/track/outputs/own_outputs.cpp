#include "tools/track/outputs/own_outputs.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <system_error>

#include "tools/track/track_types.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

// The hidden files and folders the runs keep in an output folder: the
// record of a run's files, the lock, staging folders and kept folders.
bool isHiddenRunFile(const std::string& name) { return name.rfind(".corvanta-", 0) == 0; }

// `path` absolute, symbolic links and ".." resolved as far as it exists.
fs::path physical(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// The folder's own file that `path` names, by its name in the folder; ""
// when none.
std::string ownByPath(const std::string& path, const std::string& folder,
                      const std::function<bool(const std::string&)>& member) {
  const fs::path relative = physical(path).lexically_relative(physical(folder));
  if (relative.empty() || relative == "." || *relative.begin() == "..") return "";
  const std::string first = relative.begin()->string();
  const bool direct = std::next(relative.begin()) == relative.end();
  return isHiddenRunFile(first) || (direct && member(first)) ? first : "";
}

// The folder's own file that the existing file at `path` is (the same
// device and inode), by its name; "" when none or `path` is missing.
std::string ownByIdentity(const std::string& path, const std::string& folder,
                          const std::function<bool(const std::string&)>& member) {
  struct stat file;
  if (::stat(path.c_str(), &file) != 0 || S_ISDIR(file.st_mode)) return "";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!member(name) && !isHiddenRunFile(name)) continue;
    struct stat own;
    if (::stat(it->path().c_str(), &own) == 0 && own.st_dev == file.st_dev && own.st_ino == file.st_ino)
      return name;
  }
  return "";
}

}  // namespace

void refuseOwnOutput(const std::string& path, const std::string& folder,
                     const std::function<bool(const std::string& name)>& member,
                     const std::string& what) {
  std::string own = ownByPath(path, folder, member);
  if (own.empty()) own = ownByIdentity(path, folder, member);
  if (own.empty()) return;
  throw InputError(what + " " + path + " is the run's own " + own + " in " + folder +
                   ", which the run writes: name a file outside the run's outputs.");
}

}  // namespace ot::track
