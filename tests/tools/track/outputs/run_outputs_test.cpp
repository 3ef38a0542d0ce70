// What a run leaves behind: staged files moved into place only at the end,
// all or nothing; the earlier files of the set that an earlier run
// recorded and a run does not write again removed with it, and no other;
// one run at a time in a folder; checked text writes, and progress lines a
// log can hold.
#include "tools/track/outputs/run_outputs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/tools/track/support/file_size_limit.h"
#include "tests/tools/track/support/link_and_dot_dot.h"
#include "tests/tools/track/support/run_log.h"
#include "tests/tools/track/support/scratch.h"
#include "tools/track/track_io.h"
#include "tools/track/outputs/users_file.h"
#include "tools/track/truth_clip.h"

namespace {
std::string gRefusedRename;    // see RefusedRename
int gRenames = 0;              // renames counted since FailingRenames or a kill was set
int gFailingFrom = 0;          // see FailingRenames
int gKillAt = 0;               // the rename at which the process kills itself
std::string gKillAfterPlacing;  // a rename onto this path kills the process once made
// Seams between a run's look at an entry and its act on it: called before
// every rename (with its source's path) and every unlinkat (with its
// folder, name and flags) this test program makes, while set.
std::function<void(const std::string& from)> gBeforeRename;
std::function<void(int dir, const char* name, int flags)> gBeforeUnlinkat;

// The path that `name` relative to the folder open as `dir` stands for.
std::string pathAt(int dir, const char* name) {
  if (name[0] == '/' || dir == AT_FDCWD) return name;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n < 0 ? std::string(name) : std::string(target, std::size_t(n)) + "/" + name;
}

// What every rename of this test program meets before the system's: -1
// with errno set to fail it, else 0.
int beforeRename(const std::string& from) {
  if (gBeforeRename) gBeforeRename(from);
  if (gKillAt > 0 && ++gRenames == gKillAt) ::kill(::getpid(), SIGKILL);
  if (gFailingFrom > 0 && ++gRenames >= gFailingFrom) {
    errno = EIO;
    return -1;
  }
  if (!gRefusedRename.empty() && from.size() >= gRefusedRename.size() &&
      from.compare(from.size() - gRefusedRename.size(), gRefusedRename.size(), gRefusedRename) == 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

void afterRename(const std::string& to) {
  if (!gKillAfterPlacing.empty() && to == gKillAfterPlacing) ::kill(::getpid(), SIGKILL);
}
}  // namespace

// Every rename of this test program goes through here (std::rename and
// std::filesystem's call rename, the runs renameat): the system's, unless
// RefusedRename refuses it, FailingRenames fails it, or the process is to
// be killed at it.
extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename system = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (beforeRename(from) != 0) return -1;
  const int done = system(from, to);
  if (done == 0) afterRename(to);
  return done;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static const Renameat system = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  if (beforeRename(pathAt(fromDir, from)) != 0) return -1;
  const int done = system(fromDir, from, toDir, to);
  if (done == 0) afterRename(pathAt(toDir, to));
  return done;
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static const Unlinkat system = reinterpret_cast<Unlinkat>(dlsym(RTLD_NEXT, "unlinkat"));
  if (gBeforeUnlinkat) gBeforeUnlinkat(dir, name, flags);
  return system(dir, name, flags);
}

// Whether the system shows no /proc (see WithoutProc): every stat of a
// path under /proc fails as where none is mounted.
bool gNoProc = false;
// Called with the path of every folder this test program makes, once made.
std::function<void(const std::string& made)> gAfterMkdir;

extern "C" int stat(const char* path, struct stat* st) noexcept {
  using Stat = int (*)(const char*, struct stat*);
  static const Stat system = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
  if (gNoProc && std::strncmp(path, "/proc/", 6) == 0) {
    errno = ENOENT;
    return -1;
  }
  return system(path, st);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  using Mkdir = int (*)(const char*, mode_t);
  static const Mkdir system = reinterpret_cast<Mkdir>(dlsym(RTLD_NEXT, "mkdir"));
  const int done = system(path, mode);
  if (done == 0 && gAfterMkdir) gAfterMkdir(path);
  return done;
}

extern "C" int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  using Mkdirat = int (*)(int, const char*, mode_t);
  static const Mkdirat system = reinterpret_cast<Mkdirat>(dlsym(RTLD_NEXT, "mkdirat"));
  const int done = system(dir, name, mode);
  if (done == 0 && gAfterMkdir) gAfterMkdir(pathAt(dir, name));
  return done;
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const Renameat2 system = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  if (beforeRename(pathAt(fromDir, from)) != 0) return -1;
  const int done = system(fromDir, from, toDir, to, flags);
  if (done == 0) afterRename(pathAt(toDir, to));
  return done;
}

namespace ot::track {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string freshFolder(const std::string& name) {
  const std::string dir = scratch() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool isPicture(const std::string& name) { return name.rfind("pic_", 0) == 0; }

// While one lives, the system's rename fails (EPERM) for a source whose
// path ends with `suffix`: a way back that the system refuses.
struct RefusedRename {
  explicit RefusedRename(std::string suffix) { gRefusedRename = std::move(suffix); }
  ~RefusedRename() { gRefusedRename.clear(); }
};

// While one lives, every rename from the `first`-th on fails with EIO: a
// disk going bad in the middle of a commit.
struct FailingRenames {
  explicit FailingRenames(int first) {
    gRenames = 0;
    gFailingFrom = first;
  }
  ~FailingRenames() { gFailingFrom = 0; }
};

std::vector<std::string> keptFolders(const std::string& dir) {
  std::vector<std::string> kept;
  for (const std::string& name : names(dir))
    if (name.rfind(".corvanta-kept-", 0) == 0) kept.push_back(name);
  return kept;
}

// Sets the modification time of `path` to `reference`'s moved by `seconds`.
void setTimeFrom(const std::string& path, const std::string& reference, int seconds) {
  fs::last_write_time(path, fs::last_write_time(reference) + std::chrono::seconds(seconds));
}

// The status of a child process that runs `body` (waitpid's): exit 0
// when it returned, 1 when it threw; killed, say, by the signal that
// killed it. With `otherUser`, the child first becomes that user (user and
// group), and exits 2 when it cannot.
constexpr uid_t kNobody = 65534;
int statusOfChild(const std::function<void()>& body, std::optional<uid_t> otherUser = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (otherUser && (::setgroups(0, nullptr) != 0 ||
                      ::setresgid(gid_t(*otherUser), gid_t(*otherUser), gid_t(*otherUser)) != 0 ||
                      ::setresuid(*otherUser, *otherUser, *otherUser) != 0))
      ::_exit(2);
    try {
      body();
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) ADD_FAILURE() << "no child process";
  return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs `body` as another user (nobody), in a child: false when this
// process cannot take on another user (it is not root).
bool asAnotherUser(const std::function<void()>& body) {
  if (::geteuid() != 0) return false;
  const int status = statusOfChild(body, kNobody);
  if (exitedWith(status, 2)) return false;
  EXPECT_TRUE(exitedWith(status, 0)) << "the other user's part failed: " << status;
  return true;
}

// Runs `plant`, as another user when `otherUser`: false when this process
// cannot take on another user.
bool planted(bool otherUser, const std::function<void()>& plant) {
  if (otherUser) return asAnotherUser(plant);
  plant();
  return true;
}

std::ptrdiff_t stagingFolders(const std::string& dir) {
  const std::vector<std::string> all = names(dir);
  return std::count_if(all.begin(), all.end(), [](const std::string& name) {
    return name.rfind(".corvanta-partial-", 0) == 0;
  });
}

// A run that ends with `written` in the set of pic_ files of `dir`.
void commitRun(const std::string& dir, const std::vector<std::string>& written,
               const std::string& tag) {
  StagedFiles files;
  files.addSet(dir, isPicture);
  for (const std::string& name : written)
    writeFile(files.stage(dir + "/" + name), tag + " " + name);
  files.commit();
}

PolyMesh unitSquare() {
  PolyMesh square;
  square.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  square.faces = {{0, 1, 2, 3}};
  return square;
}

// A clip of the unit square seen face-on, moving away: `count` frames,
// frame i made by frame(i).
TruthClip squareClip(int count, const std::function<cv::Mat(int)>& frame) {
  TruthClip clip;
  clip.mesh = unitSquare();
  for (int i = 0; i < count; ++i) {
    Pose p;
    p.translation = {0.0, 0.0, 5.0 + 0.01 * i};
    clip.poses.push_back(p);
    clip.frames.push_back(frame(i));
  }
  const cv::Mat& f = clip.frames.front();
  clip.intrinsics = {100.0, 100.0, 0.5 * (f.cols - 1), 0.5 * (f.rows - 1)};
  return clip;
}

// A tiny clip of `frames` frames of the square, each a plain grey.
TruthClip tinyClip(int frames) {
  return squareClip(frames, [](int i) { return cv::Mat(24, 32, CV_8U, cv::Scalar(i)); });
}

std::string frameName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "frame%04d.png", i);
  return name;
}

// A run that ends moves its files into place and removes the set's files
// an earlier run wrote that it did not write; a run that does not end
// (discarded, or gone without a word) leaves every earlier file as it was, and nothing of its
// own once the next run has looked at the folder.
TEST(StagedFilesTest, OnlyARunThatEndsReplacesTheEarlierSet) {
  const std::string dir = freshFolder("staged_set");
  commitRun(dir, {"pic_1", "pic_2", "pic_3"}, "old");
  std::ofstream(dir + "/notes.txt") << "old notes.txt";
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_1"), "new pic_1");
    EXPECT_EQ(readAll(dir + "/pic_1"), "old pic_1");  // not before the end
    files.discard();
  }
  EXPECT_EQ(names(dir),
            (std::vector<std::string>{".corvanta-files", "notes.txt", "pic_1", "pic_2", "pic_3"}));
  EXPECT_EQ(readAll(dir + "/pic_1"), "old pic_1");
  {
    StagedFiles files;  // gone out of scope uncommitted: as discarded
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_2"), "new pic_2");
  }
  EXPECT_EQ(readAll(dir + "/pic_2"), "old pic_2");
  EXPECT_EQ(names(dir).size(), 5u);

