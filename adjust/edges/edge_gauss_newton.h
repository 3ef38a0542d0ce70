#pragma once

#include <cstddef>
#include <functional>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace edges {

class PositionTest;

// How the Gauss-Newton edge refinement searches (edjustModelGaussNewton).
// Reaches are pixels at 640 x 480 and scale with the image's diagonal.
struct EdgeGaussNewtonOptions {
  // Iterations on the most blurred gradient level, then on the sharpest.
  int blurredIterations = 12;
  int sharpIterations = 8;
  // How far along its normal each sample looks for the image's edge.
  double blurredReachPx = 8.0;
  double sharpReachPx = 3.0;
  // An edge weaker than this (normalised gradient component across the
  // model edge, in [0, 1]) is no edge: the sample is left out.
  double minContrast = 0.08;
  // Samples per pixel of projected edge length on the sharpest level, and
  // on the blurred one: its field changes slowly along an edge, so that
  // neighbouring samples there say much the same, and it only has to bring
  // the edges within the sharp level's reach.
  double samplingDensity = 0.25;
  double blurredSamplingDensity = 0.125;
  // A level ends early once a step moves the samples by less than this
  // (root mean square across their edges, pixels): the blurred level only
  // has to bring the edges within the sharp level's reach, where its steps
  // of a tenth of a pixel or two go back and forth among neighbouring
  // maxima (ViSP's castle spent a quarter of its blurred steps so).
  double blurredStopMovePx = 0.15;
  double sharpStopMovePx = 0.05;
  // A level with at least this many samples searches them on pool workers
  // beside the calling thread (none on one processor), the rows gathered
  // in the samples' order: the same pose as the search in turn, which
  // fewer samples get (0: always in turn). On 640 x 480 frames the sharp
  // level of ViSP's castle has about 600 samples and gains (its blurred
  // level, about 300, runs in turn); the cube's 90 would lose more to
  // waking the workers than they share.
  std::size_t splitSamples = 512;
  // A direction of the pose along which the drawn edges move across
  // themselves by less than this share (in mean squares) of what the held
  // points move in the image (the tracked features, PositionTest::
  // heldPoints; else the mesh's points) is one the edges do not
  // constrain: a turn about a symmetry axis (a cylinder, a sphere), a
  // slide along a straight edge. No step moves the pose along it, so it
  // stays where the search started (the features' pose). Measured against
  // the features, the weakest direction's share: a textured 48-sided
  // cylinder 3e-4 to 1.4e-3 (its turn about its axis), a 32 x 16 sphere
  // its three turns 8e-4 to 3.5e-3 (medians), ViSP's cube 5e-3 to 0.12
  // (median 0.034; its refined track's poses stay within 0.022 of those
  // without the hold, its median edge score 1.00 px either way). 0 moves
  // along every direction.
  double weakShare = 5e-3;
  // The same share where no features are held (a keyframe's given pose,
  // which may be off by a few degrees): measured against the mesh's own
  // points, only the clearly free turns are held. The weakest direction's
  // share there: a 48-sided cylinder 6.5e-4 to 7.7e-4, a 48-sided open cup
  // 1.7e-4 to 2.6e-4, a 24-sided one 2.4e-3 to 4.5e-3 (its creases
  // hold its turn: it is left free).
  double weakShareOfOwnPoints = 1.5e-3;
};

namespace details {

class Gradient;
class MeshBasedIntegralCalculator;
class Mask2D;

// The pose update of the refinement: a small rigid motion in the camera
// frame, about a pivot (the object's centre): delta[0..2] a rotation vector
// (radians), delta[3..5] a translation (camera units). pointInCam becomes
// exp([w]) (pointInCam - pivot) + pivot + v. The object's scale is kept.
glm::dmat4 applyCameraTwist(const glm::dmat4& modelView, const double delta[6],
                            const glm::dvec3& pivot);

// The image point of a camera-frame point under `projection` (pixels after
// division by w) and its derivative by the twist of applyCameraTwist at
// delta = 0: jacobian[r][k] = d image[r] / d delta[k]. False when w is not
// positive or a value is not finite.
bool projectWithJacobian(const glm::dmat4& projection, const glm::dvec3& pointInCam,
                         const glm::dvec3& pivot, glm::dvec2& image, double jacobian[2][6]);

// The image's edge nearest in strength along a sample's normal: |g . normal|
// read every pixel over [-reach, reach] from `point` (positions the
// gradient cannot sample, or `mask` ignores, are left out), the strongest
// local maximum (slightly favouring the nearer ones, so that two equal
// edges pick the nearer), refined to a fraction of a pixel by a parabola.
// Returns false when no local maximum reaches `minContrast`; `offset` is
// then untouched. `normal` has unit length.
bool findEdgeAlongNormal(const Gradient& gradient, const Mask2D& mask, const glm::vec2& point,
                         const glm::vec2& normal, double reach, double minContrast,
                         double& offset);

// What one refinement did.
struct GaussNewtonReport {
  int iterations = 0;           // steps taken, both levels
  std::size_t samples = 0;      // of the last step: samples that found an edge
  std::size_t inliers = 0;      // of those, with a positive robust weight
  int weakDirections = 0;       // of the last step: directions held (weakShare)
};

// Gauss-Newton on the projected model edges. Per sample of the visible
// contour and sharp edges (those the calculator scores at the level's start
// pose, kept for the level's steps), the
// residual is the offset along the projected edge's normal to the image's
// edge (findEdgeAlongNormal), its Jacobian the normal times the
// projection's derivative by the pose twist; Tukey weights with the
// residuals' own robust scale (1.4826 x their median absolute deviation,
// at least half a pixel), a Marquardt damping of 1e-3, no step along a
// direction the samples hardly constrain (EdgeGaussNewtonOptions::
// weakShare), and steps bounded to
// 3 degrees and 5 % of the depth. Iterates `blurred` first with its reach,
// then `sharp`: at most their counts, a level ending sooner once a step
// moves the samples by less than its stop; no clock, and the rows of a
// split search are gathered in the samples' order, so the same input gives
// the same pose. Each step's pose must pass `test` (PositionTest::allowsStep;
// may be null); a step it refuses is halved up to four times, then the
// level ends. Returns the
// model-view matrix reached. `calculator` gets each level's gradient and
// sampling density, and keeps the sharp level's.
glm::mat4 refineOnEdgesGaussNewton(MeshBasedIntegralCalculator& calculator, const Mask2D& mask,
                                   const Gradient& blurred, const Gradient& sharp,
                                   const glm::mat4& modelView, const glm::mat4& projection,
                                   const glm::mat4& inverseView, const PositionTest* test,
                                   const EdgeGaussNewtonOptions& options, double reachScale,
                                   GaussNewtonReport* report = nullptr);
// The same search where the sharp field is made while the blurred level
// runs: `sharpWhenNeeded` is called once, as the sharp level starts, and
// what it returns must live until the search ends.
glm::mat4 refineOnEdgesGaussNewton(MeshBasedIntegralCalculator& calculator, const Mask2D& mask,
                                   const Gradient& blurred,
                                   const std::function<const Gradient&()>& sharpWhenNeeded,
                                   const glm::mat4& modelView, const glm::mat4& projection,
                                   const glm::mat4& inverseView, const PositionTest* test,
                                   const EdgeGaussNewtonOptions& options, double reachScale,
                                   GaussNewtonReport* report = nullptr);

}  // namespace details
}  // namespace edges
