/*
 * Checks the adapter that turns six parameters, three angles and then three offsets, into a pose
 * near a start pose and multiplies that pose's score by a constant. Each parameter is multiplied
 * by a rotation, translation or depth scale first. The later tests cover how those scales are
 * chosen: defaults come from the size of the point set, and a PositionTest narrows them through
 * the bounds that findBound finds along single parameters.
 */
#include "adjust/edges/integral_adapter.h"

#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

namespace edges::details {
namespace {

// Ignores both matrices, so the adapter's result depends on its multiplier alone: 0.5 * 100 gives
// the 50 expected below.
struct ConstantScore {
  double operator()(const glm::mat4&, const glm::mat4&) const { return 0.5; }
};

void expectNear(const glm::mat4& a, const glm::mat4& b, float tol) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(a[c][r], b[c][r], tol) << "column " << c << " row " << r;
}

TEST(IntegralAdapter, ZeroParametersRebuildTheStartPose) {
  const ConstantScore score;
  const glm::mat4 view = glm::lookAt(glm::vec3(1, 2, 10), glm::vec3(0), glm::vec3(0, 1, 0));
  glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, -0.2f, 1.0f));
  model = glm::rotate(model, 0.7f, glm::normalize(glm::vec3(1, 2, 3)));
  model = glm::scale(model, glm::vec3(1.5f));
  const IntegralAdapter<ConstantScore> a(score, model, view, glm::mat4(1.0f), 100, 0.5, 1, 2);
  const double zeros[6] = {0, 0, 0, 0, 0, 0};
  // The start pose is rebuilt from its parts in float, so it matches only within a tolerance. The
  // view is not the identity here, so it must not leak into the model matrix.
  expectNear(a.makeModelMat(zeros), model, 2e-5f);
  EXPECT_DOUBLE_EQ(a(zeros), 50.0);
}

TEST(IntegralAdapter, NonUniformScaleBecomesTheXScale) {
  const ConstantScore score;
  const glm::mat4 model = glm::scale(glm::mat4(1.0f), glm::vec3(2, 3, 4));
  const IntegralAdapter<ConstantScore> a(score, model, glm::mat4(1.0f), glm::mat4(1.0f), 100, 1, 1,
                                         1);
  const double zeros[6] = {0, 0, 0, 0, 0, 0};
  expectNear(a.makeModelMat(zeros), glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)), 1e-6f);
}

TEST(IntegralAdapter, PureYawOf90DegreesHasZeroPitch) {
  const ConstantScore score;
  const glm::mat4 model =
      glm::rotate(glm::mat4(1.0f), static_cast<float>(M_PI / 2), glm::vec3(0, 1, 0));
  const IntegralAdapter<ConstantScore> a(score, model, glm::mat4(1.0f), glm::mat4(1.0f), 100, 1, 1,
                                         1);
  // Several angle triples can describe one rotation matrix; these checks pin the one with the
  // whole turn in y.
  EXPECT_NEAR(a.startAngles.x, 0.0, 1e-6);
  EXPECT_NEAR(a.startAngles.y, M_PI / 2, 1e-3);
  EXPECT_NEAR(a.startAngles.z, 0.0, 1e-6);
}

TEST(IntegralAdapter, ParametersMoveAlongTheirScaledAxes) {
  const ConstantScore score;
  const IntegralAdapter<ConstantScore> a(score, glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f),
                                         100, 0.25, 2.0, 4.0);
  // With translation scale 2 and depth scale 4, the offsets become 0.5 * 2 = 1, -0.25 * 2 = -0.5
  // and 1 * 4 = 4.
  const double p[6] = {0, 0, 0, 0.5, -0.25, 1.0};
  const glm::mat4 m = a.makeModelViewMat(p);
  EXPECT_FLOAT_EQ(m[3][0], 1.0f);
  EXPECT_FLOAT_EQ(m[3][1], -0.5f);
  EXPECT_FLOAT_EQ(m[3][2], 4.0f);
  const double roll[6] = {0, 0, 1, 0, 0, 0};
  expectNear(a.makeModelViewMat(roll), glm::rotate(glm::mat4(1.0f), 0.25f, glm::vec3(0, 0, 1)),
             1e-6f);
}

