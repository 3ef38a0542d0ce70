/*
 * Turns the enabled pins of one frame into a new pose. The pins are first resolved against the
 * posed geometry, then compared with their current projections, and only when one of them is off
 * does a rigid or a rigged solve run. The results go back through the tool, each write joining the
 * caller's undo step, and the frame is keyed last.
 */
#include "pins/pose_update.h"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/pin.h"
#include "core/rigged/scene_holder.h"
#include "ndk/Knob.h"
#include "pins/projector.h"
#include "pins/stakerig_i.h"
#include "pins/viewer_helpers.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "solvers/rigged/rigged_geo_solve.h"

namespace sr {

namespace {

// Without a tolerance, rounding in the projection would count as movement and key the frame for
// pins at rest.
constexpr float kMoveThresholdPx = 0.01f;

}  // namespace

// For example, 3 fixed gives 7 - 3 = 4 and 5 fixed gives 2; the cap at 6 keeps the unsigned
// subtraction from going below 1.
std::size_t riggedPinsNeeded(std::size_t fixedGlobal) { return fixedGlobal <= 2 ? 4 : 7 - std::min<std::size_t>(fixedGlobal, 6); }

PoseUpdateKind updatePoseFromPins(StakerigI& tool, const PoseUpdateInput& in) {
  if (!in.projector || !in.undo) return PoseUpdateKind::None;
  const double frame = in.frame;
  const rg::Geo& geo = tool.transformedGeoAt(frame);
  // Image, object and surface points built together: a pin that is not on
  // the geometry leaves all three lists, so the pairs never shift.
  const detail::ResolvedPins r = detail::resolvePins(geo, in.pins);
  if (r.imagePoints.empty()) return PoseUpdateKind::None;

  const std::size_t bones = tool.sceneHolder().getBonesCount();
  const std::vector<bool> fixed = tool.fixedDoF();
  // The global flags lead the tool's list; flags absent from a shorter list stay free.
  std::vector<bool> globalMask(6, false);
  for (std::size_t i = 0; i < 6 && i < fixed.size(); ++i) globalMask[i] = fixed[i];
  const auto fixedGlobal = static_cast<std::size_t>(std::count(globalMask.begin(), globalMask.end(), true));
  // The count is of resolved pins, not of those passed in: with nothing fixed, 5 pins of which 2
  // miss the geometry leave 3 < 4, so the solve is rigid.
  const bool rigidOnly = bones == 0 || r.imagePoints.size() < riggedPinsNeeded(fixedGlobal);

  const cn::scene::Mvp mvp = in.projector->getMvp(frame);
  const glm::mat4 pvm = mvp.projection * mvp.view * mvp.model;
  bool moved = false;
  // Stops at the first pin that is off. The comparison is written as a negated <= so that a NaN
  // distance also counts as moved.
  for (std::size_t i = 0; i < r.imagePoints.size() && !moved; ++i) {
    const glm::vec4 c = pvm * glm::vec4(r.objectPoints[i], 1.0f);
    const glm::vec2 p(c.x / c.w, c.y / c.w);
    // A point that doesn't project (w <= 0, non-finite) counts as off.
    moved = !(glm::distance(p, r.imagePoints[i]) <= kMoveThresholdPx) || !(c.w > 0.0f);
  }
  if (!moved) return PoseUpdateKind::None;

  PoseUpdateKind kind = PoseUpdateKind::Rigid;
  {
    DD::Image::KnobChangeGroup group;
    if (in.estimateFocalLength || rigidOnly) {
      const cn::pnp::RigidStakerigSolver solver(mvp, globalMask);
      // With 3 pins and estimation on, only the pose is solved: the focal length stays and the
      // result is Rigid.
      if (!in.estimateFocalLength || r.imagePoints.size() < 4) {
        tool.setGlobalTransformationMatAt(frame, solver.findTransformation(r.imagePoints, r.objectPoints),
                                          *in.undo);
      } else {
        const auto [m, focal] = solver.findTransformationAndFocalLength(r.imagePoints, r.objectPoints);
        tool.setGlobalTransformationMatAt(frame, m, *in.undo);
        tool.setCameraFocalLengthAt(frame, focal, *in.undo);
        kind = PoseUpdateKind::RigidWithFocal;
      }
    } else {
      // The dragged pin as a position in the solved list, or none.
      std::size_t dragged = 0;
      const std::size_t* draggedPtr = nullptr;
      if (in.draggedPin >= 0) {
        // Two steps lead from a solved pin to its storage index. With storage pins 0, 2, 5 enabled
        // and pin 2 unresolved, pinIndices is {0, 2}; dragging pin 5 matches at k = 1. A dragged
        // pin that did not resolve leaves the pointer null.
        for (std::size_t k = 0; k < r.pinIndices.size(); ++k) {
          const std::size_t listPos = r.pinIndices[k];
          const std::size_t storageIndex = listPos < in.pinIndices.size() ? in.pinIndices[listPos] : listPos;
          if (storageIndex == static_cast<std::size_t>(in.draggedPin)) {
            dragged = k;
            draggedPtr = &dragged;
            break;
          }
        }
      }
      rg::DecomposedTransformations start;
      for (const auto& t : tool.allTransformationsAt(frame)) start.emplace_back(t);
      rg::DecomposedTransformations reference;
      for (const auto& t : in.initialTransformations) reference.emplace_back(t);
      // A reference that is empty or has another bone count can't be paired with the start pose
      // entry by entry.
      if (reference.size() != start.size()) reference = start;
      // The model matrix is left out here because the global transformation is itself solved for.
      const rg::DecomposedTransformations result = rg::solveRiggedGeoPnPForStakerig(
          tool.sceneHolder(), mvp.projection * mvp.view, fixed, r.surfacePoints, r.imagePoints, start,
          reference, draggedPtr);
      if (!result.empty()) tool.setGlobalTransformationAt(frame, result[0].first, result[0].second, *in.undo);
      // Entry 0 is the global transformation, so bone b sits at b + 1; the second bound stops a
      // short result from being read past its end.
      for (std::size_t b = 0; b < bones && b + 1 < result.size(); ++b)
        tool.setBoneTransformationAt(frame, b, result[b + 1].first, result[b + 1].second, *in.undo);
      kind = PoseUpdateKind::Rigged;
    }
    tool.setKeyAt(frame, *in.undo);
  }
  return kind;
}

}  // namespace sr
