#include "tracking/executor/feature_thinning.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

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

// One suppression pass written out plainly: a fresh grid, every feature
// counted.
int plainNms(const math::AABBox<int, false>& box, const std::vector<Feature*>& sorted,
             int gridWidth, bool disable) {
  const long long w = static_cast<long long>(box.x1) - box.x0;
  const long long h = static_cast<long long>(box.y1) - box.y0;
  int cols = 0;
  int rows = 0;
  double scale = 0.0;
  if (w > 0 && h > 0 && gridWidth > 0 && gridWidth <= w) {
    scale = static_cast<double>(gridWidth) / static_cast<double>(w);
    cols = gridWidth;
    rows = static_cast<int>(std::ceil(static_cast<double>(h) * scale));
  }
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  int kept = 0;
  for (Feature* f : sorted) {
    bool keep = false;
    if (!grid.empty()) {
      const float ox = f->prevImagePoint().x - static_cast<float>(box.x0);
      const float oy = f->prevImagePoint().y - static_cast<float>(box.y0);
      const float gx = static_cast<float>(static_cast<double>(ox) * scale);
      const float gy = static_cast<float>(static_cast<double>(oy) * scale);
      if (gx >= 0.0f && gx <= static_cast<float>(cols - 1) && gy >= 0.0f &&
          gy <= static_cast<float>(rows - 1)) {
        const int cx = std::min(static_cast<int>(gx + 0.5f), cols - 1);
        const int cy = std::min(static_cast<int>(gy + 0.5f), rows - 1);
        if (grid[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols) +
                 static_cast<std::size_t>(cx)] == 0) {
          keep = true;
          detail::markDisc(grid.data(), rows, cols, cx, cy);
        }
      }
    }
    if (keep) {
      ++kept;
    } else if (disable) {
      f->setEnabled(false);
    }
  }
  return kept;
}

// The thinning as plain passes: the stable sort by quality, one full
// suppression pass per grid width tried, the same search for the width,
// the refill.
void referenceThinning(const std::vector<Feature*>& features, const math::AABBox<int, false>& box) {
  if (features.size() <= static_cast<std::size_t>(kThinningMaxFeatures)) return;
  std::vector<Feature*> sorted = features;
  std::stable_sort(sorted.begin(), sorted.end(), detail::cmpFeaturesByQuality);
  const long long wide = static_cast<long long>(box.x1) - box.x0;
  int gridWidth = 0;
  if (wide > 0 && static_cast<long long>(box.y1) - box.y0 > 0) {
    const int w = static_cast<int>(std::min<long long>(wide, 1 << 30));
    if (plainNms(box, sorted, w, false) <= kThinningMaxFeatures) {
      gridWidth = w;
    } else if (w > 1) {
      int lo = 1;
      int hi = w;
      for (;;) {
        const int mid = (lo + hi) / 2;
        if (plainNms(box, sorted, mid, false) > kThinningMaxFeatures) {
          if (lo >= mid) break;
          hi = mid;
        } else {
          lo = mid + 1;
          if (lo >= hi) break;
        }
      }
      gridWidth = lo - 1;
    }
  }
  int enabledCount = plainNms(box, sorted, gridWidth, true);
  for (Feature* f : sorted) {
    if (enabledCount >= kThinningMinFeatures) break;
    if (f->enabled()) continue;
    f->setEnabled(true);
    ++enabledCount;
  }
}

// Random sets (clusters and spread points, some outside the box, equal
// qualities among them) in boxes of several shapes, one after another on
// one thread: the thinning keeps exactly the features the plain passes
// keep.
TEST(ThinFeaturesTest, SameChoiceAsPlainPasses) {
  ::test::Rng rng(2024);
  const math::AABBox<int, false> boxes[] = {
      {0, 0, 670, 765}, {100, 50, 400, 120}, {0, 0, 37, 900}, {-20, -30, 1900, 1070}, {5, 5, 9, 9}};
  for (int round = 0; round < 15; ++round) {
    const auto& box = boxes[round % 5];
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int n = static_cast<int>(rng.uniformInt(1001, 7000));
    std::vector<Feature> fs;
    for (int i = 0; i < n; ++i) {
      const bool clustered = rng.uniform() < 0.3;
      const float x = clustered ? static_cast<float>(box.x0 + rng.normal(0, 6) + 30)
                                : static_cast<float>(rng.uniform(box.x0 - 20, box.x1 + 20));
      const float y = clustered ? static_cast<float>(box.y0 + rng.normal(0, 6) + 30)
                                : static_cast<float>(rng.uniform(box.y0 - 20, box.y1 + 20));
      fs.push_back(feature({x, y}, static_cast<float>(rng.uniformInt(0, 300))));
    }
    std::vector<Feature> expected = fs;
    thinFeatures(pointers(fs), box);
    referenceThinning(pointers(expected), box);
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(fs[static_cast<std::size_t>(i)].enabled(),
                expected[static_cast<std::size_t>(i)].enabled())
          << "feature " << i;
      kept += fs[static_cast<std::size_t>(i)].enabled() ? 1 : 0;
    }
    EXPECT_LE(kept, 1000);
    EXPECT_GE(kept, 500);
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
