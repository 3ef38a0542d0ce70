#pragma once

#include <glm/mat4x4.hpp>

namespace cn {
class CameraInput;
class Exporting;
class ImageInput;
class KFManagment;
}  // namespace cn

namespace comptest {

// The test node's components, reached by the tests through its op.
class ComponentsProbe {
 public:
  virtual ~ComponentsProbe() = default;
  virtual cn::CameraInput& cameraInput() = 0;
  virtual cn::KFManagment& keyframes() = 0;
  virtual cn::Exporting& exporting() = 0;
  // A keyframe added in one undo step made inside the plug-in (the undo
  // grouping state is per module).
  virtual void addKeyframe(double frame) = 0;
  // Knobs the plug-in's undo grouping holds open (0 between user actions).
  virtual unsigned openUndoKnobs() const = 0;
};

}  // namespace comptest
