#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "api/builder.h"

namespace hx {

namespace detail {
class MienmoldImpl;
}  // namespace detail

// Builds a head from photographs with the versioned face model: the model's
// identity arguments are shared by all keyframes, each keyframe has its own
// pose. The full solve (four or more enabled pins on the keyframe asked for)
// fits the arguments, every pinned keyframe's pose and, when focal-length
// estimation is on, the focal length (projection [0][0], [1][1] scaled
// alike).
//
// Rigidity: how stiffly the face resists the pins; the pins weigh
// 0.001 / rigidity in the full solve. With automatic rigidity on (the
// default) each full solve sets it to 0.001 x the largest projected face
// size among the keyframes with at least three enabled pins.
//
// Copies share one implementation object, and so count as one builder.
// Const calls on one builder may run on several threads at once; a
// non-const call must not overlap any other call on it. Separate builders
// share only the read-only face data.
class Mienmold : public detail::Builder {
 public:
  // Throws hx::ModelLoadingException when the version is not in this
  // build's table or its face data cannot be read.
  Mienmold(int version, const std::string& dataPath);
  ~Mienmold() override;

  static std::string defaultFaceDataPath();
  static int latestFaceVersion();
  static double defaultRigidity();
  static double minRigidity();
  static double maxRigidity();

  std::string serialize() const override;
  bool deserialize(const std::string& text) override;
  void setProjectionMat(const glm::mat4& m) override;
  glm::mat4 projectionMat() const override;
  Geo appliedArgsModel() const override;
  std::vector<glm::vec3> appliedArgsModelVertices() const override;
  void solveForCurrentPins(int keyframe) override;
  void unmorph() override;
  std::uint64_t pinsCount(int keyframe) const override;
  Pin pin(int keyframe, std::uint64_t index) const override;
  std::optional<Pin> addPin(int keyframe, const glm::vec2& position) override;
  void movePin(int keyframe, std::uint64_t index, const glm::vec2& position) override;
  void pinEnable(int keyframe, std::uint64_t index, bool enabled) override;
  void removePin(int keyframe, std::uint64_t index) override;
  void removePins(int keyframe) override;
  void setModelMat(int keyframe, const glm::mat4& m) override;
  void centerModelMat(int keyframe) override;
  glm::mat4 modelMat(int keyframe) const override;
  std::vector<int> keyframes() const override;
  std::uint64_t keyframesCount() const override;
  void removeKeyframe(int keyframe) override;
  void setKeyframe(int keyframe) override;
  cv::Mat_<cv::Vec4f> buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                   const std::vector<int>& keyframes, int rows, int cols,
                                   float faceAnglesAffection, float uvExpandPercents,
                                   bool backFaceCulling, bool equalizeBrightness,
                                   bool equalizeColour) const override;

  // Any value is taken; the minimum and maximum are advice for callers.
  void setRigidity(double value);
  double currentRigidity() const;
  void setAutoRigidity(bool on);
  void setFocalLengthEstimation(bool on);
  // Throws hx::InvalidArgumentException for an index not below the number
  // of masks.
  void setMask(std::uint64_t index, bool on);
  std::vector<bool> masks() const;
  std::vector<std::string> masksNames() const;
  // An index at or beyond the number of UV sets is ignored.
  void selectUvSet(std::uint64_t index);
  std::uint64_t selectedUvSet() const;
  std::vector<std::string> uvSetsList() const;

 private:
  boost::shared_ptr<detail::MienmoldImpl> impl_;
};

}  // namespace hx
