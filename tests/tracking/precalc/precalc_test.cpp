/*
 * Runs the clip analysis end to end on a small synthetic clip and checks both the archive it
 * leaves and the calls it makes on the way. A scripted client supplies the images, records each
 * progress call and image request, and can refuse or throw at a chosen point. The results are then
 * read back by entry name or through Loader, so order, ids, positions and the clip's range are
 * judged from the written file. The last test skips the clip and feeds failing pool tasks straight
 * to the step that collects a frame's result.
 */
#include "tracking/precalc/precalc.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/threading/run_parallel.h"
#include "core/threading/thread_pool.h"
#include "tests/support/hang_guard.h"
#include "tests/tracking/precalc/precalc_test_support.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::precalc {
namespace {

using test::TempDir;

// A synthetic clip: one texture moving by (1.5, 0.5) pixels per frame.
// Records every call; answers can be scripted.
class ScriptedClient : public CalculationClient {
 public:
  // The texture is 200 pixels larger each way and frames are cut at (100, 100), which leaves a
  // margin of 100 pixels on each side. At 1.5 pixels per frame the margin lasts to frame 66 (99
  // px); beyond that, replicated border pixels enter at the left, so motion should be checked on
  // low frame numbers.
  ScriptedClient(int width, int height) : width_(width), height_(height) {
    texture_ = test::texturedImage(width + 200, height + 200, 17);
  }

  // The call is recorded before it is answered, so the script sees a zero-based call number: 0 for
  // the first call. Without a script the analysis is told to go on.
  bool onProgress(double fraction, const std::string& message) override {
    progress.emplace_back(fraction, message);
    return !refuseProgress || !refuseProgress(static_cast<int>(progress.size()) - 1);
  }

  // The frame number is noted first, so a request that then throws or is refused still appears in
  // `loaded`. The tests rely on this to see how far the analysis got.
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    loaded.push_back(frame);
    if (throwAt && *throwAt == frame) throw std::runtime_error("host failure");
    if (refuseImage && refuseImage(frame)) return false;
    image = frameImage(frame);
    return true;
  }

  // Each frame is resampled from the original texture, not from the frame before, so interpolation
  // blur does not build up along the clip. Frame 4, for instance, is the texture moved by (6, 2).
  // The clone turns the view into the larger image into a compact one of its own.
  cv::Mat_<unsigned char> frameImage(int frame) const {
    const cv::Mat_<unsigned char> moved = test::shifted(texture_, 1.5 * frame, 0.5 * frame);
    return moved(cv::Rect(100, 100, width_, height_)).clone();
  }

  std::vector<std::pair<double, std::string>> progress;
  std::vector<int> loaded;
  std::function<bool(int call)> refuseProgress;
  std::function<bool(int frame)> refuseImage;
  // Null means never throw. The pointer is not owned: the integer it points to must live as long
  // as images are requested.
  const int* throwAt = nullptr;

 private:
  int width_, height_;
  cv::Mat_<unsigned char> texture_;
};

// The archive order for an inclusive range: 3 to 4 gives 3, 4, 4_backward, 3_backward, HEADER. The
// header comes last, so a run that stops early leaves an archive without one.
std::vector<std::string> expectedEntries(int first, int last) {
  std::vector<std::string> names;
  for (int f = first; f <= last; ++f) names.push_back(std::to_string(f));
  for (int f = last; f >= first; --f) names.push_back(std::to_string(f) + "_backward");
  names.push_back("HEADER");
  return names;
}

