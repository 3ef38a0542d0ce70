#pragma once

#include "tools/track/track_types.h"

namespace ot::track {

// The mean distance (pixels) from the outline of the mesh drawn at `drawn`
// to its outline drawn at `truth`, both on a frame of `width` x `height`:
// every face filled at four times the frame's size, the borders of the two
// silhouettes (holes included) compared. The measure the lock verdict is
// held to, independent of it. -1 when nothing of the drawn mesh is in the
// frame.
double outlineDistancePx(const PolyMesh& mesh, const Intrinsics& k, const Pose& drawn,
                         const Pose& truth, int width, int height);

}  // namespace ot::track
