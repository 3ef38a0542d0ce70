/*
 * Checks that a foreign exception thrown inside a full solve reaches the caller as
 * hx::SolveFailedException, with its text kept and the builder's keyframe and pose unchanged. The
 * stub offers a fixed box to pin, and its solveForMatchings override throws in place of solving.
 */
#include "api/detail/builder_impl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "api/builder.h"
#include "tests/api/pose_scenes.h"

namespace {

// A builder of a fixed box whose full solve fails the way a numerical core
// may: with an exception that is not the builder's own.
class ForeignFailureBuilder : public hx::detail::BuilderImpl {
 public:
  std::string serialize() const override { return {}; }
  bool deserialize(const std::string& /*text*/) override { return false; }
  void unmorph() override {}
  const rg::Geo& appliedArgsModelRg() const override { return box_; }
  std::string currentArgs() const override { return {}; }
  bool setArgs(const std::string& /*text*/) override { return true; }
  std::vector<glm::mat4> solveForMatchings(
      const std::vector<mn::solver::KeyFrameMatchings>& /*matchings*/,
      std::size_t /*currentIndex*/) override {
    throw std::runtime_error("the core refused its input");
  }

 private:
  // Must be a member, since appliedArgsModelRg returns a reference to it.
  rg::Geo box_ = apitest::box({2.0f, 2.0f, 2.0f});
};

TEST(BuilderImplTest, FullSolveFailingInTheCoreThrowsSolveFailed) {
  ForeignFailureBuilder builder;
  builder.setProjectionMat(apitest::camera(600.0f));
  builder.setModelMat(1, glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -6.0f}));
  // Four enabled pins make this a full solve; three would only re-pose the keyframe and not reach
  // the throwing override.
  for (const glm::vec2 at : {glm::vec2(320.0f, 240.0f), glm::vec2(280.0f, 220.0f),
                             glm::vec2(360.0f, 260.0f), glm::vec2(300.0f, 280.0f)})
    ASSERT_TRUE(builder.addPin(1, at));
  const glm::mat4 pose = builder.modelMat(1);
  try {
    builder.solveForCurrentPins(1);
    ADD_FAILURE() << "no exception";
  } catch (const hx::SolveFailedException& e) {
    // Searches for a substring, so the wrapper may add words of its own around the core's message.
    EXPECT_NE(std::string(e.what()).find("the core refused its input"), std::string::npos)
        << e.what();
  }
  // Compared exactly, so even a slight re-pose before the failure would show.
  EXPECT_EQ(builder.modelMat(1), pose);
  EXPECT_EQ(builder.keyframes(), std::vector<int>{1});
}

}  // namespace
