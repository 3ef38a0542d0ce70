#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/occluders.h"

namespace edges {

// One sample of an edge integral, for drawing: object-space position, unit
// direction along the edge (object space) and the sample's contribution.
struct EdgeResponseAtPoint {
  glm::vec3 point{0.0f};
  glm::vec3 direction{0.0f};
  double response = 0.0;
};

namespace details {

// Sum of contributions and the number of samples that contributed.
using SumAndCount = std::pair<double, std::uint64_t>;

// Sums parts in order: ((0 + parts[0]) + parts[1]) + ...
SumAndCount addParts(const SumAndCount* parts, std::size_t count);

// Split evaluations. Each calculator cuts one evaluation into a fixed number
// of parts (kParts, ranges of its edges or points of equal length) after a
// per-pose step (preparePose). The parts read the prepared pose only, so
// they may run on different threads at once; their sums are added in part
// order. The calculator's own operator() and calcSumAndCount take exactly
// these steps in turn, so a split evaluation gives the same bits whichever
// threads ran its parts.

// Scores a pose by how well keyframe edge points land on image edges of the
// same polarity.
//
// Every evaluation takes the model-view matrix (object to camera, camera at
// the origin) and the projection (camera to image pixels after division by
// w). A point counts when its normal faces the camera within 70 degrees
// (cosine 0.34202 against the direction to the camera, in camera space), its
// projection q lies where the gradient can be sampled bilinearly and q is
// not masked. Its contribution is the gradient at q dotted with the unit
// image direction from q to the projection of position + gradientDirection:
// signed, so a reversed edge subtracts. A point whose direction projects to
// zero length (or to a non-finite vector) has no direction and is skipped.
//
// Evaluations are const, allocation-free and safe from many threads at
// once; setGradient must not run meanwhile.
class KfBasedIntegralCalculator {
 public:
  // What the parts of one evaluation share: the pose's matrices.
  struct Pose {
    glm::mat4 modelView{1.0f};
    glm::mat4 mvp{1.0f};
  };
  static constexpr std::size_t kParts = 8;

  KfBasedIntegralCalculator(const std::vector<EdgePoint>& points, const Mask2D& mask);

  void preparePose(const glm::mat4& modelView, const glm::mat4& projection, Pose& pose) const;
  // Sum and count over the part's points: part p (p < kParts) of n points
  // is [p n / kParts, (p + 1) n / kParts).
  SumAndCount calcPart(const Pose& pose, std::size_t part) const;

  void setGradient(const Gradient& gradient) { gradient_ = gradient; }

  SumAndCount calcSumAndCount(const glm::mat4& modelView, const glm::mat4& projection) const;
  // The mean contribution; 0 when no point counts.
  double operator()(const glm::mat4& modelView, const glm::mat4& projection) const;
  // The mean from the kParts part sums.
  static double combineParts(const SumAndCount* parts);
  // One record per counted point, in point order; the direction is
  // normalize(cross(gradientDirection, normal)).
  std::vector<EdgeResponseAtPoint> calcEdgeResponses(const glm::mat4& modelView,
                                                     const glm::mat4& projection) const;

  const std::vector<EdgePoint>& points() const { return points_; }

 private:
  template <typename Visitor>
  void visitEdgePoints(const Pose& pose, std::size_t begin, std::size_t end,
                       Visitor& visitor) const;

  std::vector<EdgePoint> points_;
  Gradient gradient_;
  Mask2D mask_;
};

struct Mesh;

// Scores a pose by how strongly the image gradient crosses the projected
// contour edges (a visible front face next to a back face) and visible
// sharp edges of the edge mesh, polarity ignored.
//
// With the mesh's occluder faces, a sample that a nearer face hides at the
// evaluated pose (Occluders) does not count: its point on the edge is found
// from its image position by perspective-correct interpolation between the
// edge's ends. Needs a perspective projection (w a linear function of the
// camera-frame point, no constant term); under any other, every sample
// counts.
//
// Each visited edge a-b (projected end points) is cut into
// n = round(|b - a| x samplingDensity) (at least 1) equal pieces and sampled
// at their midpoints; a sample counts where the gradient can be sampled
// bilinearly and the mask does not ignore it, and contributes
// |g . unit normal of a-b|. Edges are first clipped to the image widened by
// its larger side on every border (so edges within that reach are sampled
// exactly as they are, and an edge running off to infinity costs a bounded
// number of samples); edges with a non-finite end point or of zero
// projected length are skipped.
//
// `mesh` is not owned and must outlive the calculator. Evaluations are const
// and may run on many threads at once: the per-pose scratch (face types,
// projected vertices) is per thread and reused, so an evaluation allocates
// nothing once a thread's scratch has grown to the mesh's size.
class MeshBasedIntegralCalculator {
 public:
  // What the parts of one evaluation share: the face types of the pose, the
  // projections of the listed vertices (others keep stale values and are
  // never read) and the edges to check (owned by the mesh).
  //
  // With the mesh's occluder faces (MeshOptions::occlusion) and a
  // perspective projection, every vertex is projected, and the pose also
  // holds the vertices in the camera frame and the occluder grid.
  struct Pose {
    std::vector<std::uint8_t> faceTypes;
    std::vector<glm::vec2> projected;
    const std::vector<std::uint32_t>* edges = nullptr;
    bool occlusion = false;
    glm::dvec3 forward{0.0};  // w = forward . pointInCam
    std::vector<glm::dvec3> camera;
    std::vector<glm::dvec2> image;
    Occluders occluders;
  };
  static constexpr std::size_t kParts = 8;

