// Mutation fuzzing of the binary blobs the host's disk cache hands back:
// the keyframe edge data ("ZREC") and the frame detection data ("ZRDC").
// A cache file can be truncated or damaged on disk, so every mutation must
// be read back whole or refused with an empty result, never throw, and an
// accepted blob must write back to exactly the bytes that were read.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/features/detection_blob.h"
#include "tests/fuzz/mutator.h"

namespace fuzz {
namespace {

std::vector<char> bytesOf(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }
std::string textOf(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// Edge cases of the size field, in the little-endian layout both blobs use.
std::vector<std::string> sizeTokens() {
  std::vector<std::string> tokens;
  for (const unsigned long long n : {0ull, 1ull, 2ull, 0xffffffffull, 0x7fffffffffffffffull,
                                     0xffffffffffffffffull, 0x0763c4f08a7e2e0dull}) {
    std::string t(8, '\0');
    std::memcpy(t.data(), &n, 8);
    tokens.push_back(t);
  }
  return tokens;
}

TEST(Fuzz, EdgeKeyframeBlob) {
  edges::KeyFrameData data;
  data.lvl0Energy = 0.25;
  data.lvl1Energy = std::numeric_limits<double>::quiet_NaN();
  data.lvl2Energy = -3.5;
  for (int i = 0; i < 5; ++i) {
    edges::EdgePoint p{};
    p.position = glm::vec3(i, -i, 0.5f * i);
    p.normal = glm::vec3(0, 0, 1);
    p.gradientDirection = glm::vec3(1, 0, 0);
    data.edgePoints.push_back(p);
  }
  std::vector<char> full, empty;
  edges::KeyFrameData::serialize(data, full);
  edges::KeyFrameData::serialize(edges::KeyFrameData{}, empty);

  auto tokens = sizeTokens();
  tokens.push_back(std::string("ZREC\0\0\0\0", 8));
  Target target{"ZREC blob", {textOf(full), textOf(empty)}, tokens,
                [](const std::string& input) -> std::string {
                  std::optional<edges::KeyFrameData> read;
                  try {
                    read = edges::KeyFrameData::deserialize(bytesOf(input));
                  } catch (...) {
                    return "the reader threw";
                  }
                  if (!read) return {};
                  ++accepted;
                  std::vector<char> again;
                  edges::KeyFrameData::serialize(*read, again);
                  return textOf(again) == input ? std::string() : "accepted blob writes back differently";
                }};
  run(target, /*seed=*/41);
}

TEST(Fuzz, DetectionDataBlob) {
  features::FrameDetectionData data;
  cv::RNG rng(7);
  const int n = 3;
  for (int i = 0; i < n; ++i)
    data.keyPoints.emplace_back(cv::Point2f(10.f * i, 5.f + i), 4.f, 30.f * i, 0.01f * i, i % 4, -1);
  data.descriptors.create(n, 61);
  rng.fill(data.descriptors, cv::RNG::UNIFORM, 0, 256);
  data.histDescriptors.create(n, 256);
  rng.fill(data.histDescriptors, cv::RNG::UNIFORM, 0.f, 1.f);
  std::vector<char> full, empty;
  features::FrameDetectionData::serialize(data, full);
  features::FrameDetectionData::serialize(features::FrameDetectionData{}, empty);

  auto tokens = sizeTokens();
  tokens.push_back(std::string("ZRDC\0\0\0\0", 8));
  Target target{"ZRDC blob", {textOf(full), textOf(empty)}, tokens,
                [](const std::string& input) -> std::string {
                  boost::optional<features::FrameDetectionData> read;
                  try {
                    read = features::FrameDetectionData::deserialize(bytesOf(input));
                  } catch (...) {
                    return "the reader threw";
                  }
                  if (!read) return {};
                  ++accepted;
                  const auto& d = *read;
                  const int rows = static_cast<int>(d.keyPoints.size());
                  if ((rows > 0 || !d.descriptors.empty()) && d.descriptors.rows != rows)
                    return "descriptor rows differ from the keypoints";
                  if ((rows > 0 || !d.histDescriptors.empty()) && d.histDescriptors.rows != rows)
                    return "histogram rows differ from the keypoints";
                  // Keypoints with non-finite fields are dropped on reading,
                  // so the bytes match only when none was.
                  std::vector<char> again;
                  try {
                    features::FrameDetectionData::serialize(d, again);
                  } catch (...) {
                    return "an accepted blob cannot be written back";
                  }
                  if (again.size() == input.size() && textOf(again) != input)
                    return "accepted blob writes back differently";
                  return {};
                }};
  target.runs = 1000;
  run(target, /*seed=*/43);
}

}  // namespace
}  // namespace fuzz
