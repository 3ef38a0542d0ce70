/*
 * Implements two rig actions that each act at the UI frame within one undo step: placing the
 * geometry in front of the camera, and reloading the initial bone transforms. Centering reads the
 * box, pose and camera first and writes only after every check has passed, so an early return
 * leaves the rig as it was. Both actions key the frame after setting the values.
 */
#include "pins/centering.h"

#include <cmath>

#include <glm/mat4x4.hpp>

#include "core/math/finite.h"
#include "core/scene/framing.h"
#include "core/utils/logging.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/OutputContext.h"
#include "pins/stakerig_i.h"

namespace sr {

namespace {

bool sameElements(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;  // NaN counts as different
  return true;
}

}  // namespace

CenterGeoResult doCenterGeo(StakerigI& tool) {
  // Declared before the change group and so destroyed after it: the group closes while the undo
  // step is still open.
  cn::Undo undo;
  const double frame = tool.uiContext().frame();
  DD::Image::KnobChangeGroup group;
  const StakerigI::Box box = tool.transformedGeoBBox();
  const glm::mat4 g = tool.globalTransformationMatAt(frame);
  const glm::mat4 vi = tool.cameraInverseViewMatAt(frame);
  const glm::mat4 p = tool.cameraProjMatAt(frame);
  // The negated form makes a NaN bound count as empty too, since every comparison with NaN is
  // false.
  const bool emptyBox = !(box.first.x <= box.second.x && box.first.y <= box.second.y &&
                          box.first.z <= box.second.z);
  if (emptyBox || !math::allFinite(box.first) || !math::allFinite(box.second)) {
    CN_LOG_WARN << "Center geo: the geometry has no usable bounding box; nothing changed";
    return CenterGeoResult::Skipped;
  }
  const glm::mat4 c = geo_processing::scene::calcCenteringMat(box, p, vi);
  if (!math::allFinite(c)) {
    CN_LOG_WARN << "Center geo: the camera gives no finite placement; nothing changed";
    return CenterGeoResult::Skipped;
  }
  // c is known to be finite here, so a current pose holding NaN or infinity never matches and is
  // replaced.
  if (sameElements(c, g)) return CenterGeoResult::AlreadyCentred;
  tool.setGlobalTransformationMatAt(frame, c, undo);
  tool.setKeyAt(frame, undo);
  return CenterGeoResult::Written;
}

void doResetBones(StakerigI& tool) {
  cn::Undo undo;
  const double frame = tool.uiContext().frame();
  DD::Image::KnobChangeGroup group;
  tool.loadInitialBoneTransforms(frame, undo);
  tool.setKeyAt(frame, undo);
}

}  // namespace sr
