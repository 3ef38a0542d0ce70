/*
 * Checks the host's camera matrices against separate arithmetic: focal lengths in pixels, the
 * scene code's view and projection path, and OpenCV's projectPoints. A world point passes through
 * the inverse of the camera's matrix, then the lens projection, then the format's matrix, and the
 * division by w that comes last gives pixels. The lens tests call CameraOp's static functions
 * directly, while the random and calibrated cameras go through a host node whose op is validated
 * before its matrices are read. OpenCV's y and z axes point the other way, so those comparisons
 * flip both and count rows from the opposite edge.
 */
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <glm/gtc/matrix_transform.hpp>

#include "core/math/geometry_math.h"
#include "core/scene/mvp.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "tests/ndk/media_fixture.h"

namespace ndktest {
namespace {

using namespace DD::Image;

TEST(Camera, ToFormatTimesProjectionGivesTheFocalLengthInPixels) {
  struct Case {
    const char* name;
    CameraOp::Lens lens;
    Format format;
  };
  const Case cases[] = {
      {"default lens, 640 x 480", CameraOp::Lens{}, Format(640, 480)},
      {"35 mm on 36 mm, 1920 x 1080", CameraOp::Lens{35.0, 36.0, 1.0, 1000.0}, Format(1920, 1080)},
      {"offset format", CameraOp::Lens{85.0, 24.576, 0.1, 10000.0},
       [] {
         Format f;
         // These are corners, not a size: x runs from 100 to 1124 and y from 50 to 818, a 1024 x
         // 768 box.
         f.set(100, 50, 1124, 818);
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix4 p = CameraOp::projectionOf(c.lens);
    Matrix4 tf;
    CameraOp::to_format(tf, &c.format);
    const Matrix4 fp = tf * p;
    // For 35 mm on a 36 mm aperture across 1920 pixels this is 35 / 36 * 1920, about 1866.7. The
    // tolerance is relative, so it allows about 1.9 pixels there.
    const double focalPx = c.lens.focalMm / c.lens.hapertureMm * c.format.width();
    EXPECT_NEAR(fp[0][0], focalPx, 1e-3 * focalPx);
    // Both axes share one scale taken from the width, which is why fp[1][1] is also compared with
    // focalPx and not with a figure based on the height.
    EXPECT_EQ(p[0][0], p[1][1]);
    EXPECT_NEAR(fp[1][1], focalPx, 1e-3 * focalPx);
    // The optical axis lands on the format's centre; depth is untouched.
    float wx = 0, wy = 0;
    // The camera looks down -z, so a point at z = -10 lies in front of it. For the offset format
    // it must land on x = 100 + 512 = 612 and y = 50 + 384 = 434.
    const glm::vec4 onAxis = fp.toGlm() * glm::vec4(0, 0, -10, 1);
    wx = onAxis.x / onAxis.w;
    wy = onAxis.y / onAxis.w;
    EXPECT_NEAR(wx, c.format.x() + c.format.width() / 2.0, 1e-3);
    EXPECT_NEAR(wy, c.format.y() + c.format.height() / 2.0, 1e-3);
    EXPECT_EQ(fp[2][2], p[2][2]);
  }
  // Each lens breaks one rule: zero focal length, negative aperture, an empty depth range, or NaN.
  // The result must be a default Matrix4, so no infinity or NaN reaches later products.
  const CameraOp::Lens broken[] = {{0.0, 24.576, 0.1, 100.0},
                                   {50.0, -1.0, 0.1, 100.0},
                                   {50.0, 24.576, 5.0, 5.0},
                                   {NAN, 24.576, 0.1, 100.0}};
  for (const auto& lens : broken) EXPECT_EQ(CameraOp::projectionOf(lens), Matrix4());
}

class CameraProjection : public MediaTest {};

TEST_F(CameraProjection, HostConventionsAgreeWithMvpAndOpenCv) {
  test::Rng rng(31);
  const Format format(1280, 720);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    ndk::testing::TestCamera cam;
    cam.focalMm = rng.uniform(18.0, 120.0);
    cam.hapertureMm = 36.0;
    const glm::vec3 eye = rng.uniformVec3(-3.0f, 3.0f);
    // lookAt maps world to camera, so its inverse places the camera in the world. The eye's z lies
    // between 7 and 13 and the test points stay within 1.5 of the origin on each axis, so they are
    // in front of the camera and w stays well away from zero.
    cam.world =
        glm::inverse(glm::lookAt(eye + glm::vec3(0, 0, 10), glm::vec3(0), glm::vec3(0, 1, 0)));
    auto node = host.cameraSource([cam](double) { return cam; });
    auto* op = dynamic_cast<CameraOp*>(node->uiOp());
    op->validate(true);
    ASSERT_NEAR(op->focalLengthMm(), cam.focalMm, 1e-9);

    Matrix4 toFormat;
    CameraOp::to_format(toFormat, &format);
    const Matrix4 view = op->matrix().inverse();
    const Matrix4 full = toFormat * op->projection() * view;
    // OpenCV's focal length from the host's matrices (float), so the two
    // sides describe the same camera.
    const double fpxHost = double(toFormat[0][0]) * double(op->projection()[0][0]);

    cn::scene::Mvp mvp;
    mvp.view = glm::inverse(cam.world);
    mvp.inverseView = cam.world;
    EXPECT_NEAR(fpxHost, cam.focalMm / cam.hapertureMm * format.width(), 1e-3);
    // The pixel mapping is folded into the projection, so math::transform gives pixels that can be
    // compared directly, with no viewport step after it.
    mvp.projection = toFormat.toGlm() * op->projection().toGlm();

    const cv::Matx33d k(fpxHost, 0, format.width() / 2.0, 0, fpxHost, format.height() / 2.0, 0, 0,
                        1);
    for (int i = 0; i < 10; ++i) {
      const glm::vec3 p = rng.uniformVec3(-1.5f, 1.5f);
      // The host's matrices, multiplied out in double.
      const glm::dvec4 clip = glm::dmat4(toFormat.toGlm()) * glm::dmat4(op->projection().toGlm()) *
                              glm::dmat4(view.toGlm()) * glm::dvec4(p, 1.0);
      const glm::dvec2 ours(clip.x / clip.w, clip.y / clip.w);
      const glm::vec4 clipF = full.toGlm() * glm::vec4(p, 1.0f);
      EXPECT_NEAR(ours.x, clipF.x / clipF.w, 3e-4);

      // Mvp's path runs in single precision: agreement to two units in the
      // last place of the pixel value (1.2e-4 px at 1000 px).
      const glm::vec3 viaMvp = math::transform(math::transform(p, mvp.view), mvp.projection);
      // ilogb gives the exponent of the leading bit, and a float keeps 23 bits below it. At 1000
      // the exponent is 9, so the result is 2 * 2^-14, about 1.2e-4. The inner max keeps ilogb
      // away from zero; the outer one at the call makes 1e-4 the smallest tolerance.
      const auto ulps2 = [](double v) {
        return 2.0 * std::ldexp(1.0, std::ilogb(std::max(1.0, std::abs(v))) - 23);
      };
      EXPECT_NEAR(ours.x, viaMvp.x, std::max(1e-4, ulps2(ours.x)));
      EXPECT_NEAR(ours.y, viaMvp.y, std::max(1e-4, ulps2(ours.y)));

      // OpenCV's camera looks down +z with y down; rows count from the top.
      const glm::dvec4 pc = glm::dmat4(mvp.view) * glm::dvec4(p, 1.0);
      std::vector<cv::Point3d> object{{pc.x, -pc.y, -pc.z}};
      std::vector<cv::Point2d> image;
      cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, cv::noArray(), image);
      EXPECT_NEAR(ours.x, image[0].x, 1e-4);
      // Both systems put the principal point at height / 2, so the flip is a plain 720 - y with no
      // extra 1: OpenCV's row 100 is 620 here.
      EXPECT_NEAR(ours.y, format.height() - image[0].y, 1e-4);
    }
    host.deleteNode(node);
  }
}

// A calibrated camera (fx != fy, principal point off the centre) set up
// through pinholeCamera reprojects as OpenCV does, over formats with
// square pixels, with the pixel aspect fy / fx, and with an offset box;
// host rows count up from the bottom: row y is OpenCV's row H - 1 - y.
TEST_F(CameraProjection, PinholeCameraWindowAndPixelAspectMatchOpenCv) {
  struct Case {
    const char* name;
    Format format;
  };
  const double fx = 547.7367575, fy = 542.0744058, u0 = 338.7036994, v0 = 234.5083345;
  Format offset;
  // This box is also 640 x 480, so the same intrinsics fit it and only the corner and the pixel
  // aspect differ.
  offset.set(100, 50, 740, 530);
  offset.pixel_aspect(2.0);
  const Case cases[] = {
      {"square pixels: the window's vertical scale", Format(640, 480)},
      {"pixel aspect fy / fx: a square lens", Format(640, 480, fy / fx)},
      {"offset box, pixel aspect 2", offset},
  };
  test::Rng rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double h = c.format.height();
    // Host pixels: x as OpenCV's, y up from the box's bottom row.
    const double cx = c.format.x() + u0, cy = c.format.y() + (h - 1.0 - v0);
    const ndk::testing::TestCamera cam = ndk::testing::pinholeCamera(fx, fy, cx, cy, c.format);
    auto node = host.cameraSource([cam](double) { return cam; });
    auto* op = dynamic_cast<CameraOp*>(node->uiOp());
    op->validate(true);
    Matrix4 toFormat;
    CameraOp::to_format(toFormat, &c.format);
    // The points below are made in camera space, so no view matrix takes part.
    const glm::dmat4 full = glm::dmat4(toFormat.toGlm()) * glm::dmat4(op->projection().toGlm());
    const cv::Matx33d k(fx, 0, u0, 0, fy, v0, 0, 0, 1);
    for (int i = 0; i < 20; ++i) {
      // The depth stays between 0.3 and 2, so w cannot reach zero. Some points fall outside the
      // picture, as x = 0.3 at depth 0.3 lands 547.7 pixels right of u0; the formula must hold
      // there too.
      const glm::dvec3 p(rng.uniform(-0.3, 0.3), rng.uniform(-0.2, 0.2), -rng.uniform(0.3, 2.0));
      const glm::dvec4 clip = full * glm::dvec4(p, 1.0);
      std::vector<cv::Point3d> object{{p.x, -p.y, -p.z}};
      std::vector<cv::Point2d> image;
      cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, cv::noArray(), image);
      EXPECT_NEAR(clip.x / clip.w, c.format.x() + image[0].x, 0.01);
      EXPECT_NEAR(clip.y / clip.w, c.format.y() + (h - 1.0 - image[0].y), 0.01);
    }
    host.deleteNode(node);
  }
  EXPECT_THROW(ndk::testing::pinholeCamera(0.0, fy, 1, 1, Format(640, 480)), std::invalid_argument);
  EXPECT_THROW(ndk::testing::pinholeCamera(fx, NAN, 1, 1, Format(640, 480)), std::invalid_argument);
}

TEST(Camera, BrokenLensWindowGivesTheIdentity) {
  CameraOp::Lens lens;
  lens.winScaleY = 0.0;
  EXPECT_EQ(CameraOp::projectionOf(lens), Matrix4());
  // The scale is restored first, so the second result depends on the infinite translation alone.
  lens.winScaleY = 1.0;
  lens.winTranslateX = INFINITY;
  EXPECT_EQ(CameraOp::projectionOf(lens), Matrix4());
}

TEST(Camera, DefaultCameraIsOneProcessCamera) {
  CameraOp* c = CameraOp::default_camera();
  EXPECT_EQ(c, CameraOp::default_camera());
  c->validate(true);
  EXPECT_EQ(c->focalLengthMm(), 50.0);
  EXPECT_EQ(c->hapertureMm(), 24.576);
  EXPECT_EQ(c->matrix(), Matrix4());
}

}  // namespace
}  // namespace ndktest
