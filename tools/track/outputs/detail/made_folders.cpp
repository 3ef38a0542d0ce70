#include "tools/track/outputs/detail/made_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ot::track::detail {
namespace {

namespace fs = std::filesystem;

// The folders of `key` that are missing, innermost first, and the deepest
// one that exists; "" with `why` when what exists is no folder or cannot be
// looked at.
std::string deepestExisting(const std::string& key, std::vector<std::string>& missing,
                            std::string& why) {
  for (fs::path p(key);; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return p.string();
      why = reason(ENOTDIR);
      return "";
    }
    if (errno != ENOENT || !p.has_relative_path()) {
      why = reason(errno);
      return "";
    }
    missing.push_back(p.filename().string());
  }
}

}  // namespace

std::string whyFoldersCannotBeMade(const std::string& key) {
  std::vector<std::string> missing;
  std::string why;
  deepestExisting(key, missing, why);
  return why;
}

int openMakingFolders(const std::string& key, std::vector<MadeFolder>& made, std::string& why) {
  why.clear();
  std::vector<std::string> missing;  // innermost first
  const std::string existing = deepestExisting(key, missing, why);
  if (existing.empty()) return -1;
  OpenFd dir(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    why = reason(errno);
    return -1;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& name = *it;
    struct stat madeThere {};
    bool ours = false;
    if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
      ours = ::fstatat(dir.get(), name.c_str(), &madeThere, AT_SYMLINK_NOFOLLOW) == 0;
    } else if (errno != EEXIST) {
      why = reason(errno);
      return -1;
    }
    // Made by another run the instant before, or by us: opened through the
    // parent, a link in its place refused.
    OpenFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      why = ours ? "the folder " + name + " it made was replaced as it was made (by " +
                       (error == ELOOP ? std::string("a symbolic link") : reason(error)) + ")"
                 : reason(error);
      return -1;
    }
    struct stat opened {};
    if (ours && (::fstat(next.get(), &opened) != 0 || opened.st_dev != madeThere.st_dev ||
                 opened.st_ino != madeThere.st_ino || opened.st_uid != ::geteuid())) {
      why = "the folder " + name + " it made was replaced as it was made";
      return -1;
    }
    if (ours) {
      MadeFolder m;
      m.parent = OpenFd(::dup(dir.get()));
      m.name = name;
      m.dev = opened.st_dev;
      m.ino = opened.st_ino;
      if (m.parent.get() < 0) {
        why = reason(errno);
        return -1;
      }
      made.push_back(std::move(m));
    }
    dir = std::move(next);
  }
  return dir.release();
}

void removeMadeFolders(std::vector<MadeFolder>& made) noexcept {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat named;
    if (::fstatat(it->parent.get(), it->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != it->dev || named.st_ino != it->ino ||
        ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR) != 0)
      break;  // not the one made, or not empty: it and those above it stay
  }
  made.clear();
}

}  // namespace ot::track::detail
