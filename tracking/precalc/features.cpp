#include "tracking/precalc/features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/threading/run_parallel.h"

namespace ot::precalc::details {

static_assert(Features::MAX_FEATURES == MAX_FRAME_RECORDS,
              "a frame's features fit the analysis file's frame entry");

namespace {

constexpr int kBlockSize = 6;
constexpr int kDerivativeAperture = 3;
constexpr double kQualityLevel = 1e-4;
constexpr double kHarrisK = 0.04;

// Strongest first; NaN (never produced from 8-bit images) sorts last so the
// order stays strict and weak.
bool strongerThan(const FeatureInfo& a, const FeatureInfo& b) {
  if (std::isnan(b.quality)) return !std::isnan(a.quality);
  return a.quality > b.quality;
}

// Good features to track in every cell of a 16 x 16 grid over each image of
// `levels`: per level, cells in row-major order, the corners of a cell
// strongest first, positions in the level's own pixels. All cells of all
// levels are searched in one parallel loop; their results are joined in
// order, so the output does not depend on scheduling.
std::vector<std::vector<cv::Point2f>> detectOnGrids(const std::vector<cv::Mat>& levels,
                                                    int minDistance) {
  constexpr int kCells = Features::GRID_ROWS * Features::GRID_COLS;
  constexpr int kPerCell = static_cast<int>(Features::MAX_FEATURES) / kCells;
  std::vector<std::vector<cv::Point2f>> perCell(levels.size() * kCells);
  auto searchCell = [&](std::size_t index) {
    const cv::Mat& image = levels[index / kCells];
    const int cell = static_cast<int>(index % kCells);
    const int cellRow = cell / Features::GRID_COLS;
    const int cellCol = cell % Features::GRID_COLS;
    const cv::Range rows(cellRow * image.rows / Features::GRID_ROWS,
                         (cellRow + 1) * image.rows / Features::GRID_ROWS);
    const cv::Range cols(cellCol * image.cols / Features::GRID_COLS,
                         (cellCol + 1) * image.cols / Features::GRID_COLS);
    if (rows.empty() || cols.empty()) return;
    std::vector<cv::Point2f>& corners = perCell[index];
    cv::goodFeaturesToTrack(image(rows, cols), corners, kPerCell, kQualityLevel,
                            static_cast<double>(minDistance), cv::noArray(), kBlockSize,
                            /*useHarrisDetector=*/false, kHarrisK);
    for (cv::Point2f& corner : corners) {
      corner.x += static_cast<float>(cols.start);
      corner.y += static_cast<float>(rows.start);
    }
  };
  // OpenCV's own threads, one cell at a time: their work stealing keeps
  // every thread busy however unequal the cells (and however the machine's
  // other load delays one thread), and the flow that runs meanwhile uses
  // the same threads rather than competing with a second set.
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(perCell.size())),
      [&searchCell](const cv::Range& range) {
        for (int index = range.start; index < range.end; ++index)
          searchCell(static_cast<std::size_t>(index));
      },
      static_cast<double>(perCell.size()));
  std::vector<std::vector<cv::Point2f>> perLevel(levels.size());
  for (std::size_t l = 0; l < levels.size(); ++l) {
    std::size_t total = 0;
    for (int c = 0; c < kCells; ++c) total += perCell[l * kCells + c].size();
    perLevel[l].reserve(total);
    for (int c = 0; c < kCells; ++c) {
      const auto& corners = perCell[l * kCells + c];
      perLevel[l].insert(perLevel[l].end(), corners.begin(), corners.end());
    }
  }
  return perLevel;
}

}  // namespace