TEST(ClipAnalysis, WritesEveryFrameOfBothPassesInOrder) {
  TempDir dir;
  const std::string path = dir.file("clip.zrpc");
  ScriptedClient client(160, 120);
  calculate(path, 160, 120, 3, 7, client);

  EXPECT_EQ(test::zipEntryNames(path), expectedEntries(3, 7));
  // The last frame is requested twice in a row, because the backward pass starts by loading it
  // afresh.
  EXPECT_EQ(client.loaded, (std::vector<int>{3, 4, 5, 6, 7, 7, 6, 5, 4, 3}));
  const Loader loader(path);
  EXPECT_EQ(loader.loadInfo(), Info(160, 120, 3, 7));

  // The highest id of the forward pass, kept to check below that the backward pass starts with
  // larger ones.
  std::uint32_t maxForwardId = 0;
  std::map<std::uint32_t, FeatureInfo> previous;
  std::vector<double> stepErrors;
  for (int frame = 3; frame <= 7; ++frame) {
    SCOPED_TRACE(frame);
    const auto features = loader.load(frame, true);
    ASSERT_GT(features.size(), 30u);
    for (std::size_t i = 0; i < features.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(features[i - 1].id, features[i].id) << "ascending, unique ids";
      }
      maxForwardId = std::max(maxForwardId, features[i].id);
      EXPECT_GE(features[i].x, 0.0f);
      // The largest valid x is the width less one: 160 - 1 = 159.
      EXPECT_LE(features[i].x, 159.0f);
    }
    // Features carried from the previous frame moved with the clip.
    for (const auto& f : features) {
      // A feature seen for the first time has no earlier position to compare with, and one whose
      // flow failed has no meaningful step, so both are left out.
      const auto before = previous.find(f.id);
      if (before == previous.end() || !f.flowQuality.tracked) continue;
      stepErrors.push_back(std::hypot(f.x - before->second.x - 1.5, f.y - before->second.y - 0.5));
    }
    // Only the frame just read is kept. An older entry would span several frames, and the expected
    // step of (1.5, 0.5) would no longer fit.
    previous.clear();
    for (const auto& f : features) previous[f.id] = f;
  }
  ASSERT_GT(stepErrors.size(), 100u) << "features are carried from frame to frame";
  // The median is used so that a few badly tracked features cannot fail the test, while a shift
  // common to most of them does. nth_element needs a non-empty list, which the assertion above
  // ensures.
  std::nth_element(stepErrors.begin(), stepErrors.begin() + stepErrors.size() / 2, stepErrors.end());
  EXPECT_LT(stepErrors[stepErrors.size() / 2], 0.05);

  // Frame 7 opens the backward pass. Its ids must lie above all forward ids, so that a number from
  // one pass cannot be mistaken for a feature of the other.
  const auto backwardStart = loader.load(7, false);
  ASSERT_FALSE(backwardStart.empty());
  for (const auto& f : backwardStart) EXPECT_GT(f.id, maxForwardId);
  for (int frame = 3; frame <= 7; ++frame) {
    const auto features = loader.load(frame, false);
    for (std::size_t i = 1; i < features.size(); ++i) {
      EXPECT_LT(features[i - 1].id, features[i].id);
    }
  }
}

// Sparser corners and a cheaper flow: fewer features per frame, still
// carried with the clip's motion; the default settings give the plug-in's
// features exactly.
TEST(ClipAnalysis, SettingsThinTheCornersAndKeepTheMotion) {
  TempDir dir;
  ScriptedClient client(160, 120);
  // The same client serves all three runs. Its images depend only on the frame number, so any
  // difference between the files comes from the settings.
  calculate(dir.file("plain.zrpc"), 160, 120, 0, 4, client);
  calculate(dir.file("defaults.zrpc"), 160, 120, 0, 4, client, AnalysisSettings());
  {
    const Loader a(dir.file("plain.zrpc"));
    const Loader b(dir.file("defaults.zrpc"));
    for (int frame = 0; frame <= 4; ++frame) {
      for (const bool forward : {true, false}) {
        const auto fa = a.load(frame, forward);
        const auto fb = b.load(frame, forward);
        ASSERT_EQ(fa.size(), fb.size());
        for (std::size_t i = 0; i < fa.size(); ++i) {
          EXPECT_EQ(fa[i].x, fb[i].x);
          EXPECT_EQ(fa[i].y, fb[i].y);
          EXPECT_EQ(fa[i].flowQuality.flowError, fb[i].flowQuality.flowError);
        }
      }
    }
  }
  AnalysisSettings sparse;
  sparse.minDistance = 8;
  sparse.flowWindow = 15;
  sparse.flowLevels = 2;
  sparse.flowIterations = 20;
  sparse.flowEpsilon = 0.01f;
  calculate(dir.file("sparse.zrpc"), 160, 120, 0, 4, client, sparse);
  const Loader plain(dir.file("plain.zrpc"));
  const Loader thin(dir.file("sparse.zrpc"));
  // Frame 0 holds the raw corners of a pass; later frames are merged lists.
  for (int frame = 1; frame <= 4; ++frame) {
    SCOPED_TRACE(frame);
    const auto dense = plain.load(frame, true);
    const auto features = thin.load(frame, true);
    ASSERT_GT(features.size(), 20u);
    // Whole-number form of "fewer than two thirds": with 300 dense features, at most 199 sparse
    // ones pass (597 < 600).
    EXPECT_LT(features.size() * 3, dense.size() * 2);
    // At least 8 pixels apart (rounded positions, as merged).
    for (std::size_t i = 0; i < features.size(); ++i) {
      for (std::size_t j = i + 1; j < features.size(); ++j) {
        const double dx = std::round(features[i].x) - std::round(features[j].x);
        const double dy = std::round(features[i].y) - std::round(features[j].y);
        ASSERT_GT(std::hypot(dx, dy), 7.0) << i << " " << j;
      }
    }
  }
  std::map<std::uint32_t, FeatureInfo> previous;
  std::vector<double> stepErrors;
  for (int frame = 0; frame <= 4; ++frame) {
    const auto features = thin.load(frame, true);
    for (const auto& f : features) {
      const auto before = previous.find(f.id);
      if (before == previous.end() || !f.flowQuality.tracked) continue;
      stepErrors.push_back(std::hypot(f.x - before->second.x - 1.5, f.y - before->second.y - 0.5));
    }
    previous.clear();
    for (const auto& f : features) previous[f.id] = f;
  }
  ASSERT_GT(stepErrors.size(), 40u);
  std::nth_element(stepErrors.begin(), stepErrors.begin() + stepErrors.size() / 2, stepErrors.end());
  EXPECT_LT(stepErrors[stepErrors.size() / 2], 0.05);
}

