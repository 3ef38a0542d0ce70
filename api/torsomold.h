#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "api/builder.h"

namespace hx {

namespace detail {
class TorsomoldImpl;
}  // namespace detail

// Fits a rigged body to photographs: the body is the rigged scene
// "mh_rigged_man.fbx" of the data directory; the local transforms of its
// bones are shared by all keyframes, each keyframe has its own pose. The
// full solve (four or more enabled pins on the keyframe asked for) fits the
// pose of every keyframe with enabled pins together with the rotations of
// the bones that pinned points follow most (a bone is fitted when it is the
// strongest influence of a corner of some pinned point; the first root of
// the skeleton is held, its turn being the poses'). Every other bone, and
// all bone translations and scales, stay as set: pin the skin of a bone to
// fit it. With one to three enabled pins the
// keyframe is only re-posed rigidly. The projection never changes.
//
// The model arguments (100, read and written through the archive) do not
// shape the body: appliedArgsModel() is the rig posed by its bones.
//
// Copies share one implementation object, and so count as one builder.
// Const calls on one builder may run on several threads at once; a
// non-const call must not overlap any other call on it.
class Torsomold : public detail::Builder {
 public:
  // The body file of defaultBodyDataPath() or of `dataPath`. Throws
  // hx::ModelLoadingException with the scene loader's text when it cannot
  // be read.
  Torsomold();
  explicit Torsomold(const std::string& dataPath);
  ~Torsomold() override;

  static std::string defaultBodyDataPath();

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

  std::uint64_t bonesCount() const;
  // The bone's local transform (relative to its parent). Indices not below
  // bonesCount() throw hx::InvalidArgumentException (an hx::BaseException),
  // as do non-finite matrices.
  glm::mat4 boneMat(std::uint64_t index) const;
  void setBoneMat(std::uint64_t index, const glm::mat4& m);

 private:
  boost::shared_ptr<detail::TorsomoldImpl> impl_;
};

}  // namespace hx
