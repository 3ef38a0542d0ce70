// The sources of a user's session over ViSP's cube: the read of the frames
// (row 0 at the bottom), the mesh and the calibrated camera, whose host
// matrices put the cube where OpenCV's projection of the files does.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "core/math/geometry_math.h"
#include "ndk/GeoOp.h"
#include "ndk/Geometry.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tools/session/sources.h"
#include "tools/track/camera_readers.h"
#include "tools/track/mesh_readers.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::TestHost;

// Ends in a slash because file names are appended to it with plain string concatenation.
const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

// Tests on this fixture read the installed cube files. One missing start pose file stands for the
// whole data set, and a skip in SetUp keeps the test body from running.
class CubeSources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kMbt + "cube.0.pos")) GTEST_SKIP() << "visp-images-data is not installed";
  }
};

TEST_F(CubeSources, CameraReprojectsTheCubeAsOpenCvDoes) {
  const ot::track::Intrinsics k = ot::track::readVispCameraXml(kMbt + "cube.xml");
  // The two focal lengths must differ, or a camera that used one of them for both axes would still
  // pass.
  ASSERT_NE(k.fx, k.fy);
  const ot::track::PolyMesh mesh = ot::track::readCao(kMbt + "cube.cao");
  const int width = 640, height = 480;
  TestHost host;
  const auto camera = ot::session::calibratedCamera(k, width, height);
  const auto cam = host.cameraSource([camera](double) { return camera; });
  auto* op = dynamic_cast<DD::Image::CameraOp*>(cam->uiOp());
  ASSERT_NE(op, nullptr);
  // The op computes its matrices in validate, so this comes before projection() and matrix() are
  // read.
  op->validate(true);
  DD::Image::Matrix4 toFormat;
  const DD::Image::Format format(width, height);
  DD::Image::CameraOp::to_format(toFormat, &format);
  // Two steps in one matrix: the op's projection takes camera space to clip space, then to_format
  // scales that to pixels of the 640 by 480 format.
  const glm::dmat4 projection = glm::dmat4(toFormat.toGlm()) * glm::dmat4(op->projection().toGlm());
  // The op's matrix places the camera in the world; its inverse takes world points into the
  // camera.
  const glm::dmat4 view = glm::inverse(glm::dmat4(op->matrix().toGlm()));
  const cv::Matx33d kcv(k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);

  // The start pose and two turned away from it: every corner of the cube.
  ot::track::Pose poses[3] = {ot::track::readPos(kMbt + "cube.0.pos"), {}, {}};
  poses[1] = poses[0];
  // Adds to the components of the rotation vector, which is not a composition of two turns. That
  // is enough here, as both projections get the same resulting pose.
  poses[1].rotation += glm::dvec3(0.2, -0.1, 0.3);
  poses[2] = poses[0];
  poses[2].translation += glm::dvec3(0.03, -0.02, 0.1);
  for (const ot::track::Pose& pose : poses) {
    // The camera stays put and the pose moves the cube, so the pose goes into the model matrix
    // while view and projection serve all three poses.
    const auto [r, t] = ot::session::globalTransformOf(pose);
    const glm::dmat4 model = glm::dmat4(math::toMat4(r, t));
    std::vector<cv::Point3d> object;
    for (const glm::dvec3& p : mesh.points) object.emplace_back(p.x, p.y, p.z);
    std::vector<cv::Point2d> image;
    // OpenCV takes the pose's rotation as a Rodrigues vector, and noArray() means no lens
    // distortion, so only the pinhole part is compared.
    cv::projectPoints(object, cv::Vec3d(pose.rotation.x, pose.rotation.y, pose.rotation.z),
                      cv::Vec3d(pose.translation.x, pose.translation.y, pose.translation.z), kcv,
                      cv::noArray(), image);
    for (std::size_t i = 0; i < mesh.points.size(); ++i) {
      SCOPED_TRACE(i);
      const glm::dvec4 clip = projection * view * model * glm::dvec4(mesh.points[i], 1.0);
      EXPECT_NEAR(clip.x / clip.w, image[i].x, 0.01);
      // OpenCV counts y down from the top row, the host up from the bottom: at height 480, an
      // image y of 100 is expected at 379.
      EXPECT_NEAR(clip.y / clip.w, height - 1 - image[i].y, 0.01);
    }
  }
}