// Both passes count as one job: 100 frames make 200 steps, and the fraction is the number of
// finished steps divided by 200. Call 99 reports 99 / 200 = 0.495 with 101 left, and call 100 is
// the first of the backward pass.
TEST(ClipAnalysis, ProgressTextsForAHundredFrames) {
  TempDir dir;
  ScriptedClient client(24, 20);
  calculate(dir.file("a.zrpc"), 24, 20, 1, 100, client);
  ASSERT_EQ(client.progress.size(), 200u);
  const struct {
    std::size_t call;
    double fraction;
    const char* message;
  } cases[] = {
      {0, 0.0, "200 frames left. Forward pass: 0/100"},
      {1, 0.005, "199 frames left. Forward pass: 1/100"},
      {99, 0.495, "101 frames left. Forward pass: 99/100"},
      {100, 0.5, "100 frames left. Backward pass: 0/100"},
      {199, 0.995, "1 frames left. Backward pass: 99/100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DOUBLE_EQ(client.progress[c.call].first, c.fraction);
    EXPECT_EQ(client.progress[c.call].second, c.message);
  }
}

// The smallest range: the frame has no neighbour to be tracked from, yet it is still loaded,
// reported and stored once per pass.
TEST(ClipAnalysis, OneFrameRange) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  ScriptedClient client(64, 48);
  calculate(path, 64, 48, 5, 5, client);
  EXPECT_EQ(client.loaded, (std::vector<int>{5, 5}));
  ASSERT_EQ(client.progress.size(), 2u);
  EXPECT_EQ(client.progress[0], std::make_pair(0.0, std::string("2 frames left. Forward pass: 0/1")));
  EXPECT_EQ(client.progress[1], std::make_pair(0.5, std::string("1 frames left. Backward pass: 0/1")));
  EXPECT_EQ(test::zipEntryNames(path), expectedEntries(5, 5));
}

TEST(ClipAnalysis, StopAtTheFirstBackwardImageKeepsTheForwardEntries) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  ScriptedClient client(64, 48);
  // Calls 0 to 3 belong to the four forward frames, so call 4 is the first backward one. Progress
  // is asked before the image is loaded, which is why the refusal leaves no fifth request.
  client.refuseProgress = [](int call) { return call == 4; };  // frames 0..3, then backward
  calculate(path, 64, 48, 0, 3, client);
  EXPECT_EQ(client.loaded, (std::vector<int>{0, 1, 2, 3})) << "no image after the refusal";
  EXPECT_EQ(test::zipEntryNames(path), (std::vector<std::string>{"0", "1", "2", "3"}));
  const Loader loader(path);
  // The stopped archive has no header, so the clip's range cannot be read, but single frames can
  // still be loaded from it.
  EXPECT_THROW(loader.loadInfo(), LoadingException);
  EXPECT_FALSE(loader.load(2, true).empty());
}

// Loading runs one image ahead of writing. Frame 0 is stored at once, but frame 1 is still being
// worked on when image 2 is refused, so its result is dropped although its own image was loaded.
TEST(ClipAnalysis, RefusedLookAheadImageDropsTheFrameBeingTracked) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  ScriptedClient client(64, 48);
  client.refuseImage = [](int frame) { return frame == 2; };
  calculate(path, 64, 48, 0, 4, client);
  EXPECT_EQ(client.loaded, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(test::zipEntryNames(path), (std::vector<std::string>{"0"}));
}

