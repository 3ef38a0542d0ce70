#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "ndk/Hash.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace DD::Image {
class Op;
}  // namespace DD::Image

namespace mn::sr {

// What the texture loader needs of its face node.
class TextureLoaderI {
 public:
  virtual ~TextureLoaderI() = default;
  // The op on the node's "tex" input (the node's default op when nothing is
  // connected).
  virtual DD::Image::Op* textureInput() const = 0;
  // The file of the current face model's default texture.
  virtual std::string getDefaultTexturePath() = 0;
  // Nothing connected and the current face model has a default texture.
  virtual bool isDefaultTextureInput() const = 0;
};

// The texture of a face node: the image on "tex", or, with nothing
// connected, the face model's default texture (a binary PPM), or one green
// pixel. Images are RGB floats, row 0 at the bottom of the picture. Keeps
// no image: every textureImage() reads again. Host thread only.
class TextureLoader {
 public:
  explicit TextureLoader(boost::shared_ptr<TextureLoaderI> adapter);

  bool isDefaultTextureInput() const;
  // The input image op's hash (all bits set when the input is not an
  // image), followed, while the default texture is in use, by its path:
  // another model version's texture is another hash.
  DD::Image::Hash textureHash() const;
  cv::Mat_<cv::Vec<float, 3>> textureImage() const;

 private:
  boost::shared_ptr<TextureLoaderI> m_adapter;
};

// The 1 × 1 image of one pure green pixel that stands for a missing texture.
cv::Mat_<cv::Vec<float, 3>> missingTexture();

// Reads a binary PPM ("P6"; comments after "#" up to the line end between
// header fields; 1 <= maximum value <= 65535, two big-endian bytes per
// sample above 255) into RGB floats scaled by 1 / maximum value, flipped so
// that the file's last row is row 0. Pictures of more than MAX_PPM_PIXELS
// pixels, or larger than the bytes the file holds (or a stream that can't
// tell its size), are refused before anything is allocated. Returns false,
// leaving `out` untouched, on any failure (cannot open, bad header, raster
// cut short, a sample above the maximum value).
inline constexpr long long MAX_PPM_PIXELS = 1LL << 28;
bool readPPM(const std::string& path, cv::Mat_<cv::Vec<float, 3>>& out);

}  // namespace mn::sr
