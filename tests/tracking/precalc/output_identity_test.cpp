// The analysis file's content is a format other programs read and the
// trackers' results depend on: a change that only makes the analysis faster
// must not move a single feature. These tests analyse a few frames of real
// footage and compare a hash of every entry's bytes (name and uncompressed
// content, in archive order) with the one recorded for this release. A
// changed hash means a changed output feature: find out why before
// recording a new one.
//
// The recorded hashes belong to Debian 12's OpenCV 4.6 on x86-64 (its
// dispatched SIMD paths round alike on AVX2 and AVX-512 machines).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/threading/thread_pool.h"
#include "tests/tracking/precalc/precalc_test_support.h"
#include "tracking/precalc/image_conditioning.h"
#include "tracking/precalc/precalc.h"
#include "tracking/precalc/zip_utils.h"

namespace ot::precalc {
namespace {

std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// Every entry's name and bytes, in archive order.
std::uint64_t contentHash(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ull;
  const zip_utils::ZipReader reader(path);
  EXPECT_TRUE(static_cast<bool>(reader));
  for (const std::string& name : test::zipEntryNames(path)) {
    const auto entry = reader.readEntry(name);
    EXPECT_NE(entry.buffer(), nullptr) << name;
    hash = fnv1a(hash, name.data(), name.size() + 1);
    const std::uint64_t size = entry.bufferSize();
    hash = fnv1a(hash, &size, sizeof(size));
    hash = fnv1a(hash, entry.buffer(), entry.bufferSize());
  }
  return hash;
}

class FramesClient : public CalculationClient {
 public:
  explicit FramesClient(std::vector<cv::Mat_<float>> frames) : frames_(std::move(frames)) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    math::preprocessForBetterPrecalc(frames_.at(static_cast<std::size_t>(frame)), image);
    return true;
  }
  int last() const { return static_cast<int>(frames_.size()) - 1; }
  cv::Size size() const { return frames_.empty() ? cv::Size() : frames_[0].size(); }

 private:
  std::vector<cv::Mat_<float>> frames_;
};

// The cube's first frames, or none when not all are there.
std::vector<cv::Mat_<float>> cubeFrames(int count) {
  auto frames = test::cubeFrames(count);
  if (static_cast<int>(frames.size()) < count) frames.clear();
  return frames;
}

// The street scene scaled up to 1920 x 1080, as the benchmark analyses it.
std::vector<cv::Mat_<float>> streetFrames1080p(int count) {
  std::vector<cv::Mat_<float>> frames;
  cv::VideoCapture capture("/usr/share/doc/opencv-doc/examples/data/vtest.avi");
  cv::Mat frame, gray, big;
  while (static_cast<int>(frames.size()) < count && capture.read(frame)) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::resize(gray, big, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::Mat_<float> value;
    big.convertTo(value, CV_32F, 1.0 / 255.0);
    frames.push_back(value);
  }
  if (static_cast<int>(frames.size()) < count) return {};
  return frames;
}

// The tracking program's settings for a 640 x 480 clip.
AnalysisSettings programSettings() {
  AnalysisSettings s;
  s.minDistance = 8;
  s.flowWindow = 21;
  s.flowLevels = 3;
  s.flowIterations = 30;
  s.flowEpsilon = 0.01f;
  return s;
}

struct Case {
  const char* name;
  std::vector<cv::Mat_<float>> (*frames)(int);
  int count;
  AnalysisSettings settings;
  unsigned poolThreads;  // 0: the process-wide pool
  std::uint64_t hash;
};

class AnalysisOutput : public ::testing::TestWithParam<Case> {};

TEST_P(AnalysisOutput, EntriesAreTheRecordedBytes) {
  const Case& c = GetParam();
  FramesClient client(c.frames(c.count));
  if (client.last() < 1) GTEST_SKIP() << c.name << ": the clip's package is not installed";
  test::TempDir dir;
  const std::string path = dir.file("clip.zrpc");
  const auto size = client.size();
  if (c.poolThreads == 0) {
    details::calculate(path, static_cast<unsigned long>(size.width),
                       static_cast<unsigned long>(size.height), 0, client.last(), client,
                       cn::threading::defaultThreadPool(), c.settings);
  } else {
    cn::threading::ThreadPool pool(c.poolThreads);
    details::calculate(path, static_cast<unsigned long>(size.width),
                       static_cast<unsigned long>(size.height), 0, client.last(), client, pool,
                       c.settings);
  }
  const std::uint64_t hash = contentHash(path);
  EXPECT_EQ(hash, c.hash) << c.name << ": 0x" << std::hex << hash;
}

INSTANTIATE_TEST_SUITE_P(
    RealClips, AnalysisOutput,
    ::testing::Values(Case{"CubeDefaults", cubeFrames, 5, AnalysisSettings(), 0, 0x1dbb6560ec13d36bull},
                      Case{"CubeProgramSettings", cubeFrames, 5, programSettings(), 0, 0xb11589bc1697b396ull},
                      Case{"CubeOneWorker", cubeFrames, 5, AnalysisSettings(), 1, 0x1dbb6560ec13d36bull},
                      Case{"Street1080p", streetFrames1080p, 3, AnalysisSettings(), 0, 0x0aa583bc165b1cfcull}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot::precalc