TEST(ClipAnalysis, UnwritablePathFailsAfterTheFirstFrame) {
  ScriptedClient client(64, 48);
  try {
    calculate("/nonexistent-precalc-dir/a.zrpc", 64, 48, 0, 4, client);
    ADD_FAILURE() << "no exception";
  } catch (const CalculationException& error) {
    EXPECT_STREQ(error.what(), "Failed to save the analysis. Please check the file name");
  }
  // A single request shows that the first write already fails, before the host has spent time on a
  // second image.
  EXPECT_EQ(client.loaded, (std::vector<int>{0}));
}

// With no earlier file, a stopped run leaves its partial archive behind. Here a complete one
// exists, and it must survive byte for byte whether the new run is cancelled, refused an image or
// ended by an exception.
TEST(ClipAnalysis, CancelledOrFailedReanalysisKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  {
    ScriptedClient client(64, 48);
    calculate(path, 64, 48, 0, 3, client);
  }
  const std::string previous = test::readFileBytes(path);
  ASSERT_FALSE(previous.empty());

  const int three = 3;
  // The new runs cover frames 0 to 7, so progress calls 0 to 7 are the forward pass and call 9 is
  // the second backward frame. The other two cases stop within the forward pass, at images 5 and
  // 3.
  const struct {
    const char* name;
    std::function<void(ScriptedClient&)> script;
    bool throws;
  } cases[] = {
      {"cancelled in the backward pass",
       [](ScriptedClient& c) { c.refuseProgress = [](int call) { return call == 9; }; }, false},
      {"image refused", [](ScriptedClient& c) { c.refuseImage = [](int f) { return f == 5; }; },
       false},
      {"host throws", [&](ScriptedClient& c) { c.throwAt = &three; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client(64, 48);
    c.script(client);
    if (c.throws) {
      EXPECT_THROW(calculate(path, 64, 48, 0, 7, client), std::runtime_error);
    } else {
      EXPECT_NO_THROW(calculate(path, 64, 48, 0, 7, client));
    }
    EXPECT_EQ(test::readFileBytes(path), previous);
    // The old file covers 0 to 3 and the new runs ask for 0 to 7, so the header alone would reveal
    // a replaced file.
    EXPECT_EQ(Loader(path).loadInfo(), Info(64, 48, 0, 3));
  }
  // A wrong image size is an error, too.
  ScriptedClient wrongSize(64, 40);
  // The client delivers 40 rows where 48 were announced.
  EXPECT_THROW(calculate(path, 64, 48, 0, 7, wrongSize), CalculationException);
  EXPECT_EQ(test::readFileBytes(path), previous);

  // A completed re-analysis replaces it.
  ScriptedClient client(64, 48);
  calculate(path, 64, 48, 0, 7, client);
  EXPECT_EQ(Loader(path).loadInfo(), Info(64, 48, 0, 7));
}

TEST(ClipAnalysis, ArchiveThatCannotBeCompletedIsAnError) {
  TempDir dir;
  const std::string folder = dir.file("sub");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/a.zrpc";
  ScriptedClient client(64, 48);
  // The folder disappears while the last image is loaded: every entry is
  // written, but the archive cannot be put in place.
  int zeroLoads = 0;
  // Frame 0 is both the first forward and the last backward image, so its second load is the final
  // request of the run. Returning false means "do not refuse", so the analysis carries on to the
  // point where the archive is completed.
  client.refuseImage = [&folder, &zeroLoads](int frame) {
    if (frame == 0 && ++zeroLoads == 2) std::filesystem::remove_all(folder);
    return false;
  };
  try {
    calculate(path, 64, 48, 0, 2, client);
    ADD_FAILURE() << "no exception";
  } catch (const CalculationException& error) {
    EXPECT_STREQ(error.what(), "Failed to save the analysis. Please check the file name");
  }
  EXPECT_EQ(client.loaded, (std::vector<int>{0, 1, 2, 2, 1, 0}));
  EXPECT_FALSE(test::fileExists(path));
}

TEST(ClipAnalysis, InvalidArgumentsAreErrors) {
  TempDir dir;
  ScriptedClient client(64, 48);
  EXPECT_THROW(calculate(dir.file("a"), 64, 48, 5, 4, client), CalculationException);
  EXPECT_THROW(calculate(dir.file("a"), 0, 48, 0, 4, client), CalculationException);
  // 2^40 does not fit OpenCV's int sizes. Cut down to 32 bits it would become 0, so the width has
  // to be checked before it is converted.
  EXPECT_THROW(calculate(dir.file("a"), 1ul << 40, 48, 0, 4, client), CalculationException);
  EXPECT_TRUE(client.loaded.empty());
  EXPECT_FALSE(test::fileExists(dir.file("a")));
}

// The shorter side sets the limit: 48 halves to 24, 12, 6, 3 and 1 in five steps, hence level 5.
// Level 31 must be refused before any image is requested or a file is created, while level 5
// itself must work.
TEST(ClipAnalysis, DetectionLevelsBeyondTheImageAreRefused) {
  TempDir dir;
  ScriptedClient client(64, 48);
  AnalysisSettings settings;
  settings.detectionLevels = 31;
  try {
    calculate(dir.file("a"), 64, 48, 0, 2, client, settings);
    FAIL() << "no error";
  } catch (const CalculationException& e) {
    EXPECT_STREQ(e.what(),
                 "The detection level 31 is beyond the highest pyramid level of a 64x48 image (5)");
  }
  EXPECT_TRUE(client.loaded.empty());
  EXPECT_FALSE(test::fileExists(dir.file("a")));
  settings.detectionLevels = 5;  // the highest level is analysed
  calculate(dir.file("a"), 64, 48, 0, 2, client, settings);
  EXPECT_EQ(test::zipEntryNames(dir.file("a")), expectedEntries(0, 2));
}

// With a single worker, a task that waited for another task on the same pool would never finish.
// The run therefore happens under a time limit, and the lambda holds shared pointers by value so
// that a hung run never touches destroyed objects.
TEST(ClipAnalysis, OneThreadPoolDoesNotDeadlock) {
  // Leaked on purpose if the run hangs (the hang guard's thread keeps them).
  auto dir = std::make_shared<TempDir>();
  auto pool = std::make_shared<cn::threading::ThreadPool>(1);
  auto client = std::make_shared<ScriptedClient>(96, 64);
  const std::string path = dir->file("a.zrpc");
  const bool finished = ::test::finishesWithin(
      [dir, pool, client, path] { calculate(path, 96, 64, 0, 5, *client, *pool); },
      std::chrono::seconds(60));
  // A fatal assertion, so the archive is not read while a hung run might still be using it.
  ASSERT_TRUE(finished) << "the analysis hangs on a pool of one thread";
  EXPECT_EQ(test::zipEntryNames(path), expectedEntries(0, 5));
}

// Images with hardly any room for a corner must still give a complete archive. All sizes share one
// path, so each later run also replaces the file before it.
TEST(ClipAnalysis, TinyImagesAreAnalysed) {
  TempDir dir;
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 3), cv::Size(40, 1)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const std::string path = dir.file("tiny.zrpc");
    ScriptedClient client(size.width, size.height);
    calculate(path, size.width, size.height, 0, 2, client);
    EXPECT_EQ(test::zipEntryNames(path), expectedEntries(0, 2));
  }
}

