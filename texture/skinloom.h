#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "core/hx/exceptions.h"
#include "core/hx/geo.h"
#include "core/hx/impl_ptr.h"

namespace hx {

namespace detail {
class SkinloomImpl;
}  // namespace detail

// A setting or an argument of the texture bake out of its range.
class InvalidArgumentException : public BaseException {
 public:
  explicit InvalidArgumentException(const std::string& message);
  ~InvalidArgumentException() override;
};

// Bakes a texture of a geometry's UV layout from several frames without the
// host, and keeps the six settings of the bake:
// - outputTextureSize: (width, height) in texels, each 1 .. kMaxTextureSide;
// - faceAnglesAffection: exponent of the per-face confidence
//   |cos(viewing angle)|^a (0: every visible face weighs the same), >= 0;
// - uvExpandPercents: how far the finished texture's islands grow, in
//   percent of its height, >= 0;
// - backFaceCulling, equalizeBrightness, equalizeColour.
// Setters store validated values and throw InvalidArgumentException (the
// setting unchanged) for sizes of 0 or above the cap and for floats that
// are negative or not finite.
//
// The settings save as one line: "0 <width> <height> <affection> <expand>
// <culling> <brightness> <colour>" (version 0, floats in six significant
// digits, flags 0 or 1), "0 1920 1080 10 0 1 0 0" for the defaults.
// deserialize() takes such a line only whole: on any unreadable or invalid
// field it returns false and keeps every setting.
//
// Not copyable; calls on one object must not overlap.
class Skinloom {
 public:
  using TextureSize = std::pair<std::uint64_t, std::uint64_t>;
  static constexpr std::uint64_t kMaxTextureSide = 16384;

  Skinloom();
  ~Skinloom();
  Skinloom(const Skinloom&) = delete;
  Skinloom& operator=(const Skinloom&) = delete;

  static TextureSize defaultOutputTextureSize();
  static float defaultFaceAnglesAffection();
  static float defaultUvExpandPercents();
  static bool defaultBackFaceCulling();
  static bool defaultEqualizeBrightness();
  static bool defaultEqualizeColour();

  TextureSize outputTextureSize() const;
  float faceAnglesAffection() const;
  float uvExpandPercents() const;
  bool backFaceCulling() const;
  bool equalizeBrightness() const;
  bool equalizeColour() const;

  void setOutputTextureSize(const TextureSize& size);
  void setFaceAnglesAffection(float value);
  void setUvExpandPercents(float value);
  void setBackFaceCulling(bool on);
  void setEqualizeBrightness(bool on);
  void setEqualizeColour(bool on);

  std::string serialize() const;
  bool deserialize(const std::string& text);

  // Bakes frame i from geos[i] (world space, posed for the frame),
  // images[i] (RGBA float, row r / column c at image position (c, r)),
  // views[i] (world to camera) and projections[i] (camera to the image's
  // pixel grid, OpenGL depth row). Returns the texture, height rows by
  // width columns, zero where no frame saw the surface. Throws
  // InvalidArgumentException when images, views or projections hold fewer
  // entries than geos.
  cv::Mat_<cv::Vec4f> buildTexture(const std::vector<Geo>& geos,
                                   const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                   const std::vector<glm::mat4>& views,
                                   const std::vector<glm::mat4>& projections) const;

 private:
  detail::UniqueImplPtr<detail::SkinloomImpl> impl_;
};

}  // namespace hx
