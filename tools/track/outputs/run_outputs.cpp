#include "tools/track/outputs/run_outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "tools/track/outputs/detail/commit_journal.h"
#include "tools/track/outputs/detail/folder_lock.h"
#include "tools/track/outputs/detail/made_folders.h"
#include "tools/track/outputs/detail/own_entries.h"
#include "tools/track/outputs/detail/run_record.h"
#include "tools/track/outputs/printed_name.h"
#include "tools/track/track_types.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;
using detail::FileId;
using detail::kRunsOwnPrefix;
using detail::Move;
using detail::reason;

// The folder as one spelling: absolute, symbolic links and ".." resolved
// as far as the path exists, no trailing separator. Never throws for a
// path the system cannot look at (a link loop, a name too long): the rest
// is then spelled as given, and making or opening the folder says why.
std::string folderKey(const std::string& folder) {
  const fs::path spelled = folder.empty() ? fs::path(".") : fs::path(folder);
  std::error_code ec;
  fs::path given = fs::absolute(spelled, ec);
  if (ec) given = spelled;
  fs::path p = fs::weakly_canonical(given, ec);
  if (ec) p = given.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

std::string parentKey(const std::string& target) {
  return folderKey(fs::path(target).parent_path().string());
}

// The folder of `target` as spelled, "." and ".." and a trailing
// separator taken off lexically; absolute when `target` is.
std::string lexicalParent(const std::string& target) {
  fs::path p = fs::path(target).parent_path().lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

// The folder open for the run as `self` (every later step in it goes
// through this handle, never through its path) locked (`lock`, the lock
// file). False, with `busy` set when another of the user's runs holds the
// lock or one of the user's staging folders there, or with `why` saying
// what failed.
bool lockFolder(const std::string& folder, int self, int& lock, bool& busy, std::string& why) {
  lock = detail::lockFolder(self, folder, busy, why);
  // A run whose lock file a user removed while it wrote still holds its
  // staging folder.
  if (lock >= 0 && !detail::stagingHeld(self)) return true;
  if (lock >= 0) busy = true;
  detail::unlockFolder(self, lock);
  lock = -1;
  return false;
}

// Lets go of the folder's lock and handle.
void unlockFolder(int self, int lock) noexcept {
  detail::unlockFolder(self, lock);
  if (self >= 0) ::close(self);
}

// Whether `name` in the folder `dir` is still the folder open as `fd`:
// one put in its place (by another user, in a shared folder) is not.
bool stillTheFolder(int dir, const std::string& name, int fd) {
  struct stat named, made;
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &made) == 0 &&
         named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}
}  // namespace

// A file of the run to move into place: its folder (an index into
// folders_), its name there and in the staging folder, and its identity.
struct StagedFiles::Written {
  std::size_t folder;
  std::string name;
  FileId id;
};

// One rename of the commit, in folders_[folder].
struct StagedFiles::Step {
  std::size_t folder;
  Move move;
};

StagedFiles::~StagedFiles() { discard(); }

