/*
 * Checks that allFinite rejects NaN and infinities in scalars, arrays, glm types and nested
 * containers. Each table row joins several calls into one bool, evaluated while the table is
 * built, and the loop then reports the rows by name.
 */
#include "core/math/finite.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace math {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Every overload, with a bad value in the last element it scans (so a check
// that stops one element early fails) and in a middle one.
TEST(AllFinite, FindsEveryNonFiniteElement) {
  glm::mat4 lastBad(1.0f);
  // glm indexes by column, then row, so this is the last of the 16 elements.
  lastBad[3][3] = kNanF;
  glm::mat4 middleBad(1.0f);
  // Element 2 * 4 + 1 = 9 in column order, well inside the scan.
  middleBad[2][1] = -kInfF;
  glm::dmat3 dmatBad(1.0);
  dmatBad[0][2] = kInf;
  using Pose = std::vector<std::pair<glm::vec3, glm::vec3>>;
  const Pose goodPose = {{glm::vec3(0.1f), glm::vec3(1.0f, 2.0f, 3.0f)},
                         {glm::vec3(-0.2f), glm::vec3(4.0f)}};
  Pose badPose = goodPose;
  // Only the final float of the last pair is bad, so the check has to descend through vector, pair
  // and vec3 to find it.
  badPose[1].second.z = kNanF;
  // The NaN is at index 3: a length of 3 stops before it, a length of 4 reaches it, and a length
  // of 0 counts as finite.
  const double numbers[] = {1.0, -2.0, 3.5, kNan};

  // 1e308 fits a double but overflows a float, so the first row would fail if the double overload
  // narrowed its argument.
  const std::pair<std::string, bool> cases[] = {
      {"double", allFinite(1e308) && !allFinite(kNan) && !allFinite(-kInf)},
      {"float", allFinite(3.0f) && !allFinite(kNanF) && !allFinite(kInfF)},
      {"array", allFinite(numbers, 3) && !allFinite(numbers, 4) && allFinite(numbers, 0)},
      {"vec2", allFinite(glm::vec2(1.0f, -1.0f)) && !allFinite(glm::vec2(1.0f, kInfF))},
      {"vec3", allFinite(glm::vec3(0.0f)) && !allFinite(glm::vec3(0.0f, 0.0f, kNanF))},
      {"dvec3", !allFinite(glm::dvec3(kNan, 0.0, 0.0))},
      {"mat4", allFinite(glm::mat4(1.0f)) && !allFinite(lastBad) && !allFinite(middleBad)},
      {"dmat3", allFinite(glm::dmat3(1.0)) && !allFinite(dmatBad)},
      {"vector<double>", allFinite(std::vector<double>{}) &&
                             allFinite(std::vector<double>{1.0, 2.0}) &&
                             !allFinite(std::vector<double>{1.0, kInf})},
      {"vector of pairs", allFinite(goodPose) && !allFinite(badPose)},
  };
  for (const auto& [name, ok] : cases) {
    // A failure names the row, not which of its joined calls was wrong.
    SCOPED_TRACE(name);
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace math