Disc::Disc(int radius) : radius_(std::max(radius, 0)) {
  // The spans of OpenCV's filled 8-connected circle, drawn once.
  const int side = 2 * radius_ + 1;
  cv::Mat_<unsigned char> shape(side, side, static_cast<unsigned char>(0));
  cv::circle(shape, cv::Point(radius_, radius_), radius_, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  for (int r = 0; r < side; ++r) {
    int first = -1, last = -1;
    for (int c = 0; c < side; ++c) {
      if (shape(r, c) == 0) continue;
      if (first < 0) first = c;
      last = c;
    }
    spans_.push_back(first < 0 ? std::make_pair(1, 0) : std::make_pair(first - radius_, last - radius_));
  }
}

void Disc::mark(cv::Mat_<unsigned char>& mask, int row, int col) const {
  for (int dy = -radius_; dy <= radius_; ++dy) {
    const int y = row + dy;
    if (y < 0 || y >= mask.rows) continue;
    const auto& span = spans_[static_cast<std::size_t>(dy + radius_)];
    const int from = std::max(col + span.first, 0);
    const int to = std::min(col + span.second, mask.cols - 1);
    if (from <= to) std::memset(mask[y] + from, 255, static_cast<std::size_t>(to - from + 1));
  }
}

int roundAndClamp(float value, int count) {
  if (!(value >= 0.0f)) return 0;  // also NaN
  const float last = static_cast<float>(count - 1);
  if (value >= last) return count - 1;
  return static_cast<int>(std::round(value));
}

Features::Features(unsigned long pixelCount)
    : minDistance_(static_cast<int>(std::floor(std::sqrt(static_cast<double>(pixelCount) / 50000.0)))) {}

Features::Features(unsigned long pixelCount, int minDistance, int maxLevel)
    : Features(pixelCount) {
  if (minDistance >= 0) minDistance_ = minDistance;
  if (maxLevel >= 0) maxLevel_ = maxLevel;
}

int Features::highestLevel(long long width, long long height) {
  long long side = std::min(width, height);
  int level = 0;
  while (side >= 2) {
    side /= 2;
    ++level;
  }
  return level;
}

std::pair<std::vector<FeatureInfo>, cv::Mat_<float>> Features::detectFeaturesAndCorners(
    const cv::Mat& image) {
  std::pair<std::vector<FeatureInfo>, cv::Mat_<float>> result;
  if (image.empty()) return result;
  CV_Assert(image.type() == CV_8UC1);

  // The eigenvalue map is one serial OpenCV call: it runs on a worker while
  // the cells are searched.
  auto eigen = cn::threading::runParallel([&image] {
    cv::Mat map;
    cv::cornerMinEigenVal(image, map, kBlockSize, kDerivativeAperture, cv::BORDER_REFLECT_101);
    return map;
  });

  std::vector<cv::Point2f> keypoints;
  try {
    // Past the image's highest level pyrDown keeps returning one pixel, and
    // 2^l would leave the integers.
    const int lastLevel = std::min(maxLevel(), highestLevel(image.cols, image.rows));
    std::vector<cv::Mat> levels{image};
    for (int l = 1; l <= lastLevel && !levels.back().empty(); ++l) {
      cv::Mat reduced;
      cv::pyrDown(levels.back(), reduced);
      levels.push_back(reduced);
    }
    if (levels.back().empty()) levels.pop_back();
    const auto found = detectOnGrids(levels, minDistance_);
    for (std::size_t l = 0; l < found.size(); ++l) {
      const float scale = std::ldexp(1.0f, static_cast<int>(l));
      for (const cv::Point2f& point : found[l]) keypoints.push_back(point * scale);
    }
  } catch (...) {
    eigen.wait();  // it reads `image`
    throw;
  }
  result.second = eigen.get();

  std::vector<FeatureInfo>& corners = result.first;
  corners.reserve(keypoints.size());
  const cv::Mat_<float>& eigenMap = result.second;
  for (const cv::Point2f& point : keypoints) {
    FeatureInfo feature;
    feature.id = nextId_++;
    feature.x = point.x;
    feature.y = point.y;
    feature.quality =
        eigenMap(roundAndClamp(point.y, image.rows), roundAndClamp(point.x, image.cols));
    feature.flowQuality = FlowQuality();
    corners.push_back(feature);
  }
  return result;
}

std::vector<FeatureInfo> Features::mergeFeatureLists(std::vector<FeatureInfo>& carried,
                                                     std::vector<FeatureInfo>& corners,
                                                     const cv::Size_<int>& size) const {
  std::vector<FeatureInfo> merged;
  if (carried.empty() && corners.empty()) return merged;
  std::sort(carried.begin(), carried.end(), strongerThan);
  std::sort(corners.begin(), corners.end(), strongerThan);

  float threshold = 0.0f;
  if (!corners.empty()) {
    const std::size_t n = corners.size();
    const auto index = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.9999)), n - 1);
    threshold = corners[index].quality;
  }

  merged.reserve(MAX_FEATURES);
  const int rows = size.height;
  const int cols = size.width;
  cv::Mat_<unsigned char> occupied(std::max(rows, 0), std::max(cols, 0), static_cast<unsigned char>(0));

  const Disc disc(minDistance_);

  // Accepts `candidate` when it lies inside the image and its rounded pixel
  // is free; then marks the disc of radius minDistance around it.
  auto tryAdd = [&](const FeatureInfo& candidate) {
    if (!(candidate.y >= 0.0f && candidate.y <= static_cast<float>(rows - 1) &&
          candidate.x >= 0.0f && candidate.x <= static_cast<float>(cols - 1)))
      return;
    const int row = roundAndClamp(candidate.y, rows);
    const int col = roundAndClamp(candidate.x, cols);
    if (occupied(row, col) != 0) return;
    merged.push_back(candidate);
    disc.mark(occupied, row, col);
  };
  auto full = [&] { return merged.size() >= MAX_FEATURES; };

  std::size_t c = 0;  // next carried feature
  std::size_t k = 0;  // next new corner
  for (; c < carried.size() && !full() && carried[c].quality >= threshold; ++c) tryAdd(carried[c]);
  for (; k < corners.size() && !full() && corners[k].quality >= threshold; ++k) tryAdd(corners[k]);
  while (!full() && (c < carried.size() || k < corners.size())) {
    if (c < carried.size() && (k >= corners.size() || carried[c].quality > corners[k].quality))
      tryAdd(carried[c++]);
    else
      tryAdd(corners[k++]);
  }
  return merged;
}

}  // namespace ot::precalc::details
