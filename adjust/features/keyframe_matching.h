#pragma once

#include <cstddef>
#include <vector>

#include "adjust/features/frame_detection_data.h"

namespace features::details {

// One keypoint correspondence between two frames' detection data.
struct Match {
  std::size_t firstIdx = 0;         // keypoint of the first frame data
  std::size_t secondIdx = 0;        // keypoint of the second frame data
  double histCorrelation = 0.0;     // correlation of the two histogram rows
  float descriptorDistance = 0.0f;  // Hamming distance of the descriptors
};

// Ascending descriptor distance, the order of findMatches' result.
bool compareByDescDist(const Match& a, const Match& b);

// Matches the keypoints of `first` (the queries, e.g. a keyframe's keypoints
// on the object) with those of `second` (the current frame):
//  1. the three nearest neighbours by Hamming distance in both directions;
//  2. keypoint i of `first` goes on only when its nearest distance is below
//     0.85 (float) times its second nearest;
//  3. of its forward neighbours j that also list i among their own three
//     backward neighbours, the one whose colour histogram correlates best
//     with i's (OpenCV's correlation) wins, the nearer on a tie;
//  4. the match is kept when that correlation is strictly above 0.
// Every keypoint of `first` takes part in at most one match; several may
// share a keypoint of `second`. The result is sorted by descriptor distance
// (equal distances in no defined order). Data that is not well formed
// (FrameData::isWellFormed) or empty gives no matches. Re-entrant.
//
// The neighbour lists are those of OpenCV's BFMatcher (Hamming, k = 3),
// computed by detail/hamming_knn.h in one pass for both directions.
std::vector<Match> findMatches(const FrameData& first, const FrameData& second);

}  // namespace features::details
