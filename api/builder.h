#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "core/hx/exceptions.h"
#include "core/hx/geo.h"
#include "core/hx/pin.h"

namespace hx {

// A solve that the numerical core could not complete (the optimiser failed,
// gave non-finite values or refused its input). The builder is left as it
// was before the call.
class SolveFailedException : public BaseException {
 public:
  explicit SolveFailedException(const std::string& message);
  ~SolveFailedException() override;
};

namespace detail {

// The operations every builder offers: a deformable model fitted to several
// photographs (keyframes) through pins. One projection serves all keyframes;
// a keyframe's pose is its model matrix (model space to camera space, the
// camera at the origin looking down -z). Image positions are in the
// coordinates the projection gives after division by w.
//
// Pins are kept per frame in insertion order and addressed by (frame,
// index). A frame's pins take part in solves only once the frame is a
// keyframe (setKeyframe or setModelMat). With one to three enabled pins
// solveForCurrentPins re-poses that keyframe alone; with four or more it
// fits the model's parameters and the pose of every keyframe that has an
// enabled pin.
//
// Operations that address a pin throw hx::BaseException when the frame has
// no pins or the index is not below pinsCount(frame); non-finite positions
// and matrices throw hx::InvalidArgumentException. Nothing changes then.
class Builder {
 public:
  virtual ~Builder() = default;

  // The whole state as text, and back. deserialize returns false, keeping
  // the builder exactly as it was, for text it cannot read and for a state
  // the builder cannot hold (pins on points its model lacks, a pose of a
  // frame that is no keyframe, a UV set the face model lacks).
  virtual std::string serialize() const = 0;
  virtual bool deserialize(const std::string& text) = 0;

  virtual void setProjectionMat(const glm::mat4& m) = 0;
  virtual glm::mat4 projectionMat() const = 0;

  // The model with the current parameters (and masks), in model space.
  virtual Geo appliedArgsModel() const = 0;
  virtual std::vector<glm::vec3> appliedArgsModelVertices() const = 0;

  // Throws hx::SolveFailedException, the builder as it was, when the solve
  // fails; only std::bad_alloc passes as it is.
  virtual void solveForCurrentPins(int keyframe) = 0;
  // Returns the model's parameters to their neutral values; pins, poses and
  // keyframes stay.
  virtual void unmorph() = 0;

  virtual std::uint64_t pinsCount(int keyframe) const = 0;
  virtual Pin pin(int keyframe, std::uint64_t index) const = 0;
  // A pin on the surface point seen at `position` in the keyframe's view;
  // empty, and nothing stored, when the model is not seen there.
  virtual std::optional<Pin> addPin(int keyframe, const glm::vec2& position) = 0;
  // Sets the image position and enables the pin; its surface point stays.
  virtual void movePin(int keyframe, std::uint64_t index, const glm::vec2& position) = 0;
  virtual void pinEnable(int keyframe, std::uint64_t index, bool enabled) = 0;
  // Later pins of the frame move down by one index.
  virtual void removePin(int keyframe, std::uint64_t index) = 0;
  virtual void removePins(int keyframe) = 0;

  // Makes the frame a keyframe and stores its pose.
  virtual void setModelMat(int keyframe, const glm::mat4& m) = 0;
  // Poses the keyframe so that the model's bounding box is in view.
  virtual void centerModelMat(int keyframe) = 0;
  // The pose stored for exactly that keyframe, else the identity.
  virtual glm::mat4 modelMat(int keyframe) const = 0;
  virtual std::vector<int> keyframes() const = 0;
  virtual std::uint64_t keyframesCount() const = 0;
  // Removes the keyframe with its pose and its pins.
  virtual void removeKeyframe(int keyframe) = 0;
  virtual void setKeyframe(int keyframe) = 0;

  // Bakes a texture (rows x cols texels, RGBA float) of the model's UV
  // layout from images[i], the photograph of keyframes[i], each seen through
  // that keyframe's pose. Zero where no photograph saw the surface. Throws
  // hx::InvalidArgumentException when images holds fewer entries than
  // keyframes or a size is out of range.
  virtual cv::Mat_<cv::Vec4f> buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                           const std::vector<int>& keyframes, int rows, int cols,
                                           float faceAnglesAffection, float uvExpandPercents,
                                           bool backFaceCulling, bool equalizeBrightness,
                                           bool equalizeColour) const = 0;
};

}  // namespace detail
}  // namespace hx
