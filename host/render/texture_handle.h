#pragma once

#include <optional>

#include <boost/shared_ptr.hpp>

#include "ndk/Hash.h"

namespace cv {
class Mat;
}  // namespace cv

namespace cn::render {

class TextureHandleI {
 public:
  virtual ~TextureHandleI() = default;
  // The texture: a continuous matrix of RGB pixels, 3 x 32-bit float each.
  // Row 0 becomes texture row 0 (t = 0).
  virtual cv::Mat textureImage() const = 0;
  virtual DD::Image::Hash textureHash() const = 0;
};

// The GL texture of a node's texture image, uploaded again only when the
// image's hash changes. The hash is stored only after a successful upload:
// when the image source throws, the exception reaches the caller and the
// next update tries again. Images that are empty, not 3-channel float or
// larger than GL allows leave the texture as it was (and are not fetched
// again until the hash changes). Drawing thread only,
// with the viewer's GL context current (the texture belongs to it).
class TextureHandle {
 public:
  explicit TextureHandle(const boost::shared_ptr<TextureHandleI>& client);
  ~TextureHandle();
  TextureHandle(const TextureHandle&) = delete;
  TextureHandle& operator=(const TextureHandle&) = delete;

  void update();
  // The GL texture name, 0 before the first upload.
  unsigned int textureIdx() const { return m_name.value_or(0u); }

 private:
  boost::shared_ptr<TextureHandleI> m_client;
  std::optional<DD::Image::Hash> m_lastHash;
  std::optional<unsigned int> m_name;
};

}  // namespace cn::render
