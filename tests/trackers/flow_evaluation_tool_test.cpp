// The flow-evaluation node in the test host: patches and flow quality,
// normalisation, knobs, the disk cache with its failures, the imported
// motion and the viewer drawing, on synthetic plates with a known flow and
// on ViSP's cube analysed by a "Formtrail" node.
#include "trackers/flow_evaluation_tool.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "ndk/Image_Cache.h"
#include "ndk/Knob.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/support/temp_dir.h"
#include "tools/session/sources.h"
#include "tracking/precalc/analysis_file.h"

namespace trackers {
namespace {

namespace fs = std::filesystem;
using DD::Image::Format;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ot::precalc::FeatureInfo;
using FlowData = FlowEvaluationTool::FlowData;

DD::Image::Op* create(DD::Image::Node* node) { return new FlowEvaluationTool(node); }
// The product registers no description; the tests do.
const DD::Image::Op::Description kDescription("FlowEvaluationTool", create);

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kFrame = 10;
// The plate moves by this much from each frame to the next.
const cv::Point2f kShift(1.0f, -2.0f);

// A smooth texture, value at (x, y) of frame t the pattern at (x, y) moved
// back by t steps of kShift: the true flow of every pixel is kShift.
float texture(float x, float y, double t) {
  const double u = x - t * kShift.x, v = y - t * kShift.y;
  return float(0.5 + 0.2 * std::sin(0.31 * u + 0.11 * v) + 0.15 * std::cos(0.07 * u - 0.23 * v) +
               0.1 * std::sin(0.05 * u * 0.7 + 0.4 * std::cos(0.13 * v)));
}

// Host image rows: row k is plate line k (y upward). Red, green and blue
// differ, their mean is the grey `g`.
cv::Mat rgbOf(const std::function<float(int, int)>& grey, int width = kWidth, int height = kHeight) {
  cv::Mat out(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float g = grey(x, y);
      out.at<cv::Vec3f>(y, x) = cv::Vec3f(0.5f * g, 1.5f * g, g);
    }
  return out;
}

cv::Mat movingTexture(double frame) {
  return rgbOf([frame](int x, int y) { return texture(float(x), float(y), frame); });
}

// An analysis file with the forward features of frames kFrame and
// kFrame + 1 (range kFrame .. kFrame + 1).
void writeAnalysis(const std::string& path, const std::vector<FeatureInfo>& f,
                   const std::vector<FeatureInfo>& next) {
  ot::precalc::details::Saver saver(path);
  ASSERT_TRUE(saver.save(kFrame, f, true));
  ASSERT_TRUE(saver.save(kFrame + 1, next, true));
  ASSERT_TRUE(saver.saveInfo(ot::precalc::Info(kWidth, kHeight, kFrame, kFrame + 1)));
  ASSERT_TRUE(saver.finalize());
}

FeatureInfo feature(std::uint32_t id, float x, float y, float quality = 1.0f) {
  FeatureInfo info;
  info.id = id;
  info.x = x;
  info.y = y;
  info.quality = quality;
  return info;
}

// A grid of features, each carried by the true flow; corner qualities
// vary so that the normalisation has a spread.
void gridFeatures(std::vector<FeatureInfo>& f, std::vector<FeatureInfo>& next) {
  std::uint32_t id = 1;
  for (float y = 15.3f; y < kHeight - 15; y += 9.0f)
    for (float x = 14.6f; x < kWidth - 15; x += 11.0f, ++id) {
      f.push_back(feature(id, x, y, float(id % 17)));
      next.push_back(feature(id, x + kShift.x, y + kShift.y, 1.0f));
    }
}

class FlowEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvanta_flow_eval_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    analysis_ = (dir_ / "clip.precalc").string();
    gridFeatures(features_, nextFeatures_);
    writeAnalysis(analysis_, features_, nextFeatures_);
    bg_ = host.imageSource([this](double t) { return plates_(t); }, Format(kWidth, kHeight),
                           {1, 100});
    node_ = host.createNode("FlowEvaluationTool");
    host.connect(node_, 0, bg_);
    host.setText(node_, "precalcFileName", analysis_);
    host.setFrame(kFrame);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  FlowEvaluationTool& tool() { return dynamic_cast<FlowEvaluationTool&>(*node_->uiOp()); }
  std::string cacheFile() {
    return DD::Image::Image_Cache::mainCache().pathOf(tool().flowDataCacheKey());
  }
  std::vector<std::string> warningTexts() const {
    std::vector<std::string> out;
    for (const auto& [node, text] : host.warnings()) out.push_back(text);
    return out;
  }

