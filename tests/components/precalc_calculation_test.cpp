// The clip-analysis runner of a tracker node, on the test node, over the
// first frames of opencv-doc's vtest.avi.
#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "components/precalc_calculation.h"
#include "host/texts/ui_strings.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/components/plugin/components_probe.h"
#include "tools/session/sources.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::TestHost;

// Presses the analysis buttons of a node in an emulated host and checks what they leave behind:
// the file, the dialogs, the progress log and the log of frame moves. The fixture feeds the node
// eight decoded clip frames, parks the UI at frame 5 and gives each test its own directory. A test
// sets the file name first, then run() sets the range and starts the analysis. The host's logs
// keep growing, so the helpers look only at what came after the latest run() began.
const char* const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const char* const kNotFinished = "Analysis file is not valid because analysis has not been finished.";
const char* const kCannotSave = "Failed to save the analysis. Please check the file name";

// Frames 1..n of the clip at half size, as float RGB in [0, 1] with row 0 at
// the bottom (the host's order).
const std::vector<cv::Mat>& clipFrames() {
  // Decoded once and shared by the tests. If the clip can't be opened the vector stays empty,
  // which SetUp turns into a failure.
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    cv::VideoCapture cap(kClip);
    cv::Mat bgr;
    while (out.size() < 8 && cap.read(bgr)) {
      // Declared inside the loop on purpose: copying a cv::Mat shares its pixels, so with one f
      // for the whole loop convertTo would reuse its buffer and the stored frames would all show
      // the last picture.
      cv::Mat small, rgb, flipped, f;
      cv::resize(bgr, small, cv::Size(bgr.cols / 2, bgr.rows / 2), 0, 0, cv::INTER_AREA);
      cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
      cv::flip(rgb, flipped, 0);
      flipped.convertTo(f, CV_32FC3, 1.0 / 255.0);
      out.push_back(f);
    }
    return out;
  }();
  return frames;
}

class PrecalcCalculationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body and keeps clipFrames()[0] below from indexing an
    // empty vector.
    ASSERT_GE(clipFrames().size(), 8u) << "needs " << kClip << " (opencv-doc)";
    host.loadPlugin(COMPONENTS_TEST_PLUGIN);
    node = host.createNode("ComponentsTest", "Tracker1");
    const cv::Mat& first = clipFrames()[0];
    source = host.imageSource(
        [](double frame) {
          const auto& frames = clipFrames();
          // Frame 1 is index 0. Frames outside the clip repeat its nearest end: 0 gives index 0
          // and 12 gives index 7.
          int i = static_cast<int>(frame) - 1;
          i = std::max(0, std::min(i, static_cast<int>(frames.size()) - 1));
          return frames[static_cast<std::size_t>(i)];
        },
        DD::Image::Format(first.cols, first.rows), {1, 8});
    host.connect(node, 0, source);
    // The test's name keeps the directories of different tests apart; the removal below clears
    // what an earlier run with the same seed may have left.
    dir = fs::temp_directory_path() /
          ("corvanta_precalc_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = (dir / "clip.precalc").string();
    host.setFrame(5);
  }
  void TearDown() override {
    // With an error code, a failed deletion is ignored instead of thrown out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  comptest::ComponentsProbe& probe() {
    // The cast is to a reference, so an op of another type throws std::bad_cast rather than giving
    // null.
    return dynamic_cast<comptest::ComponentsProbe&>(*node->uiOp());
  }
  void run(double first, double last) {
    host.setValue(node, "_analysis_first_frame", first);
    host.setValue(node, "_analysis_last_frame", last);
    // Taken just before the press, so gotos() covers this run alone. The progress log is not reset
    // here; tests that need its growth compare sizes.
    gotoStart = host.gotoLog().size();
    host.dialogs().clear();
    host.press(node, "_run_analysis");
  }
  std::vector<std::string> errorDialogs() const {
    std::vector<std::string> out;
    // Only '!' entries count as errors; a test that must rule out other dialogs checks the size of
    // the whole log as well.
    for (const auto& d : host.dialogs().log())
      if (d.type == '!') out.push_back(d.text);
    return out;
  }
  // The last move of the node is back to the UI frame, without an update.
  std::vector<TestHost::GotoCall> gotos() const {
    return {host.gotoLog().begin() + static_cast<std::ptrdiff_t>(gotoStart), host.gotoLog().end()};
  }
  void expectBackAtUiFrame() {
    // Guards the back() calls below against an empty log. A fatal failure leaves only this helper,
    // and the calling test goes on.
    ASSERT_FALSE(gotos().empty());
    EXPECT_EQ(host.gotoLog().back().frame, 5.0);
    EXPECT_FALSE(host.gotoLog().back().update);
    EXPECT_EQ(host.frame(), 5.0);
    EXPECT_EQ(node->uiOp()->outputContext().frame(), 5.0);
    // Guards taken for the run must be released however it ended; the cancelled and failed runs
    // come through here too.
    EXPECT_EQ(probe().drawingGuards(), 0u);
    ASSERT_FALSE(host.progress().log().empty());
    EXPECT_FALSE(host.progress().log().back().isMessage);
    // The progress must close at 1.0 even when the run stopped early.
    EXPECT_EQ(host.progress().log().back().fraction, 1.0);
  }
  std::size_t framesLoaded() const {
    std::size_t n = 0;
    // Moves to frame 5 are left out because the return to the UI frame looks the same, so a load
    // of frame 5 isn't counted either.
    for (const auto& g : gotos())
      if (g.frame != 5.0) ++n;
    return n;
  }

  TestHost host;
  ndk::testing::NodeRef node = nullptr;
  ndk::testing::NodeRef source = nullptr;
  fs::path dir;
  std::size_t gotoStart = 0;
  std::string file;
};

