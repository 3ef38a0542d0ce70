#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace DD::Image {
class Op;
class OutputContext;
}  // namespace DD::Image

namespace rg {
class Geo;
class SceneHolder;
}  // namespace rg

namespace cn {
class Undo;
}  // namespace cn

namespace sr {

// The node side of a pin-driven pose editor. The pin knob, the centering and
// bone-reset commands and the editor component read and write the node's
// pose, focal length, camera matrices, posed geometry and keyframes through
// it, without knowing the node.
//
// Frames are host frames (double). Rotations are Euler angles in radians as
// the rig-transform component reads and writes them; translations are in
// scene units. Matrices are column-major single precision. An undo argument
// is the open undo step the change joins: the knob that changes is added to
// it before its value changes.
//
// The slot order below is frozen: derived interfaces append after the last
// operation.
class StakerigI {
 public:
  // Minimum corner first, then maximum corner.
  using Box = std::pair<glm::vec3, glm::vec3>;
  // (rotation, translation): the global transformation first, then one
  // per bone in bone order.
  using Transformations = std::vector<std::pair<glm::vec3, glm::vec3>>;
  using SceneChangeCallback = boost::function<void(const rg::SceneHolder&)>;

  virtual ~StakerigI() = default;

  // 1. The node's user-interface context; its frame is the frame being edited.
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  // 2, 3. The node.
  virtual DD::Image::Op* op() = 0;
  virtual const DD::Image::Op* op() const = 0;
  // 4. Frames at which the global-transformation or bone knobs have keys.
  virtual std::vector<double> knobsKeyFrames() const = 0;
  // 5. Global rotation and translation at the frame.
  virtual void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                         const glm::vec3& translation, cn::Undo& undo) = 0;
  // 6. The same from a matrix, decomposed into rotation and translation.
  virtual void setGlobalTransformationMatAt(double frame, const glm::mat4& mat, cn::Undo& undo) = 0;
  // 7. The whole pose at the frame (see Transformations).
  virtual Transformations allTransformationsAt(double frame) = 0;
  // 8. The global transformation at the frame.
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  // 9. One bone's local rotation and translation at the frame.
  virtual void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                                       const glm::vec3& translation, cn::Undo& undo) = 0;
  // 10. Every bone back to its transformation in the input geometry.
  virtual void loadInitialBoneTransforms(double frame, cn::Undo& undo) = 0;
  // 11. The current scene, brought up to date with the input first.
  virtual const rg::SceneHolder& sceneHolder() = 0;
  // 12. The posed geometry at the frame.
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  // 13. Six flags for the global transformation, then six per bone, each six
  // ordered rotation x, y, z, translation x, y, z; true = fixed.
  virtual std::vector<bool> fixedDoF() const = 0;
  // 14. Camera focal length at the frame.
  virtual float cameraFocalLengthAt(double frame) const = 0;
  // 15. Focal length before the last change of "focal_length".
  virtual float prevCameraFocalLength() const = 0;
  // 16. Sets the focal length, not animated.
  virtual void setCameraFocalLength(float focal) = 0;
  // 17, 18. Sets the focal length at the frame (18: inside the undo step).
  virtual void setCameraFocalLengthAt(double frame, float focal) = 0;
  virtual void setCameraFocalLengthAt(double frame, float focal, cn::Undo& undo) = 0;
  // 19. 0 focal length from the camera, 1 custom constant, 2 custom varying.
  virtual int cameraFocalLengthMode() const = 0;
  // 20. World to camera.
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  // 21. Camera to world.
  virtual glm::mat4 cameraInverseViewMatAt(double frame) const = 0;
  // 22. Camera space to image pixels (with a normalised depth).
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  // 23. Bounding box of the posed geometry at the current frame.
  virtual Box transformedGeoBBox() = 0;
  // 24. Whether back faces are culled.
  virtual bool backFaceCulling() const = 0;
  // 25. Makes the frame a user keyframe (which keys the transformations).
  virtual void setKeyAt(double frame, cn::Undo& undo) = 0;
  // 26. User keyframes, ascending.
  virtual std::vector<double> allKeyFrames() const = 0;
  // 27. Runs whenever the rig-transform component loads a new scene.
  virtual void addSceneChangeCallback(const SceneChangeCallback& callback) = 0;
};

}  // namespace sr
