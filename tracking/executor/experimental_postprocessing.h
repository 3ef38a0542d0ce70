#pragma once

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "tracking/executor/executor_types.h"

namespace cn::pnp {
class PointPair;
class LossFunction;
}  // namespace cn::pnp

namespace edges {
class EdgeLevelsAhead;
}  // namespace edges

namespace tracking::experimental {

// The tracking projection puts pixel centres on whole numbers (as the
// analysed feature positions are); the edge adjustment reads images with
// pixel (c, r) centred on (c + 0.5, r + 0.5). This is the projection to hand
// the edge adjustment for a pose in the tracking frame: the tracking one
// followed by a half-pixel shift along both image axes.
glm::mat4 edgeImageProjection(const glm::mat4& trackingProjection);

// Refines a solved rigid pose on the frame's image edges: the edge mesh's
// contour and sharp edges only (no keyframe edge data), within the
// provider's time limits (by default 0.2 s and 1.0 s) or its hop budget;
// the provider's acceptRefinedPose may keep the solved pose. A candidate
// pose is accepted only while the pairs' weighted reprojection error (the
// last loss of `losses`) stays within 3 pixels of its value at `model`; a
// refined pose whose error ends more than 3 pixels above it is dropped for
// `model`.
// Returns `model` unchanged with 9 or fewer pairs, any fixed degree of
// freedom, no edge mesh or no image.
// `levels` (may be null): the Gauss-Newton search's gradient levels
// prepared for this frame (prepareEdgeLevels); their fields serve when the
// provider gives the frame they were made of (its very pixels).
glm::mat4 doExperimentalPostprocessing(
    ot::tracking::ExecutorClient& client, ExperimentalDataProvider& provider, int frame,
    const std::vector<cn::pnp::PointPair>& pairs,
    const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& losses, const glm::mat4& model,
    const glm::mat4& view, const glm::mat4& projection,
    const edges::EdgeLevelsAhead* levels = nullptr);

// Starts the gradient levels the refinement of `frame` will read, for the
// region of the `predicted` model widened by a few pixels, on pool workers
// when more than one processor is usable (else they are made when first
// read): called before the frame's pose is solved, so that the levels are
// made while it is. Null when the provider's search is not Gauss-Newton, a
// degree of freedom is fixed, there is no edge mesh or image, or the region
// is too small to gain (judged in a frame of `frameWidth` x `frameHeight`
// pixels before the frame is read). What the refinement then finds does not
// depend on when the levels are done.
std::unique_ptr<edges::EdgeLevelsAhead> prepareEdgeLevels(ot::tracking::ExecutorClient& client,
                                                          ExperimentalDataProvider& provider,
                                                          int frame, const glm::mat4& predicted,
                                                          const glm::mat4& view,
                                                          const glm::mat4& projection,
                                                          int frameWidth, int frameHeight);

}  // namespace tracking::experimental
