// The tracker face input's scale solve on generated heads, large and small:
// the factor of the neutral geometry, whatever the identity arguments.
#include "facetool/mienmold_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face/model/face_model.h"
#include "tests/face/model/test_files.h"
#include "tools/datagen/face_data_generator.h"

namespace {

// A head of the generator, neutral, scaled, deformed by identity arguments
// (large enough to change its bounding box) and both.
void expectScales(const mn::FaceModel& model) {
  const rg::Geo& neutral = model.geo().geo;
  const mn::model::MWModel& identity = model.faceMods().model;
  std::vector<double> args(identity.argsCount(), 0.0);
  for (std::size_t j = 0; j < args.size(); j += 3) args[j] = (j % 2 ? -2.0 : 2.0);
  rg::Geo deformed = neutral;
  identity.apply(args, deformed);
  const struct {
    const char* name;
    bool deform;
    float scale;
  } cases[] = {{"neutral", false, 1.0f},
               {"twice the neutral", false, 2.0f},
               {"identity-deformed", true, 1.0f},
               {"identity-deformed at a third", true, 1.0f / 3.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rg::Geo face = c.deform ? deformed : neutral;
    face.applyScale(c.scale);
    EXPECT_NEAR(mn::sr::detectScale(model, face, mn::sr::MienmoldInput::kScaleSamples), c.scale,
                0.01f * c.scale);
  }
}

struct Head {
  const char* name;
  int rings;
  int segments;
};

class DetectScaleTest : public ::testing::TestWithParam<Head> {};

// The small head has fewer points than the solve has samples: every
// vertex is a sample once (a step of 0 would sample vertex 0 alone and
// fall back on the boxes, which the identity deformation changes).
TEST_P(DetectScaleTest, ScaleIsTheNeutralGeometrysFactor) {
  mn::test::TempDir dir;
  mn::datagen::FaceDataOptions options;
  options.seed = 5;
  options.rings = GetParam().rings;
  options.segments = GetParam().segments;
  options.writeFbx = false;
  options.textureSize = 16;
  mn::datagen::generateFaceData(dir.path(), options);
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dir.path());
  if (GetParam().rings < 20)
    ASSERT_LT(model.geo().geo.pointsCount(), std::size_t(mn::sr::MienmoldInput::kScaleSamples));
  expectScales(model);
}

INSTANTIATE_TEST_SUITE_P(Heads, DetectScaleTest,
                         ::testing::Values(Head{"small", 8, 16}, Head{"default", 48, 64}),
                         [](const ::testing::TestParamInfo<Head>& info) {
                           return std::string(info.param.name);
                         });

// A face that does not have the model's point count has no scale of its
// own to find.
TEST(DetectScale, AFaceOfAnotherPointCountKeepsScaleOne) {
  mn::test::TempDir dir;
  mn::datagen::FaceDataOptions options;
  options.rings = 8;
  options.segments = 16;
  options.writeFbx = false;
  options.textureSize = 16;
  mn::datagen::generateFaceData(dir.path(), options);
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dir.path());
  EXPECT_EQ(mn::sr::detectScale(model, rg::Geo(), 333), 1.0f);
}

}  // namespace
