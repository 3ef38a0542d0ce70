#pragma once

#include <vector>

#include "adjust/edges/edge_info.h"

namespace cv {
template <typename T>
class Mat_;
}
namespace cn::scene {
struct Mvp;
}
namespace rg {
class Geo;
class FaceIdSet;
}  // namespace rg

namespace edges::details {
struct Mesh;

// The edge points of one keyframe: Canny edges of `image` (grey levels in
// [0, 1]) inside the box of the posed geometry, without the pixels within
// 5 px of the mesh's own projected contour and visible sharp edges and
// without masked pixels, walked chain by chain; about every 1 / step pixels
// of chain a pixel is lifted onto the polygon under it (through an id
// render of `geo` with the Mvp) and kept when that polygon faces the camera
// within 70 degrees and is not in `ignoredFaces`. Points come in the order
// they were made. `mask`: image-size ignore mask or empty; another size is
// refused with EdgeInputError. `step` must be positive and finite (else no
// points).
std::vector<EdgePoint> unprojectEdges(const cv::Mat_<float>& image,
                                      const cv::Mat_<unsigned char>& mask, const rg::Geo& geo,
                                      const rg::FaceIdSet& ignoredFaces, const Mesh& mesh,
                                      const cn::scene::Mvp& mvp, double step);

}  // namespace edges::details
