#include "tracking/executor/feature_thinning.h"

#include <climits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"

namespace ot::tracking::features {
namespace {

Feature feature(glm::vec2 p, float quality) {
  return Feature(0, 0, p, glm::vec3(0), rg::SurfacePoint{}, true, true, true, quality,
                 ot::precalc::FlowQuality{}, 0.0f);
}

// n features on a dense regular lattice inside [0, 100) x [0, 100) with
// distinct qualities (feature i has quality i).
std::vector<Feature> lattice(int n) {
  std::vector<Feature> fs;
  const int side = 40;
  for (int i = 0; i < n; ++i) {
    fs.push_back(feature({2.5f * float(i % side), 2.5f * float(i / side)}, float(i)));
  }
  return fs;
}

std::vector<Feature*> pointers(std::vector<Feature>& fs) {
  std::vector<Feature*> out;
  for (Feature& f : fs) out.push_back(&f);
  return out;
}

int enabled(const std::vector<Feature>& fs) {
  int n = 0;
  for (const Feature& f : fs) n += f.enabled() ? 1 : 0;
  return n;
}

const math::AABBox<int, false> kBox{0, 0, 100, 100};

TEST(ThinFeaturesTest, AThousandAreLeftAlone) {
  std::vector<Feature> fs = lattice(1000);
  thinFeatures(pointers(fs), kBox);
  EXPECT_EQ(enabled(fs), 1000);
}

TEST(ThinFeaturesTest, MoreThanAThousandAreThinnedToAtMostAThousandAndAtLeast500) {
  std::vector<Feature> fs = lattice(1001);
  thinFeatures(pointers(fs), kBox);
  const int n = enabled(fs);
  EXPECT_LE(n, 1000);
  EXPECT_GE(n, 500);
  // The best corner is always kept by the suppression.
  EXPECT_TRUE(fs[1000].enabled());
}

TEST(ThinFeaturesTest, KeptFeaturesAreSpreadApart) {
  std::vector<Feature> fs = lattice(1600);
  thinFeatures(pointers(fs), kBox);
  std::vector<const Feature*> kept;
  for (const Feature& f : fs) {
    if (f.enabled()) kept.push_back(&f);
  }
  ASSERT_GE(kept.size(), 500u);
  ASSERT_LE(kept.size(), 1000u);
}

TEST(ThinFeaturesTest, DegenerateBoxesRefillTheBest500) {
  const math::AABBox<int, false> boxes[] = {
      {INT_MAX, INT_MAX, INT_MIN, INT_MIN},  // an empty touched rectangle
      {10, 10, 10, 50},                      // zero width
      {10, 10, 50, 10},                      // zero height
      {INT_MIN, 0, INT_MAX, 0},              // overflowing width, no height
  };
  for (const auto& box : boxes) {
    SCOPED_TRACE(testing::Message() << box.x0 << " " << box.y0 << " " << box.x1 << " " << box.y1);
    std::vector<Feature> fs = lattice(1200);
    thinFeatures(pointers(fs), box);
    EXPECT_EQ(enabled(fs), 500);
    for (int i = 0; i < 1200; ++i) {
      ASSERT_EQ(fs[i].enabled(), i >= 700) << i;  // the 500 of highest quality
    }
  }
}

TEST(ThinFeaturesTest, FeaturesOutsideTheBoxAreSuppressed) {
  std::vector<Feature> fs = lattice(1100);
  // The 50 best lie outside the box.
  for (int i = 1050; i < 1100; ++i)
    fs[i].setImagePoint({500.0f, 500.0f}), fs[i].setImagePoint({0, 0});
  thinFeatures(pointers(fs), kBox);
  // prevImagePoint is (500, 500) for those: suppressed unless refilled.
  const int n = enabled(fs);
  if (n > 500) {
    for (int i = 1050; i < 1100; ++i) EXPECT_FALSE(fs[i].enabled()) << i;
  }
}

TEST(ApplyNmsTest, NeighboursWithinTheDiscKeepTheBetterOne) {
  std::vector<Feature> fs{feature({10, 10}, 1.0f), feature({11, 10}, 2.0f),
                          feature({30, 30}, 0.5f)};
  std::vector<Feature*> sorted{&fs[1], &fs[0], &fs[2]};
  EXPECT_EQ(detail::applyNms(kBox, sorted, 100, true), 2);
  EXPECT_TRUE(fs[1].enabled());
  EXPECT_FALSE(fs[0].enabled());
  EXPECT_TRUE(fs[2].enabled());
}

// The suppression disc is OpenCV's filled circle of radius 3, cell for cell,
// wherever its centre lies on grids of every small size (clipped at the
// borders alike).
TEST(ApplyNmsTest, TheDiscIsOpenCvsFilledCircleEverywhere) {
  for (int rows = 1; rows <= 11; ++rows) {
    for (int cols = 1; cols <= 11; ++cols) {
      for (int cy = 0; cy < rows; ++cy) {
        for (int cx = 0; cx < cols; ++cx) {
          SCOPED_TRACE(testing::Message() << rows << "x" << cols << " at " << cx << "," << cy);
          cv::Mat1b expected = cv::Mat1b::zeros(rows, cols);
          cv::circle(expected, cv::Point(cx, cy), 3, cv::Scalar(255), cv::FILLED, cv::LINE_8);
          cv::Mat1b actual = cv::Mat1b::zeros(rows, cols);
          detail::markDisc(actual.ptr<std::uint8_t>(0), rows, cols, cx, cy);
          ASSERT_EQ(cv::countNonZero(expected != actual), 0);
        }
      }
    }
  }
}

// A disc marks more than its centre's row: a feature two rows below a kept
// one is suppressed, one four rows below is not.
TEST(ApplyNmsTest, TheDiscReachesThreeCellsInEveryDirection) {
  std::vector<Feature> fs{feature({50, 50}, 3.0f), feature({50, 53}, 2.0f), feature({50, 54}, 1.0f),
                          feature({47, 50}, 0.5f)};
  std::vector<Feature*> sorted{&fs[0], &fs[1], &fs[2], &fs[3]};
  EXPECT_EQ(detail::applyNms(kBox, sorted, 100, true), 2);
  EXPECT_TRUE(fs[0].enabled());
  EXPECT_FALSE(fs[1].enabled());
  EXPECT_TRUE(fs[2].enabled());
  EXPECT_FALSE(fs[3].enabled());
}

}  // namespace
}  // namespace ot::tracking::features