TEST_F(PrecalcCalculationTest, FirstEqualsLastAnalysesOneFrameAndReturnsToTheUiFrame) {
  host.setText(node, "analysis_file_name", file);
  run(3, 3);
  EXPECT_TRUE(errorDialogs().empty());
  const auto info = ot::precalc::Loader(file).loadInfo();
  const cv::Mat& f = clipFrames()[0];
  // The size is that of the halved frames the source delivers, not of the clip on disk.
  EXPECT_EQ(info, ot::precalc::Info(std::uint64_t(f.cols), std::uint64_t(f.rows), 3, 3));
  expectBackAtUiFrame();
}

TEST_F(PrecalcCalculationTest, RangeIsTruncatedAndWholeRangeIsWritten) {
  host.setText(node, "analysis_file_name", file);
  // Truncation gives 2 to 6; rounding would give 3 to 7.
  run(2.9, 6.7);
  EXPECT_TRUE(errorDialogs().empty());
  EXPECT_EQ(ot::precalc::Loader(file).loadInfo().firstFrame, 2);
  EXPECT_EQ(ot::precalc::Loader(file).loadInfo().lastFrame, 6);
  // Each frame of the range was visited (forward and backward passes).
  std::set<double> visited;
  for (const auto& g : gotos()) visited.insert(g.frame);
  for (double fr = 2; fr <= 6; ++fr) EXPECT_EQ(visited.count(fr), 1u) << fr;
  // Progress texts are the engine's.
  bool sawPass = false;
  for (const auto& e : host.progress().log())
    if (e.isMessage && e.message.find("frames left. Forward pass:") != std::string::npos) sawPass = true;
  EXPECT_TRUE(sawPass);
  expectBackAtUiFrame();
}

