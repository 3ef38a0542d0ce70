/*
 * Builds the node graph and geometry that tracker tests run on. Clip frames, a mesh and a lens
 * become host sources, which are wired to a new node by input index; the analysis path is set
 * last. Smaller helpers reach the op behind a node, key its pose and give each test its own
 * folder.
 */
#include "tests/trackers/support/formtrail_scene.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ndk/Format.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "trackers/formtrail_node.h"

namespace trackers::test {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;

FormtrailNode& formtrailOp(NodeRef node) {
  // A mismatch only records a test failure; the cast below still runs.
  EXPECT_STREQ(node->uiOp()->Class(), "Formtrail");
  return *static_cast<FormtrailNode*>(node->uiOp());
}

TestGeometry box(const glm::mat4& matrix) {
  TestGeometry g;
  // The bits of i choose the signs of x, y and z: i = 5 gives (1, -0.75, 0.5).
  for (int i = 0; i < 8; ++i)
    g.points.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 0.75f : -0.75f, (i & 4) ? 0.5f : -0.5f});
  // Each quad runs counter-clockwise seen from outside, so the normals point outwards.
  g.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  g.matrix = matrix;
  return g;
}

TestGeometry toTestGeometry(const rg::Geo& geo) {
  TestGeometry g;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    // Face indices are local to their mesh, so they shift by the points already gathered: after an
    // 8-point mesh, index 3 becomes 11.
    const auto base = static_cast<unsigned>(g.points.size());
    for (const glm::vec3& p : mesh.points()) g.points.push_back(p);
    for (const auto& face : mesh.faces()) {
      std::vector<unsigned> f;
      for (const auto index : face) f.push_back(base + static_cast<unsigned>(index));
      g.faces.push_back(f);
    }
  }
  return g;
}

ClipScene makeClipScene(TestHost& host, const ot::tracking::test::RenderedClip& clip,
                        const std::string& analysisPath, const ClipSceneInputs& inputs) {
  ClipScene s;
  const int last = static_cast<int>(clip.frames.size()) - 1;
  s.bg = host.imageSource(
      [&clip, last](double frame) {
        // Frames outside the clip repeat its first or last image: with 31 frames, 40 reads 30 and
        // -2 reads 0. The clip is held by reference and must outlive the source.
        const int i = std::max(0, std::min(last, static_cast<int>(frame)));
        cv::Mat grey;
        clip.frames[static_cast<std::size_t>(i)].convertTo(grey, CV_32F, 1.0 / 255.0);
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
        return rgb;
      },
      DD::Image::Format(clip.width, clip.height), {0, last});
  if (inputs.geometry) {
    s.geo = inputs.geometry;
  } else {
    const TestGeometry geometry = toTestGeometry(clip.geo);
    s.geo = host.geometrySource([geometry](double) { return geometry; });
  }
  TestCamera camera;
  camera.nearPlane = inputs.nearPlane;
  camera.farPlane = inputs.farPlane;
  // Turns a focal length in pixels into millimetres: 384 at a width of 192 gives twice the
  // aperture width.
  camera.focalMm = double(clip.projections[0][0][0]) / double(clip.width) * camera.hapertureMm;
  s.cam = host.cameraSource([camera](double) { return camera; });
  s.node = host.createNode("Formtrail");
  host.connect(s.node, 0, s.bg);
  host.connect(s.node, 1, s.geo);
  host.connect(s.node, 2, s.cam);
  host.setText(s.node, "analysis_file_name", analysisPath);
  return s;
}

std::filesystem::path makeTestDir(const std::string& prefix) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears leftovers of an earlier process that had the same id. The name above needs a running
  // test, since current_test_info() is null outside one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void keyPose(TestHost& host, NodeRef node, double frame, const glm::mat4& model) {
  host.setFrame(frame);
  formtrailOp(node).transformRiggedGeo().setGlobalTransformationMatAt(frame, model);
  host.metaKey(node, TestHost::MetaKey::Add, frame);
}

}  // namespace trackers::test
