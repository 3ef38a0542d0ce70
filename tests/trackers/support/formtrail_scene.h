#pragma once

#include <filesystem>
#include <string>

#include <glm/mat4x4.hpp>

#include "core/geo/geo.h"
#include "ndk/testing/Sources.h"
#include "ndk/testing/TestHost.h"
#include "tests/tracking/executor/support/rendered_clip.h"

namespace trackers {
class FormtrailNode;
}  // namespace trackers

namespace trackers::test {

// The "Formtrail" op of a node made by the product plug-in (its class
// name vouches for the type, whose information lives in the module).
FormtrailNode& formtrailOp(ndk::testing::NodeRef node);

// A 2 x 1.5 x 1 box about the origin, placed by `matrix`.
ndk::testing::TestGeometry box(const glm::mat4& matrix = glm::mat4(1.0f));

// The faces and points of a geometry as a test geometry source gives them.
ndk::testing::TestGeometry toTestGeometry(const rg::Geo& geo);

// A rendered clip as a user connects it: an image source over its frames
// (0 .. frames - 1, grey in RGB, the clip's row 0 as the host's bottom
// line), a geometry source of its mesh, a camera source at the origin
// looking down -z whose lens gives the clip's focal length, and a
// "Formtrail" node on the three whose analysis file is `analysisPath`.
// The camera's principal point is the format's centre, half a pixel from
// the clip's (pixel centres at (w - 1) / 2). `inputs` may name another
// node for "geo" (a "ReadRiggedGeo" of a rigged scene) and the camera's
// clipping planes (for a scene in large units).
struct ClipSceneInputs {
  ndk::testing::NodeRef geometry = nullptr;
  double nearPlane = 0.1;
  double farPlane = 10000.0;
};
struct ClipScene {
  ndk::testing::NodeRef bg = nullptr;
  ndk::testing::NodeRef geo = nullptr;
  ndk::testing::NodeRef cam = nullptr;
  ndk::testing::NodeRef node = nullptr;
};
ClipScene makeClipScene(ndk::testing::TestHost& host, const ot::tracking::test::RenderedClip& clip,
                        const std::string& analysisPath, const ClipSceneInputs& inputs = {});

// A fresh, empty folder for the running test's files, under the system's
// temporary folder, named by `prefix`, the process and the test.
std::filesystem::path makeTestDir(const std::string& prefix);

// Keys the node's global transform at `frame` to `model` and adds the
// keyframe on the toolbar, as a user who placed the object there.
void keyPose(ndk::testing::TestHost& host, ndk::testing::NodeRef node, double frame,
             const glm::mat4& model);

}  // namespace trackers::test
