// The "Mienmold" node on a real head: Megamind.avi of opencv-doc, frames
// 200, 230 and 260 of its close-up as three keyframes, with no camera (the
// host's default). On each keyframe a user places one pin per landmark that
// dlib finds and the generator's head names (chin, mouth centre and corners,
// brows, upper eyelids): a press where the landmark shows on the model, a
// drag to dlib's position. The face solve must leave the pins closer to
// their landmarks than the best rigid pose of the neutral head does, and
// the overlay is written for a person to look at.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/geo.h"
#include "core/hx/conversions.h"
#include "core/hx/pins_storage.h"
#include "facetool/node/mienmold_node.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/megamind_node_test.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tools/datagen/face_data_generator.h"

namespace {

using facetest::mienmold;
using facetest::mienmoldPins;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ndk::testing::Viewer;


class MienmoldMegamindTest : public facetest::MegamindNodeTest {
 protected:
  MienmoldMegamindTest() : MegamindNodeTest(CORVANTA_PLUGIN) {}

  mn::sr::MienmoldNode& op() { return mienmold(node); }

  // The residuals of the best rigid pose of the neutral head through the
  // same pins: the pins' points on the undeformed face, posed per keyframe
  // by OpenCV's SQPnP refined by Levenberg-Marquardt under the node's camera.
  std::vector<double> rigidResiduals(int frame) {
    const glm::mat4 projection = op().cameraInputComponent().cameraProjMatAt(frame);
    const auto pixel = [&projection](const glm::vec3& c) {
      const glm::vec4 q = projection * glm::vec4(c, 1.0f);
      return glm::vec2(q.x / q.w, q.y / q.w);
    };
    // The camera looks down -z; x right, y up in the image's rows: with z
    // negated on both sides the pose stays a rotation.
    const glm::vec2 centre = pixel({0.0f, 0.0f, -1.0f});
    const glm::vec2 focal = pixel({1.0f, 1.0f, -1.0f}) - centre;
    const cv::Matx33d k(focal.x, 0, centre.x, 0, focal.y, centre.y, 0, 0, 1);
    const rg::Geo& neutral = op().faceGeo().modelGeometry();
    const hx::detail::PinsStorage& pins = mienmoldPins(node);
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (std::size_t i = 0; i < pins.pinsCount(frame); ++i) {
      const hx::Pin pin = pins.pin(frame, i);
      glm::vec3 p(0.0f);
      if (!rg::getSurfacePoint(neutral, hx::detail::convert(pin.surfacePoint()), p)) continue;
      object.emplace_back(p.x, p.y, -p.z);
      image.emplace_back(pin.imgPos().x, pin.imgPos().y);
    }
    cv::Mat rvec, tvec;
    if (object.size() < 4 ||
        !cv::solvePnP(object, image, k, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_SQPNP))
      return {};
    cv::solvePnPRefineLM(object, image, k, cv::noArray(), rvec, tvec);
    std::vector<cv::Point2d> shown;
    cv::projectPoints(object, rvec, tvec, k, cv::noArray(), shown);
    std::vector<double> out;
    for (std::size_t i = 0; i < shown.size(); ++i) out.push_back(cv::norm(shown[i] - image[i]));
    return out;
  }

  // The clip frame with the viewer's drawing of the node (the textured face
  // and the pins) laid over it, half transparent.
  cv::Mat overlay(int keyframe) {
    host.setFrame(keyframe + 1);
    Viewer& viewer = facetest::imageViewer(host, node, w, h);
    viewer.redraw();
    const cv::Mat drawn = viewer.pixels();
    cv::Mat out = clip(keyframe).clone();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const cv::Vec4b c = drawn.at<cv::Vec4b>(y, x);
        if (c[0] == 0 && c[1] == 0 && c[2] == 0) continue;
        cv::Vec3b& o = out.at<cv::Vec3b>(y, x);
        o = cv::Vec3b(uchar((o[0] + c[2]) / 2), uchar((o[1] + c[1]) / 2), uchar((o[2] + c[0]) / 2));
      }
    return out;
  }

};

TEST_F(MienmoldMegamindTest, FaceSolveFitsTheLandmarksBetterThanTheRigidPose) {
  const mn::datagen::HeadMesh head = mn::datagen::makeHeadMesh(facetest::mienmoldFaceDataOptions());
  ASSERT_EQ(op().transformRiggedGeo().transformedGeoAt(1.0).mesh(0).pointsCount(),
            head.points.size());
  // The user brings the head into view and pins each keyframe.
  std::vector<std::string> problems;
  EXPECT_EQ(facetest::pinAtLandmarks(host, node, plate, head, &problems),
            std::vector<int>(kKeyframes, 8));
  for (const std::string& p : problems) ADD_FAILURE() << p;
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  EXPECT_EQ(op().keyframesComponent().allKeyFrames(), (std::vector<double>{1.0, 2.0, 3.0}));

  std::vector<double> face, rigid;
  for (int k = 0; k < kKeyframes; ++k) {
    const std::vector<double> f = facetest::pinResiduals(node, k + 1);
    const std::vector<double> r = rigidResiduals(k + 1);
    ASSERT_EQ(r.size(), f.size()) << k;
    std::printf(
        "[ megamind ] frame %d: pin residuals median %.2f px (face solve), %.2f px (rigid "
        "pose of the neutral head)\n",
        kClipFrames[k], facetest::median(f), facetest::median(r));
    face.insert(face.end(), f.begin(), f.end());
    rigid.insert(rigid.end(), r.begin(), r.end());
  }
  const double faceMedian = facetest::median(face);
  const double rigidMedian = facetest::median(rigid);
  std::printf("[ megamind ] all keyframes: median %.2f px (face solve), %.2f px (rigid)\n",
              faceMedian, rigidMedian);
  EXPECT_LT(faceMedian, rigidMedian);

  std::vector<cv::Mat> shown;
  for (int k = 0; k < kKeyframes; ++k) shown.push_back(overlay(k));
  cv::Mat all;
  cv::hconcat(shown, all);
  const std::string path = std::string(FACETOOL_OUTPUT_DIR) + "/mienmold_megamind_overlay.png";
  EXPECT_TRUE(cv::imwrite(path, all)) << path;
  std::printf("[ megamind ] overlay: %s\n", path.c_str());
}

}  // namespace
