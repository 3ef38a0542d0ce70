#pragma once

// What the tracking programs leave behind and tell as they run, shared by
// corvanta_track, corvanta_session and the truth-clip writer:
// - StagedFiles: a run's files are written into a staging folder beside
//   their places and moved there only when the run ends well, so that a
//   run that is stopped or fails leaves the earlier run's files as they
//   were; the earlier files of the set that a run does not write again,
//   and that an earlier run recorded as its own, go with it, so that a
//   shorter run leaves none of a longer one's; and one run at a time
//   writes into a folder.
// - outputFolder: an output folder made and named by its physical path.
// - writeFile: a file whose every write and close are checked.
// - ProgressLog: the progress of a long step, redrawn in place on a
//   terminal, plain lines at every tenth of the way in a log.
// - Ctrl-C and SIGTERM set a flag that the runs check between frames; so
//   does a write to standard output that fails (its reader gone).

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/track/outputs/detail/made_folders.h"
#include "tools/track/track_types.h"

namespace ot::track {

// A commit that failed and could not put back every earlier file, or move
// every file of its own out again: the folders no longer hold the earlier
// files as they were. The message names each such file, and where the
// earlier files that could not be put back are kept.
class EarlierFilesNotRestored : public OutputError {
 public:
  using OutputError::OutputError;
};

// The files one run writes, staged until it commits. Not thread-safe.
//
// Every folder the run writes into is locked while the run lasts (from
// its first use until commit() or discard() ends): flock on a hidden
// ".corvanta-lock" file in it, made mode 0600 and owned by the user, so
// that no other account (root aside) can open it and hold the user's runs
// out; and flock on the run's own staging folder (mode 0700), so that a
// user tidying the folder who removes the lock file lets no second run
// in. Both are released by the system however the process ends; the lock
// file is removed when the run lets go. A run whose folder another live
// run of the user's holds is refused, so that two runs never mix their
// files. A lock file that is not a regular file (a folder, a symbolic
// link), that is another account's, or whose lock another account's
// process holds is refused, saying whose (uid and name) and what the user
// can do instead.
//
// A run that takes a folder finds the staging folders there of runs gone
// (killed, say) and mends what they left before it removes anything: a
// commit killed before its last move is rolled back from its journal,
// every earlier file put back where it was. A file of the killed run moves
// back only while it is still the one it moved there (inode, size and
// modification time, as the journal names them), an earlier file only
// onto a free name: a file the user saved or edited under a name since
// stays. An earlier file that cannot be put back so, or that a run of an
// earlier version set aside, is kept in a hidden ".corvanta-kept-*" folder
// beside, never removed, and takeNotices() says so. A move back that the
// system refuses (an immutable file, a failing disk) leaves the staging
// folder whole, with its journal and the earlier files, for the next run
// to try again; takeNotices() names each file not put back and where the
// earlier one is, and interruptedText() says the folder is not as it was.
// A staging folder goes only once it holds no earlier file.
//
// Of the hidden entries in a folder a run trusts only the running user's
// runs' own: a staging folder, its journal and its folder of earlier
// files, and the record, are acted on only when they are owned by the
// effective user, writable by no group or other user, and a real folder or
// regular file (no symbolic link on the way). Anything else named so (in a
// folder other users may write to, say) is left as it is and named in
// takeNotices(). Every move of a commit and of a roll-back is made between
// the folder and its staging folder, opened without following links:
// nothing outside the folder is moved or removed.
//
// A folder with a set holds a hidden ".corvanta-files", moved into place
// with the run's files: the names of the set that the run put there, each
// with what identifies the file it wrote (inode, size, modification
// time). Only the files an earlier run recorded so, and that are still the
// ones it wrote, are ever removed, and only plain names the set accepts,
// of regular files in that folder: the user's files stay, named like the
// set or not, saved over a recorded name or not, and so does everything
// when the record is missing, unreadable or not of this kind. A record of
// an earlier version names no identity: there a recorded file counts as
// the run's while it was not modified after the record was written. A
// record that is not the user's runs' own is left as it is: nothing it
// lists is removed, and the run records none of its files there.
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();  // discards what was not committed
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // The set of files the run writes into `folder` (created when missing):
  // the regular files whose names `member` accepts belong to it, and those
  // that an earlier run recorded as its own and this run does not write
  // again are removed when it commits (never other files). The folder is
  // locked and a staging folder made in it at once, so that a folder
  // another run is writing into, or one the run cannot write to or even
  // look at (a link loop, a name too long, a parent it may not search), is
  // refused before any work. Throws InputError naming the folder.
  void addSet(const std::string& folder, std::function<bool(const std::string& name)> member);
  // Takes `folder` for the run at once, as addSet does but with no set: for
  // a folder that a file outside the sets will be staged in later (a named
  // analysis file's), so that it too is refused before any work. Throws
  // InputError naming the folder.
  void addFolder(const std::string& folder);
  // Where to write the file that becomes `target` when the run commits: a
  // path in a staging folder in target's folder (so that the move is a
  // rename on one file system). The same target gives the same path. A
  // folder not taken before (addSet, addFolder) is taken now, while the run
  // is under way: when that fails (it cannot be made or written, another
  // run is writing into it), throws OutputError naming the folder. A target
  // named like the runs' own hidden files (".corvanta-*") throws
  // InputError.
  std::string stage(const std::string& target);
  // Whether `target` was staged, and the path it was staged at ("" if not).
  std::string stagedPath(const std::string& target) const;
  // `text` (a writer's error message) with every staged path in it named
  // by its target: the file the user will look for, not its place in a
  // staging folder that is gone once the run ends.
  std::string withTargetNames(const std::string& text) const;
  // Moves every staged file onto its target and the sets' earlier files
  // that the run did not write out of the way, all or nothing: the files
  // it replaces or removes are set aside in the staging folder until every
  // move is done, and put back when one fails, so that the folders then
  // hold the earlier files byte for byte. Before the first move a journal
  // of the moves is written (and synced) in each staging folder, and after
  // the last one a mark that the commit is done: a commit killed in
  // between is rolled back by the next run into the folder (each folder
  // on its own: a kill in the instant between two folders' marks leaves
  // the one marked with the new files, the other with the earlier). Then the
  // staging folders go and the locks are released. Throws OutputError
  // naming a file that cannot be moved, removed or recorded; a file saved
  // under a name in the instant the commit set it aside is kept beside,
  // never removed, and takeNotices() says where; when an
  // earlier file cannot be put back either, or a file of the run cannot be
  // moved out again, EarlierFilesNotRestored, naming them: the earlier
  // files not put back are kept in a hidden ".corvanta-kept-*" folder
  // beside the staging folder, or, when none can be made, left in the
  // staging folder, which then stays; no run removes either.
  void commit();
  // Removes the staged files and the staging folders (not one that holds
  // earlier files a failed commit could not put back), and the folders
  // that the run made and left empty; releases the locks. Every target and
  // every file of the sets stays as it was.
  void discard() noexcept;
  // What taking the folders found and mended since the last call, one
  // sentence each, for the run's log: a killed run's commit rolled back,
  // earlier files kept, files not put back, entries left as they are for
  // not being the user's runs' own.
  std::vector<std::string> takeNotices();

