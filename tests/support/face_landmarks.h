#pragma once

// Real faces for the face tests: dlib's HOG face detector and its 68-point
// landmark model (libdlib-data), and where those landmarks fall on the
// generator's head. dlib stays inside the .cpp.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace test {

// Installed by libdlib-data.
extern const char* const kLandmarkModel;

// The 68 points of the iBUG layout, in image pixels (row 0 at the top), for
// one face. "Left" and "right" below are the person's own.
struct FaceLandmarks {
  cv::Rect face;
  std::array<cv::Point2d, 68> points;
};

// The largest face dlib's detector finds (upsampling the image once), with
// its landmarks; nothing when no face is found. `image` is 8-bit grey or BGR.
// Throws std::runtime_error when the landmark model cannot be read.
std::optional<FaceLandmarks> detectLandmarks(const cv::Mat& image);

// The landmarks of the face inside `box` (no detection).
FaceLandmarks landmarksInBox(const cv::Mat& image, const cv::Rect& box);

// Image targets for the generator's landmark points that dlib's layout
// names: {index into HeadMesh::landmarks, image position}, in that order:
// chin, mouth centre, mouth corners, brows and upper eyelids, the head's
// left (positive x) before its right. The cheeks have no dlib point.
std::vector<std::pair<std::size_t, cv::Point2d>> generatorLandmarkTargets(
    const FaceLandmarks& landmarks);

}  // namespace test