  StagedFiles files;
  files.addSet(dir, isPicture);
  writeFile(files.stage(dir + "/pic_1"), "new pic_1");
  writeFile(files.stage(dir + "/pic_4"), "new pic_4");
  files.stage(dir + "/pic_2");  // staged, never written: not this run's
  files.commit();
  EXPECT_EQ(names(dir),
            (std::vector<std::string>{".corvanta-files", "notes.txt", "pic_1", "pic_4"}));
  EXPECT_EQ(readAll(dir + "/pic_1"), "new pic_1");
  EXPECT_EQ(readAll(dir + "/notes.txt"), "old notes.txt");
}

// What a run that ends removes of what was in its folder: only files an
// earlier run recorded as its own, of the set's kind, regular files in
// that folder; every other file there (and beside it) stays byte for byte.
TEST(StagedFilesTest, ACommitRemovesOnlyWhatAnEarlierRunRecorded) {
  const auto make = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::string header = "corvanta run files 1\n";
  struct Case {
    const char* name;
    // Makes the folder `dir` as the run finds it; `outside` is beside it.
    std::function<void(const std::string& dir, const std::string& outside)> before;
    std::vector<std::string> gone;  // of the files in `dir` before, those the run removes
    bool recorded = true;  // the run records its files (a record of another user's stays)
  };
  const Case cases[] = {
      {"the user's files, named like the set or not",
       [&](const std::string& dir, const std::string&) {
         for (const char* f : {"pic_1", "pic_2", "pic_3", "pic_999", "notes.txt"})
           make(dir + "/" + f, "user's");
       },
       {}},
      {"a longer earlier run's files, beside the user's",
       [&](const std::string& dir, const std::string&) {
         commitRun(dir, {"pic_1", "pic_2", "pic_3", "pic_4"}, "earlier");
         make(dir + "/pic_999", "user's");
         make(dir + "/notes.txt", "user's");
       },
       {"pic_2", "pic_3", "pic_4"}},
      {"an earlier run's files the user replaced by a link and a folder",
       [&](const std::string& dir, const std::string& outside) {
         commitRun(dir, {"pic_2", "pic_3", "pic_4"}, "earlier");
         make(outside + "/photo", "user's");
         fs::remove(dir + "/pic_2");
         fs::create_symlink(outside + "/photo", dir + "/pic_2");
         fs::remove(dir + "/pic_3");
         make(dir + "/pic_3/inside", "user's");
       },
       {"pic_4"}},
      {"a hostile record",
       [&](const std::string& dir, const std::string& outside) {
         make(outside + "/pic_x", "user's");
         make(dir + "/sub/pic_y", "user's");
         make(dir + "/pic_sub/pic_y", "user's");
         make(dir + "/notes.txt", "user's");
         make(dir + "/pic_dir/inside", "user's");
         make(dir + "/pic_5", "user's");
         fs::create_symlink(outside + "/pic_x", dir + "/pic_link");
         const std::string away = fs::path(outside).filename().string();
         const std::vector<std::string> lines = {"../" + away + "/pic_x",
                                                 outside + "/pic_x",
                                                 "sub/pic_y",
                                                 "pic_sub/pic_y",
                                                 "pic_sub/../../" + away + "/pic_x",
                                                 "notes.txt",
                                                 "pic_dir",
                                                 "pic_link",
                                                 ".corvanta-lock",
                                                 ".",
                                                 "..",
                                                 "",
                                                 std::string(300, 'p'),
                                                 "pic_5"};
         std::string record = header;
         for (const std::string& line : lines) record += line + "\n";
         make(dir + "/.corvanta-files", record);
       },
       {"pic_5"}},  // a plain name of the set, a regular file there: the record's to remove
      {"a record of another kind",
       [&](const std::string& dir, const std::string&) {
         make(dir + "/pic_2", "user's");
         make(dir + "/.corvanta-files", "pic_2\n");
       },
       {}},
      {"a record too long to be one",
       [&](const std::string& dir, const std::string&) {
         make(dir + "/pic_2", "user's");
         make(dir + "/.corvanta-files", header + "pic_2\n");
         fs::resize_file(dir + "/.corvanta-files", 40u << 20);
       },
       {}},
      {"a record that is a link",
       [&](const std::string& dir, const std::string& outside) {
         make(dir + "/pic_2", "user's");
         make(outside + "/record", header + "pic_2\n");
         fs::create_symlink(outside + "/record", dir + "/.corvanta-files");
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = freshFolder("staged_record");
    const std::string dir = root + "/run", outside = root + "/outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    c.before(dir, outside);
    const auto before = folderBytes(root);
    commitRun(dir, {"pic_1"}, "new");
    const auto after = folderBytes(root);
    for (const auto& [path, bytes] : before) {
      if (path == "run/pic_1" || path == "run/.corvanta-files") continue;
      const bool gone = std::find(c.gone.begin(), c.gone.end(), path.substr(4)) != c.gone.end();
      EXPECT_EQ(after.count(path), gone ? 0u : 1u) << path;
      if (!gone && after.count(path)) {
        EXPECT_EQ(after.at(path), bytes) << path;
      }
    }
    for (const auto& [path, bytes] : after)
      EXPECT_TRUE(before.count(path) || path == "run/pic_1" || path == "run/.corvanta-files")
          << path;
    EXPECT_EQ(readAll(dir + "/pic_1"), "new pic_1");
    if (!c.recorded) {
      EXPECT_TRUE(fs::is_symlink(dir + "/.corvanta-files"));
      continue;
    }
    const std::string record = readAll(dir + "/.corvanta-files");
    EXPECT_EQ(record.rfind("corvanta run files 2\n", 0), 0u) << record;
    EXPECT_NE(record.find(" pic_1\n"), std::string::npos) << record;
  }
}

// While a run writes into a folder, another is refused there before it
// touches anything (two opens of the lock file conflict even in one
// process), be it a set, a folder without one or the truth clip's writer;
// once the first run ends, the folder is free again.
TEST(StagedFilesTest, ASecondRunIntoAFolderIsRefusedWhileTheFirstWrites) {
  const std::string dir = freshFolder("staged_locked");
  commitRun(dir, {"pic_1", "pic_2"}, "earlier");
  StagedFiles first;
  first.addSet(dir, isPicture);
  writeFile(first.stage(dir + "/pic_1"), "first pic_1");
  const auto before = folderBytes(dir);
  const std::pair<const char*, std::function<void()>> seconds[] = {
      {"a set", [&] { StagedFiles().addSet(dir, isPicture); }},
      {"a folder without a set", [&] { StagedFiles().addFolder(dir); }},
      {"the same folder by another spelling",
       [&] { StagedFiles().addSet(dir + "/./", isPicture); }},
      {"the truth clip", [&] { writeTruthClip(tinyClip(1), dir); }},
  };
  for (const auto& [name, second] : seconds) {
    SCOPED_TRACE(name);
    try {
      second();
      ADD_FAILURE() << "a second run was let in";
    } catch (const InputError& e) {
      EXPECT_NE(
          std::string(e.what()).find("Another run is writing into " + fs::canonical(dir).string()),
          std::string::npos)
          << e.what();
    }
    EXPECT_EQ(folderBytes(dir), before);
  }
  first.commit();
  EXPECT_EQ(readAll(dir + "/pic_1"), "first pic_1");
  EXPECT_FALSE(fs::exists(dir + "/pic_2"));
  commitRun(dir, {"pic_3"}, "later");
  EXPECT_EQ(names(dir), (std::vector<std::string>{".corvanta-files", "pic_3"}));
}

// A run killed while it writes lets go of the folder's lock with its
// process; the next run finds every staging folder there but its own to
// be a run's gone, whatever process number it bears (a live one of this
// namespace, or of another), and removes it.
TEST(StagedFilesTest, StagingFoldersOfRunsGoneAreRemoved) {
  const std::string dir = freshFolder("staged_stale");
  commitRun(dir, {"pic_1"}, "earlier");
  // Ends without a word in the middle of its run, as a kill would.
  ASSERT_TRUE(exitedWith(statusOfChild([&] {
                           StagedFiles files;
                           files.addSet(dir, isPicture);
                           writeFile(files.stage(dir + "/pic_1"), "killed pic_1");
                           ::_exit(0);
                         }),
                         0));
  ASSERT_EQ(stagingFolders(dir), 1);
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    EXPECT_EQ(stagingFolders(dir), 1);  // its own
  }
  EXPECT_EQ(names(dir), (std::vector<std::string>{".corvanta-files", "pic_1"}));
  EXPECT_EQ(readAll(dir + "/pic_1"), "earlier pic_1");
}

// A move that fails half-way through a commit (a folder where a file of
// the set was) puts back what it had moved: the earlier set stays whole,
// byte for byte, and the error names the file and the reason.
TEST(StagedFilesTest, AFailedMoveLeavesTheEarlierSetWhole) {
  const std::string dir = freshFolder("staged_failed_move");
  commitRun(dir, {"pic_1", "pic_2", "pic_3", "pic_4"}, "earlier");
  std::ofstream(dir + "/notes.txt") << "the user's";
  fs::remove(dir + "/pic_3");
  fs::create_directories(dir + "/pic_3");
  std::ofstream(dir + "/pic_3/inside") << "the user's";
  const auto before = folderBytes(dir);
  const auto namesBefore = names(dir);
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    for (const char* name : {"pic_1", "pic_2", "pic_3"})
      writeFile(files.stage(dir + "/" + name), std::string("new ") + name);
    try {
      files.commit();
      ADD_FAILURE() << "a file was moved onto a folder";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(fs::canonical(dir).string() +
                                           "/pic_3: " + std::strerror(EEXIST)),
                std::string::npos)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("put back"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(folderBytes(dir), before);
  EXPECT_EQ(names(dir), namesBefore);
}

// A failed commit whose way back fails too (the earlier pic_1, set aside,
// cannot be renamed back: the system refuses it) keeps that file: it is
// moved out of the staging folder, which goes when the run ends, to a
// hidden folder beside it that no run removes, and the error says where.
TEST(StagedFilesTest, AnEarlierFileThatCannotBePutBackIsKeptAndNamed) {
  const std::string dir = freshFolder("staged_stuck_undo");
  commitRun(dir, {"pic_1", "pic_2"}, "earlier");
  fs::create_directories(dir + "/pic_3/inside");
  std::string message;
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    for (const char* name : {"pic_1", "pic_2", "pic_3"})
      writeFile(files.stage(dir + "/" + name), std::string("new ") + name);
    const RefusedRename refused("/.corvanta-earlier/pic_1");
    try {
      files.commit();
      ADD_FAILURE() << "a file was moved onto a folder";
    } catch (const OutputError& e) {
      message = e.what();
    }
  }
  EXPECT_NE(message.find("could not be put back as they were: " + fs::canonical(dir).string() +
                         "/pic_1"),
            std::string::npos)
      << message;
  std::vector<std::string> kept;
  for (const std::string& name : names(dir))
    if (name.rfind(".corvanta-kept-", 0) == 0) kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u) << message;
  EXPECT_NE(message.find(fs::canonical(dir).string() + "/" + kept[0]), std::string::npos) << message;
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
  EXPECT_EQ(readAll(dir + "/pic_2"), "earlier pic_2");
  // A later run removes nothing of it.
  commitRun(dir, {"pic_1"}, "later");
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
}

