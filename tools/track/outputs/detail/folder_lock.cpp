/*
 * Admits one run at a time into an output folder by holding a flock on a private file there.
 * Taking the lock opens or makes the file, checks its type and owner, narrows its mode, locks it,
 * then looks whether the name still leads to the file locked and starts again if not. A refusal
 * goes back as a busy flag or as a sentence, /proc telling whose process is in the way where it
 * can. The descriptor returned is the lock itself: it has to stay open while the run writes, then
 * go to unlockFolder. A separate probe finds staging folders that are still locked.
 */
#include "tools/track/outputs/detail/folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "tools/track/outputs/detail/commit_journal.h"
#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track::detail {
namespace {

// The process holding a flock on the file `held` (as /proc/locks lists
// it), and its real uid; nullopt when none is found (no /proc, say).
struct Holder {
  long pid = 0;
  // Empty when the process's status could not be read; lockFolder then reports only that the
  // folder is busy.
  std::optional<unsigned> uid;
};
std::optional<Holder> flockHolder(const struct stat& held) {
  std::ifstream locks("/proc/locks");
  char id[64];
  // Spelled as /proc/locks spells a file, the device numbers in hexadecimal and the inode in
  // decimal: inode 1234 on device 8:17 gives "08:11:1234".
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(held.st_dev), minor(held.st_dev),
                static_cast<unsigned long long>(held.st_ino));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos) continue;  // one waiting, not holding
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    // The kind is compared too, because fcntl locks on the same file are listed with the same id.
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || file != id)
      continue;
    Holder holder{pid, std::nullopt};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string s; std::getline(status, s);)
      if (s.rfind("Uid:", 0) == 0) {
        // The real uid is the first of the numbers after "Uid:", so reading one is enough.
        unsigned uid = 0;
        if (std::istringstream(s.substr(4)) >> uid) holder.uid = uid;
        break;
      }
    return holder;
  }
  return std::nullopt;
}

}  // namespace

std::string userNamed(unsigned uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the uid has no entry, leaving `found` null; the text is then
  // the number alone.
  if (::getpwuid_r(uid_t(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

int lockNow(int fd) {
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

int lockFolder(int dir, const std::string& folder, bool& busy, std::string& why) {
  busy = false;
  why.clear();
  const std::string path = folder + "/" + kLockName;
  const char* name = kLockName.c_str();
  const auto notALock = [&](const std::string& what) {
    why = "The lock file " + path + " is " + what +
          ", not a run's lock: remove it, or write elsewhere.";
    return -1;
  };
  const auto anothers = [&](unsigned uid) {
    why = "The lock file " + path + " is another account's, " + userNamed(uid) +
          ", not one of your runs': its runs may be writing into " + folder +
          ". Have it removed (by its owner, or by whoever may change " + folder +
          ") once none of them writes there, or write elsewhere.";
    return -1;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Made 0600: no other account (root aside) can open it, so none can
    // hold it.
    int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // Kept at once: the fstatat below may overwrite errno, and the last message needs the open's
    // own error.
    const int error = errno;
    struct stat held, named;
    if (fd < 0) {
      const bool there = ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
      if (there && S_ISLNK(named.st_mode)) return notALock("a symbolic link");
      if (there && S_ISDIR(named.st_mode)) return notALock("a folder");
      if (there && named.st_uid != ::geteuid()) return anothers(unsigned(named.st_uid));
      why = "Cannot write into the folder " + folder + ": " + reason(error) + ".";
      return -1;
    }
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      const bool folderThere = S_ISDIR(held.st_mode);
      ::close(fd);
      return notALock(folderThere ? "a folder" : "not a regular file");
    }
    // Asked of the open file rather than of the name, which may lead to another file by now.
    if (held.st_uid != ::geteuid()) {
      ::close(fd);
      return anothers(unsigned(held.st_uid));
    }
    // An earlier version's lock file, readable by all: any account could
    // open it and hold it.
    if ((held.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      why = "Cannot lock the folder " + folder + ": its lock file " + path +
            " cannot be made private to you: " + reason(errno) + ".";
      ::close(fd);
      return -1;
    }
    if (const int failed = lockNow(fd); failed != 0) {
      const std::optional<Holder> holder = failed == EWOULDBLOCK ? flockHolder(held) : std::nullopt;
      ::close(fd);
      if (holder && holder->uid && *holder->uid != ::geteuid())
        why = "The lock of " + folder + " (" + path + ") is held by another account's process, " +
              userNamed(*holder->uid) + ", process " + std::to_string(holder->pid) +
              ": wait for it to end, or write elsewhere.";
      else if (failed == EWOULDBLOCK)
        busy = true;
      else
        why = "Cannot lock the folder " + folder + ": " + reason(failed) + ".";
      return -1;
    }
    // unlockFolder removes the name before it lets go, so a run that opened the old file earlier
    // can win a lock on a file without a name, while another run makes and locks a new one. Only
    // the holder of the file still named may go on.
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);  // removed or replaced by its holder as it let go: again
  }
  why = "Cannot lock the folder " + folder + ": its lock file keeps changing.";
  return -1;
}

// Probes each folder by trying its lock; one that is free is let go again as `staging` closes at
// the end of the turn. A flock belongs to the open file, not to the process, so a staging folder
// this process has locked through another descriptor counts as held too.
bool stagingHeld(int dir) {
  for (const std::string& name : entriesAt(dir)) {
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    std::string why;
    const OpenFd staging(openOwn(dir, name, true, why));
    if (staging.get() < 0) continue;  // another's, or gone: no run of the user's
    if (lockNow(staging.get()) == EWOULDBLOCK) return true;
  }
  return false;
}

// Removes the name while the lock is still held, so that whoever gets the lock next on this old
// file sees in lockFolder that the name is gone and tries again. A negative `lock` does nothing.
void unlockFolder(int dir, int lock) noexcept {
  if (lock < 0) return;
  struct stat held, named;
  if (::fstat(lock, &held) == 0 && ::fstatat(dir, kLockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlinkat(dir, kLockName.c_str(), 0);
  ::close(lock);
}

}  // namespace ot::track::detail
