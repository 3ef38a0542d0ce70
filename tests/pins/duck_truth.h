#pragma once

// The truth of the "Stakerig" tests and benchmark on real data: assimp's
// Collada duck with its own texture, rendered in the test host's GL context
// over a photograph from opencv-doc at two known poses 20 degrees apart
// (frames 1 and 20), and at a third pose 2 degrees from the first (frame 3).

#include <optional>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "ndk/testing/Sources.h"
#include "ndk/testing/TestHost.h"
#include "tests/support/textured_render.h"

namespace pinstest {

constexpr int kDuckW = 640;
constexpr int kDuckH = 480;
using test::kDuckModel;
using test::kDuckPhoto;
using test::kDuckTexture;

// The pose parameters the node's knobs hold: rotation in degrees, translation.
struct DuckPose {
  glm::vec3 rotateDeg;
  glm::vec3 translate;
};

struct DuckTruth {
  bool ok = false;
  std::string why;
  rg::Geo geo;              // object space, as the node poses it
  glm::mat4 initial{1.0f};  // the input's own placement
  ndk::testing::TestCamera camera;
  static constexpr int kFrames = 3;
  DuckPose poses[kFrames];    // frames 1, 20 and 3
  glm::mat4 models[kFrames];  // the node's global transformation at each
  cv::Mat frames[kFrames];    // CV_32FC3, row 0 at the bottom
  glm::vec3 centre{0.0f};
  float radius = 1.0f;
};

using test::imageToDeviceKeepingDepth;

// The truth index of a frame: 0 below 2 (frame 1), 2 below 10 (frame 3),
// 1 from there on (frame 20).
int duckFrameIndex(double frame);

// Sets the node's "rotate" and "translate" (keys at `frame`, or plain values).
void setDuckPose(ndk::testing::TestHost& host, ndk::testing::NodeRef node, const DuckPose& pose,
                 std::optional<double> frame = {});

// Builds the truth through `node`, a "Stakerig" whose geo input reads the
// duck and whose camera input is a test camera answering truth.camera: the
// geometry as the node reads it, a camera that shows the duck about half
// the image high, the two poses (their matrices read back from the node's
// knobs, which are zeroed afterwards) and the two frames. Needs the GL
// context; on failure ok is false and why says what failed.
void makeDuckTruth(ndk::testing::TestHost& host, ndk::testing::NodeRef node, DuckTruth& truth);

// The nodes of the duck scene.
struct DuckScene {
  ndk::testing::NodeRef reader = nullptr;  // "ReadRiggedGeo" of the duck
  ndk::testing::NodeRef cam = nullptr;     // test camera answering truth.camera
  ndk::testing::NodeRef bg = nullptr;      // test image answering truth.frames, frames 1-20
  ndk::testing::NodeRef node = nullptr;    // "Stakerig" on the three
};

// Builds the duck scene in `host` at UI frame 1 and, unless truth.ok
// already, the truth through it (makeDuckTruth). `truth` must outlive the
// host: its sources answer from it. On failure truth.ok is false, as
// makeDuckTruth leaves it.
DuckScene makeDuckScene(ndk::testing::TestHost& host, DuckTruth& truth);

}  // namespace pinstest
