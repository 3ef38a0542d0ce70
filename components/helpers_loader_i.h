#pragma once

#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

namespace DD::Image {
class Knob;
class Node;
class Op;
class OutputContext;
}  // namespace DD::Image

namespace rg {
class Geo;
}

// What the user-track component needs from its tracker node. Frames are the
// host's frame numbers; matrices follow the camera component's conventions
// (view: world to camera, projection: camera to image pixels).
class HelpersLoaderI {
 public:
  virtual ~HelpersLoaderI() = default;

  virtual DD::Image::Op* op() = 0;
  virtual DD::Image::Node* node() const = 0;
  // The UI output context; its frame is the current frame.
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  virtual bool panel_visible() const = 0;
  virtual DD::Image::Knob* knob(const char* name) const = 0;
  // The object's model matrix at the frame.
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  // The posed geometry at the frame (object space).
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  // Projection times view.
  virtual glm::mat4 cameraViewProjMatAt(double frame) const = 0;
  // The node's keyframe times, ascending.
  virtual std::vector<double> allKeyFrames() const = 0;
  virtual void showWarning(const std::string& key, const std::string& text) = 0;
  virtual void hideWarning(const std::string& key) = 0;
  virtual void showModalWarning(const std::string& text) = 0;
};
