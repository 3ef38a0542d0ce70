#pragma once

#include <glm/mat4x4.hpp>

#include "ndk/Hash.h"

namespace rg {
class RiggedGeo;
}  // namespace rg

namespace rrg {

// What the rig-transform component needs from the node that holds it: the
// node's own geometry group hashes and the source of its rigged geometry.
// Each node implements it with an adapter (TransformRiggedGeoAdapter for
// nodes whose geometry comes from a geometry input). Groups are the host's
// numbering: 0 primitives, 1 vertices, 2 points, 3 object, 4 matrix,
// 5 attributes. Frames are host frames.
class TransformRiggedGeoI {
 public:
  virtual ~TransformRiggedGeoI() = default;

  // The node's own hash of a geometry group, writable.
  virtual DD::Image::Hash& hash(int group) = 0;
  // Makes the source valid so that its hashes and geometry can be read.
  virtual void validateInput() = 0;
  // The source geometry's hash of one group at the frame.
  virtual DD::Image::Hash inputGeometryHashAt(double frame, int group) = 0;
  // Fills the source's rigged geometry at the frame and the transform it is
  // placed by. The caller passes an empty geometry and the identity, so a
  // source without a transform leaves the identity.
  virtual void inputGeometryAt(double frame, rg::RiggedGeo& geometry,
                               glm::mat4& globalTransform) = 0;
  // The frame of the rebuild check for operations that have no frame of
  // their own (the node's output frame).
  virtual double defaultSceneReadFrame() = 0;
  // True when the source already carries the node's scale (face models).
  virtual bool inputGeoScaled() const { return false; }
};

}  // namespace rrg
