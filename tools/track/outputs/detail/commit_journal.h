#pragma once

// A commit's moves between an output folder and the run's staging folder
// in it, the journal that lets the next run roll a killed commit back, and
// that roll-back. Every move is made between folder handles opened without
// following links (renameat), so that nothing outside the output folder is
// ever moved; a staging folder, its journal and its folder of earlier
// files are acted on only when they are the running user's runs' own
// (see openOwn).

#include <cstdint>
#include <string>
#include <vector>

#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track::detail {

// Staging folders are named ".corvanta-partial-<pid>-XXXXXX": hidden, the
// process id only telling a reader whose it was. Whether a run is still
// under way is told by the folder's lock, never by that number, which
// another PID namespace or a later process may reuse.
inline const std::string kStagingPrefix = ".corvanta-partial-";
// In a staging folder, made with it: the mark that a run made the folder,
// naming the folder's device and inode. A folder named like a staging
// folder without it (the user's own folder renamed so by another user, a
// kept folder, an earlier version's staging folder) is never emptied.
inline const std::string kMarkName = ".corvanta-run";
// In a staging folder: the earlier files a commit replaces or removes,
// until every move is done.
inline const std::string kAsideName = ".corvanta-earlier";
// Beside the staging folders: the earlier files of a commit that failed
// or was killed and could not all be put back, kept for the user (never
// removed).
inline const std::string kKeptPrefix = ".corvanta-kept-";

// One rename of a commit: "aside" moves the earlier <folder>/<name> to
// <staging>/.corvanta-earlier/<name>, "place" the run's <staging>/<name>
// to <folder>/<name>. `id` is the file's, which a rename keeps: the way
// back moves only that file, unchanged.
struct Move {
  bool aside = false;
  std::string name;
  FileId id;
};

// The folders of one staging folder's moves, open: the output folder, the
// staging folder and its folder of earlier files (-1 while there is none).
struct MoveFolders {
  int folder = -1;
  int staging = -1;
  int aside = -1;
};

// Makes `move` (`back`: undoes it) onto a free name only (renameNoReplace):
// 0, or the system's error, EEXIST when a file took the target's place.
int makeMove(const MoveFolders& at, const Move& move, bool back);

// Writes the mark into the staging folder open as `staging`, just made:
// "", or the system's reason.
std::string markStaging(int staging);
// Whether the folder open as `staging` carries the mark a run made in it
// (the user's own regular file, naming this very folder).
bool carriesMark(int staging);
// Removes the staging folder `name` in `dir`, open as `staging` and known
// to be a run's (its own, or one that carries the mark): the files in it
// through the handle, its empty folders, then the folder itself while it
// is still the one open and empty. Whether it went.
bool removeStaging(int dir, const std::string& name, int staging) noexcept;

// Writes and syncs the journal of `moves` into the staging folder, before
// the first of them: "", or the system's reason.
std::string writeJournal(int staging, const std::vector<Move>& moves);
// The mark that every move is done, written and synced after the last:
// "", or the system's reason.
std::string markCommitDone(int staging);
void unmarkCommitDone(int staging) noexcept;
// After the mark: the earlier files set aside (the names of `moves` that
// moved aside, in the folder open as at.aside) go while each is still the
// file the journal names, then that folder while empty, then the journal,
// so that a kill while they go leaves no journal of a commit to roll back
// without the files to roll it back with. A file set aside that is not
// the one planned (saved under its name in the instant before the move)
// stays: its names are returned, and the folder with them.
std::vector<std::string> clearCommit(const MoveFolders& at, const std::vector<Move>& moves);

// Moves the staging folder's folder of earlier files to a new hidden
// folder in `folder` (open as `dir`, named `path`), which no run removes:
// its path, or "" with `why` when it cannot be made or moved there.
std::string keepAside(int dir, const std::string& path, int staging, std::string& why);

// Mends what the staging folders of runs gone left in the folder open as
// `dir` (named `path`, its locks held by the caller), and removes those
// that carry a run's mark (removeStaging; one without stays, named): a
// commit journalled and not marked done is rolled back, each file put back
// while it is still the one moved (inode, size and modification time) and
// nothing has taken its place. Earlier files still set aside then are kept
// beside (keepAside), never removed. A move back the system refuses keeps
// the staging folder whole, for the next run to try again. An entry named
// like a staging folder that is not the user's runs' own (another user's,
// a link, writable by others), or whose journal or folder of earlier
// files is not, is left as it is. Says what it did and left in `notices`.
void mendStagingOfRunsGone(int dir, const std::string& path, std::vector<std::string>& notices);

// What the commits killed in `folder` left not rolled back (the mend above
// could not move it back): a phrase for each file, naming where the
// earlier one is. Empty when the folder holds no such staging folder.
std::vector<std::string> rollBacksLeftUndone(const std::string& folder);

}  // namespace ot::track::detail
