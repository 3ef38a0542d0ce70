#pragma once

// The "Mienmold" node in the headless host with the product plug-in: face
// data from the generator, pins placed with the Mesa viewer's mouse, the
// pins' residuals, and Megamind.avi's frames as a background. Shared by the
// node's tests and by whatever cross-checks a face fit against the node.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "core/geo/surface_point.h"
#include "ndk/testing/TestHost.h"
#include "tools/datagen/face_data_generator.h"

namespace hx::detail {
class PinsStorage;
}  // namespace hx::detail

namespace rg {
class Mesh;
}  // namespace rg

namespace test {
struct FaceLandmarks;
}  // namespace test

namespace ndk::testing {
class Viewer;
}  // namespace ndk::testing

namespace mn::sr {
class MienmoldKnob;
class MienmoldNode;
}  // namespace mn::sr

namespace facetest {

// The generator's options of the face data behind the node: the default head
// (48 × 64 points, 115 identity arguments).
mn::datagen::FaceDataOptions mienmoldFaceDataOptions();
// Writes that face data once per program into a temporary directory and
// names it in CORVANTA_DATA_PATH (the plug-in keeps reading it for the
// program's life). Returns the directory that holds "face_data".
const std::string& useMienmoldFaceData();

// A camera on the z axis `distance` centimetres in front of the face (the
// head faces +z), looking at it.
ndk::testing::TestCamera cameraFacingTheHead(float distance);

// The node behind a "Mienmold" node of the test host (its class name checked).
mn::sr::MienmoldNode& mienmold(ndk::testing::NodeRef node);
// Its pin knob and pins; null / empty before the node's first knobs pass.
mn::sr::MienmoldKnob* mienmoldKnob(ndk::testing::NodeRef node);
const hx::detail::PinsStorage& mienmoldPins(ndk::testing::NodeRef node);

// Image pixel (row 0 at the bottom) of an object-space point of the face
// under the node's camera and head pose at `frame`.
glm::vec2 projectAt(mn::sr::MienmoldNode& node, double frame, const glm::vec3& objectPoint);
// The object-space point of a surface point on the node's face as it is now.
glm::vec3 facePoint(mn::sr::MienmoldNode& node, double frame, const rg::SurfacePoint& sp);
// Per pin of `frame`, in storage order: the distance in pixels between the
// pin and the projection of its surface point under the node's current face
// and pose.
std::vector<double> pinResiduals(ndk::testing::NodeRef node, int frame);
double median(std::vector<double> values);

// A viewer on the node showing image pixels one to one (its size the
// image's, panned to the image's centre), so that a window position is an
// image pixel with y counted from the top.
ndk::testing::Viewer& imageViewer(ndk::testing::TestHost& host, ndk::testing::NodeRef node,
                                  int width, int height);
// A user placing one pin: a press at `press` (image pixels, row 0 at the
// bottom), a drag in `steps` whole-pixel steps to `target` with a redraw
// after each, a release there. Every position is rounded to a whole pixel.
// False when the press was not taken (no face under it) or an event was
// refused.
bool dragNewPin(ndk::testing::Viewer& viewer, int imageHeight, const glm::vec2& press,
                const glm::vec2& target, int steps = 3);
// The pin most recently added at `frame` (the storage's last).
rg::SurfacePoint lastPinSurfacePoint(ndk::testing::NodeRef node, int frame);

// What pinning a face node through its viewer needs to see of it: the face
// mesh as the node shows it at a frame (object space, before the head
// pose), the image pixel (row 0 at the bottom) where an object-space point
// shows at a frame, and the image positions of the node's pins there.
struct FacePinView {
  std::function<const rg::Mesh&(int frame)> face;
  std::function<glm::vec2(int frame, const glm::vec3& objectPoint)> project;
  std::function<std::vector<glm::vec2>(int frame)> pins;
};
// That view of a "Mienmold" node.
FacePinView mienmoldPinView(ndk::testing::NodeRef node);

// A user pinning the node's face at `frame` to image targets: for each
// {point index of the face mesh, image position (row 0 at the bottom)}, a
// press where that point of the face shows now and a drag to the target. A
// press the pin knob turns down (a point on the face's outline, seen edge
// on) is tried again a few pixels towards the face's centre. Returns the
// number of pins placed; `problems` gets one line per target left out (its
// press would grab a pin already there, or no press was taken). The node
// is a "Mienmold" node, or any face node seen through `view`.
int pinFaceAt(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int frame, int width,
              int height, const std::vector<std::pair<std::size_t, glm::vec2>>& targets,
              std::vector<std::string>* problems = nullptr);
int pinFaceAt(ndk::testing::TestHost& host, ndk::testing::NodeRef node, const FacePinView& view,
              int frame, int width, int height,
              const std::vector<std::pair<std::size_t, glm::vec2>>& targets,
              std::vector<std::string>* problems = nullptr);

// The targets of dlib's landmarks on the generator's head: {point index of
// the head's mesh, the landmark's pixel centre in image rows counted from
// the bottom of an image `imageHeight` rows high}, in
// test::generatorLandmarkTargets' order.
std::vector<std::pair<std::size_t, glm::vec2>> landmarkPinTargets(
    const test::FaceLandmarks& landmarks, const mn::datagen::HeadMesh& head, int imageHeight);

// Megamind.avi of opencv-doc.
extern const char* const kMegamind;
// Frame `index` of the clip as 8-bit BGR (empty when it cannot be read).
cv::Mat megamindFrame(int index);
// 8-bit BGR, row 0 at the top, as RGB float in [0, 1] with row 0 at the
// bottom (the host's image rows).
cv::Mat toHostImage(const cv::Mat& bgr);

// Frames of Megamind.avi as the photographs of a "Mienmold" node (clip
// frame k of the list is the node's background at host frame k + 1) or as
// a clip (host frame first + k).
class MegamindPlate {
 public:
  // The clip is decoded once, up to the last frame asked for.
  explicit MegamindPlate(std::vector<int> clipFrames);
  // False when a frame cannot be read.
  bool readable() const { return readable_; }
  std::size_t size() const { return clip_.size(); }
  // 8-bit BGR, row 0 at the top.
  const cv::Mat& frame(std::size_t k) const { return clip_[k]; }
  int width() const { return clip_.empty() ? 0 : clip_[0].cols; }
  int height() const { return clip_.empty() ? 0 : clip_[0].rows; }
  // A "Mienmold" node on `host` with the frames as its background (input
  // 1), at host frame 1 with its panel open and the node selected.
  ndk::testing::NodeRef createNode(ndk::testing::TestHost& host) const;
  // An image source on `host` whose host frame first + k is frame k of the
  // list (frames outside the list show the nearest end).
  ndk::testing::NodeRef imageSource(ndk::testing::TestHost& host, int first) const;

 private:
  std::vector<cv::Mat> clip_;
  std::shared_ptr<std::vector<cv::Mat>> hostImages_;
  bool readable_ = true;
};

// The face of the "Mienmold" real-head test: the node's face brought into
// view ("center_geo"), then pinned on each of the plate's frames (host
// frames 1, 2, ...) at the landmarks dlib finds there, through the viewer.
// Returns the pins placed per frame; `problems` gets a line per landmark
// left out and per frame where dlib finds no face.
std::vector<int> pinAtLandmarks(ndk::testing::TestHost& host, ndk::testing::NodeRef node,
                                const MegamindPlate& plate, const mn::datagen::HeadMesh& head,
                                std::vector<std::string>* problems);

}  // namespace facetest