TEST(TranslationLimit, IsATenthOfTheMeanBoxSide) {
  // The sides are 10, 20 and 30, their mean is 20 and a tenth of that is 2; the point inside the
  // box changes nothing.
  EXPECT_DOUBLE_EQ(calcTranslationLimitSize({{0, 0, 0}, {10, 20, 30}, {5, 5, 5}}), 2.0);
  EXPECT_EQ(calcTranslationLimitSize({}), 0.0);
}

// Accepts poses whose model translation x stays within the limit.
class XWithin : public PositionTest {
 public:
  explicit XWithin(float limit) : limit_(limit) {}
  bool isAcceptable(const glm::mat4& model) const override {
    return std::abs(model[3][0]) <= limit_;
  }

 private:
  float limit_;
};

// Accepts poses whose pitch offset from the identity is within 0.1 rad.
class PitchWithin : public PositionTest {
 public:
  bool isAcceptable(const glm::mat4& model) const override {
    // A turn by t about x makes column 1 equal (0, cos t, sin t), so atan2 returns t. Small turns
    // about y or z alone give 0 and are accepted.
    const float pitch = std::atan2(model[1][2], model[1][1]);
    return std::abs(pitch) <= 0.1f;
  }
};

// Refuses no pose, so the scales must come out exactly as when no test is passed.
class AcceptAll : public PositionTest {
 public:
  bool isAcceptable(const glm::mat4&) const override { return true; }
};

TEST(ScaledAdapter, DefaultsWithoutATestOrWithAnAcceptAllTest) {
  const ConstantScore score;
  const std::vector<glm::vec3> points = {{0, 0, 0}, {10, 20, 30}};
  const AcceptAll all;
  for (const PositionTest* test :
       {static_cast<const PositionTest*>(nullptr), static_cast<const PositionTest*>(&all)}) {
    SCOPED_TRACE(test ? "accept all" : "no test");
    const auto a = createScaledIntegralAdapter(score, points, glm::mat4(1.0f), glm::mat4(1.0f),
                                               glm::mat4(1.0f), test);
    EXPECT_EQ(a.rotationScale, ROTATION_LIMIT_SIZE);
    EXPECT_EQ(a.translationScale, 2.0);
    EXPECT_EQ(a.depthScale, 4.0);
    EXPECT_EQ(a.multiplier, 100.0);
  }
}

TEST(ScaledAdapter, BoundsComeFromTheTest) {
  const ConstantScore score;
  const std::vector<glm::vec3> points = {{0, 0, 0}, {10, 20, 30}};
  const PitchWithin pitch;
  const auto a = createScaledIntegralAdapter(score, points, glm::mat4(1.0f), glm::mat4(1.0f),
                                             glm::mat4(1.0f), &pitch);
  // Six bounds are averaged, two per rotation axis: the pitch pair stops at 0.1 each, the other
  // four stay at the full limit. Translation is untouched because this test ignores it.
  EXPECT_NEAR(a.rotationScale, (0.2 + 4 * ROTATION_LIMIT_SIZE) / 6, 2e-6);
  EXPECT_EQ(a.translationScale, 2.0);
  const XWithin x(0.5f);
  const auto b = createScaledIntegralAdapter(score, points, glm::mat4(1.0f), glm::mat4(1.0f),
                                             glm::mat4(1.0f), &x);
  // The x bounds stop at 0.5 on both sides and the y bounds keep the default 2, so the mean is 5 /
  // 4 = 1.25. Depth keeps its default, as the test reads only x.
  EXPECT_NEAR(b.translationScale, (0.5 + 0.5 + 2 + 2) * 0.25, 2e-6);
  EXPECT_EQ(b.depthScale, 4.0);
}

TEST(FindBound, RefusingEverythingGivesAlmostZero) {
  class None : public PositionTest {
   public:
    bool isAcceptable(const glm::mat4&) const override { return false; }
  } none;
  const ConstantScore score;
  const IntegralAdapter<ConstantScore> a(score, glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f),
                                         100, 1, 1, 1);
  // Even the start pose is refused here, so the bound must shrink to almost zero, for a positive
  // limit and for a negative one.
  EXPECT_LE(std::abs(findBound(a, none, 0, ROTATION_LIMIT_SIZE)), 1e-6);
  EXPECT_LE(std::abs(findBound(a, none, 5, -3.0)), 1e-6);
  EXPECT_GE(findBound(a, none, 5, -3.0), -1e-6);
}

}  // namespace
}  // namespace edges::details