StagedFiles::Folder& StagedFiles::folder(const std::string& path, bool underWay) {
  const std::string key = folderKey(path);
  for (Folder& f : folders_)
    if (f.path == key) return f;
  // Before any work a folder one cannot use is bad input, refused; once
  // the run is under way it is an output that could not be written.
  const auto refuse = [underWay](const std::string& why) {
    if (underWay) throw OutputError(printedName(why));
    throw InputError(printedName(why));
  };
  Folder f;
  f.path = key;
  std::string cannot;
  f.self = detail::openMakingFolders(key, f.made, cannot);
  if (f.self < 0) {
    detail::removeMadeFolders(f.made);
    refuse("Cannot create the folder " + key + ": " + cannot + ".");
  }
  bool busy = false;
  std::string why;
  if (!lockFolder(key, f.self, f.lock, busy, why)) {
    ::close(f.self);
    detail::removeMadeFolders(f.made);
    if (busy)
      refuse("Another run is writing into " + key + ": wait for it to end, or write elsewhere.");
    refuse(why);
  }
  detail::mendStagingOfRunsGone(f.self, key, notices_);
  std::string cannotStage;
  f.stagingName = detail::makeOwnFolderAt(
      f.self, detail::kStagingPrefix + std::to_string(::getpid()) + "-", f.stagingFd, cannotStage);
  if (f.stagingName.empty()) {
    unlockFolder(f.self, f.lock);
    detail::removeMadeFolders(f.made);
    refuse("Cannot write into the folder " + key + ": " + cannotStage + ".");
  }
  // The run's mark in it: what tells a later run that a run made it; and
  // its flock, which tells a later run that this one is alive.
  std::string marked = detail::markStaging(f.stagingFd);
  if (const int error = marked.empty() ? detail::lockNow(f.stagingFd) : 0) marked = reason(error);
  if (const std::string& why = marked; !why.empty()) {
    detail::removeStaging(f.self, f.stagingName, f.stagingFd);
    ::close(f.stagingFd);
    unlockFolder(f.self, f.lock);
    detail::removeMadeFolders(f.made);
    refuse("Cannot write into the folder " + key + ": " + why + ".");
  }
  // The writers take paths: one through the handle, so that a folder another
  // user puts where the staging folder was is never where they write. With
  // no such path the run writes nothing: a path by the folder's name could
  // lead wherever another account swapped a link in.
  f.staging = detail::pathThroughHandle(f.stagingFd);
  if (f.staging.empty()) {
    detail::removeStaging(f.self, f.stagingName, f.stagingFd);
    ::close(f.stagingFd);
    unlockFolder(f.self, f.lock);
    detail::removeMadeFolders(f.made);
    refuse("Cannot write into the folder " + key + " safely: this system shows no /proc/self/fd "
           "(no /proc mounted, as in a chroot or a container without it), through which a run "
           "writes only into its own staging folder; run where /proc is mounted.");
  }
  folders_.push_back(std::move(f));
  return folders_.back();
}

void StagedFiles::addSet(const std::string& path, std::function<bool(const std::string&)> member) {
  Folder& f = folder(path, false);
  sets_.emplace_back(f.path, std::move(member));
  if (f.recordTold) return;
  f.recordTold = true;
  const detail::Record record = detail::readRecord(f.self);
  if (!record.foreign.empty())
    notices_.push_back(f.path + "/" + detail::kRecordName + " is " + record.foreign +
                       ", not a record of this user's runs: left as it is. Nothing it lists is "
                       "removed, and this run's files in " + f.path +
                       " are not recorded (no later run removes them; remove it, and later runs "
                       "record their files again).");
}

void StagedFiles::addFolder(const std::string& path) { folder(path, false); }

std::vector<std::string> StagedFiles::takeNotices() {
  // They name entries other accounts may have made, by names they chose.
  std::vector<std::string> taken;
  taken.swap(notices_);
  for (std::string& notice : taken) notice = printedName(notice);
  return taken;
}

std::string StagedFiles::stage(const std::string& target) {
  const std::string name = fs::path(target).filename().string();
  if (name.rfind(kRunsOwnPrefix, 0) == 0)
    throw InputError("Cannot write " + target + ": names beginning \"" + kRunsOwnPrefix +
                     "\" are the runs' own hidden files.");
  return stageAny(target);
}

std::string StagedFiles::stageAny(const std::string& target) {
  const std::string existing = stagedPath(target);
  if (!existing.empty()) return existing;
  const std::string name = fs::path(target).filename().string();
  if (name.empty() || name == "." || name == "..") throw InputError("No file name in " + target + ".");
  const Folder& f = takenFolder(target);
  const std::string path = f.staging + "/" + name;
  staged_.emplace_back(f.path + "/" + name, path);
  return path;
}

StagedFiles::Folder& StagedFiles::takenFolder(const std::string& target) {
  // A folder taken already, by the spelling the run took it by: the one
  // open, whatever is at that path now (another folder, a link put there
  // while the run was under way).
  const std::string spelled = lexicalParent(target);
  for (Folder& f : folders_)
    if (f.path == spelled) return f;
  return folder(parentKey(target), true);
}

std::string StagedFiles::stagedPath(const std::string& target) const {
  const std::string name = fs::path(target).filename().string();
  std::string key = lexicalParent(target) + "/" + name;
  if (std::none_of(folders_.begin(), folders_.end(),
                   [&](const Folder& f) { return f.path == lexicalParent(target); }))
    key = parentKey(target) + "/" + name;
  for (const auto& [t, path] : staged_)
    if (t == key) return path;
  return "";
}