TEST_F(PrecalcCalculationTest, NoChannelsOrLastBeforeFirstRunsNothing) {
  host.setText(node, "analysis_file_name", file);
  struct Case {
    const char* name;
    double channels, first, last;
  };
  for (const Case& c : {Case{"no channels", 0, 2, 4}, Case{"last before first", 7, 4, 3}}) {
    SCOPED_TRACE(c.name);
    // The knob keeps its value between the cases, so the second one has to set a non-zero count
    // again to test the range alone.
    host.setValue(node, "tracking_channels", c.channels);
    const std::size_t progressBefore = host.progress().log().size();
    run(c.first, c.last);
    EXPECT_TRUE(gotos().empty());
    EXPECT_EQ(host.progress().log().size(), progressBefore);
    // Not even an error is shown: an empty job is skipped silently, unlike a run that fails.
    EXPECT_TRUE(host.dialogs().log().empty());
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(PrecalcCalculationTest, CancelHalfWayShowsOneMessageAndRestoresTheNode) {
  host.setText(node, "analysis_file_name", file);
  std::size_t guardsDuringRun = 0;
  // Samples the guards while the run is reporting, as they are gone again once press returns. The
  // lambda holds a reference to a local, so no progress may be reported after the test body ends.
  host.progress().onEvent(
      [&](const auto&) { guardsDuringRun = std::max(guardsDuringRun, probe().drawingGuards()); });
  host.progress().cancelAtFraction(0.5);
  run(1, 8);
  EXPECT_EQ(guardsDuringRun, 3u);
  EXPECT_EQ(errorDialogs(), std::vector<std::string>{kNotFinished});
  EXPECT_EQ(host.dialogs().log().size(), 1u);
  // No complete file was written.
  EXPECT_THROW(ot::precalc::Loader(file).loadInfo(), ot::precalc::LoadingException);
  expectBackAtUiFrame();
}

TEST_F(PrecalcCalculationTest, AbortStopsTheRunLikeCancel) {
  host.setText(node, "analysis_file_name", file);
  host.progress().abortAtCall(3);
  run(1, 8);
  EXPECT_EQ(errorDialogs(), std::vector<std::string>{kNotFinished});
  expectBackAtUiFrame();
}

TEST_F(PrecalcCalculationTest, UnreadableFrameReportsLoadFailureThenNotFinished) {
  host.setText(node, "analysis_file_name", file);
  probe().setUnreadableFrame(4);
  run(2, 6);
  // Comparing whole vectors also fixes the order: the cause comes first, then the general message.
  EXPECT_EQ(errorDialogs(), (std::vector<std::string>{"Failed to load input image", kNotFinished}));
  EXPECT_THROW(ot::precalc::Loader(file).loadInfo(), ot::precalc::LoadingException);
  expectBackAtUiFrame();
}

TEST_F(PrecalcCalculationTest, PreviousGoodFileSurvivesAFailedRun) {
  host.setText(node, "analysis_file_name", file);
  run(1, 3);
  ASSERT_TRUE(errorDialogs().empty());
  // Set only after the good run. Frame 5 lies inside 4 to 7, so the second run must fail.
  probe().setUnreadableFrame(5);
  run(4, 7);
  EXPECT_EQ(errorDialogs().size(), 2u);
  // Still 3, from the first run; a file written by the second would say 7.
  EXPECT_EQ(ot::precalc::Loader(file).loadInfo().lastFrame, 3);
}

TEST_F(PrecalcCalculationTest, UnsetOrUnwritableNameFailsBeforeAnyFrameIsAnalysed) {
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"unset", ""},
      {"missing directory", (dir / "no" / "such" / "dir" / "a.precalc").string()},
      {"a directory", dir.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.setText(node, "analysis_file_name", c.path);
    const std::size_t progressBefore = host.progress().log().size();
    run(1, 8);
    EXPECT_EQ(framesLoaded(), 0u);
    EXPECT_EQ(host.progress().log().size(), progressBefore);
    EXPECT_EQ(errorDialogs(), (std::vector<std::string>{kCannotSave, kNotFinished}));
    // expectBackAtUiFrame() can't be used here, because it demands a progress entry and these runs
    // make none.
    EXPECT_EQ(host.frame(), 5.0);
  }
}

TEST_F(PrecalcCalculationTest, AnalyseButtonScriptStartsTheRunOverItsRange) {
  host.setText(node, "analysis_file_name", file);
  // The button's script asks the user for the range; the emulated user
  // answers "2-4", and the script leaves it in the range knobs and runs.
  ot::session::answerAnalysisPrompt(host, [](ndk::testing::NodeRef) { return "2-4"; });
  host.press(node, "analyse");
  const auto info = ot::precalc::Loader(file).loadInfo();
  EXPECT_EQ(info.firstFrame, 2);
  EXPECT_EQ(info.lastFrame, 4);
  // By default the user takes the bg input's range (1-8); cancelling runs nothing.
  fs::remove(file);
  ot::session::answerAnalysisPrompt(host);
  host.press(node, "analyse");
  EXPECT_EQ(ot::precalc::Loader(file).loadInfo().lastFrame, 8);
  fs::remove(file);
  ot::session::answerAnalysisPrompt(host, [](ndk::testing::NodeRef) { return ""; });
  host.press(node, "analyse");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PrecalcCalculationTest, ShowInfoOnGoodFile) {
  host.setText(node, "analysis_file_name", file);
  run(2, 4);
  // Drops whatever the run itself showed, so the info dialog is entry 0.
  host.dialogs().clear();
  host.press(node, "show_analysis_info");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, 'i');
  const cv::Mat& f = clipFrames()[0];
  const std::string text = host.dialogs().log()[0].text;
  EXPECT_EQ(text, ui_strings::precalcShowInfoMessage(
                      file, ot::precalc::makeString(ot::precalc::Info(
                                std::uint64_t(f.cols), std::uint64_t(f.rows), 2, 4))));
  // A search from position 0 is a starts-with test. It pins the literal wording, which the
  // comparison above takes from ui_strings.
  EXPECT_EQ(text.rfind("Information about file \"" + file + "\": \n", 0), 0u);
}

TEST_F(PrecalcCalculationTest, ShowInfoOnBadFilesShowsTheReadersText) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
  };
  // The escape \x04 ends at the g, which is no hex digit; text starting with a to f would be read
  // as part of it.
  for (const Case& c : {Case{"missing", ""}, Case{"not an analysis file", "PK\x03\x04garbage"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".precalc")).string();
    // The temporary stream is flushed and closed at the end of this statement, before the reader
    // opens the file.
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    // The reader is asked first, so the dialog is compared with its actual text and not with a
    // copy kept here.
    std::string readerText;
    try {
      ot::precalc::Loader(path).loadInfo();
      FAIL() << "the reader accepted the file";
    } catch (const ot::precalc::LoadingException& e) {
      readerText = e.what();
    }
    host.setText(node, "analysis_file_name", path);
    host.dialogs().clear();
    host.press(node, "show_analysis_info");
    ASSERT_EQ(host.dialogs().log().size(), 1u);
    // A failed read is still shown as an information dialog, not as an error.
    EXPECT_EQ(host.dialogs().log()[0].type, 'i');
    EXPECT_EQ(host.dialogs().log()[0].text,
              "Failed to load information about \"" + path + "\". Error: \n" + readerText);
  }
}

}  // namespace
