#pragma once

#include "core/geo/geo.h"

namespace rg::detail {

// A copy of geo, mesh by mesh in the same order, in which every face of four
// or more distinct corners is flattened onto the plane of its bounding box's
// two largest extents and cut into the fewest convex pieces made of its own
// corners (partition::TPPLPartition::ConvexPartition_OPT), each winding like
// the source face and listing its corners in their order within the face.
// Every face also loses each corner whose position repeats the corner kept
// before it (and a last corner repeating the first). Faces that cannot be
// split (zero-size box, zero area, self-crossing outline after flattening,
// more corners than the partition accepts) stay whole with their distinct
// corners. Points and point-based normals and uvs are kept as they are;
// vertex-based normals and uvs follow the emitted corners one by one. Never
// throws except for allocation. Meshes of many faces are worked on in
// chunks on the default worker pool; the result is the same on any number
// of threads.
Geo transformNonConvexFaces(const Geo& geo);

// The same on geo itself: a mesh none of whose faces changes is left as it
// is (nothing copied). quadShortcuts off sends every face of four or more
// corners through the partition, for tests of the shortcuts for quads that
// give its result without building it.
void transformNonConvexFacesInPlace(Geo& geo, bool quadShortcuts = true);

}  // namespace rg::detail
