#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "adjust/features/frame_detection_data.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/scene/mvp.h"
#include "solvers/pnp/point_pair.h"

namespace features::details {

// One prepared keyframe: its time, its view with the object's pose at that
// time as model matrix, and its detection data.
struct KeyFrameInfo {
  double time = 0.0;
  cn::scene::Mvp mvp;
  FrameData frameData;
};

// The pose found by detectPositionImpl. Not found: identity, no pairs.
struct PositionRecord {
  glm::mat4 model{1.0f};
  // The inliers among the keyframe correspondences, then the inlier helper
  // pairs, as chosen with the EPnP pose of the consensus.
  std::vector<cn::pnp::PointPair> pairs;
  bool found = false;
};

// Pose of the object in the current frame from its keyframes:
//  1. each keyframe's keypoints are lifted onto the geometry as posed there
//     (a face-id render of width x height with back-face culling; keypoints
//     off the front faces or on ignored faces are dropped) and matched with
//     the frame's keypoints (findMatches);
//  2. all 2D-3D correspondences are merged by ascending descriptor distance,
//     earlier keyframes first on ties;
//  3. with at least 8 distinct image points (matched and helper pairs each
//     counted on their own), PROSAC (10 px, 10000 iterations, minimum
//     inlier ratio 0.15 / keyframe count) with the helper pairs in every
//     sample, EPnP on its inliers, the inliers recollected at 10 px with the
//     EPnP pose (when that keeps fewer pairs than the consensus, as EPnP
//     may on coplanar points, SQPnP's pose is taken if it keeps more);
//     more than 7 distinct image points must remain;
//  4. robust least squares from the EPnP pose: plain, Huber, then Tukey,
//     with the helper pairs last under their tolerances.
// mvp is the current frame's (view and projection used; its model is
// ignored). Image points are in the pixels of mvp's projection. Without any
// keyframe correspondence (no keyframes, nothing matched) the result is not
// found, whatever the helper pairs: the consensus needs matched pairs to
// sample. Nothing is thrown of its own; solver and OpenCV exceptions pass.
// Malformed frame data (FrameData::isWellFormed) contributes nothing.
PositionRecord detectPositionImpl(const cn::scene::Mvp& mvp, const rg::Geo& geo,
                                  const rg::FaceIdSet& ignoredFaces, const FrameData& frame,
                                  int width, int height, const std::vector<KeyFrameInfo>& keyFrames,
                                  const std::vector<cn::pnp::PointPair>& helperPairs,
                                  const std::vector<double>& helperTolerances);

// The number of distinct image points (exactly equal x and y count once).
// The image point of a detected keypoint in the projection's pixel frame.
// The detector reports positions with pixel centres on whole numbers (the
// centre of column c, row r is (c, r)); projections put pixel centres at
// +0.5, as the edge adjustment and the face-id renders read them. Keypoints
// keep the detector's convention (they are cached as detected); every use
// as a 2D point of a pose goes through here, so the lifted keyframe points
// and the frame's image points share the projection's frame.
glm::vec2 imagePointOf(const cv::KeyPoint& keyPoint);

std::size_t countPointPairsWithUniqueImagePoint(const std::vector<cn::pnp::PointPair>& pairs);

// A keyframe's keypoints that lie on the visible, not ignored surface, with
// their object points and their descriptor and histogram rows, in input
// order.
struct UnprojectedKeyPoints {
  FrameData frameData;
  std::vector<glm::vec3> objectPoints;
};
UnprojectedKeyPoints unproject(const FrameData& keyFrame, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& keyFrameMvp, int width, int height);

}  // namespace features::details
