#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "facetool/face_stakerig_knob.h"

namespace rg {
class Geo;
}  // namespace rg

namespace mn {
struct ModsData;
}  // namespace mn

namespace sr {
class GeneralPinsStorageI;
}  // namespace sr

namespace facetest {

// The face pin tool test nodes ("MienmoldToolTest", "FaceEmotionsToolTest"):
// a face posed by the rig-transform component, a camera of plain fields and
// the face pin component. Every call runs the plug-in's code.
class FaceStakerigProbe {
 public:
  struct FocalWrite {
    double frame;
    float focal;
  };

  virtual ~FaceStakerigProbe() = default;

  virtual mn::sr::FaceStakerigKnobBase& pinKnob() = 0;
  virtual sr::GeneralPinsStorageI& pins() = 0;

  // Camera: world to camera, camera to pixels; 0 camera focal length, 1
  // estimated.
  virtual void setCamera(const glm::mat4& view, const glm::mat4& projection) = 0;
  virtual glm::mat4 projection() = 0;
  virtual void setFocalLengthMode(int mode) = 0;
  virtual const std::vector<FocalWrite>& focalWrites() = 0;
  // Empty: the rig-transform component's flags.
  virtual void setFixedDoF(const std::vector<bool>& fixed) = 0;

  // Each in one undo step made inside the plug-in (setPoseAt and
  // setModelArgs: in the drag's step during a drag).
  virtual void setPoseAt(double frame, const glm::vec3& rotation, const glm::vec3& translation) = 0;
  virtual void setKeyAt(double frame) = 0;
  virtual void setModelArgs(const std::vector<double>& args) = 0;
  virtual mn::sr::FaceSolveOutcome runSolver() = 0;
  // Adds a pin at the frame (the storage's own undo step).
  virtual void addPin(int frame, const glm::vec2& image, const rg::SurfacePoint& sp) = 0;

  virtual std::pair<glm::vec3, glm::vec3> poseAt(double frame) = 0;
  virtual glm::mat4 poseMatAt(double frame) = 0;
  virtual std::vector<double> keyFrames() = 0;
  virtual std::vector<double> modelArgs() = 0;
  virtual std::size_t argsCount() = 0;
  // The posed face (model space) and the neutral one.
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  virtual const rg::Geo& modelGeometry() = 0;
  virtual std::size_t loadMatchings(std::vector<double>& frames,
                                    std::vector<mn::solver::KeyFrameMatchings>& matchings,
                                    std::size_t& currentIndex) = 0;
  virtual double residualsWeightScaleAt(double frame) = 0;
  // The solved modifier model with its options.
  virtual const mn::ModsData& mods() = 0;
  // A pin drag without the viewer: the press on pin `pin` (the drag's undo
  // step opens), drag steps (each the solve the pin knob runs for a mouse
  // move), the release (the undo step closes).
  virtual void beginDrag(int pin) = 0;
  virtual void dragStep(double frame) = 0;
  virtual void endDrag() = 0;
};

}  // namespace facetest
