#include "tools/track/outputs/detail/commit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

namespace ot::track::detail {
namespace {

// In a staging folder: the journal of a commit's moves, written and synced
// before the first one: the header, a move a line, "aside|place <inode>
// <size> <mtime ns> <name>" (the name escaped), then the end line, so that
// a journal cut short is told apart. Earlier versions wrote version 1,
// "aside|place <inode> <name>". And the mark that every move of the commit
// is done, made after the last.
const std::string kJournalName = ".corvanta-commit";
const std::string kJournalHeader = "corvanta commit 2";
const std::string kJournalHeaderInodeOnly = "corvanta commit 1";
const std::string kJournalEnd = "end";
const std::string kDoneName = ".corvanta-committed";
constexpr std::size_t kJournalMaxBytes = 32u << 20;
// Where a record may stand among the moves: the runs' own file.
const std::string kRecordName = ".corvanta-files";

struct Journal {
  std::vector<Move> moves;
  bool inodeOnly = false;  // an earlier version's: the inode alone
  std::int64_t mtimeNs = 0;
  // Whether the file `now` is the one `move` moved. An earlier version's
  // journal names the inode alone, which the system hands out again once
  // a file is deleted: there the file must also be no newer than the
  // journal, as the file moved was.
  bool moved(const Move& move, const std::optional<FileId>& now) const {
    if (!now) return false;
    return inodeOnly ? now->inode == move.id.inode && now->mtimeNs <= mtimeNs : *now == move.id;
  }
};

std::string journalText(const std::vector<Move>& moves) {
  std::string text = kJournalHeader + "\n";
  for (const Move& m : moves)
    text += std::string(m.aside ? "aside " : "place ") + std::to_string(m.id.inode) + " " +
            std::to_string(m.id.size) + " " + std::to_string(m.id.mtimeNs) + " " +
            escaped(m.name) + "\n";
  return text + kJournalEnd + "\n";
}

// The journal open as `fd`; nullopt when it was cut short (then no move of
// its commit was made) or is of no known kind.
std::optional<Journal> readJournal(int fd) {
  Journal journal;
  const std::optional<std::string> text = readOpenFile(fd, kJournalMaxBytes, &journal.mtimeNs);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  if (!std::getline(lines, line)) return std::nullopt;
  journal.inodeOnly = line == kJournalHeaderInodeOnly;
  if (line != kJournalHeader && !journal.inodeOnly) return std::nullopt;
  while (std::getline(lines, line)) {
    if (line == kJournalEnd) return journal;
    std::string_view rest(line);
    Move m;
    if (rest.rfind("aside ", 0) == 0)
      m.aside = true;
    else if (rest.rfind("place ", 0) != 0)
      return std::nullopt;
    rest.remove_prefix(6);
    const auto inode = takeUnsigned(rest);
    const auto size = journal.inodeOnly || !inode ? std::optional<std::int64_t>(0) : takeSigned(rest);
    const auto mtime = journal.inodeOnly || !size ? std::optional<std::int64_t>(0) : takeSigned(rest);
    const auto name = inode && size && mtime ? unescaped(rest) : std::nullopt;
    if (!name || (!isPlainName(*name) && *name != kRecordName)) return std::nullopt;
    m.id = FileId{*inode, *size, *mtime};
    m.name = *name;
    journal.moves.push_back(std::move(m));
  }
  return std::nullopt;
}

// A staging folder of a run gone, open as the user's runs' own, with its
// journal and folder of earlier files when they are there and own too.
struct GoneStaging {
  std::string name, path;
  OpenFd staging, aside;
  std::optional<Journal> journal;  // of a commit not marked done
  std::string notOwn;              // what in it is not the runs' own, and why
  bool marked = false;             // it carries a run's mark: a run made it
};

// `name` in the folder open as `dir` (named `folder`) as a staging folder
// of a run gone; nullopt when it is none (not named so). `notOwn` says
// what of it is another's.
std::optional<GoneStaging> openGoneStaging(int dir, const std::string& folder,
                                           const std::string& name) {
  if (name.rfind(kStagingPrefix, 0) != 0) return std::nullopt;
  GoneStaging s;
  s.name = name;
  s.path = folder + "/" + name;
  std::string why;
  s.staging = OpenFd(openOwn(dir, name, true, why));
  if (s.staging.get() < 0) {
    s.notOwn = "it is " + (why.empty() ? "gone" : why);
    return s;
  }
  const OpenFd journal(openOwn(s.staging.get(), kJournalName, false, why));
  if (!why.empty()) {
    s.notOwn = "its journal " + kJournalName + " is " + why;
    return s;
  }
  s.aside = OpenFd(openOwn(s.staging.get(), kAsideName, true, why));
  if (!why.empty()) {
    s.notOwn = "its folder of earlier files " + kAsideName + " is " + why;
    return s;
  }
  if (journal.get() >= 0 && !takenAt(s.staging.get(), kDoneName))
    s.journal = readJournal(journal.get());
  s.marked = carriesMark(s.staging.get());
  return s;
}

// The roll-back of one killed commit: each move undone, last first.
struct RollBack {
  bool moved = false;  // some file was moved back
  // (name, aside): what the system said to that move back
  std::map<std::pair<std::string, bool>, std::string> refused;
};

RollBack rollBack(const MoveFolders& at, const Journal& journal) {
  RollBack r;
  for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
    const Move& m = *it;
    // A placed file moves back only while it is still the one placed (the
    // user's file saved under its name, or it edited, stays); an earlier
    // file only onto a free name.
    if (m.aside ? at.aside < 0 || !journal.moved(m, entryIdAt(at.aside, m.name)) ||
                      takenAt(at.folder, m.name)
                : !journal.moved(m, entryIdAt(at.folder, m.name)) || takenAt(at.staging, m.name))
      continue;
    const int error = makeMove(at, m, true);
    // A file saved at the earlier one's name in the instant since the look
    // stays: the earlier file is kept beside.
    if (error == EEXIST && m.aside) continue;
    if (error != 0) {
      r.refused.emplace(std::make_pair(m.name, m.aside), reason(error));
      continue;
    }
    // The file moved is the one looked at only if nothing took its name in
    // between: another goes back where it was, at once.
    if (!m.aside && !journal.moved(m, entryIdAt(at.staging, m.name))) {
      if (const int back = makeMove(at, m, false); back != 0)
        r.refused.emplace(std::make_pair(m.name, m.aside),
                          "a file saved under its name meanwhile could not be moved back (" +
                              reason(back) + ")");
      continue;
    }
    r.moved = true;
  }
  return r;
}

// The killed commit's files still in the folder and its earlier files
// still set aside, a phrase for each name; `refused`, when given, says why
// a move back failed.
std::vector<std::string> leftUndone(const MoveFolders& at, const Journal& journal,
                                    const std::string& folder, const std::string& staging,
                                    const RollBack* refused) {
  const auto why = [&](const Move& m) {
    if (refused == nullptr) return std::string();
    const auto it = refused->refused.find({m.name, m.aside});
    return it == refused->refused.end() ? std::string() : " (" + it->second + ")";
  };
  std::vector<std::string> left, seen;
  for (const Move& first : journal.moves) {
    if (std::find(seen.begin(), seen.end(), first.name) != seen.end()) continue;
    seen.push_back(first.name);
    std::string placed, earlier;
    for (const Move& m : journal.moves) {
      if (m.name != first.name) continue;
      if (!m.aside && journal.moved(m, entryIdAt(at.folder, m.name)))
        placed = folder + "/" + m.name + " is still the unfinished run's file" + why(m);
      if (m.aside && at.aside >= 0 && journal.moved(m, entryIdAt(at.aside, m.name)))
        earlier = staging + "/" + kAsideName + "/" + m.name + why(m);
    }
    if (!placed.empty())
      left.push_back(placed + (earlier.empty() ? "" : ", the earlier one is in " + earlier));
    else if (!earlier.empty())
      left.push_back("the earlier " + folder + "/" + first.name + " is in " + earlier);
  }
  return left;
}

// Phrases joined with "; ".
std::string joined(const std::vector<std::string>& phrases) {
  std::string text;
  for (const std::string& p : phrases) text += (text.empty() ? "" : "; ") + p;
  return text;
}

const std::string kUnfinished = "A run that did not finish moving its files into ";
const std::string kNoMark = "it carries no mark of a run that made it";

// Mends the staging folder `s` of a run gone in `folder` (open as `dir`),
// then removes it, or leaves it when a move back failed; one without a
// run's mark stays, added to `left` with why.
void mendStaging(int dir, const std::string& folder, GoneStaging& s,
                 std::vector<std::string>& notices,
                 std::vector<std::pair<std::string, std::string>>& left) {
  const MoveFolders at{dir, s.staging.get(), s.aside.get()};
  RollBack r;
  if (s.journal) {
    r = rollBack(at, *s.journal);
    if (!r.refused.empty()) {
      notices.push_back(kUnfinished + folder + " (killed, say) had moved some of them, and not " +
                        "all can be put back: " +
                        joined(leftUndone(at, *s.journal, folder, s.path, &r)) +
                        ". Its staging folder " + s.path +
                        " stays with the earlier files: no run removes it, and the next run "
                        "into the folder tries again.");
      return;
    }
  }
  std::vector<std::string> stay;  // earlier files whose place another file took
  if (s.journal && at.aside >= 0)
    for (const Move& m : s.journal->moves)
      if (m.aside && entryIdAt(at.aside, m.name)) stay.push_back(m.name);
  if (r.moved && stay.empty())
    notices.push_back(kUnfinished + folder +
                      " (killed, say) had moved some of them: the earlier files are put back "
                      "as they were.");
  if (holdsEntriesAt(at.staging, kAsideName)) {
    std::string why;
    const std::string kept = keepAside(dir, folder, at.staging, why);
    const std::string where = kept.empty() ? s.path + "/" + kAsideName : kept;
    const std::string stays =
        kept.empty() ? " (they cannot be moved: " + why + "); no run removes them."
                     : "; no run removes them.";
    if (stay.empty()) {
      notices.push_back("The earlier files that a run which did not finish in " + folder +
                        " had set aside " + (kept.empty() ? "stay in " : "are kept in ") + where +
                        stays);
    } else {
      std::vector<std::string> named;
      for (const std::string& n : stay)
        named.push_back(folder + "/" + n + ", the earlier one " +
                        (kept.empty() ? "staying in " : "kept in ") + where + "/" + n);
      notices.push_back(kUnfinished + folder + " (killed, say) had moved some of them. Where it " +
                        "had put its own, these now hold a file it did not put there (changed or "
                        "saved anew since), which stays as it is: " + joined(named) + stays +
                        (r.moved ? " The others are put back." : ""));
    }
    if (kept.empty()) return;
  }
  if (!s.marked) {
    left.emplace_back(s.name, kNoMark);
    return;
  }
  if (!removeStaging(dir, s.name, at.staging))
    left.emplace_back(s.name, "it holds what a run did not put there");
}

// One notice for the entries named like staging folders left as they are,
// however many: the count and the first few, with why.
void tellLeft(const std::string& path, std::vector<std::pair<std::string, std::string>> left,
              std::vector<std::string>& notices) {
  constexpr std::size_t kNamed = 3;
  if (left.empty()) return;
  // The user's own folders first (no run's mark): those the user may miss.
  std::stable_partition(left.begin(), left.end(),
                        [](const auto& entry) { return entry.second == kNoMark; });
  if (left.size() == 1) {
    notices.push_back(path + "/" + left[0].first +
                      " is named like a run's staging folder but is none of this user's runs' (" +
                      left[0].second + "): left as it is.");
    return;
  }
  std::vector<std::string> named;
  for (std::size_t i = 0; i < std::min(kNamed, left.size()); ++i)
    named.push_back(path + "/" + left[i].first + " (" + left[i].second + ")");
  if (left.size() > kNamed) named.push_back(std::to_string(left.size() - kNamed) + " more");
  notices.push_back(std::to_string(left.size()) + " entries in " + path +
                    " are named like runs' staging folders but are none of this user's runs': "
                    "left as they are: " + listed(named) + ".");
}

}  // namespace

