#pragma once

#include <iosfwd>
#include <vector>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/integral_adapter.h"
#include "adjust/edges/keyframe_data.h"

namespace cv {
template <typename T>
class Mat_;
}
namespace cn::scene {
struct Mvp;
}

namespace edges {
namespace details {
struct Mesh;
}

// Every sample of both edge integrals at one pose, for the debug overlay.
struct EdgeResponses {
  std::vector<EdgeResponseAtPoint> meshBased;
  std::vector<EdgeResponseAtPoint> kfBased;
};

// Both integrals at the Mvp's pose on the normalised bilinear Sobel gradient
// of `image` (mesh sampling density 0.2, keyframe points of all keyframes).
// Throws EdgeInputError for a mask of another size than the image.
EdgeResponses calcEdgeResponses(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                                const std::vector<KeyFrameData>& keyFrames);

// The edge score of the Mvp's pose on the whole frame, as the pose search
// ranks poses at its sharpest level: the mesh integral's mean plus, when at
// least 100 keyframe points count, their integral's mean; on the normalised
// bilinear Sobel gradient of `image`. NaN when no mesh sample counts. Two
// poses of one frame compare by it. Throws EdgeInputError for a mask of
// another size than the image.
double edgeScore(const details::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                 const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames);

// One-dimensional slices of the three objectives through the Mvp's pose
// along each search parameter, as text: the header "X Y Axis Type", then
// 18 (steps + 1) lines "X Y Axis Type", X the pose parameter (radians or
// camera-space units, rounded to float), Y 100 x the objective, axes "Rx"
// "Ry" "Rz" "Tx" "Ty" "Tz", types "KF", "Mesh", "Sum" in this order, each
// axis from normalised -1 to +1. With `blur` the gradient is taken of a copy
// smoothed by a 5x5 and then an 11x11 Gaussian. Throws EdgeInputError for
// `steps` below 1 (nothing written) and for a mask of another size than the
// image.
void serializeSlicesCsv(std::ostream& out, const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                        const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                        const std::vector<KeyFrameData>& keyFrames, bool blur,
                        const PositionTest* positionTest, int steps);

}  // namespace edges
