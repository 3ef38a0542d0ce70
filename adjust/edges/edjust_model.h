#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "adjust/edges/edge_gauss_newton.h"
#include "adjust/edges/integral_adapter.h"
#include "adjust/edges/keyframe_data.h"
#include "core/utils/base_exception.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T>
class Size_;
using Size = Size_<int>;
}
namespace cn::scene {
struct Mvp;
}
namespace utils {
class ProgressCallback;
}

namespace edges {
namespace details {
struct Mesh;
}

// Inputs the edge adjustment cannot use (a mask of another size than the
// image); nothing is computed.
class EdgeInputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// What an adjustment did besides its pose.
struct EdjustOutcome {
  glm::mat4 model{1.0f};
  // The search ran and its pose scored at least as well as the start
  // (false: `model` is the start model matrix, bit for bit).
  bool refined = false;
  // The progress callback asked to stop during the first stage; the pose is
  // still the best found (it went through the second stage and acceptance).
  bool aborted = false;
  // A budgeted search (EdjustBudget) whose first stage its safety clock
  // ended: the pose may then differ from run to run.
  bool capped = false;
};

// A search budget free of the clock, for callers that need the same pose
// for the same input at any machine load. Stage 1 runs at most `hops` hops
// (fewer when the problem-size hop count is smaller) and ends earlier only
// on its hop criteria (the minimum-hop and stall counts, and with keyframes
// the keyframe criterion), and those only once `minHops` hops have run: the
// hop count's counterpart of the timed search's first time (minHops >= hops:
// stage 1 runs all its hops). `capSeconds` only stops a runaway first stage
// and reports it (EdjustOutcome::capped). Stage 2 and the acceptance test
// are those of the timed search.
struct EdjustBudget {
  std::uint64_t hops = 8;
  double capSeconds = 1.0;
  std::uint64_t minHops = 0;
};

// Refines the rigid pose of the object in one frame so that its projected
// contour and sharp edges (and the keyframes' edge points) lie on the image
// gradient.
//
// `mvp`: start model matrix, camera view, projection to image pixels (x
// along columns, y along rows, pixel centres at +0.5). `image`: the frame,
// one float channel; `mask`: 8-bit ignore mask of the image's size, or
// empty. A two-stage basin hopping over six camera-space pose parameters
// with SLSQP local steps: stage 1 on the most blurred gradient level,
// ended by hop/stall or keyframe criteria once `firstTime` seconds have
// passed, and at `secondTime` seconds at the latest; stage 2 polishes on the
// sharpest level (5 hops). Each stage draws its hops from its own random
// sequence (SearchRandom, default seed): the polish of a stage-1 answer is
// the same however many hops stage 1's clock allowed. Each local
// optimisation holds the mesh score's face-type lookup at its start pose
// (MeshBasedIntegralCalculator::setTypeLookupPose), so that it climbs a
// continuous score rather than the steps between view cells; hops and the
// acceptance test look up each pose's own cell. The refined pose is
// returned when it scores at least as well as the start (a NaN score is no
// score: NaN never wins over a finite start, a finite result wins over a
// NaN start); otherwise the start model matrix comes back bit for bit. The start also comes back for a mesh
// without vertices, a pose projecting far off or wholly outside the image, a
// non-finite projection, or a start model without scale.
//
// Throws EdgeInputError for a mask of another size than the image. Runs on
// the calling thread; the objective's finite-difference gradient is shared
// with a team of the default worker pool's workers (one per further
// hardware thread, at most 12) that stays awake, spinning, between the
// search's gradient requests and gives its workers back at the end of the
// call or after 2 ms without a request. Not re-entrant: one adjustment at a
// time.
EdjustOutcome edjustModelWithOutcome(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const std::vector<KeyFrameData>& keyFrames,
                                     utils::ProgressCallback& progress,
                                     const PositionTest* positionTest, double firstTime,
                                     double secondTime);

// The same search with a hop budget in place of the two times. Throws
// EdgeInputError as above, and for a budget of no hops or a cap that is not
// a positive number.
EdjustOutcome edjustModelWithBudget(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                    const cv::Mat_<float>& image,
                                    const cv::Mat_<unsigned char>& mask,
                                    const std::vector<KeyFrameData>& keyFrames,
                                    utils::ProgressCallback& progress,
                                    const PositionTest* positionTest, const EdjustBudget& budget);

// The same refinement by Gauss-Newton on the edge samples in place of the
// basin hopping: per visible contour and sharp edge sample, the offset
// along the projected edge's normal to the strongest nearby maximum of the
// image gradient across it, minimised in the robust least-squares sense
// (details::refineOnEdgesGaussNewton), first on the most blurred gradient
// level, then on the sharpest. What it minimises differs from what the
// search maximises (the mean gradient across the edges): every sample
// weighs alike, however strong its edge, and a sample without an edge
// within reach, or beyond the robust cut, does not pull. The acceptance is
// the search's: the result stands when its edge score on the sharpest level
// is not below the start's. Keyframe edge points are not used. Each step
// must pass `positionTest` (may be null). Bounded iteration counts, no
// clock: the same input gives the same pose at any load. Degenerate
// inputs give the start back as for the search; throws EdgeInputError for a
// mask of another size than the image. `report` (may be null) receives the
// counts of the last step.
EdjustOutcome edjustModelGaussNewton(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const PositionTest* positionTest,
                                     const EdgeGaussNewtonOptions& options = EdgeGaussNewtonOptions(),
                                     details::GaussNewtonReport* report = nullptr);

// The gradient levels of edjustModelGaussNewton made before the pose it
// starts from is known, while the caller solves that pose: for the region
// a refinement from a predicted pose would read, widened by `slackPx` on
// every side (clipped to the image). A refinement given these levels whose
// own region lies inside theirs searches its image over their region, with
// their fields when it refines the very image they were made of (the same
// pixels, not a copy) and with fields it makes itself otherwise; a
// refinement whose region leaves theirs runs as without them. Which region
// a refinement reads thus follows from the two poses alone, and its fields
// from its own image: the same input gives the same pose whether the levels
// were made ahead on pool workers (`ahead`), at their first use on the
// refining thread, or not at all, and at any load. `image` (its pixels are
// shared, not copied) must not change while this lives. Not copied or
// moved; destroying it drops the work not yet started and waits for the
// rest. A region of fewer than `minPixels` pixels gets no levels.
class EdgeLevelsAhead {
 public:
  EdgeLevelsAhead(const details::Mesh& mesh, const cn::scene::Mvp& predicted,
                  const cv::Mat_<float>& image, int slackPx, bool ahead, long long minPixels = 0,
                  const EdgeGaussNewtonOptions& options = EdgeGaussNewtonOptions());
  ~EdgeLevelsAhead();
  EdgeLevelsAhead(const EdgeLevelsAhead&) = delete;
  EdgeLevelsAhead& operator=(const EdgeLevelsAhead&) = delete;