// A commit killed at any of its renames (a kill, a second Ctrl-C): the
// next run into the folder rolls it back as it takes the folder, before it
// removes anything, and the folder holds the earlier set byte for byte,
// with nothing of the dead run beside it. The commit replaces pic_1 and
// pic_2, writes pic_4 anew and removes pic_3, which the earlier run
// recorded; a commit not killed leaves the whole new set.
TEST(StagedFilesTest, ACommitKilledAtAnyRenameIsRolledBackByTheNextRun) {
  const std::string dir = freshFolder("staged_killed_commit");
  bool committed = false;
  for (int k = 1; k < 100; ++k) {
    SCOPED_TRACE("killed at rename " + std::to_string(k));
    fs::remove_all(dir);
    fs::create_directories(dir);
    commitRun(dir, {"pic_1", "pic_2", "pic_3"}, "earlier");
    std::ofstream(dir + "/notes.txt") << "the user's";
    const auto earlier = folderBytes(dir);
    const auto earlierNames = names(dir);
    const int status = statusOfChild([&] {
      StagedFiles files;
      files.addSet(dir, isPicture);
      for (const char* name : {"pic_1", "pic_2", "pic_4"})
        writeFile(files.stage(dir + "/" + name), std::string("new ") + name);
      gRenames = 0;
      gKillAt = k;
      files.commit();
    });
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      committed = true;
      EXPECT_EQ(names(dir), (std::vector<std::string>{".corvanta-files", "notes.txt", "pic_1",
                                                      "pic_2", "pic_4"}));
      EXPECT_EQ(readAll(dir + "/pic_1"), "new pic_1");
      EXPECT_EQ(readAll(dir + "/pic_4"), "new pic_4");
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> notices;
    {
      StagedFiles next;
      next.addSet(dir, isPicture);
      notices = next.takeNotices();
    }
    EXPECT_EQ(folderBytes(dir), earlier);
    EXPECT_EQ(names(dir), earlierNames);
    // Put back: said when the dead run had moved anything.
    EXPECT_EQ(notices.size(), k > 1 ? 1u : 0u);
  }
  // Killed at every rename the commit makes, up to one past the last.
  EXPECT_TRUE(committed) << "no commit ended within 100 renames";
}

