/*
 * Re-solves the rig's pose at keyed frames after a focal length change so that points keep their
 * earlier image positions. For each frame the tool is switched to the old focal length, image and
 * object point pairs are collected, then the tool is switched to the new one and the solver finds
 * the pose that fits the pairs. The projector follows the tool's focal length, so the order of
 * these switches decides which camera each getMvp call returns.
 */
#include "pins/focal_recalc.h"

#include <cmath>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/hx/pin.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/OutputContext.h"
#include "pins/pins_storage.h"
#include "pins/projector.h"
#include "pins/stakerig_i.h"
#include "pins/viewer_helpers.h"
#include "solvers/pnp/rigid_stakerig_solver.h"

namespace sr {

std::size_t recalcTransformationsWithPrevImagePoints(StakerigI& tool, GeneralPinsStorageI& storage,
                                                     const Projector& projector, float previous,
                                                     float next, bool keepUiFrame,
                                                     bool useNodeKeyframes) {
  if (previous == next) return 0;
  std::vector<double> frames = useNodeKeyframes ? tool.allKeyFrames() : tool.knobsKeyFrames();
  if (!keepUiFrame) {
    const double ui = tool.uiContext().frame();
    std::vector<double> kept;
    for (double f : frames)
      if (f != ui) kept.push_back(f);
    frames.swap(kept);
  }
  // One flag per degree of freedom. Entries that fixedDoF does not supply stay false, and those
  // past the sixth are ignored.
  std::vector<bool> globalMask(6, false);
  const std::vector<bool> fixed = tool.fixedDoF();
  for (std::size_t i = 0; i < 6 && i < fixed.size(); ++i) globalMask[i] = fixed[i];

  std::size_t solved = 0;
  cn::Undo undo;
  DD::Image::KnobChangeGroup group;
  for (const double f : frames) {
    // The preceding iteration may have left the new focal length set, so the old one is restored
    // before anything is projected.
    tool.setCameraFocalLength(previous);
    std::vector<hx::Pin> pins;
    storage.fillWithEnabledPointVectors(static_cast<int>(std::trunc(f)), projector, pins);
    const rg::Geo& geo = tool.transformedGeoAt(f);
    // Pairs built together: a pin off the geometry takes no part.
    const detail::ResolvedPins r = detail::resolvePins(geo, pins);
    std::vector<glm::vec2> image = r.imagePoints;
    std::vector<glm::vec3> objects = r.objectPoints;
    // Tops the pins up to 50 pairs: 12 resolved pins ask for 38 samples, 60 ask for none. The
    // comparison comes first because the unsigned subtraction would wrap.
    const std::size_t k = objects.size() >= kFocalRecalcPoints ? 0 : kFocalRecalcPoints - objects.size();
    const std::vector<glm::vec3> samples = detail::fillModelPointCloud(geo, k);
    // Read while the old focal length is set, so the samples below get their old image positions.
    const cn::scene::Mvp before = projector.getMvp(f);
    const glm::mat4 pvm = before.projection * before.view * before.model;
    for (const glm::vec3& p : samples) {
      const glm::vec4 c = pvm * glm::vec4(p, 1.0f);
      // A sample that doesn't project gives no pair.
      if (!(c.w > 0.0f)) continue;
      const glm::vec2 q(c.x / c.w, c.y / c.w);
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
      objects.push_back(p);
      image.push_back(q);
    }
    // A frame needs at least four pairs, otherwise its pose is left alone and it is not counted.
    if (objects.size() <= 3) continue;
    tool.setCameraFocalLength(next);
    // The matrices are fetched again because the focal length has just changed; `before` still
    // describes the old camera.
    const cn::pnp::RigidStakerigSolver solver(projector.getMvp(f), globalMask);
    tool.setGlobalTransformationMatAt(f, solver.findTransformation(image, objects), undo);
    ++solved;
  }
  return solved;
}

}  // namespace sr