std::string StagedFiles::withTargetNames(const std::string& text) const {
  // A staged path that begins another ("pic_1" of "pic_10") lies in the
  // same staging folder, its target in the same folder too: naming either
  // first gives the same text.
  std::string named = text;
  for (const auto& [target, path] : staged_)
    for (std::size_t at = named.find(path); at != std::string::npos;
         at = named.find(path, at + target.size()))
      named.replace(at, path.size(), target);
  return named;
}

std::vector<StagedFiles::Written> StagedFiles::writtenFiles() const {
  // A file staged but never written is not this run's: the earlier one of
  // a set goes like any other it did not write.
  std::vector<Written> written;
  for (const auto& [target, path] : staged_) {
    const std::string dir = fs::path(target).parent_path().string();
    const std::string name = fs::path(target).filename().string();
    for (std::size_t i = 0; i < folders_.size(); ++i)
      if (folders_[i].path == dir) {
        if (const std::optional<FileId> id = detail::fileIdAt(folders_[i].stagingFd, name))
          written.push_back({i, name, *id});
        break;
      }
  }
  return written;
}

std::vector<std::pair<std::size_t, std::string>> StagedFiles::recordSets(
    std::vector<Written>& written) {
  std::vector<std::pair<std::size_t, std::string>> gone;  // folder, name
  std::vector<std::string> recorded;                      // folders done
  for (const auto& set : sets_) {
    const std::string& dir = set.first;
    if (std::find(recorded.begin(), recorded.end(), dir) != recorded.end()) continue;
    recorded.push_back(dir);
    const auto member = [&](const std::string& name) {
      for (const auto& [f, accepts] : sets_)
        if (f == dir && accepts(name)) return true;
      return false;
    };
    std::size_t i = 0;
    while (folders_[i].path != dir) ++i;
    const Folder& f = folders_[i];
    // Another's record, or none of this kind's files: left as it is, and
    // this run's not recorded (as addSet said).
    const detail::Record record = detail::readRecord(f.self);
    if (!record.foreign.empty()) continue;
    std::vector<std::pair<std::string, FileId>> files;  // the new record's
    for (const Written& w : written)
      if (w.folder == i && member(w.name)) files.emplace_back(w.name, w.id);
    const std::size_t ours = files.size();
    for (const detail::RecordEntry& entry : record.entries) {
      FileId now;
      if (!detail::isPlainName(entry.name) || !record.stillTheRuns(entry, f.self, now)) continue;
      if (!member(entry.name))
        files.emplace_back(entry.name, now);  // another set's, kept on record
      else if (std::none_of(files.begin(), files.begin() + std::ptrdiff_t(ours),
                            [&](const auto& w) { return w.first == entry.name; }))
        gone.emplace_back(i, entry.name);
    }
    if (!record.found && ours == 0) continue;
    stageAny(dir + "/" + detail::kRecordName);
    const std::string why =
        detail::writeSyncedAt(f.stagingFd, detail::kRecordName, detail::recordText(files));
    if (!why.empty())
      throw OutputError("Cannot write " + dir + "/" + detail::kRecordName + ": " + why + ".");
    if (const std::optional<FileId> id = detail::fileIdAt(f.stagingFd, detail::kRecordName))
      written.push_back({i, detail::kRecordName, *id});
  }
  return gone;
}

std::vector<StagedFiles::Step> StagedFiles::plannedSteps(
    const std::vector<Written>& written,
    const std::vector<std::pair<std::size_t, std::string>>& gone) const {
  // Every earlier file a move replaces or removes is first set aside in
  // the staging folder of its folder, so that a failed move can put the
  // earlier files back as they were. A folder in a file's place is not
  // moved: the move onto it fails.
  std::vector<Step> steps;
  for (const Written& w : written) {
    if (const auto earlier = detail::entryIdAt(folders_[w.folder].self, w.name))
      steps.push_back({w.folder, {true, w.name, *earlier}});
    steps.push_back({w.folder, {false, w.name, w.id}});
  }
  for (const auto& [i, name] : gone)
    if (const auto earlier = detail::entryIdAt(folders_[i].self, name))
      steps.push_back({i, {true, name, *earlier}});
  return steps;
}

