/*
 * Declares the holder of the bake settings, which pairs a default, a getter and a setter for each
 * of them with a text form and the bake itself. The settings are plain values, so a copy is
 * independent of its source; deserialize() relies on that to try out a text on a copy first.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "core/hx/geo.h"

namespace hx::detail {

// The settings of hx::Skinloom and its bake (see texture/skinloom.h).
class SkinloomImpl {
 public:
  using TextureSize = std::pair<std::uint64_t, std::uint64_t>;

  SkinloomImpl();

  // Width first, then height.
  static TextureSize defaultOutputTextureSize() { return {1920, 1080}; }
  static float defaultFaceAnglesAffection() { return 10.0f; }
  static float defaultUvExpandPercents() { return 0.0f; }
  static bool defaultBackFaceCulling() { return true; }
  static bool defaultEqualizeBrightness() { return false; }
  static bool defaultEqualizeColour() { return false; }

  TextureSize outputTextureSize() const { return outputTextureSize_; }
  float faceAnglesAffection() const { return faceAnglesAffection_; }
  float uvExpandPercents() const { return uvExpandPercents_; }
  bool backFaceCulling() const { return backFaceCulling_; }
  bool equalizeBrightness() const { return equalizeBrightness_; }
  bool equalizeColour() const { return equalizeColour_; }

  // This setter and the two float setters below throw InvalidArgumentException for a value out of
  // range and then keep the old one; the flag setters have nothing to check.
  void setOutputTextureSize(const TextureSize& size);
  void setFaceAnglesAffection(float value);
  void setUvExpandPercents(float value);
  void setBackFaceCulling(bool on) { backFaceCulling_ = on; }
  void setEqualizeBrightness(bool on) { equalizeBrightness_ = on; }
  void setEqualizeColour(bool on) { equalizeColour_ = on; }

  std::string serialize() const;
  bool deserialize(const std::string& text);

  cv::Mat_<cv::Vec4f> buildTexture(const std::vector<Geo>& geos,
                                   const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                   const std::vector<glm::mat4>& views,
                                   const std::vector<glm::mat4>& projections) const;

 private:
  // Each side stays within 1 .. Skinloom::kMaxTextureSide, and the two floats below stay finite
  // and >= 0.
  TextureSize outputTextureSize_;
  float faceAnglesAffection_;
  float uvExpandPercents_;
  bool backFaceCulling_;
  bool equalizeBrightness_;
  bool equalizeColour_;
};

}  // namespace hx::detail