  MeshBasedIntegralCalculator(const Mesh& mesh, const Mask2D& mask, double samplingDensity);

  // Fills `pose`; its vectors grow to the mesh's size once and are reused.
  void preparePose(const glm::mat4& modelView, const glm::mat4& projection, Pose& pose) const;
  // Sum and count over the part's edges: part p (p < kParts) of the n edges
  // to check is [p n / kParts, (p + 1) n / kParts).
  SumAndCount calcPart(const Pose& pose, std::size_t part) const;

  void setGradient(const Gradient& gradient) { gradient_ = gradient; }
  // Like setGradient, not while evaluations run.
  void setSamplingDensity(double samplingDensity) { samplingDensity_ = samplingDensity; }

  // The pose (model-view) whose view cell and distance band choose the
  // precalculated face types and the lists of faces, vertices and edges of
  // every evaluation, in place of each evaluated pose's own; the faces the
  // tables leave undecided are still decided against the evaluated pose's
  // camera. Null (the default) restores each pose's own lookup. With a
  // lookup pose held, the score no longer jumps where a pose crosses into
  // another view cell, whose conservative tables count other hidden
  // polygons. Like setGradient, not while evaluations run.
  void setTypeLookupPose(const glm::mat4* modelView) {
    lookupHeld_ = modelView != nullptr;
    if (modelView) lookupPose_ = *modelView;
  }

  SumAndCount calcSumAndCount(const glm::mat4& modelView, const glm::mat4& projection) const;
  // The mean contribution; 0 when no sample counts.
  double operator()(const glm::mat4& modelView, const glm::mat4& projection) const;
  // The mean from the kParts part sums.
  static double combineParts(const SumAndCount* parts);
  // One record per counted sample, edges in list order, samples from
  // vertex0 to vertex1: the object-space point at the sample's image-space
  // fraction along the edge, the unit edge direction, the contribution.
  std::vector<EdgeResponseAtPoint> calcEdgeResponses(const glm::mat4& modelView,
                                                     const glm::mat4& projection) const;

  const Mesh& mesh() const { return mesh_; }

  // Number of samples an edge of projected length `length` pixels gets:
  // round(length x density), halves away from zero, at least 1. Callers
  // clip first; the count is capped at kMaxSamplesPerEdge.
  static std::uint64_t sampleCount(double length, double density);
  static constexpr std::uint64_t kMaxSamplesPerEdge = 1u << 20;

 private:
  template <typename Visitor>
  void visitContourEdges(const Pose& pose, std::size_t begin, std::size_t end,
                         Visitor& visitor) const;

  Gradient gradient_;
  Mask2D mask_;
  double samplingDensity_;
  const Mesh& mesh_;
  bool lookupHeld_ = false;
  glm::mat4 lookupPose_{1.0f};
};

// The score the pose search maximises: the mesh integral's mean (no guard:
// NaN when no mesh sample counts) plus, when at least 100 keyframe points
// count, the keyframe integral's mean. Consumers treat NaN as "no score".
class SumOfIntegrals {
 public:
  struct Pose {
    MeshBasedIntegralCalculator::Pose mesh;
    KfBasedIntegralCalculator::Pose kf;
  };
  // The mesh's parts, then the keyframe points' parts.
  static constexpr std::size_t kParts =
      MeshBasedIntegralCalculator::kParts + KfBasedIntegralCalculator::kParts;

  SumOfIntegrals(const Mesh& mesh, const Mask2D& mask, double samplingDensity,
                 const std::vector<EdgePoint>& points);

  void setGradient(const Gradient& gradient);
  // The mesh part's type lookup pose (MeshBasedIntegralCalculator).
  void setTypeLookupPose(const glm::mat4* modelView) { mesh.setTypeLookupPose(modelView); }
  double operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

  void preparePose(const glm::mat4& modelView, const glm::mat4& projection, Pose& pose) const;
  SumAndCount calcPart(const Pose& pose, std::size_t part) const;
  // The score from the kParts part sums.
  static double combineParts(const SumAndCount* parts);

  // Keyframe points that must count before the keyframe mean is added.
  static constexpr std::uint64_t kMinKfPoints = 100;

  MeshBasedIntegralCalculator mesh;
  KfBasedIntegralCalculator kf;
};

// meshSum / meshCount, plus kfSum / kfCount when kfCount >= 100.
double combineIntegrals(const SumAndCount& meshPart, const SumAndCount& kfPart);

}  // namespace details
}  // namespace edges
