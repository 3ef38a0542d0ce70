// The clip analysis on real footage from Debian packages: opencv-doc's
// vtest.avi (a street scene, 768 x 576) and Megamind.avi (an animated film,
// 720 x 528), and visp-images-data's cube sequence (640 x 480). A few frames
// each; the benchmark takes the whole clips.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/tracking/precalc/precalc_test_support.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/image_conditioning.h"
#include "tracking/precalc/precalc.h"

namespace ot::precalc {
namespace {

// Serves as both the number of frames read and the minimum a clip must supply. Three frames give
// two tracking steps per pass.
constexpr int kFrames = 3;

// A file that is missing or too short gives fewer frames than asked, possibly none; the caller has
// to check the count.
std::vector<cv::Mat_<float>> readVideo(const std::string& path, int count) {
  std::vector<cv::Mat_<float>> frames;
  cv::VideoCapture capture(path);
  cv::Mat frame, gray;
  while (static_cast<int>(frames.size()) < count && capture.read(frame)) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    // Declared inside the loop on purpose: push_back copies only the matrix header, so one matrix
    // reused across rounds would leave all list entries sharing the last frame's pixels.
    cv::Mat_<float> value;
    gray.convertTo(value, CV_32F, 1.0 / 255.0);
    frames.push_back(value);
  }
  return frames;
}

// Hands out the conditioned frames, as the tracker nodes' image input does.
class FramesClient : public CalculationClient {
 public:
  explicit FramesClient(const std::vector<cv::Mat_<float>>& frames) : frames_(frames) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    math::preprocessForBetterPrecalc(frames_.at(static_cast<std::size_t>(frame)), image);
    return true;
  }

 private:
  // A reference, not a copy: the frames must outlive the client.
  const std::vector<cv::Mat_<float>>& frames_;
};

struct ClipStats {
  double cornersPerFrame = 0;    // mean list length over both passes
  double trackedShare = 0;       // of the features carried into a frame
  double medianDistance = 0;     // forward-backward, of the tracked ones, pixels
  // Features whose id was also in the previous frame of the same pass, whether or not their flow
  // succeeded. This is the denominator of trackedShare.
  std::size_t carried = 0;
};

// Analyses the frames into a file at `path` and computes the figures from what Loader reads back.
// `frames` must not be empty, since the image size is taken from the first one.
ClipStats analyse(const std::vector<cv::Mat_<float>>& frames, const std::string& path) {
  FramesClient client(frames);
  const int last = static_cast<int>(frames.size()) - 1;
  calculate(path, static_cast<unsigned long>(frames[0].cols),
            static_cast<unsigned long>(frames[0].rows), 0, last, client);
  const Loader loader(path);
  ClipStats stats;
  std::size_t total = 0, tracked = 0;
  std::vector<float> distances;
  for (bool forward : {true, false}) {
    // Starts empty for each pass, so a pass's first frame adds to the corner count but never to
    // the carried features.
    std::map<std::uint32_t, bool> previousIds;
    for (int i = 0; i <= last; ++i) {
      // Follows the order of the analysis: with three frames the backward pass is read as 2, 1, 0,
      // so "previous" is the frame the features really came from.
      const int frame = forward ? i : last - i;
      const auto features = loader.load(frame, forward);
      total += features.size();
      std::map<std::uint32_t, bool> ids;
      for (const auto& f : features) {
        ids[f.id] = true;
        if (!previousIds.count(f.id)) continue;
        ++stats.carried;
        if (!f.flowQuality.tracked) continue;
        ++tracked;
        distances.push_back(f.flowQuality.forwardBackwardDistance);
      }
      previousIds.swap(ids);
    }
  }
  // Each frame has one list per pass, so three frames make six lists to average over.
  stats.cornersPerFrame = static_cast<double>(total) / (2.0 * frames.size());
  stats.trackedShare = stats.carried ? static_cast<double>(tracked) / stats.carried : 0.0;
  if (!distances.empty()) {
    // Partial sorting is enough for the median and reorders the list, which is not used again.
    // With an even count this takes the upper of the two middle values.
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    stats.medianDistance = distances[distances.size() / 2];
  }
  return stats;
}

void checkClip(const char* name, const std::vector<cv::Mat_<float>>& frames) {
  // GTEST_SKIP returns from this function only. The tests do nothing after calling it, so the skip
  // ends them as well.
  if (static_cast<int>(frames.size()) < kFrames) GTEST_SKIP() << name << " is not installed";
  test::TempDir dir;
  const ClipStats stats = analyse(frames, dir.file("clip.zrpc"));
  std::printf("%s: %.0f corners per frame, %zu carried, %.1f%% tracked forward and backward, "
              "median forward-backward distance %.4f px\n",
              name, stats.cornersPerFrame, stats.carried, 100.0 * stats.trackedShare,
              stats.medianDistance);
  ::testing::Test::RecordProperty("cornersPerFrame", std::to_string(stats.cornersPerFrame));
  ::testing::Test::RecordProperty("trackedShare", std::to_string(stats.trackedShare));
  ::testing::Test::RecordProperty("medianForwardBackwardPx", std::to_string(stats.medianDistance));
  EXPECT_GT(stats.cornersPerFrame, 1000.0);
  // Two steps in each of two passes make four, so this asks for an average of more than 500
  // carried features per step. It also keeps the tracked share from resting on a handful of
  // features.
  EXPECT_GT(stats.carried, 2000u);
  EXPECT_GT(stats.trackedShare, 0.9);
  EXPECT_LT(stats.medianDistance, 0.05);
}

TEST(RealClips, StreetSceneVtest) {
  checkClip("vtest.avi", readVideo("/usr/share/doc/opencv-doc/examples/data/vtest.avi", kFrames));
}

TEST(RealClips, AnimatedFilmMegamind) {
  checkClip("Megamind.avi",
            readVideo("/usr/share/doc/opencv-doc/examples/data/Megamind.avi", kFrames));
}

TEST(RealClips, ViSPCubeSequence) { checkClip("ViSP cube", test::cubeFrames(kFrames)); }

}  // namespace
}  // namespace ot::precalc
