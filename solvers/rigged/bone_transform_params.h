#pragma once

#include <cstddef>
#include <iosfwd>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

// The pose of a rigged geometry in its three forms, and the split of a pose
// parameter vector into fixed and free parameters.
//
// A pose is one global transform plus one local transform per bone
// (boneParentFromBone, as rg::RiggedGeo stores it):
//   - as decomposed transformations: a vector of bonesCount + 1 pairs
//     (Euler angles, translation), the global transform first, then bone i
//     at element i + 1;
//   - as a parameter vector of 6 (bonesCount + 1) doubles: group t (0 the
//     global transform, i + 1 bone i) holds rotation x, y, z (radians,
//     R = Rz Ry Rx) then translation x, y, z at entries 6t .. 6t + 5;
//   - as matrices T(t) Rz Ry Rx.
// A fixed mask has one flag per parameter; true = held at its given value.
//
// Nothing here checks sizes: masks cover the full vector, poses have one
// element per group and ranges are whole groups of six (the solve entry
// points check their input before calling these).

namespace rg {

class SceneHolder;
struct SurfacePoint;

// (Euler angles, translation) of one transform, single precision. A pair
// that is a type of this namespace, so that argument-dependent lookup finds
// the pose's operator>> below wherever a pose is read.
struct DecomposedTransformation : std::pair<glm::vec3, glm::vec3> {
  using std::pair<glm::vec3, glm::vec3>::pair;
  DecomposedTransformation() = default;
  // Implicit, as a pair from the geometry maths converts to it.
  DecomposedTransformation(const std::pair<glm::vec3, glm::vec3>& p)  // NOLINT
      : std::pair<glm::vec3, glm::vec3>(p) {}
};
using DecomposedTransformations = std::vector<DecomposedTransformation>;

namespace details {

// 6 * bonesCount + 6.
std::size_t calcParamCount(std::size_t bonesCount);

// The matrix of the six parameters at `first`: every value is narrowed to
// single precision and the float matrix of math::toMat4 is widened, so
// angles and translations enter the skinning rounded to float.
glm::dmat4 paramsToMatrix(std::vector<double>::const_iterator first);
glm::dmat4 paramsToMatrix(const double* first);

// One matrix per group of six in [begin, end).
std::vector<glm::dmat4> paramsToMatrices(std::vector<double>::const_iterator begin,
                                         std::vector<double>::const_iterator end);

// out = the full vector of mask.size() entries: fixed entries taken in order
// from `fixed`, free ones from `notFixed`. notFixedToAll (when given) gets
// the full index of every free entry appended (pass it empty);
// allToNotFixed (when given) is resized to the mask length and receives the
// free index of every free entry, SIZE_MAX for fixed ones.
void mergeParams(const std::vector<double>& notFixed, const std::vector<double>& fixed,
                 const std::vector<bool>& mask, std::vector<double>& out,
                 std::vector<std::size_t>* notFixedToAll = nullptr,
                 std::vector<std::size_t>* allToNotFixed = nullptr);

// The part of a 4x4 transform that is neither rotation nor translation
// (scale, shear, mirror): m = T(t) R S with R a proper rotation and S upper
// triangular. `shape` is S as a 4x4 matrix (identity when m is rigid to
// within 1e-5 per entry, in which case `rigid` is read from m itself so that
// rigid matrices decompose exactly as math::toEulerAnglesAndTranslation
// does). A singular upper 3x3 keeps what can be recovered: zero columns
// give zero scales.
struct RigidAndShape {
  DecomposedTransformation rigid;
  glm::mat4 shape{1.0f};
};
RigidAndShape splitRigidAndShape(const glm::mat4& m);

}  // namespace details
}  // namespace rg

namespace rg::detail {

// A parameter vector split by a fixed mask; the solvers vary notFixedParams.
// Invariant: the mask has as many false flags as notFixedParams has entries
// and as many true flags as fixedParams.
struct SplittedParams {
  std::vector<bool> fixedMask;
  std::vector<double> notFixedParams;  // free values, full-vector order
  std::vector<double> fixedParams;     // fixed values, full-vector order
};

// Splits `pose` (bonesCount + 1 elements) by `callerMask` (at least
// 6 (bonesCount + 1) flags). Bones that influence none of the surface
// points' corners, and none of whose descendant bones do, are fixed as well;
// the global transform is fixed only where the caller's mask says so.
SplittedParams createSplittedParams(const rg::SceneHolder& holder,
                                    const std::vector<rg::SurfacePoint>& points,
                                    const rg::DecomposedTransformations& pose,
                                    const std::vector<bool>& callerMask);

// The full parameter vector of a split.
std::vector<double> mergeParams(const SplittedParams& split);

// The free entries of `pose` (widened to double) in full-vector order.
std::vector<double> decomposedTransformationsToParams(const rg::DecomposedTransformations& pose,
                                                      const std::vector<bool>& mask);

// One pair per group of six in [begin, end), narrowed to float. Angles are
// not normalised to a range.
rg::DecomposedTransformations paramsToRotTrPairs(std::vector<double>::const_iterator begin,
                                                 std::vector<double>::const_iterator end);
rg::DecomposedTransformations paramsToDecomposedTransformations(const std::vector<double>& params);

// The global transform, then every bone matrix, each decomposed into Euler
// angles and translation; only rotation and translation survive (see
// rg::details::splitRigidAndShape for what is dropped).
rg::DecomposedTransformations matsToDecomposed(const glm::mat4& global,
                                               const std::vector<glm::mat4>& bones);

}  // namespace rg::detail

namespace rg {

// Result of the tracker's rigged solve.
struct RiggedGeoPnPResult {
  RiggedGeoPnPResult(rg::DecomposedTransformations transformations, float inliersCoeff)
      : transformations(std::move(transformations)), inliersCoeff(inliersCoeff) {}

  rg::DecomposedTransformations transformations;  // global first, then one per bone
  // Share of reprojection residuals whose Tukey weight is above 0 at the
  // solution; 0 when nothing was solved.
  float inliersCoeff = 0.0f;
};

// Reads a pose as whitespace-separated numbers, six per transform (angles x,
// y, z, then translation x, y, z), global transform first, to the end of
// the stream; each word is read with the stream's locale and must be a
// number in full. A count that is not a multiple of six, or a word that is
// not a number (trailing text included), leaves the pose empty and sets the
// failbit. The stream always ends in a failed state (reading stops only on
// a failed read): judge success by the pose, not by the stream.
std::istream& operator>>(std::istream& is, DecomposedTransformations& pose);

}  // namespace rg