int makeMove(const MoveFolders& at, const Move& move, bool back) {
  int fromDir = move.aside ? at.folder : at.staging;
  int toDir = move.aside ? at.aside : at.folder;
  if (back) std::swap(fromDir, toDir);
  return renameNoReplace(fromDir, move.name, toDir, move.name);
}

namespace {
const std::string kMarkHeader = "corvanta staging 1";

std::string markText(const struct stat& st) {
  return kMarkHeader + "\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}
}  // namespace

std::string markStaging(int staging) {
  struct stat st;
  if (::fstat(staging, &st) != 0) return reason(errno);
  return writeSyncedAt(staging, kMarkName, markText(st));
}

bool carriesMark(int staging) {
  std::string why;
  const OpenFd mark(openOwn(staging, kMarkName, false, why));
  struct stat st;
  if (mark.get() < 0 || ::fstat(staging, &st) != 0) return false;
  const std::optional<std::string> text = readOpenFile(mark.get(), 256);
  return text && *text == markText(st);
}

bool removeStaging(int dir, const std::string& name, int staging) noexcept {
  removeFilesIn(staging);
  // By its name only while that is still the folder emptied: one put in
  // its place since goes only if it is empty too (AT_REMOVEDIR).
  struct stat named, held;
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(staging, &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string writeJournal(int staging, const std::vector<Move>& moves) {
  return writeSyncedAt(staging, kJournalName, journalText(moves));
}

std::string markCommitDone(int staging) { return writeSyncedAt(staging, kDoneName, ""); }

void unmarkCommitDone(int staging) noexcept { ::unlinkat(staging, kDoneName.c_str(), 0); }

std::vector<std::string> clearCommit(const MoveFolders& at, const std::vector<Move>& moves) {
  std::vector<std::string> stay;
  if (at.aside >= 0)
    for (const Move& m : moves) {
      if (!m.aside) continue;
      const std::optional<FileId> now = entryIdAt(at.aside, m.name);
      if (now && *now == m.id)
        ::unlinkat(at.aside, m.name.c_str(), 0);
      else if (now)
        stay.push_back(m.name);
    }
  if (stay.empty()) ::unlinkat(at.staging, kAsideName.c_str(), AT_REMOVEDIR);
  ::unlinkat(at.staging, kJournalName.c_str(), 0);
  return stay;
}

std::string keepAside(int dir, const std::string& path, int staging, std::string& why) {
  // Onto a fresh name, never over what is there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = randomName(kKeptPrefix + std::to_string(::getpid()) + "-");
    if (name.empty()) {
      why = reason(errno);
      return "";
    }
    const int error = renameNoReplace(staging, kAsideName, dir, name);
    if (error == 0) return path + "/" + name;
    if (error != EEXIST) {
      why = reason(error);
      return "";
    }
  }
  why = reason(EEXIST);
  return "";
}

void mendStagingOfRunsGone(int dir, const std::string& path, std::vector<std::string>& notices) {
  std::vector<std::pair<std::string, std::string>> left;  // name, why
  for (const std::string& name : entriesAt(dir)) {
    std::optional<GoneStaging> s = openGoneStaging(dir, path, name);
    if (!s) continue;
    if (!s->notOwn.empty()) {
      left.emplace_back(name, s->notOwn);
      continue;
    }
    mendStaging(dir, path, *s, notices, left);
  }
  tellLeft(path, left, notices);
}

std::vector<std::string> rollBacksLeftUndone(const std::string& folder) {
  std::vector<std::string> left;
  const OpenFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return left;
  for (const std::string& name : entriesAt(dir.get())) {
    const std::optional<GoneStaging> s = openGoneStaging(dir.get(), folder, name);
    if (!s || !s->notOwn.empty() || !s->journal) continue;
    const MoveFolders at{dir.get(), s->staging.get(), s->aside.get()};
    for (std::string& phrase : leftUndone(at, *s->journal, folder, s->path, nullptr))
      left.push_back(std::move(phrase));
  }
  return left;
}

}  // namespace ot::track::detail
