#include "adjust/features/keyframe_matching.h"

#include <algorithm>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace features::details {
namespace {

constexpr int NEIGHBOURS = 3;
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

  cv::BFMatcher matcher(cv::NORM_HAMMING, /*crossCheck=*/false);
  std::vector<std::vector<cv::DMatch>> forward;
  matcher.knnMatch(first.descriptors, second.descriptors, forward, NEIGHBOURS);

  // Keypoints of `first` that pass the ratio test, and the keypoints of
  // `second` their neighbour lists name.
  const int secondCount = second.descriptors.rows;
  std::vector<int> backwardRow(static_cast<std::size_t>(secondCount), -1);
  std::vector<int> needed;
  std::vector<char> passes(forward.size(), 0);
  for (std::size_t i = 0; i < forward.size(); ++i) {
    const auto& list = forward[i];
    if (list.size() < 2 || !(list[0].distance < RATIO * list[1].distance)) continue;
    passes[i] = 1;
    for (const cv::DMatch& m : list) {
      if (backwardRow[static_cast<std::size_t>(m.trainIdx)] < 0) {
        backwardRow[static_cast<std::size_t>(m.trainIdx)] = static_cast<int>(needed.size());
        needed.push_back(m.trainIdx);
      }
    }
  }
  if (needed.empty()) return matches;

  cv::Mat_<unsigned char> queries(static_cast<int>(needed.size()), second.descriptors.cols);
  for (std::size_t k = 0; k < needed.size(); ++k)
    second.descriptors.row(needed[k]).copyTo(queries.row(static_cast<int>(k)));
  std::vector<std::vector<cv::DMatch>> backward;
  matcher.knnMatch(queries, first.descriptors, backward, NEIGHBOURS);

  for (std::size_t i = 0; i < forward.size(); ++i) {
    if (!passes[i]) continue;
    double best = -2.0;
    const cv::DMatch* chosen = nullptr;
    for (const cv::DMatch& m : forward[i]) {
      const auto& back = backward[static_cast<std::size_t>(backwardRow[static_cast<std::size_t>(m.trainIdx)])];
      const bool mutual = std::any_of(back.begin(), back.end(), [&](const cv::DMatch& b) {
        return b.trainIdx == static_cast<int>(i);
      });
      if (!mutual) continue;
      const double correlation = histCorrelation(first.histDescriptors, static_cast<int>(i),
                                                 second.histDescriptors, m.trainIdx);
      if (correlation > best) {
        best = correlation;
        chosen = &m;
      }
    }
    if (chosen != nullptr && best > 0.0)
      matches.push_back(Match{i, static_cast<std::size_t>(chosen->trainIdx), best,
                              chosen->distance});
  }
  std::sort(matches.begin(), matches.end(), compareByDescDist);
  return matches;
}

}  // namespace features::details
