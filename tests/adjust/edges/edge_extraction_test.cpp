#include "adjust/edges/edge_extraction.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/support/scenes.h"

namespace edges::details {
namespace {

// One quad of half-size 0.8 at depth 100 turned by `degrees` about the
// vertical axis, seen by a long lens (5000 px): rays are almost parallel, so
// the turn is the angle between its normal and the direction to the camera.
struct QuadScene {
  rg::Geo geo;
  Mesh mesh;
  cn::scene::Mvp mvp;
  cv::Mat_<float> image;
  cv::Mat_<unsigned char> mask;
};

QuadScene quadScene(float degrees) {
  QuadScene s;
  const std::vector<glm::vec3> corners = {
      {-0.8f, -0.8f, 0}, {0.8f, -0.8f, 0}, {0.8f, 0.8f, 0}, {-0.8f, 0.8f, 0}};
  rg::MeshBuilder b;
  for (const auto& c : corners) b.addPoint(c);
  b.addFace({0, 1, 2, 3});
  s.geo.addMesh(b.mesh());
  s.mesh = test::handMesh(corners, {{0, 1, 2, 3}});
  s.mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -100)) *
                glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(0, 1, 0));
  s.mvp.projection = test::pixelProjection(5000.0f, 50.0f, 50.0f, 1.0f, 1000.0f);
  // Dark left of column 50, bright from it on: a vertical step edge.
  s.image = cv::Mat_<float>(100, 100, 0.2f);
  s.image.colRange(50, 100).setTo(0.8f);
  // Only rows 40 to 60 may be used: an edge chain of 21 pixels.
  s.mask = cv::Mat_<unsigned char>(100, 100, static_cast<unsigned char>(255));
  s.mask.rowRange(40, 61).setTo(0);
  return s;
}

TEST(EdgeExtraction, StraightChainOf21PixelsGivesPointsEveryFivePixels) {
  const QuadScene s = quadScene(0.0f);
  const auto points = unprojectEdges(s.image, s.mask, s.geo, rg::FaceIdSet(), s.mesh, s.mvp, 0.2);
  ASSERT_EQ(points.size(), 5u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    // Row 40 + 5 i, centre at +0.5: y = (row + 0.5 - 50) / 50.
    EXPECT_NEAR(points[i].position.y, (40.0f + 5.0f * i + 0.5f - 50.0f) / 50.0f, 1e-4f);
    EXPECT_NEAR(points[i].position.x, points[0].position.x, 1e-6f);
    EXPECT_NEAR(points[i].position.z, 0.0f, 1e-4f);
    EXPECT_NEAR(points[i].normal.z, 1.0f, 1e-6f);
    // Along +x (towards the bright side), as long as the mean side of the
    // representative triangle: (1.6 + 1.6 + 1.6 sqrt 2) / 3.
    EXPECT_GT(points[i].gradientDirection.x, 0.0f);
    EXPECT_NEAR(glm::length(points[i].gradientDirection), (3.2f + 1.6f * std::sqrt(2.0f)) / 3.0f,
                1e-4f);
  }
}

TEST(EdgeExtraction, SurfaceTurnedAwayGivesNoPoint) {
  const struct {
    float degrees;
    bool expectPoints;
  } cases[] = {{69.0f, true}, {71.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    const QuadScene s = quadScene(c.degrees);
    const auto points = unprojectEdges(s.image, s.mask, s.geo, rg::FaceIdSet(), s.mesh, s.mvp, 0.2);
    EXPECT_EQ(!points.empty(), c.expectPoints);
  }
}

TEST(EdgeExtraction, NoEdgesIgnoredFacesAndBadMasks) {
  const QuadScene s = quadScene(0.0f);
  const cv::Mat_<float> flat(100, 100, 0.5f);
  EXPECT_TRUE(unprojectEdges(flat, s.mask, s.geo, rg::FaceIdSet(), s.mesh, s.mvp, 0.2).empty());
  rg::FaceIdSet ignored;
  ignored.add(0);
  EXPECT_TRUE(unprojectEdges(s.image, s.mask, s.geo, ignored, s.mesh, s.mvp, 0.2).empty());
  const cv::Mat_<unsigned char> wrong(50, 100, static_cast<unsigned char>(0));
  EXPECT_THROW(unprojectEdges(s.image, wrong, s.geo, rg::FaceIdSet(), s.mesh, s.mvp, 0.2),
               EdgeInputError);
}

TEST(KeyFrameData, BuildsPointsAndEnergies) {
  const QuadScene s = quadScene(0.0f);
  const KeyFrameData data =
      buildKeyFrameData(s.image, s.mask, s.mesh, s.geo, rg::FaceIdSet(), s.mvp, 0.2);
  EXPECT_EQ(data.edgePoints.size(), 5u);
  // A lone quad has no contour edge of its own: no mesh sample, no score.
  EXPECT_TRUE(std::isnan(data.lvl0Energy));
  EXPECT_TRUE(std::isnan(data.lvl2Energy));
}

}  // namespace
}  // namespace edges::details
