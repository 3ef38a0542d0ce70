#pragma once

#include <cstddef>

#include <glm/mat4x4.hpp>

namespace rg {
class Geo;
}  // namespace rg

namespace cn {
class CameraInput;
class Exporting;
class ImageInput;
class KFManagment;
class Masks;
class MasksI;
class PrecalcCalculation;
}  // namespace cn

namespace comptest {

// The test node's components, reached by the tests through its op.
class ComponentsProbe {
 public:
  virtual ~ComponentsProbe() = default;
  virtual cn::CameraInput& cameraInput() = 0;
  virtual cn::KFManagment& keyframes() = 0;
  virtual cn::Exporting& exporting() = 0;
  virtual cn::PrecalcCalculation& precalc() = 0;
  // Drawing guards the node's adapter holds now (wireframe, pins, 3D mask).
  virtual std::size_t drawingGuards() const = 0;
  // The image input fails to load at this frame, as an unreadable file would.
  virtual void setUnreadableFrame(int frame) = 0;
  virtual cn::Masks& masks() = 0;
  virtual cn::MasksI& masksAdapter() = 0;
  // Pins guards held now.
  virtual std::size_t pinsGuards() const = 0;
  // The geometry the surface mask paints on (object space, identity global
  // transformation and camera view; the camera projection maps x, y in
  // [-1, 1] over a 640 x 480 image); the node's scene becomes non-empty.
  virtual void setPaintGeometry(const rg::Geo& geo) = 0;
  // The text of the node's active warning under `key`, or null.
  virtual const char* activeWarningText(const char* key) = 0;
  // A keyframe added in one undo step made inside the plug-in (the undo
  // grouping state is per module).
  virtual void addKeyframe(double frame) = 0;
  // Knobs the plug-in's undo grouping holds open (0 between user actions).
  virtual unsigned openUndoKnobs() const = 0;
};

}  // namespace comptest
