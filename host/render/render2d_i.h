#pragma once

#include <boost/function.hpp>
#include <glm/mat4x4.hpp>

#include "ndk/Format.h"
#include "ndk/Hash.h"
#include "ndk/OutputContext.h"

namespace DD::Image {
class Node;
}  // namespace DD::Image

namespace rg {
class Geo;
class RiggedGeo;
class SceneHolder;
}  // namespace rg

namespace cn {
class WarningsManager;
}  // namespace cn

// What the 2D render component asks of its node. Frames are host frame
// times. Matrices: model = object to world, view = world to camera (camera
// looking along -z), projection = camera to the viewer's 2D image space
// (pixels, with a normalised depth).
class Render2dI {
 public:
  virtual ~Render2dI() = default;
  virtual DD::Image::Node* node() const = 0;
  // The host's interface context; its frame is the current frame.
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  virtual bool panel_visible() const = 0;
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  virtual DD::Image::Hash singleGeometryHashAt(double frame) = 0;
  // The geometry to draw at a frame, in object space.
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  // For bone painting; null when the node has none.
  virtual const rg::RiggedGeo* riggedGeo() = 0;
  virtual bool isNodeActive() const = 0;
  // The image input's format (the density's pixel box).
  virtual DD::Image::Format imageFormat() const = 0;
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  virtual glm::mat4 cameraViewProjMatAt(double frame) const = 0;
  virtual cn::WarningsManager& warningsManager() = 0;
  virtual bool textureAvailable() const = 0;
  // The GL texture name, 0 when none.
  virtual unsigned int textureIdx() const = 0;
  virtual void loadOrUpdateTexture() = 0;
  virtual void addSceneChangeCallback(
      const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
  // A draw callback or the building of the handles failed (`what` null for
  // a failure that is no std::exception): the node shows it as its error.
  virtual void drawingFailed(const char* what) = 0;
};
