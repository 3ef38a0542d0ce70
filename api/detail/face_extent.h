#pragma once

#include <cstddef>
#include <vector>

#include <glm/vec3.hpp>

#include "face/solver/matching.h"

namespace rg {
class Geo;
}  // namespace rg

namespace mn::model {
class MWModel;
}  // namespace mn::model

namespace hx::detail {

// The points of a deformed face that can lie on the sides of its projected
// bounding box: what the automatic rigidity measures on each pinned
// keyframe. Deforming the whole face costs one product of the modifier
// matrix (3 x points x arguments, most of a face solve's own time); the box
// needs only its extreme points. Each point's displacement is bounded by the
// Frobenius norm of its modifier rows times the arguments' Euclidean norm;
// the neutral face and these bounds give an interval for every point's
// projected x and y (float rounding of the deformation and of the
// projection included), and only the points whose interval reaches the
// extremes' are deformed, each with the model's own per-point sum; the
// sides that surely cannot be the largest (the shorter side of a box, a
// keyframe where the face is surely smaller) are not looked at. The larger
// side of those points' box, on the keyframe where it is largest, is the
// whole deformed face's, bit for bit: the measure that the rigidity takes.
//
// Built once per face model (one pass over the matrix); read-only after.
class FaceExtent {
 public:
  // `neutral` is the undeformed geometry the model deforms.
  FaceExtent(const mn::model::MWModel& model, const rg::Geo& neutral);

  // `out` becomes one mesh of the deformed positions (exactly as
  // MWModel::apply gives them) of every point of the neutral geometry's
  // first mesh that can be extreme in x or y under the view of a keyframe
  // with more than two matchings, along a side that may be the largest
  // (mn::reg::findRegularization then measures on `out` what it measures
  // on the whole deformed face). False, `out` unspecified, when the bound
  // does not hold there (a point that may reach the camera plane,
  // non-finite values, another model or argument count) or leaves too many
  // points to be worth it: the caller then deforms the whole face.
  //
  // The bound is tight for the neutral face and small arguments (a new
  // builder, after unmorph); the norms' bound grows with the arguments'
  // norm much faster than the real displacements do, so fitted faces with
  // arguments of order one are deformed whole.
  bool collect(const mn::model::MWModel& model, const rg::Geo& neutral,
               const std::vector<double>& args,
               const std::vector<mn::solver::KeyFrameMatchings>& keyFrames, rg::Geo& out) const;

 private:
  struct View;  // a keyframe's projection and bounds (face_extent.cpp)

  // Whether the model, the neutral face (bit for bit) and the argument
  // count are those the bounds were made for.
  bool fits(const mn::model::MWModel& model, const rg::Geo& neutral,
            const std::vector<double>& args) const;
  // The keyframe's float projection as rows about the face's centre, with
  // their slacks and norms, into `v`; false when the centre does not
  // project to finite values. `maxReach`: how far any point may move.
  bool project(const mn::solver::KeyFrameMatchings& kf, double maxReach, View& v) const;
  // Every cluster's bounds on the view, the side thresholds from the
  // points of the clusters that reach furthest out, and the bounds of the
  // box's sides; false when a bound may reach the camera plane.
  bool boundClusters(View& v, double argsNorm) const;
  // The bounds of the points order_[begin, end) into b (4 per point).
  bool pointIntervals(const View& v, double argsNorm, std::size_t begin, std::size_t end,
                      double* b) const;
  // Marks in `keep` (one per point) the points that may be extreme along a
  // side that may decide the measure, on each of the first `viewCount`
  // views; false when that looks at too many points or a bound fails.
  bool markExtremes(std::vector<View>& views, std::size_t viewCount, double argsNorm,
                    std::vector<char>& keep) const;

  // The neutral face's first mesh as seen at construction, and the largest
  // |coordinate| of its points.
  std::vector<glm::vec3> neutral_;
  glm::dvec3 maxAbs_{0.0};
  glm::dvec3 centre_{0.0};  // of the neutral face's box
  // The largest, over the points, of the Frobenius norm of a point's
  // modifier rows and of its distance from the origin.
  double maxRadius_ = 0.0;
  double maxLength_ = 0.0;
  // Patches of points: order_[begin, end) for each.
  struct Cluster {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Cluster> clusters_;
  std::vector<std::size_t> order_;  // point indices, cluster by cluster
  // Column by column for the bounds' loops. Per cluster: the centre of its
  // points' box, the sphere's radius around it, and the largest of its
  // points' norms and distances (as maxRadius_ and maxLength_). Per place
  // in order_: the point's neutral position, norm and distance.
  std::vector<double> clusterAt_[3], clusterSpread_, clusterRadius_, clusterLength_;
  std::vector<double> orderedAt_[3], orderedRadius_, orderedLength_;
  std::size_t vertices_ = 0;
  std::size_t args_ = 0;
  // The per-point sum reproduced the whole-face deformation on a probe.
  bool exact_ = false;
};

}  // namespace hx::detail
