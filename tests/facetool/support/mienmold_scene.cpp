/*
 * Puts a Mienmold node over frames of a video clip, pins its face with simulated mouse drags and
 * measures how well the face fits the pins. MegamindPlate decodes the frames and feeds them to the
 * node as its background; pinAtLandmarks() detects the face in each frame and hands pixel targets
 * to pinFaceAt(), which drags one pin per target in the viewer. Poses and pins are read back from
 * the live op. The face data directory has to be set before the plug-in looks for it.
 */
#include "tests/facetool/support/mienmold_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/geo/geo.h"
#include "core/hx/conversions.h"
#include "core/hx/pins_storage.h"
#include "facetool/face_stakerig.h"
#include "facetool/face_stakerig_knob.h"
#include "facetool/node/mienmold_node.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/Viewer.h"
#include "tests/face/model/test_files.h"
#include "tests/support/face_landmarks.h"

namespace facetest {

const char* const kMegamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

mn::datagen::FaceDataOptions mienmoldFaceDataOptions() {
  mn::datagen::FaceDataOptions options;
  options.seed = 3;
  options.writeObj = false;
  return options;
}

const std::string& useMienmoldFaceData() {
  static const std::unique_ptr<mn::test::TempDir> root = [] {
    auto dir = std::make_unique<mn::test::TempDir>();
    mn::datagen::generateFaceData(dir->path() + "/face_data", mienmoldFaceDataOptions());
    return dir;
  }();
  // Set on each call and overwriting, so it holds even if the variable was changed since the data
  // was generated.
  setenv("CORVANTA_DATA_PATH", root->path().c_str(), 1);
  return root->path();
}

// The camera is moved along +z and not turned, so at a distance of 30 the origin lies at z = -30
// in camera space. The distance has to be between 1 and 1000 to keep the origin within the clip
// planes.
ndk::testing::TestCamera cameraFacingTheHead(float distance) {
  ndk::testing::TestCamera c;
  c.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, distance));
  c.nearPlane = 1.0;
  c.farPlane = 1000.0;
  return c;
}

mn::sr::MienmoldNode& mienmold(ndk::testing::NodeRef node) {
  // The op lives in the plug-in module: its class name vouches for it.
  if (std::string(node->uiOp()->Class()) != "Mienmold")
    throw std::logic_error("not a Mienmold node");
  return *static_cast<mn::sr::MienmoldNode*>(node->uiOp());
}

mn::sr::MienmoldKnob* mienmoldKnob(ndk::testing::NodeRef node) {
  return static_cast<mn::sr::MienmoldKnob*>(mienmold(node).stakerigComponent().pinKnob());
}

// A node without a pin knob gives a shared empty storage, so callers simply count no pins.
const hx::detail::PinsStorage& mienmoldPins(ndk::testing::NodeRef node) {
  static const hx::detail::PinsStorage none;
  mn::sr::MienmoldKnob* knob = mienmoldKnob(node);
  return knob ? knob->storage().pinsStorage() : none;
}

