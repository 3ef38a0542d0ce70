#pragma once

#include <glm/mat4x4.hpp>

namespace rg {

class FaceIdSet;
class Geo;
class Mesh;

// A copy of geo without the faces whose flat face indices are in `ignored`.
// With an empty set: an exact copy. Otherwise the result keeps every mesh
// (also those left without faces) in order, every point unrenumbered, and
// point-based normals and uvs; vertex-based normals and uvs are dropped
// (NOT_PRESENTED). Indices that name no face of geo have no effect.
Geo removeIgnorableFaces(const Geo& geo, const FaceIdSet& ignored);

// Moves a mesh by the column-major matrix M: each point p becomes M * (p, 1),
// divided by w only when M has a projective part (decided once); each normal
// n, whatever its layout, becomes the upper-left 3x3 of M times n, neither
// divided, renormalised nor inverse-transposed, so scale and shear change
// normals accordingly. Faces and uvs stay. No test of w = 0: such points and
// any NaN in M give non-finite values.
void transformInPlace(Mesh& mesh, const glm::mat4& M);

// Every mesh of geo as above; nothing is visited when M is exactly the
// identity (a NaN element makes it not the identity).
void transformInPlace(Geo& geo, const glm::mat4& M);

// A transformed copy of geo; geo stays as it is.
Geo transform(const Geo& geo, const glm::mat4& M);

}  // namespace rg