  // Pixels of the region levels made for `predicted` in a frame of
  // `imageSize` would cover (0: none), without reading the frame: whether
  // preparing them is worth reading it.
  static long long regionPixels(const details::Mesh& mesh, const cn::scene::Mvp& predicted,
                                const cv::Size& imageSize, int slackPx,
                                const EdgeGaussNewtonOptions& options = EdgeGaussNewtonOptions());

  // False when the predicted pose gave no region (its box off the image, a
  // mesh without vertices) or one under `minPixels`: every refinement then
  // makes its own levels.
  bool hasRegion() const;

  struct State;  // the region and its levels

 private:
  friend EdjustOutcome edjustModelGaussNewton(const details::Mesh&, const cn::scene::Mvp&,
                                              const cv::Mat_<float>&, const cv::Mat_<unsigned char>&,
                                              const PositionTest*, const EdgeGaussNewtonOptions&,
                                              details::GaussNewtonReport*, const EdgeLevelsAhead*);
  std::unique_ptr<State> state_;
};

// The refinement above reading `levels` (may be null) where they cover its
// region.
EdjustOutcome edjustModelGaussNewton(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                     const cv::Mat_<float>& image,
                                     const cv::Mat_<unsigned char>& mask,
                                     const PositionTest* positionTest,
                                     const EdgeGaussNewtonOptions& options,
                                     details::GaussNewtonReport* report,
                                     const EdgeLevelsAhead* levels);

// The same, returning only the model matrix.
glm::mat4 edjustModel(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                      const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                      const std::vector<KeyFrameData>& keyFrames, utils::ProgressCallback& progress,
                      const PositionTest* positionTest, double firstTime, double secondTime);

namespace details {

// Stage-1 limits from the problem size: minimum hops and stall limit of the
// hop criterion, and the hop count. k1 = 25000 / (vertices + triangles),
// k2 = 3000 / (edgePointCount + 1); min(40 k1, 40 k2) in [40, 1000],
// min(20 k1, 20 k2) in [20, 200], min(100 k1, 100 k2) in [100, 2000].
struct IterCounts {
  std::uint64_t minIterations = 0;
  std::uint64_t maxStallIterations = 0;
  std::uint64_t hopCount = 0;
};
IterCounts calcIterCounts(std::uint64_t vertexCount, std::uint64_t triangleCount,
                          std::uint64_t edgePointCount);

// Median (upper middle for an even count) and maximum of the keyframes'
// level-2 energies; NaN energies count as absent. NaN for both when no
// keyframe has a finite energy.
std::pair<double, double> findMedianAndMaxLvl2Energy(const std::vector<KeyFrameData>& keyFrames);

// The acceptance rule: the refined pose wins when its score is not below
// the start's; a NaN new score never wins over a finite start, a finite new
// score always wins over a NaN start (both NaN: the start stays).
bool acceptRefined(double startScore, double newScore);

}  // namespace details
}  // namespace edges
