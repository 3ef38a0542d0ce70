#pragma once

// Declarations of the OpenCV types that the clip analysis's headers name, so
// that they need not include OpenCV. Callers that build or read the
// matrices include <opencv2/core.hpp> themselves.
namespace cv {
class Mat;
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
template <typename T>
class Size_;
}  // namespace cv
