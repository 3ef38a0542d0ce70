#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/utils/drawing_disabler.h"
#include "ndk/Box.h"
#include "ndk/Channel.h"
#include "ndk/Format.h"
#include "ndk/OutputContext.h"
#include "tracking/executor/executor_types.h"
#include "tracking/precalc/analysis_file.h"

namespace DD::Image {
class Knob;
class Op;
}  // namespace DD::Image

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace rg {
class FaceIdSet;
class Geo;
class SceneHolder;
}  // namespace rg

namespace cn {
class Undo;
class WarningsManager;
}  // namespace cn

namespace edges {
struct KeyFrameData;
namespace details {
struct Mesh;
}  // namespace details
}  // namespace edges

namespace mn::solver {
class SolverFaceModelI;
}  // namespace mn::solver

// What the tracking controller (Formtrail) asks of the node that embeds it.
// Each tracker node implements it with an adapter that forwards to the node
// and its components. The order of the operations is fixed: nodes built
// against one version of this interface keep working with the next.
//
// Frames are host times (doubles). Rotations are Euler angles x, y, z in
// radians (R = Rz Ry Rx), translations in scene units; matrices map column
// vectors. A focal value is element [0][0] of the camera's projection (the
// horizontal focal length in pixels); the node converts it to and from its
// own focal-length knob. Transforms "at a frame" are those stored in the
// node's knobs, interpolated between keys. Host UI thread only.
class FormtrailI {
 public:
  virtual ~FormtrailI() = default;

  // The node: progress, cancel and abort flags, host script commands.
  virtual DD::Image::Op* op() = 0;
  // The frame shown in the viewer is the current frame.
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  // Moves the node's viewer to the context's frame (update: also evaluate).
  virtual void gotoContext(const DD::Image::OutputContext& context, bool update) = 0;
  virtual DD::Image::Knob* knob(const char* name) const = 0;
  virtual bool isGlobalTransformationKeyAt(double frame) const = 0;
  // Every frame at which the global transform or a bone has a key (the
  // frames that hold results), ascending.
  virtual std::vector<double> globalTransformationKeyFrames() const = 0;
  virtual void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                         const glm::vec3& translation, cn::Undo& undo) = 0;
  virtual void setGlobalTransformationMatAt(double frame, const glm::mat4& model,
                                            cn::Undo& undo) = 0;
  virtual std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const = 0;
  // The global transform first, then each bone's local transform in bone
  // order.
  virtual std::vector<std::pair<glm::vec3, glm::vec3>> allTransformationsAt(double frame) const = 0;
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  virtual void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                                       const glm::vec3& translation, cn::Undo& undo) = 0;
  virtual void setBoneTransformationMatAt(double frame, std::size_t bone, const glm::mat4& local,
                                          cn::Undo& undo) = 0;
  virtual glm::mat4 boneTransformationMatAt(double frame, std::size_t bone) const = 0;
  // The geometry with its bones; empty() means there is nothing to track.
  virtual rg::SceneHolder& sceneHolder() = 0;
  // The geometry with the frame's bone transforms, in its own space (the
  // global transform not applied).
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  // Fixed degrees of freedom: rx, ry, rz, tx, ty, tz of the global
  // transform, then six per bone.
  virtual std::vector<bool> fixedDoF() const = 0;
  // The background format; its box is the tracking engine's image box.
  virtual const DD::Image::Format& imageFormat() const = 0;
  virtual bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image,
                                             DD::Image::ChannelSet channels) = 0;
  virtual bool loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec<float, 3>>& image) = 0;
  virtual float cameraFocalLengthAt(double frame) const = 0;
  // A key at the frame or the constant value, by the node's focal-length mode.
  virtual void setCameraFocalLengthAt(double frame, float value, cn::Undo& undo) = 0;
  // 2 is the custom varying focal length.
  virtual int cameraFocalLengthMode() const = 0;
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  virtual glm::mat4 cameraInverseViewMatAt(double frame) const = 0;
  // Camera space to pixels after the division by w.
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  virtual glm::mat4 cameraViewProjMatAt(double frame) const = 0;
  // The box of transformedGeoAt at the current frame, in the geometry's space.
  virtual DD::Image::Box3 transformedGeoBBox() = 0;
  virtual cn::DrawingDisabler disableWireframeDrawing() = 0;
  virtual bool backFaceCulling() const = 0;
  // User keyframes.
  virtual bool isKeyAt(double frame) const = 0;
  // Removes the keyframe and everything the node keeps for it there.
  virtual void removeKeyAt(double frame, cn::Undo& undo) = 0;
  virtual void setKeyAt(double frame, cn::Undo& undo) = 0;
  virtual std::vector<double> allKeyFrames() const = 0;
  virtual cn::DrawingDisabler disablePinsDrawing() = 0;
  virtual cn::DrawingDisabler disable3dMaskDrawing() = 0;
  // False when there is no mask.
  virtual bool load2dMask(cv::Mat_<float>& mask, bool& inverted, double frame) = 0;
  virtual const rg::FaceIdSet& getIgnorableFaceIds() = 0;
  // Empty when unset.
  virtual std::string getAnalysisFilename() const = 0;
  // Opens the analysis file; throws ot::precalc::LoadingException.
  virtual ot::precalc::Info getPrecalcInfo() const = 0;
  virtual cn::DrawingDisabler disableHelpersDrawing() = 0;
  // The user tracks for a step from one frame to the next.
  virtual std::vector<ot::Helper> calcHelperPointPairs(double from, double to) = 0;
  virtual cn::WarningsManager& warningsManager() = 0;
  // Removes the results at a frame that is not a keyframe (transform, bone
  // and focal keys; face-model arguments).
  virtual void removeResultKeysAt(double frame, cn::Undo& undo) = 0;
  virtual bool faceTracking() const = 0;
  // Empty for the rigid tracker.
  virtual std::vector<double> faceModelArgsAt(double frame) const = 0;
  // No effect for the rigid tracker.
  virtual void setFaceModelArgsAt(double frame, const std::vector<double>& args,
                                  cn::Undo& undo) = 0;
  // Null for the rigid tracker.
  virtual boost::shared_ptr<mn::solver::SolverFaceModelI> faceModel() = 0;
  // The node's per-node store entry, made by make() when missing.
  virtual boost::any& getStored(const std::string& key,
                                const boost::function<boost::any()>& make) = 0;
  virtual void addSceneChangeCallback(
      const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
  // Edge data for the contour-based alignment.
  virtual std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() = 0;
  virtual std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame) = 0;
  // The background at `frame` in grey, as OpenCV's RGB-to-grey conversion
  // makes it of loadBgRgbImageAt's image (the same levels, bit for bit, in
  // the same layout), read without making that image. The face tracking
  // reads it at every tracked frame (the tracking engine holds the pose to
  // the start keyframe's look in it, which keeps the head from drifting),
  // and so does the contour-based alignment; the frame's RGB image, made
  // and converted, would cost about three times as much. It comes last so
  // that the operations before it keep their places.
  virtual bool loadBgGreyImageAt(double frame, cv::Mat_<float>& image) = 0;
};