 private:
  struct Folder {
    std::string path;         // physical, absolute
    std::string staging;      // the staging folder, by a path through its handle (for the writers)
    std::string stagingName;  // its name in the folder
    int self = -1;            // the folder itself, open
    int lock = -1;            // the open lock file, flock held
    int stagingFd = -1;       // the staging folder, open, flock held
    int asideFd = -1;         // its folder of earlier files, open once made
    std::vector<detail::MadeFolder> made;  // folders made for the run, outermost first
    bool keepStaging = false;       // it holds earlier files not put back
    bool recordTold = false;        // what its record is was checked (and said)
  };
  struct Written;
  struct Step;
  // The folder as its entry, locked and its staging folder made when new.
  // A folder that cannot be taken throws InputError before the run's work
  // (`underWay` false), OutputError once it is under way.
  Folder& folder(const std::string& path, bool underWay);
  // The taken folder of `target` (folder() when none is yet).
  Folder& takenFolder(const std::string& target);
  // stage() for any name, the record's too.
  std::string stageAny(const std::string& target);
  // The steps of commit(): the staged files written; the record of each
  // set written and staged (added to `written`), and the recorded files
  // to remove (folder, name); the renames; their journals (which folders
  // move anything); the renames undone after a failure, which throws.
  std::vector<Written> writtenFiles() const;
  std::vector<std::pair<std::size_t, std::string>> recordSets(std::vector<Written>& written);
  std::vector<Step> plannedSteps(const std::vector<Written>& written,
                                 const std::vector<std::pair<std::size_t, std::string>>& gone) const;
  std::vector<bool> writeJournals(const std::vector<Step>& steps);
  [[noreturn]] void undo(const std::vector<Step>& done, const std::vector<bool>& moving,
                         const std::string& what, const std::string& why);
  std::vector<Folder> folders_;
  std::vector<std::pair<std::string, std::string>> staged_;  // target, staged path
  std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> sets_;
  std::vector<std::string> notices_;
};