// Applies model, view and projection in that order, then divides by w: q = (3200, 1800, z, 5)
// gives (640, 360). A point with w = 0 has no finite result.
glm::vec2 projectAt(mn::sr::MienmoldNode& node, double frame, const glm::vec3& objectPoint) {
  const glm::mat4 model = node.transformRiggedGeo().globalTransformationMatAt(frame);
  const glm::mat4 view = node.cameraInputComponent().cameraViewMatAt(frame);
  const glm::mat4 projection = node.cameraInputComponent().cameraProjMatAt(frame);
  const glm::vec4 q = projection * view * model * glm::vec4(objectPoint, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

glm::vec3 facePoint(mn::sr::MienmoldNode& node, double frame, const rg::SurfacePoint& sp) {
  glm::vec3 p(0.0f);
  if (!rg::getSurfacePoint(node.transformRiggedGeo().transformedGeoAt(frame), sp, p))
    throw std::runtime_error("a surface point off the face");
  return p;
}

// Distances between where the face now shows each pin's surface point and where the pin is, in pin
// order. A point shown at (103, 54) for a pin at (100, 50) gives 5.
std::vector<double> pinResiduals(ndk::testing::NodeRef node, int frame) {
  mn::sr::MienmoldNode& op = mienmold(node);
  const hx::detail::PinsStorage& pins = mienmoldPins(node);
  std::vector<double> out;
  for (std::size_t i = 0; i < pins.pinsCount(frame); ++i) {
    const hx::Pin pin = pins.pin(frame, i);
    const glm::vec2 shown =
        projectAt(op, frame, facePoint(op, frame, hx::detail::convert(pin.surfacePoint())));
    out.push_back(glm::length(shown - pin.imgPos()));
  }
  return out;
}

// Takes a copy because nth_element() reorders it. Of {4, 1, 3} the middle is 3; of {4, 1, 3, 2}
// *mid is 3, the largest value before it is 2, and the result is 2.5. No values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (values.size() % 2 == 1) return *mid;
  return 0.5 * (*mid + *std::max_element(values.begin(), mid));
}

ndk::testing::Viewer& imageViewer(ndk::testing::TestHost& host, ndk::testing::NodeRef node,
                                  int width, int height) {
  ndk::testing::Viewer& viewer = host.viewer(node);
  viewer.setSize(width, height);
  viewer.setZoom(1.0f);
  // With zoom 1 and the pan at the image's middle, one window pixel is one image pixel, which
  // dragNewPin() counts on.
  viewer.setPan(width / 2.0f, height / 2.0f);
  return viewer;
}

bool dragNewPin(ndk::testing::Viewer& viewer, int imageHeight, const glm::vec2& press,
                const glm::vec2& target, int steps) {
  // Window rows count from the top and image rows from the bottom: with a height of 480, y = 100.2
  // becomes 379.8 and rounds to 380.
  const auto window = [imageHeight](const glm::vec2& image) {
    return glm::vec2(std::round(image.x), std::round(float(imageHeight) - image.y));
  };
  viewer.redraw();
  const glm::vec2 at = window(press);
  if (!viewer.mouse(DD::Image::PUSH, at.x, at.y)) return false;
  for (int k = 1; k <= steps; ++k) {
    const glm::vec2 step = window(press + (target - press) * (float(k) / float(steps)));
    if (!viewer.mouse(DD::Image::DRAG, step.x, step.y)) return false;
    viewer.redraw();
  }
  const glm::vec2 end = window(target);
  return viewer.mouse(DD::Image::RELEASE, end.x, end.y);
}

rg::SurfacePoint lastPinSurfacePoint(ndk::testing::NodeRef node, int frame) {
  const hx::detail::PinsStorage& pins = mienmoldPins(node);
  const std::size_t n = pins.pinsCount(frame);
  if (n == 0) throw std::runtime_error("no pin at the frame");
  return hx::detail::convert(pins.pin(frame, n - 1).surfacePoint());
}

FacePinView mienmoldPinView(ndk::testing::NodeRef node) {
  mn::sr::MienmoldNode* op = &mienmold(node);
  FacePinView view;
  // The explicit return type keeps this a reference; without it the lambda would return a copy of
  // the mesh. The op is captured as a pointer, so the view must not be used after the op is gone.
  view.face = [op](int frame) -> const rg::Mesh& {
    return op->transformRiggedGeo().transformedGeoAt(frame).mesh(0);
  };
  view.project = [op](int frame, const glm::vec3& p) { return projectAt(*op, frame, p); };
  view.pins = [node](int frame) {
    const hx::detail::PinsStorage& pins = mienmoldPins(node);
    std::vector<glm::vec2> out;
    for (std::size_t i = 0; i < pins.pinsCount(frame); ++i)
      out.push_back(pins.pin(frame, i).imgPos());
    return out;
  };
  return view;
}

int pinFaceAt(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int frame, int width,
              int height, const std::vector<std::pair<std::size_t, glm::vec2>>& targets,
              std::vector<std::string>* problems) {
  return pinFaceAt(host, node, mienmoldPinView(node), frame, width, height, targets, problems);
}

// Returns how many targets got a pin. A target that fails is skipped, with an entry in problems if
// that is given, and the others are still tried.
int pinFaceAt(ndk::testing::TestHost& host, ndk::testing::NodeRef node, const FacePinView& view,
              int frame, int width, int height,
              const std::vector<std::pair<std::size_t, glm::vec2>>& targets,
              std::vector<std::string>* problems) {
  host.setFrame(frame);
  ndk::testing::Viewer& viewer = imageViewer(host, node, width, height);
  const auto problem = [problems](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  int placed = 0;
  for (const auto& [vertex, target] : targets) {
    // Fetched again for each target, as the pin placed before can have moved or reshaped the face.
    const rg::Mesh& face = view.face(frame);
    if (vertex >= face.pointsCount()) {
      problem("point " + std::to_string(vertex) + " is not on the face");
      continue;
    }
    glm::vec3 centre(0.0f);
    for (std::size_t i = 0; i < face.pointsCount(); ++i)
      centre += face.point(i) / float(face.pointsCount());
    const glm::vec2 press = glm::round(view.project(frame, face.point(vertex)));
    const std::vector<glm::vec2> before = view.pins(frame);
    bool crowded = false;
    // A press within 8 pixels of a pin could take hold of that pin in place of making a new one.
    for (const glm::vec2& pin : before) crowded |= glm::length(pin - press) < 8.0f;
    if (crowded) {
      problem("point " + std::to_string(vertex) + " shows on a pin");
      continue;
    }
    // A press on the outline can miss the face, so the retries move towards its middle: 0, 3, 6
    // and so on up to 15 pixels.
    const glm::vec2 inwards = glm::normalize(view.project(frame, centre) - press);
    bool taken = false;
    for (int attempt = 0; attempt < 6 && !taken; ++attempt)
      taken = dragNewPin(viewer, height, press + inwards * (3.0f * float(attempt)), target, 4);
    // An accepted drag may have moved an existing pin, so the count has to grow by exactly one.
    if (!taken || view.pins(frame).size() != before.size() + 1) {
      problem("point " + std::to_string(vertex) + ": no pin placed");
      continue;
    }
    ++placed;
  }
  for (const auto& e : viewer.errors()) problem("viewer: " + e);
  return placed;
}

std::vector<std::pair<std::size_t, glm::vec2>> landmarkPinTargets(
    const test::FaceLandmarks& landmarks, const mn::datagen::HeadMesh& head, int imageHeight) {
  std::vector<std::pair<std::size_t, glm::vec2>> targets;
  // With a height of 480, a landmark in pixel (10, 20) becomes (10.5, 459.5).
  for (const auto& [landmark, position] : test::generatorLandmarkTargets(landmarks))
    // dlib's pixel centres, in the host's rows (row 0 at the bottom).
    targets.emplace_back(
        head.landmarks.at(landmark),
        glm::vec2(float(position.x) + 0.5f, float(imageHeight) - float(position.y) - 0.5f));
  return targets;
}

cv::Mat megamindFrame(int index) {
  cv::VideoCapture video(kMegamind);
  if (!video.isOpened()) return {};
  cv::Mat frame;
  for (int i = 0; i <= index; ++i)
    if (!video.read(frame)) return {};
  return frame.clone();
}

cv::Mat toHostImage(const cv::Mat& bgr) {
  cv::Mat rgb, flipped, out;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::flip(rgb, flipped, 0);
  flipped.convertTo(out, CV_32FC3, 1.0 / 255.0);
  return out;
}

MegamindPlate::MegamindPlate(std::vector<int> clipFrames)
    : clip_(clipFrames.size()), hostImages_(std::make_shared<std::vector<cv::Mat>>()) {
  const int last =
      clipFrames.empty() ? -1 : *std::max_element(clipFrames.begin(), clipFrames.end());
  cv::VideoCapture video(kMegamind);
  cv::Mat frame;
  // One pass up to the highest frame asked for. clone() is needed because the next read() can
  // reuse the buffer, and a frame listed twice gets a copy for each entry.
  for (int i = 0; i <= last && video.isOpened(); ++i) {
    if (!video.read(frame)) break;
    for (std::size_t k = 0; k < clipFrames.size(); ++k)
      if (clipFrames[k] == i) clip_[k] = frame.clone();
  }
  for (const cv::Mat& f : clip_) {
    readable_ = readable_ && !f.empty();
    hostImages_->push_back(f.empty() ? cv::Mat() : toHostImage(f));
  }
}

ndk::testing::NodeRef MegamindPlate::imageSource(ndk::testing::TestHost& host, int first) const {
  const std::shared_ptr<std::vector<cv::Mat>> images = hostImages_;
  const int last = static_cast<int>(images->size()) - 1;
  return host.imageSource(
      [images, first, last](double frame) {
        // Frames outside the range repeat the nearest image: with first = 1 and three images,
        // frame 0 gives image 0 and frame 9 gives image 2. clamp() needs at least one image.
        return (*images)[std::clamp(int(frame) - first, 0, last)].clone();
      },
      DD::Image::Format(width(), height()), {first, first + last});
}

ndk::testing::NodeRef MegamindPlate::createNode(ndk::testing::TestHost& host) const {
  // Starting at 1 puts image k at host frame k + 1, the frame at which pinAtLandmarks() pins it.
  const ndk::testing::NodeRef bg = imageSource(host, 1);
  const ndk::testing::NodeRef node = host.createNode("Mienmold");
  host.connect(node, 1, bg);
  host.setFrame(1.0);
  host.openPanel(node, true);
  host.select(node, true);
  host.geometryAt(node, 1.0);
  return node;
}

std::vector<int> pinAtLandmarks(ndk::testing::TestHost& host, ndk::testing::NodeRef node,
                                const MegamindPlate& plate, const mn::datagen::HeadMesh& head,
                                std::vector<std::string>* problems) {
  host.press(node, "center_geo");
  std::vector<int> placed;
  for (std::size_t k = 0; k < plate.size(); ++k) {
    const auto landmarks = test::detectLandmarks(plate.frame(k));
    if (!landmarks) {
      if (problems) problems->push_back("no face in plate frame " + std::to_string(k));
      // The zero keeps the result at one entry per plate frame.
      placed.push_back(0);
      continue;
    }
    placed.push_back(pinFaceAt(host, node, int(k) + 1, plate.width(), plate.height(),
                               landmarkPinTargets(*landmarks, head, plate.height()), problems));
  }
  return placed;
}

}  // namespace facetest
