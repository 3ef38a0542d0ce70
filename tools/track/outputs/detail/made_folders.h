#pragma once

// The output folder opened for a run, its missing folders made one by one
// through their parents' handles, and removed again the same way: a link
// another account swaps in for a folder the moment it is made draws
// nothing elsewhere, and removes nothing elsewhere.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track::detail {

// A folder made for a run: its parent, open, and its name and identity
// there.
struct MadeFolder {
  OpenFd parent;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Why the folder `key` (physical, absolute) cannot be made or opened as far
// as it exists (what exists of it is not a folder, or cannot be looked at):
// the system's reason, or "" when it can. Makes nothing.
std::string whyFoldersCannotBeMade(const std::string& key);

// The folder `key` (physical, absolute) opened (O_DIRECTORY, close-on-exec;
// the caller's to close), the folders of it that are missing made first:
// each by mkdirat on its parent's handle, then opened through that handle
// without following a link, and checked to be the one made (the device and
// inode it had just after mkdirat, owned by the effective user) before the
// next is made in it. Each one made is appended to `made`, outermost first.
// The deepest folder that exists already is opened by its path, its last
// component without following a link. -1 with `why` (the system's reason,
// or what is there instead of a folder made) when it cannot be.
int openMakingFolders(const std::string& key, std::vector<MadeFolder>& made, std::string& why);

// Removes the folders in `made`, innermost first, each by unlinkat with
// AT_REMOVEDIR through its parent's handle, and only while its name there
// is still the folder made (and empty: a folder holding anything stays,
// and so do those above it). Empties `made`.
void removeMadeFolders(std::vector<MadeFolder>& made) noexcept;

}  // namespace ot::track::detail
