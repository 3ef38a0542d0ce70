#pragma once

// What a user's session in the host is made of when it tracks a clip of
// image files: the test host's image, geometry and camera sources over the
// clip, its mesh and its calibrated camera, and the user's answer to the
// frame-range question of the analysis button.
//
// The files follow the computer-vision conventions of tools/track (camera
// looking down +z with y down, rows top to bottom); the host looks down -z
// with y up and counts rows from the bottom. A pose of the files becomes
// the object's global transform in the host through
// ot::track::toEngineModel, with the host's camera at the world's origin.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "ndk/testing/Sources.h"
#include "ndk/testing/TestHost.h"
#include "tools/track/frame_files.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_types.h"

namespace ot::session {

// The frames of a clip: image files by frame number (first .. last of an
// ot::track::FramePattern, "image%04d.pgm"), or frames held in memory (8-bit
// grey, rows top to bottom). Decoded when asked for; the last few kept.
// Safe to call from several threads.
class ClipFrames {
 public:
  // Throws ot::track::InputError when the pattern is malformed, a file of
  // the range is missing (the first one: saying where later files begin)
  // or unreadable, or the frames differ in size (every file is read once).
  ClipFrames(const std::string& pattern, int first, int last);
  explicit ClipFrames(std::vector<cv::Mat> grey);

  int first() const { return first_; }
  int last() const { return first_ + int(count_) - 1; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The 8-bit grey frame (rows top to bottom), or an empty matrix outside
  // the clip. Throws ot::track::InputError when the file cannot be read.
  cv::Mat grey(int frame) const;
  // The frame as the host's image source gives it: RGB float in [0, 1],
  // grey on all three channels, row 0 at the bottom. Frames outside the
  // clip hold the nearest end frame, as a host's read node does.
  cv::Mat hostImage(double frame) const;
  std::string name(int frame) const;  // the file, or "frame N" in memory
  // A fingerprint of every frame's pixels and size, in order (to tell
  // whether an analysis file was made of this clip).
  std::uint64_t fingerprint() const { return fingerprint_; }

 private:
  ot::track::FramePattern pattern_{""};
  std::vector<cv::Mat> memory_;
  int first_ = 0;
  std::size_t count_ = 0;
  int width_ = 0, height_ = 0;
  std::uint64_t fingerprint_ = 0xcbf29ce484222325ULL;
  void addToFingerprint(const cv::Mat& grey);
  mutable std::mutex mutex_;
  mutable std::deque<std::pair<int, cv::Mat>> cache_;
};

// The image source's function over the clip (shared, so the host's copies
// of the source all read the one clip).
ndk::testing::ImageFunction clipImages(std::shared_ptr<const ClipFrames> clip);
// The same with a solid alpha, as a read of the clip with its alpha set to
// 1 gives it: what a texture bake needs, which weighs each sample by the
// plate's alpha.
ndk::testing::ImageFunction opaqueClipImages(std::shared_ptr<const ClipFrames> clip);

// The mesh as the geometry source's object: its points and polygons (or,
// with `fans`, each polygon as ot::track::toGeo's triangle fan), in its own
// coordinates and units, no normals or UVs.
ndk::testing::TestGeometry meshGeometry(const ot::track::PolyMesh& mesh, bool fans = false);

// The host camera of calibrated intrinsics for frames of width x height:
// to_format * projection over DD::Image::Format(width, height) equals
// ot::track::toEngineProjection(k, height), so that a point lands where the
// files' camera puts it (x the same, y = height - 1 - row). Its near and
// far planes `planes` (the files' units): a job takes them around its mesh
// at its start pose (ot::track::clipPlanesFor), as a user sets the camera's
// planes around the object.
ndk::testing::TestCamera calibratedCamera(const ot::track::Intrinsics& k, int width, int height,
                                          const ot::track::ClipPlanes& planes = {});

// The object's global transform of a pose: Euler rotation (radians) and
// translation, as the "rotate" (in degrees) and "translate" knobs take it.
std::pair<glm::vec3, glm::vec3> globalTransformOf(const ot::track::Pose& pose);

// Keys the node's "rotate" and "translate" at `frame` to the object's
// global transform of `pose` and adds the frame as a keyframe on the
// toolbar, as a user who placed the object there; the host moves to the
// frame.
void keyPoseOnToolbar(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int frame,
                      const ot::track::Pose& pose);

// The analysis button runs a host script that asks the user for the frames
// to analyse (the bg input's range by default), leaves them in the node's
// hidden range knobs and presses its hidden run button. This rule plays
// that script in the test host: `answer` is the user's answer for the node
// ("A-B", or "" for cancel); null answers with the default range.
void answerAnalysisPrompt(ndk::testing::TestHost& host,
                          std::function<std::string(ndk::testing::NodeRef)> answer = {});

}  // namespace ot::session