  TestHost host;
  fs::path dir_;
  std::string analysis_;
  std::vector<FeatureInfo> features_, nextFeatures_;
  std::function<cv::Mat(double)> plates_ = movingTexture;
  NodeRef bg_ = nullptr;
  NodeRef node_ = nullptr;
};

void expectSameList(const std::vector<FlowData>& a, const std::vector<FlowData>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(FlowData)));
  }
}

TEST_F(FlowEvaluationTest, PatchesAreTwiceTheWindowAroundTheFlooredPosition) {
  // Grey = x + 1000 y at f, + 0.5 at f + 1: every value names its pixel.
  plates_ = [](double t) {
    return rgbOf([t](int x, int y) { return float(x + 1000 * y) + (t > kFrame ? 0.5f : 0.0f); });
  };
  host.touchSource(bg_);
  for (const int w : {1, 7, 20}) {
    SCOPED_TRACE(w);
    host.setValue(node_, "windowSize", w);
    const glm::vec2 from(60.7f, 50.2f), to(71.1f, 48.9f);
    std::vector<float> patch, next;
    ASSERT_TRUE(tool().getPatches(from, to, patch, next));
    ASSERT_EQ(patch.size(), std::size_t(4 * w * w));
    ASSERT_EQ(next.size(), patch.size());
    for (int k = 0; k < 2 * w; ++k)
      for (int i = 0; i < 2 * w; ++i) {
        const std::size_t at = std::size_t(k * 2 * w + i);
        ASSERT_NEAR(patch[at], float(60 - w + i + 1000 * (50 - w + k)), 0.02f) << k << " " << i;
        ASSERT_NEAR(next[at], float(71 - w + i + 1000 * (48 - w + k)) + 0.5f, 0.02f) << k << " " << i;
      }
  }
}