std::vector<bool> StagedFiles::writeJournals(const std::vector<Step>& steps) {
  std::vector<bool> moving(folders_.size(), false);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    Folder& f = folders_[i];
    // The staging folder the run wrote into must still be the one it made.
    if (!stillTheFolder(f.self, f.stagingName, f.stagingFd))
      throw OutputError(printedName("Cannot move this run's files into " + f.path +
                                    ": its staging folder " + f.path + "/" + f.stagingName +
                                    " was moved or replaced while the run wrote into it."));
    std::vector<Move> journal;
    bool asides = false;
    for (const Step& s : steps)
      if (s.folder == i) {
        journal.push_back(s.move);
        asides = asides || s.move.aside;
      }
    if (journal.empty()) continue;
    moving[i] = true;
    std::string why;
    if (asides && f.asideFd < 0) {
      if (::mkdirat(f.stagingFd, detail::kAsideName.c_str(), 0700) != 0 && errno != EEXIST)
        why = reason(errno);
      else
        f.asideFd = detail::openOwn(f.stagingFd, detail::kAsideName, true, why);
    }
    if (why.empty()) why = detail::writeJournal(f.stagingFd, journal);
    if (!why.empty())
      throw OutputError(printedName("Cannot move this run's files into " + f.path + ": " + why + "."));
  }
  return moving;
}

void StagedFiles::undo(const std::vector<Step>& done, const std::vector<bool>& moving,
                       const std::string& what, const std::string& why) {
  for (std::size_t i = 0; i < folders_.size(); ++i)
    if (moving[i]) detail::unmarkCommitDone(folders_[i].stagingFd);
  // Back the way the renames came, last first. An earlier file put back
  // over a file of this run that could not be moved out replaces it.
  std::vector<std::string> notBack, notOut;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const Folder& f = folders_[it->folder];
    const std::string target = f.path + "/" + it->move.name;
    const bool back = detail::makeMove({f.self, f.stagingFd, f.asideFd}, it->move, true) == 0;
    if (back && it->move.aside)
      notOut.erase(std::remove(notOut.begin(), notOut.end(), target), notOut.end());
    if (!back) (it->move.aside ? notBack : notOut).push_back(target);
  }
  std::string text = what + ": " + why + ".";
  if (notBack.empty() && notOut.empty()) throw OutputError(printedName(text));
  if (!notBack.empty()) {
    // The earlier files not put back are still set aside in a staging
    // folder, which goes when the run ends: they are moved where no run
    // removes anything, or, when they cannot be, their staging folder
    // stays; either way named.
    std::vector<std::string> keptIn;
    for (Folder& f : folders_) {
      if (!detail::holdsEntriesAt(f.stagingFd, detail::kAsideName)) continue;
      std::string cannot;
      std::string kept = detail::keepAside(f.self, f.path, f.stagingFd, cannot);
      if (kept.empty()) {
        f.keepStaging = true;
        kept = f.path + "/" + f.stagingName + "/" + detail::kAsideName + " (left there, as it cannot be moved: " +
               cannot + "; no run removes it)";
      }
      keptIn.push_back(kept);
    }
    text += " These could not be put back as they were: " + detail::listed(notBack) +
            (keptIn.empty() ? "" : "; the earlier files set aside are in " + detail::listed(keptIn)) +
            ".";
  }
  if (!notOut.empty()) {
    // The staging folders stay with their journals: the next run into the
    // folder moves these out again while they are still this run's.
    for (std::size_t i = 0; i < folders_.size(); ++i) folders_[i].keepStaging |= moving[i];
    text += " This run's files that could not be moved out again, and stay until a later run "
            "into the folder moves them out: " +
            detail::listed(notOut) + ".";
  }
  throw EarlierFilesNotRestored(printedName(text));
}