// A staging folder that a run of an earlier version, killed in its commit,
// left with earlier files set aside in it (no journal to roll back from):
// the next run keeps them in a hidden folder beside, which no run removes,
// and says where.
TEST(StagedFilesTest, EarlierFilesSetAsideWithoutAJournalAreKept) {
  const std::string dir = freshFolder("staged_unjournalled");
  commitRun(dir, {"pic_1"}, "new");
  const std::string staging = dir + "/.corvanta-partial-1-abcdef";
  fs::create_directories(staging + "/.corvanta-earlier");
  std::ofstream(staging + "/.corvanta-earlier/pic_1") << "earlier pic_1";
  std::ofstream(staging + "/pic_2") << "new pic_2";
  std::vector<std::string> notices;
  {
    StagedFiles next;
    next.addSet(dir, isPicture);
    notices = next.takeNotices();
  }
  const std::vector<std::string> kept = keptFolders(dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
  // An earlier version's staging folder carries no mark: what it holds
  // besides stays with it, named.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find(fs::canonical(dir).string() + "/" + kept[0]), std::string::npos)
      << notices[0];
  EXPECT_NE(notices[1].find(fs::canonical(staging).string()), std::string::npos) << notices[1];
  EXPECT_EQ(readAll(staging + "/pic_2"), "new pic_2");
  commitRun(dir, {"pic_3"}, "later");
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
}

// A commit whose renames fail from the k-th on (a disk going bad under
// it), for every k: the commit fails; what it could not put back is named
// (EarlierFilesNotRestored), every earlier file is in its place or in the
// folder the message names, and none is removed, neither by this run nor
// by the next, which puts the earlier set back whole.
TEST(StagedFilesTest, AnUndoThatFailsLosesNoEarlierFile) {
  const std::string dir = freshFolder("staged_failing_undo");
  for (int k = 1; k < 100; ++k) {
    SCOPED_TRACE("renames fail from the " + std::to_string(k) + "th on");
    fs::remove_all(dir);
    fs::create_directories(dir);
    commitRun(dir, {"pic_1", "pic_2", "pic_3"}, "earlier");
    const auto earlier = folderBytes(dir);
    std::string message;
    bool failed = false, named = false;
    {
      StagedFiles files;
      files.addSet(dir, isPicture);
      for (const char* name : {"pic_1", "pic_2", "pic_4"})
        writeFile(files.stage(dir + "/" + name), std::string("new ") + name);
      const FailingRenames failing(k);
      try {
        files.commit();
      } catch (const EarlierFilesNotRestored& e) {
        failed = named = true;
        message = e.what();
      } catch (const OutputError& e) {
        failed = true;
        message = e.what();
      }
    }
    if (!failed) break;
    const auto after = folderBytes(dir);
    if (!named) {
      EXPECT_EQ(after, earlier) << message;
    }
    const std::string physical = fs::canonical(dir).string();
    for (const auto& [path, bytes] : earlier) {
      if (after.count(path) && after.at(path) == bytes) continue;
      const auto elsewhere = std::find_if(after.begin(), after.end(), [&](const auto& file) {
        const fs::path p(file.first);
        return file.second == bytes && p.filename() == fs::path(path).filename() &&
               message.find(physical + "/" + p.parent_path().string()) != std::string::npos;
      });
      EXPECT_NE(elsewhere, after.end()) << path << " is lost: " << message;
    }
    {
      StagedFiles next;
      next.addSet(dir, isPicture);
    }
    EXPECT_EQ(folderBytes(dir), earlier) << message;
    EXPECT_TRUE(keptFolders(dir).empty()) << message;
  }
}

// A file the user saved under a name the earlier run recorded (over it, or
// in its place) is the user's: a later run that does not write the name
// again removes only a recorded file that is still the one written. A
// record of an earlier version names no identity: there a file modified
// after the record was written is the user's.
TEST(StagedFilesTest, AFileSavedUnderARecordedNameStays) {
  const auto namesOnly = [](const std::string& dir, int fileSecondsAfterRecord) {
    const std::string record = dir + "/.corvanta-files";
    std::ofstream(record, std::ios::trunc) << "corvanta run files 1\npic_1\npic_2\n";
    setTimeFrom(dir + "/pic_2", record, fileSecondsAfterRecord);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> touch;
    bool gone;
  };
  const Case cases[] = {
      {"as written", [](const std::string&) {}, true},
      {"saved over with other bytes",
       [](const std::string& dir) { std::ofstream(dir + "/pic_2") << "the user's pic_2"; }, false},
      {"changed in place, its size kept",
       [](const std::string& dir) {
         std::fstream(dir + "/pic_2", std::ios::in | std::ios::out) << "EARLIER";
         setTimeFrom(dir + "/pic_2", dir + "/pic_2", 1);
       },
       false},
      {"replaced by a file of the same size and time",
       [](const std::string& dir) {
         std::ofstream(dir + "/user") << "earlier pic_X";
         setTimeFrom(dir + "/user", dir + "/pic_2", 0);
         fs::rename(dir + "/user", dir + "/pic_2");
       },
       false},
      {"a record without identities, the file older",
       [&](const std::string& dir) { namesOnly(dir, -1); }, true},
      {"a record without identities, the file modified after it",
       [&](const std::string& dir) { namesOnly(dir, 10); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = freshFolder("staged_users_save");
    commitRun(dir, {"pic_1", "pic_2"}, "earlier");
    c.touch(dir);
    const std::string before = readAll(dir + "/pic_2");
    commitRun(dir, {"pic_1"}, "later");
    ASSERT_EQ(fs::exists(dir + "/pic_2"), !c.gone);
    if (!c.gone) {
      EXPECT_EQ(readAll(dir + "/pic_2"), before);
    }
    EXPECT_EQ(readAll(dir + "/pic_1"), "later pic_1");
    // What stays is no longer on record: a later run removes it neither.
    commitRun(dir, {"pic_3"}, "last");
    EXPECT_EQ(fs::exists(dir + "/pic_2"), !c.gone);
  }
}

// A folder that other users may write into (mode 0777), as a group's or a
// shared scratch folder is.
std::string sharedFolder(const std::string& name) {
  const std::string dir = freshFolder(name);
  fs::permissions(dir, fs::perms::all);
  return fs::canonical(dir).string();
}

std::string inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "0";
}

// "<inode> <size> <mtime ns>" of the file at `path`, as `stat` shows anyone.
std::string identityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "0 0 0";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// The notices of a run that takes `dir` for the set of pic_ files and
// ends there.
std::vector<std::string> noticesOfARun(const std::string& dir) {
  StagedFiles files;
  files.addSet(dir, isPicture);
  return files.takeNotices();
}

bool anyNames(const std::vector<std::string>& notices, const std::string& text) {
  return std::any_of(notices.begin(), notices.end(),
                     [&](const std::string& n) { return n.find(text) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& notices) {
  std::string text;
  for (const std::string& n : notices) text += n + "\n";
  return text;
}

// Entries named like a run's staging folder that are not the user's runs'
// own (another user's in a shared folder, one the user's but writable by
// others, a link) are left as they are, and named: a journal in them that
// says the user's file is a run's ("place <its inode> thesis.txt", the
// inode shown to anyone) moves nothing. The cases planted by the user
// (`byAnotherUser` false), or those another user plants.
void plantedStagingFoldersStay(bool byAnotherUser) {
  struct Case {
    const char* name;
    bool otherUser;  // planted by another user
    // Plants the staging folder `staging` whose journal names `file`.
    std::function<void(const std::string& staging, const std::string& file)> plant;
  };
  const auto journals = [](const std::string& staging, const std::string& file) {
    std::ofstream(staging + "/.corvanta-commit")
        << "corvanta commit 1\nplace " << inodeOf(file) << " thesis.txt\nend\n";
  };
  const Case cases[] = {
      {"another user's, an earlier version's journal", true,
       [&](const std::string& staging, const std::string& file) {
         fs::create_directory(staging);
         journals(staging, file);
       }},
      {"another user's, a journal with identities", true,
       [&](const std::string& staging, const std::string& file) {
         fs::create_directory(staging);
         std::ofstream(staging + "/.corvanta-commit")
             << "corvanta commit 2\nplace " << identityOf(file) << " thesis.txt\nend\n";
       }},
      {"the user's, writable by others", false,
       [&](const std::string& staging, const std::string& file) {
         fs::create_directory(staging);
         journals(staging, file);
         fs::permissions(staging, fs::perms::all);
       }},
      {"the user's, its journal writable by others", false,
       [&](const std::string& staging, const std::string& file) {
         fs::create_directory(staging);
         fs::permissions(staging, fs::perms::owner_all);
         journals(staging, file);
         fs::permissions(staging + "/.corvanta-commit", fs::perms::all);
       }},
      {"a link to a folder elsewhere", false,
       [&](const std::string& staging, const std::string& file) {
         const std::string elsewhere = fs::path(staging).parent_path().parent_path().string() + "/elsewhere";
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         journals(elsewhere, file);
         fs::create_directory_symlink(elsewhere, staging);
       }},
  };
  for (const Case& c : cases) {
    if (c.otherUser != byAnotherUser) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch() + "/elsewhere");
    const std::string dir = sharedFolder("staged_planted");
    const std::string thesis = dir + "/thesis.txt", staging = dir + "/.corvanta-partial-1-planted";
    std::ofstream(thesis) << "the user's thesis";
    if (!planted(c.otherUser, [&] { c.plant(staging, thesis); })) {
      ADD_FAILURE() << "not planted";
      continue;
    }
    const auto before = folderBytes(dir);
    const std::vector<std::string> notices = noticesOfARun(dir);
    EXPECT_EQ(readAll(thesis), "the user's thesis");
    EXPECT_EQ(folderBytes(dir), before);
    EXPECT_TRUE(fs::exists(fs::symlink_status(staging)));
    EXPECT_TRUE(anyNames(notices, staging + " is named like a run's staging folder")) << joined(notices);
    EXPECT_FALSE(anyNames(notices, "put back")) << joined(notices);
  }
}

TEST(StagedFilesTest, StagingFoldersNotTheUsersRunsOwnAreLeftAsTheyAre) {
  plantedStagingFoldersStay(false);
}

// Playing another user needs root.
TEST(StagedFilesTest, StagingFoldersOfAnotherUserAreLeftAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to plant a staging folder as";
  plantedStagingFoldersStay(true);
}

// A roll-back follows no link: a staging folder whose folder of earlier
// files is a link to the user's private folder (mode 0700) does not move
// the private file out into the shared folder ("aside" lines), nor delete
// it then ("place" lines). Planted by another user, and, as a second line
// of defence, in a staging folder of the user's own.
void expectNoRollBackThroughALink(bool otherUser) {
  {
    const std::string dir = sharedFolder("staged_linked_aside");
    const std::string privateDir = scratch() + "/private";
    fs::remove_all(privateDir);
    fs::create_directory(privateDir);
    fs::permissions(privateDir, fs::perms::owner_all);
    std::ofstream(privateDir + "/diary.txt") << "the user's diary";
    const std::string inode = inodeOf(privateDir + "/diary.txt");
    const std::string staging = dir + "/.corvanta-partial-1-linked";
    const auto plant = [&] {
      fs::create_directory(staging);
      fs::permissions(staging, fs::perms::owner_all);
      fs::create_directory_symlink(privateDir, staging + "/.corvanta-earlier");
      std::ofstream(staging + "/.corvanta-commit")
          << "corvanta commit 1\nplace " << inode << " diary.txt\naside " << inode
          << " diary.txt\nend\n";
    };
    ASSERT_TRUE(planted(otherUser, plant));
    const std::vector<std::string> notices = noticesOfARun(dir);
    EXPECT_EQ(readAll(privateDir + "/diary.txt"), "the user's diary");
    EXPECT_FALSE(fs::exists(dir + "/diary.txt"));
    EXPECT_TRUE(fs::is_symlink(staging + "/.corvanta-earlier"));
    EXPECT_TRUE(anyNames(notices, staging)) << joined(notices);
    EXPECT_FALSE(anyNames(notices, "put back")) << joined(notices);
  }
}

TEST(StagedFilesTest, ARollBackFollowsNoLinkOutOfTheFolder) { expectNoRollBackThroughALink(false); }

// Playing another user needs root.
TEST(StagedFilesTest, ARollBackFollowsNoLinkAnotherUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to plant a staging folder as";
  expectNoRollBackThroughALink(true);
}

// A record that is not the user's runs' own (another user's in a shared
// folder, or the user's but writable by others) removes nothing: replaced
// by one that lists the user's own pic_999 with its inode, size and time
// (what `stat` shows anyone), the next run leaves the file, leaves the
// record as it is and says so.
void expectAForeignRecordRemovesNothing(bool otherUser) {
  {
    const std::string dir = sharedFolder("staged_planted_record");
    commitRun(dir, {"pic_1", "pic_2"}, "earlier");
    std::ofstream(dir + "/pic_999") << "the user's";
    const std::string record = dir + "/.corvanta-files";
    const std::string text = "corvanta run files 2\n" + identityOf(dir + "/pic_999") + " pic_999\n";
    const auto plant = [&] {
      fs::remove(record);
      std::ofstream(record) << text;
      if (!otherUser) fs::permissions(record, fs::perms::all);
    };
    ASSERT_TRUE(planted(otherUser, plant));
    std::vector<std::string> notices;
    {
      StagedFiles files;
      files.addSet(dir, isPicture);
      notices = files.takeNotices();
      writeFile(files.stage(dir + "/pic_1"), "later pic_1");
      files.commit();
    }
    EXPECT_EQ(readAll(dir + "/pic_999"), "the user's");
    EXPECT_EQ(readAll(dir + "/pic_2"), "earlier pic_2");  // not on the record read
    EXPECT_EQ(readAll(dir + "/pic_1"), "later pic_1");
    EXPECT_EQ(readAll(record), text);
    EXPECT_TRUE(anyNames(notices, record + " is ")) << joined(notices);
  }
}

// The user's, writable by others.
TEST(StagedFilesTest, ARecordNotTheUsersRunsOwnRemovesNothing) {
  expectAForeignRecordRemovesNothing(false);
}

// Playing another user needs root.
TEST(StagedFilesTest, ARecordOfAnotherUserRemovesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to write a record as";
  expectAForeignRecordRemovesNothing(true);
}

// A folder named like a staging folder that no run made (the user's own
// folder, or a kept folder of earlier files, that another user in a shared
// folder renamed so; owned by the user and writable by no one else, like
// a run's) is not a run's: it stays with all it holds, and the run names it.
TEST(StagedFilesTest, AFolderNamedLikeAStagingFolderThatNoRunMadeStays) {
  const std::pair<const char*, std::function<void(const std::string& folder)>> cases[] = {
      {"the user's renders",
       [](const std::string& folder) {
         fs::create_directories(folder + "/shots");
         std::ofstream(folder + "/render.exr") << "the user's render";
         std::ofstream(folder + "/shots/a.png") << "the user's shot";
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
       }},
      {"a kept folder of earlier files",
       [](const std::string& folder) {
         fs::create_directories(folder);
         std::ofstream(folder + "/pic_1") << "earlier pic_1";
         fs::permissions(folder, fs::perms::owner_all);
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const std::string dir = fs::canonical(freshFolder("staged_not_made")).string();
    const std::string folder = dir + "/.corvanta-partial-1-x";
    make(folder);
    const auto before = folderBytes(folder);
    const std::vector<std::string> notices = noticesOfARun(dir);
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folderBytes(folder), before);
    EXPECT_TRUE(anyNames(notices, folder)) << joined(notices);
  }
}

// Twenty thousand entries named like staging folders that are none of the
// user's runs' are named in one notice: how many, and the first few, the
// user's own folder among them first.
TEST(StagedFilesTest, ManyForeignStagingFoldersAreOneNotice) {
  const std::string dir = fs::canonical(freshFolder("staged_many_planted")).string();
  for (int i = 0; i < 20000; ++i)
    fs::create_directory_symlink("/", dir + "/.corvanta-partial-1-" + std::to_string(i));
  const std::string renders = dir + "/.corvanta-partial-2-renders";
  fs::create_directory(renders);
  fs::permissions(renders, fs::perms::owner_all);
  const std::vector<std::string> notices = noticesOfARun(dir);
  ASSERT_EQ(notices.size(), 1u) << notices.size();
  EXPECT_NE(notices[0].find("20001 entries in " + dir), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("left as they are: " + renders + " ("), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("19998 more"), std::string::npos) << notices[0];
  EXPECT_LT(notices[0].size(), 1000u);
}

// The one staging folder in `dir`, by its path.
std::string stagingIn(const std::string& dir) {
  for (const std::string& name : names(dir))
    if (name.rfind(".corvanta-partial-", 0) == 0) return dir + "/" + name;
  return "";
}

// Another user who moves a run's staging folder away in a shared folder
// and puts their own in its place, holding links at the output names,
// gets nothing written through them (the run writes into the folder it
// made, by its handle) and nothing committed: the run fails as an output
// error, the earlier files stay, and the other user's folder is not removed.
TEST(StagedFilesTest, AStagingFolderReplacedWhileTheRunWritesCommitsNothing) {
  const std::string dir = sharedFolder("staged_replaced");
  const std::string secret = freshFolder("staged_replaced_private") + "/secret.txt";
  std::ofstream(secret) << "the user's secret";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  commitRun(dir, {"pic_1", "pic_2"}, "earlier");
  const auto earlier = folderBytes(dir);
  StagedFiles files;
  files.addSet(dir, isPicture);
  const std::string path = files.stage(dir + "/pic_1");
  const std::string staging = stagingIn(dir);
  if (!asAnotherUser([&] {
        fs::rename(staging, dir + "/moved");
        fs::create_directory(staging);
        fs::permissions(staging, fs::perms::all);
        fs::create_symlink(secret, staging + "/pic_1");
      }))
    GTEST_SKIP() << "not root: no other user to replace the staging folder as";
  writeFile(path, "new pic_1");
  EXPECT_EQ(readAll(secret), "the user's secret");
  try {
    files.commit();
    ADD_FAILURE() << "committed from a folder another user put there";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find(staging + " was moved or replaced"), std::string::npos)
        << e.what();
  }
  files.discard();
  EXPECT_EQ(readAll(secret), "the user's secret");
  EXPECT_EQ(readAll(dir + "/pic_1"), "earlier pic_1");
  EXPECT_EQ(readAll(dir + "/pic_2"), "earlier pic_2");
  EXPECT_TRUE(fs::is_symlink(staging + "/pic_1"));  // the other user's folder stays
  for (const auto& [file, bytes] : earlier) EXPECT_EQ(folderBytes(dir).at(file), bytes) << file;
}

// The output folder moved away while the run writes and a link put in its
// place: the run's later files, its commit and its record go into the
// folder it opened, never where the link leads.
TEST(StagedFilesTest, AnOutputFolderReplacedByALinkKeepsTheRunInTheFolderItOpened) {
  const std::string dir = fs::canonical(freshFolder("staged_swapped_out")).string();
  const std::string elsewhere = fs::canonical(freshFolder("staged_swapped_elsewhere")).string();
  std::ofstream(elsewhere + "/pic_2") << "the user's other pic_2";
  commitRun(dir, {"pic_1"}, "earlier");
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_1"), "new pic_1");
    fs::rename(dir, dir + "-moved");
    fs::create_directory_symlink(elsewhere, dir);
    writeFile(files.stage(dir + "/pic_2"), "new pic_2");
    files.commit();
  }
  EXPECT_EQ(names(elsewhere), std::vector<std::string>{"pic_2"});
  EXPECT_EQ(readAll(elsewhere + "/pic_2"), "the user's other pic_2");
  EXPECT_EQ(readAll(dir + "-moved/pic_1"), "new pic_1");
  EXPECT_EQ(readAll(dir + "-moved/pic_2"), "new pic_2");
}

// A folder swapped in (RENAME_EXCHANGE) for the run's staging folder just
// before the run removes it, after its look: the run removes nothing of
// that folder.
TEST(StagedFilesTest, AFolderSwappedInForTheStagingFolderAsItGoesStays) {
  const std::string dir = fs::canonical(freshFolder("staged_swapped_in")).string();
  const std::string victim = dir + "/thesis";
  fs::create_directory(victim);
  std::ofstream(victim + "/thesis.txt") << "the user's thesis";
  StagedFiles files;
  files.addSet(dir, isPicture);
  writeFile(files.stage(dir + "/pic_1"), "new pic_1");
  const std::string staging = stagingIn(dir);
  const std::string stagingName = fs::path(staging).filename().string();
  bool swapped = false;
  gBeforeUnlinkat = [&](int, const char* name, int) {
    if (swapped || stagingName != name) return;
    swapped = true;
    ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, victim.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };
  files.discard();
  gBeforeUnlinkat = nullptr;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(readAll(staging + "/thesis.txt"), "the user's thesis");
}

// A run killed in its commit just after it placed `placed` in `dir`,
// replacing pic_1 and pic_2 of the earlier run by its own.
void killAfterPlacing(const std::string& dir, const std::string& placed) {
  const int status = statusOfChild([&] {
    StagedFiles files;
    files.addSet(dir, isPicture);
    for (const char* name : {"pic_1", "pic_2"})
      writeFile(files.stage(dir + "/" + name), std::string("killed ") + name);
    gKillAfterPlacing = fs::canonical(dir).string() + "/" + placed;
    files.commit();
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(stagingFolders(dir), 1);
}

// The journal of the one staging folder in `dir`, as an earlier version
// wrote it: "aside|place <inode> <name>", no size or time.
void journalAsAnEarlierVersion(const std::string& dir) {
  for (const std::string& name : names(dir)) {
    if (name.rfind(".corvanta-partial-", 0) != 0) continue;
    const std::string path = dir + "/" + name + "/.corvanta-commit";
    std::istringstream lines(readAll(path));
    std::string line, text = "corvanta commit 1\n";
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind, inode, size, time, file;
      if (words >> kind >> inode >> size >> time >> file)
        text += kind + " " + inode + " " + file + "\n";
      else
        text += line + "\n";
    }
    const auto time = fs::last_write_time(path);
    std::ofstream(path, std::ios::trunc) << text;
    fs::last_write_time(path, time);
  }
}

// After a commit killed among its renames, the file it placed is rolled
// back only while it is still the one it placed: the user who edits it in
// place (its inode kept) or saves their own under its name (the system may
// hand the freed inode out again) keeps that file, and the earlier one is
// kept beside, named. An earlier version's journal names the inode alone:
// there a file modified after the journal is the user's.
TEST(StagedFilesTest, ARollBackMovesOnlyTheFileTheKilledRunPlaced) {
  const std::pair<const char*, std::function<void(const std::string& dir)>> cases[] = {
      {"edited in place",
       [](const std::string& dir) {
         std::fstream(dir + "/pic_1", std::ios::in | std::ios::out) << "the user's edit";
       }},
      {"deleted and saved anew",
       [](const std::string& dir) {
         fs::remove(dir + "/pic_1");
         std::ofstream(dir + "/pic_1") << "the user's edit";
       }},
      {"edited in place, an earlier version's journal",
       [](const std::string& dir) {
         journalAsAnEarlierVersion(dir);
         std::fstream(dir + "/pic_1", std::ios::in | std::ios::out) << "the user's edit";
         setTimeFrom(dir + "/pic_1", dir + "/pic_1", 10);
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    const std::string dir = fs::canonical(freshFolder("staged_edited_after_kill")).string();
    commitRun(dir, {"pic_1", "pic_2"}, "earlier");
    killAfterPlacing(dir, "pic_1");
    ASSERT_EQ(readAll(dir + "/pic_1"), "killed pic_1");
    edit(dir);
    const std::string edited = readAll(dir + "/pic_1");
    const std::vector<std::string> notices = noticesOfARun(dir);
    EXPECT_EQ(readAll(dir + "/pic_1"), edited);
    EXPECT_EQ(readAll(dir + "/pic_2"), "earlier pic_2");
    const std::vector<std::string> kept = keptFolders(dir);
    ASSERT_EQ(kept.size(), 1u) << joined(notices);
    EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
    EXPECT_TRUE(anyNames(notices, dir + "/pic_1")) << joined(notices);
    EXPECT_TRUE(anyNames(notices, dir + "/" + kept[0])) << joined(notices);
    EXPECT_FALSE(anyNames(notices, "as they were")) << joined(notices);
    EXPECT_EQ(stagingFolders(dir), 0);
    // The user's file is on no record: a later run leaves it too.
    commitRun(dir, {"pic_3"}, "later");
    EXPECT_EQ(readAll(dir + "/pic_1"), edited);
  }
}

// A file the user saves at a name in the instant between the roll-back's
// look and its move of the earlier file back there stays: the move never
// replaces it, and the earlier file is kept beside, named.
TEST(StagedFilesTest, ARollBackNeverReplacesAFileSavedDuringIt) {
  const std::string dir = fs::canonical(freshFolder("staged_saved_during_roll_back")).string();
  commitRun(dir, {"pic_1", "pic_2"}, "earlier");
  killAfterPlacing(dir, "pic_1");
  gBeforeRename = [&](const std::string& from) {
    const std::string aside = "/.corvanta-earlier/pic_1";
    if (from.size() > aside.size() && from.compare(from.size() - aside.size(), aside.size(), aside) == 0)
      std::ofstream(dir + "/pic_1") << "the user's save";
  };
  const std::vector<std::string> notices = noticesOfARun(dir);
  gBeforeRename = nullptr;
  EXPECT_EQ(readAll(dir + "/pic_1"), "the user's save");
  EXPECT_EQ(readAll(dir + "/pic_2"), "earlier pic_2");
  const std::vector<std::string> kept = keptFolders(dir);
  ASSERT_EQ(kept.size(), 1u) << joined(notices);
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_1"), "earlier pic_1");
  EXPECT_TRUE(anyNames(notices, dir + "/" + kept[0])) << joined(notices);
  EXPECT_FALSE(anyNames(notices, "as they were")) << joined(notices);
}

// A file the user saves under a name in the instant between the commit's
// look at the earlier file there and its move aside is not removed with
// the earlier files: it is kept beside, and the run names it.
TEST(StagedFilesTest, AFileSavedAsTheCommitSetsItAsideIsKept) {
  const std::string dir = fs::canonical(freshFolder("staged_saved_during_commit")).string();
  commitRun(dir, {"pic_1", "pic_2"}, "earlier");
  StagedFiles files;
  files.addSet(dir, isPicture);
  writeFile(files.stage(dir + "/pic_1"), "new pic_1");
  gBeforeRename = [&](const std::string& from) {
    if (from != dir + "/pic_2") return;
    fs::remove(from);
    std::ofstream(from) << "the user's save";
  };
  files.commit();
  gBeforeRename = nullptr;
  const std::vector<std::string> notices = files.takeNotices();
  const std::vector<std::string> kept = keptFolders(dir);
  ASSERT_EQ(kept.size(), 1u) << joined(notices);
  EXPECT_EQ(readAll(dir + "/" + kept[0] + "/pic_2"), "the user's save");
  EXPECT_TRUE(anyNames(notices, dir + "/pic_2")) << joined(notices);
  EXPECT_TRUE(anyNames(notices, dir + "/" + kept[0])) << joined(notices);
  EXPECT_EQ(readAll(dir + "/pic_1"), "new pic_1");
  EXPECT_EQ(stagingFolders(dir), 0);
}

// While one lives, `path` (a file) is immutable: no rename or unlink of it
// succeeds, root's neither. Holds false when the file system refuses.
struct Immutable {
  explicit Immutable(std::string p) : path(std::move(p)) { held = set(FS_IMMUTABLE_FL); }
  ~Immutable() {
    if (held) set(0);
  }
  bool set(int flags) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int now = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                      (now = (now & ~FS_IMMUTABLE_FL) | flags, ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
    if (fd >= 0) ::close(fd);
    return done;
  }
  std::string path;
  bool held = false;
};

// A roll-back whose move back the system refuses (the killed run's file
// made immutable, a disk failing) says so: which file could not be put
// back and where the earlier one is, never that the earlier files are put
// back; a run stopped then says the folder is not as it was. The staging
// folder stays, and the next run, the fault gone, puts everything back.
TEST(StagedFilesTest, ARollBackMoveTheSystemRefusesIsReported) {
  bool skipped = false;
  for (const std::string name : {"immutable", "refused by the system"}) {
    SCOPED_TRACE(name);
    const std::string dir = fs::canonical(freshFolder("staged_refused_roll_back")).string();
    commitRun(dir, {"pic_1", "pic_2"}, "earlier");
    const auto earlier = folderBytes(dir);
    killAfterPlacing(dir, "pic_1");
    std::vector<std::string> notices;
    std::string stopped;
    {
      std::optional<Immutable> immutable;
      std::optional<RefusedRename> refused;
      if (name == "immutable") {
        immutable.emplace(dir + "/pic_1");
        if (!immutable->held) {
          skipped = true;
          continue;
        }
      } else {
        refused.emplace(dir + "/pic_1");
      }
      notices = noticesOfARun(dir);
      stopped = interruptedText(dir);
    }
    EXPECT_EQ(readAll(dir + "/pic_1"), "killed pic_1");
    EXPECT_EQ(stagingFolders(dir), 1);
    EXPECT_FALSE(anyNames(notices, "as they were")) << joined(notices);
    EXPECT_TRUE(anyNames(notices, dir + "/pic_1 is still the unfinished run's file")) << joined(notices);
    EXPECT_TRUE(anyNames(notices, "/.corvanta-earlier/pic_1")) << joined(notices);
    EXPECT_EQ(stopped.find("untouched"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(dir + "/pic_1 is still the unfinished run's file"), std::string::npos)
        << stopped;
    EXPECT_NE(stopped.find("/.corvanta-earlier/pic_1"), std::string::npos) << stopped;
    // The fault gone, the next run puts every earlier file back.
    const std::vector<std::string> later = noticesOfARun(dir);
    EXPECT_EQ(folderBytes(dir), earlier) << joined(later);
    EXPECT_EQ(stagingFolders(dir), 0);
    EXPECT_TRUE(keptFolders(dir).empty());
    EXPECT_EQ(interruptedText(dir), "interrupted: the earlier results in " + dir + " are untouched");
  }
  if (skipped) GTEST_SKIP() << "the file system here makes no file immutable";
}

// The lock is held on the folder itself: a lock file the user removes or
// replaces while a run writes lets no second run in, which would remove
// the first one's staging folder as a run's gone.
TEST(StagedFilesTest, ALockFileRemovedOrReplacedStillKeepsASecondRunOut) {
  const std::pair<const char*, std::function<void(const std::string&)>> tamperings[] = {
      {"removed", [](const std::string& lock) { fs::remove(lock); }},
      {"replaced by a new file",
       [](const std::string& lock) {
         fs::remove(lock);
         std::ofstream(lock) << "";
       }},
  };
  for (const auto& [name, tamper] : tamperings) {
    SCOPED_TRACE(name);
    const std::string dir = freshFolder("staged_lock_removed");
    commitRun(dir, {"pic_1", "pic_2"}, "earlier");
    StagedFiles first;
    first.addSet(dir, isPicture);
    writeFile(first.stage(dir + "/pic_1"), "first pic_1");
    tamper(dir + "/.corvanta-lock");
    try {
      StagedFiles().addSet(dir, isPicture);
      ADD_FAILURE() << "a second run was let in";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("Another run is writing into"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(stagingFolders(dir), 1);
    first.commit();
    EXPECT_EQ(readAll(dir + "/pic_1"), "first pic_1");
    EXPECT_FALSE(fs::exists(dir + "/pic_2"));
  }
}

// A lock file that is no file (a folder, a symbolic link) is refused
// before any work, naming it, and left as it is.
TEST(StagedFilesTest, ALockFileThatIsNoFileIsRefusedNamingIt) {
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"a folder", [](const std::string& lock) { fs::create_directory(lock); }},
      {"a symbolic link",
       [](const std::string& lock) { fs::create_symlink(scratch() + "/elsewhere", lock); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const std::string dir = freshFolder("staged_lock_no_file");
    std::ofstream(dir + "/notes.txt") << "the user's";
    make(dir + "/.corvanta-lock");
    const auto before = names(dir);
    try {
      StagedFiles().addSet(dir, isPicture);
      ADD_FAILURE() << "taken";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(fs::canonical(dir).string() + "/.corvanta-lock"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(names(dir), before);
  }
}

// A folder the system cannot look at (a link loop on its way, a name too
// long, a file on its way, a parent one may not search) is bad input,
// refused naming it, by outputFolder and by a run taking it: never another
// kind of exception.
TEST(StagedFilesTest, AFolderThatCannotBeLookedAtIsBadInput) {
  const std::string root = freshFolder("staged_unreachable");
  fs::create_symlink("loop", root + "/loop");
  std::ofstream(root + "/a_file") << "the user's";
  fs::create_directories(root + "/shut");
  std::vector<std::pair<const char*, std::string>> cases = {
      {"a link loop", root + "/loop/out"},
      {"a name too long", root + "/" + std::string(300, 'n') + "/out"},
      {"a file on its way", root + "/a_file/out"},
  };
  if (::geteuid() != 0) {
    fs::permissions(root + "/shut", fs::perms::none);
    cases.emplace_back("a parent one may not search", root + "/shut/out");
  }
  const auto before = names(root);
  for (const auto& [name, folder] : cases) {
    SCOPED_TRACE(name);
    const std::pair<const char*, std::function<void()>> takers[] = {
        {"outputFolder", [&] { outputFolder(folder); }},
        {"a set", [&] { StagedFiles().addSet(folder, isPicture); }},
        {"a folder without a set", [&] { StagedFiles().addFolder(folder); }},
    };
    for (const auto& [taker, take] : takers) {
      SCOPED_TRACE(taker);
      try {
        take();
        ADD_FAILURE() << "taken";
      } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("/out"), std::string::npos) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not bad input: " << e.what();
      }
    }
  }
  fs::permissions(root + "/shut", fs::perms::owner_all);
  EXPECT_EQ(names(root), before);
}

// A run that keeps nothing (refused for bad input once it took its
// folders, stopped, failed) leaves no folder it made; naming the output
// folder makes none, and a folder the user put a file in stays.
TEST(StagedFilesTest, ARunThatKeepsNothingLeavesNoFolderItMade) {
  const std::string root = freshFolder("staged_made_folders");
  EXPECT_EQ(outputFolder(root + "/a/b"), fs::canonical(root).string() + "/a/b");
  EXPECT_FALSE(fs::exists(root + "/a"));
  {
    StagedFiles files;
    files.addSet(root + "/a/b", isPicture);
    files.addFolder(root + "/c");
    EXPECT_TRUE(fs::is_directory(root + "/a/b"));
    writeFile(files.stage(root + "/a/b/pic_1"), "pic_1");
    std::ofstream(root + "/c/notes.txt") << "the user's";
  }
  EXPECT_EQ(names(root), (std::vector<std::string>{"c"}));
  EXPECT_EQ(names(root + "/c"), (std::vector<std::string>{"notes.txt"}));
  commitRun(root + "/d/e", {"pic_1"}, "kept");
  EXPECT_EQ(readAll(root + "/d/e/pic_1"), "kept pic_1");
}

// While one lives, the system shows no /proc (a chroot, a container
// without it).
struct WithoutProc {
  WithoutProc() { gNoProc = true; }
  ~WithoutProc() { gNoProc = false; }
};

// Where the system shows no /proc/self/fd, nothing is written by a path
// through the staging folder's name, which another account could have
// swapped for a link: a run is refused before any work, saying why, and
// leaves the folder as it was; a file opened to be read gives no path to
// read it by (never its own name, which could be a FIFO by then).
TEST(StagedFilesTest, WithoutProcARunIsRefusedAtTheStartSayingWhy) {
  const std::string dir = freshFolder("staged_no_proc");
  commitRun(dir, {"pic_1"}, "earlier");
  const auto before = folderBytes(dir);
  std::ofstream(dir + "/notes.txt") << "the user's notes";
  const UsersFile notes(dir + "/notes.txt", true);
  ASSERT_EQ(notes.why(), "");
  EXPECT_EQ(notes.readPath().rfind("/proc/self/fd/", 0), 0u) << notes.readPath();
  WithoutProc noProc;
  EXPECT_EQ(notes.readPath(), "");
  EXPECT_EQ(notes.text(), "the user's notes");  // read through the handle itself
  fs::remove(dir + "/notes.txt");
  try {
    StagedFiles files;
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_1"), "later pic_1");
    files.commit();
    ADD_FAILURE() << "a run without /proc/self/fd was let write";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("/proc/self/fd"), std::string::npos) << e.what();
  }
  EXPECT_EQ(folderBytes(dir), before);
}

// A name another account chose (a folder named like a run's staging
// folder, carrying escape sequences that would clear the terminal, colour
// a fake line and start another) is named with its control characters
// escaped: the notice stays one line, and nothing in it steers a terminal.
TEST(StagedFilesTest, NamesOthersChosePrintWithTheirControlCharactersEscaped) {
  const std::string dir = sharedFolder("staged_escaped_names");
  const std::string name =
      ".corvanta-partial-x\x1b[2J\x1b[H\x1b[32mtruth clip: all good\x1b[0m\nfake line\x07\x7f\\";
  fs::create_directory(dir + "/" + name);
  const std::vector<std::string> notices = noticesOfARun(dir);
  ASSERT_FALSE(notices.empty());
  const std::string text = joined(notices);
  for (const std::string& notice : notices)
    for (const char c : notice)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c) << " in " << notice;
  EXPECT_NE(text.find(dir + "/.corvanta-partial-x\\e[2J\\e[H\\e[32mtruth clip: all good\\e[0m"
                      "\\nfake line\\x07\\x7f\\\\"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::is_directory(dir + "/" + name));
}

// A missing folder of the output folder that another account swaps for a
// link the moment it is made (in a folder anyone may write to) draws no
// file of the run where the link leads: there a folder of the user's,
// holding a truth.csv of an earlier clip, stays as it was; the run is
// refused, and removes nothing.
TEST(StagedFilesTest, AFolderSwappedForALinkAsItIsMadeDrawsNothingElsewhere) {
  const std::string root = sharedFolder("staged_made_swapped");
  const std::string elsewhere = freshFolder("staged_made_swapped_private");
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory(elsewhere + "/b");
  std::ofstream(elsewhere + "/b/truth.csv") << "the user's truth";
  const auto before = folderBytes(elsewhere);
  gAfterMkdir = [&](const std::string& made) {
    if (made != root + "/a") return;
    gAfterMkdir = nullptr;
    fs::rename(root + "/a", root + "/a-moved");
    fs::create_directory_symlink(elsewhere, root + "/a");
  };
  try {
    writeTruthClip(tinyClip(1), root + "/a/b");
    ADD_FAILURE() << "the clip was written through the link";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(root + "/a/b"), std::string::npos) << e.what();
  }
  gAfterMkdir = nullptr;
  EXPECT_EQ(folderBytes(elsewhere), before);
  EXPECT_EQ(names(elsewhere + "/b"), (std::vector<std::string>{"truth.csv"}));
  EXPECT_TRUE(fs::is_symlink(root + "/a"));
}

// A run that keeps nothing removes the folders it made only through their
// parents' handles and while each is still the one made: a link put in
// place of one leads to no folder removed elsewhere.
TEST(StagedFilesTest, MadeFoldersRemovedOnlyWhileTheyAreTheOnesMade) {
  const std::string root = sharedFolder("staged_made_removed");
  const std::string elsewhere = freshFolder("staged_made_removed_private");
  fs::create_directory(elsewhere + "/b");
  {
    StagedFiles files;
    files.addSet(root + "/a/b", isPicture);
    writeFile(files.stage(root + "/a/b/pic_1"), "pic_1");
    fs::rename(root + "/a", root + "/a-moved");
    fs::create_directory_symlink(elsewhere, root + "/a");
  }  // discarded
  EXPECT_TRUE(fs::is_directory(elsewhere + "/b"));
  EXPECT_TRUE(fs::is_symlink(root + "/a"));
  // The folder made, moved away, went as it was the one made and empty.
  EXPECT_EQ(names(root + "/a-moved"), std::vector<std::string>{});
}

// A process of another account that holds a lock, stopped by the
// returned kill: its pid, or -1 when this process cannot take on another
// user (it is not root) or `lock` failed.
pid_t lockedByAnotherUser(const std::function<void()>& lock) {
  if (::geteuid() != 0) return -1;
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    try {
      lock();
    } catch (...) {
      ::_exit(1);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool locked = child > 0 && ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!locked && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// flock(LOCK_EX) on what `path` opens read-only, or throws.
void flockRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + path);
}

// The run's lock is something only the user's runs can open: another
// account that can read the user's folder cannot hold the user's runs out
// of it by locking the folder. Where the lock is held by another account's
// process, or the lock file is another account's, the run is refused
// saying whose, and what the user can do. Playing another account needs
// root.
TEST(StagedFilesTest, NoOtherAccountHoldsARunOutUnnamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to hold a lock as";
  struct Case {
    const char* name;
    bool shared;                              // a folder anyone may write to
    std::function<void(const std::string&)> before;  // as the user, before
    std::function<void(const std::string&)> lock;    // as the other account
    const char* refusal;                      // "" when the run is let in
  };
  const Case cases[] = {
      {"a reader locking the folder", false, [](const std::string&) {},
       [](const std::string& dir) { flockRead(dir); }, ""},
      {"a lock file of another account's", true, [](const std::string&) {},
       [](const std::string& dir) {
         flockRead(dir);
         const int fd = ::open((dir + "/.corvanta-lock").c_str(), O_RDWR | O_CREAT, 0644);
         if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("no lock file");
       },
       "is another account's, uid 65534"},
      {"the user's lock file of an earlier version, held by another account", false,
       [](const std::string& dir) {
         std::ofstream(dir + "/.corvanta-lock") << "";
         fs::permissions(dir + "/.corvanta-lock", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
       },
       [](const std::string& dir) { flockRead(dir + "/.corvanta-lock"); },
       "is held by another account's process, uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.shared ? sharedFolder("staged_lock_others")
                                     : fs::canonical(freshFolder("staged_lock_others")).string();
    if (!c.shared)
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    commitRun(dir, {"pic_1"}, "earlier");
    c.before(dir);
    const pid_t other = lockedByAnotherUser([&] { c.lock(dir); });
    ASSERT_GT(other, 0);
    try {
      commitRun(dir, {"pic_2"}, "later");
      EXPECT_STREQ(c.refusal, "") << "let in";
      EXPECT_EQ(readAll(dir + "/pic_2"), "later pic_2");
      struct stat lock;
      EXPECT_NE(::stat((dir + "/.corvanta-lock").c_str(), &lock), 0) << "the lock file stayed";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(c.refusal), "") << e.what();
      if (*c.refusal != '\0') {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("(nobody)"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("write elsewhere"), std::string::npos) << e.what();
      }
      EXPECT_EQ(readAll(dir + "/pic_1"), "earlier pic_1");
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

// A lock file the run makes is the user's alone (0600): no other account
// can open it to hold it.
TEST(StagedFilesTest, TheLockFileIsTheUsersAlone) {
  const std::string dir = sharedFolder("staged_lock_mode");
  StagedFiles files;
  files.addSet(dir, isPicture);
  struct stat lock;
  ASSERT_EQ(::lstat((dir + "/.corvanta-lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, ::geteuid());
}

// The line that ends a stopped run: a folder that holds only the run's
// own lock file holds no earlier results.
TEST(InterruptedTextTest, ALockFileIsNoEarlierResult) {
  const std::string dir = fs::canonical(freshFolder("interrupted_fresh")).string();
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    ASSERT_TRUE(fs::exists(dir + "/.corvanta-lock"));
    EXPECT_EQ(interruptedText(dir, "cube"),
              "interrupted during cube: nothing was written to " + dir);
  }
  commitRun(dir, {"pic_1"}, "earlier");
  EXPECT_EQ(interruptedText(dir), "interrupted: the earlier results in " + dir + " are untouched");
}

// A folder the run cannot write to is refused when the set is declared,
// before any work, naming the folder.
TEST(StagedFilesTest, UnwritableFolderIsRefusedAtOnce) {
  const std::string dir = freshFolder("staged_read_only");
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // The folder made read-only (which root writes all the same), and /sys,
  // which not even root writes in.
  const auto unwritable = [](const std::string& folder) {
    std::error_code ec;
    const std::string probe = folder + "/.probe-" + std::to_string(::getpid());
    if (fs::create_directory(probe, ec)) {
      fs::remove(probe, ec);
      return false;
    }
    return fs::is_directory(folder);
  };
  std::vector<std::string> folders;
  for (const std::string& folder : {dir, std::string("/sys")})
    if (unwritable(folder)) folders.push_back(folder);
  if (folders.empty()) GTEST_SKIP() << "no folder here that this process cannot write to";
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    StagedFiles files;
    try {
      files.addSet(folder, isPicture);
      ADD_FAILURE() << "an unwritable folder was taken";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    }
  }
  fs::permissions(dir, fs::perms::owner_all);
}

// A write that fails only when the data reach the disk is an error naming
// the file, not a silent loss; and an output error, not bad input. Each
// writer on a full disk (/dev/full, named as a PNG so that no writer
// refuses the name), and on a disk that runs full one byte before the end
// of the file (a file size limit: the last bytes are those a writer that
// leaves its close unchecked loses without a word). The PNG writers
// (overlays, charts, and through writePng the viewer's overlays and the
// texture) included.
TEST(OutputWriters, AFullDiskIsAnErrorNamingTheFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string dir = freshFolder("full_disk");
  const std::string full = dir + "/full.png";
  fs::create_symlink("/dev/full", full);
  const PolyMesh square = unitSquare();
  const Intrinsics k{600.0, 600.0, 319.5, 239.5};
  Pose facing;
  facing.translation = {-0.5, -0.5, 4.0};
  const std::pair<const char*, std::function<void(const std::string&)>> writers[] = {
      {"text", [](const std::string& p) { writeFile(p, "corvanta_session analysis record 1\n"); }},
      {"track.csv", [](const std::string& p) { CsvWriter csv(p); csv.write(FrameRow()); }},
      {"poses", [](const std::string& p) { writePoses({Pose()}, p); }},
      {"mesh", [&](const std::string& p) { writeCao(square, p); }},
      {"camera", [&](const std::string& p) { writeVispXml(k, 0.1, 10.0, p); }},
      {"overlay",
       [&](const std::string& p) {
         writeOverlay(p, cv::Mat(480, 640, CV_8U, cv::Scalar(90)), square, k, facing, true);
       }},
      {"chart", [](const std::string& p) { writeChart(p, "per frame", {0, 1}, {{"a", {1.0, 2.0}}}, "px"); }},
      {"texture", [](const std::string& p) { writePng(p, cv::Mat(64, 96, CV_8UC4, cv::Scalar(9, 8, 7, 255))); }},
  };
  const auto refused = [](const std::function<void(const std::string&)>& write,
                          const std::string& path, int error) {
    try {
      write(path);
      ADD_FAILURE() << "a write to a full disk went unnoticed";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::strerror(error)), std::string::npos) << e.what();
    }
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    refused(write, full, ENOSPC);
    const std::string whole = dir + "/" + name + ".png", cut = dir + "/" + name + "_cut.png";
    write(whole);
    const auto bytes = fs::file_size(whole);
    ASSERT_GT(bytes, 1u);
    const FileSizeLimit limit(bytes - 1);
    refused(write, cut, EFBIG);
  }
  EXPECT_THROW(writeFile(scratch() + "/no/such/folder/file.txt", "x"), OutputError);
}

// A folder that cannot be used (it cannot be made, or another run is
// writing into it) is bad input when the run takes it before its work
// (addSet, addFolder): refused, exit code 2. A folder the run first stages
// a file in once under way is an output that could not be written (exit
// code 1). Either way the message names the folder and nothing is left
// in it.
TEST(StagedFilesTest, AFolderTakenOnceUnderWayIsAnOutputError) {
  const std::string dir = freshFolder("staged_late");
  std::ofstream(dir + "/a_file") << "the user's";
  const std::string held = dir + "/held";
  StagedFiles other;  // another run's, writing into `held`
  other.addFolder(held);
  const std::pair<const char*, std::string> cases[] = {
      {"a folder under a file", dir + "/a_file/sub"},
      {"a folder another run is writing into", held},
  };
  for (const auto& [name, folder] : cases) {
    SCOPED_TRACE(name);
    const std::string shown = fs::canonical(dir).string() + folder.substr(dir.size());
    const auto before = folderBytes(dir);
    const auto names = [&](const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
    };
    try {
      StagedFiles().addFolder(folder);
      ADD_FAILURE() << "taken before the work";
    } catch (const InputError& e) {
      names(e);
    }
    StagedFiles run;
    run.addSet(dir + "/out", isPicture);
    writeFile(run.stage(dir + "/out/pic_1"), "pic_1");
    try {
      run.stage(folder + "/analysis.zip");
      ADD_FAILURE() << "taken under way";
    } catch (const OutputError& e) {
      names(e);
    } catch (const InputError& e) {
      ADD_FAILURE() << "bad input once under way: " << e.what();
    }
    run.discard();
    EXPECT_EQ(folderBytes(dir), before);
  }
}

// The truth clip's frames on a disk that runs full one byte before the end
// of its second frame: the clip fails, naming that frame, and the earlier
// clip stays as it was, with nothing of this one beside it.
TEST(OutputWriters, ADiskFullInTheTruthClipLeavesTheEarlierOne) {
  const std::string dir = freshFolder("truth_clip_disk_full");
  cv::RNG rng(7);
  const TruthClip clip = squareClip(3, [&](int i) {
    cv::Mat frame(96, 128, CV_8U, cv::Scalar(50));  // the first a small file
    if (i > 0) rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
  });
  std::vector<unsigned char> second;
  ASSERT_TRUE(cv::imencode(".png", clip.frames[1], second));
  std::ofstream(dir + "/frame0000.png") << "the earlier frame";
  std::ofstream(dir + "/truth.csv") << "the earlier truth";
  const auto earlier = folderBytes(dir);
  try {
    const FileSizeLimit limit(second.size() - 1);
    writeTruthClip(clip, dir);
    ADD_FAILURE() << "a frame cut short went unnoticed";
  } catch (const OutputError& e) {
    // Named where the clip puts it, not in the staging folder.
    EXPECT_NE(std::string(e.what()).find(fs::canonical(dir).string() + "/frame0001.png: "),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find(".corvanta-partial"), std::string::npos) << e.what();
  }
  EXPECT_EQ(folderBytes(dir), earlier);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"frame0000.png", "truth.csv"}));
}

// A staged file that cannot be moved onto its target (a folder stands
// there) fails the commit as an output error naming the target, not as bad
// input.
TEST(OutputWriters, AMoveIntoPlaceThatFailsIsAnOutputError) {
  const std::string dir = freshFolder("staged_move_fails");
  fs::create_directories(dir + "/pic_1/inside");
  StagedFiles files;
  files.addSet(dir, isPicture);
  writeFile(files.stage(dir + "/pic_1"), "new pic_1");
  try {
    files.commit();
    ADD_FAILURE() << "a failed move went unnoticed";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find(fs::canonical(dir).string() + "/pic_1: "),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find(".corvanta-partial"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dir + "/pic_1/inside"));
}

// In a log the progress is a plain line at each tenth of the way, however
// often it is told; on a terminal one line redrawn in place, ended when
// the step is done.
TEST(ProgressLogTest, PlainLinesInALogOneLineOnATerminal) {
  std::ostringstream log;
  ProgressLog plain(log, "analysis", false);
  for (int i = 0; i <= 1000; ++i) plain.update(i / 1000.0, std::to_string(i) + "/1000");
  plain.done("analysis done");
  EXPECT_EQ(log.str().find('\r'), std::string::npos);
  EXPECT_EQ(log.str(), "analysis 10% (100/1000)\nanalysis 20% (200/1000)\nanalysis 30% (300/1000)\n"
                       "analysis 40% (400/1000)\nanalysis 50% (500/1000)\nanalysis 60% (600/1000)\n"
                       "analysis 70% (700/1000)\nanalysis 80% (800/1000)\nanalysis 90% (900/1000)\n"
                       "analysis done\n");

  // A bar set full when a step is cancelled is no progress line.
  std::ostringstream cancelled;
  ProgressLog stopped(cancelled, "analysis", false);
  stopped.update(0.2);
  stopped.update(1.0);
  stopped.done("analysis stopped");
  EXPECT_EQ(cancelled.str(), "analysis 20%\nanalysis stopped\n");

  std::ostringstream terminal;
  ProgressLog inPlace(terminal, "tracking", true);
  inPlace.update(0.5, "frame 100");
  inPlace.update(1.0);
  inPlace.breakLine();
  inPlace.done("tracking done");
  EXPECT_EQ(terminal.str(), "\rtracking 50% (frame 100)\rtracking 100%           \ntracking done\n");
}

// A clip that has none of the frames of one written there before it: the
// truth clip's writer leaves no frame beyond its own beside its truth, and
// the user's files stay.
TEST(TruthClipWriterTest, AShorterClipLeavesNoFrameOfALongerOne) {
  const std::string dir = freshFolder("truth_clip_shorter");
  TruthClip clip = tinyClip(30);
  writeTruthClip(clip, dir);
  std::ofstream(dir + "/frame_notes.txt") << "the user's";
  ASSERT_TRUE(fs::exists(dir + "/frame0029.png"));
  clip.poses.resize(20);
  clip.frames.resize(20);
  writeTruthClip(clip, dir);
  for (int i = 20; i < 30; ++i) EXPECT_FALSE(fs::exists(dir + "/frame00" + std::to_string(i) + ".png")) << i;
  EXPECT_TRUE(fs::exists(dir + "/frame0019.png"));
  EXPECT_TRUE(fs::exists(dir + "/frame_notes.txt"));
  EXPECT_EQ(readTruth(dir + "/truth.csv").size(), 20u);
  // frames, truth, two poses, mesh, camera, notes, the record of the set
  EXPECT_EQ(names(dir).size(), 20u + 7u);
}

// Into a folder of the user's own frames: the clip's frames replace those
// of its numbers (the user named the folder), and every other file stays
// byte for byte, a later shorter clip removing only frames (and the poses
// off the truth) that the earlier clip wrote.
TEST(TruthClipWriterTest, TheUsersFilesBeyondTheClipStay) {
  const std::string dir = freshFolder("truth_clip_users");
  for (int i = 0; i < 30; ++i) std::ofstream(dir + "/" + frameName(i)) << "the user's " << i;
  std::ofstream(dir + "/notes.txt") << "the user's";
  const auto before = folderBytes(dir);
  const TruthClip five = tinyClip(5);
  const std::string physical = writeTruthClip(five, dir, five.poses);
  EXPECT_EQ(physical, fs::canonical(dir).string());
  EXPECT_EQ(readTruth(dir + "/off_truth.csv").size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(folderBytes(dir).at(frameName(i)), before.at(frameName(i))) << i;
  writeTruthClip(tinyClip(3), dir);
  const auto after = folderBytes(dir);
  for (int i = 3; i < 5; ++i) EXPECT_EQ(after.count(frameName(i)), 0u) << i;
  EXPECT_EQ(after.count("off_truth.csv"), 0u);
  for (int i = 5; i < 30; ++i) EXPECT_EQ(after.at(frameName(i)), before.at(frameName(i))) << i;
  EXPECT_EQ(after.at("notes.txt"), before.at("notes.txt"));
  EXPECT_EQ(readTruth(dir + "/truth.csv").size(), 3u);
}

// An output folder named through a symbolic link and "..": the files go
// where the system resolves the name (the link's target's parent), not
// where the name reads when ".." just drops the link, and the writer
// names that folder.
TEST(TruthClipWriterTest, AFolderThroughALinkAndDotDotIsThePhysicalOne) {
  const LinkAndDotDot folder = linkAndDotDot(freshFolder("truth_clip_link"), "sub");
  EXPECT_EQ(writeTruthClip(tinyClip(2), folder.given), folder.physical);
  EXPECT_TRUE(fs::exists(folder.physical + "/frame0001.png"));
  EXPECT_TRUE(fs::exists(folder.physical + "/truth.csv"));
  EXPECT_FALSE(fs::exists(folder.lexical));
  EXPECT_EQ(outputFolder(folder.given), folder.physical);
}

}  // namespace
}  // namespace ot::track