TEST_F(FlowEvaluationTest, BorderPatchesAreSkippedWithQualityZero) {
  // Window 7: the 14 x 14 window of x spans floor(x) - 7 .. floor(x) + 6.
  struct Case {
    glm::vec2 from;
    bool inside;
  };
  const Case cases[] = {
      {{7.0f, 60.0f}, true},          {{6.9f, 60.0f}, false},        {{3.0f, 60.0f}, false},
      {{153.9f, 60.0f}, true},        {{154.0f, 60.0f}, false},      {{80.0f, 7.0f}, true},
      {{80.0f, 6.5f}, false},         {{80.0f, 113.99f}, true},      {{80.0f, 114.0f}, false},
      {{-3.0f, -3.0f}, false},        {{1e9f, 60.0f}, false},        {{NAN, 60.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from.x << ", " << c.from.y);
    // The flowed position is the true one, clamped into the plate so that
    // only the window around `from` decides.
    const glm::vec2 to(std::isfinite(c.from.x) ? std::clamp(c.from.x, 8.0f, 150.0f) : 80.0f,
                       std::clamp(c.from.y + kShift.y, 8.0f, 110.0f));
    std::vector<float> patch, next;
    EXPECT_EQ(tool().getPatches(c.from, to, patch, next), c.inside);
    const float q = tool().matchFlowQuality(c.from, to);
    if (c.inside)
      EXPECT_NE(q, 0.0f);
    else
      EXPECT_EQ(q, 0.0f);
    // The same rule for the window in f + 1.
    EXPECT_EQ(tool().getPatches({80.0f, 60.0f}, c.from, patch, next), c.inside);
  }
  // In the whole list a feature at the border keeps its place with the
  // lowest flow quality.
  std::vector<FeatureInfo> f = features_, next = nextFeatures_;
  f.push_back(feature(1000, 2.0f, 60.0f));
  next.push_back(feature(1000, 3.0f, 58.0f));
  writeAnalysis(analysis_, f, next);
  const std::vector<FlowData> list = tool().calcFlowDataList();
  ASSERT_EQ(list.size(), f.size());
  EXPECT_EQ(list.back().x, 2.0f);
  EXPECT_EQ(list.back().flowQuality, 0.0f);
  for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_GT(list[i].flowQuality, 0.5f) << i;
}

// The flow quality is the value of OpenCV's matchTemplate on the two
// patches: true steps score near 1, and flat patches follow OpenCV's rules.
TEST_F(FlowEvaluationTest, FlowQualityIsOpenCvsNormalisedCorrelationOfThePatches) {
  cv::RNG rng(7);
  auto check = [&](const glm::vec2& from, const glm::vec2& to) {
    std::vector<float> patch, next;
    ASSERT_TRUE(tool().getPatches(from, to, patch, next));
    const int side = int(std::lround(std::sqrt(double(patch.size()))));
    cv::Mat result;
    cv::matchTemplate(cv::Mat(side, side, CV_32F, patch.data()), cv::Mat(side, side, CV_32F, next.data()),
                      result, cv::TM_CCOEFF_NORMED);
    EXPECT_NEAR(tool().matchFlowQuality(from, to), result.at<float>(0, 0), 2e-4f)
        << from.x << "," << from.y << " -> " << to.x << "," << to.y;
  };
  for (int k = 0; k < 200; ++k) {
    const glm::vec2 from(rng.uniform(8.0f, 150.0f), rng.uniform(8.0f, 110.0f));
    const glm::vec2 off(rng.uniform(-3.0f, 3.0f), rng.uniform(-3.0f, 3.0f));
    check(from, glm::clamp(from + off, glm::vec2(8.0f), glm::vec2(150.0f, 110.0f)));
  }
  const glm::vec2 p(60.5f, 50.5f);
  EXPECT_GT(tool().matchFlowQuality(p, p + glm::vec2(kShift.x, kShift.y)), 0.999f);

  // Flat regions: the left half of f + 1 and the bottom half of f.
  plates_ = [](double t) {
    return rgbOf([t](int x, int y) {
      if (t > kFrame && x < kWidth / 2) return 0.25f;
      if (t <= kFrame && y < kHeight / 2) return 0.75f;
      return texture(float(x), float(y), t);
    });
  };
  host.touchSource(bg_);
  const glm::vec2 textured(100.0f, 90.0f), flatNext(30.0f, 90.0f), flatNow(100.0f, 20.0f);
  EXPECT_EQ(tool().matchFlowQuality(textured, flatNext), 1.0f);  // flat template
  EXPECT_EQ(tool().matchFlowQuality(flatNow, textured), 0.0f);   // flat image window
  check(textured, flatNext);
  check(flatNow, textured);
  // An inverted plate anticorrelates.
  plates_ = [](double t) {
    return rgbOf([t](int x, int y) { return t > kFrame ? 1.0f - texture(float(x), float(y), kFrame) : texture(float(x), float(y), kFrame); });
  };
  host.touchSource(bg_);
  EXPECT_LT(tool().matchFlowQuality(p, p), -0.999f);
  check(p, p);
}

TEST_F(FlowEvaluationTest, MissingPlateCopyGivesFlowQualityZero) {
  host.disconnect(node_, 0);
  EXPECT_EQ(tool().matchFlowQuality({60.0f, 50.0f}, {61.0f, 48.0f}), 0.0f);
  std::vector<float> patch, next;
  EXPECT_FALSE(tool().getPatches({60.0f, 50.0f}, {61.0f, 48.0f}, patch, next));
}

TEST(FlowEvaluationNormalisation, MapsMinimumMedianAndExtremes) {
  struct Case {
    const char* name;
    std::vector<float> corner, flow, cornerOut, flowOut;
  };
  const Case cases[] = {
      {"all equal", {5, 5, 5}, {0.3f, 0.3f, 0.3f}, {1, 1, 1}, {1, 1, 1}},
      {"all zero (metrics off)", {0, 0}, {0, 0}, {1, 1}, {1, 1}},
      {"one datum", {42}, {-0.5f}, {1}, {1}},
      {"spread", {3, 1, 5, 2, 4}, {-1, 1, 0, 0.5f, -0.5f}, {0.5f, 0, 1, 0.25f, 0.75f},
       {0, 1, 0.5f, 0.75f, 0.25f}},
      {"even count: the upper median", {4, 1, 3, 2}, {0, 0, 0, 1}, {0.75f, 0, 0.5f, 0.25f}, {0, 0, 0, 1}},
      {"median at the minimum", {2, 9, 2, 2}, {0, 1, 0, 1}, {1, 8, 1, 1}, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlowData> list(c.corner.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].cornerQuality = c.corner[i];
      list[i].flowQuality = c.flow[i];
    }
    FlowEvaluationTool::normalizeQuality(list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_FLOAT_EQ(list[i].cornerQuality, c.cornerOut[i]) << i;
      EXPECT_FLOAT_EQ(list[i].flowQuality, c.flowOut[i]) << i;
    }
  }
  std::vector<FlowData> empty;
  FlowEvaluationTool::normalizeQuality(empty);
  EXPECT_TRUE(empty.empty());
}

TEST_F(FlowEvaluationTest, PairsFeaturesByIdWithTheirListIndices) {
  writeAnalysis(analysis_,
                {feature(1, 20, 20, 4), feature(3, 30, 30, 8), feature(5, 40, 40, 2), feature(7, 50, 50, 6)},
                {feature(2, 21, 21), feature(3, 31, 28), feature(4, 41, 41), feature(7, 51, 48),
                 feature(9, 61, 61)});
  const std::vector<FlowData> list = tool().calcFlowDataList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].x, 30.0f);
  EXPECT_EQ(list[0].nextX, 31.0f);
  EXPECT_EQ(list[0].nextY, 28.0f);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[0].nextIndex, 1u);
  EXPECT_EQ(list[1].x, 50.0f);
  EXPECT_EQ(list[1].index, 3u);
  EXPECT_EQ(list[1].nextIndex, 3u);
  // Corner quality 8 and 6: minimum 6, median (element 1 of two) 8.
  EXPECT_FLOAT_EQ(list[0].cornerQuality, 0.5f);
  EXPECT_FLOAT_EQ(list[1].cornerQuality, 0.0f);
  // Lists from elsewhere are sorted by id first.
  const std::vector<FlowData> unsorted =
      tool().toDataList({feature(7, 50, 50), feature(3, 30, 30)}, {feature(7, 51, 48), feature(3, 31, 28)});
  ASSERT_EQ(unsorted.size(), 2u);
  EXPECT_EQ(unsorted[0].x, 30.0f);
  EXPECT_EQ(unsorted[1].nextY, 48.0f);
}