void StagedFiles::commit() {
  std::vector<Written> written = writtenFiles();
  // Per folder with a set: the earlier files recorded there that this run
  // does not write again, and that are still the ones an earlier run
  // wrote, go; the record names what this run wrote (and what it keeps of
  // another set's, still there), with what identifies each file.
  const auto gone = recordSets(written);
  const std::vector<Step> steps = plannedSteps(written, gone);
  // Before the first rename, each folder's journal of its renames, on the
  // disk: a commit killed in its midst is rolled back from it by the next
  // run into the folder.
  const std::vector<bool> moving = writeJournals(steps);
  std::vector<Step> done;
  for (const Step& s : steps) {
    const Folder& f = folders_[s.folder];
    const std::string target = f.path + "/" + s.move.name;
    if (const int error = detail::makeMove({f.self, f.stagingFd, f.asideFd}, s.move, false)) {
      const bool replaced = std::any_of(written.begin(), written.end(), [&](const Written& w) {
        return w.folder == s.folder && w.name == s.move.name;
      });
      undo(done, moving,
           !s.move.aside ? "Cannot move this run's file to " + target
           : replaced    ? "Cannot move the earlier " + target + " aside"
                         : "Cannot remove the earlier " + target,
           reason(error));
    }
    done.push_back(s);
  }
  // Every rename made: the mark that the commit is done, on the disk, so
  // that a kill from here on leaves the new files in place.
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (!moving[i]) continue;
    const std::string why = detail::markCommitDone(folders_[i].stagingFd);
    if (!why.empty()) undo(done, moving, "Cannot move this run's files into " + folders_[i].path, why);
  }
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (!moving[i]) continue;
    std::vector<Move> moves;
    for (const Step& s : steps)
      if (s.folder == i) moves.push_back(s.move);
    Folder& f = folders_[i];
    const std::vector<std::string> stay = detail::clearCommit({f.self, f.stagingFd, f.asideFd}, moves);
    if (stay.empty()) continue;
    // Files saved under those names as the run moved the earlier ones
    // aside: kept where no run removes them, and named.
    std::string why;
    std::string kept = detail::keepAside(f.self, f.path, f.stagingFd, why);
    if (kept.empty()) {
      f.keepStaging = true;
      kept = f.path + "/" + f.stagingName + "/" + detail::kAsideName +
             " (left there, as it cannot be moved: " + why + ")";
    }
    std::vector<std::string> named;
    for (const std::string& name : stay) named.push_back(f.path + "/" + name);
    notices_.push_back("Files saved in " + f.path + " while this run moved its own there: " +
                       detail::listed(named) + " were moved aside with the earlier files and are "
                       "kept in " + kept + "; no run removes them.");
  }
  staged_.clear();
  for (Folder& f : folders_) f.made.clear();  // they hold the run's files
  discard();
}

void StagedFiles::discard() noexcept {
  for (Folder& f : folders_) {
    // What the run made, through its own handle: the staging folder's
    // files, then the folder while it is still the one made, and empty.
    if (!f.keepStaging) detail::removeStaging(f.self, f.stagingName, f.stagingFd);
    if (f.asideFd >= 0) ::close(f.asideFd);
    if (f.stagingFd >= 0) ::close(f.stagingFd);
    unlockFolder(f.self, f.lock);
    detail::removeMadeFolders(f.made);
  }
  folders_.clear();
  staged_.clear();
  sets_.clear();
}

std::string physicalPath(const std::string& folder) noexcept {
  try {
    return folderKey(folder);
  } catch (...) {
    return folder;  // out of memory
  }
}

std::string outputFolder(const std::string& folder) {
  const std::string given = folder.empty() ? "." : folder;
  const std::string key = folderKey(given);
  const std::string why = detail::whyFoldersCannotBeMade(key);
  if (!why.empty())
    throw InputError(printedName("Cannot create the output folder " + given + ": " + why + "."));
  return key;
}

std::string overlayFileName(int frame) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "overlay_%05d.png", frame);
  return buf;
}

bool isNumberedFile(const std::string& name, const std::string& prefix, std::size_t digits,
                    const std::string& suffix) {
  if (name.size() < prefix.size() + digits + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()),
                     name.end() - std::ptrdiff_t(suffix.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void checkOverlayEvery(int every) {
  if (every < 0)
    throw InputError("--overlay-every takes 0 (the first and last frames only) or a positive "
                     "number of frames, not " + std::to_string(every) + ".");
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw OutputError("Cannot write " + path + ": " + reason(errno) + ".");
  int error = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = errno;
  if (std::fflush(file) != 0 && error == 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) throw OutputError("Cannot write " + path + ": " + reason(error) + ".");
}

}  // namespace ot::track
