#pragma once

#include <optional>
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

namespace edges {
namespace details {
struct Mesh;
}

// The edge data of one keyframe: its edge points (object space, extraction
// order) and the keyframe's own score at its own pose on its own image at
// the three gradient levels (0 sharpest, 2 most blurred). The score is the
// combined edge score (mesh mean, plus the keyframe mean when at least 100
// points count); it is NaN when no mesh sample counted at that level, which
// consumers read as "no score". Immutable once built or read.
struct KeyFrameData {
  double lvl0Energy = 0.0;
  double lvl1Energy = 0.0;
  double lvl2Energy = 0.0;
  std::vector<EdgePoint> edgePoints;

  // The "ZREC" blob, all little-endian, 48 + 36 N bytes:
  //   0  u64 magic "ZREC\0\0\0\0"   8  u64 version 1   16 u64 N
  //   24 f64 lvl0Energy   32 f64 lvl1Energy   40 f64 lvl2Energy
  //   48 N x nine f32: position xyz, normal xyz, gradientDirection xyz.
  // serialize replaces the whole content of `bytes`. deserialize gives no
  // value for any blob that is short, has another magic or version, or
  // whose size is not exactly 48 + 36 N; it never throws on bad input.
  static void serialize(const KeyFrameData& data, std::vector<char>& bytes);
  static std::optional<KeyFrameData> deserialize(const std::vector<char>& bytes);
};

// Edge points and energies of a keyframe. `image`: grey levels in [0, 1];
// `mask`: ignore mask at image size or empty (another size is refused with
// EdgeInputError before any work); `geo` the posed geometry in object
// space, `mesh` the edge mesh built from it; `step` points per pixel of
// edge chain (0.2: one every 5 pixels).
KeyFrameData buildKeyFrameData(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                               const details::Mesh& mesh, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces, const cn::scene::Mvp& mvp,
                               double step);

namespace details {

void serialize(const KeyFrameData& data, std::vector<char>& bytes);
std::optional<KeyFrameData> deserialize(const std::vector<char>& bytes);

// The edge points of all keyframes, keyframe by keyframe, each in its own
// order.
std::vector<EdgePoint> mergeEdgePointLists(const std::vector<KeyFrameData>& keyFrames);

}  // namespace details
}  // namespace edges