// The output folder `folder` by its physical path: absolute, symbolic
// links and ".." resolved as the system resolves them, so that every file
// a run writes, every check of what is there and every message name the
// one folder (a lexical "lnk/../out" would name another when lnk is a
// symbolic link). Not made here: the StagedFiles that takes it makes it,
// and removes it again when the run leaves nothing there, so that a run
// refused for bad input leaves no empty folder behind. Throws InputError
// naming the folder when what exists of it is not a folder or cannot be
// looked at (a link loop, a name too long, a parent one may not search).
std::string outputFolder(const std::string& folder);
// The folder's physical path as far as it exists (the rest as spelled,
// "." and ".." resolved), without making it: for the messages of a run
// that failed; `folder` itself when even that fails.
std::string physicalPath(const std::string& folder) noexcept;

// The overlay picture of frame `frame` in an output folder, as both
// programs name it: "overlay_00042.png".
std::string overlayFileName(int frame);
// Whether `name` is `prefix`, at least `digits` decimal digits and then
// `suffix`: one of the numbered files a writer makes ("frame", 4, ".png":
// frame0042.png), and so of the set it replaces.
bool isNumberedFile(const std::string& name, const std::string& prefix, std::size_t digits,
                    const std::string& suffix);

// Throws InputError unless `every` (an overlay every that many frames, 0
// for the first and last frames only) is 0 or more.
void checkOverlayEvery(int every);

// Writes `bytes` into the file at `path` (replaced), checking every write
// and the close: throws OutputError naming the file and the system's
// reason (a full disk, a file size limit, a folder one may not write to).
void writeFile(const std::string& path, std::string_view bytes);

// The progress of a long step on a log, by the work done (never by the
// clock, so that a log holds the same lines on every run). On a terminal
// (`inPlace`) one line redrawn with a carriage return; otherwise a plain
// line each time another tenth of the way is done. Each line is flushed.
class ProgressLog {
 public:
  ProgressLog(std::ostream& out, std::string what, bool inPlace);
  // `fraction` of the step done, in [0, 1]; `detail` (e.g. "12/218") follows.
  void update(double fraction, const std::string& detail = "");
  // Ends a line redrawn in place, so that other text can follow; nothing
  // otherwise.
  void breakLine();
  // Ends the step with `text` on a line of its own (over the line redrawn
  // in place).
  void done(const std::string& text);

 private:
  void draw(const std::string& text);
  std::ostream& out_;
  std::string what_;
  bool inPlace_;
  int tenths_ = 0;        // tenths of the way printed (plain lines)
  std::size_t drawn_ = 0;  // width of the line drawn in place; 0: none open
};

// A flag that SIGINT (Ctrl-C) and SIGTERM set, the handlers installed on
// the first call: the handler only sets it; the runs check it between
// frames. A second signal ends the process as the first would have. A
// signal the process was started ignoring stays ignored. The first call
// also ignores SIGPIPE and has std::cout write through stdout's buffer
// with every write checked: a write that fails (the reader of a pipe gone,
// as when `tee` ends on Ctrl-C) sets the flag too, so that the run ends as
// interrupted instead of being killed with its staging folder left behind.
const std::atomic<bool>& stopOnInterrupt();

// Where the line that ends a run goes: std::cout, or std::cerr once a
// write to standard output has failed.
std::ostream& closingOutput();

// Standard output flushed at every line, a terminal's or not, so that a
// log written to a file keeps every line up to a stop.
void flushOutputPerLine();

// What steps of a run that ended before the stop kept: "cube" and the
// folders its results were moved into.
struct KeptResults {
  std::string what;
  std::vector<std::string> folders;
};

// The line that ends a run stopped before its end (its staged files
// discarded): "interrupted: the earlier results in <folder> are untouched"
// when the folder holds files (not counting the runs' own hidden ones, a
// lock file say), else that nothing was written there; but when a commit
// killed there could not be rolled back, that the earlier results are not
// all as they were, naming each file and where its earlier one is. With
// `during` (the step stopped, "castle"): "interrupted during castle: ...",
// and first what the steps before it kept ("cube's results from this run
// are kept in <folders>; the earlier results in ...").
std::string interruptedText(const std::string& folder, const std::string& during = "",
                            const std::vector<KeptResults>& kept = {});

}  // namespace ot::track
