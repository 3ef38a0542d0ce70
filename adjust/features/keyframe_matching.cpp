#include "adjust/features/keyframe_matching.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "adjust/features/detail/hamming_knn.h"

namespace features::details {
namespace {

constexpr float RATIO = 0.85f;

// OpenCV's correlation of two histogram rows. A row of zeros (a patch with
// no pixel in the histogram range) carries no colour evidence: OpenCV would
// call its correlation 1 with anything, so it counts as 0 here, which keeps
// such a keypoint from winning on colour.
double histCorrelation(const cv::Mat_<float>& a, int rowA, const cv::Mat_<float>& b, int rowB) {
  const cv::Mat ra = a.row(rowA);
  const cv::Mat rb = b.row(rowB);
  if (cv::sum(ra)[0] == 0.0 || cv::sum(rb)[0] == 0.0) return 0.0;
  return cv::compareHist(ra, rb, cv::HISTCMP_CORREL);
}

}  // namespace

bool compareByDescDist(const Match& a, const Match& b) {
  return a.descriptorDistance < b.descriptorDistance;
}

std::vector<Match> findMatches(const FrameData& first, const FrameData& second) {
  std::vector<Match> matches;
  if (first.keyPoints.empty() || second.keyPoints.empty()) return matches;
  if (!first.isWellFormed() || !second.isWellFormed()) return matches;

  // The neighbour lists of OpenCV's brute-force Hamming matcher (k = 3, no
  // cross-check) in both directions, from one pass over all pairs.
  std::vector<NeighbourList> forward;
  std::vector<NeighbourList> backward;
  hammingKnnBothWays(first.descriptors, second.descriptors, forward, backward);

  for (std::size_t i = 0; i < forward.size(); ++i) {
    const NeighbourList& list = forward[i];
    // Ratio test, in single precision.
    if (list.size < 2 ||
        !(static_cast<float>(list.distance[0]) < RATIO * static_cast<float>(list.distance[1])))
      continue;
    double best = -2.0;
    int chosen = -1;
    for (int n = 0; n < list.size; ++n) {
      const int j = list.index[n];
      const NeighbourList& back = backward[static_cast<std::size_t>(j)];
      bool mutual = false;
      for (int m = 0; m < back.size; ++m) mutual |= back.index[m] == static_cast<int>(i);
      if (!mutual) continue;
      const double correlation =
          histCorrelation(first.histDescriptors, static_cast<int>(i), second.histDescriptors, j);
      if (correlation > best) {
        best = correlation;
        chosen = n;
      }
    }
    if (chosen >= 0 && best > 0.0)
      matches.push_back(Match{i, static_cast<std::size_t>(list.index[chosen]), best,
                              static_cast<float>(list.distance[chosen])});
  }
  std::sort(matches.begin(), matches.end(), compareByDescDist);
  return matches;
}

}  // namespace features::details
