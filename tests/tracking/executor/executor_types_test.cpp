/*
 * Pins the executor's numeric defaults and its exception type: thresholds per image size, the
 * coefficient-to-weight mapping, and the message text.
 */
#include "tracking/executor/executor_types.h"

#include <gtest/gtest.h>

namespace ot::tracking {
namespace {

TEST(ExecutionParamsTest, ThresholdsFollowTheImageSize) {
  struct Row {
    std::uint64_t width, height;
    float maxPnPErr, maxFilterErr;
  };
  // Both limits bottom out at 2 and 7, shared by 640x480 and 1x1; the filter limit is 3.5 times
  // the PnP one: 4.55368 * 3.5 = 15.93788.
  const Row rows[] = {
      {1920, 1080, 4.55368f, 15.93788f},
      {640, 480, 2.0f, 7.0f},
      {1, 1, 2.0f, 7.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.width << "x" << r.height);
    const details::ExecutionParams p(r.width, r.height);
    EXPECT_NEAR(p.maxPnPErr, r.maxPnPErr, 1e-4f);
    EXPECT_NEAR(p.maxFilterErr, r.maxFilterErr, 1e-4f);
    EXPECT_FLOAT_EQ(p.flowQualityQuantile, 0.01f);
    EXPECT_EQ(p.ransacIterations, 500);
    EXPECT_DOUBLE_EQ(p.minInliersRatio, 0.6);
    EXPECT_TRUE(p.filterByError);
  }
}

TEST(SmoothingWeightTest, CoefficientsMapToPowersOfTenMinusOne) {
  struct Row {
    float c, weight;
  };
  // Each weight is 10^(8c) - 1, so c = 0.25 gives 10^2 - 1 = 99.
  const Row rows[] = {{0.0f, 0.0f}, {0.25f, 99.0f}, {0.5f, 9999.0f}, {1.0f, 99999999.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.c);
    // The absolute 1e-3 keeps a tolerance at weight 0, where the relative part vanishes.
    EXPECT_NEAR(smoothingWeight(r.c), r.weight, r.weight * 1e-5f + 1e-3f);
  }
}

TEST(ExecutionExceptionTest, CarriesItsMessage) {
  const details::ExecutionException e("frame 3 failed");
  EXPECT_STREQ(e.what(), "frame 3 failed");
  // Code catching the base type must read the same text.
  const utils::BaseException& base = e;
  EXPECT_STREQ(base.what(), "frame 3 failed");
}

}  // namespace
}  // namespace ot::tracking
