/*
 * Checks that a feature remembers its previous image point and copies by value, then that the
 * feature lists of a frame load from an analysis archive in both directions. The loading test
 * writes a small archive, reads it back and compares the error for an absent pass with the
 * loader's own message.
 */
#include "tracking/executor/feature.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tracking/executor/executor_types.h"

namespace ot::tracking::features {
namespace {

Feature makeFeature(std::uint32_t id, glm::vec2 p) {
  return Feature(id, 7, p, glm::vec3(1, 2, 3), rg::SurfacePoint{}, true, false, false, 0.5f,
                 ot::precalc::FlowQuality{}, 0.25f);
}

// A new feature reports its starting point as the previous one; after that, each set moves the
// current point back by one step, so (1, 2) is gone after two sets.
TEST(FeatureTest, ImagePointMovesThroughThePreviousOne) {
  Feature f = makeFeature(3, {1, 2});
  EXPECT_EQ(f.prevImagePoint(), glm::vec2(1, 2));
  f.setImagePoint({3, 4});
  f.setImagePoint({5, 6});
  EXPECT_EQ(f.prevImagePoint(), glm::vec2(3, 4));
  EXPECT_EQ(f.imagePoint(), glm::vec2(5, 6));
}

TEST(FeatureTest, CopyIsSeparate) {
  Feature f = makeFeature(3, {1, 2});
  Feature g = f;
  g.setEnabled(true);
  g.setImagePoint({9, 9});
  EXPECT_FALSE(f.enabled());
  EXPECT_EQ(f.imagePoint(), glm::vec2(1, 2));
  EXPECT_EQ(g.globalId(), 3u);
  EXPECT_EQ(g.faceId(), 7u);
  EXPECT_FLOAT_EQ(g.initialReprErr(), 0.25f);
}

std::string tempPath(const char* name) { return testing::TempDir() + "/executor_" + name + ".zip"; }

TEST(LoadFeatureInfoListsTest, ReadsBothPassesAndNamesAMissingFrame) {
  const std::string path = tempPath("lists");
  {
    // The inner scope destroys the saver before the loader opens the same path.
    ot::precalc::details::Saver saver(path);
    ASSERT_TRUE(saver.saveInfo(ot::precalc::Info(64, 48, 10, 13)));
    ot::precalc::FeatureInfo a;
    a.id = 4;
    a.x = 1.5f;
    ot::precalc::FeatureInfo b;
    b.id = 9;
    ASSERT_TRUE(saver.save(11, {a}, true));
    ASSERT_TRUE(saver.save(11, {b}, false));
    ASSERT_TRUE(saver.save(12, {a}, true));  // no backward entry for 12
    ASSERT_TRUE(saver.finalize());
  }
  ot::precalc::Loader loader(path);
  const FeatureInfoLists fwd = loadFeatureInfoLists(loader, 11, true);
  ASSERT_EQ(fwd.along.size(), 1u);
  ASSERT_EQ(fwd.against.size(), 1u);
  EXPECT_EQ(fwd.along[0].id, 4u);
  EXPECT_EQ(fwd.against[0].id, 9u);
  // "along" follows the requested direction: asking backward puts the backward list, id 9, first.
  const FeatureInfoLists bwd = loadFeatureInfoLists(loader, 11, false);
  EXPECT_EQ(bwd.along[0].id, 9u);

  // The loader's own text is captured first, since the wrapped message must contain it word for
  // word.
  std::string loaderText;
  try {
    loader.load(12, false);
  } catch (const ot::precalc::LoadingException& e) {
    loaderText = e.what();
  }
  ASSERT_FALSE(loaderText.empty());
  try {
    loadFeatureInfoLists(loader, 12, true);
    FAIL() << "no error for a missing pass";
  } catch (const details::ExecutionException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Analysis file for frame 12 can't be loaded.\nWith error: " + loaderText);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ot::tracking::features
