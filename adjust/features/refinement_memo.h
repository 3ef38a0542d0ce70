#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>

#include "solvers/pnp/point_pair.h"

namespace cv {
template <typename T>
class Mat_;
}
namespace cn::scene {
struct Mvp;
}
namespace edges {
struct KeyFrameData;
namespace details {
struct Mesh;
}
}  // namespace edges

namespace features {

// The edge refinements that detections at one frame have run, so that a
// detection repeated on the same inputs (the automatic keyframe pressed
// again at the same frame) answers from what was searched instead of
// searching again. The refinement is a time-boxed random search: repeating
// it costs its whole clock and only draws another sample of the same
// peak, so a repeat gives the earlier answer, bit for bit.
//
// The memo remembers one frame: the edge mesh (its vertices and faces),
// the view and projection, the grey image, the ignore mask and the
// keyframes' edge data, compared by content. Binding another frame forgets
// every refinement. Within the frame it keeps up to `capacity`
// refinements, each under its start pose and its hold (the detection's
// inlier pairs, or none for a free refinement); the oldest goes first.
//
// Start poses match when every element of the two model matrices differs
// by at most 1e-5 of the larger matrix's largest element: a pose written to
// the node's knobs (Euler angles, translation) and read back is the same
// pose.
//
// A free refinement's answer is also filed as the answer of a free
// refinement started from it: the search ended there, and a caller that
// passes the found pose back (the next press starts from the key the last
// one wrote) gets it again rather than a new sample of the same peak.
//
// Memory: one copy of the frame's grey image, mask, keyframe edge points
// and mesh vertices and faces, and `capacity` small records. One thread at
// a time.
class RefinementMemo {
 public:
  struct Refinement {
    glm::mat4 model{1.0f};
    // The refinement moved the start pose, or the pose is a refinement's
    // own answer.
    bool refined = false;
    // The edge score at `model` (edges::edgeScore on the bound frame), when
    // it was computed; NaN is a score too.
    std::optional<double> score;
  };

  explicit RefinementMemo(std::size_t capacity = 8);
  ~RefinementMemo();
  RefinementMemo(const RefinementMemo&) = delete;
  RefinementMemo& operator=(const RefinementMemo&) = delete;

  // Makes the frame current: unchanged inputs keep the remembered
  // refinements, other inputs forget them. `mvp`'s view and projection are
  // compared; its model is not part of the frame.
  void bindFrame(const edges::details::Mesh& mesh, const cn::scene::Mvp& mvp,
                 const cv::Mat_<float>& gray, const cv::Mat_<unsigned char>& mask,
                 const std::vector<edges::KeyFrameData>& keyFrames);

  // The refinement from `start` under `hold` (null: free), if remembered.
  std::optional<Refinement> find(const glm::mat4& start,
                                 const std::vector<cn::pnp::PointPair>* hold) const;
  // Files a refinement from `start` under `hold`; one already filed under
  // the same start and hold is replaced.
  void store(const glm::mat4& start, const std::vector<cn::pnp::PointPair>* hold,
             const Refinement& refinement);
  // Records the edge score of a filed pose (every record whose answer is
  // `model`).
  void storeScore(const glm::mat4& model, double score);

  // Forgets the frame and every refinement.
  void clear();
  // Refinements remembered.
  std::size_t size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace details {
// Whether two poses are the same for the memo: every element within 1e-5
// of the larger matrix's largest absolute element; false with a non-finite
// element.
bool samePose(const glm::mat4& a, const glm::mat4& b);
}  // namespace details

}  // namespace features