TEST_F(CubeSources, ImageRowsCountFromTheBottomAndGeometryKeepsTheMesh) {
  auto clip = std::make_shared<ot::session::ClipFrames>(kMbt + "cube/image%04d.pgm", 3, 5);
  EXPECT_EQ(clip->first(), 3);
  EXPECT_EQ(clip->last(), 5);
  TestHost host;
  const auto bg = host.imageSource(ot::session::clipImages(clip),
                                   DD::Image::Format(clip->width(), clip->height()), {3, 5});
  for (int f : {3, 5}) {
    SCOPED_TRACE(f);
    const cv::Mat file = cv::imread(kMbt + "cube/image000" + std::to_string(f) + ".pgm",
                                    cv::IMREAD_GRAYSCALE);
    const cv::Mat image = host.imageAt(bg, f);
    ASSERT_EQ(image.rows, file.rows);
    // File row r is looked up at rows - 1 - r, so the top row of the file is the last of the
    // host's. A grey byte must appear in all three colour channels divided by 255: 51 gives 0.2.
    for (int row : {0, 100, file.rows - 1})
      for (int col : {0, 321, file.cols - 1})
        for (int c = 0; c < 3; ++c)
          EXPECT_FLOAT_EQ(image.at<cv::Vec4f>(file.rows - 1 - row, col)[c],
                          file.at<unsigned char>(row, col) / 255.0f);
  }
  // Outside the clip: its nearest end frame.
  EXPECT_EQ(cv::norm(host.imageAt(bg, 9), host.imageAt(bg, 5), cv::NORM_INF), 0.0);
  EXPECT_THROW(ot::session::ClipFrames(kMbt + "cube/image%04d.pgm", 300, 301), ot::track::InputError);

  const ot::track::PolyMesh mesh = ot::track::readCao(kMbt + "cube.cao");
  const auto geometry = ot::session::meshGeometry(mesh);
  const auto geo = host.geometrySource([geometry](double) { return geometry; });
  DD::Image::GeometryList list = host.geometryAt(geo, 0);
  ASSERT_EQ(list.size(), 1u);
  // Must hold before the loop below, which indexes mesh.points by the host's point count.
  ASSERT_EQ(list.object(0).points(), mesh.points.size());
  const DD::Image::PointList& points = *list.object(0).point_list();
  // The host's points are floats, so the mesh's doubles are narrowed to float and widened again
  // before the exact comparison.
  for (unsigned i = 0; i < list.object(0).points(); ++i)
    EXPECT_EQ(glm::dvec3(points[i].x, points[i].y, points[i].z), glm::dvec3(glm::vec3(mesh.points[i])));
  // One primitive for each face: a quad split into two triangles would raise the count.
  EXPECT_EQ(list.object(0).primitives(), mesh.faces.size());
}

// A pattern is checked before any name is made of it: printf would read
// arguments that are not there, or spend seconds padding a field.
TEST(ClipFramesTest, MalformedPatternsAreRefusedNamingThem) {
  for (const char* pattern : {"x_%s%s%s%s.png", "x%2000000000d.png", "x%d_%d.png", "x%n.png"}) {
    SCOPED_TRACE(pattern);
    try {
      ot::session::ClipFrames(pattern, 0, 1);
      // Reached only when the constructor accepts the pattern. The failure is not fatal, so the
      // remaining patterns are still tried.
      ADD_FAILURE() << "taken";
    } catch (const ot::track::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("The frame pattern ") + pattern + " "),
                std::string::npos)
          << e.what();
    }
  }
}

// A sequence numbered from 1, asked for from 0 (as ViSP's are): the message
// says that later files exist and where they begin.
TEST(ClipFramesTest, MissingFirstFrameSaysWhereTheFilesBegin) {
  // The process id keeps test processes running at once out of each other's directory.
  const fs::path dir =
      fs::path(testing::TempDir()) / ("corvanta_sources_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int n = 1; n <= 3; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Image_%04d.pgm", n);
    // Each image is filled with its own frame number, so a pixel value tells which file was read.
    ASSERT_TRUE(cv::imwrite((dir / name).string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(n))));
  }
  const std::string pattern = (dir / "Image_%04d.pgm").string();
  const std::string first = (dir / "Image_0001.pgm").string();
  try {
    ot::session::ClipFrames(pattern, 0, 2);
    ADD_FAILURE() << "read";
  } catch (const ot::track::InputError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing frame " + (dir / "Image_0000.pgm").string() +
                                         "; later files exist, from " + first +
                                         " on: start the clip at frame 1.");
  }
  const ot::session::ClipFrames clip(pattern, 1, 3);
  EXPECT_EQ(clip.name(1), first);
  EXPECT_EQ(clip.grey(3).at<unsigned char>(0, 0), 3);
  // Frame 4 is missing.
  EXPECT_THROW(ot::session::ClipFrames(pattern, 2, 4), ot::track::InputError);
  fs::remove_all(dir);
}

}  // namespace