TEST_F(FlowEvaluationTest, MetricsOffChangeTheKeyAndEveryQualityBecomesOne) {
  const DD::Image::Hash withMetrics = tool().flowDataCacheKey();
  const std::vector<FlowData> measured = tool().calcFlowDataList();
  host.setValue(node_, "calcMetrics", 0);
  EXPECT_NE(tool().flowDataCacheKey(), withMetrics);
  const std::vector<FlowData> plain = tool().calcFlowDataList();
  ASSERT_EQ(plain.size(), measured.size());
  ASSERT_FALSE(plain.empty());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].x, measured[i].x);
    EXPECT_EQ(plain[i].nextY, measured[i].nextY);
    EXPECT_EQ(plain[i].cornerQuality, 1.0f);
    EXPECT_EQ(plain[i].flowQuality, 1.0f);
  }
}

TEST_F(FlowEvaluationTest, PointsDistanceIsEnabledForDensePointsOnly) {
  DD::Image::Knob* distance = host.knob(node_, "pointsDistance");
  EXPECT_TRUE(distance->flag(DD::Image::Knob::DISABLED));
  host.setEnum(node_, "importedFlowEnum", "dense points");
  EXPECT_FALSE(distance->flag(DD::Image::Knob::DISABLED));
  // A script saved in mode 1 comes back with the distance enabled.
  const std::string name = node_->name();
  host.loadScript(host.saveScript());
  node_ = host.node(name);
  bg_ = nullptr;
  EXPECT_FALSE(host.knob(node_, "pointsDistance")->flag(DD::Image::Knob::DISABLED));
  host.setEnum(node_, "importedFlowEnum", "precalc features");
  EXPECT_TRUE(host.knob(node_, "pointsDistance")->flag(DD::Image::Knob::DISABLED));
}

