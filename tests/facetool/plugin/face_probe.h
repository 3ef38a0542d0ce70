#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "face/model/face_model.h"
#include "ndk/Hash.h"

namespace hx::detail {
class PinsStorage;
}  // namespace hx::detail

namespace sr {
class GeneralPinsStorageI;
}  // namespace sr

namespace facetest {

// The face test nodes' components, reached by the tests through the op.
// Every call runs the plug-in's code (its statics: the mask tables, the face
// data directory of the versions info, undo grouping).
class FaceGeoProbe {
 public:
  virtual ~FaceGeoProbe() = default;
  virtual rg::Geo geometry() = 0;
  virtual DD::Image::Hash geometryHash() = 0;
  virtual std::vector<double> modelArgs() = 0;
  // In one undo step made inside the plug-in.
  virtual void setModelArgs(const std::vector<double>& args) = 0;
  virtual const mn::FaceModel& faceModel() = 0;
  virtual std::vector<std::string> maskNames() = 0;
  virtual std::map<std::string, std::string> warnings() = 0;
  // How many times the rig-transform component read the face.
  virtual int faceReads() = 0;

  virtual bool isDefaultTextureInput() = 0;
  virtual DD::Image::Hash textureHash() = 0;
  virtual cv::Mat textureImage() = 0;
  virtual const rg::Geo& replacedUvGeometryAt(double frame) = 0;
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;

  virtual sr::GeneralPinsStorageI& pins() = 0;
  virtual const hx::detail::PinsStorage& pinsStorage() = 0;
  // clearAt(frame) / clear() in one undo step.
  virtual void clearPinsAt(int frame) = 0;
  virtual void clearPins() = 0;
};

class FaceEmotionsProbe {
 public:
  virtual ~FaceEmotionsProbe() = default;
  // The connected face (an empty geometry: none).
  virtual void setInputFace(const rg::Geo& face, DD::Image::Hash hash,
                            std::optional<mn::FaceModelVersion> version, float scale) = 0;
  virtual void setScale(float scale) = 0;
  virtual int inputFaceReads() = 0;

  virtual rg::Geo geometryAt(double frame) = 0;
  virtual DD::Image::Hash geometryHashAt(double frame) = 0;
  virtual std::vector<double> modelArgsAt(double frame) = 0;
  // Each in one undo step made inside the plug-in.
  virtual void setModelArgsAt(double frame, const std::vector<double>& args) = 0;
  virtual void setKeyAt(double frame) = 0;
  virtual void removeKeyAt(double frame) = 0;
  virtual bool isKeyAt(double frame) = 0;
  virtual std::vector<double> keyFrames() = 0;
  virtual int argsVersion() = 0;
  virtual std::size_t argsCount() = 0;
  virtual void switchToVersion(int version, std::size_t count) = 0;
  virtual int faceVersionId() = 0;
  virtual float faceModelScale() = 0;
  virtual std::size_t expressionArgsCount() = 0;
  virtual bool blinkingEnabled() = 0;
  virtual std::map<std::string, std::string> warnings() = 0;
};

}  // namespace facetest
