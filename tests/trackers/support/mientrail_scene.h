#pragma once

// The "Mientrail" node in the headless host with the product plug-in: its
// op, where it shows a point of its face, its face pins as the viewer
// pinning of the face tests sees them, a rendered face clip connected as a
// user connects it, and the tracking engine run alone as the node runs it.
// Shared by the node's tests and its benchmark.

#include <map>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "ndk/testing/TestHost.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tracking/executor/executor_types.h"

namespace ot::tracking::test {
struct FaceClip;
}  // namespace ot::tracking::test

namespace trackers {
class MientrailNode;
}  // namespace trackers

namespace trackers::test {

// The "Mientrail" op of a node made by the product plug-in (its class name
// vouches for the type, whose information lives in the module).
MientrailNode& mientrailOp(ndk::testing::NodeRef node);

// Image pixel (row 0 at the bottom) of an object-space point of the face
// under the node's camera and tracked head pose at `frame`.
glm::vec2 projectAt(MientrailNode& op, double frame, const glm::vec3& objectPoint);

// The node's face at a frame (with that frame's expression), where its
// points show and its pins, for facetest::pinFaceAt.
facetest::FacePinView mientrailPinView(ndk::testing::NodeRef node);

// A rendered face clip as a user connects it: an image source over its
// frames (0 .. frames - 1, grey in RGB, the clip's row 0 as the host's
// bottom line) on "bg", the face of a new "Mienmold" node on "geo", a camera
// whose lens gives the clip's focal length on "cam"; the analysis file is
// `analysisPath` and the rigidity is fixed ("auto_rigidity" off), so that
// the engine alone can be given the same residual weights (automatic
// rigidity follows the face's size in the frame as the node keys it). The
// host is left at frame 0 with the node's geometry read once.
struct FaceClipScene {
  ndk::testing::NodeRef bg = nullptr;
  ndk::testing::NodeRef cam = nullptr;
  ndk::testing::NodeRef face = nullptr;
  ndk::testing::NodeRef node = nullptr;
};
FaceClipScene makeFaceClipScene(ndk::testing::TestHost& host,
                                const ot::tracking::test::FaceClip& clip,
                                const std::string& analysisPath);

// The tracking engine alone on the analysis file over frames [from, to),
// given what the node would give it: the node's camera and settings, its
// keyframe at `from` (pose, projection scale, expression), the face model
// as the node's face solver shows it (the expression modifiers at the input
// face's scale, the input face, the tracking options and the residual
// weight scale of `from`); a frame's face carries the expression tracked
// there, as the node's does.
struct EngineRun {
  bool completed = false;
  std::map<int, ot::tracking::ExecutorResult> results;
};
EngineRun trackWithTheEngineAlone(MientrailNode& op, const ot::tracking::test::FaceClip& clip,
                                  const std::string& analysisPath, int from, int to);

}  // namespace trackers::test