TEST_F(FlowEvaluationTest, UnreadableAnalysisGivesNoDataAndNoMessage) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"no file name", [&] { host.setText(node_, "precalcFileName", ""); }},
      {"missing file", [&] { host.setText(node_, "precalcFileName", (dir_ / "none.precalc").string()); }},
      {"not an analysis", [&] {
         std::ofstream(dir_ / "junk.precalc") << "not a zip";
         host.setText(node_, "precalcFileName", (dir_ / "junk.precalc").string());
       }},
      {"frame after the range", [&] { host.setFrame(kFrame + 1); }},
      {"frame before the range", [&] { host.setFrame(kFrame - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.setText(node_, "precalcFileName", analysis_);
    host.setFrame(kFrame);
    c.setUp();
    EXPECT_TRUE(tool().getFlowDataList().empty());
    EXPECT_TRUE(host.warnings().empty());
    EXPECT_TRUE(host.dialogs().log().empty());
  }
}

// ---- Disk cache ----

TEST_F(FlowEvaluationTest, CacheRecordsAreFortyBytesInTheirLayout) {
  const std::vector<FlowData> computed = tool().calcFlowDataList();
  ASSERT_EQ(computed.size(), features_.size());
  expectSameList(tool().getFlowDataList(), computed);
  std::ifstream in(cacheFile(), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 40 * computed.size());
  for (std::size_t i = 0; i < computed.size(); ++i) {
    SCOPED_TRACE(i);
    const char* r = bytes.data() + 40 * i;
    float f[6];
    std::uint64_t u[2];
    std::memcpy(&f[0], r + 0, 4);
    std::memcpy(&f[1], r + 4, 4);
    std::memcpy(&f[2], r + 8, 4);
    std::memcpy(&f[3], r + 12, 4);
    std::memcpy(&u[0], r + 16, 8);
    std::memcpy(&u[1], r + 24, 8);
    std::memcpy(&f[4], r + 32, 4);
    std::memcpy(&f[5], r + 36, 4);
    EXPECT_EQ(f[0], features_[i].x);
    EXPECT_EQ(f[1], features_[i].y);
    EXPECT_EQ(f[2], nextFeatures_[i].x);
    EXPECT_EQ(f[3], nextFeatures_[i].y);
    EXPECT_EQ(u[0], i);
    EXPECT_EQ(u[1], i);
    EXPECT_EQ(f[4], computed[i].cornerQuality);
    EXPECT_EQ(f[5], computed[i].flowQuality);
  }
}

TEST_F(FlowEvaluationTest, CachedListIsReadBackInsteadOfComputed) {
  const std::vector<FlowData> first = tool().getFlowDataList();
  ASSERT_FALSE(first.empty());
  // A record changed in the file shows: the second call reads it.
  std::vector<FlowData> edited = first;
  edited[3].x = 12345.0f;
  std::ofstream(cacheFile(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(edited.data()), std::streamsize(edited.size() * sizeof(FlowData)));
  expectSameList(tool().getFlowDataList(), edited);
  EXPECT_TRUE(host.warnings().empty());
}

TEST_F(FlowEvaluationTest, DamagedCacheFileIsMadeAgainFromWholeRecordsOnly) {
  const std::vector<FlowData> computed = tool().calcFlowDataList();
  const std::size_t full = computed.size() * sizeof(FlowData);
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"cut inside the third record", 2 * sizeof(FlowData) + 20},
      {"cut one byte short", full - 1},
      {"one byte", 1},
      {"empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = cacheFile();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(computed.data()), std::streamsize(c.size));
    expectSameList(tool().getFlowDataList(), computed);
    EXPECT_EQ(fs::file_size(path), full);  // written whole again
  }
  EXPECT_TRUE(host.warnings().empty());
}

TEST_F(FlowEvaluationTest, EachCacheFailureShowsItsWarningAndTheListIsComputed) {
  using Fault = ndk::testing::DiskCache::Fault;
  const std::vector<FlowData> computed = tool().calcFlowDataList();
  struct Case {
    Fault fault;
    bool fileBefore;
    const char* text;
    bool fileAfter;
  };
  const Case cases[] = {
      {Fault::Open, true, FlowEvaluationTool::kCacheOpenError, true},
      {Fault::Read, true, FlowEvaluationTool::kCacheReadError, true},
      {Fault::Create, false, FlowEvaluationTool::kCacheCreateError, false},
      {Fault::Write, false, FlowEvaluationTool::kCacheWriteError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = cacheFile();
    std::error_code ec;
    fs::remove(path, ec);
    if (c.fileBefore) tool().getFlowDataList();
    ASSERT_EQ(fs::exists(path), c.fileBefore);
    const std::size_t before = host.warnings().size();
    host.diskCache().failNext(c.fault);
    expectSameList(tool().getFlowDataList(), computed);
    ASSERT_EQ(host.warnings().size(), before + 1);
    EXPECT_EQ(host.warnings().back().second, c.text);
    EXPECT_EQ(fs::exists(path), c.fileAfter);
    if (c.fileAfter) {
      EXPECT_EQ(fs::file_size(path), computed.size() * sizeof(FlowData));
    }
  }
  // An inactive cache computes, silently.
  host.diskCache().setActive(false);
  const std::size_t before = host.warnings().size();
  expectSameList(tool().getFlowDataList(), computed);
  EXPECT_EQ(host.warnings().size(), before);
}

// The flow qualities are made of patches of the window size: another
// size is another cached list, never the one of the size before.
TEST_F(FlowEvaluationTest, AnotherWindowSizeRecomputesTheCachedQualities) {
  // The plate of f + 1 moves the other way: the steps fit the plate more or
  // less, and how well depends on the window.
  plates_ = [](double t) {
    return rgbOf([t](int x, int y) { return texture(float(x), float(y), t > kFrame ? kFrame - 3 : t); });
  };
  host.touchSource(bg_);
  const std::vector<FlowData> first = tool().getFlowDataList();
  ASSERT_FALSE(first.empty());
  host.setValue(node_, "windowSize", 3);
  const std::vector<FlowData> smaller = tool().getFlowDataList();
  expectSameList(smaller, tool().calcFlowDataList());
  ASSERT_EQ(smaller.size(), first.size());
  int changed = 0;
  for (std::size_t i = 0; i < smaller.size(); ++i)
    changed += smaller[i].flowQuality != first[i].flowQuality;
  EXPECT_GT(changed, 0);
  // Back to the first size: its list, read from the cache.
  host.setValue(node_, "windowSize", 7);
  expectSameList(tool().getFlowDataList(), first);
  EXPECT_TRUE(host.warnings().empty());
}

TEST_F(FlowEvaluationTest, CachedMetricsFollowThePlateAndTheAnalysisFile) {
  const DD::Image::Hash key = tool().flowDataCacheKey();
  const std::vector<FlowData> first = tool().getFlowDataList();
  // The plate of f + 1 moves the other way: the flow steps no longer fit.
  plates_ = [](double t) {
    return rgbOf([t](int x, int y) { return texture(float(x), float(y), t > kFrame ? kFrame - 3 : t); });
  };
  host.touchSource(bg_);
  EXPECT_NE(tool().flowDataCacheKey(), key);
  const std::vector<FlowData> after = tool().getFlowDataList();
  expectSameList(after, tool().calcFlowDataList());
  ASSERT_EQ(after.size(), first.size());
  int changed = 0;
  for (std::size_t i = 0; i < after.size(); ++i) changed += after[i].flowQuality != first[i].flowQuality;
  EXPECT_GT(changed, int(after.size()) / 2);

  // The file analysed again under the same name.
  std::vector<FeatureInfo> moved = nextFeatures_;
  for (FeatureInfo& m : moved) m.x += 0.5f;
  writeAnalysis(analysis_, features_, std::vector<FeatureInfo>(moved.begin(), moved.end() - 1));
  const std::vector<FlowData> reanalysed = tool().getFlowDataList();
  ASSERT_EQ(reanalysed.size(), first.size() - 1);
  EXPECT_EQ(reanalysed[0].nextX, moved[0].x);
}

// ---- Imported motion ----

TEST_F(FlowEvaluationTest, ImportedFlowSamplesTheMotionInput) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  // u = x / 10, v = -y / 20 on a 6-channel plate.
  const NodeRef motion = host.imageSource(
      [](double) {
        cv::Mat m(kHeight, kWidth, CV_32FC(6), cv::Scalar::all(0));
        for (int y = 0; y < kHeight; ++y)
          for (int x = 0; x < kWidth; ++x) {
            m.ptr<float>(y)[6 * x + 4] = x / 10.0f;
            m.ptr<float>(y)[6 * x + 5] = -y / 20.0f;
          }
        return m;
      },
      Format(kWidth, kHeight), {1, 100});
  host.connect(node_, 1, motion);
  ndk::testing::Viewer& viewer = host.viewer(node_);
  viewer.setMode(DD::Image::VIEWER_2D);
  viewer.setPassEvents({DD::Image::DRAW_LINES});
  viewer.redraw();  // a pass without GL still builds the handles
  const auto& lines = tool().importedFlow();
  ASSERT_EQ(lines.size(), tool().flowData().size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const FlowData& d = tool().flowData()[i];
    EXPECT_EQ(lines[i].x0, d.x);
    EXPECT_FLOAT_EQ(lines[i].x1, d.x + std::floor(d.x) / 10.0f);
    EXPECT_FLOAT_EQ(lines[i].y1, d.y - std::floor(d.y) / 20.0f);
  }
  host.setEnum(node_, "importedFlowEnum", "dense points");
  host.setValue(node_, "pointsDistance", 50);
  viewer.redraw();
  // x in 0, 50, 100, 150; y in 0, 50, 100.
  ASSERT_EQ(tool().importedFlow().size(), 12u);
  EXPECT_FLOAT_EQ(tool().importedFlow().back().x1, 150.0f + 15.0f);
  EXPECT_FLOAT_EQ(tool().importedFlow().back().y1, 100.0f - 5.0f);
  // A motion input without u and v gives none.
  host.connect(node_, 1, bg_);
  viewer.redraw();
  EXPECT_TRUE(tool().importedFlow().empty());
}

// ---- Viewer ----

// Where a viewer read-back has colour (the clear colour is black).
cv::Mat coloured(const cv::Mat& px) {
  cv::Mat rgb[4];
  cv::split(px, rgb);
  cv::Mat any = rgb[0] | rgb[1] | rgb[2];
  return any > 0;
}

bool black(const cv::Vec4b& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

// A 2D viewer of the node the size of the plate, centred on it at zoom 1:
// window pixels are plate pixels.
ndk::testing::Viewer& plateViewer(TestHost& host, NodeRef node, int width, int height) {
  ndk::testing::Viewer& viewer = host.viewer(node);
  viewer.setSize(width, height);
  viewer.setMode(DD::Image::VIEWER_2D);
  viewer.setPan(width / 2.0f, height / 2.0f);
  viewer.setZoom(1.0f);
  return viewer;
}

// The window pixel (top-left origin) of plate position p in a plateViewer.
cv::Point windowPixel(const cv::Mat& px, float x, float y) {
  return {int(std::floor(x + 0.5f)), px.rows - 1 - int(std::floor(y + 0.5f))};
}

TEST_F(FlowEvaluationTest, DrawsFeaturesAndStepsColouredByQualityWithinThresholds) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  // Two features: a corner of quality 10 whose step fits the plate, one of
  // quality 0 whose step goes the wrong way; a third sets the median.
  writeAnalysis(analysis_, {feature(1, 40, 60, 10), feature(2, 110, 60, 0), feature(3, 80, 30, 5)},
                {feature(1, 40 + kShift.x, 60 + kShift.y), feature(2, 110 - 12, 60 + 6),
                 feature(3, 80 + kShift.x, 30 + kShift.y)});
  host.setValue(node_, "featureSize", 5.0);
  host.setValue(node_, "flowSize", 3.0);
  host.setValue(node_, "cornerThreshold", 1.0, {}, 1);  // high end: normalised 1 at most
  ndk::testing::Viewer& viewer = plateViewer(host, node_, kWidth, kHeight);
  viewer.redraw();
  ASSERT_TRUE(viewer.errors().empty()) << viewer.errors()[0];
  EXPECT_TRUE(viewer.stateLeaks().empty()) << viewer.stateLeaks()[0];
  ASSERT_EQ(tool().flowData().size(), 3u);
  cv::Mat px = viewer.pixels();
  const auto at = [&](float x, float y) { return px.at<cv::Vec4b>(windowPixel(px, x, y)); };
  const cv::Vec4b good = at(40, 60), bad = at(110, 60);
  EXPECT_GT(good[1], 150) << good;  // green, blended at alpha 0.7 over black
  EXPECT_LT(good[0], 30) << good;
  EXPECT_GT(bad[0], 150) << bad;  // red
  EXPECT_LT(bad[1], 30) << bad;
  // The bad step's line runs left and up from its feature, in red.
  const cv::Vec4b badLine = at(110 - 8, 64);
  EXPECT_GT(badLine[0], 150) << badLine;
  EXPECT_TRUE(black(at(110 + 8, 60)));  // nothing to the right

  // Corner threshold above the bad feature's 0 hides it; flow off hides steps.
  host.setValue(node_, "cornerThreshold", 0.1, {}, 0);
  host.setValue(node_, "drawFlow", 0);
  viewer.redraw();
  px = viewer.pixels();
  EXPECT_TRUE(black(at(110, 60)));
  EXPECT_GT(at(40, 60)[1], 150);
  EXPECT_TRUE(black(at(110 - 8, 64)));
  // Nothing in a 3D viewer.
  viewer.setMode(DD::Image::VIEWER_PERSP);
  viewer.redraw();
  EXPECT_EQ(cv::countNonZero(coloured(viewer.pixels())), 0);
}

// ViSP's cube: frames analysed by a "Formtrail" node as a user does it;
// every feature of the frame is drawn where the analysis found it on the
// plate, and nothing is drawn elsewhere.
TEST(FlowEvaluationCube, DrawsTheAnalysisFeaturesAtTheirPlatePositions) {
  const std::string cube = "/usr/share/visp-images-data/ViSP-images/mbt/cube/";
  if (!fs::exists(cube + "image0000.pgm")) GTEST_SKIP() << "visp-images-data is not installed";
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  // The analysis file goes with the test, also when it stops early.
  const ::test::TempDir temp("corvanta_flow_eval_cube_");
  const fs::path out = temp.path();

  std::vector<cv::Mat> grey;
  for (int f = 0; f < 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "image%04d.pgm", f);
    grey.push_back(cv::imread(cube + name, cv::IMREAD_GRAYSCALE));
    ASSERT_FALSE(grey.back().empty()) << name;
  }
  const auto clip = std::make_shared<const ot::session::ClipFrames>(grey);
  const int width = clip->width(), height = clip->height();

  TestHost host;
  host.loadPlugin(CORVANTA_PLUGIN);
  const NodeRef bg = host.imageSource(ot::session::clipImages(clip), Format(width, height), {0, 2});
  const NodeRef trail = host.createNode("Formtrail");
  host.connect(trail, 0, bg);
  const std::string analysis = (out / "analysis.precalc").string();
  host.setText(trail, "analysis_file_name", analysis);
  ot::session::answerAnalysisPrompt(host);
  host.setFrame(0);
  host.press(trail, "analyse");
  for (const auto& d : host.dialogs().log()) ASSERT_NE(d.type, '!') << d.text;
  std::vector<FeatureInfo> features = ot::precalc::Loader(analysis).load(1, true);
  ASSERT_GT(features.size(), 100u);

  const NodeRef flow = host.createNode("FlowEvaluationTool");
  host.connect(flow, 0, bg);
  host.setText(flow, "precalcFileName", analysis);
  host.setValue(flow, "drawFlow", 0);
  host.setValue(flow, "featureSize", 1.0);
  // Every feature shown, whatever its qualities.
  host.setValue(flow, "cornerThreshold", -1e9, {}, 0);
  host.setValue(flow, "cornerThreshold", 1e9, {}, 1);
  host.setValue(flow, "flowThreshold", -1e9, {}, 0);
  host.setValue(flow, "flowThreshold", 1e9, {}, 1);
  host.setFrame(1);
  ndk::testing::Viewer& viewer = plateViewer(host, flow, width, height);
  viewer.redraw();
  ASSERT_TRUE(viewer.errors().empty()) << viewer.errors()[0];
  const auto& data = dynamic_cast<FlowEvaluationTool&>(*flow->uiOp()).flowData();
  ASSERT_GT(data.size(), features.size() / 2);
  const cv::Mat px = viewer.pixels();
  const cv::Mat drawn = coloured(px);
  // Where the features are: a drawn pixel at each, and every drawn pixel
  // within a pixel of one.
  cv::Mat near(px.rows, px.cols, CV_8U, cv::Scalar(0));
  int missing = 0;
  for (const FlowData& d : data) {
    const cv::Point p = windowPixel(px, d.x, d.y);
    ASSERT_TRUE(p.inside(cv::Rect(0, 0, px.cols, px.rows))) << d.x << "," << d.y;
    if (drawn.at<unsigned char>(p) == 0) ++missing;
    cv::rectangle(near, p - cv::Point(1, 1), p + cv::Point(1, 1), cv::Scalar(255), cv::FILLED);
  }
  EXPECT_EQ(missing, 0);
  cv::Mat stray;
  cv::bitwise_and(drawn, ~near, stray);
  EXPECT_EQ(cv::countNonZero(stray), 0);
  // The features sit on the cube's corners, not on the plain table: the
  // plate's gradient at them is well above the image's typical one.
  const cv::Mat plate = clip->hostImage(1);
  cv::Mat g, gx, gy, mag;
  cv::cvtColor(plate, g, cv::COLOR_RGB2GRAY);
  cv::Sobel(g, gx, CV_32F, 1, 0);
  cv::Sobel(g, gy, CV_32F, 0, 1);
  cv::magnitude(gx, gy, mag);
  cv::Mat dilated;
  cv::dilate(mag, dilated, cv::Mat::ones(5, 5, CV_8U));
  double atFeatures = 0.0;
  for (const FlowData& d : data) atFeatures += dilated.at<float>(int(std::floor(d.y + 0.5f)), int(std::floor(d.x + 0.5f)));
  EXPECT_GT(atFeatures / double(data.size()), 2.0 * cv::mean(mag)[0]);
}

}  // namespace
}  // namespace trackers
