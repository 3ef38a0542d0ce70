// The three programs as a user starts them from a shell: each runs in a
// child process with every signal at its default action, under a file
// size limit, or with its standard output going nowhere.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/tools/track/support/link_and_dot_dot.h"
#include "tests/tools/track/support/run_log.h"
#include "tests/tools/track/support/scratch.h"

namespace ot::track {
namespace {

namespace fs = std::filesystem;

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
const std::string kTruthMesh = "/usr/share/assimp/models/OBJ/box.obj";
const std::string kTruthTexture = "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";

bool cubeInstalled() { return fs::exists(kMbt + "cube/image0000.pgm"); }
bool truthClipInputsInstalled() { return fs::exists(kTruthMesh) && fs::exists(kTruthTexture); }

std::vector<std::string> cubeArguments(int last) {
  return {CORVANTA_TRACK_PROGRAM,  "--frames",   kMbt + "cube/image%04d.pgm", "--last",
          std::to_string(last),    "--camera-xml", kMbt + "cube.xml",         "--mesh",
          kMbt + "cube.cao",       "--pose-file",  kMbt + "cube.0.pos"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where a child's standard output goes.
struct Output {
  std::string file;  // opened for writing (/dev/full, say)
  bool closedPipe = false;  // a pipe whose reader has gone
};

struct Ended {
  int code = -1;    // the exit code; -1 when killed
  int signal = 0;   // the signal that killed it
  std::string err;  // what it wrote to standard error
};

// Runs `args` (the program first) in a child as a shell starts it: every
// signal at its default action, standard error into a file, standard
// output to `out`, and with `fileSizeLimit` the limit `ulimit -f` sets.
Ended run(const std::vector<std::string>& args, const Output& out, rlim_t fileSizeLimit = RLIM_INFINITY) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string errPath = scratch() + "/programs_stderr";
  int pipeEnds[2] = {-1, -1};
  if (out.closedPipe) {
    EXPECT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int stdoutFd = out.closedPipe ? pipeEnds[1] : ::open(out.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stdoutFd < 0 || stderrFd < 0) ::_exit(126);
    ::dup2(stdoutFd, STDOUT_FILENO);
    ::dup2(stderrFd, STDERR_FILENO);
    for (const int s : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM}) std::signal(s, SIG_DFL);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = fileSizeLimit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  int status = 0;
  Ended ended;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << args[0];
    return ended;
  }
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.err = fileBytes(errPath);
  return ended;
}

// "a, b" of the cases named.
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A fresh folder for a case, by its physical path.
std::string freshFolder(const std::string& name) {
  const std::string dir = scratch() + "/programs_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir).string();
}

// Each program as the tests start it: its arguments but --out, its output
// folder under a case's folder, the folder its files land in (under the
// case's folder too), and whether its input data is installed.
struct Program {
  const char* name;
  bool installed;
  std::vector<std::string> args;
  const char* out;
  const char* folder;
};

std::vector<Program> programs() {
  return {
      {"corvanta_track", cubeInstalled(), cubeArguments(1) + std::vector<std::string>{"--quiet"},
       "out", "out"},
      {"corvanta_truth_clip", truthClipInputsInstalled(),
       {CORVANTA_TRUTH_CLIP_PROGRAM, "--frames", "2", "--width", "320", "--height", "240"}, "clip",
       "clip"},
      {"corvanta_session", truthClipInputsInstalled(),
       {CORVANTA_SESSION_PROGRAM, "--clip", "truth", "--truth-frames", "5", "--forward-only",
        "--quiet"},
       "", "truth_clip"},
  };
}

// Runs `body` for each program whose input data is installed, in a fresh
// folder of its own (`tag`_<program>); skips the test, naming the others.
void forEachProgram(const std::string& tag,
                    const std::function<void(const Program&, const std::string& dir)>& body) {
  std::vector<std::string> notTried;
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    if (!p.installed) {
      notTried.push_back(p.name);
      continue;
    }
    body(p, freshFolder(tag + "_" + p.name));
  }
  if (!notTried.empty()) GTEST_SKIP() << "input data not installed for " << listed(notTried);
}

// Each program under a file size limit that its first picture exceeds:
// the write that reaches the limit fails (not the program, killed by
// SIGXFSZ), the run fails with exit code 1 naming the file where the run
// puts it, and the earlier results stay as they were, nothing beside them
// (no staging folder, no lock).
TEST(Programs, AFileSizeLimitFailsTheRunNamingTheFile) {
  // Per program: a file of an earlier run, the file the limit stops (under
  // the case's folder), and the limit.
  const std::map<std::string, std::tuple<const char*, const char*, rlim_t>> limits = {
      {"corvanta_track", {"out/chart.png", "out/overlay_00000.png", 100 << 10}},
      {"corvanta_truth_clip", {"clip/truth.csv", "clip/frame0000.png", 20 << 10}},
      {"corvanta_session", {"truth_clip/truth.csv", "truth_clip/frame0000.png", 20 << 10}},
  };
  forEachProgram("limit", [&](const Program& p, const std::string& dir) {
    const auto& [earlier, failed, limit] = limits.at(p.name);
    fs::create_directories(fs::path(dir + "/" + earlier).parent_path());
    { std::ofstream(dir + "/" + earlier) << "earlier"; }
    const auto before = folderBytes(dir);
    const Ended e = run(p.args + std::vector<std::string>{"--out", dir + "/" + p.out},
                        Output{"/dev/null"}, limit);
    EXPECT_EQ(e.signal, 0) << "killed by signal " << e.signal;
    EXPECT_EQ(e.code, 1) << e.err;
    EXPECT_EQ(e.err.rfind(std::string(p.name) + ": ", 0), 0u) << e.err;
    EXPECT_NE(e.err.find("Cannot write " + dir + "/" + failed + ": File too large"), std::string::npos)
        << e.err;
    EXPECT_EQ(folderBytes(dir), before);
  });
}

// A folder of the user's that another account renamed like a run's hidden
// staging folder (it carries no run's mark) stays with all it holds
// through a run of each program, which names it.
TEST(Programs, AFolderNamedLikeAStagingFolderStays) {
  forEachProgram("not_made", [](const Program& p, const std::string& dir) {
    const std::string renders = dir + "/" + p.folder + "/.corvanta-partial-1-x";
    fs::create_directories(renders + "/shots");
    { std::ofstream(renders + "/shots/a.png") << "the user's shot"; }
    fs::permissions(renders, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const std::string log = scratch() + "/programs_not_made_stdout";
    const Ended e = run(p.args + std::vector<std::string>{"--out", dir + "/" + p.out}, Output{log});
    EXPECT_TRUE(e.code == 0 || e.code == 3) << e.code << " " << e.err;
    EXPECT_EQ(fileBytes(renders + "/shots/a.png"), "the user's shot");
    EXPECT_NE((fileBytes(log) + e.err).find(renders), std::string::npos) << fileBytes(log) << e.err;
  });
}

// A name another account chose, with escape sequences that would clear
// the terminal and print a fake line in green, is named by each program
// with its control characters escaped: nothing the program prints holds an
// ESC, a BEL or a newline of the name's.
TEST(Programs, NamesOthersChosePrintEscaped) {
  forEachProgram("escaped", [](const Program& p, const std::string& dir) {
    const std::string name =
        ".corvanta-partial-x\x1b[2J\x1b[H\x1b[32mtruth clip: all good\x1b[0m\nfake line\x07";
    fs::create_directories(dir + "/" + p.folder + "/" + name);
    const std::string log = scratch() + "/programs_escaped_stdout";
    const Ended e = run(p.args + std::vector<std::string>{"--out", dir + "/" + p.out}, Output{log});
    EXPECT_TRUE(e.code == 0 || e.code == 3) << e.code << " " << e.err;
    const std::string printed = fileBytes(log) + e.err;
    EXPECT_EQ(printed.find_first_of("\x1b\x07"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\nfake line"), std::string::npos) << printed;
    EXPECT_NE(printed.find(".corvanta-partial-x\\e[2J\\e[H\\e[32mtruth clip: all good\\e[0m\\nfake line\\x07"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(fs::is_directory(dir + "/" + p.folder + "/" + name));
  });
}

// Standard output that takes nothing (a full device, a pipe whose reader
// has ended, as `| head -2` leaves it) ends the run as interrupted, with
// or without the line per frame: exit code 130, the last line on standard
// error, nothing of the run kept. The analysis is the earlier run's, so
// that the lines per frame are all the run prints.
TEST(Programs, AFailedStandardOutputStopsTheRun) {
  if (!cubeInstalled()) GTEST_SKIP() << "visp-images-data missing";
  const std::string dir = freshFolder("stdout");
  const std::vector<std::string> args = cubeArguments(20) + std::vector<std::string>{"--out", dir};
  ASSERT_EQ(run(args, Output{"/dev/null"}).code, 0);
  const auto before = folderBytes(dir);
  const std::pair<const char*, Output> outputs[] = {
      {"a full device", Output{"/dev/full"}},
      {"a pipe whose reader has ended", Output{"", true}},
  };
  for (const auto& [name, output] : outputs) {
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(name) + (quiet ? ", --quiet" : ", a line per frame"));
      const Ended e = run(quiet ? args + std::vector<std::string>{"--quiet"} : args, output);
      EXPECT_EQ(e.signal, 0) << "killed by signal " << e.signal;
      EXPECT_EQ(e.code, 130) << e.err;
      EXPECT_NE(e.err.find("interrupted: the earlier results in " + dir + " are untouched"),
                std::string::npos)
          << e.err;
      EXPECT_EQ(folderBytes(dir), before);
    }
  }
}

// An analysis file named as one of the run's own outputs is refused before
// any work (exit code 2, naming the file), and the folders stay as they
// were: the rows and frames would be lost under the analysis, or it under
// them. The output folder is named by its physical path; the analysis
// file by it or through a link and "..".
TEST(Programs, AnAnalysisFileThatIsAnOutputIsRefused) {
  const std::vector<std::string> session = {CORVANTA_SESSION_PROGRAM, "--clip", "truth",
                                            "--truth-frames", "5", "--forward-only"};
  struct Case {
    const char* name;
    bool installed;
    std::vector<std::string> args;  // --out and --analysis follow
    const char* out;                // the output folder, under real/
    const char* analysis;           // in it
    bool throughLink;               // the analysis named through lnk/..
  };
  const Case cases[] = {
      {"corvanta_track, track.csv", cubeInstalled(), cubeArguments(2), "out", "track.csv", false},
      {"corvanta_track, through a link", cubeInstalled(), cubeArguments(2), "out", "chart.png", true},
      {"corvanta_track, the record of its files", cubeInstalled(), cubeArguments(2), "out",
       ".corvanta-files", false},
      {"corvanta_session, the clip's track.csv", truthClipInputsInstalled(), session, "all",
       "session_truth/track.csv", false},
      {"corvanta_session, a frame of the rendered clip", truthClipInputsInstalled(), session, "all",
       "truth_clip/frame0001.png", true},
  };
  std::vector<std::string> notTried;  // their input data not installed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.installed) {
      notTried.push_back(c.name);
      continue;
    }
    const std::string dir = freshFolder("analysis");
    const LinkAndDotDot folder = linkAndDotDot(dir, c.out);
    for (const char* earlier : {"track.csv", "session_truth/track.csv", "truth_clip/frame0001.png"}) {
      fs::create_directories(fs::path(folder.physical + "/" + earlier).parent_path());
      std::ofstream(folder.physical + "/" + earlier) << "earlier";
    }
    const auto before = folderBytes(dir);
    const std::string analysis = (c.throughLink ? folder.given : folder.physical) + "/" + c.analysis;
    const Ended e = run(c.args + std::vector<std::string>{"--out", folder.physical, "--analysis", analysis},
                        Output{"/dev/null"});
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_NE(e.err.find("The analysis file " + analysis + " is the run's own " +
                         fs::path(c.analysis).filename().string()),
              std::string::npos)
        << e.err;
    EXPECT_EQ(folderBytes(dir), before);
  }
  if (!notTried.empty()) GTEST_SKIP() << "input data not installed for " << listed(notTried);
}

// A truth clip rendered by corvanta_truth_clip and tracked by
// corvanta_track. An NFF mesh (colour lines "f r g b ...") is read and
// every frame tracked, none lost, and locked: the cylinder's side is one
// surface, its print running on across its 256 faces (exit code 0, not 2
// for a refused mesh nor 3 for frames not locked). The
// object cut away at frame 15 (black frames from there) ends the run
// with exit code 3 and the engine's message, the rows of frames 0-14
// kept as tracked and 15 on written as lost, the files in place.
TEST(Programs, TruthClipsTrackedEndToEnd) {
  const std::string cylinder = "/usr/share/assimp/models/NFF/NFF/cylinder.nff";
  struct Case {
    const char* name;
    std::string mesh;
    int blackFrom;  // frames from this one on are black; -1: none
    std::vector<std::string> options;
    int code;
  };
  const Case cases[] = {
      {"NFF cylinder", cylinder, -1, {"--edge-refine"}, 0},
      {"box cut to black at frame 15", kTruthMesh, 15, {}, 3},
  };
  std::vector<std::string> notTried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.mesh) || !fs::exists(kTruthTexture)) {
      notTried.push_back(c.name);
      continue;
    }
    const std::string dir = freshFolder("truth_tracked");
    const Ended made = run({CORVANTA_TRUTH_CLIP_PROGRAM, "--out", dir + "/clip", "--mesh", c.mesh,
                            "--width", "320", "--height", "240", "--frames", "20", "--rotation", "10"},
                           Output{"/dev/null"});
    ASSERT_EQ(made.code, 0) << made.err;
    if (c.blackFrom >= 0)
      for (int i = c.blackFrom; i < 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/clip/frame%04d.png", i);
        ASSERT_TRUE(cv::imwrite(dir + name, cv::Mat(240, 320, CV_8U, cv::Scalar(0))));
      }
    const std::string log = dir + "/log";
    const Ended e = run(std::vector<std::string>{CORVANTA_TRACK_PROGRAM, "--frames", dir + "/clip/frame%04d.png", "--camera-xml",
                         dir + "/clip/camera.xml", "--mesh", c.mesh, "--pose-file", dir + "/clip/start.pos",
                         "--out", dir + "/out"} + c.options,
                        Output{log});
    EXPECT_EQ(e.code, c.code) << e.err << fileBytes(log);
    std::ifstream csv(dir + "/out/track.csv");
    std::vector<std::string> rows;
    for (std::string line; std::getline(csv, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 21u) << fileBytes(log);
    for (int i = 0; i < 20; ++i) {
      const bool lost = rows[std::size_t(i) + 1].find(",lost,") != std::string::npos;
      EXPECT_EQ(lost, c.blackFrom >= 0 && i >= c.blackFrom) << rows[std::size_t(i) + 1];
    }
    if (c.blackFrom >= 0) {
      EXPECT_NE(fileBytes(log).find("There is not enougth features to track the object from frame " +
                                    std::to_string(c.blackFrom)),
                std::string::npos)
          << fileBytes(log);
    }
  }
  if (!notTried.empty()) GTEST_SKIP() << "input data not installed for " << listed(notTried);
}

}  // namespace
}  // namespace ot::track
