/*
 * Checks how the next pose is predicted from the last two argument sets, and that the context
 * keeps just those two. The prediction repeats the last step: the rotation from the older entry to
 * the newer is applied once more, and the translation moves on by the same difference. With a
 * single entry there is no step, and its pose comes back as it is. Histories run from oldest to
 * newest; swapping the entries would turn the motion round.
 */
#include "tracking/executor/execution_context.h"

#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>

#include "core/math/geometry_math.h"

namespace ot::tracking::details {
namespace {

// Holds a single transform, with Euler angles in radians, so degrees go through deg() first.
ExecutorArguments args(glm::vec3 rotation, glm::vec3 translation, std::vector<double> model = {}) {
  ExecutorArguments a;
  a.transforms.push_back({rotation, translation});
  a.modelArgs = std::move(model);
  return a;
}

std::deque<ExecutorArguments> history(ExecutorArguments a, ExecutorArguments b) {
  return {std::move(a), std::move(b)};
}

float deg(float d) { return d * 3.14159265358979f / 180.0f; }

void expectMatNear(const glm::mat4& a, const glm::mat4& b, float tol) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tol) << c << "," << r;
  }
}

TEST(PredictGlobalTransformTest, WorkedExamples) {
  struct Row {
    const char* name;
    ExecutorArguments prev, last;
    std::vector<bool> fixed;
    glm::vec3 rotation, translation;
  };
  // The fixed flags list three rotations, then three translations, and may be shorter or empty.
  // One fixed angle holds the whole rotation at the last pose: with flags {true, false, true,
  // false} yaw stays at 5 degrees although its own flag is false. Translation is carried on
  // regardless, from x = 1 to 2, even with all three of its flags set.
  const Row rows[] = {
      {"translation",
       args({0, 0, 0}, {0, 0, 10}),
       args({0, 0, 0}, {1, 0, 10}),
       {},
       {0, 0, 0},
       {2, 0, 10}},
      {"yaw",
       args({0, 0, 0}, {0, 0, 10}),
       args({0, deg(5), 0}, {0, 0, 10}),
       {},
       {0, deg(10), 0},
       {0, 0, 10}},
      {"yaw and pitch",
       args({deg(2), deg(3), 0}, {0, 0, 10}),
       args({deg(2), deg(8), 0}, {0, 0, 10}),
       {false, false, false, false, false, false},
       {0, 0, 0},  // checked against the composed expectation below
       {0, 0, 10}},
      {"identical",
       args({0.1f, 0.2f, 0.3f}, {1, 2, 3}),
       args({0.1f, 0.2f, 0.3f}, {1, 2, 3}),
       {},
       {0.1f, 0.2f, 0.3f},
       {1, 2, 3}},
      {"one fixed angle",
       args({0, 0, 0}, {0, 0, 10}),
       args({0, deg(5), 0}, {1, 0, 10}),
       {false, true, false},
       {0, deg(5), 0},
       {2, 0, 10}},
      {"two fixed angles",
       args({0, 0, 0}, {0, 0, 10}),
       args({0, deg(5), 0}, {1, 0, 10}),
       {true, false, true, false},
       {0, deg(5), 0},
       {2, 0, 10}},
      {"fixed translation only",
       args({0, 0, 0}, {0, 0, 10}),
       args({0, deg(5), 0}, {1, 0, 10}),
       {false, false, false, true, true, true},
       {0, deg(10), 0},
       {2, 0, 10}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const glm::mat4 predicted = predictGlobalTransform(history(r.prev, r.last), r.fixed);
    glm::mat4 expected = math::toMat4(r.rotation, r.translation);
    if (std::string(r.name) == "yaw and pitch") {
      // C P^T C: the last step applied once more.
      const glm::mat4 p = math::toMat4(r.prev.transforms[0].first, glm::vec3(0));
      const glm::mat4 c = math::toMat4(r.last.transforms[0].first, glm::vec3(0));
      // Both are pure rotations, so the transpose of p is its inverse and c * transpose(p) is the
      // step between them. Adding up Euler angles is no substitute in general, as rotations about
      // different axes do not commute.
      expected = c * glm::transpose(p) * c;
      expected[3] = glm::vec4(0, 0, 10, 1);
    }
    expectMatNear(predicted, expected, 2e-4f);
  }
}

// Slow turns keep their rate: a prediction that rounds every turn under
// about 0.3 degrees a frame to none stops a slowly turning object.
TEST(PredictGlobalTransformTest, SlowTurnsAreExtrapolated) {
  struct Row {
    const char* name;
    glm::vec3 axis;
    float startDeg, stepDeg;
  };
  for (const Row& r : {Row{"0.25 deg a frame about y", {0, 1, 0}, 10.0f, 0.25f},
                       Row{"0.25 deg a frame about an oblique axis", {1, 2, -2}, 10.0f, 0.25f},
                       Row{"0.02 deg a frame about x", {1, 0, 0}, 3.0f, 0.02f},
                       Row{"0.6 deg a frame about z", {0, 0, 1}, 40.0f, 0.6f}}) {
    SCOPED_TRACE(r.name);
    const glm::vec3 axis = glm::normalize(r.axis);
    // Entries store Euler angles, so the turn about the axis is built as a matrix first and then
    // taken apart.
    const auto at = [&](float d) {
      const glm::mat4 m = glm::rotate(glm::mat4(1.0f), deg(d), axis);
      return args(math::toEulerAnglesAndTranslation(m).first, {0, 0, 10});
    };
    const glm::mat4 predicted =
        predictGlobalTransform(history(at(r.startDeg), at(r.startDeg + r.stepDeg)), {});
    const glm::mat4 expected = glm::rotate(glm::mat4(1.0f), deg(r.startDeg + 2 * r.stepDeg), axis);
    // The rotation between them, in degrees: 10.50 is due for the first row
    // (rounding small turns to none would predict 10.25).
    const glm::dmat3 rel = glm::transpose(glm::dmat3(glm::mat3(predicted))) *
                           glm::dmat3(glm::mat3(expected));
    // Half the length of the skew part is the angle's sine, and the trace gives its cosine. atan2
    // of the two stays accurate near zero, where acos of the cosine alone would lose precision on
    // the tiny angles measured here.
    const double sine = 0.5 * glm::length(glm::dvec3(rel[1][2] - rel[2][1], rel[2][0] - rel[0][2],
                                                     rel[0][1] - rel[1][0]));
    const double cosine = 0.5 * (rel[0][0] + rel[1][1] + rel[2][2] - 1.0);
    const double errorDeg = std::atan2(sine, cosine) * 180.0 / M_PI;
    // The limit shrinks with the step: 0.025 degrees for a 0.25 degree turn, 0.002 for 0.02.
    // Repeating the last pose would be off by a full step, ten times the limit.
    EXPECT_LT(errorDeg, 0.1 * r.stepDeg);
  }
}

TEST(PredictGlobalTransformTest, OneEntryGivesTheKeyframePose) {
  const std::deque<ExecutorArguments> h{args({0.1f, 0.2f, 0.3f}, {1, 2, 3})};
  expectMatNear(predictGlobalTransform(h, {}),
                math::toMat4(glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(1, 2, 3)), 1e-6f);
  EXPECT_EQ(getPrevModelArgsList(h).size(), 1u);
}

class NullClient;

TEST(StoreCurArgsTest, KeepsTheLastTwo) {
  std::deque<ExecutorArguments> h{args({0, 0, 0}, {0, 0, 0}, {1.0})};
  // The context's own bookkeeping, through a context on a dummy client.
  struct Client : ExecutorClient {
    glm::mat4 viewMatAt(int) override { return glm::mat4(1); }
    glm::mat4 projectionMatAt(int) override { return glm::mat4(1); }
    std::vector<bool> fixedDoF() override { return {}; }
    const rg::Geo& transformedGeoAt(int) override { throw std::logic_error("unused"); }
    const rg::SceneHolder& sceneHolder() override { throw std::logic_error("unused"); }
    ExecutorArguments initialArgsAt(int) override { return {}; }
    std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
    std::vector<Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    void onTrackedResultAt(int, const ExecutorResult&) override {}
    void onTrackedMetricAt(int, float) override {}
  } client;
  ExecutionContext ctx(client, 8, 6, h.front(), 10, 20, false);
  EXPECT_EQ(ctx.history.size(), 1u);
  // Both frame numbers start at 0, not at the 10 passed in.
  EXPECT_EQ(ctx.prevFrame, 0);
  EXPECT_EQ(ctx.curFrame, 0);
  EXPECT_EQ(ctx.idsRenderer.width(), 8);
  ctx.storeCurArgs(args({0, 0, 0}, {0, 0, 0}, {2.0}));
  ctx.storeCurArgs(args({0, 0, 0}, {0, 0, 0}, {3.0}));
  // Four entries have gone in by now, 1.0 through the constructor and 2.0 to 4.0 here; the two
  // oldest have been dropped and the order kept.
  ctx.storeCurArgs(args({0, 0, 0}, {0, 0, 0}, {4.0}));
  const auto lists = getPrevModelArgsList(ctx.history);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], std::vector<double>{3.0});
  EXPECT_EQ(lists[1], std::vector<double>{4.0});
}

}  // namespace
}  // namespace ot::tracking::details
