#pragma once

#include "tools/track/track_types.h"

namespace ot::track {

// Closed solids turned about the y axis, centred on the origin, their
// faces' corners counter-clockwise seen from outside: objects whose
// outline a turn about that axis leaves in place.

// A cylinder of radius 0.5 and height 1.2 with `segments` quads round its
// wall and one polygon for each end.
PolyMesh closedCylinder(int segments);
// A sphere of radius 0.5 in `segments` steps round the axis and `rings`
// from pole to pole: quads, triangles at the poles.
PolyMesh uvSphere(int segments, int rings);

}  // namespace ot::track
