#pragma once

#include "ndk/Channel.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace DD::Image {
class Iop;
class ImagePlane;
}  // namespace DD::Image

namespace cn {

// Render an image operator over its whole format (not its bounding box)
// into a float matrix of (t - y) rows by (r - x) columns. Matrix row k
// holds image row y + k: the host's rows count upwards, so row 0 is the
// bottom of the image; no flip is made. Values are neither clamped nor
// checked. Each returns false, leaving `out` unchanged, when the host
// aborts the operator (before or during the fetch); host-layer failures
// and formats of more than 2^30 values (pixels x channels) arrive as
// cn::HostLayerError, before anything is allocated. Host thread.

// The weighted sum of the channels, normalised by the sum of the weights
// (summed in channel order, single precision). Weights that sum to 0 (or
// to a value that is not finite) give an all-zero image; so does an empty
// channel set.
bool loadMat(DD::Image::Iop* iop, DD::Image::ChannelSet channels,
             float (*weight)(DD::Image::Channel), cv::Mat_<float>& out);

// Red, green, blue into components 0, 1, 2 (not blue first).
bool loadRgbMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3>>& out);

// Red, green, blue, alpha into components 0, 1, 2, 3.
bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4>>& out);

// The same, but where the host's plane already holds the pixels in the
// matrix's layout, `out` refers to them in `storage` instead of copying
// them: keep `storage` alive and unchanged while `out` is in use. Saves a
// copy per frame when many frames are read in turn.
bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4>>& out,
                 DD::Image::ImagePlane& storage);

}  // namespace cn