// takeTaskResult hands on a finished list unchanged and turns failures into CalculationException.
// A standard exception gains the frame number in its message, while a CalculationException keeps
// its own text, so the user still reads the plain advice about the file name.
TEST(ClipAnalysis, FailureInsideTheFrameTaskIsRaised) {
  cn::threading::ThreadPool pool(1);
  using List = std::vector<FeatureInfo>;
  const auto fine = cn::threading::runParallel([] { return List(3); }, pool);
  EXPECT_EQ(details::takeTaskResult(fine, 4).size(), 3u);

  const auto failing =
      cn::threading::runParallel([]() -> List { throw std::runtime_error("out of memory"); }, pool);
  try {
    details::takeTaskResult(failing, 7);
    ADD_FAILURE() << "no exception";
  } catch (const CalculationException& error) {
    EXPECT_STREQ(error.what(), "The analysis of frame 7 failed: out of memory");
  }
  const auto ours = cn::threading::runParallel(
      []() -> List { throw CalculationException("Failed to save the analysis. Please check the file name"); },
      pool);
  try {
    details::takeTaskResult(ours, 7);
    ADD_FAILURE() << "no exception";
  } catch (const CalculationException& error) {
    EXPECT_STREQ(error.what(), "Failed to save the analysis. Please check the file name");
  }
  // An int is not a std::exception, so a handler for standard exceptions alone would let it
  // through.
  const auto odd = cn::threading::runParallel([]() -> List { throw 42; }, pool);
  EXPECT_THROW(details::takeTaskResult(odd, 1), CalculationException);
}

}  // namespace
}  // namespace ot::precalc
