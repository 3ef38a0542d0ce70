#include "adjust/edges/edge_responses.h"

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/mesh.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/support/scenes.h"

namespace edges {
namespace {

struct Line {
  double x, y;
  std::string axis, type;
};

std::vector<Line> parse(const std::string& text, std::string& header) {
  std::istringstream in(text);
  std::getline(in, header);
  std::vector<Line> lines;
  std::string row;
  while (std::getline(in, row)) {
    std::istringstream r(row);
    Line l;
    std::string x, y;
    r >> x >> y >> l.axis >> l.type;
    l.x = std::stod(x);
    l.y = y == "nan" ? std::nan("") : std::stod(y);
    lines.push_back(l);
  }
  return lines;
}

struct SliceScene {
  details::Mesh mesh;
  cn::scene::Mvp mvp;
  cv::Mat_<float> image;
};

// A ridge across the middle of a 100 x 100 image with a horizontal step
// edge under it.
SliceScene sliceScene() {
  SliceScene s;
  s.mesh = test::handMesh({{-0.2f, 0, -5}, {0.2f, 0, -5}, {0, 1, -5}, {0, 1, -6}},
                          {{0, 1, 2}, {1, 0, 3}});
  s.mvp.projection = test::pixelProjection(500.0f, 50.0f, 50.0f);
  s.image = cv::Mat_<float>(100, 100, 0.0f);
  s.image.rowRange(50, 100).setTo(1.0f);
  return s;
}

TEST(ObjectiveSlices, LayoutAndCentreLines) {
  const SliceScene s = sliceScene();
  std::ostringstream out;
  serializeSlicesCsv(out, s.mesh, s.mvp, s.image, {}, {}, false, nullptr, 1000);
  std::string header;
  const auto lines = parse(out.str(), header);
  EXPECT_EQ(header, "X Y Axis Type");
  ASSERT_EQ(lines.size(), 18018u);
  const char* types[] = {"KF", "Mesh", "Sum"};
  const char* axes[] = {"Rx", "Ry", "Rz", "Tx", "Ty", "Tz"};
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(types[t]);
    const double centre = lines[t * 6006 + 500].y;
    for (int a = 0; a < 6; ++a) {
      SCOPED_TRACE(axes[a]);
      const std::size_t base = static_cast<std::size_t>(t * 6006 + a * 1001);
      EXPECT_EQ(lines[base].axis, axes[a]);
      EXPECT_EQ(lines[base].type, types[t]);
      EXPECT_EQ(lines[base + 500].y, centre);
      EXPECT_LT(lines[base].x, lines[base + 1000].x);
    }
    if (t == 0)
      EXPECT_EQ(centre, 0.0);
    else
      EXPECT_GT(centre, 50.0);
  }
  // Without keyframes every KF line is 0 and Sum equals Mesh where a mesh
  // sample counts.
  for (std::size_t i = 0; i < 6006; ++i) {
    EXPECT_EQ(lines[i].y, 0.0);
    if (lines[6006 + i].y != 0.0) EXPECT_DOUBLE_EQ(lines[12012 + i].y, lines[6006 + i].y);
  }
  // The Tz slice spans twice the translation limit around the start's 0:
  // the mesh's box is 0.4 x 1 x 1, T = 0.08, so Tz runs over +-0.16.
  EXPECT_NEAR(lines[5 * 1001].x, -0.16, 1e-6);
  EXPECT_NEAR(lines[5 * 1001 + 1000].x, 0.16, 1e-6);
  EXPECT_NEAR(lines[3 * 1001].x, -0.08, 1e-6);
  EXPECT_NEAR(lines[0].x, -M_PI / 6, 1e-6);
}

TEST(ObjectiveSlices, OneStepGivesTwoLinesPerAxisAndBadStepsAreRefused) {
  const SliceScene s = sliceScene();
  std::ostringstream out;
  serializeSlicesCsv(out, s.mesh, s.mvp, s.image, {}, {}, false, nullptr, 1);
  std::string header;
  EXPECT_EQ(parse(out.str(), header).size(), 36u);
  for (const int steps : {0, -5}) {
    std::ostringstream bad;
    EXPECT_THROW(serializeSlicesCsv(bad, s.mesh, s.mvp, s.image, {}, {}, false, nullptr, steps),
                 EdgeInputError);
    EXPECT_TRUE(bad.str().empty());
  }
}

TEST(ObjectiveSlices, BlurWorksOnACopy) {
  const SliceScene s = sliceScene();
  const cv::Mat_<float> before = s.image.clone();
  std::ostringstream plain, blurred;
  serializeSlicesCsv(plain, s.mesh, s.mvp, s.image, {}, {}, false, nullptr, 10);
  serializeSlicesCsv(blurred, s.mesh, s.mvp, s.image, {}, {}, true, nullptr, 10);
  EXPECT_EQ(cv::norm(before, s.image, cv::NORM_INF), 0.0);
  EXPECT_NE(plain.str(), blurred.str());
}

TEST(EdgeResponses, BothListsAtThePose) {
  const SliceScene s = sliceScene();
  KeyFrameData kf;
  kf.edgePoints.push_back({{0, 0.05f, -5}, {0, 0, 1}, {0, 1, 0}});
  kf.edgePoints.push_back({{0, 0.05f, -5}, {0, 0, -1}, {0, 1, 0}});  // faces away
  const EdgeResponses none = calcEdgeResponses(s.mesh, s.mvp, s.image, {}, {});
  EXPECT_EQ(none.meshBased.size(), 8u);
  EXPECT_TRUE(none.kfBased.empty());
  const EdgeResponses with = calcEdgeResponses(s.mesh, s.mvp, s.image, {}, {kf});
  ASSERT_EQ(with.kfBased.size(), 1u);
  EXPECT_NEAR(with.kfBased[0].direction.x, 1.0f, 1e-6f);  // gradientDirection x normal
  for (const auto& r : with.meshBased) EXPECT_GE(r.response, 0.0);
  const cv::Mat_<unsigned char> wrong(10, 10, static_cast<unsigned char>(0));
  EXPECT_THROW(calcEdgeResponses(s.mesh, s.mvp, s.image, wrong, {}), EdgeInputError);
}

// The score that ranks two poses of one frame: the mean of the mesh
// responses at the pose, the keyframe points only once 100 of them count;
// highest where the projected edge lies on the image's step.
TEST(EdgeScore, MeanMeshResponseHighestOnTheEdge) {
  const SliceScene s = sliceScene();
  const double atEdge = edgeScore(s.mesh, s.mvp, s.image, {}, {});
  const EdgeResponses responses = calcEdgeResponses(s.mesh, s.mvp, s.image, {}, {});
  ASSERT_FALSE(responses.meshBased.empty());
  double mean = 0.0;
  for (const auto& r : responses.meshBased) mean += r.response;
  mean /= double(responses.meshBased.size());
  EXPECT_NEAR(atEdge, mean, 1e-9);
  for (const float dy : {-0.02f, 0.02f}) {  // 2 px off the step at depth 5
    SCOPED_TRACE(dy);
    cn::scene::Mvp moved = s.mvp;
    moved.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, dy, 0.0f));
    EXPECT_GT(atEdge, edgeScore(s.mesh, moved, s.image, {}, {}) + 0.1 * atEdge);
  }
  // One keyframe point is too few to count.
  KeyFrameData kf;
  kf.edgePoints.push_back({{0, 0.05f, -5}, {0, 0, 1}, {0, 1, 0}});
  EXPECT_EQ(edgeScore(s.mesh, s.mvp, s.image, {}, {kf}), atEdge);
  const cv::Mat_<unsigned char> wrong(10, 10, static_cast<unsigned char>(0));
  EXPECT_THROW(edgeScore(s.mesh, s.mvp, s.image, wrong, {}), EdgeInputError);
}

}  // namespace
}  // namespace edges
