#pragma once

// The lock that keeps two of a user's runs from writing into one output
// folder at once: something only the user's runs can open, so that another
// account that can read the folder cannot hold every run out of it.

#include <string>

namespace ot::track::detail {

inline const std::string kLockName = ".corvanta-lock";

// The folder open as `dir` (named `folder` in messages) locked for a run:
// its lock file ".corvanta-lock", made mode 0600 when missing (one of the
// user's with a wider mode, left by an earlier version, is narrowed to
// 0600), owned by the effective user and flock'ed. A lock file removed
// while a run holds it (a user tidying the folder) does not let a second
// run in: the runs also flock their own staging folders (mode 0700), and a
// run that finds one of them held is refused too (stagingHeld).
//
// Returns the lock file's descriptor, or -1 with `busy` set when another
// of the user's runs (or a process of the user's, a script's flock) holds
// the lock, or with `why` (a whole sentence) when the lock cannot be
// taken: the lock file is not a regular file, is another account's (whose
// it is, and what the user can do), is held by another account's process
// (whose, and its process number), or cannot be made or locked.
int lockFolder(int dir, const std::string& folder, bool& busy, std::string& why);

// Whether another live run of the user's holds one of the user's staging
// folders in `dir` (flock on the folder, as the runs hold theirs).
bool stagingHeld(int dir);

// flock(LOCK_EX | LOCK_NB) on `fd`: 0, or the system's error.
int lockNow(int fd);

// Lets go of the lock file `lock` of the folder open as `dir`, removing it
// while it is still the file locked (one the user put there stays).
void unlockFolder(int dir, int lock) noexcept;

// "uid 65534 (nobody)": a user as messages name one.
std::string userNamed(unsigned uid);

}  // namespace ot::track::detail
