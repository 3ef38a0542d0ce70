#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "api/builder.h"
#include "core/geo/geo.h"
#include "core/hx/pins_storage.h"
#include "core/hx/text_archive.h"
#include "core/scene/mvp.h"
#include "face/solver/matching.h"

namespace hx::detail {

// Keeps the projection matrix's aspect: [0][0] becomes `focal` and [1][1]
// is scaled by the same factor. A projection with [0][0] = 0 has no ratio
// to keep: both become `focal`.
void setFocalLength(glm::mat4& projection, float focal);

// An enabled pin at `position` tied to the surface point of `geo` under it
// in `view`; none where no face is under the position.
std::optional<Pin> pinUnder(const rg::Geo& geo, const cn::scene::Mvp& view,
                            const glm::vec2& position);

// Throws ArchiveException when a pose belongs to a frame that is not among
// the keyframes: the operations store a pose only with its keyframe, so a
// loaded archive must not bring one without.
void checkPosesOfKeyframes(const std::map<int, glm::mat4>& poses, const std::set<int>& keyframes);

// The model matrix that puts the bounding box of all points of `geo` in
// view of a camera at the origin under `projection`.
glm::mat4 centerModelMat(const rg::Geo& geo, const glm::mat4& projection);

// What the builders share: pins, the projection, keyframes and their poses,
// pin placement, the rigid re-pose with few pins and the texture bake. The
// model and its full solve are the derived builder's.
class BuilderImpl : public Builder {
 public:
  BuilderImpl();
  ~BuilderImpl() override;

  void setProjectionMat(const glm::mat4& m) override;
  glm::mat4 projectionMat() const override;
  Geo appliedArgsModel() const override;
  std::vector<glm::vec3> appliedArgsModelVertices() const override;
  void solveForCurrentPins(int keyframe) override;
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

  // The model with the current parameters applied, in model space. The
  // reference stays valid until the parameters, masks or UV set change.
  virtual const rg::Geo& appliedArgsModelRg() const = 0;
  // The model parameters as text, and back (false for unreadable text).
  virtual std::string currentArgs() const = 0;
  virtual bool setArgs(const std::string& text) = 0;
  // The full solve: fits the model (and what else the builder fits) to all
  // keyframes' matchings and returns one pose per element of `matchings`,
  // in order; currentIndex is the element of the keyframe asked for. Throws
  // SolveFailedException, the builder unchanged, when the fit fails.
  virtual std::vector<glm::mat4> solveForMatchings(
      const std::vector<mn::solver::KeyFrameMatchings>& matchings, std::size_t currentIndex) = 0;

  // The view of a keyframe: its pose, an identity camera, the projection.
  cn::scene::Mvp kfMpv(int keyframe) const;
  // The matchings of every keyframe with enabled pins, ascending; entry i of
  // keyframesOut is the keyframe of element i.
  std::vector<mn::solver::KeyFrameMatchings> loadMatchings(std::vector<int>& keyframesOut) const;
  void setFocalLength(float focal);
  // The pins as the pins storage's own text archive.
  bool setPins(const std::string& text);
  std::string currentPins() const;

  // Throws ArchiveException when a pin's surface point names a point at or
  // beyond `pointsCount`: a loaded archive must bring only pins on the
  // builder's own model, which has that many points.
  void checkPinsOnModel(std::size_t pointsCount) const;

  // Archive members: pins, projection, poses, keyframes, model arguments.
  // Loading throws ArchiveException for unreadable model arguments.
  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 protected:
  BuilderImpl(const BuilderImpl&) = default;
  BuilderImpl& operator=(const BuilderImpl&) = default;

 private:
  // solveForCurrentPins without the translation of foreign exceptions.
  void solve(int keyframe);

  PinsStorage pins_;
  glm::mat4 projection_{1.0f};
  std::map<int, glm::mat4> modelMats_;
  std::set<int> keyframeSet_;
};

}  // namespace hx::detail
