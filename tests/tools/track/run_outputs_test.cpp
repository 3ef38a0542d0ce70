// What a run leaves behind: staged files moved into place only at the end,
// the earlier files of the set that a run does not write again removed
// with it, checked text writes, and progress lines a log can hold.
#include "tools/track/run_outputs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/tools/track/support/run_log.h"
#include "tests/tools/track/support/scratch.h"
#include "tools/track/track_io.h"
#include "tools/track/truth_clip.h"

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

// A run that ends moves its files into place and removes the set's earlier
// files it did not write; a run that does not end (discarded, or gone
// without a word) leaves every earlier file as it was, and nothing of its
// own once the next run has looked at the folder.
TEST(StagedFilesTest, OnlyARunThatEndsReplacesTheEarlierSet) {
  const std::string dir = freshFolder("staged_set");
  for (const char* f : {"pic_1", "pic_2", "pic_3", "notes.txt"}) std::ofstream(dir + "/" + f) << "old " << f;
  {
    StagedFiles files;
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_1"), "new pic_1");
    EXPECT_EQ(readAll(dir + "/pic_1"), "old pic_1");  // not before the end
    files.discard();
  }
  EXPECT_EQ(names(dir), (std::vector<std::string>{"notes.txt", "pic_1", "pic_2", "pic_3"}));
  EXPECT_EQ(readAll(dir + "/pic_1"), "old pic_1");
  {
    StagedFiles files;  // gone out of scope uncommitted: as discarded
    files.addSet(dir, isPicture);
    writeFile(files.stage(dir + "/pic_2"), "new pic_2");
  }
  EXPECT_EQ(readAll(dir + "/pic_2"), "old pic_2");
  EXPECT_EQ(names(dir).size(), 4u);

  StagedFiles files;
  files.addSet(dir, isPicture);
  writeFile(files.stage(dir + "/pic_1"), "new pic_1");
  writeFile(files.stage(dir + "/pic_4"), "new pic_4");
  files.stage(dir + "/pic_2");  // staged, never written: not this run's
  files.commit();
  EXPECT_EQ(names(dir), (std::vector<std::string>{"notes.txt", "pic_1", "pic_4"}));
  EXPECT_EQ(readAll(dir + "/pic_1"), "new pic_1");
  EXPECT_EQ(readAll(dir + "/notes.txt"), "old notes.txt");
}

// A staging folder a killed run left behind goes when the next run stages
// in that folder; one of a process still running stays.
TEST(StagedFilesTest, StagingFoldersOfRunsGoneAreRemoved) {
  const std::string dir = freshFolder("staged_stale");
  // The highest process number Linux hands out is 4194304.
  const std::string stale = dir + "/.corvanta-partial-4194305-abcdef";
  const std::string running = dir + "/.corvanta-partial-1-abcdef";
  fs::create_directories(stale);
  fs::create_directories(running);
  std::ofstream(stale + "/track.csv") << "partial";
  StagedFiles files;
  files.addSet(dir, isPicture);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  files.commit();
  EXPECT_EQ(names(dir), (std::vector<std::string>{".corvanta-partial-1-abcdef"}));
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

// The file size limit of a shell's `ulimit -f` (SIGXFSZ ignored, as a
// program under it must): each write past it fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit before_{};
  void (*signal_)(int) = SIG_DFL;
};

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
         writeOverlay(p, cv::Mat(480, 640, CV_8U, cv::Scalar(90)), square, k, facing);
       }},
      {"chart", [](const std::string& p) { writeChart(p, "per frame", {0, 1}, {{"a", {1.0, 2.0}}}, "px"); }},
      {"texture", [](const std::string& p) { writePng(p, cv::Mat(64, 96, CV_8UC4, cv::Scalar(9, 8, 7, 255))); }},
  };
  const auto refused = [](const std::function<void(const std::string&)>& write, const std::string& path) {
    try {
      write(path);
      ADD_FAILURE() << "a write to a full disk went unnoticed";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    refused(write, full);
    const std::string whole = dir + "/" + name + ".png", cut = dir + "/" + name + "_cut.png";
    write(whole);
    const auto bytes = fs::file_size(whole);
    ASSERT_GT(bytes, 1u);
    const FileSizeLimit limit(bytes - 1);
    refused(write, cut);
  }
  EXPECT_THROW(writeFile(scratch() + "/no/such/folder/file.txt", "x"), OutputError);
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
    EXPECT_NE(std::string(e.what()).find("frame0001.png"), std::string::npos) << e.what();
  }
  EXPECT_EQ(folderBytes(dir), earlier);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"frame0000.png", "truth.csv"}));
}

// A staged file that cannot be moved onto its target (a folder stands
// there) fails the commit as an output error naming both, not as bad input.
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
    EXPECT_NE(std::string(e.what()).find("/pic_1: "), std::string::npos) << e.what();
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
  TruthClip clip = squareClip(30, [](int i) { return cv::Mat(24, 32, CV_8U, cv::Scalar(i)); });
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
  EXPECT_EQ(names(dir).size(), 20u + 6u);  // frames, truth, two poses, mesh, camera, notes
}

}  // namespace
}  // namespace ot::track
