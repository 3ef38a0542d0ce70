#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "adjust/edges/edge_info.h"

namespace edges::details {

// Which way round each connected surface of a polygon model is drawn, and
// which surfaces show both sides in an image.
//
// Polygons are linked where exactly two of them share an edge (welded
// vertex indices); a surface is a set of polygons reached through links.
// A surface with an edge of one polygon (a border), or one that cannot be
// oriented consistently (it meets a polygon both ways round), has no closed
// inside: an image shows both its sides, so its polygons are two-sided.
//
// Two-sided surfaces are oriented from their first polygon on, each
// polygon turned round (its corners reversed) when it disagrees with the
// neighbour it was reached from; the surface then keeps the way most of
// its area was written. A closed surface consistent as written is left as
// it is; one written inconsistently but orientable is oriented likewise
// and turned outwards (its enclosed volume positive), and stays one-sided.
// Polygons with fewer than three corners take part in nothing.
//
// Returns one byte per polygon: 1 two-sided, 0 not. `polygons` keep their
// order; only the corner order of turned polygons changes. O(n log n) in
// the corners.
std::vector<std::uint8_t> orientSurfaces(const std::vector<glm::vec3>& vertices,
                                         std::vector<std::vector<std::uint32_t>>& polygons);

// Sets each edge's twoSided (its first polygon is two-sided) and
// facesDisagree (its two polygons run along it the same way: a surface
// without a consistent orientation) from the polygons as oriented.
// Returns whether some edge has facesDisagree.
bool markTwoSidedEdges(const std::vector<std::vector<std::uint32_t>>& polygons,
                       const std::vector<std::uint8_t>& twoSided, std::vector<EdgeInfo>& edges);

}  // namespace edges::details
