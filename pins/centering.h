#pragma once

namespace sr {

class StakerigI;

// What "center geo" did.
enum class CenterGeoResult {
  Written,        // the global transformation was set and the frame keyed
  AlreadyCentred, // it already was the centering transformation: nothing written
  Skipped,        // no usable box (empty or not finite) or no finite result: nothing written
};

// Places the object in front of the camera at the UI frame so that its
// bounding box fills the view (geo_processing::scene::calcCenteringMat),
// sets the global transformation and keys the frame, all in one undo step.
// Writes nothing when the transformation is already that one, or when the
// box or the result is not usable (logged as a warning).
CenterGeoResult doCenterGeo(StakerigI& tool);

// Puts every bone back to the input geometry's transformation at the UI
// frame and keys the frame (always), in one undo step.
void doResetBones(StakerigI& tool);

}  // namespace sr
