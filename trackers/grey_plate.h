#pragma once

namespace cv {
template <typename T>
class Mat_;
}  // namespace cv

namespace DD::Image {
struct Box;
class Iop;
}  // namespace DD::Image

namespace trackers {

// The grey levels that the tracking engine reads of a frame: the red, green
// and blue of `iop` over its whole format, converted by OpenCV's RGB-to-grey
// conversion (cv::cvtColor, weights 0.299, 0.587, 0.114), so the levels are
// bit for bit those of that conversion of cn::loadRgbMat's image, and laid
// out as that image (matrix row k is image line y + k, row 0 at the
// bottom). The lines are pulled through one host row and converted a few at
// a time: no RGB image of the frame is made, and `out`'s buffer is reused
// when it has the size and nobody else holds it. Sets `abnormal` when a red,
// green or blue value lies below 0 or above 1 (NaN does not count).
// Returns false when the host aborts (`out` then holds nothing usable);
// host-layer failures and formats of more than 2^30 pixels arrive as
// cn::HostLayerError before anything is allocated. Host thread.
bool loadGreyPlate(DD::Image::Iop& iop, cv::Mat_<float>& out, bool& abnormal);

// Validates `iop` and asks it for the red, green and blue of its whole
// format, which `area` receives. A format of more than `maxPixels` pixels
// throws cn::HostLayerError before anything is requested. Returns false
// when the host aborts. Runs inside cn::callHostLayer; host thread.
bool requestWholeRgb(DD::Image::Iop& iop, unsigned long long maxPixels, DD::Image::Box& area);

}  // namespace trackers
