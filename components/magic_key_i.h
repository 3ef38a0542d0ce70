#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "components/caching/owner_id.h"
#include "ndk/Channel.h"
#include "ndk/Hash.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace DD::Image {
class Format;
class Op;
class OutputContext;
}  // namespace DD::Image

namespace rg {
class FaceIdSet;
class Geo;
class SceneHolder;
}  // namespace rg

namespace ot {
struct Helper;
}  // namespace ot

namespace cn {

class Undo;

// What the automatic keyframe component needs of its node; it calls nothing
// else. Frames are host frame times. Matrices: the object's model matrix
// (object to world), the camera view (world to camera) and projection
// (camera to image pixels), as the camera component gives them. Images are
// the background's format box, rows from the image's top. Host UI thread.
class MagicKeyI {
 public:
  virtual ~MagicKeyI() = default;

  // The host's UI output context; its frame is the current frame.
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  // The host op, for progress display and the host's Python.
  virtual DD::Image::Op* op() = 0;
  virtual const DD::Image::Op* op() const = 0;
  // Writes the object's global transformation at the frame as knob keys;
  // the knobs join `undo` before they change.
  virtual void setGlobalTransformationMatAt(double frame, const glm::mat4& modelMat,
                                            Undo& undo) = 0;
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  // The node's scene: empty without geometry; tells whether it has bones.
  virtual const rg::SceneHolder& sceneHolder() = 0;
  // The posed geometry at the frame, in object space. The reference stays
  // valid until the next call into the adapter.
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  // An equalised 8-bit grey background of the given channels; false when
  // the background cannot be read. Not used by the component itself.
  virtual bool loadBGGrayscaleEqualizedImageAt(double frame, cv::Mat_<unsigned char>& image,
                                               DD::Image::ChannelSet channels) = 0;
  // The background as float RGB; false when it cannot be read (the host
  // aborted the request or there is no input).
  virtual bool loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec<float, 3>>& image) = 0;
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  // Bounding box (minimum, maximum) of the posed geometry at the current
  // frame, object space.
  virtual std::pair<glm::vec3, glm::vec3> transformedGeoBBox() = 0;
  // Makes the frame a keyframe of the node; knobs join `undo`.
  virtual void setKeyAt(double frame, Undo& undo) = 0;
  // The node's keyframe times, ascending.
  virtual std::vector<double> allKeyFrames() const = 0;
  // The 8-bit mask of pixels to ignore (non-zero), at the background's
  // size; false when the node has no 2D mask.
  virtual bool load2dMaskAt(double frame, cv::Mat_<unsigned char>& mask) = 0;
  // Flat face ids the detection and the edge data leave out.
  virtual rg::FaceIdSet ignorableFaceIds() const = 0;
  // User tracks valid at the frame; empty for a node without them.
  virtual std::vector<ot::Helper> loadHelpersAt(double frame) = 0;
  // Content hashes at the frame: the background, the 2D mask (a fixed value
  // without mask) and the input geometry.
  virtual DD::Image::Hash imageInputHash(double frame) const = 0;
  virtual DD::Image::Hash mask2dInputHash(double frame) const = 0;
  virtual DD::Image::Hash singleGeometryHashAt(double frame) const = 0;
  // The background format; its box (x, y, r, t) bounds the detection.
  virtual const DD::Image::Format& imageFormat() const = 0;
  // The identity shared by all the host's op copies of the node (its
  // DD::Image::Node*). Asked from MagicKey's constructor: the adapter must
  // answer it before the op's constructor body runs.
  virtual caching::OwnerId ownerId() const = 0;
  // Shows the text to the user as an error alert.
  virtual void showWarningMessage(const std::string& text) = 0;
  // The value under `key` in the node's key-value storage, stored from
  // factory() first when absent.
  virtual boost::any& getStored(const std::string& key,
                                const boost::function<boost::any()>& factory) = 0;
};

}  // namespace cn
