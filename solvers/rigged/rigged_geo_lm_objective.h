#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/rigged/bones_tree.h"
#include "core/rigged/skinning.h"
#include "core/utils/base_exception.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function_with_loss.h"

namespace rg {

class RiggedGeo;
struct SurfacePoint;

// Inconsistent sizes handed to a rigged-geometry objective (a programming
// error of the caller; the solve entry points check their input first).
class RiggedProblemError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

namespace details {

// A descendant bone and its global transform in the frame of the ancestor
// under which it is listed: inverse(G_ancestor) * G_descendant.
struct SavedTransform {
  std::size_t boneIdx;
  glm::dmat4 transform;
};
// Indexed by bone: every descendant of the bone, depth-first pre-order
// (children in stored order), the bone itself excluded.
using SavedTransforms = std::vector<std::vector<SavedTransform>>;

SavedTransforms buildSavedTransforms(const std::vector<BonesTree>& forest,
                                     const std::vector<glm::dmat4>& globals);

// Scale, shear or mirror applied after the rigid part of a transform
// (transform = T R * shape, see splitRigidAndShape): `global` follows the
// global transform, bones[i] bone i's local transform. An empty bone list
// means identities. The body solver uses it so that scaled model or bone
// matrices keep their scale while only rotations are fitted.
struct PoseShapes {
  glm::dmat4 global{1.0};
  std::vector<glm::dmat4> bones;
};

}  // namespace details

// out = the bone global transforms after replacing bone b's local transform
// by newLocal: out[b] = globalParents[b] * newLocal, its descendants move
// rigidly with it (out[d] = out[b] * saved), every other bone keeps its
// global transform.
void restoreTransformBoneChanged(const detail::BoneTransforms<double>& boneTransforms,
                                 const details::SavedTransforms& table, const glm::dmat4& newLocal,
                                 std::size_t b, std::vector<glm::dmat4>& out);

// Reprojection error of a skinned geometry under a pose parameter vector
// (layout in bone_transform_params.h). For surface point i with corners
// c0..c2 and barycentric weights w0..w2:
//   s_k   = corner c_k skinned by linear blend over the bone global
//           transforms of the pose, rounded to single precision,
//   p     = w0 s0 + w1 s1 + w2 s2,
//   q     = P * (G * K * (p, 1)),
//   r_2i  = q.x / q.w - image_i.x,   r_2i+1 = q.y / q.w - image_i.y,
// with G the pose's global transform, K the scene's initial global transform
// and P the camera's projection times view. |q.w| below 2^-23 is replaced by
// +-2^-23 so that points on the camera plane stay finite.
//
// The Jacobian is a forward difference with step 0.01 (angles and
// translations alike). Perturbing a bone parameter recomputes only that
// bone's subtree (from a saved-transform table built once per Jacobian) and
// only the points whose corners that subtree influences; the rows of other
// points are exactly zero. Bones that no node of the tree carries never move
// the geometry and get zero columns.
//
// The residuals pass through a HelpersLoss of the helper tolerances and
// `loss` (both may be empty): the last tolerances.size() points are helper
// points. The geometry and the point lists are held by pointer and must
// outlive the objective unchanged. Immutable after construction; one thread
// uses one objective at a time. Throws RiggedProblemError when the sizes
// disagree (image and surface points, fixed values and mask, mask and bone
// count, a corner beyond the geometry's points).
class RiggedGeoLMObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
 public:
  RiggedGeoLMObjective(const RiggedGeo& riggedGeo, const glm::mat4& initialGlobalTransform,
                       const glm::mat4& projectionViewMat,
                       const std::vector<SurfacePoint>& surfacePoints,
                       const std::vector<glm::vec2>& imagePoints,
                       const std::vector<double>& fixedParams, const std::vector<bool>& fixedMask,
                       const boost::shared_ptr<cn::pnp::LossFunction>& loss = {},
                       const std::vector<double>& helperTolerances = {},
                       const details::PoseShapes& shapes = {});
  ~RiggedGeoLMObjective() override;

  bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange residuals,
                   cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const override;

  // Residuals 2i and 2i + 1 for model matrix M (= G * K) and bone globals.
  void fillErrorVectorForPoint(cn::pnp::ResidualRange residuals, const glm::dmat4& M,
                               const std::vector<glm::dmat4>& globals, std::size_t i) const;
  // Every point with M = G * K.
  void fillErrorVector(cn::pnp::ResidualRange residuals, glm::dmat4 G,
                       const std::vector<glm::dmat4>& globals) const;
  // M * (p, 1) of surface point i (no projection).
  glm::dvec4 transformPoint(const glm::dmat4& M, const std::vector<glm::dmat4>& globals,
                            std::size_t i) const;
  // The forward-difference Jacobian at allParams (perturbed and restored)
  // given the residuals r0 computed there, G and the pose's bone transforms.
  void fillJacobian(cn::pnp::MatrixCv<double>& jacobian, cn::pnp::ConstResidualRange r0,
                    std::vector<double>& allParams, const std::vector<std::size_t>& notFixedToAll,
                    const glm::dmat4& G, const detail::BoneTransforms<double>& boneTransforms) const;

  // The full parameter vector of free parameters `params` (and the full
  // index of each free parameter).
  std::vector<double> mergedParams(const std::vector<double>& params,
                                   std::vector<std::size_t>* notFixedToAll = nullptr) const;
  // The bone local transforms of a full parameter vector (shapes applied).
  std::vector<glm::dmat4> boneLocals(const std::vector<double>& allParams) const;
  // The bone global transforms of a full parameter vector.
  detail::BoneTransforms<double> boneTransforms(const std::vector<double>& allParams) const;

  std::size_t pointsCount() const { return corners_.size(); }

 private:
  // One corner of a surface point: its barycentric weight and the index of
  // its flat point among the distinct corner points.
  struct Corner {
    double weight;
    std::uint32_t unique;
  };
  // One bone influence on a distinct corner point: the bone and
  // (weight * offset) * (rest point, 1), so that the skinned point is
  // sum over influences of G_bone * v.
  struct Influence {
    std::size_t bone;
    glm::dvec4 v;
  };

  glm::dvec3 skinCorner(std::size_t unique, const std::vector<glm::dmat4>& globals) const;
  glm::dvec3 blend(std::size_t i, const std::vector<glm::dvec3>& cornerPositions) const;
  void residualOf(const glm::dmat4& M, const glm::dvec3& p, std::size_t i, double& rx,
                  double& ry) const;
  void skinAll(const std::vector<glm::dmat4>& globals, std::vector<glm::dvec3>& cornerPositions) const;

  glm::dmat4 projectionViewMat_;
  const RiggedGeo* riggedGeo_;
  glm::dmat4 initialGlobalTransform_;
  const std::vector<SurfacePoint>* surfacePoints_;
  const std::vector<glm::vec2>* imagePoints_;
  std::vector<double> fixedParams_;
  std::vector<bool> fixedMask_;
  details::PoseShapes shapes_;

  std::size_t bonesCount_ = 0;
  std::vector<std::array<Corner, 3>> corners_;     // per surface point
  std::vector<std::size_t> uniquePoints_;          // flat point index of each distinct corner
  std::vector<std::size_t> influenceEnds_;         // per distinct corner, end in influences_
  std::vector<Influence> influences_;
  std::vector<glm::dvec3> fixedCornerPositions_;   // without bones: the stored points
  std::vector<bool> boneInTree_;                   // some node carries the bone
  std::vector<std::vector<std::uint32_t>> subtreeCorners_;  // per bone: distinct corners its subtree moves
  std::vector<std::vector<std::uint32_t>> subtreePoints_;   // per bone: surface points its subtree moves
};

}  // namespace rg
